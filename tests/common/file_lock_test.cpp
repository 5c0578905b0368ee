#include "common/file_lock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "temp_folder.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// A second holder, like another process's open of the lock file, waits until
// the first is gone.
TEST(FileLock, OneHolderAtATime) {
    TempFolder dir;
    const fs::path path = dir.path / "x.lock";
    std::optional<FileLock> first = FileLock::acquire(path).value();
    auto busy = FileLock::try_acquire(path);
    ASSERT_TRUE(busy) << busy.error();
    EXPECT_FALSE(*busy);
    auto second = std::async(std::launch::async, [&path] { return FileLock::acquire(path).has_value(); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    first.reset();
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(fs::is_regular_file(path));  // kept for the next holder
}

// The lock file is never made or opened through a link, nor anything but a file.
TEST(FileLock, OnlyARegularFileOfItsOwn) {
    TempFolder dir;
    std::ofstream(dir.path / "target") << "kept";
    fs::create_symlink(dir.path / "target", dir.path / "link.lock");
    fs::create_directory(dir.path / "folder.lock");
    EXPECT_EQ(FileLock::acquire(dir.path / "link.lock").error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(FileLock::try_acquire(dir.path / "folder.lock").error(), "Is a directory (os error 21)");
    std::ifstream in(dir.path / "target");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

}  // namespace
}  // namespace common
