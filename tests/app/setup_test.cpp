/*
 * Tests the start-up rules of setup: the start path chosen from the stored openOn and picks, how
 * the stored openOn is used up, window size and position from the monitor, the theme word and zoom
 * read from the store, and the text of the page's start-up script. Most tests are tables of cases,
 * and SCOPED_TRACE names the input of any case that fails. SetupStore reuses TempDataHome, so
 * store writes land in a fresh folder.
 */
#include "app/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/page_scripts.h"
#include "app/settings.h"
#include "temp_data_home.h"

namespace app {
namespace {

using nlohmann::json;

// The word "sent" maps to the transfer view; a "/app?" path made only of plain ASCII characters is
// taken as written, and anything else falls back to "/app", or to the send view when picks is
// true. Case matters, so "SENT" also falls back.
TEST(StartPath, OpenOnAndPicks) {
    struct Case {
        std::optional<std::string> open_on;
        bool picks;
        std::string expected;
    } cases[] = {
        {"sent", false, "/app?v=transfer&tx=sent"},
        {"sent", true, "/app?v=transfer&tx=sent"},
        {"/app?v=transfer&tx=sent", false, "/app?v=transfer&tx=sent"},
        {"/app?a=B-9_x.y/z&c=", false, "/app?a=B-9_x.y/z&c="},
        {"/app?", false, "/app?"},         // longer than 4 characters: taken as it is
        {"/app?x#y", false, "/app"},       // a number sign
        {"/app?x<y", true, "/app?v=transfer&tx=send"},
        {"/app?x y", false, "/app"},
        {"/app?\xc3\xa9", false, "/app"},  // a letter outside ASCII
        {"/apps?x", false, "/app"},
        {"SENT", false, "/app"},
        {std::nullopt, true, "/app?v=transfer&tx=send"},
        {std::nullopt, false, "/app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.open_on.value_or("(none)"));
        EXPECT_EQ(choose_start_path(c.open_on, c.picks), c.expected);
    }
}

using SetupStore = TempDataHome;

TEST_F(SetupStore, OpenOnIsConsumedOncePicksDecideTheNextStart) {
    ASSERT_TRUE(store_put("openOn", json("sent")));
    ASSERT_TRUE(store_put("picks", json::parse(R"({"a":1})")));
    // openOn wins over picks on this start.
    EXPECT_EQ(start_path_from_store(), "/app?v=transfer&tx=sent");
    // The removal of openOn is queued, so the test waits for it before reading the file.
    wait_for_queued_settings();
    EXPECT_FALSE(store_read().contains("openOn"));
    // With openOn gone, a non-empty picks object chooses the send view.
    EXPECT_EQ(start_path_from_store(), "/app?v=transfer&tx=send");

    ASSERT_TRUE(store_put("openOn", json("/app?x#y")));  // refused, removed all the same
    ASSERT_TRUE(store_put("picks", json::object()));
    // An empty picks object counts as no picks.
    EXPECT_EQ(start_path_from_store(), "/app");
    wait_for_queued_settings();
    EXPECT_FALSE(store_read().contains("openOn"));

    ASSERT_TRUE(store_put("openOn", json(17)));  // not a text: neither used nor removed
    ASSERT_TRUE(store_put("picks", json(true)));
    EXPECT_EQ(start_path_from_store(), "/app");
    wait_for_queued_settings();
    EXPECT_EQ(store_read()["openOn"], json(17));
}

// 90% of the display, centred: 1024×768 gives 921.6→922 and 691.2→691, and the position
// (1024−922)/2 = 51 with (768−691)/2 = 38.5→39. On 1440×900 the window is 1280×810 at (80, 45),
// and scale 2 on 2880×1800 gives the same result. On the display at x=1920 the window sits at
// 1920+(2560−1280)/2 = 2560.
TEST(WindowGeometry, SizeRuleOnDisplays) {
    struct Case {
        std::optional<MonitorArea> monitor;
        int width, height;
        std::optional<std::pair<int, int>> position;
    } cases[] = {
        {MonitorArea{0, 0, 1440, 900, 1}, 1280, 810, std::pair{80, 45}},
        {MonitorArea{0, 0, 2880, 1800, 2}, 1280, 810, std::pair{80, 45}},  // physical pixels, scale 2
        {MonitorArea{0, 0, 1024, 768, 1}, 922, 691, std::pair{51, 39}},   // 921.6, 691.2; 38.5 rounds up
        {MonitorArea{0, 0, 800, 600, 1}, 900, 600, std::pair{0, 0}},       // never left of the display
        {MonitorArea{1920, 0, 2560, 1440, 1}, 1280, 980, std::pair{2560, 230}},
        {std::nullopt, 1280, 900, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.monitor ? std::to_string(c.monitor->width) + "x" + std::to_string(c.monitor->height) : "none");
        WindowGeometry g = window_geometry(c.monitor);
        EXPECT_EQ(g.width, c.width);
        EXPECT_EQ(g.height, c.height);
        EXPECT_EQ(g.position, c.position);
    }
}

TEST(SetupRules, ThemeWordAndZoom) {
    struct ThemeCase {
        const char* store;
        const char* word;
    } themes[] = {
        {R"({"theme":"dark"})", "dark"},     {R"({"theme":"light"})", "light"}, {R"({"theme":"system"})", "system"},
        {R"({"theme":"Dark"})", "system"},   {R"({"theme":1})", "system"},      {R"({})", "system"},
    };
    for (const auto& c : themes) {
        SCOPED_TRACE(c.store);
        // Only the exact lowercase words are kept; any other value, or no key at all, gives
        // "system".
        EXPECT_EQ(theme_word(json::parse(c.store)), c.word);
    }
    struct ZoomCase {
        const char* store;
        double zoom;
    } zooms[] = {
        {R"({"zoom":2})", 1.4},   {R"({"zoom":0.1})", 0.7},   {R"({"zoom":1.1})", 1.1},
        {R"({"zoom":"1.2"})", 1.0}, {R"({})", 1.0},          {R"({"zoom":null})", 1.0}, {R"({"zoom":-5})", 0.7},
    };
    for (const auto& c : zooms) {
        SCOPED_TRACE(c.store);
        EXPECT_DOUBLE_EQ(zoom_from_store(json::parse(c.store)), c.zoom);
    }
}

TEST(PageScripts, GlobalLineAndEscapes) {
    EXPECT_EQ(page_global_line("0.3.5", "https://quillfen.example"),
              R"(window.__QF_DESKTOP = { version: "0.3.5", origin: "https://quillfen.example", titlebar: "overlay" };)");
    EXPECT_EQ(js_string("a\"b\\c\n\x01</script>\xE2\x80\xA8"), R"("a\"b\\c\n\u0001\u003c/script>\u2028")");
    // The script begins with the global line and a newline, then holds the theme word and the font
    // data passed in after "base64,".
    std::string script = init_script("1.2.3-rc.1+b5", "https://x.example", "dark", "Rk9OVA==");
    EXPECT_TRUE(script.starts_with(
        "window.__QF_DESKTOP = { version: \"1.2.3-rc.1+b5\", origin: \"https://x.example\", titlebar: \"overlay\" };\n"));
    EXPECT_NE(script.find(R"(var word = "dark";)"), std::string::npos);
    EXPECT_NE(script.find("base64,Rk9OVA=="), std::string::npos);
    EXPECT_FALSE(splash_font_base64().empty());
}

}  // namespace
}  // namespace app
