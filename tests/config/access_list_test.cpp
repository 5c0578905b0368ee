/*
 * Tests the shipped command access list, which is built from the site origin and a preview host
 * pattern, together with split_url, which it relies on. A call is admitted only from an https page
 * on the exact site host or a preview subdomain with the default port, or from the local app page,
 * and in both cases only from the main window. Every page and shell command carries three grants.
 * Refusals name the command, and a deny entry overrides an allow entry.
 */
#include "config/access_list.h"

#include <gtest/gtest.h>

#include <set>

#include "config/app_context.h"
#include "config/deployment.h"
#include "config/permissions.h"

namespace config {
namespace {

// Built once and reused; tests that alter it work on copies.
const AccessList& shipped() {
    static const AccessList list = build_access_list("https://quillfen.example", "https://*.preview.quillfen.example/*");
    return list;
}

// The first field of Caller marks the local app page, followed by the URL and optional window and
// web view labels; an omitted window is admitted. A preview host needs at least one label before
// the preview domain, and plain http, another port, look-alike hosts and subdomains of the site
// are all refused.
TEST(AccessList, ContextsOfCalls) {
    struct Case {
        const char* what;
        Caller caller;
        bool admitted;
    } cases[] = {
        {"site root", {false, "https://quillfen.example/"}, true},
        {"site with path, query and fragment", {false, "https://quillfen.example/app/x?v=transfer&tx=send#top"}, true},
        {"site without slash", {false, "https://quillfen.example"}, true},
        {"site, explicit default port", {false, "https://quillfen.example:443/app"}, true},
        {"site, user info", {false, "https://u:p@quillfen.example/app"}, true},
        {"preview host", {false, "https://pr-12.preview.quillfen.example/app?x=1"}, true},
        {"deeper preview host", {false, "https://a.b.preview.quillfen.example/"}, true},
        {"bare preview domain", {false, "https://preview.quillfen.example/app"}, false},
        {"look-alike of preview domain", {false, "https://xpreview.quillfen.example/"}, false},
        {"site over http", {false, "http://quillfen.example/app"}, false},
        {"preview over http", {false, "http://a.preview.quillfen.example/"}, false},
        {"another port", {false, "https://quillfen.example:8443/app"}, false},
        {"suffix host", {false, "https://quillfen.example.evil.test/"}, false},
        {"prefix host", {false, "https://evilquillfen.example/"}, false},
        {"sub-domain of site", {false, "https://a.quillfen.example/"}, false},
        {"other window", {false, "https://quillfen.example/app", "second"}, false},
        {"other window, main web view", {false, "https://quillfen.example/app", "other", "main"}, false},
        {"main window, any web view", {false, "https://quillfen.example/app", "main", "anything"}, true},
        {"local page", {true, "quillfen-app://localhost/index.html"}, true},
        {"local page, other window", {true, "quillfen-app://localhost/index.html", "other"}, false},
        {"blank page", {false, "about:blank"}, false},
        {"no url", {false, ""}, false},
        {"file page", {false, "file:///etc/passwd"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each caller is tried with three commands of different kinds, and the outcome must be the
        // same for all of them, so admission depends only on the caller here.
        for (const std::string& command : {std::string("qf_put"), std::string("qf_version"), std::string("dialog:open")}) {
            SCOPED_TRACE(command);
            auto r = shipped().check(command, c.caller);
            EXPECT_EQ(r.has_value(), c.admitted);
            if (!r) {
                EXPECT_EQ(r.error(), "Command " + command + " not allowed by ACL");
            }
        }
    }
}

TEST(AccessList, UnknownAndUngrantedNamesAreRefusedWithTheirName) {
    Caller site{false, "https://quillfen.example/app"};
    // Names are matched exactly: a change of case, a trailing space, an empty name or a near miss
    // is refused, and the error quotes the name as given.
    for (const char* name : {"qf_puts", "QF_PUT", "qf_put ", "", "deep-link:get_current", "plugin", "qf_store_gett"}) {
        SCOPED_TRACE(name);
        auto r = shipped().check(name, site);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("Command ") + name + " not allowed by ACL");
    }
    // A command whose allow permission is not granted is refused although a handler may exist.
    AccessList without = shipped();
    without.allowed.erase("qf_abort");
    EXPECT_FALSE(without.check("qf_abort", site));
    // A deny entry wins over an allow entry in the same context.
    AccessList denied = shipped();
    // The deny entry copies grant 1, the site grant, so the site caller is refused while the local
    // page, covered by grant 0, is still admitted.
    denied.denied["qf_put"] = {denied.allowed["qf_put"][1]};
    EXPECT_FALSE(denied.check("qf_put", site));
    EXPECT_TRUE(denied.check("qf_put", Caller{true, "quillfen-app://localhost/"}));
}

TEST(AccessList, HoldsEveryPageAndShellCommandWithThreeGrants) {
    const AccessList& list = shipped();
    // The 45 page commands plus 104 distinct shell commands give the 149 allowed entries; building
    // a set proves the shell list has no duplicates.
    EXPECT_EQ(page_commands().size(), 45u);
    EXPECT_EQ(shell_commands().size(), 104u);
    EXPECT_EQ(std::set<std::string>(shell_commands().begin(), shell_commands().end()).size(), 104u);
    EXPECT_EQ(list.allowed.size(), 149u);
    EXPECT_TRUE(list.denied.empty());
    for (const auto& [name, grants] : list.allowed) {
        SCOPED_TRACE(name);
        // The grants come in a fixed order: the local page with no remote pattern, then the site,
        // then the preview pattern. Each is limited to window "main", with no web view patterns
        // and no scope.
        ASSERT_EQ(grants.size(), 3u);
        EXPECT_FALSE(grants[0].remote);
        EXPECT_EQ(grants[1].remote->text(), "https://quillfen.example/*");
        EXPECT_EQ(grants[2].remote->text(), "https://*.preview.quillfen.example/*");
        for (const AccessGrant& g : grants) {
            EXPECT_EQ(g.window_patterns, std::vector<std::string>{"main"});
            EXPECT_TRUE(g.webview_patterns.empty());
            EXPECT_FALSE(g.scope);
        }
    }
}

TEST(AccessList, ShippedBuildUsesTheDeploymentSettings) {
    EXPECT_FALSE(is_test_build());
    const Deployment& d = deployment();
    EXPECT_TRUE(d.site_origin.starts_with("https://"));
    // In a shipped build there is no test certificate, and both the update endpoint and the
    // preview pattern derive from the deployment settings.
    EXPECT_TRUE(d.test_certificate.empty());
    EXPECT_EQ(update_endpoint(), d.site_origin + "/transfers/desktop/latest.json");
    EXPECT_EQ(preview_host_pattern(), "https://*." + d.preview_domain + "/*");
    const AccessList& list = app_context().access;
    EXPECT_TRUE(list.check("qf_version", Caller{false, d.site_origin + "/app"}));
    // A loopback https origin is refused even for a version query.
    EXPECT_FALSE(list.check("qf_version", Caller{false, "https://127.0.0.1:4443/app"}));
}

TEST(UrlParts, SplitsAndNormalises) {
    // The scheme and host are lowercased, user info keeps its case, and the default port 443 is
    // dropped to an empty port. The query loses its '?', and the fragment is everything after the
    // first '#', so it keeps a later '?'.
    auto p = split_url("HTTPS://User:Pw@Quillfen.Example:443/a/b?c=d#e?f");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->protocol, "https");
    EXPECT_EQ(p->username, "User");
    EXPECT_EQ(p->password, "Pw");
    EXPECT_EQ(p->hostname, "quillfen.example");
    EXPECT_EQ(p->port, "");
    EXPECT_EQ(p->pathname, "/a/b");
    EXPECT_EQ(p->search, "c=d");
    EXPECT_EQ(p->hash, "e?f");
    // An IPv6 host keeps its brackets, and a non-default port is kept.
    auto v6 = split_url("https://[::1]:8443/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->hostname, "[::1]");
    EXPECT_EQ(v6->port, "8443");
    // A URL without a scheme, one with an empty host, and one with a non-numeric port are all
    // refused.
    EXPECT_FALSE(split_url("quillfen.example/app"));
    EXPECT_FALSE(split_url("https:///app"));
    EXPECT_FALSE(split_url("https://host:12ab/"));
}

}  // namespace
}  // namespace config
