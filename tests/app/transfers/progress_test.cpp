/*
 * Tests the progress event, the busy bits, the tray text, the restart into a waiting update, and
 * the sharing of transfer keys. The StatusTest fixture catches events, tray text, menu rebuilds
 * and restarts through the app's hooks in SetUp. TearDown removes those hooks again and clears the
 * upload status and the awake hold, so nothing set by one test reaches the next.
 */
#include "app/transfers/progress.h"

#include <gtest/gtest.h>

#include "app/events.h"
#include "app/settings.h"
#include "app/transfers/busy_status.h"
#include "app/transfers/registration.h"
#include "test_support.h"

namespace {

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No system bus here: the activities are recorded no-ops.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qf-test-bus", 1);
        app::set_event_sink([this](const std::string& name, const std::string& payload) {
            events.emplace_back(name, payload);
        });
        app::set_tray_text_hook([this](const std::string& label, const std::string& tooltip) {
            tray.emplace_back(label, tooltip);
        });
        app::set_menu_rebuild_hook([this] { ++rebuilds; });
        app::set_restart_hook([this] { ++restarts; });
    }
    // The hooks capture this, so they must be removed before the fixture is destroyed.
    void TearDown() override {
        app::set_event_sink(nullptr);
        app::set_tray_text_hook(nullptr);
        app::set_menu_rebuild_hook(nullptr);
        app::set_restart_hook(nullptr);
        app::set_upload_status(live, std::nullopt);
        app::qf_awake(false);
    }

    // Constructed first, so the settings store these tests write lives in a temporary folder.
    qf_test::TempFolder temp;
    app::Live live;
    std::vector<std::pair<std::string, std::string>> events, tray;
    int rebuilds = 0, restarts = 0;
};

// With nothing sent no event is sent; once keys exist, one event carries every key, with the
// quote, the newline and the control byte escaped as JSON.
TEST_F(StatusTest, ProgressReportsEveryKeyInOneEvent) {
    app::progress_pass(live);
    EXPECT_TRUE(events.empty());
    app::sent_map_insert(live, "a", 1048576);
    app::sent_map_insert(live, "b\"\n\x01", 2);
    app::progress_pass(live);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "qf-progress");
    EXPECT_EQ(events[0].second, R"({"parts":{"a":1048576,"b\"\n\u0001":2}})");
}

// qf_busy sets bit 1 and a registered transfer adds bit 2, giving 3. The tray entries are the
// empty name, then the file name, then the plain title after the page load clears the busy state.
TEST_F(StatusTest, DeclaredTransferSetsBusyBitsActivityAndTray) {
    EXPECT_EQ(app::busy_state(live), 0);
    EXPECT_EQ(app::qf_busy(live, true, ""), "null");
    EXPECT_EQ(app::busy_state(live), 1);
    EXPECT_TRUE(app::upload_activity().held());
    app::qf_busy(live, true, "clip.mxf");
    EXPECT_TRUE(app::upload_activity().held());
    {
        app::RegisteredTransfer transfer(live, "k");
        EXPECT_EQ(app::busy_state(live), 3);
    }
    app::qf_awake(true);
    // Without true the page load keeps the page's busy bit; with true it clears it and releases
    // the upload activity.
    app::reset_status_on_page_load(live, false);
    EXPECT_EQ(app::busy_state(live), 1);
    app::reset_status_on_page_load(live, true);
    EXPECT_EQ(app::busy_state(live), 0);
    EXPECT_FALSE(app::upload_activity().held());
    EXPECT_TRUE(app::transcript_activity().held());  // a page load leaves it
    EXPECT_EQ(tray, (std::vector<std::pair<std::string, std::string>>{
                        {"", "Quillfen \u2014 "}, {"clip.mxf", "Quillfen \u2014 clip.mxf"}, {"", "Quillfen"}}));
    EXPECT_EQ(rebuilds, 0);  // no update waits
    app::qf_awake(false);
    // The transcript activity is released only after these calls, not by the page load.
    app::qf_awake(false);
    EXPECT_FALSE(app::transcript_activity().held());
}

// With an update waiting, qf_busy rebuilds the menu once. A restart needs update_later set, the
// page's busy flag cleared and no registered transfer. It then stores openOn as "sent".
TEST_F(StatusTest, RestartsIntoAWaitingUpdateOnlyWhenAskedAndIdle) {
    live.update.with([](auto& update) { update = nlohmann::json{{"version", "0.3.6"}, {"notes", ""}}; });
    app::qf_busy(live, true, "clip.mxf");
    EXPECT_EQ(rebuilds, 1);
    app::progress_pass(live);
    EXPECT_EQ(restarts, 0);  // update_later not set
    live.update_later.with([](bool& later) { later = true; });
    app::progress_pass(live);
    EXPECT_EQ(restarts, 0);  // the page's transfer runs
    app::qf_busy(live, false, "");
    {
        app::RegisteredTransfer transfer(live, "k");
        app::progress_pass(live);
        EXPECT_EQ(restarts, 0);  // a native transfer runs
    }
    app::progress_pass(live);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(app::store_read()["openOn"], "sent");
}

// Three registrations across two keys bring last_id to 3. An abort of an unknown key also answers
// "null". An abort cancels every transfer holding the key. The sent entry stays until the last
// holder is destroyed, and a later registration under the same key gets a fresh token that isn't
// cancelled.
TEST(Registration, KeysSharedAbortedAndReleased) {
    app::Live live;
    auto first = std::make_unique<app::RegisteredTransfer>(live, "k");
    auto second = std::make_unique<app::RegisteredTransfer>(live, "k");
    app::RegisteredTransfer other(live, "o");
    EXPECT_EQ(live.transfers.copy().last_id, 3u);
    app::sent_map_insert(live, "k", 5);
    EXPECT_EQ(app::qf_abort(live, "nobody"), "null");
    EXPECT_EQ(app::qf_abort(live, "k"), "null");
    EXPECT_TRUE(first->token().cancelled());
    EXPECT_TRUE(second->token().cancelled());
    EXPECT_FALSE(other.token().cancelled());
    first.reset();
    EXPECT_EQ(live.sent.copy().count("k"), 1u);  // the other transfer still holds the key
    second.reset();
    EXPECT_EQ(live.sent.copy().count("k"), 0u);
    app::RegisteredTransfer again(live, "k");
    EXPECT_FALSE(again.token().cancelled());
}

}  // namespace
