#pragma once
// A media server on a loopback port for the tests of this program, and a
// small TLS client that talks HTTP/1.1 to it, trusting only the server's own
// certificate for 127.0.0.1, as the web view does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/server/media_base.h"
#include "app/server/media_server.h"
#include "app/server/media_tls.h"

namespace app {

inline constexpr const char* cors =
    "Access-Control-Allow-Origin: https://site.test\r\n"
    "Access-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n";

// Short enough for a test to see an idle connection or a stalled reader closed.
inline constexpr MediaServerTimes test_times{
    .head = std::chrono::seconds(5), .send = std::chrono::seconds(2), .drain = std::chrono::seconds(5)};

// One server at a time: the base cell holds one listener.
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
        spawn_media_listener_task(io, blocking, "https://site.test", test_times);
        runner = std::thread([this] { io.run(); });
        for (int i = 0; i < 10000 && base.empty(); ++i) {
            base = media_base();
            if (base.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // "https://127.0.0.1:{port}/{token}/"
        size_t colon = base.find(':', 6);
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

// A plain TCP connection to the server; a receive buffer of that many bytes when given.
inline int connect_to_server(int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};  // a hung server fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Trusts the media server's certificate for 127.0.0.1 and nothing else.
inline SSL_CTX* client_context() {
    static SSL_CTX* context = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        std::string pem = media_certificate_pem().value();
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(c), cert);
        X509_free(cert);
        BIO_free(bio);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(c), "127.0.0.1");
        return c;
    }();
    return context;
}

// A TLS connection to the server; closes itself.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;

    explicit Connection(int receive_buffer = 0) : fd(connect_to_server(receive_buffer)), ssl(SSL_new(client_context())) {
        SSL_set_fd(ssl, fd);
        EXPECT_EQ(SSL_connect(ssl), 1) << "TLS handshake";
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        SSL_free(ssl);
        ::close(fd);
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // close_notify, then the end of the sending side.
    void end_sending() {
        SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
    }
    // Up to limit bytes of what the server sends; fewer when it closes first.
    std::string read(size_t limit) {
        std::string reply;
        char buffer[65536];
        while (reply.size() < limit) {
            int n = SSL_read(ssl, buffer, static_cast<int>(std::min(sizeof buffer, limit - reply.size())));
            if (n <= 0) break;
            reply.append(buffer, static_cast<size_t>(n));
        }
        return reply;
    }
    // Everything the server sends until it closes (or resets) the connection.
    std::string read_to_end() { return read(SIZE_MAX); }
};

// Sends the pieces one record each, optionally ends the sending side, reads the reply.
inline std::string exchange(const std::vector<std::string>& pieces, bool end_sending = false) {
    Connection c;
    for (const auto& piece : pieces) c.send(piece);
    if (end_sending) c.end_sending();
    return c.read_to_end();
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
