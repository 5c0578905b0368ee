/*
 * Tests when and how the program claims camera file types as their default application. The claim
 * commands run against a desktop set up in a temporary folder through XDG environment variables.
 * claim_plan picks take, keep or ask from the current holder and the asked flag. The Claims
 * fixture builds the folder once per process and, before each test, clears the saved state and
 * gives both camera types back to the other player.
 */
#include "app/desktop/file_claims.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/settings.h"
#include "platform/default_apps.h"
#include "platform/main_thread.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(FileClaims, Plan) {
    struct Case {
        std::optional<std::string> holder;
        bool asked;
        std::string plan;
    };
    // No holder, or one that is only whitespace, gives "take". A holder matching ours, ignoring
    // case and surrounding spaces, gives "keep". Any other holder gives "ask" the first time and
    // "keep" once asked.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, false, "take"},
             {" \t", true, "take"},
             {"app.quillfen.desktop", false, "keep"},
             {" App.Quillfen.Desktop ", true, "keep"},
             {"vlc", false, "ask"},
             {"vlc", true, "keep"},
         }) {
        SCOPED_TRACE(c.holder.value_or("(none)"));
        EXPECT_EQ(claim_plan(c.holder, "app.quillfen.desktop", c.asked), c.plan);
    }
}

// The user's desktop in a temporary folder: the system's file kinds, no
// applications but ours and one other camera player. GIO reads these places
// once per process, so every test of this fixture shares them.
class Claims : public testing::Test {
protected:
    // Shared by every test of this fixture, because GIO reads the folders only once.
    static inline fs::path root;

    void SetUp() override {
        platform::mark_main_thread();
        // Only the first SetUp in the process builds the folder.
        bool first = root.empty();
        if (first) {
            root = fs::temp_directory_path() / ("qf-claims-" + std::to_string(::getpid()));
            // Clears anything left by an earlier run that had the same process id.
            fs::remove_all(root);
            fs::create_directories(root / "data" / "applications");
            fs::create_directories(root / "config");
            fs::create_directories(root / "system");
            // Links the system's MIME database in, so file types still resolve.
            fs::create_directory_symlink("/usr/share/mime", root / "system" / "mime");
            // The other player claims both camera types.
            std::ofstream(root / "data" / "applications" / "qf-other.desktop")
                << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %f\n"
                << "MimeType=application/mxf;video/mp2t;\n";
        }
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
        if (first) ASSERT_TRUE(install_program_entry().has_value());  // before GIO first looks
        // Removes the saved state, so each test starts with the asked flag unset.
        fs::remove(root / "data" / "app.quillfen.desktop" / "state.json");
        for (const char* type : {"application/mxf", "video/mp2t"}) {
            // Every test starts with both types held by the other player.
            ASSERT_TRUE(platform::set_default_app_for_type(type, "qf-other").has_value());
        }
    }

};

TEST_F(Claims, AskOnceThenClaim) {
    json state = *qf_mxf_default();
    EXPECT_EQ(state, json({{"asked", false}, {"dev", false}, {"holder", "qf-other"}, {"ours", "app.quillfen.desktop"},
                           {"plan", "ask"}, {"platform", "linux"}, {"quillfen", false}}));

    // "later" records that the user was asked and leaves the holder as it was.
    EXPECT_EQ(*qf_mxf_claim("later"), "later");
    state = *qf_mxf_default();
    EXPECT_EQ(state["plan"], "keep");
    EXPECT_EQ(state["asked"], true);
    EXPECT_EQ(state["holder"], "qf-other");
    EXPECT_EQ(state["quillfen"], false);

    // Any other answer claims MXF and keeps the asked flag, so the plan stays "keep".
    EXPECT_EQ(*qf_mxf_claim("Later"), "claimed");  // only "later" exactly puts it off
    state = *qf_mxf_default();
    EXPECT_EQ(state["holder"], "app.quillfen.desktop");
    EXPECT_EQ(state["quillfen"], true);
    EXPECT_EQ(state["plan"], "keep");
    // Claiming MXF leaves MPEG transport streams with their holder.
    EXPECT_EQ(platform::default_app_for_type("video/mp2t"), "qf-other");  // MXF only
}

TEST_F(Claims, TheEntryHandlesTheProgramsLinks) {
    EXPECT_EQ(platform::default_app_for_type("x-scheme-handler/quillfen"), "app.quillfen.desktop");
    EXPECT_TRUE(fs::exists(root / "data" / "applications" / "mimeinfo.cache"));  // what xdg-open reads
}

TEST_F(Claims, CameraFilesAllAtOnce) {
    // Claims all three extensions, and mts and m2ts share one type, so both types change hands.
    EXPECT_EQ(*qf_default_for_camera_files(), json({"mxf", "mts", "m2ts"}));
    EXPECT_EQ(platform::default_app_for_type("application/mxf"), "app.quillfen.desktop");
    EXPECT_EQ(platform::default_app_for_type("video/mp2t"), "app.quillfen.desktop");
    EXPECT_FALSE(store_read().contains("mxfAsked"));  // this one does not ask
    // A null answer claims as well, and records the asked flag.
    EXPECT_EQ(*qf_mxf_claim(std::nullopt), "claimed");
    EXPECT_EQ(store_read()["mxfAsked"], true);
}

TEST(FileClaims, KindsOfCameraFiles) {
    EXPECT_EQ(platform::content_type_of_extension("mxf"), "application/mxf");
    EXPECT_EQ(platform::content_type_of_extension("mts"), "video/mp2t");
    EXPECT_EQ(platform::content_type_of_extension("m2ts"), "video/mp2t");
    // An unknown extension gives no type.
    EXPECT_EQ(platform::content_type_of_extension("qfnothing"), std::nullopt);
}

TEST(FileClaims, DesktopEntryQuotesItsProgram) {
    std::string text = platform::desktop_entry_text(
        {"app.quillfen.desktop", "Quillfen", "/opt/my apps/quill$fen", {"x-scheme-handler/quillfen", "video/mp2t"},
         "/opt/my apps/share/a\\b.png"});
    // The Exec path is quoted because it contains a space. The "$" gets a backslash, and that
    // backslash is doubled in the file text.
    EXPECT_NE(text.find("Exec=\"/opt/my apps/quill\\\\$fen\" %U\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MimeType=x-scheme-handler/quillfen;video/mp2t;\n"), std::string::npos) << text;
    // Backslashes in the Icon path are doubled too.
    EXPECT_NE(text.find("Icon=/opt/my apps/share/a\\\\b.png\n"), std::string::npos) << text;
    text = platform::desktop_entry_text({"app.quillfen.desktop", "Quillfen", "/opt/quillfen", {"video/mp2t"}});
    // Without an icon file the entry has no Icon line.
    EXPECT_EQ(text.find("Icon="), std::string::npos) << text;  // no icon file: no line
}

}  // namespace
}  // namespace app
