/*
 * Mounts a read-only FUSE filesystem holding one file, a copy of the source kept in memory, and
 * answers the kernel's requests itself on a thread. Reads of that file fail with EIO from offset
 * fail_from on. The constructor tries a direct mount of /dev/fuse first. If that fails, it falls
 * back to fusermount, which hands the descriptor back over a socket pair. Server::serve polls the
 * FUSE descriptor together with a wake pipe and passes each request to answer(), which replies by
 * opcode. The destructor detaches the mount, writes to the wake pipe to end the thread, joins it,
 * and then closes the descriptors.
 */
#include "support/failing_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

// Spawned programs inherit this process's environment by default.
extern char** environ;

namespace qf_test {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t root_node = FUSE_ROOT_ID;
// Only two nodes exist: the root directory and the one file.
constexpr uint64_t file_node = 2;

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal, like a failed waitpid, counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program with the given arguments (no shell); its exit code.
int run(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions = nullptr,
        char* const* env = environ) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp looks argv[0] up on PATH. A failed spawn also yields -1.
    if (::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), env) != 0) return -1;
    return wait_for(pid);
}

// fusermount opens /dev/fuse and mounts for a user without root; it hands the
// descriptor back over a socket named in _FUSE_COMMFD.
int mount_through_fusermount(const fs::path& folder) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
    // pair[1] has no close-on-exec flag, so fusermount inherits it under the number given here.
    std::vector<std::string> entries{"_FUSE_COMMFD=" + std::to_string(pair[1])};
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : entries) env.push_back(e.data());
    env.push_back(nullptr);
    const int code = run({"fusermount", "-o", "ro,nosuid,nodev,fsname=qf-failing,subtype=qf-failing", "--",
                          folder.string()},
                         nullptr, env.data());
    ::close(pair[1]);
    // fd stays -1 when fusermount fails or no descriptor arrives.
    int fd = -1;
    if (code == 0) {
        char byte = 0;
        iovec part{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // The descriptor comes as an SCM_RIGHTS control message next to one data byte, and it is
        // taken only when some data arrived.
        if (::recvmsg(pair[0], &message, 0) > 0) {
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            if (header && header->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        }
    }
    ::close(pair[0]);
    return fd;
}

}  // namespace

// Holds everything the constructor, the serving thread and the destructor share. Being on the heap
// behind m_server, its address stays fixed for the thread's reference.
struct FailingFile::Server {
    fs::path folder;
    std::string name;
    std::vector<char> bytes;
    uint64_t fail_from = 0;
    int fd = -1;
    // Writing to wake[1] makes serve() return.
    int wake[2] = {-1, -1};
    bool by_fusermount = false;
    bool mounted = false;
    // The reason of the last failed mount attempt; cleared once mounted.
    std::string why;
    std::thread thread;

    fuse_attr attributes(uint64_t node) const {
        fuse_attr a{};
        a.ino = node;
        // Any node other than the root is described as the read-only file. The root has nlink 2
        // and read/search permission.
        a.nlink = node == root_node ? 2 : 1;
        a.mode = node == root_node ? (S_IFDIR | 0555) : (S_IFREG | 0444);
        a.size = node == root_node ? 0 : bytes.size();
        // Counted in 512-byte units, rounded up: 1000 bytes give 2.
        a.blocks = (a.size + 511) / 512;
        a.blksize = 4096;
        a.uid = ::getuid();
        a.gid = ::getgid();
        return a;
    }

    // error is a positive errno, while the header carries it negated. unique ties the reply to its
    // request, and len counts the header plus payload.
    void reply(const fuse_in_header& in, int error, const void* data = nullptr, size_t size = 0) const {
        fuse_out_header out{};
        out.len = uint32_t(sizeof out + size);
        out.error = -error;
        out.unique = in.unique;
        iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), size}};
        (void)::writev(fd, parts, size > 0 ? 2 : 1);
    }

    void directory(const fuse_in_header& in, const fuse_read_in& read) const {
        std::vector<char> out;
        // Each entry's off is its 1-based index, so the kernel resumes after it. A request at
        // offset 2 gets only the file's name.
        uint64_t index = 0;
        for (const std::string& entry : {std::string("."), std::string(".."), name}) {
            ++index;
            if (index <= read.offset) continue;
            // FUSE_DIRENT_ALIGN rounds each record to 8 bytes. With the fixed 24-byte part, an
            // 8-character name takes 32.
            const size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + entry.size());
            // Entries that don't fit are left for the next request, which starts at the last off
            // sent.
            if (out.size() + size > read.size) break;
            std::vector<char> record(size, 0);
            fuse_dirent d{};
            d.ino = entry == name ? file_node : root_node;
            d.off = index;
            d.namelen = uint32_t(entry.size());
            d.type = entry == name ? DT_REG : DT_DIR;
            std::memcpy(record.data(), &d, FUSE_NAME_OFFSET);
            std::memcpy(record.data() + FUSE_NAME_OFFSET, entry.data(), entry.size());
            out.insert(out.end(), record.begin(), record.end());
        }
        reply(in, 0, out.data(), out.size());
    }

    void answer(const char* request, size_t size) {
        fuse_in_header in{};
        std::memcpy(&in, request, sizeof in);
        const char* body = request + sizeof in;
        // serve() passes only requests at least one header long, so this does not underflow.
        const size_t body_size = size - sizeof in;
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init{};
                // Copies no more than arrived; the rest of init stays zero.
                std::memcpy(&init, body, std::min(body_size, sizeof init));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                // Replies with the lower of the kernel's minor version and this header's, so both
                // sides use one protocol level.
                out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
                out.max_readahead = init.max_readahead;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = 128 * 1024;
                out.time_gran = 1;
                reply(in, 0, &out, sizeof out);
                return;
            }
            case FUSE_LOOKUP: {
                // The lookup body is the NUL-terminated name, and strnlen keeps the search inside
                // the request. Only the file's name under the root is found.
                if (in.nodeid != root_node || std::string(body, strnlen(body, body_size)) != name) {
                    reply(in, ENOENT);
                    return;
                }
                fuse_entry_out out{};
                out.nodeid = file_node;
                out.attr = attributes(file_node);
                reply(in, 0, &out, sizeof out);
                return;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr = attributes(in.nodeid);
                reply(in, 0, &out, sizeof out);
                return;
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                // Every read reaches the server as asked: no cache, no read-ahead.
                if (in.opcode == FUSE_OPEN) out.open_flags = FOPEN_DIRECT_IO;
                reply(in, 0, &out, sizeof out);
                return;
            }
            case FUSE_READ:
            case FUSE_READDIR: {
                fuse_read_in read{};
                std::memcpy(&read, body, std::min(body_size, sizeof read));
                if (in.opcode == FUSE_READDIR) {
                    directory(in, read);
                    return;
                }
                const uint64_t end = std::min<uint64_t>(bytes.size(), read.offset + read.size);
                // A read starting at or past fail_from, with bytes still left, fails whole. One
                // starting before it is cut short at fail_from. For example, with 10000 bytes and
                // fail_from 4096, a read of 8192 at 0 returns 4096 bytes, and the next one at 4096
                // gets EIO. Reads at or past the end return nothing.
                if (read.offset >= fail_from && read.offset < end) {
                    reply(in, EIO);
                    return;
                }
                const uint64_t stop = std::min(end, fail_from);
                const size_t count = read.offset < stop ? size_t(stop - read.offset) : 0;
                // Clamping the offset keeps the pointer inside the buffer when count is 0.
                reply(in, 0, bytes.data() + std::min<uint64_t>(read.offset, bytes.size()), count);
                return;
            }
            case FUSE_STATFS: {
                fuse_statfs_out out{};
                out.st.bsize = 4096;
                out.st.frsize = 4096;
                out.st.namelen = 255;
                reply(in, 0, &out, sizeof out);
                return;
            }
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
            case FUSE_FLUSH:
            case FUSE_ACCESS:
            case FUSE_DESTROY:
                reply(in, 0);
                return;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                return;  // no answer is awaited
            default:
                // Any other opcode is answered as not supported.
                reply(in, ENOSYS);
                return;
        }
    }

    void serve() {
        // Room for a request header and more than the 128 KiB max_write announced at init.
        std::vector<char> request(FUSE_MIN_READ_BUFFER + 256 * 1024);
        for (;;) {
            pollfd waits[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A wake ends the loop even when a request is waiting too.
            if (waits[1].revents) return;
            const ssize_t n = ::read(fd, request.data(), request.size());
            if (n < 0) {
                // These errors are retried. Any other, such as the one after unmounting, ends the
                // thread.
                if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
                return;  // ENODEV: unmounted
            }
            // Reads shorter than a header are dropped.
            if (size_t(n) >= sizeof(fuse_in_header)) answer(request.data(), size_t(n));
        }
    }
};

FailingFile::FailingFile(const fs::path& source, const fs::path& folder, const std::string& name,
                         uint64_t fail_from)
    : m_server(std::make_unique<Server>()) {
    Server& s = *m_server;
    s.folder = folder;
    s.name = name;
    s.fail_from = fail_from;
    std::ifstream in(source, std::ios::binary);
    // A missing source leaves the file empty.
    s.bytes.assign(std::istreambuf_iterator<char>(in), {});
    std::error_code ec;
    // Errors are ignored here; a folder that can't be made makes the mount fail below.
    fs::create_directories(folder, ec);
    if (::pipe2(s.wake, O_CLOEXEC) != 0) {
        s.why = std::strerror(errno);
        return;
    }
    s.fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (s.fd >= 0) {
        // The options name the descriptor that serves the mount and the user and group that own
        // it.
        const std::string options = "fd=" + std::to_string(s.fd) + ",rootmode=40000,user_id=" +
                                    std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
        // A direct mount needs privilege. On failure the reason is kept, and fusermount is tried
        // next.
        if (::mount("qf-failing", folder.c_str(), "fuse.qf-failing", MS_NOSUID | MS_NODEV | MS_RDONLY,
                    options.c_str()) != 0) {
            s.why = std::string("mount: ") + std::strerror(errno);
            ::close(s.fd);
            s.fd = -1;
        }
    } else {
        s.why = std::string("/dev/fuse: ") + std::strerror(errno);
    }
    if (s.fd < 0) {
        s.fd = mount_through_fusermount(folder);
        // Returns unmounted, with why still holding the direct attempt's reason.
        if (s.fd < 0) return;
        ::fcntl(s.fd, F_SETFD, FD_CLOEXEC);
        // Decides which way the destructor unmounts.
        s.by_fusermount = true;
    }
    s.mounted = true;
    s.why.clear();
    // Starts only once mounted. The thread reads fd and wake through s until the destructor joins
    // it.
    s.thread = std::thread([&s] { s.serve(); });
}

// Unmounts first, then wakes and joins the thread, and closes fd only afterwards, so the thread
// never reads a closed descriptor.
FailingFile::~FailingFile() {
    Server& s = *m_server;
    if (s.mounted) {
        // Lazily: a descriptor the test still holds must not keep it mounted.
        if (s.by_fusermount) {
            run({"fusermount", "-u", "-z", s.folder.string()});
        } else {
            ::umount2(s.folder.c_str(), MNT_DETACH);
        }
        (void)::write(s.wake[1], "x", 1);
        s.thread.join();
    }
    if (s.fd >= 0) ::close(s.fd);
    // Ends still at -1, when pipe2 failed, are skipped.
    for (int end : s.wake) {
        if (end >= 0) ::close(end);
    }
}

bool FailingFile::mounted() const { return m_server->mounted; }

const std::string& FailingFile::why() const { return m_server->why; }

// Where the file appears while mounted() is true.
fs::path FailingFile::path() const { return m_server->folder / m_server->name; }

}  // namespace qf_test
