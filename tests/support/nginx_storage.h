#pragma once
// Debian's nginx as a storage server for transfer tests: WebDAV PUT below
// "/up/" and plain files (with ranges) below "/", on a free port of
// 127.0.0.1, in a folder of the test's. Started by the constructor, stopped
// by the destructor. nginx checks a request's framing as real storage does.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qf_test {

class NginxStorage {
public:
    // Serves root/www; throws when nginx does not start.
    explicit NginxStorage(const std::filesystem::path& root);
    ~NginxStorage();
    NginxStorage(const NginxStorage&) = delete;
    NginxStorage& operator=(const NginxStorage&) = delete;

    std::string url(std::string_view path) const;
    // Where a file served or stored under path lies.
    std::filesystem::path file(std::string_view path) const;

private:
    std::filesystem::path m_root;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace qf_test
