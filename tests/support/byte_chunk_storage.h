#pragma once
// A storage on 127.0.0.1 that cuts its answers as finely as HTTP allows: the
// body of every answer in chunked encoding, one byte a chunk ("1\r\nX\r\n").
// A ranged GET gets 206 with its range, one without a range the whole
// content with 200. With `held_after`, each answer stops after that many
// bytes of its body until release().

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "support/test_server.h"

namespace qf_test {

class ByteChunkStorage {
public:
    explicit ByteChunkStorage(std::string content, uint64_t held_after = 0);
    ~ByteChunkStorage() { release(); }  // before the server stops: it waits for its handlers
    ByteChunkStorage(const ByteChunkStorage&) = delete;
    ByteChunkStorage& operator=(const ByteChunkStorage&) = delete;

    std::string url() const { return m_server.url("/file.bin"); }
    void release();

private:
    bool serve(const TestRequest& request, TestConnection& connection);
    bool send_chunks(TestConnection& connection, std::string_view body);

    const std::string m_content;
    const uint64_t m_held_after;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;  // guarded by m_mutex
    TestServer m_server;      // last: stops before the rest goes
};

}  // namespace qf_test
