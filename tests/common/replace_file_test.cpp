/*
 * Exercises replace_file and unique_temporary: whole replacement through a temporary that is
 * renamed over the file, behaviour when the temporary's name is already taken by a file or link,
 * cleanup after a failed rename, and eight threads replacing one file at once. Each test checks
 * what remains on disk afterwards: the final contents, the absence of leftover temporaries,
 * untouched foreign files and an empty records folder.
 */
#include "common/replace_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "temp_folder.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// Reads the whole file through its stream buffer; a missing file gives an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReplaceFile, WritesWholeAndLeavesNoTemporary) {
    TempFolder dir;
    // An empty records path is passed, and the second call must replace the first file's contents
    // completely.
    ASSERT_TRUE(replace_file(dir.path / "a.json", dir.path / "a.json.tmp", "one", {}));
    ASSERT_TRUE(replace_file(dir.path / "a.json", dir.path / "a.json.tmp", "two", {}));
    EXPECT_EQ(read_text(dir.path / "a.json"), "two");
    EXPECT_FALSE(fs::exists(dir.path / "a.json.tmp"));
}

// A file and a link at the temporary's name (someone else's, or a crash's
// leftover that the next start's sweep takes): neither is written through nor removed.
TEST(ReplaceFile, ATemporaryNameInUseIsPassedOver) {
    // The link target lives in a second folder, so writing through the link would show up in a
    // file outside dir.
    TempFolder dir, outside;
    fs::path target = outside.path / "victim";
    std::ofstream(target) << "keep";
    for (bool link : {false, true}) {
        SCOPED_TRACE(link);
        const fs::path temporary = dir.path / (link ? "l.json.tmp" : "f.json.tmp");
        if (link) fs::create_symlink(target, temporary);
        else std::ofstream(temporary) << "theirs";
        const fs::path file = dir.path / (link ? "l.json" : "f.json");
        // Although the named temporary is occupied, the replacement still succeeds and the file
        // gets the new bytes.
        ASSERT_TRUE(replace_file(file, temporary, "new", dir.path / "records"));
        EXPECT_EQ(read_text(file), "new");
        EXPECT_FALSE(fs::is_symlink(file));
        EXPECT_EQ(fs::is_symlink(temporary), link);
        if (!link) {
            EXPECT_EQ(read_text(temporary), "theirs");
        }
    }
    // The link target still reads "keep", so no write went through the symlink in either round.
    EXPECT_EQ(read_text(target), "keep");
    // Nothing may be left in the records folder when the taken names are skipped.
    EXPECT_TRUE(fs::is_empty(dir.path / "records"));
}

TEST(ReplaceFile, AFailedRenameRemovesTheTemporaryAndKeepsTheFile) {
    TempFolder dir;
    fs::create_directory(dir.path / "busy");
    std::ofstream(dir.path / "busy" / "x") << "x";
    // The target is a non-empty folder, so the rename fails with EISDIR and that OS text becomes
    // the error.
    auto r = replace_file(dir.path / "busy", dir.path / "busy.tmp", "bytes", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    // After the failure the temporary is gone and the folder's contents are intact.
    EXPECT_FALSE(fs::exists(dir.path / "busy.tmp"));
    EXPECT_TRUE(fs::exists(dir.path / "busy" / "x"));
}

TEST(ReplaceFile, UniqueTemporariesLetWritersOverlap) {
    TempFolder dir;
    fs::path file = dir.path / "measured.json";
    fs::path records = dir.path / "records";
    // Two calls must give different names in the file's own folder, shaped
    // "measured.json.<...>.tmp".
    fs::path a = unique_temporary(file), b = unique_temporary(file);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), dir.path);
    EXPECT_TRUE(a.filename().string().starts_with("measured.json."));
    EXPECT_EQ(a.extension(), ".tmp");
    // Two replacements in flight at once each land whole, and leave no record.
    std::vector<std::thread> writers;
    // Eight threads, each doing 20 replacements with 4096 copies of its own letter, so any
    // interleaving of writers would show as mixed letters.
    for (char c : std::string("abcdefgh"))
        writers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) EXPECT_TRUE(replace_file(file, std::string(4096, c), records));
        });
    for (auto& writer : writers) writer.join();
    std::string last = read_text(file);
    // The surviving file must be made of a single letter, proving every replacement landed whole.
    EXPECT_EQ(last, std::string(4096, last.at(0)));
    // Only the file and the records folder remain, so no temporary outlives its writer.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
    EXPECT_TRUE(fs::is_empty(records));
}

// The next unique names are taken by someone else's files: they are passed
// over and stay as they were.
TEST(ReplaceFile, ANameInUseIsPassedOverNotRemoved) {
    TempFolder dir;
    fs::path file = dir.path / "state.json";
    // The counter is read from the name: the text after the last '-' minus its four-character
    // ".tmp". If the name ends "-7.tmp", next is 8 and the files "-8.tmp", "-9.tmp" and "-10.tmp"
    // are created.
    std::string taken = unique_temporary(file).string();
    std::string count = taken.substr(taken.rfind('-') + 1);
    std::string stem = taken.substr(0, taken.rfind('-') + 1);
    uint64_t next = std::stoull(count.substr(0, count.size() - 4)) + 1;
    for (uint64_t n = next; n < next + 3; ++n) std::ofstream(stem + std::to_string(n) + ".tmp") << "theirs";
    // The replacement must pass over all three taken names and still succeed.
    ASSERT_TRUE(replace_file(file, "new", dir.path / "records"));
    EXPECT_EQ(read_text(file), "new");
    // The foreign files keep their contents, so the taken names were skipped rather than
    // overwritten or removed.
    for (uint64_t n = next; n < next + 3; ++n) EXPECT_EQ(read_text(stem + std::to_string(n) + ".tmp"), "theirs");
}

}  // namespace
}  // namespace common
