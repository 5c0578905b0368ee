#include "common/made_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <optional>
#include <vector>

#include "support/slow_mount.h"
#include "support/small_disk.h"
#include "temp_folder.h"

extern char** environ;

namespace common {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The number of a process that has ended and been reaped.
pid_t ended_process() {
    pid_t pid = -1;
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    EXPECT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// A record as earlier versions wrote it: the path by device and inode alone.
void write_early_record(const fs::path& records, const fs::path& made, const Maker& maker) {
    struct stat status {};
    ASSERT_EQ(::lstat(made.c_str(), &status), 0);
    const std::string kind = S_ISDIR(status.st_mode) ? "folder" : S_ISLNK(status.st_mode) ? "link" : "file";
    fs::create_directories(records);
    std::ofstream(records / fmt::format("{}-{}-{}-{}-1.made", maker.machine, maker.boot, maker.pid, maker.start))
        << fmt::format("{}\n{} {} {}\n{}", kind, status.st_dev, status.st_ino, made.native().size(), made.native());
}

// The record made to name another path, as anything but the program may write it.
void rename_in_record(const fs::path& record, const std::string& path) {
    std::string text = read_text(record);
    const size_t first = text.find('\n'), second = text.find('\n', first + 1);
    const size_t length = text.rfind(' ', second);
    text = text.substr(0, length + 1) + std::to_string(path.size()) + "\n" + path;
    std::ofstream(record, std::ios::trunc) << text;
}

class MadeFiles : public testing::Test {
protected:
    fs::path records() const { return m_dir.path / "records"; }
    fs::path at(const std::string& name) const { return m_dir.path / "work" / name; }
    void SetUp() override { fs::create_directories(m_dir.path / "work"); }

    TempFolder m_dir;
};

// Who made a file decides; the file's name never does.
TEST_F(MadeFiles, ALeftoverGoesOnlyWhenItsMakerIsGoneFromThisMachine) {
    const Maker self = this_process();
    EXPECT_FALSE(maker_gone(self));
    Maker reused = self;  // the same number, another start: a later process
    ++reused.start;
    Maker ended = self;
    ended.pid = ended_process();
    Maker rebooted = self;
    rebooted.boot = "0123456789abcdef0123456789abcdef";
    Maker elsewhere = self;
    elsewhere.machine = "0123456789abcdef";
    Maker elsewhere_ended = elsewhere;
    elsewhere_ended.pid = ended.pid;
    struct Case {
        const char* name;
        Maker maker;
        bool removed;
    } cases[] = {
        {"this process, still running", self, false},
        {"a process that ended", ended, true},
        {"an earlier process of the same number", reused, true},
        {"a process of an earlier boot", rebooted, true},
        {"a running process of another machine", elsewhere, false},
        {"an ended process of another machine", elsewhere_ended, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = at("clip.0123456789abcdef.part.mov");
        std::ofstream(file) << "made";
        auto record = MadeRecord::write(records(), file, -1, c.maker);
        ASSERT_TRUE(record) << record.error();
        remove_made_leftovers(records());
        EXPECT_EQ(fs::exists(file), !c.removed);
        EXPECT_EQ(fs::exists(record->file()), !c.removed);  // a kept file keeps its record
        record->drop();
        fs::remove(file);
    }
    EXPECT_TRUE(fs::is_empty(records()));
}

// What the name leads to now must be what the maker made, or it stays; the
// record of what is gone or replaced goes.
TEST_F(MadeFiles, OnlyTheMadeFileFolderOrLinkGoesAndNothingThroughALink) {
    Maker gone = this_process();
    gone.pid = ended_process();
    const fs::path outside = m_dir.path / "outside";
    std::ofstream(outside) << "theirs";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;     // what the maker made at the path
        std::function<void(const fs::path&)> after;    // what happened to it since
        std::optional<std::string> left;              // the file's text afterwards; none: nothing there
    } cases[] = {
        {"a file", [](const fs::path& p) { std::ofstream(p) << "made"; }, {}, std::nullopt},
        {"a file published, and another put in its place",
         [](const fs::path& p) { std::ofstream(p) << "made"; },
         [&](const fs::path& p) {
             fs::rename(p, at("published"));
             std::ofstream(p) << "theirs";
             fs::rename(at("published"), m_dir.path / "published");
         },
         "theirs"},
        {"a file moved away", [](const fs::path& p) { std::ofstream(p) << "made"; },
         [&](const fs::path& p) { fs::rename(p, at("moved")); }, std::nullopt},
        {"a folder, with a link out of it",
         [&](const fs::path& p) {
             fs::create_directories(p / "bin");
             std::ofstream(p / "bin" / "program") << "made";
             fs::create_symlink(outside, p / "bin" / "outside");
         },
         {}, std::nullopt},
        {"a link", [&](const fs::path& p) { fs::create_symlink(outside, p); }, {}, std::nullopt},
        {"a link, replaced by a file", [&](const fs::path& p) { fs::create_symlink(outside, p); },
         [](const fs::path& p) {
             fs::remove(p);
             std::ofstream(p) << "theirs";
         },
         "theirs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path made = at("made");
        c.make(made);
        auto record = MadeRecord::write(records(), made, -1, gone);
        ASSERT_TRUE(record) << record.error();
        if (c.after) c.after(made);
        remove_made_leftovers(records());
        if (c.left) EXPECT_EQ(read_text(made), *c.left);
        else EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
        EXPECT_FALSE(fs::exists(record->file()));
        EXPECT_EQ(read_text(outside), "theirs");
        fs::remove_all(m_dir.path / "work");
        fs::create_directories(m_dir.path / "work");
    }
    EXPECT_EQ(read_text(m_dir.path / "published"), "made");
    EXPECT_TRUE(fs::is_empty(records()));
}

TEST_F(MadeFiles, KeptPathsAndRecordsCutShort) {
    Maker gone = this_process();
    gone.pid = ended_process();
    const fs::path kept = at("kept"), cut = at("cut");
    std::ofstream(kept) << "made";
    std::ofstream(cut) << "made";
    auto kept_record = MadeRecord::write(records(), kept, -1, gone);
    auto cut_record = MadeRecord::write(records(), cut, -1, gone);
    ASSERT_TRUE(kept_record && cut_record);
    // Its maker ended while writing it: what it names is not known.
    fs::resize_file(cut_record->file(), fs::file_size(cut_record->file()) - 1);
    remove_made_leftovers(records(), [&](const fs::path& path) { return path == kept; });
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(kept_record->file()));
    EXPECT_TRUE(fs::exists(cut));
    EXPECT_FALSE(fs::exists(cut_record->file()));
    // Files in the folder of records that are no records stay too.
    std::ofstream(records() / "notes.txt") << "theirs";
    kept_record->leave();
    remove_made_leftovers(records());
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(read_text(records() / "notes.txt"), "theirs");
}

// ext4 hands a freed inode out again: a file of the user's made under the
// name of a removed temporary may get its inode, and stays. A record of an
// earlier version, without birth time and generation, proves no more than a
// name where the file system gives them: its file stays too.
TEST_F(MadeFiles, OnlyTheVeryFileGoesNotALaterOneWithItsInode) {
    qf_test::SmallDisk disk(m_dir.path / "ext4.img", m_dir.path / "ext4", 16 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no ext4 file system could be mounted here";
    Maker gone = this_process();
    gone.pid = ended_process();
    const fs::path made = disk.root() / "clip.0123456789abcdef.part.mov";
    struct Case {
        const char* name;
        bool early;   // an earlier version's record
        bool reused;  // removed, and the user's file made in its place
        bool removed;
    } cases[] = {
        {"the very file", false, false, true},
        {"the user's file with the removed one's inode", false, true, false},
        {"the very file, under an earlier version's record", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(made) << "made";
        const auto inode = [&] {
            struct stat status {};
            return ::stat(made.c_str(), &status) == 0 ? status.st_ino : 0;
        };
        const ino_t before = inode();
        if (c.early) {
            write_early_record(records(), made, gone);
        } else {
            auto record = MadeRecord::write(records(), made, -1, gone);
            ASSERT_TRUE(record) << record.error();
            record->leave();
        }
        if (c.reused) {
            fs::remove(made);
            std::ofstream(made) << "theirs";
            if (inode() != before) GTEST_SKIP() << "this ext4 gave the user's file another inode";
        }
        remove_made_leftovers(records());
        EXPECT_EQ(fs::exists(made), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(read_text(made), c.reused ? "theirs" : "made");
        }
        EXPECT_TRUE(fs::is_empty(records()));
        fs::remove(made);
    }
}

// A record whose path ends in "/", "/." or "/.." names a folder through the
// link before it; such records are refused, and nothing is followed.
TEST_F(MadeFiles, ARecordOfNoEntryOfAFolderIsRefused) {
    Maker gone = this_process();
    gone.pid = ended_process();
    const fs::path theirs = m_dir.path / "theirs";
    fs::create_directories(theirs / "sub");
    std::ofstream(theirs / "clip.mov") << "theirs";
    fs::create_directory_symlink(theirs, at("dirlink"));
    for (const std::string ending : {"/", "/.", "/sub/.."}) {
        SCOPED_TRACE(ending);
        const std::string named = at("dirlink").native() + ending;
        EXPECT_FALSE(MadeRecord::write(records(), named, -1, gone));
        // Written as the program would for the folder the path leads to.
        auto record = MadeRecord::write(records(), theirs, -1, gone);
        ASSERT_TRUE(record) << record.error();
        rename_in_record(record->file(), named);
        record->leave();
        remove_made_leftovers(records());
        EXPECT_EQ(read_text(theirs / "clip.mov"), "theirs");
        EXPECT_TRUE(fs::is_directory(theirs / "sub"));
        EXPECT_TRUE(fs::is_symlink(at("dirlink")));
        EXPECT_TRUE(fs::is_empty(records()));
    }
}

// Where the file system gives neither birth time nor generation (a FUSE
// share), device and inode are all any record holds: an earlier version's
// record proves as much as a new one there, and its file goes.
TEST_F(MadeFiles, OnAShareWithoutBirthTimesAnEarlierRecordStillProves) {
    qf_test::SlowMount share(m_dir.path / "backing", m_dir.path / "share");
    if (!share.mounted()) GTEST_SKIP() << share.why_not();
    Maker gone = this_process();
    gone.pid = ended_process();
    const fs::path early = share.root() / "early.part.mov", made = share.root() / "made.part.mov";
    std::ofstream(early) << "made";
    std::ofstream(made) << "made";
    struct statx seen {};
    ASSERT_EQ(::statx(AT_FDCWD, made.c_str(), 0, STATX_BTIME, &seen), 0);
    if (seen.stx_mask & STATX_BTIME) GTEST_SKIP() << "this FUSE gives birth times";
    write_early_record(records(), early, gone);
    auto record = MadeRecord::write(records(), made, -1, gone);
    ASSERT_TRUE(record) << record.error();
    record->leave();
    remove_made_leftovers(records());
    EXPECT_FALSE(fs::exists(early));
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::is_empty(records()));
}

// A card taken out while a sweep runs: its leftover's record stays while the
// card is away, and the leftover goes once the card is back (an ext4 card on
// a loop device of its own, which comes back with its device number). A
// memory file system's number from an earlier boot tells nothing: the record
// of what was on it goes.
TEST_F(MadeFiles, ALeftoverOnACardThatIsAwayGoesOnceTheCardIsBack) {
    const fs::path image = m_dir.path / "card.img", card = m_dir.path / "card";
    fs::create_directories(card);
    std::ofstream(image).close();
    fs::resize_file(image, 16 << 20);
    std::string loop;
    if (std::system(("/usr/sbin/mkfs.ext4 -q -F '" + image.string() + "' >/dev/null 2>&1").c_str()) == 0) {
        const std::string attach = "losetup -f --show '" + image.string() + "' 2>/dev/null";
        std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(attach.c_str(), "r"), ::pclose);
        char line[256] = {};
        if (out && std::fgets(line, sizeof line, out.get())) loop = std::string(line, std::strcspn(line, "\n"));
    }
    auto mount_card = [&] { return !loop.empty() && ::mount(loop.c_str(), card.c_str(), "ext4", 0, nullptr) == 0; };
    if (!mount_card()) {
        if (!loop.empty()) (void)std::system(("losetup -d " + loop).c_str());
        GTEST_SKIP() << "no card on a loop device could be mounted here";
    }
    Maker gone = this_process();
    gone.pid = ended_process();
    const fs::path made = card / "DCIM" / "clip.0123456789abcdef.part.mov";
    fs::create_directories(made.parent_path());
    std::ofstream(made) << "made";
    auto record = MadeRecord::write(records(), made, -1, gone);
    ASSERT_TRUE(record) << record.error();
    const fs::path kept = record->file();
    record->leave();
    ASSERT_EQ(::umount(card.c_str()), 0);
    remove_made_leftovers(records());
    EXPECT_TRUE(fs::exists(kept));
    ASSERT_TRUE(mount_card());
    remove_made_leftovers(records());
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::is_empty(records()));
    ::umount2(card.c_str(), MNT_DETACH);
    (void)std::system(("losetup -d " + loop).c_str());

    if (::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs could be mounted here";
    Maker rebooted = gone;
    rebooted.boot = "0123456789abcdef0123456789abcdef";
    std::ofstream(card / "clip.part.mov") << "made";
    auto earlier = MadeRecord::write(records(), card / "clip.part.mov", -1, rebooted);
    ASSERT_TRUE(earlier) << earlier.error();
    earlier->leave();
    ::umount2(card.c_str(), MNT_DETACH);
    remove_made_leftovers(records());
    EXPECT_TRUE(fs::is_empty(records()));
}

}  // namespace
}  // namespace common
