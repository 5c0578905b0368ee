/*
 * Serves the stored content through a TestServer, writing the body of every answer as one-byte
 * chunks. serve() reads an optional Range header, writes a 200 or 206 head, and sends the body
 * through send_chunks(). When m_held_after is set, it sends that many bytes, then blocks on
 * m_changed until release() sets m_released under m_mutex, then sends the rest and the closing
 * zero-length chunk.
 */
#include "support/byte_chunk_storage.h"

#include <algorithm>
#include <cstdio>

namespace qf_test {

// The handler calls serve() through this, so it relies on m_content and m_mutex, which are
// declared before m_server and therefore built before it.
ByteChunkStorage::ByteChunkStorage(std::string content, uint64_t held_after)
    : m_content(std::move(content)), m_held_after(held_after),
      m_server([this](const TestRequest& r, TestConnection& c) { return serve(r, c); }) {}

void ByteChunkStorage::release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

bool ByteChunkStorage::serve(const TestRequest& request, TestConnection& connection) {
    const uint64_t size = m_content.size();
    // With no Range header, start 0 and end size-1 cover the whole content under a 200.
    uint64_t start = 0, end = size - 1;
    std::string head = "HTTP/1.1 200 X\r\n";
    if (auto range = request.header("Range")) {
        // "bytes=a-b" or "bytes=a-"
        if (std::sscanf(range->c_str(), "bytes=%lu-%lu", &start, &end) < 1) start = 0;
        // When the header gives only a start, end keeps size-1. For example, 100 bytes with
        // "bytes=10-" give start 10 and end 99, which is a 90-byte body.
        end = std::min(end, size - 1);
        head = "HTTP/1.1 206 X\r\nContent-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
               std::to_string(size) + "\r\n";
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    if (!connection.write(head)) return false;
    // Straight from the content: many answers at once copy nothing.
    std::string_view body = std::string_view(m_content).substr(start, end - start + 1);
    // With held_after 5 and a 3-byte body, first is 3, so the whole body goes out before the wait.
    const size_t first = std::min<size_t>(m_held_after, body.size());
    if (first > 0) {
        if (!send_chunks(connection, body.substr(0, first))) return false;
        std::unique_lock lock(m_mutex);
        // The predicate checks the flag first, so once release() has run, every later answer
        // passes straight through.
        m_changed.wait(lock, [&] { return m_released; });
    }
    return send_chunks(connection, body.substr(first)) && connection.write("0\r\n\r\n");
}

// Written some thousand chunks at a time, so the server's own memory stays small.
bool ByteChunkStorage::send_chunks(TestConnection& connection, std::string_view body) {
    constexpr size_t step = 4096;
    std::string out;
    // Each byte takes six bytes of output ("1\r\n", the byte, "\r\n"), so a 4096-byte step fills
    // 24576 bytes.
    out.reserve(step * 6);
    while (!body.empty()) {
        out.clear();
        for (char byte : body.substr(0, step)) {
            out += "1\r\n";
            out += byte;
            out += "\r\n";
        }
        // min lets the last, shorter piece empty the view and end the loop.
        body.remove_prefix(std::min(step, body.size()));
        if (!connection.write(out)) return false;
    }
    return true;
}

}  // namespace qf_test
