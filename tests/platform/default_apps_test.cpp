#include "platform/default_apps.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "command_output.h"
#include "desktop_env.h"
#include "support/fat_card.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// GIO starts the entry's program with "quillfen://t/abc"; GIO's message when it can't.
testing::AssertionResult launched_with_a_link(GDesktopAppInfo* app) {
    GList* uris = g_list_append(nullptr, const_cast<char*>("quillfen://t/abc"));
    GError* error = nullptr;
    const bool launched = g_app_info_launch_uris(G_APP_INFO(app), uris, nullptr, &error);
    testing::AssertionResult result = launched ? testing::AssertionSuccess() : testing::AssertionFailure();
    if (error) {
        result << error->message;
        g_error_free(error);
    }
    g_list_free(uris);
    return result;
}

// The entry's Exec line survives every character a path may hold: GIO itself
// reads the entry and starts exactly that program with the opened address.
TEST(DesktopEntry, ExecStartsTheProgramWhateverItsPath) {
    fs::path root = fs::temp_directory_path() / ("qf-exec-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::path fifo = root / "said";
    fs::create_directories(root);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int said = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    for (std::string folder : {"plain", "with space", "100%U and %f", "quote\" 'single' back\\slash",
                               "$HOME `id` ;|&<>(*?)~#", "tab\tand\nnew line", "ünïcode"}) {
        SCOPED_TRACE(folder);
        fs::path program = root / folder / "quill fen";
        fs::create_directories(program.parent_path());
        std::ofstream(program) << "#!/bin/sh\nprintf '%s|%s\\n' \"$0\" \"$1\" > '" << fifo.string() << "'\n";
        fs::permissions(program, fs::perms(0755));
        fs::path entry = root / "entry.desktop";
        std::ofstream(entry, std::ios::trunc) << platform::desktop_entry_text(
            {"app.quillfen.desktop", "Quillfen", program, {"x-scheme-handler/quillfen"}});

        GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(app, nullptr) << platform::desktop_entry_text({"x", "x", program, {}});
        EXPECT_TRUE(launched_with_a_link(app));
        g_object_unref(app);

        std::string line;
        while (line.empty() || line.back() != '\n') {
            pollfd p{said, POLLIN, 0};
            if (::poll(&p, 1, 30'000) <= 0) break;
            char buffer[512];
            ssize_t n = ::read(said, buffer, sizeof buffer);
            if (n > 0) line.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(line, program.string() + "|quillfen://t/abc\n");
    }
    ::close(said);
    fs::remove_all(root);
}

// Deep links reach the program through its URL scheme: with the entry claimed
// for it, both GIO and xdg-open start the entry's program with the link.
TEST(UrlScheme, ClaimedEntryIsFoundByGioAndXdgOpen) {
    fs::path log = platform::Desktop::root / "links.log";
    fs::path program = platform::Desktop::root / "quillfen-links.sh";
    platform::write_recorder(program, log);
    ASSERT_TRUE(platform::install_desktop_entry({"app.quillfen.desktop", "Quillfen", program, {"x-scheme-handler/quillfen"}})
                    .has_value());
    // The entry alone: GIO names no handler.
    EXPECT_EQ(platform::command_output("gio mime x-scheme-handler/quillfen 2>&1").find("app.quillfen.desktop"),
              std::string::npos);

    ASSERT_TRUE(platform::claim_url_scheme("quillfen", "app.quillfen.desktop").has_value());
    ASSERT_TRUE(platform::claim_url_scheme("quillfen", "app.quillfen.desktop").has_value());  // already ours
    EXPECT_EQ(platform::default_app_for_type("x-scheme-handler/quillfen"), "app.quillfen.desktop");
    EXPECT_NE(platform::command_output("gio mime x-scheme-handler/quillfen").find(
                  "Default application for \u201cx-scheme-handler/quillfen\u201d: app.quillfen.desktop"),
              std::string::npos);
    EXPECT_EQ(platform::command_output("xdg-mime query default x-scheme-handler/quillfen"), "app.quillfen.desktop.desktop\n");

    // xdg-open looks for desktop handlers only in a graphical session; it never connects to the display.
    for (const char* opener : {"gio open", "DISPLAY=:0 xdg-open"}) {
        SCOPED_TRACE(opener);
        fs::remove(log);
        std::string link = std::string("quillfen://t/Ab9?from=") + (opener[0] == 'g' ? "gio" : "xdg");
        ASSERT_EQ(std::system((std::string(opener) + " '" + link + "' >/dev/null 2>&1").c_str()), 0);
        EXPECT_EQ(platform::wait_recorded(log), link + "\n");
    }
}

// A prefix whose path is not UTF-8: GIO reads an entry only as UTF-8 and the
// format has no escape for other bytes, so the installed entry names the
// program (and its icon) through links in the data folder, and GIO starts it.
TEST(DesktopEntry, AProgramWhosePathIsNotUtf8StartsFromTheInstalledEntry) {
    fs::path prefix = platform::Desktop::root / "opt-\xff\xfe";
    fs::path program = prefix / "current" / "bin" / "quillfen-desktop";
    fs::path log = platform::Desktop::root / "not-utf8.log";
    fs::create_directories(program.parent_path());
    platform::write_recorder(program, log);
    fs::path icon = prefix / "current" / "share" / "icon.png";
    fs::create_directories(icon.parent_path());
    std::ofstream(icon) << "an icon";
    ASSERT_TRUE(platform::install_desktop_entry({"qf-not-utf8", "Quillfen", program, {"x-scheme-handler/quillfen"}, icon})
                    .has_value());

    fs::path entry = platform::Desktop::root / "data" / "applications" / "qf-not-utf8.desktop";
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) << text;
    GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(app, nullptr) << text;
    gchar* icon_value = g_desktop_app_info_get_string(app, "Icon");
    ASSERT_NE(icon_value, nullptr) << text;
    EXPECT_EQ(fs::canonical(icon_value), fs::canonical(icon));
    g_free(icon_value);

    EXPECT_TRUE(launched_with_a_link(app));
    g_object_unref(app);
    EXPECT_EQ(platform::wait_recorded(log), "quillfen://t/abc\n");

    // Installed again, the same entry and links stay.
    ASSERT_TRUE(platform::install_desktop_entry({"qf-not-utf8", "Quillfen", program, {"x-scheme-handler/quillfen"}, icon})
                    .has_value());
    std::ifstream again(entry);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), text);
}

// The same prefix with the data folder on an exFAT card, which takes no
// links: the cache and runtime folders would, but cleaners and every logout
// empty them, and the menu entry and the link handler would then start
// nothing. No entry is written, no link made, and the text says why.
TEST(DesktopEntry, NoEntryNamesALinkThatDoesNotLast) {
    fs::path prefix = platform::Desktop::root / "card-opt-\xff\xfe";
    fs::path program = prefix / "current" / "bin" / "quillfen-desktop";
    fs::create_directories(program.parent_path());
    platform::write_recorder(program, platform::Desktop::root / "card.log");
    fs::path icon = prefix / "current" / "share" / "icon.png";
    fs::create_directories(icon.parent_path());
    std::ofstream(icon) << "an icon";
    qf_test::FatCard card(platform::Desktop::root / "card.img", platform::Desktop::root / "card", 16,
                          qf_test::CardKind::exfat);
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    fs::path cache = platform::Desktop::root / "cache", runtime = platform::Desktop::root / "run";
    fs::create_directories(cache);
    fs::create_directories(runtime);
    qf_test::ScopedEnv env({{"XDG_DATA_HOME", card.root().string()},
                            {"XDG_CACHE_HOME", cache.string()},
                            {"XDG_RUNTIME_DIR", runtime.string()}});

    auto installed =
        platform::install_desktop_entry({"qf-card", "Quillfen", program, {"x-scheme-handler/quillfen"}, icon});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the desktop entry: only UTF-8 paths are read, and no link to " +
                                     (platform::Desktop::root / "card-opt-\xef\xbf\xbd\xef\xbf\xbd").string() +
                                     "/current/bin/quillfen-desktop could be made (" +
                                     (card.root() / "app.quillfen.desktop").string() +
                                     ": Function not implemented (os error 38))");
    // GIO still reads the applications folder it found at its start.
    EXPECT_FALSE(fs::exists(platform::Desktop::root / "data" / "applications" / "qf-card.desktop"));
    EXPECT_FALSE(fs::exists(card.root() / "applications" / "qf-card.desktop"));
    for (const fs::path& folder : {cache, runtime}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

}  // namespace
