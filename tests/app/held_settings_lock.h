#pragma once
// Another process of the program holding the settings' lock (stopped, or
// stuck): a child process that takes "state.json.lock" and keeps it until
// let_go() or the end of the scope.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace app {

class HeldSettingsLock {
public:
    explicit HeldSettingsLock(const std::filesystem::path& lock) {
        int held[2], release[2];
        EXPECT_EQ(::pipe2(held, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
        m_child = ::fork();
        if (m_child == 0) {
            ::close(release[1]);  // its end of file is the parent's word to let go
            int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            (void)!::write(held[1], "h", 1);
            char c;
            (void)!::read(release[0], &c, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(held[1]);
        ::close(release[0]);
        m_release = release[1];
        char c = 0;
        EXPECT_EQ(::read(held[0], &c, 1), 1) << "the child did not take the lock";
        ::close(held[0]);
    }
    ~HeldSettingsLock() { let_go(); }
    HeldSettingsLock(const HeldSettingsLock&) = delete;
    HeldSettingsLock& operator=(const HeldSettingsLock&) = delete;

    void let_go() {
        if (m_child <= 0) return;
        ::close(m_release);
        ::waitpid(m_child, nullptr, 0);
        m_child = 0;
    }

private:
    pid_t m_child = 0;
    int m_release = -1;
};

}  // namespace app
