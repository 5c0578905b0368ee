#include "common/made_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "common/mounts.h"
#include "support/fat_card.h"
#include "support/shell.h"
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

// The device number the entry at path carries.
dev_t device_of(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

// Whether the file system tells the file at path by more than its inode
// number: a birth time or an inode generation.
bool told_by_more_than_a_number(const fs::path& path) {
    struct statx seen {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &seen) == 0 && (seen.stx_mask & STATX_BTIME))
        return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int generation[2] = {};
    const bool told = fd >= 0 && ::ioctl(fd, FS_IOC_GETVERSION, generation) == 0;
    if (fd >= 0) ::close(fd);
    return told;
}

// A card is told by its file system's UUID (FAT's and exFAT's volume serial
// number) wherever and under whatever device number it is mounted: as udev's
// links name it, else as the device tells it (read here as root). A FUSE
// card that names no device and a file system in memory are told by nothing.
TEST_F(MadeFiles, ACardIsToldByItsFileSystemsUuid) {
    qf_test::SmallDisk card(m_dir.path / "card.img", m_dir.path / "card", 16 << 20);
    if (!card.mounted()) GTEST_SKIP() << "no card on a loop device could be mounted here";
    const std::string uuid =
        qf_test::first_line_of("blkid -s UUID -o value " + qf_test::shell_quoted(m_dir.path / "card.img"));
    ASSERT_FALSE(uuid.empty());
    EXPECT_EQ(file_system_uuid(card.root()), uuid);
    const fs::path links = m_dir.path / "by-uuid";
    fs::create_directories(links);
    fs::create_symlink(card.loop(), links / "0123-ABCD");
    fs::create_symlink("/dev/null", links / "4567-EF01");
    EXPECT_EQ(file_system_uuid(card.root(), links), "0123-ABCD");
    const dev_t before = device_of(card.root());
    card.take_out();
    ASSERT_TRUE(card.put_back());
    ASSERT_NE(device_of(card.root()), before);
    EXPECT_EQ(file_system_uuid(card.root()), uuid);
    EXPECT_EQ(file_system_uuid(card.root(), links), uuid);  // the link leads to the reader it left

    qf_test::FatCard fat(m_dir.path / "fat.img", m_dir.path / "fat");
    if (fat.mounted()) {
        EXPECT_EQ(file_system_uuid(fat.root()), "");
    }
    const fs::path memory = m_dir.path / "memory";
    fs::create_directories(memory);
    if (::mount("tmpfs", memory.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs could be mounted here";
    EXPECT_EQ(file_system_uuid(memory), "");
    ::umount2(memory.c_str(), MNT_DETACH);
}

// A card taken out, another card of its kind put at its place, and the card
// put back into another reader. While the card is away its leftover's record
// stays, and nothing on the other card is touched, a file at the very path
// neither. Back under another device number, the leftover goes where the
// card's file system proves it by more than an inode number (ext4, with
// birth times and generations). exFAT through FUSE numbers files as they are
// asked for and gives no birth time: there the leftover stays, and its record goes.
template <class Card, class MakeCard>
void expect_a_leftover_of_its_own_card(Card& card, const MakeCard& another_card, const fs::path& records) {
    Maker gone = this_process();
    gone.pid = ended_process();
    const fs::path made = card.root() / "DCIM" / "clip.0123456789abcdef.part.mov";
    fs::create_directories(made.parent_path());
    std::ofstream(made) << "made";
    const std::string uuid = file_system_uuid(made);
    ASSERT_FALSE(uuid.empty());
    const bool provable = told_by_more_than_a_number(made);
    const dev_t before = device_of(made);
    auto record = MadeRecord::write(records, made, -1, gone);
    ASSERT_TRUE(record) << record.error();
    const fs::path kept = record->file();
    record->leave();

    card.take_out();
    remove_made_leftovers(records);
    EXPECT_TRUE(fs::exists(kept)) << "with the card away";
    {
        std::unique_ptr<Card> other = another_card();
        ASSERT_TRUE(other->mounted());
        ASSERT_NE(file_system_uuid(other->root()), uuid);
        fs::create_directories(made.parent_path());
        remove_made_leftovers(records);
        EXPECT_TRUE(fs::exists(kept)) << "with another card there";
        std::ofstream(made) << "theirs";
        remove_made_leftovers(records);
        EXPECT_EQ(read_text(made), "theirs");
        EXPECT_TRUE(fs::exists(kept)) << "with another card's file at the path";
    }
    ASSERT_TRUE(card.put_back());
    EXPECT_NE(device_of(made), before);
    EXPECT_EQ(file_system_uuid(made), uuid);
    remove_made_leftovers(records);
    if (provable) EXPECT_FALSE(fs::exists(made));
    else EXPECT_EQ(read_text(made), "made");
    EXPECT_TRUE(fs::is_empty(records));
}

TEST_F(MadeFiles, ALeftoversRecordIsOfItsOwnExt4Card) {
    qf_test::SmallDisk card(m_dir.path / "card.img", m_dir.path / "card", 16 << 20);
    if (!card.mounted()) GTEST_SKIP() << "no card on a loop device could be mounted here";
    expect_a_leftover_of_its_own_card(card, [&] {
        return std::make_unique<qf_test::SmallDisk>(m_dir.path / "other.img", card.root(), 16 << 20);
    }, records());
}

TEST_F(MadeFiles, ALeftoversRecordIsOfItsOwnExfatCard) {
    qf_test::FatCard card(m_dir.path / "card.img", m_dir.path / "card", 16, qf_test::CardKind::exfat);
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    expect_a_leftover_of_its_own_card(card, [&] {
        return std::make_unique<qf_test::FatCard>(m_dir.path / "other.img", card.root(), 16, qf_test::CardKind::exfat);
    }, records());
}

// A maker that gives up what it made removes it through its record: the
// record goes once the file is removed, gone, or another file stands there
// now. A file that can't be removed now (its card taken out, or read-only)
// keeps its record, and this process's own sweeps remove it once they can.
TEST_F(MadeFiles, WhatCantBeRemovedNowIsLeftToTheSweeps) {
    const fs::path made = at("clip.0123456789abcdef.part.mov");
    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> left;
    } cases[] = {
        {"there", {}, std::nullopt},
        {"gone already", [&] { fs::remove(made); }, std::nullopt},
        {"another file there now",
         [&] {
             fs::remove(made);
             std::ofstream(made) << "theirs";
         },
         "theirs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(made) << "made";
        auto record = MadeRecord::write(records(), made);
        ASSERT_TRUE(record) << record.error();
        if (c.change) c.change();
        EXPECT_TRUE(record->remove());
        EXPECT_TRUE(record->file().empty());
        if (c.left) EXPECT_EQ(read_text(made), *c.left);
        else EXPECT_FALSE(fs::exists(made));
        EXPECT_TRUE(fs::is_empty(records()));
        fs::remove(made);
    }

    qf_test::SmallDisk card(m_dir.path / "card.img", m_dir.path / "card", 16 << 20);
    if (!card.mounted()) GTEST_SKIP() << "no card on a loop device could be mounted here";
    const fs::path on_card = card.root() / "clip.0123456789abcdef.part.mov";
    auto remount = [&](unsigned long flags) {
        ASSERT_EQ(::mount(nullptr, card.root().c_str(), nullptr, MS_REMOUNT | flags, nullptr), 0);
    };
    struct Way {
        const char* name;
        std::function<void()> away, back;
    } ways[] = {
        {"its card taken out", [&] { card.take_out(); }, [&] { ASSERT_TRUE(card.put_back()); }},
        {"its card read-only", [&] { remount(MS_RDONLY); }, [&] { remount(0); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        std::ofstream(on_card) << "made";
        auto record = MadeRecord::write(records(), on_card);
        ASSERT_TRUE(record) << record.error();
        const fs::path kept = record->file();
        way.away();
        EXPECT_FALSE(record->remove());
        EXPECT_TRUE(fs::exists(kept));
        remove_made_leftovers(records());
        EXPECT_TRUE(fs::exists(kept));
        way.back();
        EXPECT_EQ(read_text(on_card), "made");
        remove_made_leftovers(records());
        EXPECT_FALSE(fs::exists(on_card));
        EXPECT_TRUE(fs::is_empty(records()));
    }
}

// A memory file system's number from an earlier boot tells nothing: the
// record of what was on it goes.
TEST_F(MadeFiles, ARecordOfAMemoryFileSystemOfAnEarlierBootGoes) {
    const fs::path memory = m_dir.path / "memory";
    fs::create_directories(memory);
    if (::mount("tmpfs", memory.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs could be mounted here";
    Maker rebooted = this_process();
    rebooted.pid = ended_process();
    rebooted.boot = "0123456789abcdef0123456789abcdef";
    std::ofstream(memory / "clip.part.mov") << "made";
    auto earlier = MadeRecord::write(records(), memory / "clip.part.mov", -1, rebooted);
    ASSERT_TRUE(earlier) << earlier.error();
    earlier->leave();
    ::umount2(memory.c_str(), MNT_DETACH);
    remove_made_leftovers(records());
    EXPECT_TRUE(fs::is_empty(records()));
}

}  // namespace
}  // namespace common
