// The navigation guard of the real window against the test site and its
// other origin: the top frame stays on the site, refused addresses reach a
// recording opener once (window.open too), the page left on the site lives
// (its loads work, the screen shows what it draws), sub-frames of other
// origins load untouched, the media server's address never goes out under any
// spelling, and a top-level page of another origin never receives an event.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>

#include "app/desktop/app_menu.h"
#include "app/desktop/deep_links.h"
#include "app/events.h"
#include "app/desktop/navigation.h"
#include "app/window.h"
#include "page_driver.h"
#include "support/test_server.h"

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
        m_previous_clock = set_gesture_clock([this] { return m_now; });
        load_page(site_origin + "/app?guard");
    }
    void TearDown() override {
        set_outside_opener(m_previous);
        set_gesture_clock(m_previous_clock);
    }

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

    // Lets whatever the page started happen: a navigation is decided, and
    // anything that replaced the page brought back, within this time.
    static void settle() {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        spin_until([&] { return std::chrono::steady_clock::now() > until; });
    }

    // The site page is shown, is the same document as before unless said, and
    // its bridge answers. A page loaded again may wait for the window's
    // recovery pace (up to 30 s after many in a row).
    bool kept(bool same_document = true) {
        return spin_until(
            [same_document] {
                json at = page("return location.href + ' ' + (window.__mark === 'still here') + ' ' + "
                               "(await __QF_BRIDGE.invoke('qf_version'));");
                return at.value("ok", json()) ==
                       site_origin + "/app?guard " + (same_document ? "true" : "false") + " 0.3.5";
            },
            std::chrono::seconds(same_document ? 20 : 60));
    }

    // The page lives: its own fetch works, and what it draws reaches the
    // screen. A page left dead still runs scripts and answers through the
    // bridge, so neither of those tells.
    void expect_live() {
        static const char* const colours[] = {"#1f9e3a", "#c0392b", "#2e5fd0", "#d4a017", "#8e44ad", "#16a085"};
        static size_t next = 0;
        std::string colour = colours[next++ % std::size(colours)];
        EXPECT_EQ(page("return await (await fetch('/files/report.txt?live=' + Math.random())).text();"),
                  json({{"ok", "report body\n"}}));
        page("let c = document.getElementById('live-colour'); if (!c) { c = document.createElement('div');"
             "c.id = 'live-colour'; c.style.cssText = 'position:fixed;inset:0;z-index:2147483647;pointer-events:none';"
             "document.body.appendChild(c); } c.style.background = " + json(colour).dump() + "; return true;");
        uint32_t want = std::stoul(colour.substr(1), nullptr, 16);
        std::optional<uint32_t> shown;
        auto near = [want](uint32_t got) {
            for (int shift : {0, 8, 16})
                if (std::abs(int((got >> shift) & 255) - int((want >> shift) & 255)) > 2) return false;
            return true;
        };
        EXPECT_TRUE(spin_until([&] {
            shown = screen_colour("live-colour");
            return shown && near(*shown);
        })) << "the screen shows " << (shown ? fmt::format("#{:06x}", *shown) : "nothing") << ", not " << colour;
    }

    // A frame of the other origin's page at path, laid over the top of the
    // page, once that page has posted its ready message.
    static void add_foreign_frame(const std::string& id, const std::string& path, const std::string& ready) {
        page("window.__frameReady = false; addEventListener('message', (e) => { if (e.data === " +
             json(ready).dump() + ") window.__frameReady = true; });"
             "const f = document.createElement('iframe'); f.id = " + json(id).dump() + "; f.src = " +
             json(other_origin + path).dump() +
             "; f.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:100px;border:0;"
             "z-index:2147483647'; document.body.appendChild(f); return true;");
        ASSERT_TRUE(spin_until([] { return ok(page("return window.__frameReady;")) == true; }));
    }

    // Opens the address with window.open from a click as the user makes it.
    // WebKit asks the window for the new view while window.open waits, so once
    // the page has its answer the guard has decided. True when it answered null.
    bool window_open_by_click(const std::string& address) {
        static int n = 0;
        std::string id = "open-" + std::to_string(++n);
        page("const b = document.createElement('button'); b.id = " + json(id).dump() + "; b.textContent = b.id;"
             "b.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:40px;z-index:2147483647';"
             "b.onclick = () => { window.__opened = [window.open(" + json(address).dump() + ") === null]; b.remove(); };"
             "window.__opened = []; document.body.appendChild(b); return true;");
        click_element(id);
        EXPECT_TRUE(spin_until([] { return ok(page("return window.__opened.length;")) == 1; }));
        return ok(page("return window.__opened[0];")) == true;
    }

    // A button at the top of the page whose click runs the handler.
    static void add_button(const std::string& id, const std::string& handler) {
        page("const b = document.createElement('button'); b.id = " + json(id).dump() + "; b.textContent = b.id;"
             "b.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:40px;z-index:2147483647';"
             "b.onclick = () => { " + handler + " }; document.body.appendChild(b); return true;");
    }

    std::vector<std::string> m_opened;
    OutsideOpener m_previous;
    // The allowance's clock stands still unless a test moves it: nothing
    // lapses while a slow machine gets on with the test.
    std::chrono::steady_clock::time_point m_now = std::chrono::steady_clock::now();
    GestureAllowance::Clock m_previous_clock;
};

// Counts the top frame's loads that ended, refused ones included.
class LoadEnds {
public:
    LoadEnds() {
        m_handler = g_signal_connect(main_web_view(), "load-changed",
                                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                         if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                                     }),
                                     &m_count);
    }
    ~LoadEnds() { g_signal_handler_disconnect(main_web_view(), m_handler); }
    int count() const { return m_count; }

private:
    int m_count = 0;
    gulong m_handler = 0;
};

// Counts a signal of the web view as WebKit emits it, before any handler
// answers, where match says so.
class Emissions {
public:
    using Match = std::function<bool(guint n, const GValue* values)>;
    Emissions(const char* signal, Match match) : m_match(std::move(match)) {
        m_signal = g_signal_lookup(signal, WEBKIT_TYPE_WEB_VIEW);
        m_hook = g_signal_add_emission_hook(m_signal, 0, counted, this, nullptr);
    }
    ~Emissions() { g_signal_remove_emission_hook(m_signal, m_hook); }
    Emissions(const Emissions&) = delete;
    int count() const { return m_count; }

private:
    static gboolean counted(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
        auto* self = static_cast<Emissions*>(data);
        if (self->m_match(n, values)) ++self->m_count;
        return TRUE;
    }

    Match m_match;
    int m_count = 0;
    guint m_signal = 0;
    gulong m_hook = 0;
};

// The page's asks for new pages: window.open asks for a new view, a
// target=_blank link for a new-window decision.
class NewPageAsks {
public:
    int count() const { return m_views.count() + m_windows.count(); }

private:
    Emissions m_views{"create", [](guint, const GValue*) { return true; }};
    Emissions m_windows{"decide-policy", [](guint n, const GValue* values) {
                            return n >= 3 && g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
                        }};
};

// The top frame's loads the web-process half of the guard refused.
class RefusedLoads : public Emissions {
public:
    RefusedLoads()
        : Emissions("load-failed", [](guint n, const GValue* values) {
              const char* failed = n >= 3 ? g_value_get_string(&values[2]) : nullptr;
              return failed && std::string_view(failed).starts_with("quillfen-refused");
          }) {}
};

// The port of an origin "https://127.0.0.1:{port}".
std::string port_of(const std::string& origin) { return origin.substr(origin.rfind(':') + 1); }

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

    // So is the program's own load that the site sends elsewhere (a link's target, say), with no input either.
    navigate_main(site_origin + "/away");
    ASSERT_TRUE(spin_until([&] { return m_opened.size() == 3; }));
    EXPECT_TRUE(stayed());
    EXPECT_EQ(m_opened.back(), other_origin + "/redirected");
    m_opened.pop_back();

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
    // Only a guard that failed could put a page of another origin in the top
    // frame: stand aside the window's half and give the page without asking
    // the network (the web process's half then leaves it at no origin at all).
    WebKitWebView* view = main_web_view();
    struct Blocked {
        WebKitWebView* view;
        std::vector<gulong> handlers;
        ~Blocked() {
            for (gulong handler : handlers) g_signal_handler_unblock(view, handler);
        }
    } blocked{view, {}};
    for (const char* signal : {"decide-policy", "load-changed", "load-failed"}) {
        guint id = g_signal_lookup(signal, WEBKIT_TYPE_WEB_VIEW);
        while (gulong handler = g_signal_handler_find(
                   view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), id, 0, nullptr, nullptr,
                   nullptr)) {
            g_signal_handler_block(view, handler);
            blocked.handlers.push_back(handler);
        }
    }
    ASSERT_FALSE(blocked.handlers.empty());
    std::string foreign = other_origin + "/foreign";
    page("window.__qfLeaving = true; return true;");
    webkit_web_view_load_html(view, "<p id='other'>another origin</p>", foreign.c_str());
    ASSERT_TRUE(spin_until([&] {
        return page("return !window.__qfLeaving && !!window.__QF_BRIDGE && !!document.getElementById('other');")
                   .value("ok", json()) == true;
    }));
    EXPECT_NE(ok(page("return location.origin;")), site_origin);
    page("window.__got = []; for (const name of ['qf-open-files', 'qf-test']) "
         "await __QF_BRIDGE.listen(name, (e) => window.__got.push(e.payload)); return true;");
    on_run_event({"file:///tmp/secret%20clip.mxf"});
    std::thread([] { emit_event("qf-test", json{{"n", 1}}); }).join();
    drain_main_queue();
    // Events reach listeners through a message channel: one of the page's own goes after them.
    EXPECT_EQ(ok(page("await new Promise((done) => { const c = new MessageChannel(); c.port1.onmessage = done;"
                      "c.port2.postMessage(0); }); return window.__got;")),
              json::array());
    EXPECT_EQ(page("return await __QF_BRIDGE.invoke('qf_take_opened');")["err"],
              "Command qf_take_opened not allowed by ACL");
    for (gulong handler : blocked.handlers) g_signal_handler_unblock(view, handler);
    blocked.handlers.clear();

    load_page(site_origin + "/app?guard");
    page("window.__got = []; await __QF_BRIDGE.listen('qf-test', (e) => window.__got.push(e.payload)); return true;");
    emit_event("qf-test", json{{"n", 2}});
    EXPECT_TRUE(spin_until([] { return ok(page("return window.__got;")) == json::array({json{{"n", 2}}}); }));
    EXPECT_EQ(take_opened_files(), std::vector<std::string>{"/tmp/secret clip.mxf"});
}

// No error page and no empty page in place of the site page, and the page
// shown lives. WebKit puts an empty page in place of the site page for a
// redirect to a data address before it reports the failure, and tells
// nothing before; about:blank loads without any request, from the page, from
// a link or from a frame of another origin. The site page comes back from the
// history then (as it was when the site lets WebKit keep its pages, which the
// test site does not).
TEST_F(Guard, TheTopFrameNeverStrands) {
    auto script = [](const std::string& text) { return [text] { page(text + " return true;"); }; };
    auto click_blank_link = [this] {
        add_links({{"to-blank", "href='about:blank'"}});
        click_element("to-blank");
    };
    auto click_in_foreign_frame = [] {
        add_foreign_frame("top-link", "/top-link", "top-link-ready");
        click_element("top-link");
    };
    struct Case {
        const char* name;
        std::function<void()> leave;
        bool same_document;
    };
    for (const Case& c : std::vector<Case>{
             {"a redirect to ftp", script("location.href = '/to-ftp';"), true},
             {"a redirect to data", script("location.href = '/to-data';"), false},
             {"a data address", script("location.href = 'data:text/html,<p>away</p>';"), true},
             {"about:blank", script("location.href = 'about:blank';"), false},
             {"about:blank in place", script("location.replace('about:blank#x');"), false},
             {"a link to about:blank", click_blank_link, false},
             {"a frame of another origin sends the top to about:blank", click_in_foreign_frame, false},
             {"a form to data", script("const f = document.createElement('form'); f.action = 'data:text/html,x';"
                                       "document.body.appendChild(f); f.submit();"), true},
         }) {
        SCOPED_TRACE(c.name);
        page("window.__mark = 'still here'; return true;");
        c.leave();
        settle();
        EXPECT_TRUE(kept(c.same_document));
        expect_live();
        // Reload replays nothing: the site page itself comes again.
        page("window.__mark = 'reloaded'; return true;");
        on_menu_event("reload");
        ASSERT_TRUE(spin_until([] {
            return page("return document.readyState === 'complete' && !!window.__QF_BRIDGE && "
                        "window.__mark === undefined && location.href;")
                       .value("ok", json()) == site_origin + "/app?guard";
        }));
    }
    EXPECT_EQ(m_opened, std::vector<std::string>{});
}

// The foreign host answers only after 5 s: refused before its request is
// sent, it never holds the page, whose own requests go on at once.
TEST_F(Guard, AForeignAddressIsRefusedBeforeItsRequestIsSent) {
    std::string slow = other_origin + "/slow";
    std::string cross_site = "https://localhost:" + port_of(other_origin) + "/slow?cross";
    std::string form = "const f = document.createElement('form'); f.method = 'post'; f.action = " +
                       json(slow + "?form").dump() +
                       "; const i = document.createElement('input'); i.name = 'secret'; i.value = 'x'; "
                       "f.appendChild(i); document.body.appendChild(f); f.submit();";
    std::vector<std::string> expected;
    for (const auto& [away, address] : std::vector<std::pair<std::string, std::string>>{
             {"location.href = " + json(slow).dump() + ";", slow},
             {"location.href = " + json(cross_site).dump() + ";", cross_site},
             {form, slow + "?form"},
         }) {
        SCOPED_TRACE(away);
        page("window.__mark = 'still here'; " + away + " return true;");
        expected.push_back(address);
        ASSERT_TRUE(spin_until([&] { return m_opened == expected; }));
        json fetched = ok(page("return await Promise.all([1, 2, 3, 4, 5, 6].map((n) => "
                               "fetch('/files/report.txt?n=' + n).then((r) => r.text())));"));
        EXPECT_EQ(fetched, json(std::vector<std::string>(6, "report body\n")));
        EXPECT_TRUE(kept());
    }
    json reached = ok(page("return await (await fetch('/seen')).json();"));
    for (const auto& request : reached)
        EXPECT_EQ(request.get<std::string>().find("/slow"), std::string::npos) << request;  // nothing reached it
}

// The media server's token never leaves, whatever spelling of this machine
// names it: not through qf_open, not from the top frame, not through
// window.open. (The web view itself never loads 0.0.0.0.)
TEST_F(Guard, MediaServerAddressesAreNeverHandedOut) {
    std::string base = ok(page("return await __QF_BRIDGE.invoke('qf_media_base');"));
    ASSERT_FALSE(base.empty());
    size_t path_at = base.find('/', 8);
    std::string port = port_of(base.substr(0, path_at));
    std::string token_path = base.substr(path_at);  // "/{token}/"
    const std::string never = "the media server's addresses don't open outside";
    struct Case {
        std::string address;
        std::string open_error;  // qf_open's answer
    };
    LoadEnds ends;
    page("window.__mark = 'still here'; return true;");
    for (const Case& c : std::vector<Case>{
             {base + "f/none", never},
             {"http://127.0.0.1:" + port + token_path, "only https links open outside"},
             {"https://localhost:" + port + "/", never},
             {"https://localhost.:" + port + token_path, never},
             {"https://localhost..:" + port + token_path, never},
             {"https://127.0.0.1..:" + port + token_path, never},
             {"https://127.1:" + port + token_path, never},
             {"https://0x7f000001:" + port + token_path, never},
             {"https://017700000001:" + port + token_path, never},
             {"https://[::ffff:127.0.0.1]:" + port + token_path, never},
             {"https://[::ffff:7f00:1]:" + port + token_path, never},
             {"https://[::127.0.0.1]:" + port + token_path, never},
             {"https://127.0.0.1.\u00AD:" + port + token_path, never},
             {"http://127.0.0.1.\u00AD:" + port + token_path, "only https links open outside"},
         }) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(page("return await __QF_BRIDGE.invoke('qf_open', {url: " + json(c.address).dump() + "});"),
                  json({{"err", c.open_error}}));
        int before = ends.count();
        page("location.href = " + json(c.address).dump() + "; return true;");
        ASSERT_TRUE(spin_until([&] { return ends.count() > before; }));  // refused, and the window has decided
        EXPECT_TRUE(kept());
        EXPECT_TRUE(window_open_by_click(c.address));
        EXPECT_EQ(m_opened, std::vector<std::string>{});
    }
}

// window.open from a click goes where a target=_blank link goes: web and
// mail addresses to the system's opener, nothing into a second view.
TEST_F(Guard, WindowOpenFromAClickGoesToTheOpener) {
    guint windows = g_list_length(gtk_window_list_toplevels());
    struct Case {
        std::string address;
        std::optional<std::string> opened;
    };
    std::vector<std::string> expected;
    for (const Case& c : std::vector<Case>{
             {other_origin + "/popup?x=1", other_origin + "/popup?x=1"},
             {"/help", site_origin + "/help"},
             {"mailto:support@quillfen.example?subject=Hi", "mailto:support@quillfen.example?subject=Hi"},
             {"file:///etc/passwd", std::nullopt},
             {"quillfen://t/abc", std::nullopt},
             {"about:blank", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(c.address);
        EXPECT_TRUE(window_open_by_click(c.address));
        if (c.opened) expected.push_back(*c.opened);
        EXPECT_EQ(m_opened, expected);
    }
    EXPECT_TRUE(stayed());
    GList* toplevels = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(toplevels), windows);  // never a second web view
    g_list_free(toplevels);
}

// One click lets one page out, however many its handler asks for: by
// window.open, by target=_blank links, or from a frame of another origin laid
// over the page. The rest are refused as a blocked pop-up is, and the next
// click lets one out again.
TEST_F(Guard, OneClickOpensAtMostOnePageOutside) {
    guint windows = g_list_length(gtk_window_list_toplevels());
    std::string popup = other_origin + "/popup?n=";
    auto button = [](const std::string& id, const std::string& handler) {
        return [id, handler] { add_button(id, handler); };
    };
    auto foreign_frame = [] { add_foreign_frame("popups-frame", "/popups", "popups-ready"); };
    struct Case {
        const char* name;
        std::function<void()> set_up;
        std::string control;  // what the user clicks
        std::string first;    // the one address that goes out
    };
    for (const Case& c : std::vector<Case>{
             {"window.open", button("opens", "window.__nulls = 0; for (let n = 0; n < 20; n++) "
                                             "window.__nulls += window.open(" + json(popup).dump() + " + n) === null;"),
              "opens", popup + "0"},
             {"target=_blank links", button("links", "for (let n = 0; n < 20; n++) { const a = "
                                                     "document.createElement('a'); a.target = '_blank'; a.href = " +
                                                     json(popup).dump() + " + 'link' + n; "
                                                     "document.body.appendChild(a); a.click(); }"),
              "links", popup + "link0"},
             {"a frame of another origin", foreign_frame, "popups-frame", other_origin + "/popup?frame=0"},
         }) {
        SCOPED_TRACE(c.name);
        load_page(site_origin + "/app?guard");
        c.set_up();
        NewPageAsks asks;
        for (int click = 1; click <= 2; ++click) {
            SCOPED_TRACE(click);
            m_opened.clear();
            click_element(c.control);
            ASSERT_TRUE(spin_until([&] { return asks.count() == 20 * click; }));
            EXPECT_EQ(m_opened, std::vector<std::string>{c.first});
        }
    }
    EXPECT_EQ(ok(page("return location.href;")), site_origin + "/app?guard");
    GList* toplevels = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(toplevels), windows);
    g_list_free(toplevels);
}

// A frame of another origin that the user clicked once may send the top
// frame away for as long as the page stays (WebKit lets it): each time is
// refused, and the one input lets one address out, whatever the frame asks
// for with it. The next input lets one more out.
TEST_F(Guard, AFrameOfAnotherOriginGetsOneAddressPerInput) {
    RefusedLoads refused;
    add_foreign_frame("leave", "/leave", "leave-ready");
    auto leave_times = [&](int from, int to) {
        for (int i = from; i < to; ++i) {  // one at a time: a later one would replace one not yet sent
            page("document.getElementById('leave').contentWindow.postMessage(" + std::to_string(i) + ", '*');"
                 "return true;");
            ASSERT_TRUE(spin_until([&] { return refused.count() == i + 1; })) << i;
        }
    };
    page("window.__pressed = 0; addEventListener('message', (e) => { if (e.data === 'leave-pressed') "
         "window.__pressed++; }); return true;");
    auto press = [](int times) {  // the frame tells once the input reached the page, after the window saw it
        click_element("leave");
        ASSERT_TRUE(spin_until([&] { return ok(page("return window.__pressed;")) == times; }));
    };
    press(1);
    leave_times(0, 20);
    EXPECT_EQ(m_opened, std::vector<std::string>{other_origin + "/away?i=0"});
    press(2);
    leave_times(20, 25);
    EXPECT_EQ(m_opened, (std::vector<std::string>{other_origin + "/away?i=0", other_origin + "/away?i=20"}));
    EXPECT_TRUE(kept(false));

    // window.open and a new top frame from one click: the first goes out.
    load_page(site_origin + "/app?guard");
    m_opened.clear();
    RefusedLoads refused_again;
    NewPageAsks asks;
    add_foreign_frame("both", "/open-and-leave", "both-ready");
    click_element("both");
    ASSERT_TRUE(spin_until([&] { return asks.count() == 1 && refused_again.count() == 1; }));
    EXPECT_EQ(m_opened, std::vector<std::string>{other_origin + "/popup?both"});
    EXPECT_TRUE(stayed());
}

// A site that redirects wherever it is told (/redir?to=) can write any
// address, the refusal's mark as it once was spelled too: a frame of another
// origin that sends the top frame there, with no input, however often, and
// the program's own load of it send nothing out. The ordinary route still
// lets one address out on an input.
TEST_F(Guard, AMarkASiteRedirectWritesIsNoRefusal) {
    Emissions failed("load-failed", [](guint, const GValue*) { return true; });
    add_foreign_frame("leave", "/leave", "leave-ready");
    auto redirect = [](const std::string& to) {
        gchar* escaped = g_uri_escape_string(to.c_str(), nullptr, FALSE);
        std::string address = site_origin + "/redir?to=" + escaped;
        g_free(escaped);
        return address;
    };
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        std::string forged = redirect("quillfen-refused:" + other_origin + "/forged?i=" + std::to_string(i));
        int before = failed.count();
        page("document.getElementById('leave').contentWindow.postMessage(" + json(forged).dump() + ", '*');"
             "return true;");
        ASSERT_TRUE(spin_until([&] { return failed.count() > before; }));
    }
    int before = failed.count();
    navigate_main(redirect("quillfen-refused:" + other_origin + "/forged?by=program"));
    ASSERT_TRUE(spin_until([&] { return failed.count() > before; }));
    EXPECT_TRUE(stayed());
    EXPECT_EQ(m_opened, std::vector<std::string>{});

    RefusedLoads refused;
    page("window.__pressed = false; addEventListener('message', (e) => { if (e.data === 'leave-pressed') "
         "window.__pressed = true; }); return true;");
    click_element("leave");
    ASSERT_TRUE(spin_until([] { return ok(page("return window.__pressed;")) == true; }));
    for (int i = 0; i < 2; ++i) {
        page("document.getElementById('leave').contentWindow.postMessage(" + std::to_string(i) + ", '*');"
             "return true;");
        ASSERT_TRUE(spin_until([&] { return refused.count() == i + 1; }));
    }
    EXPECT_EQ(m_opened, std::vector<std::string>{other_origin + "/away?i=0"});
}

// While it lives, the program answers the page's dialogs itself, at once,
// once the user's click has lapsed (the clock moves on): OK to a confirm().
// Nothing without a clock.
class ProgramAnswers {
public:
    explicit ProgramAnswers(std::chrono::steady_clock::time_point* now) : m_now(now) {
        if (now) m_handler = g_signal_connect(main_web_view(), "script-dialog", G_CALLBACK(answer), this);
    }
    ~ProgramAnswers() {
        if (m_handler) g_signal_handler_disconnect(main_web_view(), m_handler);
    }
    ProgramAnswers(const ProgramAnswers&) = delete;

private:
    static gboolean answer(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
        *static_cast<ProgramAnswers*>(data)->m_now += std::chrono::seconds(6);
        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return TRUE;  // answered: WebKit shows nothing
    }

    std::chrono::steady_clock::time_point* m_now;
    gulong m_handler = 0;
};

// A click whose handler asks the user in the page's own dialog (alert(),
// confirm()) and opens a page after the answer: the answer is an input of
// its own, however long after the click, given with the mouse as with the
// keyboard. A dialog that closes without the user (the program answers it)
// is none.
TEST_F(Guard, TheAnswerInThePagesOwnDialogIsAnInput) {
    const std::string asked = other_origin + "/asked?";
    auto button = [](const std::string& handler) {
        return "const c = document.createElement('button'); c.onclick = () => { " + handler + " };";
    };
    auto answer_with = [](const std::string& label) { return [label] { click_dialog_button(label); }; };
    struct Case {
        std::string name;
        std::string control;                  // makes the element c that the user clicks
        std::function<void()> answer;         // none: the program answers
        std::vector<std::string> opened;
    };
    const std::string confirm_then_open = button("if (confirm('Open it?')) window.open(" +
                                                 json(asked + "confirm").dump() + ");");
    for (const Case& c : std::vector<Case>{
             {"confirm, then window.open", confirm_then_open, answer_with("OK"), {asked + "confirm"}},
             {"alert, then window.open",
              button("alert('Opening it'); window.open(" + json(asked + "alert").dump() + ");"),
              answer_with("Close"), {asked + "alert"}},
             {"a target=_blank link whose onclick returns confirm",
              "const c = document.createElement('a'); c.target = '_blank'; c.href = " + json(asked + "link").dump() +
                  "; c.onclick = () => confirm('Open it?');",
              answer_with("OK"), {asked + "link"}},
             {"confirm answered with Return", confirm_then_open,
              [] {
                  ASSERT_TRUE(spin_until([] { return dialog_button_focused("OK"); }));
                  press_key(XK_Return);
              },
              {asked + "confirm"}},
             {"confirm answered by the program", confirm_then_open, nullptr, {}},
         }) {
        SCOPED_TRACE(c.name);
        m_opened.clear();
        page("document.getElementById('ask')?.remove();" + c.control +
             "c.id = 'ask'; c.textContent = 'ask'; c.style.cssText = 'position:fixed;left:0;top:0;width:300px;"
             "height:40px;display:block;z-index:2147483647;background:#fff'; document.body.appendChild(c);"
             "return true;");
        ProgramAnswers program(c.answer ? nullptr : &m_now);
        Emissions dialogs("script-dialog", [](guint, const GValue*) { return true; });
        NewPageAsks asks;
        click_element("ask");
        ASSERT_TRUE(spin_until([&] { return dialogs.count() == 1; }));
        if (c.answer) {
            m_now += std::chrono::seconds(6);
            c.answer();
        }
        ASSERT_TRUE(spin_until([&] { return asks.count() == 1; }));
        EXPECT_EQ(m_opened, c.opened);
    }
    EXPECT_TRUE(stayed());
}

// An input lets nothing out once a few seconds have passed, and the
// program's own events never do: WebKit takes a script the program runs in
// the page for a user gesture, so a listener's window.open must not come
// while that script runs, nor draw on an input the user made for something else.
TEST_F(Guard, NeitherALapsedInputNorTheProgramsEventsOpenAnything) {
    NewPageAsks asks;
    auto open_by_script = [&](const std::string& address) {  // the test's own script: a gesture to WebKit
        int before = asks.count();
        page("window.open(" + json(address).dump() + "); return true;");
        ASSERT_TRUE(spin_until([&] { return asks.count() == before + 1; }));
    };
    page("const p = document.createElement('p'); p.id = 'plain'; p.textContent = 'plain text';"
         "p.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:40px;margin:0;z-index:2147483647;"
         "background:#fff'; document.body.appendChild(p);"
         "window.__pressed = 0; addEventListener('mousedown', () => window.__pressed++);"
         "window.__tried = 0; await __QF_BRIDGE.listen('qf-test', () => {"
         "window.__tried++; window.open(" + json(other_origin + "/from-an-event").dump() + "); }); return true;");
    auto press = [](int times) {  // the page sees the input after the window did
        click_element("plain");
        ASSERT_TRUE(spin_until([&] { return ok(page("return window.__pressed;")) == times; }));
    };
    press(1);
    emit_event("qf-test", json{{"n", 1}});
    ASSERT_TRUE(spin_until([] { return ok(page("return window.__tried;")) == 1; }));
    EXPECT_EQ(m_opened, std::vector<std::string>{});

    m_now += GestureAllowance::lapse;
    open_by_script(other_origin + "/lapsed");
    EXPECT_EQ(m_opened, std::vector<std::string>{});

    press(2);  // within the lapse, the one address goes out
    m_now += GestureAllowance::lapse - std::chrono::milliseconds(1);
    open_by_script(other_origin + "/in-time");
    EXPECT_EQ(m_opened, std::vector<std::string>{other_origin + "/in-time"});
}

// A key held down repeats, and the page sees a keydown for each repeat: the
// press is one input, and lets one address out; pressed again, one more.
TEST_F(Guard, AHeldKeyIsOneInput) {
    NewPageAsks asks;
    page("const i = document.createElement('input'); i.id = 'keys';"
         "i.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:40px;z-index:2147483647';"
         "window.__keys = 0; i.onkeydown = () => { window.open(" + json(other_origin + "/key?").dump() +
         " + window.__keys++); }; i.onkeyup = () => { window.__up = true; };"
         "document.body.appendChild(i); return true;");
    click_element("keys");
    ASSERT_TRUE(spin_until([] { return ok(page("return document.activeElement.id;")) == "keys"; }));
    m_now += GestureAllowance::lapse;  // the click that gave the focus is gone
    press_key(XK_a, [&] { return asks.count() >= 12; });
    ASSERT_TRUE(spin_until([] { return ok(page("return !!window.__up;")) == true; }));  // every repeat came before
    int held = ok(page("return window.__keys;")).get<int>();
    EXPECT_EQ(asks.count(), held);
    EXPECT_EQ(m_opened, std::vector<std::string>{other_origin + "/key?0"});
    press_key(XK_a);
    ASSERT_TRUE(spin_until([&] { return asks.count() == held + 1; }));
    EXPECT_EQ(m_opened, (std::vector<std::string>{other_origin + "/key?0", other_origin + "/key?" + std::to_string(held)}));
}

// A page script that replaces what the bridge's channel goes through, before
// the page's first call, meets neither the channel nor a reply, and replies
// it makes up on anything it can reach (the channel, had it met it) answer no
// call.
TEST_F(Guard, APageScriptNeitherSeesNorForgesTheBridgesReplies) {
    std::filesystem::path bytes = scratch_folder("bridge-replies") / "bytes.bin";
    std::ofstream(bytes, std::ios::binary).write("\x01\x02\xff", 3);
    std::string script = R"JS(
      const seen = [], met = [];
      const note = (what, self) => {
        seen.push(what);
        if (self && self.nodeType === 8) met.push(self);  // what a listener on it would hear
      };
      const realDispatch = EventTarget.prototype.dispatchEvent, RealEvent = CustomEvent;
      for (const [type, name] of [[EventTarget, 'dispatchEvent'], [EventTarget, 'addEventListener'],
                                  [MessagePort, 'postMessage'], [String, 'charCodeAt'], [Map, 'get']]) {
        const real = type.prototype[name];
        type.prototype[name] = function (...args) { note(name, this); return real.apply(this, args); };
      }
      for (const [type, name] of [[CustomEvent, 'detail'], [MessageEvent, 'data'], [Event, 'target'],
                                  [Event, 'currentTarget']]) {
        const real = Object.getOwnPropertyDescriptor(type.prototype, name).get;
        Object.defineProperty(type.prototype, name, { get() { note(name, this); return real.call(this); } });
      }
      const realParse = JSON.parse, realAtob = atob;
      window.CustomEvent = function (type, init) { note('CustomEvent'); return new RealEvent(type, init); };
      JSON.parse = (text) => { note('JSON.parse'); return realParse(text); };
      window.atob = (text) => { note('atob'); return realAtob(text); };
      const calls = [__QF_BRIDGE.invoke('qf_version'), __QF_BRIDGE.invoke('qf_read', {path: PATH, offset: 0, len: 3}),
                     __QF_BRIDGE.invoke('qf_nope')];
      for (const target of [document, window, document.documentElement, document.body, ...document.childNodes, ...met])
        for (let id = 0; id < 10; id++)
          for (const kind of ['j', 'e'])
            realDispatch.call(target, new RealEvent('qf-bridge-reply', { detail: '[' + id + ',"' + kind + '","1"]' }));
      const answers = [];
      for (const call of calls) {
        try {
          const value = await call;
          answers.push(value instanceof Uint8Array ? Array.from(value) : value);
        } catch (e) {
          answers.push('rejected: ' + e);
        }
      }
      return { seen, answers };)JS";
    script.replace(script.find("PATH"), 4, json(bytes.string()).dump());
    EXPECT_EQ(ok(page(script)), json({{"seen", json::array()},
                                      {"answers", {"0.3.5", {1, 2, 255}, "rejected: Command qf_nope not allowed by ACL"}}}));
}

// document.open() and document.write() after load rewrite the site page in
// place; its bridge answers calls made before and after, rejects as before,
// and events still reach the page.
TEST_F(Guard, TheBridgeAnswersAfterThePageRewritesItself) {
    for (const auto& [name, rewrite] : std::vector<std::pair<std::string, std::string>>{
             {"document.open", "document.open(); document.write('<p id=\"rewritten\">rewritten</p>'); document.close();"},
             {"document.write after load", "document.write('<p id=\"rewritten\">rewritten</p>'); document.close();"},
             {"document.open alone", "document.open(); document.close();"},
         }) {
        SCOPED_TRACE(name);
        load_page(site_origin + "/app?guard");
        page("window.__before = __QF_BRIDGE.invoke('qf_version'); " + rewrite +
             " window.__after = __QF_BRIDGE.invoke('qf_version'); window.__mark = 'still here'; return true;");
        EXPECT_EQ(ok(page("return document.getElementById('path') === null;")), true);  // rewritten
        EXPECT_EQ(ok(page("return await window.__before;")), "0.3.5");
        EXPECT_EQ(ok(page("return await window.__after;")), "0.3.5");
        EXPECT_TRUE(kept());
        EXPECT_EQ(page("return await __QF_BRIDGE.invoke('qf_nope');")["err"], "Command qf_nope not allowed by ACL");
        page("window.__heard = null; await __QF_BRIDGE.listen('qf-test', (e) => { window.__heard = e.payload; });"
             "return true;");
        emit_event("qf-test", json{{"after", name}});
        EXPECT_TRUE(spin_until([&] { return ok(page("return window.__heard;")) == json{{"after", name}}; }));
    }
}

// A site redirect to a file address ends WebKit's web process: the site page
// loads again and works, and a native transfer started before goes on.
TEST_F(Guard, ACrashedPageComesBackAndATransferGoesOn) {
    int ended = 0;
    gulong watch = g_signal_connect(main_web_view(), "web-process-terminated",
                                    G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                                        ++*static_cast<int*>(data);
                                    }),
                                    &ended);
    std::filesystem::path folder = scratch_folder("crash");
    ok(page("return await __QF_BRIDGE.invoke('qf_store_set', {key: 'downloadDir', value: " +
            json(folder.string()).dump() + "});"));
    const std::string content(300000, 'q');
    std::mutex mutex;
    bool release = false;  // guarded by mutex
    qf_test::TestServer server([&](const qf_test::TestRequest&, qf_test::TestConnection& connection) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            {
                std::lock_guard lock(mutex);
                if (release) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string head = "Content-Range: bytes 0-" + std::to_string(content.size() - 1) + "/" +
                           std::to_string(content.size()) + "\r\n";
        return connection.write(qf_test::answer(206, content, head));
    });
    json args = {{"key", "crash-get"}, {"url", server.url("/take.bin")}, {"rel", "take.bin"},
                 {"size", content.size()}};
    page("__QF_BRIDGE.invoke('qf_get', " + args.dump() + "); window.__mark = 'before'; return true;");

    page("location.href = '/to-file'; return true;");
    ASSERT_TRUE(spin_until([&] { return ended == 1; }));
    ASSERT_TRUE(spin_until([] {
        return page("return document.readyState === 'complete' && !!window.__QF_BRIDGE && location.href;")
                   .value("ok", json()) == site_origin + "/app?guard";
    }));
    EXPECT_EQ(ok(page("return window.__mark === undefined;")), true);  // a new page
    EXPECT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_version');")), "0.3.5");
    page("window.__heard = null; await __QF_BRIDGE.listen('qf-test', (e) => { window.__heard = e.payload; });"
         "return true;");
    emit_event("qf-test", json{{"after", "crash"}});
    EXPECT_TRUE(spin_until([] { return ok(page("return window.__heard;")) == json{{"after", "crash"}}; }));

    {
        std::lock_guard lock(mutex);
        release = true;
    }
    EXPECT_TRUE(spin_until([&] {
        std::error_code ec;
        return std::filesystem::file_size(folder / "take.bin", ec) == content.size();
    }));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(m_opened, std::vector<std::string>{});
    g_signal_handler_disconnect(main_web_view(), watch);
}

}  // namespace
}  // namespace app
