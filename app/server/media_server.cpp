#include "app/server/media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <type_traits>

#include "app/server/answers.h"
#include "app/server/file_routes.h"
#include "app/server/media_base.h"
#include "app/server/random_key.h"
#include "app/server/request.h"
#include "app/server/stream_routes.h"

namespace app {

namespace {

using asio::ip::tcp;

constexpr size_t read_chunk_bytes = 2048;
constexpr size_t body_chunk_bytes = 1 << 20;

// Runs f on the blocking pool; the caller resumes on its own executor.
template <class F>
auto on_blocking_pool(asio::thread_pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        pool, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
        asio::use_awaitable);
}

// Owns the text across the write; false when the peer is gone.
asio::awaitable<bool> send(tcp::socket& socket, std::string text) {
    asio::error_code ec;
    co_await asio::async_write(socket, asio::buffer(text),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

struct Answering {
    tcp::socket& socket;
    asio::thread_pool& blocking;
    const MediaRequest& request;
    std::string cors;
};

asio::awaitable<void> serve_file(Answering& at, std::string path) {
    std::optional<ServedFile> file =
        co_await on_blocking_pool(at.blocking, [&path] { return ServedFile::open(path); });
    if (!file) {
        co_await send(at.socket, text_answer("404 Not Found", "that clip isn't where it was", at.cors));
        co_return;
    }
    std::optional<AnsweredRange> range = answered_range(at.request.range, file->size());
    if (!range) {
        co_await send(at.socket, range_refused_answer(file->size(), at.cors));
        co_return;
    }
    FileHead head{range->partial, mime_for_path(path), range->first, range->last, range->length,
                  file->size()};
    if (!co_await send(at.socket, file_head(head, at.cors))) co_return;
    if (at.request.method == "HEAD" || range->length == 0) co_return;

    // The body goes from the page cache to the socket in order, at most 1 MiB
    // per step on the blocking pool; a full socket is awaited here, so a slow
    // client holds no worker.
    int socket_fd = at.socket.native_handle();
    uint64_t offset = range->first;
    uint64_t remaining = range->length;
    while (remaining > 0) {
        size_t count = static_cast<size_t>(std::min<uint64_t>(remaining, body_chunk_bytes));
        std::optional<size_t> sent = co_await on_blocking_pool(
            at.blocking, [&file, socket_fd, offset, count] { return file->send_to(socket_fd, offset, count); });
        if (!sent) co_return;
        offset += *sent;
        remaining -= *sent;
        if (*sent < count) {
            asio::error_code ec;
            co_await at.socket.async_wait(tcp::socket::wait_write,
                                          asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }
}

asio::awaitable<void> serve_project_clip(Answering& at, ProjectClipRoute route) {
    std::optional<std::string> path = co_await on_blocking_pool(
        at.blocking, [&route] { return project_clip_path(route.project, route.index); });
    if (!path) {
        co_await send(at.socket, text_answer("404 Not Found", "no such clip", at.cors));
        co_return;
    }
    co_await serve_file(at, std::move(*path));
}

asio::awaitable<void> serve_stream(Answering& at, const StreamRoute& route) {
    StreamAnswer answer = co_await stream_route_answer(route, at.request.method, at.cors);
    if (!co_await send(at.socket, std::move(answer.head))) co_return;
    if (!answer.body.empty()) co_await send(at.socket, std::move(answer.body));
}

asio::awaitable<void> answer(Answering& at, std::string_view token) {
    const std::string& method = at.request.method;
    if (method == "OPTIONS") {
        co_await send(at.socket, preflight_answer(at.cors));
        co_return;
    }
    if (method != "GET" && method != "HEAD") {
        co_await send(at.socket, text_answer("405 Method Not Allowed", "read only", at.cors));
        co_return;
    }
    MediaRoute route = route_target(at.request.path, token);
    if (auto* stream = std::get_if<StreamRoute>(&route)) {
        co_await serve_stream(at, *stream);
    } else if (auto* served = std::get_if<ServedFileRoute>(&route)) {
        co_await serve_file(at, std::move(served->path));
    } else if (auto* clip = std::get_if<ProjectClipRoute>(&route)) {
        co_await serve_project_clip(at, std::move(*clip));
    } else {
        co_await send(at.socket, text_answer("404 Not Found", "no such clip", at.cors));
    }
}

// One request, then the connection closes; a bad or unfinished head gets no answer.
asio::awaitable<void> serve_media_connection(tcp::socket socket, asio::thread_pool& blocking,
                                             std::string token, std::string site_origin) {
    std::string head;
    head.reserve(read_chunk_bytes);
    std::array<char, read_chunk_bytes> chunk;
    size_t head_end = 0;
    while (true) {
        asio::error_code ec;
        size_t n = co_await socket.async_read_some(asio::buffer(chunk),
                                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) co_return;
        head.append(chunk.data(), n);
        if (auto end = find_head_end(head)) {
            head_end = *end;
            break;
        }
        if (head.size() > max_head_bytes) co_return;
    }
    MediaRequest request = parse_request_head(std::string_view(head).substr(0, head_end));
    Answering at{socket, blocking, request, cors_block(site_origin)};
    co_await answer(at, token);
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// A listening socket closed on exec, or -1.
int open_listener(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;  // the system picks
    socklen_t length = sizeof address;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

asio::awaitable<void> run_media_server(asio::thread_pool& blocking, std::string site_origin) {
    auto executor = co_await asio::this_coro::executor;
    uint16_t port = 0;
    int fd = open_listener(port);
    if (fd < 0) co_return;
    tcp::acceptor acceptor(executor);
    asio::error_code ec;
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return;
    }
    std::string token = new_random_key();
    set_media_base(fmt::format("http://127.0.0.1:{}/{}/", port, token));

    asio::steady_timer pause(executor);
    while (true) {
        co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;  // the run time is closing
        // accept4 so the stream is closed on exec from its first moment.
        int stream = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (stream < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: wait a moment instead of spinning on the ready listener.
                pause.expires_after(std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            continue;
        }
        tcp::socket socket(executor);
        socket.assign(tcp::v4(), stream, ec);
        if (ec) {
            ::close(stream);
            continue;
        }
        asio::co_spawn(executor, serve_media_connection(std::move(socket), blocking, token, site_origin),
                       asio::detached);
    }
}

}  // namespace

void spawn_media_listener_task(asio::io_context& io, asio::thread_pool& blocking,
                               std::string site_origin) {
    asio::co_spawn(io, run_media_server(blocking, std::move(site_origin)), asio::detached);
}

}  // namespace app
