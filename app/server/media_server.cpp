#include "app/server/media_server.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <asio.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/server/answers.h"
#include "app/server/file_routes.h"
#include "app/server/media_base.h"
#include "app/server/media_tls.h"
#include "app/server/random_key.h"
#include "app/server/request.h"
#include "app/server/stream_routes.h"
#include "app/server/tls_connection.h"
#include "platform/open_files.h"

namespace app {

namespace {

using asio::ip::tcp;

constexpr size_t read_chunk_bytes = 2048;
// Small enough that many stalled readers cost little, large enough for
// whole TLS records and few file reads.
constexpr size_t body_chunk_bytes = 64 << 10;
constexpr size_t drain_chunk_bytes = 16384;

// Body buffers of finished answers wait here for the next ones: a fresh
// buffer for every answer costs page faults, as the allocator gives freed
// heap back to the system. A few are kept, so idle memory stays small.
class BufferShelf {
public:
    using Buffer = std::unique_ptr<char[]>;
    Buffer take() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                Buffer buffer = std::move(m_free.back());
                m_free.pop_back();
                return buffer;
            }
        }
        return std::make_unique_for_overwrite<char[]>(body_chunk_bytes);
    }
    void give(Buffer buffer) {
        std::lock_guard lock(m_mutex);
        if (buffer && m_free.size() < kept) m_free.push_back(std::move(buffer));
    }

private:
    static constexpr size_t kept = 8;
    std::mutex m_mutex;
    std::vector<Buffer> m_free;
};

BufferShelf& body_buffers() {
    static BufferShelf* shelf = new BufferShelf;  // outlives every connection
    return *shelf;
}

// What every connection of one listener shares; lives as long as the listener.
struct Listener {
    asio::thread_pool& blocking;
    SSL_CTX* tls;
    std::string token;
    std::string site_origin;
    MediaServerTimes times;
};

// Runs f on the blocking pool; the caller resumes on its own executor.
template <class F>
auto on_blocking_pool(asio::thread_pool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        pool, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
        asio::use_awaitable);
}

// When it fires, the connection's socket is shut down both ways: a pending
// read or write ends at once, and so does every later one. Runs on the
// connection's strand, like the connection itself.
class Deadline {
public:
    Deadline(const asio::any_io_executor& executor, tcp::socket& socket)
        : m_timer(executor), m_socket(socket), m_alive(std::make_shared<bool>(true)) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { *m_alive = false; }

    void arm(std::chrono::milliseconds after) {
        m_timer.expires_after(after);
        m_timer.async_wait([this, alive = m_alive](asio::error_code ec) {
            if (!ec && *alive) close();
        });
    }
    // Fires once the stream's write has made no progress for limit; time
    // between writes (reading the file, waiting for a segment) never counts.
    void arm_stall(std::chrono::milliseconds limit, const TlsConnection& stream) {
        auto since = stream.sending_since();
        m_timer.expires_at(since ? *since + limit : std::chrono::steady_clock::now() + limit);
        m_timer.async_wait([this, alive = m_alive, limit, &stream](asio::error_code ec) {
            if (ec || !*alive) return;
            auto since = stream.sending_since();
            if (since && std::chrono::steady_clock::now() - *since >= limit) {
                close();
            } else {
                arm_stall(limit, stream);
            }
        });
    }
    void disarm() { m_timer.cancel(); }

private:
    void close() {
        asio::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.cancel(ignored);
    }

    asio::steady_timer m_timer;
    tcp::socket& m_socket;
    std::shared_ptr<bool> m_alive;  // false once the connection is gone
};

struct Answering {
    TlsConnection& stream;
    asio::thread_pool& blocking;
    const MediaRequest& request;
    std::string cors;
    bool head_sent = false;  // a failure after this ends the connection
};

// False when the peer is gone.
asio::awaitable<bool> send(Answering& at, std::span<const char> bytes) { co_return co_await at.stream.write(bytes); }

// A head, or a whole text answer; owns the text across the write.
asio::awaitable<bool> send_head(Answering& at, std::string text) {
    at.head_sent = true;
    co_return co_await send(at, text);
}

// While a body goes out, full segments only; the rest leaves when it ends.
class Corked {
public:
    explicit Corked(tcp::socket& socket) : m_fd(socket.native_handle()) { set(1); }
    ~Corked() { set(0); }

private:
    void set(int on) { ::setsockopt(m_fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    int m_fd;
};

// An answer's head and body gathered in the connection's one body buffer,
// so that records leave full: small pieces are copied in, large ones go out
// as they are. Made before the head, so that running out of memory still
// gets an answer; left unfilled, as every byte is written before it is sent.
class BodyWriter {
public:
    explicit BodyWriter(Answering& at)
        : m_at(at), m_buffer(body_buffers().take()), m_corked(at.stream.socket()) {}
    ~BodyWriter() { body_buffers().give(std::move(m_buffer)); }
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;

    // The head, which goes out with the body's first bytes; owns the text.
    asio::awaitable<bool> head(std::string text) {
        m_at.head_sent = true;
        co_return co_await put(text);
    }
    // The free part of the buffer, for filling in place with commit.
    std::span<char> room() { return {m_buffer.get() + m_used, body_chunk_bytes - m_used}; }
    void commit(size_t n) { m_used += n; }

    // False when the peer is gone.
    asio::awaitable<bool> put(std::span<const char> bytes) {
        while (!bytes.empty()) {
            if (m_used == 0 && bytes.size() >= body_chunk_bytes) co_return co_await send(m_at, bytes);
            size_t n = std::min(bytes.size(), body_chunk_bytes - m_used);
            std::memcpy(m_buffer.get() + m_used, bytes.data(), n);
            m_used += n;
            bytes = bytes.subspan(n);
            if (m_used == body_chunk_bytes && !co_await flush()) co_return false;
        }
        co_return true;
    }
    asio::awaitable<bool> flush() {
        size_t used = std::exchange(m_used, 0);
        co_return used == 0 || co_await send(m_at, std::span<const char>(m_buffer.get(), used));
    }

private:
    Answering& m_at;
    std::unique_ptr<char[]> m_buffer;
    size_t m_used = 0;
    Corked m_corked;
};

// Reads exactly chunk.size() bytes from offset: what the page cache holds at
// once, the rest on the blocking pool, as a disk read may take long.
asio::awaitable<bool> read_file_chunk(Answering& at, ServedFile& file, uint64_t offset, std::span<char> chunk) {
    size_t cached = file.read_cached(offset, chunk);
    if (cached == chunk.size()) co_return true;
    co_return co_await on_blocking_pool(at.blocking, [&file, offset = offset + cached, rest = chunk.subspan(cached)] {
        return file.read_at(offset, rest);
    });
}

asio::awaitable<void> serve_file(Answering& at, std::string path) {
    // At once when nothing can wait, else on the blocking pool.
    std::optional<ServedFile> file = ServedFile::open_cached(path);
    if (!file) file = co_await on_blocking_pool(at.blocking, [&path] { return ServedFile::open(path); });
    if (!file) {
        co_await send_head(at, text_answer("404 Not Found", "that clip isn't where it was", at.cors));
        co_return;
    }
    std::optional<AnsweredRange> range =
        answered_range(at.request.if_range ? std::nullopt : at.request.range, file->size());
    if (!range) {
        co_await send_head(at, range_refused_answer(file->size(), at.cors));
        co_return;
    }
    FileHead head{range->partial, mime_for_path(path), range->first, range->last, range->length,
                  file->size()};
    if (at.request.method == "HEAD" || range->length == 0) {
        co_await send_head(at, file_head(head, at.cors));
        co_return;
    }
    BodyWriter body(at);
    if (!co_await body.head(file_head(head, at.cors))) co_return;

    // The file is read in order, one buffer at a time, and encrypted as it
    // is written; a slow client holds no worker.
    uint64_t offset = range->first;
    uint64_t remaining = range->length;
    while (remaining > 0) {
        std::span<char> chunk = body.room();
        chunk = chunk.first(size_t(std::min<uint64_t>(remaining, chunk.size())));
        if (!co_await read_file_chunk(at, *file, offset, chunk)) co_return;
        body.commit(chunk.size());
        if (!co_await body.flush()) co_return;
        offset += chunk.size();
        remaining -= chunk.size();
    }
}

asio::awaitable<void> serve_project_clip(Answering& at, ProjectClipRoute route) {
    std::optional<std::string> path = co_await on_blocking_pool(
        at.blocking, [&route] { return project_clip_path(route.project, route.index); });
    if (!path) {
        co_await send_head(at, text_answer("404 Not Found", "no such clip", at.cors));
        co_return;
    }
    co_await serve_file(at, std::move(*path));
}

asio::awaitable<void> serve_stream(Answering& at, const StreamRoute& route) {
    StreamAnswer answer = co_await stream_route_answer(route, at.request.method, at.cors);
    if (answer.body.empty()) {
        co_await send_head(at, std::move(answer.head));
        co_return;
    }
    BodyWriter body(at);
    if (!co_await body.head(std::move(answer.head))) co_return;
    // Each piece is freed once written: a slow client holds less and less.
    for (Bytes& piece : answer.body) {
        if (!co_await body.put(std::span(reinterpret_cast<const char*>(piece.data()), piece.size()))) co_return;
        Bytes().swap(piece);
    }
    co_await body.flush();
}

asio::awaitable<void> answer(Answering& at, std::string_view token) {
    const std::string& method = at.request.method;
    // RFC 9112 lets a server refuse obsolete line folding or unfold it; taking
    // the folded line as a header of its own would read another request.
    if (at.request.folded) {
        co_await send_head(at, text_answer("400 Bad Request", "folded header lines aren't accepted", at.cors));
        co_return;
    }
    if (method == "OPTIONS") {
        co_await send_head(at, preflight_answer(at.cors));
        co_return;
    }
    if (method != "GET" && method != "HEAD") {
        co_await send_head(at, text_answer("405 Method Not Allowed", "read only", at.cors));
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
        co_await send_head(at, text_answer("404 Not Found", "no such clip", at.cors));
    }
}

struct RequestHead {
    std::string text;           // without its blank line
    bool bytes_follow = false;  // more arrived after the blank line
};

// The TLS handshake and the request head; nothing when the peer goes, the
// head grows past its limit or the deadline ends it.
asio::awaitable<std::optional<RequestHead>> read_request_head(TlsConnection& stream) {
    if (!co_await stream.handshake()) co_return std::nullopt;
    RequestHead head;
    head.text.reserve(read_chunk_bytes);
    std::array<char, read_chunk_bytes> chunk;
    while (true) {
        size_t n = co_await stream.read_some(chunk);
        if (n == 0) co_return std::nullopt;
        head.text.append(chunk.data(), n);
        if (auto end = find_head_end(head.text)) {
            head.bytes_follow = head.text.size() > end->taken;
            head.text.resize(end->length);
            co_return head;
        }
        if (head.text.size() > max_head_bytes) co_return std::nullopt;
    }
}

// Ends an answered connection: close_notify, the end of our sending side,
// then, when the client may still send (a body, a second request), what it
// sends is read and dropped until it closes or the drain time ends. Closing
// over unread input would make the kernel reset the connection and drop the
// answer's tail that the client has not read yet.
asio::awaitable<void> close_answered(TlsConnection& stream, Deadline& deadline, std::chrono::milliseconds drain,
                                     bool input_may_follow) {
    deadline.arm(drain);
    co_await stream.close_notify();
    tcp::socket& socket = stream.socket();
    asio::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!input_may_follow && !stream.has_unread_input()) {
        deadline.disarm();
        co_return;
    }
    std::array<char, drain_chunk_bytes> sink;
    do {
        co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    } while (!ec);
    deadline.disarm();
}

// One request, then the connection closes; a bad, late or unfinished head
// gets no answer. A route that throws answers 500 with the exception's text,
// unless its head went out already.
asio::awaitable<void> serve_media_connection(tcp::socket socket, const Listener& listener) {
    TlsConnection stream(std::move(socket), listener.tls);
    Deadline deadline(co_await asio::this_coro::executor, stream.socket());
    deadline.arm(listener.times.head);
    std::optional<RequestHead> head = co_await read_request_head(stream);
    if (!head) co_return;
    deadline.arm_stall(listener.times.send, stream);

    MediaRequest request = parse_request_head(head->text);
    Answering at{stream, listener.blocking, request, cors_block(listener.site_origin)};
    std::optional<std::string> failure;
    try {
        co_await answer(at, listener.token);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "an unknown error";
    }
    if (failure && at.head_sent) co_return;
    if (failure) co_await send_head(at, text_answer("500 Internal Server Error", *failure, at.cors));
    co_await close_answered(stream, deadline, listener.times.drain, head->bytes_follow || request.declares_body);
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
        ::inet_pton(AF_INET, media_host, &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Starts the task of one accepted stream, or closes it when even that fails.
void start_connection(const asio::any_io_executor& executor, int stream, const Listener& listener) {
    bool owned = false;  // by the socket, which closes it
    try {
        // Each connection on a strand of its own: its deadline and its
        // operations never run at the same time.
        auto strand = asio::make_strand(executor);
        tcp::socket socket(strand);
        asio::error_code ec;
        socket.assign(tcp::v4(), stream, ec);
        if (ec) {
            ::close(stream);
            return;
        }
        owned = true;
        // The head, a short body and close_notify go out at once, not after
        // the client's delayed acknowledgement.
        socket.set_option(tcp::no_delay(true), ec);
        // Whatever a connection throws past its own handling ends that connection only.
        asio::co_spawn(strand, serve_media_connection(std::move(socket), listener), [](std::exception_ptr) {});
    } catch (...) {
        if (!owned) ::close(stream);
    }
}

asio::awaitable<void> run_media_server(asio::thread_pool& blocking, std::string site_origin, MediaServerTimes times) {
    // Idle connections must not use up the descriptors; a failure leaves the limit as it was.
    (void)platform::raise_open_file_limit();
    auto tls = media_tls_context();
    if (!tls) co_return;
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
    // Never freed: detached connections may outlive this task.
    const Listener* listener = new Listener{blocking, *tls, new_random_key(), std::move(site_origin), times};
    set_media_base(fmt::format("https://{}:{}/{}/", media_host, port, listener->token));

    asio::steady_timer pause(executor);
    while (true) {
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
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
        start_connection(executor, stream, *listener);
    }
}

}  // namespace

asio::io_context& media_server_loop() {
    // Never destroyed: detached connections may outlive everything else.
    static asio::io_context* loop = [] {
        auto* io = new asio::io_context(1);  // one thread runs it
        try {
            std::thread([io] {
                ::pthread_setname_np(::pthread_self(), "media-server");
                auto work = asio::make_work_guard(*io);
                while (true) {
                    // Whatever escapes a handler loses that handler's work only.
                    try {
                        io->run();
                        return;
                    } catch (...) {
                    }
                }
            }).detach();
        } catch (...) {
            // No thread: the listener never runs and the media base stays empty.
        }
        return io;
    }();
    return *loop;
}

void spawn_media_listener_task(asio::io_context& io, asio::thread_pool& blocking, std::string site_origin,
                               MediaServerTimes times) {
    asio::co_spawn(io, run_media_server(blocking, std::move(site_origin), times), asio::detached);
}

}  // namespace app
