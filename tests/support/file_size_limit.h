#pragma once
// Files may grow to no more than a few bytes while it lives: a longer write
// fails with EFBIG ("File too large") instead of ending the process.

#include <sys/resource.h>

#include <csignal>

namespace qf_test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : m_was(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit tight = m_saved;
        tight.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &tight);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_was);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_was)(int);
};

}  // namespace qf_test
