// The status-bar item as a panel sees it: registered with a fake
// StatusNotifierWatcher, read over the bus, its menu read and clicked over
// com.canonical.dbusmenu. Each case runs the item in a child program, so
// that quitting ends the child.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bus_support.h"
#include "session.h"

namespace session {
namespace {

namespace fs = std::filesystem;
using Labels = std::vector<std::string>;

// The tray menu with no waiting update; with_update puts the update entry second, right after
// "Open Quillfen".
const Labels plain_menu{"Open Quillfen", "About Quillfen", "Quit Quillfen"};

Labels with_update(const std::string& label) { return {"Open Quillfen", label, "About Quillfen", "Quit Quillfen"}; }

class StatusBar : public testing::Test {
protected:
    // One Watcher serves the whole suite, since it claims the single watcher name on the session
    // bus; every case's item registers with it.
    static void SetUpTestSuite() { watcher = new Watcher(); }
    static void TearDownTestSuite() {
        delete watcher;
        watcher = nullptr;
    }

    // Each case fails at once if the mock watcher could not be set up.
    void SetUp() override { ASSERT_TRUE(watcher->ready()); }

    // A child showing the item, registered with the watcher.
    std::unique_ptr<Child> start_item() {
        // Counting registrations first lets the wait below tell this child's registration from
        // those of earlier cases.
        size_t before = watcher->registrations().size();
        auto child = std::make_unique<Child>(std::vector<std::string>{self_path(), "--tray-child"});
        EXPECT_TRUE(child->wait_line("ready")) << child->errors();
        auto bus = child->wait_line([](const std::string& line) { return line.starts_with("bus :"); });
        // The child prints "bus :NAME", and dropping "bus " keeps the unique name; for example,
        // "bus :1.42" gives ":1.42".
        if (bus) m_name = bus->substr(4);
        EXPECT_TRUE(eventually([&] { return watcher->registrations().size() > before; }));
        EXPECT_TRUE(eventually([&] { return !view().labels().empty(); }));  // the menu is on the bus too
        return child;
    }

    // Each view reads through the fixture's own connection to the default session bus and
    // addresses the child by its unique name.
    TrayView view() const { return TrayView{m_bus, m_name}; }

    bool menu_is(const Labels& labels) const {
        return eventually([&] { return view().labels() == labels; });
    }

    // Label and title are both read on each poll, so a match needs both to be updated.
    bool texts_are(const std::string& label, const std::string& title) const {
        return eventually([&] { return view().property("XAyatanaLabel") == label && view().property("Title") == title; });
    }

    static inline Watcher* watcher = nullptr;
    Bus m_bus;
    std::string m_name;
};

// A child on a private bus with no watcher must finish building without printing to stderr. Once a
// watcher appears later on that bus, the child must register, and the list must hold exactly its
// item path.
TEST(StatusBarWithoutPanel, BuildsQuietlyAndRegistersWhenAPanelComes) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    Child child({self_path(), "--tray-child"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address}});
    ASSERT_TRUE(child.wait_line("ready")) << child.errors();
    Watcher late(bus.address);
    ASSERT_TRUE(late.ready());
    EXPECT_TRUE(eventually([&] { return late.registrations() == std::vector<std::string>{
                                            "/org/ayatana/NotificationItem/main"}; }));
    EXPECT_EQ(child.errors(), "");
}

TEST_F(StatusBar, RegistersWithItsIconTitleAndFirstMenu) {
    auto child = start_item();
    // back() is the latest registration, which start_item just waited for.
    EXPECT_EQ(watcher->registrations().back(), "/org/ayatana/NotificationItem/main");
    EXPECT_EQ(view().property("Id"), "main");
    EXPECT_EQ(view().property("Title"), "Quillfen");
    EXPECT_EQ(view().property("XAyatanaLabel"), "");
    EXPECT_EQ(view().property("IconName"), "quillfen-tray");
    // main sets XDG_CACHE_HOME to a per-run folder, so the icon is written there and not in the
    // user's cache.
    fs::path folder = fs::path(std::getenv("XDG_CACHE_HOME")) / "app.quillfen.desktop" / "tray";
    EXPECT_EQ(view().property("IconThemePath"), folder.string());
    int width = 0, height = 0;
    EXPECT_NE(gdk_pixbuf_get_file_info((folder / "quillfen-tray.png").c_str(), &width, &height), nullptr);
    EXPECT_EQ(width, 88);
    EXPECT_EQ(height, 88);
    EXPECT_EQ(view().labels(), plain_menu);
    EXPECT_EQ(child->errors(), "");
}

TEST_F(StatusBar, LabelTitleAndMenuFollowTheBusyBitsAndTheWaitingUpdate) {
    auto child = start_item();
    // The child's commands show their effect only over the bus, so each step after this one is
    // polled.
    child->send("busy Uploading 2 clips");
    EXPECT_TRUE(texts_are("Uploading 2 clips", "Quillfen \u2014 Uploading 2 clips"));
    EXPECT_TRUE(menu_is(plain_menu));  // no update: three items whatever the busy bits

    child->send("update 0.3.6");  // from another thread, as the update loop stores it
    ASSERT_TRUE(child->wait_line("update stored"));
    EXPECT_TRUE(menu_is(with_update("Update after this transfer")));  // busy 1
    child->send("idle");
    EXPECT_TRUE(texts_are("", "Quillfen"));
    EXPECT_TRUE(menu_is(with_update("Restart to update to 0.3.6")));  // busy 0
    child->send("native");
    child->send("busy ");  // an empty title is still a declared transfer
    EXPECT_TRUE(texts_are("", "Quillfen \u2014 "));
    EXPECT_TRUE(menu_is(with_update("Update after this transfer")));  // busy 3
    child->send("idle");
    EXPECT_TRUE(texts_are("", "Quillfen"));
    EXPECT_TRUE(menu_is(with_update("Update after this transfer")));  // busy 2
    // The stored update is also delivered as a qf-update event with its version and empty notes.
    EXPECT_TRUE(child->wait_line(R"(event qf-update {"notes":"","version":"0.3.6"})"));
}

TEST_F(StatusBar, QuitDoesWhatTheBusyBitsSay) {
    struct Case {
        int busy;
        bool ends;
        const char* native;  // the native transfer's state afterwards, if one runs
    };
    // busy holds the two bits the commands set: 1 for a declared transfer ("busy") and 2 for a
    // native one. Quit ends the child only when bit 1 is clear. For example, busy 2 ends and
    // cancels the native transfer, while busy 3 asks instead and leaves it running.
    for (const Case& c : std::vector<Case>{{0, true, nullptr}, {1, false, nullptr}, {2, true, "native cancelled"},
                                           {3, false, "native running"}}) {
        SCOPED_TRACE("busy " + std::to_string(c.busy));
        auto child = start_item();
        if (c.busy & 2) child->send("native");
        if (c.busy & 1) child->send("busy Uploading");
        // Waiting for the title shows the commands were handled before Quit is clicked.
        ASSERT_TRUE(eventually([&] { return view().property("Title") == (c.busy & 1 ? "Quillfen \u2014 Uploading" : "Quillfen"); }));
        ASSERT_TRUE(view().click("Quit Quillfen"));
        EXPECT_TRUE(child->wait_line(R"(event qf-menu "quit")"));
        if (c.ends) {
            EXPECT_EQ(child->wait_exit(), 0);
        } else {
            EXPECT_TRUE(child->wait_line("event qf-quit-asked null"));
            // A child that stays up prints its native state only on "report"; one that ends prints
            // it on the way out.
            child->send("report");
        }
        if (c.native) {
            EXPECT_TRUE(child->wait_line(c.native));
        }
        if (!c.ends) {
            EXPECT_TRUE(child->wait_line([](const std::string& l) { return l.starts_with("native "); }))
                << "the child answers on";
        }
    }
}

TEST_F(StatusBar, UpdateRestartsWhenIdleAndWaitsForTheTransferOtherwise) {
    fs::path store = fs::path(std::getenv("XDG_DATA_HOME")) / "app.quillfen.desktop" / "state.json";
    {
        // This inner scope destroys the first child, and joins its readers, before the second
        // child starts.
        auto child = start_item();
        child->send("update 0.3.6");
        ASSERT_TRUE(menu_is(with_update("Restart to update to 0.3.6")));
        ASSERT_TRUE(view().click("Restart to update to 0.3.6"));
        EXPECT_TRUE(child->wait_line(R"(event qf-menu "update")"));
        EXPECT_TRUE(child->wait_line("restart"));
        EXPECT_EQ(child->wait_exit(), 0);
        EXPECT_FALSE(fs::exists(store));  // a restart at once does not change the start view
    }
    auto child = start_item();
    child->send("busy Uploading");
    child->send("update 0.3.6");
    ASSERT_TRUE(menu_is(with_update("Update after this transfer")));
    ASSERT_TRUE(view().click("Update after this transfer"));
    EXPECT_TRUE(child->wait_line("event qf-update-ask null"));
    EXPECT_TRUE(menu_is(with_update("Update after this transfer")));
    EXPECT_EQ(child->wait_exit(std::chrono::milliseconds(500)), std::nullopt);  // the upload goes on
    child->send("idle");  // the upload ends: the ticker restarts into the update
    EXPECT_TRUE(child->wait_line("restart"));
    EXPECT_EQ(child->wait_exit(), 0);
    // Restarting after the wait writes the start view to state.json, which the immediate restart
    // above did not.
    std::ifstream in(store);
    EXPECT_EQ(nlohmann::json::parse(in, nullptr, false), nlohmann::json({{"openOn", "sent"}}));
    auto lines = child->lines();
    // Gives the index of the first equal line, or lines.size() when the line is absent, so a
    // missing line sorts last.
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at(R"(event qf-menu "update")"), at("event qf-update-ask null"));  // the menu bar's listener first
}

TEST_F(StatusBar, OpenAndAboutReachBothListeners) {
    auto child = start_item();
    ASSERT_TRUE(view().click("About Quillfen"));
    // About reaches two listeners, so the same event line must appear twice.
    EXPECT_TRUE(eventually([&] {
        auto lines = child->lines();
        return std::count(lines.begin(), lines.end(), "event qf-about null") == 2;
    }));
    ASSERT_TRUE(view().click("Open Quillfen"));
    EXPECT_TRUE(child->wait_line(R"(event qf-menu "open")"));
}

}  // namespace
}  // namespace session
