/*
 * Tests four file helpers: reading a byte range of a file, listing the files below given paths as
 * JSON records, cleaning a relative path so it stays below the download folder, and choosing the
 * download folder from the settings store. Each test makes its own TempFolder, which also points
 * the settings store at that folder. Every case is a plain call and a check of its text or JSON
 * result.
 */
#include "app/transfers/local_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "app/transfers/download_folder.h"
#include "test_support.h"

namespace {

// Cases traced: offset 2 with length 3 gives "234"; offset 8 with length 10 is cut at the file's
// end to "89"; offset 20 lies past the 10-byte file and gives an empty string, not an error; a
// length of exactly read_limit is accepted.
TEST(ReadRange, ClampsToTheFileAndChecksTheLimit) {
    qf_test::TempFolder temp;
    auto file = temp.path() / "clip.mov";
    qf_test::write_file(file, "0123456789");
    struct Case {
        uint64_t offset, len;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{{2, 3, "234"}, {8, 10, "89"}, {20, 5, ""}, {0, app::read_limit, "0123456789"}}) {
        SCOPED_TRACE(c.offset);
        auto bytes = app::read_range(file.string(), c.offset, c.len);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, c.want);
    }
    // The path doesn't exist, yet the error is the limit's, so the length is checked before any
    // open.
    auto too_long = app::read_range((temp.path() / "missing").string(), 0, app::read_limit + 1);
    EXPECT_EQ(too_long.error(), "a read is at most 67108864 bytes");
    auto missing = app::read_range((temp.path() / "missing").string(), 0, 1);
    EXPECT_EQ(missing.error(), "couldn't open " + (temp.path() / "missing").string() +
                                   ": No such file or directory (os error 2)");
    // Only regular files are read: a pipe would hold the thread for good.
    const std::string pipe = (temp.path() / "pipe").string();
    // A named pipe and the temp folder itself are both refused with the same "not a regular file"
    // text.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& path : {pipe, temp.path().string()}) {
        auto refused = app::read_range(path, 0, 1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "couldn't open " + path + ": not a regular file");
    }
}

// On failure it records a non-fatal check and returns null JSON, which iterates as empty, so the
// caller's own checks fail instead of the parse throwing.
nlohmann::json stat_of(const std::vector<std::string>& paths, std::optional<uint64_t> depth = std::nullopt) {
    auto text = app::stat_paths(paths, depth);
    EXPECT_TRUE(text) << text.error();
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

// A set makes the checks independent of the order in which the walk finds files.
std::set<std::string> rels(const nlohmann::json& list) {
    std::set<std::string> out;
    for (const auto& record : list) out.insert(record["rel"].get<std::string>());
    return out;
}

TEST(StatPaths, FilesAndCardFolders) {
    qf_test::TempFolder temp;
    auto card = temp.path() / "CARD";
    qf_test::write_file(card / "PRIVATE/M4ROOT/CLIP/C0001.MP4", "abcd");
    qf_test::write_file(card / "top.txt", "x");
    qf_test::write_file(card / ".Trashes/old.MP4", "x");
    qf_test::write_file(card / ".hidden.MP4", "x");
    qf_test::write_file(temp.path() / "clip.mov", "12345");
    qf_test::write_file(temp.path() / ".profile", "x");
    // The card holds a nested clip, a top-level file, a .Trashes folder, a hidden file and a
    // symlink; only the first two come back in the walk below, so links and dot-named entries are
    // left out.
    std::filesystem::create_symlink(card / "top.txt", card / "link.txt");
    // 1970-01-01 00:00:00.0015
    timespec times[2] = {{0, 1500000}, {0, 1500000}};
    ::utimensat(AT_FDCWD, (temp.path() / "clip.mov").c_str(), times, 0);

    // A file given directly has its own name as rel. The mtime set 1.5 ms after the epoch comes
    // back as 1.0, so the time is given in whole milliseconds.
    auto file = app::stat_paths({(temp.path() / "clip.mov").string()}, std::nullopt);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, R"([{"path":")" + (temp.path() / "clip.mov").string() +
                         R"(","rel":"clip.mov","name":"clip.mov","size":5,"mtime":1.0}])");
    EXPECT_TRUE(stat_of({(temp.path() / ".profile").string()}).empty());

    // Files found by a walk keep the folder's own name at the front of rel, while path stays
    // absolute.
    auto walked = stat_of({card.string()});
    EXPECT_EQ(rels(walked), (std::set<std::string>{"CARD/PRIVATE/M4ROOT/CLIP/C0001.MP4", "CARD/top.txt"}));
    for (const auto& record : walked) {
        if (record["name"] == "C0001.MP4") {
            EXPECT_EQ(record["path"], (card / "PRIVATE/M4ROOT/CLIP/C0001.MP4").string());
            EXPECT_EQ(record["size"], 4);
        }
    }
    // Depth counts levels below the given folder: depth 1 keeps top.txt, which lies directly
    // inside CARD, and drops the clip four levels down; depth 0 keeps nothing.
    EXPECT_EQ(rels(stat_of({card.string()}, 1)), (std::set<std::string>{"CARD/top.txt"}));
    EXPECT_TRUE(stat_of({card.string()}, 0).empty());

    auto missing = (temp.path() / "gone").string();
    // One missing path fails the whole call, even after a good one, and the error is that path
    // followed by the system's text.
    auto failed = app::stat_paths({card.string(), missing}, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), missing + ": No such file or directory (os error 2)");
}

// Backslashes become separators, ".." parts and a leading slash are dropped, "?" and ":" become
// "_", a tab becomes "_", and spaces, dots and a no-break space are trimmed from the ends only. A
// path that is empty after this is refused.
TEST(RelativePath, MadeSafeBelowTheDownloadFolder) {
    struct Case {
        std::string rel, want;  // want empty: refused
    };
    std::vector<Case> cases = {
        {"a\\b/c.mov", "a/b/c.mov"},
        {"../../etc/passwd", "etc/passwd"},
        {"/abs/path.mov", "abs/path.mov"},
        {"clip?:1.mov", "clip__1.mov"},
        {" take 2 .mov ", "take 2 .mov"},
        {"...name...", "name"},
        {".hidden", "hidden"},
        {"folder/", "folder"},
        {"\tname", "_name"},
        {"\xC2\xA0name", "name"},
        {"", ""}, {"//", ""}, {".", ""}, {"..", ""}, {" .. ", ""}, {"./..", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto result = app::sanitize_relative_path(c.rel);
        if (c.want.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "the file needs a name");
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->string(), c.want);
        }
    }
}

TEST(DownloadFolder, SettingOnlyWhenItNamesAFolder) {
    qf_test::TempFolder temp;
    // Read before any setting is stored, so this is the value used when the setting doesn't name a
    // folder.
    auto fallback = app::download_folder();
    qf_test::write_file(temp.path() / "file", "x");
    struct Case {
        nlohmann::json value;
        std::filesystem::path want;
    };
    // Only a string naming an existing folder is taken; a file, a missing path, a number and an
    // empty string all give the fallback.
    std::vector<Case> cases = {
        {temp.path().string(), temp.path()},
        {(temp.path() / "file").string(), fallback},
        {(temp.path() / "missing").string(), fallback},
        {42, fallback},
        {"", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        ASSERT_TRUE(app::store_put("downloadDir", c.value));
        EXPECT_EQ(app::download_folder(), c.want);
    }
    ASSERT_TRUE(app::store_put("downloadDir", nlohmann::json(temp.path().string())));
    // The root is answered as JSON text, so the path comes back quoted.
    EXPECT_EQ(app::qf_download_root(), nlohmann::json(temp.path().string()).dump());
}

}  // namespace
