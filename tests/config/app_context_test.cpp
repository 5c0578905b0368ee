/*
 * Checks the program's built-in configuration: a permission manifest with an allow and a deny
 * entry per page command, held in byte order of identifiers, of which only the allow entries are
 * granted. It also checks semantic version parsing and writing, and the identity, services,
 * description and bundled assets of the app context.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

#include "config/deployment.h"
#include "config/permissions.h"

namespace config {
namespace {

TEST(Permissions, ManifestHasTwoPerCommandInByteOrder) {
    PermissionManifest m = program_manifest();
    // 90 entries are 45 commands each with an allow and a deny permission, and each entry names
    // exactly one command.
    ASSERT_EQ(m.permissions.size(), 90u);
    std::vector<std::string> ids;
    for (const auto& [id, p] : m.permissions) {
        SCOPED_TRACE(id);
        EXPECT_EQ(p.identifier, id);
        EXPECT_EQ(p.commands_allowed.size() + p.commands_denied.size(), 1u);
        ids.push_back(id);
    }
    // Iteration follows byte order of the ids, so all "allow-" ids precede all "deny-" ids: index
    // 44 is the last allow and 45 the first deny. Ids are the command names with '_' turned to
    // '-'.
    EXPECT_EQ(ids.front(), "allow-qf-abort");
    EXPECT_EQ(ids[1], "allow-qf-about");
    EXPECT_EQ(ids[44], "allow-qf-version");
    EXPECT_EQ(ids[45], "deny-qf-abort");
    auto before = [&](const std::string& a, const std::string& b) {
        return std::find(ids.begin(), ids.end(), a) < std::find(ids.begin(), ids.end(), b);
    };
    // Byte order puts "delete" before "get" within the same prefix.
    EXPECT_TRUE(before("allow-qf-project-delete", "allow-qf-project-get"));
    const Permission& camera = m.permissions.at("allow-qf-default-for-camera-files");
    EXPECT_EQ(camera.commands_allowed, std::vector<std::string>{"qf_default_for_camera_files"});
    EXPECT_TRUE(camera.commands_denied.empty());
    EXPECT_EQ(m.permissions.at("deny-qf-default-for-camera-files").commands_denied,
              std::vector<std::string>{"qf_default_for_camera_files"});
    // Only the allow half is granted, one per command.
    for (const std::string& id : granted_permissions()) EXPECT_TRUE(id.starts_with("allow-qf-")) << id;
    EXPECT_EQ(granted_permissions().size(), 45u);
}

TEST(SemVer, ParsesAndWrites) {
    struct Case {
        const char* text;
        // A null written text marks input that must be refused.
        const char* written;  // nullptr: refused
    } cases[] = {
        {"0.3.5", "0.3.5"}, {"1.2.3-rc.1", "1.2.3-rc.1"}, {"1.2.3+build.5", "1.2.3+build.5"},
        {"1.2.3-alpha-2+b", "1.2.3-alpha-2+b"}, {"10.20.30", "10.20.30"},
        {"1.2", nullptr}, {"1.2.3.4", nullptr}, {"01.2.3", nullptr}, {"1.2.x", nullptr},
        {"1.2.3-", nullptr}, {"1.2.3+", nullptr}, {"", nullptr}, {"1..3", nullptr}, {"1.2.3-a..b", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_semver(c.text);
        ASSERT_EQ(v.has_value(), c.written != nullptr);
        if (v) EXPECT_EQ(v->text(), c.written);
        else EXPECT_EQ(v.error(), std::string("version: ") + c.text + " is not a semantic version");
    }
}

TEST(AppContext, IdentityAndServices) {
    const AppContext& c = app_context();
    EXPECT_EQ(c.product_name, "Quillfen");
    EXPECT_EQ(c.identifier, "app.quillfen.desktop");
    EXPECT_EQ(c.version.text(), "0.3.5");
    EXPECT_EQ(c.version.major, 0u);
    EXPECT_EQ(c.version.minor, 3u);
    EXPECT_EQ(c.version.patch, 5u);
    // The deep-link service registers the "quillfen" scheme, and the updater lists only the
    // deployment's update endpoint.
    EXPECT_EQ(c.services["deep-link"].dump(), R"({"desktop":{"schemes":["quillfen"]}})");
    EXPECT_EQ(c.services["updater"]["endpoints"], nlohmann::json::array({update_endpoint()}));
    // The description embeds the host of the deployment's site origin, so it follows the
    // deployment settings.
    std::string host = split_url(deployment().site_origin)->hostname;
    EXPECT_EQ(c.description, "Quillfen Desktop — a small window onto " + host +
                                 " whose native part carries uploads through sleep and restarts.");
    // The window icon is held as exactly 4096 bytes, the bundled assets include "/index.html", and
    // there is one manifest.
    EXPECT_EQ(c.window_icon.size(), 4096u);
    EXPECT_TRUE(c.assets.contains("/index.html"));
    EXPECT_EQ(c.manifests.size(), 1u);
}

}  // namespace
}  // namespace config
