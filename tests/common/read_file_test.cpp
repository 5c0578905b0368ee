/*
 * Checks read_regular_file against a table of entries built in a fresh temporary folder: a
 * ten-byte file read under two bounds, a symlink to it, a missing name, a FIFO, a link to a device
 * and a folder. A missing path yields an empty optional rather than an error, while anything that
 * is not a regular file fails by message.
 */
#include "common/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "temp_folder.h"

namespace common {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsOnlyRegularFilesUpToTheBound) {
    TempFolder dir;
    std::ofstream(dir.path / "ten") << "0123456789";
    // The FIFO gets no writer, so it only passes if the file type is judged before any blocking
    // open.
    ASSERT_EQ(::mkfifo((dir.path / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.path / "zero");
    fs::create_symlink(dir.path / "ten", dir.path / "link");
    fs::create_directory(dir.path / "folder");

    struct Case {
        const char* name;
        size_t max_bytes;
        Result<std::optional<std::string>> want;
    };
    // The bound is inclusive: the ten-byte file is returned whole with max_bytes 10 and refused
    // with 9.
    const Case cases[] = {
        {"ten", 10, std::optional<std::string>("0123456789")},
        {"ten", 9, fail("larger than 9 bytes")},
        {"link", 10, std::optional<std::string>("0123456789")},  // links are followed
        {"missing", 10, std::optional<std::string>()},
        {"pipe", 10, fail("not a regular file")},  // no writer: a plain open would wait for ever
        {"zero", 10, fail("not a regular file")},  // a device would never end
        {"folder", 10, fail("not a regular file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_regular_file(dir.path / c.name, c.max_bytes), c.want);
    }
    // Treating a regular file as a folder is an OS error reported with its text, not a missing
    // file; this call also relies on the default bound.
    EXPECT_EQ(read_regular_file(dir.path / "ten" / "below"), fail("Not a directory (os error 20)"));
}

}  // namespace
}  // namespace common
