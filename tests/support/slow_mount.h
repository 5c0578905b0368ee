#pragma once
// A share of a test's own: a backing folder mounted through the tests' FUSE
// file system (qf_slow_fs), which can read or write slowly, hang every call
// while a switch file exists, refuse links and renames over a name, or let
// files grow only by writing, up to a limit (FAT through FUSE). Where it can't
// be mounted (no FUSE in a container, the program not built), mounted() is
// false and why_not() says so: the test skips.
//
// Needs QF_SLOW_FS, the program's path, from the build.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qf_test {

struct SlowMountOptions {
    double rate = 0;  // bytes a second for all reads together; 0: no limit
    double write_rate = 0;  // the same for writes
    int64_t grow_limit = -1;  // files grow only by writes, up to this many bytes (EPERM past it); -1: no limit
    bool hang_switch = false;  // hang() and unhang() work
    bool no_link = false;
    bool no_replace_rename = false;
};

class SlowMount {
public:
    // backing: a folder the mount shows; folder: where it is mounted (made when missing).
    SlowMount(const std::filesystem::path& backing, const std::filesystem::path& folder,
              SlowMountOptions options = {})
        : m_folder(folder), m_hang_file(folder.string() + ".hang") {
        std::filesystem::create_directories(backing);
        std::filesystem::create_directories(folder);
        std::vector<std::string> args = {QF_SLOW_FS, backing.string(), folder.string()};
        if (options.rate > 0) args.insert(args.end(), {"--rate", std::to_string(options.rate)});
        if (options.write_rate > 0) args.insert(args.end(), {"--write-rate", std::to_string(options.write_rate)});
        if (options.grow_limit >= 0)
            args.insert(args.end(), {"--grow-by-writing-to", std::to_string(options.grow_limit)});
        if (options.hang_switch) args.insert(args.end(), {"--hang-while", m_hang_file});
        if (options.no_link) args.push_back("--no-link");
        if (options.no_replace_rename) args.push_back("--no-replace-rename");
        if (::access(QF_SLOW_FS, X_OK) != 0) {
            m_why_not = "the tests' FUSE file system was not built";
            return;
        }
        struct stat above {};
        ::stat(folder.c_str(), &above);
        m_child = ::fork();
        if (m_child == 0) {
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            const int null_fd = ::open("/dev/null", O_WRONLY);
            if (null_fd >= 0) ::dup2(null_fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Mounted once the folder stands on another device.
        for (int i = 0; i < 500; ++i) {
            struct stat now {};
            if (::stat(folder.c_str(), &now) == 0 && now.st_dev != above.st_dev) {
                m_mounted = true;
                return;
            }
            int status = 0;
            if (::waitpid(m_child, &status, WNOHANG) == m_child) {
                m_child = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_why_not = "mounting through FUSE is not allowed here";
    }

    // Lazily: a file still open on the share must not keep the folder mounted.
    ~SlowMount() {
        unhang();
        if (m_mounted) (void)std::system(("fusermount -u -z '" + m_folder.string() + "' >/dev/null 2>&1").c_str());
        if (m_child > 0) {
            ::kill(m_child, SIGTERM);
            ::waitpid(m_child, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove(m_hang_file + ".held", ignored);
    }
    SlowMount(const SlowMount&) = delete;
    SlowMount& operator=(const SlowMount&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& why_not() const { return m_why_not; }
    const std::filesystem::path& root() const { return m_folder; }

    // Ends its FUSE server, as one that crashed: every call on the share
    // fails ("Transport endpoint is not connected") until it is unmounted.
    void end_server() {
        if (m_child <= 0) return;
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
        m_child = -1;
    }

    // Every call on the share waits from now until unhang() (needs hang_switch).
    void hang() { std::ofstream(m_hang_file).put('1'); }
    void unhang() {
        std::error_code ignored;
        std::filesystem::remove(m_hang_file, ignored);
    }
    // Calls that wait for unhang() now.
    int held_calls() const {
        std::ifstream told(m_hang_file + ".held");
        int held = 0;
        told >> held;
        return held;
    }

private:
    std::filesystem::path m_folder;
    std::string m_hang_file;
    pid_t m_child = -1;
    bool m_mounted = false;
    std::string m_why_not;
};

}  // namespace qf_test
