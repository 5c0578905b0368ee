// A file system of the tests' own, through FUSE: a pass-through to a backing
// folder that behaves as slow or broken shares do.
//
//   qf_slow_fs BACKING MOUNT [--rate BYTES_PER_S] [--write-rate BYTES_PER_S]
//              [--hang-while FILE] [--no-link] [--no-replace-rename]
//              [--grow-by-writing-to BYTES]
//
// --rate: reads of all files together move at most that many bytes a second,
//   as from a card in a reader.
// --write-rate: the same for writes, as onto a slow USB disk or card; reads
//   and writes share the one disk's time.
// --hang-while: while FILE (a path outside the mount) exists, every call waits,
//   as on a dead NFS hard mount or a stuck sshfs. FILE.held tells how many
//   calls wait.
// --no-link, --no-replace-rename: hard links fail (EPERM) and a rename onto an
//   existing name fails (EEXIST), as on FAT cards through FUSE and SMB.
// --grow-by-writing-to: files grow only by being written, and up to BYTES
//   each: a truncate that lengthens a file and a write that ends past BYTES
//   fail with EPERM, as fusefat answers (it refuses files past 2 GiB).
//
// Runs in the foreground until unmounted (fusermount -u) or killed.

#define FUSE_USE_VERSION 26
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string backing;
double rate = 0;        // bytes a second read; 0: no limit
double write_rate = 0;  // bytes a second written; 0: no limit
off_t grow_limit = -1;  // -1: files may be lengthened by truncating
std::string hang_file;
bool no_link = false, no_replace_rename = false;

std::mutex clock_mutex;
std::chrono::steady_clock::time_point disk_free_at;  // guarded by clock_mutex

std::string real(const char* path) { return backing + path; }

std::mutex held_mutex;
int held = 0;  // guarded by held_mutex: calls waiting for the switch

// Written whole and renamed, so a reader never sees half a number.
void count_held(int change) {
    std::lock_guard lock(held_mutex);
    held += change;
    const std::string told = hang_file + ".held", temporary = told + ".tmp";
    if (FILE* out = std::fopen(temporary.c_str(), "w")) {
        std::fprintf(out, "%d", held);
        std::fclose(out);
        std::rename(temporary.c_str(), told.c_str());
    }
}

void wait_while_hung() {
    if (hang_file.empty()) return;
    struct stat st;
    if (::lstat(hang_file.c_str(), &st) != 0) return;
    count_held(1);
    while (::lstat(hang_file.c_str(), &st) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count_held(-1);
}

// One disk for all readers and writers: each call books its time after the calls before it.
void wait_for_disk(size_t bytes, double bytes_per_s) {
    if (bytes_per_s <= 0 || bytes == 0) return;
    const auto cost = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / bytes_per_s));
    std::chrono::steady_clock::time_point done;
    {
        std::lock_guard lock(clock_mutex);
        const auto now = std::chrono::steady_clock::now();
        disk_free_at = std::max(disk_free_at, now) + cost;
        done = disk_free_at;
    }
    std::this_thread::sleep_until(done);
}

int result(int rc) { return rc < 0 ? -errno : rc; }

int op_getattr(const char* path, struct stat* st) {
    wait_while_hung();
    return result(::lstat(real(path).c_str(), st));
}

int op_fgetattr(const char*, struct stat* st, fuse_file_info* fi) {
    wait_while_hung();
    return result(::fstat(static_cast<int>(fi->fh), st));
}

int op_access(const char* path, int mask) {
    wait_while_hung();
    return result(::access(real(path).c_str(), mask));
}

int op_readlink(const char* path, char* buf, size_t size) {
    wait_while_hung();
    const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*) {
    wait_while_hung();
    DIR* dir = ::opendir(real(path).c_str());
    if (!dir) return -errno;
    while (dirent* entry = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buf, entry->d_name, &st, 0)) break;
    }
    ::closedir(dir);
    return 0;
}

int op_mknod(const char* path, mode_t mode, dev_t dev) {
    wait_while_hung();
    if (S_ISFIFO(mode)) return result(::mkfifo(real(path).c_str(), mode));
    return result(::mknod(real(path).c_str(), mode, dev));
}

int op_mkdir(const char* path, mode_t mode) {
    wait_while_hung();
    return result(::mkdir(real(path).c_str(), mode));
}

int op_unlink(const char* path) {
    wait_while_hung();
    return result(::unlink(real(path).c_str()));
}

int op_rmdir(const char* path) {
    wait_while_hung();
    return result(::rmdir(real(path).c_str()));
}

int op_symlink(const char* target, const char* path) {
    wait_while_hung();
    return result(::symlink(target, real(path).c_str()));
}

int op_rename(const char* from, const char* to) {
    wait_while_hung();
    struct stat st;
    if (no_replace_rename && ::lstat(real(to).c_str(), &st) == 0) return -EEXIST;
    return result(::rename(real(from).c_str(), real(to).c_str()));
}

int op_link(const char* from, const char* to) {
    wait_while_hung();
    if (no_link) return -EPERM;
    return result(::link(real(from).c_str(), real(to).c_str()));
}

int op_chmod(const char* path, mode_t mode) {
    wait_while_hung();
    return result(::chmod(real(path).c_str(), mode));
}

int op_chown(const char* path, uid_t uid, gid_t gid) {
    wait_while_hung();
    return result(::lchown(real(path).c_str(), uid, gid));
}

// Whether a file of `now` bytes may be made `size` bytes long by truncating.
bool may_truncate(off_t now, off_t size) { return grow_limit < 0 || size <= now; }

int op_truncate(const char* path, off_t size) {
    wait_while_hung();
    struct stat st {};
    if (::stat(real(path).c_str(), &st) == 0 && !may_truncate(st.st_size, size)) return -EPERM;
    return result(::truncate(real(path).c_str(), size));
}

int op_ftruncate(const char*, off_t size, fuse_file_info* fi) {
    wait_while_hung();
    struct stat st {};
    if (::fstat(static_cast<int>(fi->fh), &st) == 0 && !may_truncate(st.st_size, size)) return -EPERM;
    return result(::ftruncate(static_cast<int>(fi->fh), size));
}

int op_utimens(const char* path, const timespec ts[2]) {
    wait_while_hung();
    return result(::utimensat(AT_FDCWD, real(path).c_str(), ts, AT_SYMLINK_NOFOLLOW));
}

int op_open(const char* path, fuse_file_info* fi) {
    wait_while_hung();
    const int fd = ::open(real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    wait_while_hung();
    const int fd = ::open(real(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int op_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    wait_while_hung();
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    if (n < 0) return -errno;
    wait_for_disk(static_cast<size_t>(n), rate);
    return static_cast<int>(n);
}

int op_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    wait_while_hung();
    if (grow_limit >= 0 && offset + off_t(size) > grow_limit) return -EPERM;
    wait_for_disk(size, write_rate);
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int op_statfs(const char* path, struct statvfs* st) {
    wait_while_hung();
    return result(::statvfs(real(path).c_str(), st));
}

int op_flush(const char*, fuse_file_info*) { return 0; }

int op_release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int op_fsync(const char*, int datasync, fuse_file_info* fi) {
    wait_while_hung();
    const int fd = static_cast<int>(fi->fh);
    return result(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: qf_slow_fs BACKING MOUNT [--rate BYTES_PER_S] [--write-rate BYTES_PER_S] "
                     "[--hang-while FILE] [--no-link] [--no-replace-rename] [--grow-by-writing-to BYTES]\n");
        return 2;
    }
    char resolved[PATH_MAX];
    if (!::realpath(argv[1], resolved)) {
        std::perror(argv[1]);
        return 2;
    }
    backing = resolved;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            rate = std::atof(argv[++i]);
        } else if (arg == "--write-rate" && i + 1 < argc) {
            write_rate = std::atof(argv[++i]);
        } else if (arg == "--grow-by-writing-to" && i + 1 < argc) {
            grow_limit = static_cast<off_t>(std::atoll(argv[++i]));
        } else if (arg == "--hang-while" && i + 1 < argc) {
            hang_file = argv[++i];
        } else if (arg == "--no-link") {
            no_link = true;
        } else if (arg == "--no-replace-rename") {
            no_replace_rename = true;
        } else {
            std::fprintf(stderr, "qf_slow_fs: unknown option %s\n", arg.c_str());
            return 2;
        }
    }

    fuse_operations ops{};
    ops.getattr = op_getattr;
    ops.fgetattr = op_fgetattr;
    ops.access = op_access;
    ops.readlink = op_readlink;
    ops.readdir = op_readdir;
    ops.mknod = op_mknod;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.symlink = op_symlink;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.truncate = op_truncate;
    ops.ftruncate = op_ftruncate;
    ops.utimens = op_utimens;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.flag_nullpath_ok = 1;

    // Nothing cached in the kernel: every read and lookup reaches this process.
    std::vector<char*> fuse_args = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-o"),
                                    const_cast<char*>("direct_io,entry_timeout=0,attr_timeout=0,"
                                                      "negative_timeout=0,default_permissions")};
    return fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(), &ops, nullptr);
}
