#pragma once
// Drives the page of the real window from the test's GTK main thread: spins
// the main loop and runs scripts in the page's world.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

namespace app::e2e {

// "https://127.0.0.1:{port}", set by main before the window opens.
extern std::string site_origin;
// The test site's other origin (another port), which serves a cross-origin frame and another page.
extern std::string other_origin;

// Spins the main loop until done() or the time runs out.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs an async function body in the page's world; answers {"ok": value} or {"err": text}.
nlohmann::json page(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The value of an {"ok": value} outcome; a test failure otherwise.
nlohmann::json ok(const nlohmann::json& outcome);

// Waits until the page has loaded and its bridge is there.
void wait_for_page();

// Loads the address in the main window and waits for its page.
void load_page(const std::string& url);

// Clicks the middle of the page's element with that id as a user does: a real
// pointer event on the display, so the page sees a user gesture.
void click_element(const std::string& id);

// Clicks the button of that label (mnemonic marks left out) that WebKit lays
// over the page, as in the dialog of a page's alert() or confirm(), once it
// is shown: a real pointer event on the display.
void click_dialog_button(const std::string& label);

// Whether that button is shown and has the keyboard's focus, where a key
// that answers the dialog then goes.
bool dialog_button_focused(const std::string& label);

// Presses the key as the user does, through the display, and releases it
// once held is true (at once when none): held down, the display repeats it.
void press_key(unsigned long keysym, const std::function<bool()>& held = {});

// What the display shows at the middle of the page's element, as 0xRRGGBB: a
// grab of the screen, not a picture the web view paints on request. None when
// the element or the window is not there.
std::optional<uint32_t> screen_colour(const std::string& id);

// Spins the main loop until everything posted to it so far has run (events
// to the page go that way).
void drain_main_queue();

// A new empty folder of the name inside this run's temporary home, which main
// removes at the end.
std::filesystem::path scratch_folder(const std::string& name);

}  // namespace app::e2e
