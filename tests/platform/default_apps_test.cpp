#include "platform/default_apps.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "command_output.h"
#include "desktop_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Deep links reach the program through its URL scheme: with the entry claimed
// for it, both GIO and xdg-open start the entry's program with the link.
TEST(UrlScheme, ClaimedEntryIsFoundByGioAndXdgOpen) {
    fs::path log = Desktop::root / "links.log";
    fs::path program = Desktop::root / "quillfen-links.sh";
    write_recorder(program, log);
    ASSERT_TRUE(install_desktop_entry({"app.quillfen.desktop", "Quillfen", program, {"x-scheme-handler/quillfen"}})
                    .has_value());
    // The entry alone: GIO names no handler.
    EXPECT_EQ(command_output("gio mime x-scheme-handler/quillfen 2>&1").find("app.quillfen.desktop"),
              std::string::npos);

    ASSERT_TRUE(claim_url_scheme("quillfen", "app.quillfen.desktop").has_value());
    ASSERT_TRUE(claim_url_scheme("quillfen", "app.quillfen.desktop").has_value());  // already ours
    EXPECT_EQ(default_app_for_type("x-scheme-handler/quillfen"), "app.quillfen.desktop");
    EXPECT_NE(command_output("gio mime x-scheme-handler/quillfen").find(
                  "Default application for \u201cx-scheme-handler/quillfen\u201d: app.quillfen.desktop"),
              std::string::npos);
    EXPECT_EQ(command_output("xdg-mime query default x-scheme-handler/quillfen"), "app.quillfen.desktop.desktop\n");

    // xdg-open looks for desktop handlers only in a graphical session; it never connects to the display.
    for (const char* opener : {"gio open", "DISPLAY=:0 xdg-open"}) {
        SCOPED_TRACE(opener);
        fs::remove(log);
        std::string link = std::string("quillfen://t/Ab9?from=") + (opener[0] == 'g' ? "gio" : "xdg");
        ASSERT_EQ(std::system((std::string(opener) + " '" + link + "' >/dev/null 2>&1").c_str()), 0);
        EXPECT_EQ(wait_recorded(log), link + "\n");
    }
}

}  // namespace
}  // namespace platform
