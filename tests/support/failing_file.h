#pragma once
// A file whose reads fail with EIO from a given byte on, as a bad sector of a
// card leaves it: the bytes of another file served through FUSE (the kernel's
// own protocol, no library). Mounting needs /dev/fuse and root, or fusermount;
// where neither works the file is not there and why() says so.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qf_test {

class FailingFile {
public:
    // Serves `source` as `folder`/`name`; a read from byte `fail_from` on fails,
    // and one that runs into it stops short there.
    FailingFile(const std::filesystem::path& source, const std::filesystem::path& folder, const std::string& name,
                uint64_t fail_from);
    ~FailingFile();
    FailingFile(const FailingFile&) = delete;
    FailingFile& operator=(const FailingFile&) = delete;

    bool mounted() const;
    const std::string& why() const;  // why it could not be mounted
    std::filesystem::path path() const;

    struct Server;

private:
    std::unique_ptr<Server> m_server;
};

}  // namespace qf_test
