// The navigation guard of the real window against the test site and its
// other origin: the top frame stays on the site, refused addresses reach a
// recording opener once, sub-frames of other origins load untouched, and a
// top-level page of another origin never receives an event.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "app/desktop/deep_links.h"
#include "app/events.h"
#include "app/desktop/navigation.h"
#include "app/window.h"
#include "page_driver.h"

namespace app {
namespace {

using nlohmann::json;
using namespace e2e;

// A loopback port nothing listens on.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class Guard : public testing::Test {
protected:
    void SetUp() override {
        m_previous = set_outside_opener([this](const std::string& address) { m_opened.push_back(address); });
        load_page(site_origin + "/app?guard");
    }
    void TearDown() override { set_outside_opener(m_previous); }

    // Links at the top of the page, above anything the page shows.
    void add_links(const std::vector<std::pair<std::string, std::string>>& links) {
        std::string html = "<div style='position:fixed;left:0;top:0;z-index:2147483647;background:#fff'>";
        for (const auto& [id, attributes] : links)
            html += "<a id='" + id + "' " + attributes + " style='display:block;width:300px;height:40px'>" + id + "</a>";
        html += "</div>";
        page("document.body.insertAdjacentHTML('afterbegin', " + json(html).dump() + "); return true;");
    }

    bool stayed() {
        return spin_until([] { return !webkit_web_view_is_loading(main_web_view()); }) &&
               ok(page("return location.href;")) == site_origin + "/app?guard";
    }

    std::vector<std::string> m_opened;
    OutsideOpener m_previous;
};

TEST_F(Guard, TheTopFrameStaysOnTheSiteAndTheRefusedAddressGoesOutOnce) {
    page("window.__mark = 'still here'; return true;");
    std::string away = other_origin + "/elsewhere?x=1";
    page("location.href = " + json(away).dump() + "; return true;");
    ASSERT_TRUE(spin_until([&] { return !m_opened.empty(); }));
    EXPECT_TRUE(stayed());
    EXPECT_EQ(ok(page("return window.__mark;")), "still here");

    // The site's own redirect to another origin is caught as well.
    page("location.href = '/away'; return true;");
    ASSERT_TRUE(spin_until([&] { return m_opened.size() == 2; }));
    EXPECT_TRUE(stayed());
    EXPECT_EQ(ok(page("return window.__mark;")), "still here");
    EXPECT_EQ(m_opened, (std::vector<std::string>{away, other_origin + "/redirected"}));

    // An address that never answers: no error page, and it goes out all the same.
    std::string nowhere = "https://127.0.0.1:" + std::to_string(closed_port()) + "/nothing";
    page("location.href = " + json(nowhere).dump() + "; return true;");
    ASSERT_TRUE(spin_until([&] { return m_opened.size() == 3; }));
    EXPECT_TRUE(stayed());
    EXPECT_EQ(ok(page("return window.__mark;")), "still here");
    EXPECT_EQ(m_opened.back(), nowhere);

    // The page that stayed still hears events.
    page("window.__heard = null; await __QF_BRIDGE.listen('qf-test', (e) => { window.__heard = e.payload; }); return true;");
    emit_event("qf-test", json{{"after", "refusal"}});
    EXPECT_TRUE(spin_until([] { return ok(page("return window.__heard;")) == json{{"after", "refusal"}}; }));
}

TEST_F(Guard, ACrossOriginFrameLoadsUntouched) {
    ASSERT_TRUE(spin_until([] { return ok(page("return window.__frameDone;")) == true; }));
    EXPECT_TRUE(stayed());
    EXPECT_EQ(m_opened, std::vector<std::string>{});
}

TEST_F(Guard, NewWindowsAndOtherSchemesNeverOpenHere) {
    guint windows = g_list_length(gtk_window_list_toplevels());
    add_links({{"blank", "target='_blank' href='" + other_origin + "/new'"},
               {"own", "target='_blank' href='/help'"},
               {"mail", "href='mailto:support@quillfen.example'"},
               {"file", "href='file:///etc/passwd'"},
               {"app", "href='quillfen://t/abc'"}});
    for (const char* id : {"blank", "own", "mail", "file", "app", "mail"}) {
        SCOPED_TRACE(id);
        size_t before = m_opened.size();
        click_element(id);
        // The file and program links are refused without opening: the second mail link shows they were handled.
        if (std::string(id) == "blank" || std::string(id) == "own" || std::string(id) == "mail") {
            ASSERT_TRUE(spin_until([&] { return m_opened.size() > before; }));
        }
    }
    EXPECT_EQ(m_opened, (std::vector<std::string>{other_origin + "/new", site_origin + "/help",
                                                  "mailto:support@quillfen.example",
                                                  "mailto:support@quillfen.example"}));
    EXPECT_TRUE(stayed());
    GList* toplevels = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(toplevels), windows);  // never a second web view
    g_list_free(toplevels);
}

TEST_F(Guard, AForeignTopLevelPageNeverReceivesAnEvent) {
    // Only a guard that failed could bring the window to another origin: stand it aside.
    WebKitWebView* view = main_web_view();
    guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    std::vector<gulong> blocked;
    while (gulong handler = g_signal_handler_find(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                                  decide, 0, nullptr, nullptr, nullptr)) {
        g_signal_handler_block(view, handler);
        blocked.push_back(handler);
    }
    ASSERT_FALSE(blocked.empty());
    load_page(other_origin + "/foreign");
    EXPECT_EQ(ok(page("return location.origin;")), other_origin);
    page("window.__got = []; for (const name of ['qf-open-files', 'qf-test']) "
         "await __QF_BRIDGE.listen(name, (e) => window.__got.push(e.payload)); return true;");
    on_run_event({"file:///tmp/secret%20clip.mxf"});
    std::thread([] { emit_event("qf-test", json{{"n", 1}}); }).join();
    drain_main_queue();
    EXPECT_EQ(ok(page("return window.__got;")), json::array());
    EXPECT_EQ(page("return await __QF_BRIDGE.invoke('qf_take_opened');")["err"],
              "Command qf_take_opened not allowed by ACL");
    for (gulong handler : blocked) g_signal_handler_unblock(view, handler);

    load_page(site_origin + "/app?guard");
    page("window.__got = []; await __QF_BRIDGE.listen('qf-test', (e) => window.__got.push(e.payload)); return true;");
    emit_event("qf-test", json{{"n", 2}});
    EXPECT_TRUE(spin_until([] { return ok(page("return window.__got;")) == json::array({json{{"n", 2}}}); }));
    EXPECT_EQ(take_opened_files(), std::vector<std::string>{"/tmp/secret clip.mxf"});
}

}  // namespace
}  // namespace app
