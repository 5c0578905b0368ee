#include "app/server/tls_connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace app {

using asio::ip::tcp;

namespace {

// OpenSSL's own socket BIO writes with write(), whose SIGPIPE would end the
// process when a client has gone; this one sends with MSG_NOSIGNAL.
int fd_of(BIO* bio) { return int(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int socket_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    while (true) {
        ssize_t n = ::send(fd_of(bio), data, size_t(length), MSG_NOSIGNAL);
        if (n >= 0) return int(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

int socket_read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    while (true) {
        ssize_t n = ::recv(fd_of(bio), data, size_t(length), 0);
        if (n >= 0) return int(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
}

long socket_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "media server socket");
        if (m) {
            BIO_meth_set_write(m, socket_write);
            BIO_meth_set_read(m, socket_read);
            BIO_meth_set_ctrl(m, socket_ctrl);
        }
        return m;
    }();
    return method;
}

}  // namespace

TlsConnection::TlsConnection(tcp::socket socket, SSL_CTX* context)
    : m_socket(std::move(socket)), m_ssl(SSL_new(context), SSL_free) {
    BIO* bio = socket_method() && m_ssl ? BIO_new(socket_method()) : nullptr;
    if (!bio) {
        m_ssl.reset();
        return;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(m_socket.native_handle())));
    BIO_set_init(bio, 1);
    SSL_set_bio(m_ssl.get(), bio, bio);  // the SSL owns it
    SSL_set_accept_state(m_ssl.get());
    // A write may end after some records (the socket is full) and go on
    // later from a buffer at another address.
    SSL_set_mode(m_ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A read takes what has arrived, not one record's header and then its body.
    SSL_set_read_ahead(m_ssl.get(), 1);
}

TlsConnection::~TlsConnection() = default;

template <class Call>
asio::awaitable<int> TlsConnection::until_done(Call call) {
    if (!m_ssl) co_return -1;
    while (true) {
        ERR_clear_error();
        int result = call(m_ssl.get());
        if (result > 0) co_return result;
        int error = SSL_get_error(m_ssl.get(), result);
        asio::error_code ec;
        if (error == SSL_ERROR_WANT_READ) {
            co_await m_socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        } else if (error == SSL_ERROR_WANT_WRITE) {
            co_await m_socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_return result;  // closed, or failed
        }
        if (ec) co_return -1;
    }
}

asio::awaitable<bool> TlsConnection::handshake() {
    co_return co_await until_done([](SSL* ssl) { return SSL_do_handshake(ssl); }) == 1;
}

asio::awaitable<size_t> TlsConnection::read_some(std::span<char> buffer) {
    int length = int(std::min<size_t>(buffer.size(), INT_MAX));
    int n = co_await until_done([&](SSL* ssl) { return SSL_read(ssl, buffer.data(), length); });
    co_return n > 0 ? size_t(n) : 0;
}

asio::awaitable<bool> TlsConnection::write(std::span<const char> bytes) {
    m_sending_since = std::chrono::steady_clock::now();
    bool sent = true;
    while (!bytes.empty()) {
        int length = int(std::min<size_t>(bytes.size(), INT_MAX));
        // Each call ends after a record (partial writes), which is progress.
        int n = co_await until_done([&](SSL* ssl) { return SSL_write(ssl, bytes.data(), length); });
        if (n <= 0) {
            sent = false;
            break;
        }
        m_sending_since = std::chrono::steady_clock::now();
        bytes = bytes.subspan(size_t(n));
    }
    m_sending_since.reset();
    co_return sent;
}

bool TlsConnection::has_unread_input() {
    if (m_ssl && SSL_has_pending(m_ssl.get())) return true;
    char byte;
    return ::recv(m_socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

asio::awaitable<void> TlsConnection::close_notify() {
    // 0: ours went out and the peer's has not come, which is not waited for.
    co_await until_done([](SSL* ssl) {
        int result = SSL_shutdown(ssl);
        return result == 0 ? 1 : result;
    });
}

}  // namespace app
