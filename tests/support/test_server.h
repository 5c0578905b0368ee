#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for transfer tests: each connection
// runs on its own thread and hands every request to the test's handler, which
// answers with raw bytes and may stall, close early or answer before reading
// the body.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qf_test {

struct TestRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(std::string_view name) const;  // first match, any case
    int count(std::string_view name) const;
};

class TestConnection {
public:
    TestConnection(int fd, const std::atomic<bool>& stopping) : m_fd(fd), m_stopping(stopping) {}
    std::optional<TestRequest> read_request();
    // Reads up to size bytes of the body; fewer only at the end of the stream.
    std::string read(size_t size);
    bool write(std::string_view bytes);
    // Blocks until the peer closes the connection or the server stops.
    void wait_peer_gone();
    // The same for at most `time`; true when the peer is gone.
    bool wait_peer_gone_for(std::chrono::milliseconds time);
    void close_now();

private:
    int m_fd;
    const std::atomic<bool>& m_stopping;
    std::string m_buffer;
};

// Returns true to keep the connection open for the next request.
using Handler = std::function<bool(const TestRequest&, TestConnection&)>;

class TestServer {
public:
    explicit TestServer(Handler handler);
    ~TestServer();
    uint16_t port() const { return m_port; }
    std::string url(std::string_view path) const;
    bool stopping() const { return m_stopping; }

private:
    void accept_loop();

    Handler m_handler;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;  // guarded by m_mutex
    std::vector<int> m_fds;              // guarded by m_mutex
};

// "HTTP/1.1 {status} X\r\n" + headers + "Content-Length" + body.
std::string answer(int status, std::string_view body = {}, std::string_view extra_headers = {});

}  // namespace qf_test
