#pragma once
// A media server on a loopback port for the tests of this program, and plain
// socket helpers that talk HTTP/1.1 to it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/server/media_base.h"
#include "app/server/media_server.h"

namespace app {

inline constexpr const char* cors =
    "Access-Control-Allow-Origin: https://site.test\r\n"
    "Access-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n";

// One server for the whole program: the base cell holds one listener.
struct Server {
    asio::io_context io;
    asio::thread_pool blocking{2};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread runner;
    std::string base;
    uint16_t port = 0;
    std::string token;

    Server() {
        set_media_base("");
        work.emplace(io.get_executor());
        spawn_media_listener_task(io, blocking, "https://site.test");
        runner = std::thread([this] { io.run(); });
        for (int i = 0; i < 10000 && base.empty(); ++i) {
            base = media_base();
            if (base.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // "http://127.0.0.1:{port}/{token}/"
        size_t colon = base.find(':', 5);
        size_t slash = base.find('/', colon);
        port = static_cast<uint16_t>(std::stoi(base.substr(colon + 1, slash - colon - 1)));
        token = base.substr(slash + 1, base.size() - slash - 2);
    }
    ~Server() {
        work.reset();
        io.stop();
        runner.join();
        blocking.join();
    }
};

inline Server* server = nullptr;

inline int connect_to_server() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};  // a hung server fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Everything the server sends until it closes (or resets) the connection.
inline std::string read_to_end(int fd) {
    std::string reply;
    char buffer[65536];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    return reply;
}

// Sends the pieces one write each, optionally ends the sending side, reads the reply.
inline std::string exchange(const std::vector<std::string>& pieces, bool end_sending = false) {
    int fd = connect_to_server();
    for (const auto& piece : pieces) send_all(fd, piece);
    if (end_sending) ::shutdown(fd, SHUT_WR);
    std::string reply = read_to_end(fd);
    ::close(fd);
    return reply;
}

inline std::string get(const std::string& target, const std::string& extra_headers = "",
                const std::string& method = "GET") {
    return exchange({method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n"});
}

inline std::string text_reply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + cors + "Content-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace app
