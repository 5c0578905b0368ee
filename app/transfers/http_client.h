#pragma once
// The one HTTP client of uploads and download pieces: libcurl on one network
// thread with one connection pool, HTTP/1.1 only, http and https only (also
// after redirects), certificate checks on.
//
// Callers are plain threads. They start an exchange, feed its request body and
// take its answer through blocking calls that end at once when the token is
// cancelled. The network thread only moves bytes between the exchange's
// queues and the sockets; file reads, digests, writes and syncs stay on the
// calling thread, so a stalled transfer never holds up another one. What the
// whole process holds of answers not yet taken is bounded in memory, however
// the storage cuts its answers: an answer taken slowly (a slow disk) pauses
// its socket, never another's for long, and one block always fits, so every
// answer moves on. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"

namespace app {

inline constexpr const char* user_agent = "QuillfenDesktop/0.3.5";
// Joins a failure's message and each underlying cause: "message ← cause".
inline constexpr std::string_view cause_mark = " \u2190 ";

// Header names compare without regard to ASCII case.
bool same_header_name(std::string_view a, std::string_view b);
// The client's own message of a failure, without its chain of causes.
std::string_view without_causes(std::string_view failure);

// What happens to the answer's body.
enum class AnswerBody {
    excerpt,  // 2xx bodies are dropped, others kept up to excerpt_bytes; past a bound of either the exchange stops
    partial,  // a 206 body streams through next_chunk; any other answer stops at its head
    whole,    // a 200 or 206 body streams through next_chunk; any other answer stops at its head
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::optional<uint64_t> body_size;  // a request body of exactly this length, fed by push_body
    AnswerBody answer = AnswerBody::partial;
    size_t excerpt_bytes = 8000;
    // Runs on the network thread whenever the connection takes the next pushed
    // chunk, with the bytes of all chunks taken so far (that chunk included).
    std::function<void(uint64_t)> on_chunk_taken;
};

class HttpExchange {
public:
    struct State;
    explicit HttpExchange(std::shared_ptr<State> state);
    ~HttpExchange();  // drops the request if it still runs; waits until the network thread let go
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    // Request body. The client may ask for the body again from its start (to
    // follow a redirect): each start is a new round. wait_feed blocks until the
    // caller should act, and says what to do.
    enum class Feed {
        more,     // room for one more chunk of the current round
        restart,  // a new round began: read the body again from its start; `round` is updated
        done,     // the exchange takes no more body (refused, ended, cancelled, or answered with all fed)
    };
    Feed wait_feed(uint64_t& round, bool have_more);
    // A chunk of the given round; chunks of an older round are dropped.
    void push_body(std::vector<char> chunk, uint64_t round);
    // True when every byte of the declared body was handed to the connection.
    bool body_all_taken();

    // Blocks until the final answer's head has arrived. Errors: "cancelled",
    // or the client's message with its causes ("message ← cause").
    [[nodiscard]] common::Result<long> wait_head();
    // A header of the final answer (name without regard to case), value trimmed.
    std::optional<std::string> header(std::string_view name);
    // Partial answers: the next block of the body (up to 16 KiB, gathered
    // from the pieces it came in); none at the end of the body.
    [[nodiscard]] common::Result<std::optional<std::string>> next_chunk();
    // Excerpt answers: waits for the end; the kept start of the body. With a
    // limit, a body still arriving when it has passed fails with
    // "the body took too long".
    [[nodiscard]] common::Result<std::string> wait_end(
        std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    std::shared_ptr<State> m_state;
};

// Starts a request on the shared client. A bad header name or value, or a URL
// the client refuses, shows as a failure of the exchange. Fails only when the
// client itself can't start ("couldn't start the HTTP client: {cause}").
[[nodiscard]] common::Result<std::unique_ptr<HttpExchange>> http_start(HttpRequest request,
                                                                       const common::CancelToken& token);

// The memory the process holds now of answers not yet taken by their callers.
size_t answer_bytes_held();

}  // namespace app
