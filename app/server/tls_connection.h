#pragma once
// One TLS connection of the media server: OpenSSL reads and writes the
// non-blocking socket itself, and the connection's coroutine waits through
// asio for the socket to become ready. Records go straight from OpenSSL to
// the socket, as in nginx; a memory-pair stream (asio::ssl::stream) copies
// every byte twice more and measured two thirds of nginx's throughput.
// Used by one coroutine at a time (the connection's strand).

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace app {

class TlsConnection {
public:
    // Takes the accepted socket.
    TlsConnection(asio::ip::tcp::socket socket, SSL_CTX* context);
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;
    ~TlsConnection();

    asio::ip::tcp::socket& socket() { return m_socket; }

    // False when the peer goes or speaks no TLS we take.
    asio::awaitable<bool> handshake();
    // Bytes read into buffer; 0 when the peer closed or the connection failed.
    asio::awaitable<size_t> read_some(std::span<char> buffer);
    // All of bytes, or false when the connection failed.
    asio::awaitable<bool> write(std::span<const char> bytes);
    // Sends close_notify without waiting for the peer's.
    asio::awaitable<void> close_notify();

    // Whether input has arrived that nobody read yet (decrypted or not).
    bool has_unread_input();

    // While a write is under way: when it last got bytes out (its start
    // counts as progress); nothing between writes.
    std::optional<std::chrono::steady_clock::time_point> sending_since() const { return m_sending_since; }

private:
    // Runs an OpenSSL call until it no longer waits for the socket; its result.
    template <class Call>
    asio::awaitable<int> until_done(Call call);

    asio::ip::tcp::socket m_socket;
    std::unique_ptr<SSL, void (*)(SSL*)> m_ssl;
    std::optional<std::chrono::steady_clock::time_point> m_sending_since;
};

}  // namespace app
