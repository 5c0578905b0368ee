/*
 * Tests unpack_tree, which reads a gzip-compressed tar from a file descriptor into a directory
 * descriptor. The archives come from the release tooling and from the Archive builder here.
 * Archive writes ustar headers byte by byte, so tests can make entries normal tools refuse:
 * absolute names, links that climb out, hard links and devices. The Unpack fixture recreates an
 * empty "tree" folder for each call, passes both descriptors with optional limits, and returns the
 * result. Refusal cases also check that nothing reaches the sibling "outside" folder or /tmp. The
 * last test mounts a tiny tmpfs in private user and mount namespaces to see how a full disk is
 * reported.
 */
#include "app/update/updater_unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "common/read_file.h"

#include "update_support.h"

namespace {

namespace fs = std::filesystem;
using namespace qf_update_test;

// A ustar archive written entry by entry, so tests can make the archives no
// honest tool makes.
class Archive {
public:
    // Name at offset 0, cut to 100 bytes with no prefix field. Mode, uid and gid are 8-byte octal
    // fields, size and mtime 12-byte ones, the type is at 156 and the link name at 157, followed
    // by the "ustar" magic and the "00" version.
    Archive& entry(const std::string& name, char type, const std::string& body = "", const std::string& link = "",
                   unsigned mode = 0644) {
        char header[512] = {};
        std::memcpy(header, name.data(), std::min<size_t>(name.size(), 100));
        std::snprintf(header + 100, 8, "%07o", mode);
        std::snprintf(header + 108, 8, "%07o", 0);
        std::snprintf(header + 116, 8, "%07o", 0);
        std::snprintf(header + 124, 12, "%011lo", static_cast<unsigned long>(body.size()));
        std::snprintf(header + 136, 12, "%011o", 0);
        header[156] = type;
        std::memcpy(header + 157, link.data(), std::min<size_t>(link.size(), 100));
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        // The ustar checksum is summed with its own field set to eight spaces.
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header) sum += c;
        // The six octal digits are followed by the NUL that snprintf writes, and the eighth byte
        // stays a space.
        std::snprintf(header + 148, 8, "%06o", sum);
        m_bytes.append(header, 512);
        m_bytes += body;
        // Pads the body to a whole block. For example, a 3000-byte body leaves 3000 % 512 = 440,
        // so 72 zero bytes are added, making 3072. An empty body gets (512 - 0) % 512 = 0.
        m_bytes.append((512 - body.size() % 512) % 512, '\0');
        return *this;
    }
    Archive& file(const std::string& name, const std::string& body, unsigned mode = 0644) {
        return entry(name, '0', body, "", mode);
    }
    Archive& folder(const std::string& name) { return entry(name, '5', "", "", 0755); }
    Archive& link(const std::string& name, const std::string& target) { return entry(name, '2', "", target); }

    // Gzip-compressed, with the two closing blocks, in a file.
    void write(const fs::path& path) const {
        gzFile gz = gzopen(path.c_str(), "wb");
        // The two zero blocks end the archive.
        std::string bytes = m_bytes + std::string(1024, '\0');
        gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
        gzclose(gz);
    }

private:
    std::string m_bytes;
};

class Unpack : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qf-unpack-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "outside");
    }
    void TearDown() override { fs::remove_all(dir); }

    // A fresh tree for each call, so one case never sees another's leftovers. Both descriptors are
    // closed whatever the outcome.
    common::Result<void> unpack(const fs::path& archive, const app::UnpackLimits& limits = {}) {
        fs::remove_all(dir / "tree");
        fs::create_directory(dir / "tree");
        int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        int tree = ::open((dir / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        auto done = app::unpack_tree(in, tree, limits);
        ::close(in);
        ::close(tree);
        return done;
    }

    fs::path dir;
};

TEST_F(Unpack, ThePackageOfTheToolingUnpacksAsItWas) {
    make_script_tree(dir / "made", "made");
    make_package(dir / "made", dir / "package.tar.gz");
    auto done = unpack(dir / "package.tar.gz");
    ASSERT_TRUE(done) << done.error();
    fs::path tree = dir / "tree";
    EXPECT_EQ(read_file(tree / "share" / "marker"), "made");
    EXPECT_EQ(fs::status(tree / "bin" / "quillfen-desktop").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(tree / "share" / "marker").permissions(), fs::perms(0644));
    // The link stays a link with its relative target unchanged, and reading through it reaches the
    // real file.
    EXPECT_EQ(fs::read_symlink(tree / "lib" / "libexample.so.1"), "libexample.so.1.2");
    EXPECT_EQ(read_file(tree / "lib" / "libexample.so.1"), "not really a library\n");
}

// In "link climbing after descending", self points to ".". Read as plain text, lib/../self/..
// stays inside the tree. Following self back to the top, the final ".." leaves it, and the case
// expects that refusal.
TEST_F(Unpack, RefusesWhatWouldLeaveOrHarmTheTree) {
    struct Case {
        const char* name;
        Archive archive;
        std::string error;
    } cases[] = {
        {"absolute path", Archive().file("/tmp/qf-evil", "x"), "unpack: /tmp/qf-evil: an absolute path"},
        {"dot-dot", Archive().file("bin/../../outside/evil", "x"), "unpack: bin/../../outside/evil: leaves the tree"},
        {"absolute link", Archive().link("lib/evil", "/etc"), "unpack: lib/evil: a link leaving the tree"},
        {"link climbing out", Archive().link("lib/evil", "../../outside"), "unpack: lib/evil: a link leaving the tree"},
        {"link climbing after descending", Archive().link("self", ".").link("lib/evil", "../self/.."),
         "unpack: lib/evil: a link leaving the tree"},
        {"writing through a link", Archive().link("out", "lib").folder("lib").file("out/evil", "x"),
         "unpack: out/evil: passes through a link or a file"},
        {"a second entry over the first", Archive().link("bin", "lib").file("bin", "x"),
         "unpack: bin: File exists (os error 17)"},
        {"hard link", Archive().entry("lib/evil", '1', "", "/etc/passwd"), "unpack: lib/evil: a hard link"},
        {"character device", Archive().entry("dev/null", '3'), "unpack: dev/null: a device file"},
        {"block device", Archive().entry("dev/sda", '4'), "unpack: dev/sda: a device file"},
        {"pipe", Archive().entry("fifo", '6'), "unpack: fifo: a pipe"},
        {"unknown kind", Archive().entry("long", 'L', "name"), "unpack: long: an entry of an unknown kind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.archive.write(dir / "bad.tar.gz");
        auto done = unpack(dir / "bad.tar.gz");
        EXPECT_EQ(done ? "" : done.error(), c.error);
        // Every case, refused or not, must leave the outside folder empty and create nothing in
        // /tmp.
        EXPECT_TRUE(fs::is_empty(dir / "outside"));
        EXPECT_FALSE(fs::exists("/tmp/qf-evil"));
    }
}

TEST_F(Unpack, KeepsLinksThatStayInside) {
    Archive()
        .file("lib/libx.so.1.0", "x")
        .link("lib/libx.so.1", "libx.so.1.0")
        .link("share/libx", "../lib/./libx.so.1")
        .write(dir / "ok.tar.gz");
    auto done = unpack(dir / "ok.tar.gz");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(dir / "tree" / "share" / "libx"), "x");
}

TEST_F(Unpack, RefusesDamagedShortAndOversizedArchives) {
    Archive().file("a", std::string(3000, 'a')).write(dir / "big.tar.gz");
    // The 3000-byte body is over the 2000-byte limit.
    auto big = unpack(dir / "big.tar.gz", app::UnpackLimits{.bytes = 2000});
    EXPECT_EQ(big ? "" : big.error(), "unpack: the tree is too large");

    std::string whole = read_file(dir / "big.tar.gz");
    // Half the gzip stream must fail, but the error text is not pinned.
    write_file(dir / "short.tar.gz", whole.substr(0, whole.size() / 2));
    EXPECT_FALSE(unpack(dir / "short.tar.gz"));

    write_file(dir / "plain", std::string(2048, 'x'));
    auto plain = unpack(dir / "plain");
    // Input that is not gzip at all is expected to fail as a damaged header.
    EXPECT_EQ(plain ? "" : plain.error(), "unpack: a damaged entry header");
}

// A full disk says so: the tree is a file system with room for its own folder only.
TEST_F(Unpack, AFullDiskIsReportedAsSuch) {
    // "./" is the mount's root, which already exists. With nr_inodes=1 that root takes the only
    // inode, so creating "./share/" fails with no space left.
    Archive().folder("./").folder("./share/").file("./share/marker", "x").write(dir / "package.tar.gz");
    fs::create_directory(dir / "full");
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    auto error = text_from_child([&] {
        // A mount of its own, in namespaces of its own (the user's ids mapped to themselves).
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(3);
        auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
        // An unprivileged process must deny setgroups before the kernel accepts its gid_map.
        put("/proc/self/setgroups", "deny");
        // Maps the caller's one user id to itself inside the new namespace.
        put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
        if (::mount("none", (dir / "full").c_str(), "tmpfs", 0, "nr_inodes=1,size=1m") != 0) ::_exit(3);
        common::OwnedFd in(::open((dir / "package.tar.gz").c_str(), O_RDONLY | O_CLOEXEC));
        common::OwnedFd tree(::open((dir / "full").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto done = app::unpack_tree(in.get(), tree.get());
        return done ? std::string("unpacked") : done.error();
    });
    // Hosts that refuse the namespaces or the tmpfs mount skip the test rather than fail it.
    if (!error) GTEST_SKIP() << "no tmpfs mounts here";
    EXPECT_EQ(*error, "unpack: ./share/: No space left on device (os error 28)");
}

}  // namespace
