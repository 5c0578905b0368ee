/*
 * Tests the tray. tray_menu_items builds the menu from the waiting update and a busy bitmask, and
 * on_tray_menu_event acts on a clicked id against the shared Live state. The TrayEvents fixture
 * marks the test thread as the main thread and installs a sink that records each emitted name and
 * payload, putting the previous sink back afterwards. Native transfers are entered in Live's
 * transfer registry, and qf_busy records a transfer that the page declared.
 */
#include "app/desktop/tray.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "app/events.h"
#include "app/transfers/progress.h"
#include "common/cancel.h"
#include "platform/main_thread.h"

namespace app {
namespace {

using nlohmann::json;
using Items = std::vector<std::pair<std::string, std::string>>;

TEST(Tray, MenuFollowsTheWaitingUpdateAndTheBusyBits) {
    const Items plain{{"open", "Open Quillfen"}, {"about", "About Quillfen"}, {"quit", "Quit Quillfen"}};
    auto with_update = [&](std::string label) {
        Items items = plain;
        items.insert(items.begin() + 1, {"update", std::move(label)});
        return items;
    };
    struct Case {
        std::optional<json> update;
        uint8_t busy;
        Items items;
    };
    // The update entry goes second, and only when the update is an object with a string version. A
    // busy value of 1 or 2 changes its label to wait for the transfer.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, 0, plain},
             {json{{"version", "0.3.6"}, {"notes", ""}}, 0, with_update("Restart to update to 0.3.6")},
             {json{{"version", "0.3.6"}}, 1, with_update("Update after this transfer")},
             {json{{"version", "0.3.6"}}, 2, with_update("Update after this transfer")},
             {json{{"notes", "x"}}, 0, plain},
             {json{{"version", 36}}, 0, plain},
             {json("0.3.6"), 0, plain},
         }) {
        SCOPED_TRACE((c.update ? c.update->dump() : "none") + " busy " + std::to_string(c.busy));
        EXPECT_EQ(tray_menu_items(c.update, c.busy), c.items);
    }
}

class TrayEvents : public testing::Test {
protected:
    void SetUp() override {
        platform::mark_main_thread();
        // set_event_sink returns the sink it replaced, which TearDown restores.
        m_previous = set_event_sink([this](const std::string& name, const std::string& payload) {
            m_events.emplace_back(name, payload);
        });
    }
    void TearDown() override { set_event_sink(m_previous); }

    uint64_t register_native(const common::CancelToken& token) {
        return m_live.transfers.with([&](TransferRegistry& r) { return register_transfer(r, "dl", token); });
    }

    Live m_live;
    Items m_events;
    EventSink m_previous;
};

TEST_F(TrayEvents, QuitWhileIdleEndsWithCodeZero) {
    // EXPECT_EXIT runs this in a child process, because quitting while idle ends the process with
    // code 0.
    EXPECT_EXIT(on_tray_menu_event(m_live, "quit"), testing::ExitedWithCode(0), "");
}

common::CancelToken* watched = nullptr;

TEST_F(TrayEvents, QuitWithOnlyNativeTransfersCancelsThemAndEnds) {
    common::CancelToken token;
    register_native(token);
    // A registered native transfer makes busy_state report 2.
    ASSERT_EQ(busy_state(m_live), 2);
    watched = &token;
    EXPECT_EXIT(
        {
            // The way out skips exit handlers: the token says when it is cancelled.
            watched->on_cancel([] { std::fputs("cancelled\n", stderr); });
            on_tray_menu_event(m_live, "quit");
        },
        testing::ExitedWithCode(0), "^cancelled\n$");
}

TEST_F(TrayEvents, QuitWhileThePageDeclaredATransferAsksThePage) {
    common::CancelToken token;
    register_native(token);
    // This is checked both with and without the native transfer. Once the page has declared a
    // transfer, quit only emits qf-quit-asked and cancels nothing.
    for (bool native : {true, false}) {
        SCOPED_TRACE(native);
        if (!native) m_live.transfers.with([](TransferRegistry& r) { r.entries.clear(); });
        qf_busy(m_live, true, "Uploading 2 clips");
        m_events.clear();
        on_tray_menu_event(m_live, "quit");  // returns: the program keeps running
        EXPECT_EQ(m_events, (Items{{"qf-quit-asked", "null"}}));
        EXPECT_FALSE(token.cancelled());
    }
    // Drops the page's declared transfer again.
    qf_busy(m_live, false, "");
}

TEST_F(TrayEvents, UpdateWhileBusyWaitsForTheTransfer) {
    m_live.update.with([](std::optional<json>& u) { u = json{{"version", "0.3.6"}}; });
    qf_busy(m_live, true, "Uploading");
    m_events.clear();
    on_tray_menu_event(m_live, "update");
    // While busy, asking for the update only sets update_later and emits qf-update-ask.
    EXPECT_TRUE(m_live.update_later.copy());
    EXPECT_EQ(m_events, (Items{{"qf-update-ask", "null"}}));
    m_events.clear();
    for (const char* id : {"settings", "h-Cameras", "reload"}) on_tray_menu_event(m_live, id);  // not ours
    // Only about emits here; the three ids before it left no event.
    on_tray_menu_event(m_live, "about");
    EXPECT_EQ(m_events, (Items{{"qf-about", "null"}}));
    qf_busy(m_live, false, "");
}

}  // namespace
}  // namespace app
