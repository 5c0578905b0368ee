#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qf_test {
namespace {

// Compares header names without regard to case. The cast to unsigned char keeps bytes above 127
// out of tolower's undefined negative range.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> TestRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

// Counts repeated headers; for example, two Content-Length lines give 2.
int TestRequest::count(std::string_view name) const {
    int n = 0;
    for (const auto& [key, value] : headers) n += same_name(key, name);
    return n;
}

// Reads until the buffer holds a blank line, then parses the head and leaves any later bytes in
// m_buffer for read().
std::optional<TestRequest> TestConnection::read_request() {
    for (;;) {
        size_t end = m_buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 4);
            TestRequest request;
            size_t line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            // For "GET /a HTTP/1.1", a is 3 and b is 6, which gives method "GET", target "/a" and
            // version "HTTP/1.1". Using rfind keeps any spaces inside the target.
            size_t a = first.find(' '), b = first.rfind(' ');
            request.method = first.substr(0, a);
            request.target = first.substr(a + 1, b - a - 1);
            request.version = first.substr(b + 1);
            // Each later line becomes a name/value pair. The name is kept as sent, and only the
            // spaces at the start of the value are stripped.
            while (line_end != std::string::npos) {
                size_t next = head.find("\r\n", line_end + 2);
                std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
                size_t colon = line.find(':');
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                request.headers.emplace_back(line.substr(0, colon), value);
                line_end = next;
            }
            return request;
        }
        char chunk[65536];
        ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // A closed or failed stream ends the request, and a half-received head is dropped.
        if (n <= 0) return std::nullopt;
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}

// Uses buffered bytes first, then receives at most 1 MiB per call until size is reached or the
// stream ends.
std::string TestConnection::read(size_t size) {
    std::string out;
    size_t take = std::min(size, m_buffer.size());
    out = m_buffer.substr(0, take);
    m_buffer.erase(0, take);
    while (out.size() < size) {
        std::string chunk(std::min<size_t>(size - out.size(), 1 << 20), '\0');
        ssize_t n = ::recv(m_fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(chunk.data(), static_cast<size_t>(n));
    }
    return out;
}

bool TestConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE.
        ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void TestConnection::wait_peer_gone() {
    // Polls in 50 ms slices so that a server stop is noticed.
    while (!m_stopping) {
        pollfd p{m_fd, POLLRDHUP, 0};
        int n = ::poll(&p, 1, 50);
        if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
}

bool TestConnection::wait_peer_gone_for(std::chrono::milliseconds time) {
    pollfd p{m_fd, POLLRDHUP, 0};
    int n = ::poll(&p, 1, int(time.count()));
    // Also returns true when the server is stopping, even if the peer is still connected.
    return m_stopping || (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

// Only shuts the socket down; the server's destructor closes the descriptor.
void TestConnection::close_now() { ::shutdown(m_fd, SHUT_RDWR); }

TestServer::TestServer(Handler handler) : m_handler(std::move(handler)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    address.sin_port = 0;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 64) != 0)
        throw std::runtime_error("test server: bind");
    socklen_t length = sizeof address;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
    m_stopping = true;
    ::shutdown(m_listen, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listen);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // Shutting down each socket wakes recv calls that are blocked in connection threads.
        for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
        threads.swap(m_threads);
    }
    for (auto& thread : threads) thread.join();
    // Descriptors are closed only after every thread is joined, so no thread can still be using
    // one of them.
    std::lock_guard lock(m_mutex);
    for (int fd : m_fds) ::close(fd);
}

std::string TestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

void TestServer::accept_loop() {
    while (!m_stopping) {
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (m_stopping) return;
            continue;
        }
        std::lock_guard lock(m_mutex);
        // This check runs under the same lock as the destructor's swap, so a thread started after
        // the swap would never be joined.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd] {
            TestConnection connection(fd, m_stopping);
            while (!m_stopping) {
                auto request = connection.read_request();
                if (!request || !m_handler(*request, connection)) break;
            }
            ::shutdown(fd, SHUT_RDWR);
            // The descriptor is closed by the server's end so that shutdown never hits a reused number.
        });
    }
}

std::string answer(int status, std::string_view body, std::string_view extra_headers) {
    // Every entry in extra_headers must end with \r\n, because Content-Length is appended directly
    // after them.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    out += extra_headers;
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace qf_test
