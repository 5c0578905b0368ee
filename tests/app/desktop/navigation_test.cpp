/*
 * Tests the desktop window's navigation guard. navigation_allowed decides which addresses may load
 * in the top frame. judge maps a request kind, an address and a gesture flag to a Verdict, and
 * judge_gesture adds a GestureAllowance so that one user input lets at most one outside address go
 * out. The last test covers three more checks: refused_address accepts only marks built with the
 * secret that refusal_secret returns; asked_by_site reads referrer and fetch-site values against
 * site_prefix; and media_server_address recognises every spelling of this machine on the media
 * base's port. set_media_base is process-wide state, so that test sets it and clears it again.
 */
#include "app/desktop/navigation.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/server/media_base.h"
#include "app/web_extension/refusal.h"

namespace app {
namespace {

// The origin every test passes as the site. The cases below show that a path, query, fragment,
// letter case or an explicit port 443 still match. Another scheme, another port, or any extra
// label in front of the host does not.
constexpr const char* site = "https://quillfen.example";

TEST(Navigation, OnlyTheSiteOriginLoadsInTheTopFrame) {
    struct Case {
        const char* address;
        bool allowed;
    };
    for (const Case& c : std::vector<Case>{
             {"https://quillfen.example/app?v=transfer&tx=sent#x", true},
             {"https://quillfen.example", true},
             {"https://quillfen.example:443/t/abc", true},
             {"HTTPS://Quillfen.EXAMPLE/app", true},
             {"http://quillfen.example/app", false},
             {"https://quillfen.example:8443/app", false},
             {"https://app.quillfen.example/", false},
             {"https://pr-12.preview.quillfen.example/app", false},
             {"https://other.example/", false},
             {"quillfen-app://localhost/index.html", false},
             {"file:///etc/passwd", false},
             {"about:blank", false},
             {"not a url", false},
         }) {
        // One loop covers every row, so the trace labels a failure with the address that caused
        // it.
        SCOPED_TRACE(c.address);
        EXPECT_EQ(navigation_allowed(c.address, site), c.allowed);
    }
    // The rule is not tied to one host. With a loopback origin on a non-default port, only that
    // exact port matches: 8443 passes and 8444 does not.
    EXPECT_TRUE(navigation_allowed("https://127.0.0.1:8443/a", "https://127.0.0.1:8443"));
    EXPECT_FALSE(navigation_allowed("https://127.0.0.1:8444/a", "https://127.0.0.1:8443"));
}

// Top-frame responses and failures follow navigation_allowed. A refused http, https or mailto
// address is handed outside, while data and blob are simply dropped. Sub-frames and in-page
// navigations load, except schemes the view cannot show. A new window never loads here; it goes
// outside only with a gesture and only for an https or mailto address.
TEST(Navigation, WhatTheGuardDecides) {
    using enum Asked;
    using enum Verdict;
    struct Case {
        Asked asked;
        const char* address;
        bool gesture;
        Verdict verdict;
    };
    for (const Case& c : std::vector<Case>{
             // The top frame: the site loads; the rest is refused, and only web and mail addresses go out.
             {top_frame_response, "https://quillfen.example/app", false, load},
             {top_frame_response, "https://other.example/page", false, refuse_and_open},
             {top_frame_response, "http://quillfen.example/app", false, refuse_and_open},
             {top_frame_response, "data:text/html,hi", false, refuse},
             {top_frame_response, "blob:https://other.example/1", false, refuse},
             {top_frame_failed, "https://unreachable.example/", false, refuse_and_open},
             {top_frame_failed, "https://quillfen.example/down", false, load},  // the site's own error page
             {top_frame_failed, "file:///etc/passwd", false, refuse},
             // Sub-frames of any origin load untouched.
             {sub_frame_response, "https://other.example/frame", false, load},
             {navigation, "https://other.example/frame", false, load},
             {navigation, "about:blank", false, load},
             {navigation, "blob:https://quillfen.example/1234", false, load},
             // Schemes the web view cannot show never load; the user's mail link opens outside.
             {navigation, "mailto:support@quillfen.example", true, refuse_and_open},
             {navigation, "mailto:support@quillfen.example", false, refuse},
             {navigation, "file:///etc/passwd", true, refuse},
             {navigation, "quillfen://t/abc", true, refuse},
             {navigation, "tel:+123", true, refuse},
             // New windows never open here; one without a user gesture is a blocked pop-up.
             {new_window, "https://other.example/", true, refuse_and_open},
             {new_window, "https://other.example/", false, refuse},
             {new_window, "https://quillfen.example/help", true, refuse_and_open},
             {new_window, "mailto:a@b.example", true, refuse_and_open},
             {new_window, "file:///tmp/x", true, refuse},
             {new_window, "about:blank", true, refuse},
         }) {
        // Asked is printed as its number, so a failing row shows both the address and the request
        // kind.
        SCOPED_TRACE(std::string(c.address) + " asked " + std::to_string(static_cast<int>(c.asked)));
        EXPECT_EQ(judge(c.asked, c.address, site, c.gesture), c.verdict);
    }
}

// The clock lambda reads the local now and never advances here, so only the order of user_input
// calls and spends decides each verdict. The verdict helper defaults the asker to other, which is
// the case that must spend an input.
TEST(Navigation, OneAddressGoesOutPerUserGesture) {
    using enum Asked;
    auto now = std::chrono::steady_clock::now();
    GestureAllowance allowance([&now] { return now; });
    auto verdict = [&](Asked asked, const char* address, bool gesture, Asker asker = Asker::other) {
        return judge_gesture(asked, address, site, gesture, asker, allowance);
    };
    EXPECT_EQ(verdict(new_window, "https://other.example/0", true), Verdict::refuse);  // no input yet
    allowance.user_input();
    allowance.user_input();  // two inputs before the page acted still let one out
    EXPECT_EQ(verdict(new_window, "https://other.example/1", true), Verdict::refuse_and_open);
    EXPECT_EQ(verdict(new_window, "https://other.example/2", true), Verdict::refuse);
    // judge alone would send this gesture-backed mail link out. It is refused because the window
    // above already spent the only input.
    EXPECT_EQ(verdict(navigation, "mailto:support@quillfen.example", true), Verdict::refuse);

    // What needs no gesture, or is refused anyway, spends none; the site
    // page's own top-frame loads go out as they come.
    allowance.user_input();
    EXPECT_EQ(verdict(new_window, "https://other.example/3", false), Verdict::refuse);
    EXPECT_EQ(verdict(new_window, "file:///tmp/x", true), Verdict::refuse);
    EXPECT_EQ(verdict(navigation, "https://other.example/frame", true), Verdict::load);
    // Each site-asked load is checked twice to show it spends nothing. The input given before this
    // block is still there for the mail link after the loop.
    for (Asked top : {top_frame_response, top_frame_failed}) {
        EXPECT_EQ(verdict(top, "https://other.example/page", false, Asker::site), Verdict::refuse_and_open);
        EXPECT_EQ(verdict(top, "https://other.example/page", false, Asker::site), Verdict::refuse_and_open);
        EXPECT_EQ(verdict(top, "https://quillfen.example/app", false, Asker::other), Verdict::load);
    }
    // This is the first spend since the last input, so it goes out, and the window right after it
    // finds nothing left.
    EXPECT_EQ(verdict(navigation, "mailto:support@quillfen.example", true), Verdict::refuse_and_open);
    EXPECT_EQ(verdict(new_window, "https://other.example/4", true), Verdict::refuse);

    // Anyone else's top-frame loads take the input's one address like a new window.
    for (Asked top : {top_frame_response, top_frame_failed}) {
        // With no input pending, a top-frame load asked by other is refused outright rather than
        // opened, just like a window without a gesture.
        EXPECT_EQ(verdict(top, "https://other.example/5", false), Verdict::refuse);
        allowance.user_input();
        // One input buys one address across request kinds. The top-frame load takes it, so the
        // window and the next top-frame load that follow are refused.
        EXPECT_EQ(verdict(top, "https://other.example/6", false), Verdict::refuse_and_open);
        EXPECT_EQ(verdict(new_window, "https://other.example/7", true), Verdict::refuse);
        EXPECT_EQ(verdict(top, "https://other.example/8", false), Verdict::refuse);
    }
}

// An input can be taken only for strictly less than GestureAllowance::lapse. One millisecond short
// of it still takes, but exactly lapse does not. take reports whether an input was consumed.
TEST(Navigation, AnInputLapsesAndAHeldKeyIsOneInput) {
    auto now = std::chrono::steady_clock::now();
    GestureAllowance allowance([&now] { return now; });
    // Records an input, moves the fake clock on by wait, then tries to take it.
    auto after = [&](std::chrono::milliseconds wait) {
        allowance.user_input();
        now += wait;
        return allowance.take();
    };
    EXPECT_TRUE(after(GestureAllowance::lapse - std::chrono::milliseconds(1)));
    EXPECT_FALSE(after(GestureAllowance::lapse));
    EXPECT_FALSE(after(std::chrono::minutes(1)));
    EXPECT_FALSE(allowance.take());  // a lapsed input is gone, not waiting

    // Two distinct key codes; only the fact that they differ matters to these steps.
    const unsigned a = 38, b = 56;
    // Twenty key_down calls for one key with no key_up between them count as a single input. One
    // take succeeds, and a further key_down while the key is held adds nothing.
    for (int repeat = 0; repeat < 20; ++repeat) allowance.key_down(a);
    EXPECT_TRUE(allowance.take());
    allowance.key_down(a);
    EXPECT_FALSE(allowance.take());  // still held
    allowance.key_down(b);           // another key is another input
    EXPECT_TRUE(allowance.take());
    allowance.key_up(a);
    allowance.key_down(a);  // pressed again
    EXPECT_TRUE(allowance.take());
    // keys_released forgets every held key. b was pressed earlier and never released, yet pressing
    // it now counts as a new input.
    allowance.keys_released();  // its release went to another window
    allowance.key_down(b);
    EXPECT_TRUE(allowance.take());
}

TEST(Navigation, WhatTheWebProcessRefusedAndWhatNeverGoesOut) {
    // A refusal is refusal_mark(secret, by_site) followed by the percent-encoded address.
    // refused_address decodes what follows the mark and reports who asked, with the query and
    // fragment kept.
    const std::string by_site = refusal_mark(refusal_secret(), true), other = refusal_mark(refusal_secret(), false);
    EXPECT_EQ(refusal_secret().size(), 32u);
    EXPECT_EQ(refused_address(by_site + "https%3A%2F%2Fother.example%2Fa%3Fb%3D1%23c"),
              (Refusal{"https://other.example/a?b=1#c", Asker::site}));
    EXPECT_EQ(refused_address(other + "https%3A%2F%2Fother.example%2Fa"),
              (Refusal{"https://other.example/a", Asker::other}));
    EXPECT_EQ(refused_address(by_site + "data%3Atext%2Fhtml%2C%3Cp%3E"), (Refusal{"data:text/html,<p>", Asker::site}));
    // A mark with nothing after it still parses, to an empty address.
    EXPECT_EQ(refused_address(by_site), (Refusal{"", Asker::site}));
    // Marks anyone else could write: a page, a site's redirect, an earlier run.
    const std::string& secret = refusal_secret();
    std::string someone_elses = secret;
    // Flipping only the last character keeps the length but changes the content. A forged mark
    // must therefore fail on content, and the substr(0, 31) row checks one that is a character
    // short.
    someone_elses.back() = secret.back() == '0' ? '1' : '0';
    // Every forgery must be rejected whole: bare or near-miss prefixes, a wrong or shortened
    // secret, a genuine mark that is not at the start, and a genuine mark whose first sixteen
    // characters are replaced by an upper-case prefix.
    for (const std::string& forged : std::vector<std::string>{
             "quillfen-refused:https%3A%2F%2Fother.example%2Fa",
             "quillfen-refused-other:https%3A%2F%2Fother.example%2Fa",
             "quillfen-refused::site:https%3A%2F%2Fother.example%2Fa",
             refusal_mark(someone_elses, true) + "https%3A%2F%2Fother.example%2Fa",
             refusal_mark(secret.substr(0, 31), true) + "https%3A%2F%2Fother.example%2Fa",
             "https://other.example/" + by_site + "x",
             "QUILLFEN-REFUSED" + by_site.substr(16) + "x",  // WebKit keeps our spelling
         }) {
        SCOPED_TRACE(forged);
        EXPECT_EQ(refused_address(forged), std::nullopt);
    }

    // Who asked, by the refused request's headers.
    EXPECT_EQ(site_prefix(site), "https://quillfen.example/");
    EXPECT_EQ(site_prefix("https://127.0.0.1:8443"), "https://127.0.0.1:8443/");
    struct Headers {
        const char* referrer;
        const char* fetch_site;
        bool by_site;
    };
    for (const Headers& c : std::vector<Headers>{
             {"https://quillfen.example/", "same-site", true},
             {"https://quillfen.example/app?x=1", "cross-site", true},
             {"", "none", true},  // the program's own load, after its redirects too
             {"https://other.example/frame", "cross-site", false},
             {"https://quillfen.example.other.example/", "cross-site", false},
             {"https://quillfen.example:8443/", "same-site", false},
             {"", "same-site", false},
             {"", "", false},
         }) {
        SCOPED_TRACE(std::string(c.referrer) + " " + c.fetch_site);
        EXPECT_EQ(asked_by_site(c.referrer, c.fetch_site, site_prefix(site)), c.by_site);
    }

    // Before set_media_base is called, even a loopback address on the media port is not taken for
    // the media server.
    EXPECT_FALSE(media_server_address("https://127.0.0.1:4567/tok/f/1"));  // no server yet
    // The rows below turn on the base's port, 4567. Any spelling of loopback or the unspecified
    // address on that port matches, whatever its scheme, path or user part. Another port, no port,
    // or another host does not.
    set_media_base("https://127.0.0.1:4567/0123456789abcdef0123456789abcdef/");
    struct Case {
        const char* address;
        bool media;
    };
    for (const Case& c : std::vector<Case>{
             {"https://127.0.0.1:4567/0123456789abcdef0123456789abcdef/f/3", true},
             {"https://127.0.0.1:4567/", true},
             {"http://127.0.0.1:4567/0123456789abcdef0123456789abcdef/h/k/index.m3u8", true},
             {"https://localhost:4567/x", true},
             {"https://media.localhost:4567/x", true},
             // Every spelling of this machine, read as the URL standard reads hosts.
             {"https://127.1:4567/0123456789abcdef0123456789abcdef/", true},
             {"https://0x7f000001:4567/x", true},
             {"https://017700000001:4567/x", true},
             {"https://%31%32%37.0.0.1:4567/x", true},
             {"https://127.0.0.2:4567/x", true},
             {"https://0.0.0.0:4567/x", true},
             {"https://0:4567/x", true},
             {"https://[::ffff:127.0.0.1]:4567/x", true},
             {"https://[::ffff:7f00:1]:4567/x", true},
             {"https://[0:0:0:0:0:ffff:7f00:0001]:4567/x", true},
             {"https://[::ffff:0.0.0.0]:4567/x", true},
             {"https://[::1]:4567/x", true},
             {"https://[::]:4567/x", true},
             {"https://[::127.0.0.1]:4567/x", true},  // IPv4-compatible
             {"https://[::7f00:2]:4567/x", true},
             {"http://127.0.0.1.\u00AD:4567/x", true},  // the soft hyphen is dropped
             {"https://127.0.0.1\u3002:4567/x", true},  // an ideographic full stop is a dot
             {"https://LOCALHOST.:4567/x", true},
             {"https://localhost..:4567/x", true},  // trailing dots, however many
             {"https://127.0.0.1..:4567/0123456789abcdef0123456789abcdef/", true},
             {"https://127.1...:4567/x", true},
             {"https://media.localhost...:4567/x", true},
             {"https://someone@127.1:4567/x", true},
             {"https://[::ffff:7f00:1]:4568/x", false},
             {"https://[::2]:4567/x", false},
             {"https://[::8.8.8.8]:4567/x", false},
             {"https://[::ffff:808:808]:4567/x", false},
             {"https://[1::1]:4567/x", false},
             {"https://128.0.0.1:4567/x", false},
             {"https://127.0.0.1.example:4567/x", false},
             {"https://localhost.example:4567/x", false},
             {"https://127.0.0.1:4568/x", false},
             {"https://127.0.0.1/x", false},
             {"https://quillfen.example/app", false},
             {"mailto:support@quillfen.example", false},
             {"not a url", false},
         }) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(media_server_address(c.address), c.media);
    }
    // Clears the global base so that later tests start with no media server.
    set_media_base("");
}

}  // namespace
}  // namespace app
