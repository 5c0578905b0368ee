#include "app/transfers/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.h"

namespace app {

namespace {

// Answers that arrive faster than their callers take them (a slow disk) wait
// in queues. The whole process holds about answer_budget in them, one answer
// at most answer_queue_bytes; past that an answer's socket is paused, and the
// sender slows as TCP makes it. An answer whose caller waits with nothing
// queued always gets its next chunk, so every answer moves on, whatever
// others hold.
constexpr size_t answer_budget = 16u << 20;
constexpr size_t answer_queue_bytes = 4u << 20;
// Queues hold blocks of this size, whatever size of pieces the storage cuts
// its answer into (one byte each, in chunked encoding): what a queue holds is
// counted as the memory of its blocks, and a caller takes and writes a block
// at a time, not a piece.
constexpr size_t answer_block_bytes = CURL_MAX_WRITE_SIZE;
// A block's memory as counted: its bytes, and what the allocator and the
// queue keep beside them.
constexpr size_t answer_block_held = answer_block_bytes + 64;
// A 2xx body of an excerpt answer is read and dropped up to this, so that its
// connection can carry the next request; a longer one ends the exchange.
constexpr size_t dropped_body_bytes = 64u << 10;
// Request body chunks queued ahead of the connection.
constexpr size_t body_queue_chunks = 2;

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Header values may not carry line breaks or NUL: that would forge headers.
std::optional<std::string> bad_header(const std::pair<std::string, std::string>& header) {
    const auto& [name, value] = header;
    if (name.empty()) return "invalid header name \"\"";
    for (unsigned char c : name) {
        if (!is_token_char(c)) return "invalid header name \"" + name + "\"";
    }
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == 0) return "invalid value of header \"" + name + "\"";
    }
    return std::nullopt;
}

// Bytes in every answer's queue.
std::atomic<size_t> answers_held{0};

std::string trim_blank(std::string_view text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(start, end - start + 1));
}

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view without_causes(std::string_view failure) {
    return failure.substr(0, failure.find(cause_mark));
}

struct HttpExchange::State {
    ~State() { answers_held -= in_bytes; }

    std::mutex mutex;
    std::condition_variable changed;

    // Set before the network thread sees the exchange; then only it touches these.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    AnswerBody answer = AnswerBody::partial;
    size_t excerpt_bytes = 0;
    std::optional<uint64_t> body_size;
    std::function<void(uint64_t)> on_chunk_taken;
    std::string setup_error;  // refused before sending

    // Everything below is guarded by mutex.
    std::deque<std::vector<char>> out;  // request body chunks of the current round
    size_t out_pos = 0;                 // bytes of out.front() already handed over
    uint64_t out_taken = 0;             // bytes of this round handed to the connection
    uint64_t chunks_taken = 0;          // bytes of the chunks begun this round
    uint64_t round = 0;
    bool read_paused = false;

    std::vector<std::string> head_lines;   // header lines of the latest answer
    bool head_known = false;
    long status = 0;
    std::vector<std::string> final_headers;

    std::deque<std::string> in;  // blocks of the answer's body; only the last may be short
    size_t in_bytes = 0;         // the blocks' memory, counted in answers_held
    bool unseen = false;         // bytes came that the caller was not told of yet
    bool write_paused = false;
    bool in_line = false;        // paused for the process's budget: in the network thread's line
    std::string excerpt;
    size_t dropped = 0;  // bytes of a 2xx excerpt body read and dropped
    bool stopped_on_purpose = false;  // the write callback ended the transfer
    std::string thrown;               // what a callback threw; it ended the transfer

    bool finished = false;
    std::string failure;  // empty when the exchange ended well
    bool cancelled = false;
    bool released = false;  // the network thread no longer touches this state

    uint64_t cancel_id = 0;
    common::CancelToken token;
};

namespace {

using StatePtr = std::shared_ptr<HttpExchange::State>;

// The network thread: one multi handle, so one connection pool for the process.
class NetLoop {
public:
    // The loop with its thread running; the step and the cause when it can't start.
    static common::Result<NetLoop*> start() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return common::fail("couldn't start the HTTP client");
        auto loop = std::unique_ptr<NetLoop>(new NetLoop());
        loop->m_multi = curl_multi_init();
        if (!loop->m_multi) return common::fail("couldn't start the HTTP client");
        curl_multi_setopt(loop->m_multi, CURLMOPT_MAXCONNECTS, 64L);
        curl_multi_setopt(loop->m_multi, CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
        try {
            std::thread([raw = loop.get()] { raw->run(); }).detach();
        } catch (const std::system_error& e) {
            curl_multi_cleanup(loop->m_multi);
            return common::fail("couldn't start the HTTP client", common::os_error_text(e.code().value()));
        }
        return loop.release();
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        curl_multi_wakeup(m_multi);
    }

    // Network thread only.
    void add(const StatePtr& state) {
        if (!state->setup_error.empty() || curl_multi_add_handle(m_multi, state->easy) != CURLM_OK) {
            std::string why = state->setup_error.empty() ? "couldn't start the request" : state->setup_error;
            release(state, why);
            return;
        }
        try {
            m_active.emplace(state->easy, state);
        } catch (...) {
            curl_multi_remove_handle(m_multi, state->easy);
            release(state, "the HTTP client failed");  // its caller must not wait for ever
        }
    }

    // Network thread only: drops a running request (its connection goes with it).
    void drop(const StatePtr& state) {
        auto it = m_active.find(state->easy);
        if (it == m_active.end()) return;
        m_active.erase(it);
        curl_multi_remove_handle(m_multi, state->easy);
        release(state, "cancelled");
    }

    // Network thread only: an answer paused for the process's budget waits
    // in line for room.
    void wait_in_line(CURL* easy) {
        m_line.push_back(easy);
        ++m_line_length;
    }

    // Network thread only: bytes came into an answer's last block, which its
    // caller hears of once the loop has read what the sockets hold; a
    // caller woken for each small piece would write each on its own.
    void tell_later(CURL* easy) { m_unseen.push_back(easy); }

    // Room was freed: the answers in line are let in, first come first, while
    // the budget has room. Any thread.
    void room_freed() {
        if (m_line_length.load() == 0 || m_letting_in.exchange(true)) return;
        post([this] { let_in(); });
    }

    void resume(const StatePtr& state) {
        if (!m_active.contains(state->easy)) return;
        {
            std::lock_guard lock(state->mutex);
            state->read_paused = false;
            state->write_paused = false;
        }
        curl_easy_pause(state->easy, CURLPAUSE_CONT);
    }

private:
    void let_in() {
        m_letting_in = false;
        // As many as the room holds a block each; each takes more while there is room.
        const size_t held = answers_held.load();
        size_t room = held < answer_budget ? answer_budget - held : 0;
        // Only those in line now: a resumed answer may take its place at the end again.
        for (size_t turns = m_line.size(); turns > 0 && room >= answer_block_held; --turns) {
            CURL* easy = m_line.front();
            m_line.pop_front();
            --m_line_length;
            auto it = m_active.find(easy);
            if (it == m_active.end()) continue;  // ended meanwhile
            StatePtr state = it->second;
            {
                std::lock_guard lock(state->mutex);
                if (!state->in_line) continue;
                state->in_line = false;
            }
            resume(state);
            room -= answer_block_held;
        }
    }

    void tell_unseen() {
        for (CURL* easy : m_unseen) {
            auto it = m_active.find(easy);
            if (it == m_active.end()) continue;  // ended: its end told the caller
            HttpExchange::State& s = *it->second;
            {
                std::lock_guard lock(s.mutex);
                s.unseen = false;
            }
            s.changed.notify_all();
        }
        m_unseen.clear();
    }

    void run() {
        for (;;) {
            std::vector<std::function<void()>> jobs;
            {
                std::lock_guard lock(m_mutex);
                jobs.swap(m_jobs);
            }
            // The network thread never ends: a job that throws is lost alone.
            for (auto& job : jobs) {
                try {
                    job();
                } catch (...) {
                }
            }
            int running = 0;
            curl_multi_perform(m_multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = m_active.find(msg->easy_handle);
                if (it == m_active.end()) continue;
                StatePtr state = it->second;
                m_active.erase(it);
                CURLcode code = msg->data.result;
                curl_multi_remove_handle(m_multi, state->easy);
                try {
                    finish(state, code);
                } catch (...) {
                    release(state, "the HTTP client failed");  // its caller must not wait for ever
                }
            }
            tell_unseen();
            curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
        }
    }

    void finish(const StatePtr& state, CURLcode code) {
        std::string failure;
        bool on_purpose;
        {
            std::lock_guard lock(state->mutex);
            on_purpose = state->stopped_on_purpose;
            failure = state->thrown;
        }
        if (failure.empty() && code != CURLE_OK && !(code == CURLE_WRITE_ERROR && on_purpose)) {
            failure = curl_easy_strerror(code);
            std::string detail = state->errbuf;
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
            if (!detail.empty() && detail != failure) {
                failure += cause_mark;
                failure += detail;
            }
        }
        long status = 0;
        curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
        {
            std::lock_guard lock(state->mutex);
            if (!state->head_known && failure.empty() && status != 0) {
                state->head_known = true;
                state->status = status;
                state->final_headers = state->head_lines;
            }
        }
        release(state, failure);
    }

    void release(const StatePtr& state, const std::string& failure) {
        if (state->easy) curl_easy_cleanup(state->easy);
        state->easy = nullptr;
        curl_slist_free_all(state->header_list);
        state->header_list = nullptr;
        {
            std::lock_guard lock(state->mutex);
            if (!state->finished) {
                state->finished = true;
                state->failure = failure;
            }
            state->released = true;
        }
        state->changed.notify_all();
    }

    NetLoop() = default;

    CURLM* m_multi = nullptr;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_jobs;      // guarded by m_mutex
    std::map<CURL*, StatePtr> m_active;             // network thread only
    std::deque<CURL*> m_line;                       // network thread only: answers waiting for room
    std::vector<CURL*> m_unseen;                    // network thread only: answers to tell of new bytes
    std::atomic<size_t> m_line_length{0};           // m_line's length, for any thread
    std::atomic<bool> m_letting_in{false};          // a let_in is posted
};

// Made on first use, kept for the whole run; never torn down at exit. A loop
// that could not start (no thread to be had) is tried again at the next use.
std::atomic<NetLoop*> the_loop{nullptr};

common::Result<NetLoop*> start_net_loop() {
    if (NetLoop* loop = the_loop.load(std::memory_order_acquire)) return loop;
    static std::mutex starting;
    std::lock_guard lock(starting);
    if (NetLoop* loop = the_loop.load(std::memory_order_acquire)) return loop;
    NetLoop* loop = TRY(NetLoop::start());
    the_loop.store(loop, std::memory_order_release);
    return loop;
}

// Only once an exchange exists, so the loop is running.
NetLoop& net_loop() { return *the_loop.load(std::memory_order_acquire); }

// The head is known once the body starts or the transfer ends. True when it
// became known now.
bool note_head(HttpExchange::State& s) {
    if (s.head_known) return false;
    long status = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
    s.head_known = true;
    s.status = status;
    s.final_headers = s.head_lines;
    return true;
}

// Whether the head just ended is of the final answer: not an interim 1xx,
// and not a redirect that the client goes on to follow.
bool final_head(const HttpExchange::State& s, long status) {
    if (status < 200) return false;
    if (status < 300 || status > 399) return true;
    return std::ranges::none_of(s.head_lines, [](const std::string& line) {
        return line.size() > 9 && same_header_name(std::string_view(line).substr(0, 9), "location:");
    });
}

size_t take_header(char* data, size_t size, size_t count, void* user) {
    auto& s = *static_cast<HttpExchange::State*>(user);
    std::string_view line(data, size * count);
    std::unique_lock lock(s.mutex);
    if (line.starts_with("HTTP/")) s.head_lines.clear();
    s.head_lines.emplace_back(line);
    if (line != "\r\n" && line != "\n") return size * count;
    long status = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
    if (s.body_size) {
        curl_off_t sent = 0;
        curl_easy_getinfo(s.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        // An answer before the whole body went out: what the server makes of
        // the rest is unknown, so the connection is never used again.
        if (status >= 200 && uint64_t(sent) < *s.body_size) curl_easy_setopt(s.easy, CURLOPT_FORBID_REUSE, 1L);
    }
    // The status and headers are known now, whether or not a body follows soon.
    if (final_head(s, status)) {
        note_head(s);
        lock.unlock();
        s.changed.notify_all();
    }
    return size * count;
}

size_t take_body(char* data, size_t size, size_t count, void* user) {
    auto& s = *static_cast<HttpExchange::State*>(user);
    size_t total = size * count;
    std::unique_lock lock(s.mutex);
    if (note_head(s)) s.changed.notify_all();
    if (s.answer == AnswerBody::excerpt) {
        if (s.status >= 200 && s.status <= 299) {
            s.dropped += total;
            if (s.dropped <= dropped_body_bytes) return total;
            s.stopped_on_purpose = true;  // an endless body would keep the exchange open for ever
            return 0;
        }
        size_t take = std::min(total, s.excerpt_bytes - std::min(s.excerpt_bytes, s.excerpt.size()));
        s.excerpt.append(data, take);
        if (s.excerpt.size() >= s.excerpt_bytes) {
            s.stopped_on_purpose = true;  // enough of an error body: the rest is never read
            return 0;
        }
        return total;
    }
    bool streamed = s.status == 206 || (s.answer == AnswerBody::whole && s.status == 200);
    if (!streamed || s.cancelled) {
        s.stopped_on_purpose = true;
        return 0;
    }
    // Every piece is taken, into the last block while it has room; when the
    // answer or the process has no room for another block, the socket pauses
    // after it.
    std::string_view rest(data, total);
    size_t grown = 0;
    bool filled = false;
    while (!rest.empty()) {
        if (s.in.empty() || s.in.back().size() == answer_block_bytes) {
            s.in.emplace_back().reserve(answer_block_bytes);
            grown += answer_block_held;
        }
        std::string& block = s.in.back();
        const size_t n = std::min(rest.size(), answer_block_bytes - block.size());
        block.append(rest.data(), n);
        rest.remove_prefix(n);
        filled = filled || block.size() == answer_block_bytes;
    }
    s.in_bytes += grown;
    const size_t held = answers_held += grown;
    if (filled) {
        s.changed.notify_all();
    } else if (!s.unseen) {
        s.unseen = true;
        net_loop().tell_later(s.easy);
    }
    const bool own_room = s.in_bytes < answer_queue_bytes;
    if (own_room && held < answer_budget) return total;
    s.write_paused = true;
    if (own_room && !s.in_line) {
        s.in_line = true;
        net_loop().wait_in_line(s.easy);
    }
    lock.unlock();
    curl_easy_pause(s.easy, CURLPAUSE_RECV);
    return total;
}

size_t give_body(char* buffer, size_t size, size_t count, void* user) {
    auto& s = *static_cast<HttpExchange::State*>(user);
    size_t room = size * count;
    uint64_t begun = 0;
    size_t n = 0;
    {
        std::lock_guard lock(s.mutex);
        if (s.out.empty()) {
            if (s.body_size && s.out_taken >= *s.body_size) return 0;
            s.read_paused = true;
            return CURL_READFUNC_PAUSE;
        }
        auto& front = s.out.front();
        if (s.out_pos == 0) {
            s.chunks_taken += front.size();
            begun = s.chunks_taken;
        }
        n = std::min(room, front.size() - s.out_pos);
        std::memcpy(buffer, front.data() + s.out_pos, n);
        s.out_pos += n;
        s.out_taken += n;
        if (s.out_pos == front.size()) {
            s.out.pop_front();
            s.out_pos = 0;
        }
    }
    s.changed.notify_all();
    if (begun && s.on_chunk_taken) s.on_chunk_taken(begun);
    return n;
}

// The client asks for the body again from its start, to send it after a redirect.
int rewind_body(void* user, curl_off_t offset, int origin) {
    auto& s = *static_cast<HttpExchange::State*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    {
        std::lock_guard lock(s.mutex);
        s.out.clear();
        s.out_pos = 0;
        s.out_taken = 0;
        s.chunks_taken = 0;
        ++s.round;
    }
    s.changed.notify_all();
    return CURL_SEEKFUNC_OK;
}

// curl's callbacks run inside its C frames, which nothing may be thrown
// through: a throw ends the transfer with its text, as a refusing callback would.
template <class Result, class Work>
Result keep_inside(void* user, Result refused, Work&& work) noexcept {
    auto& s = *static_cast<HttpExchange::State*>(user);
    std::string what;
    try {
        return work();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown error";
    }
    try {
        std::lock_guard lock(s.mutex);
        if (s.thrown.empty()) s.thrown = "the HTTP client failed: " + what;
    } catch (...) {
    }
    return refused;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    return keep_inside(user, size_t(0), [&] { return take_header(data, size, count, user); });
}
size_t on_write(char* data, size_t size, size_t count, void* user) {
    return keep_inside(user, size_t(0), [&] { return take_body(data, size, count, user); });
}
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    return keep_inside(user, size_t(CURL_READFUNC_ABORT), [&] { return give_body(buffer, size, count, user); });
}
int on_seek(void* user, curl_off_t offset, int origin) {
    return keep_inside(user, int(CURL_SEEKFUNC_FAIL), [&] { return rewind_body(user, offset, origin); });
}

CURL* make_easy(HttpExchange::State& s, const HttpRequest& request) {
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &s);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, s.errbuf);
    // The receive buffer stays curl's own 16 KiB: a thousand answers at once
    // hold one each, and larger ones made no download faster.
    // A proxy's answer to CONNECT is not the storage's.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
    if (request.body_size) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(*request.body_size));
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &s);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &s);
    }
    if (request.method != "GET" && request.method != "PUT")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    // libcurl would add "Expect: 100-continue" to large bodies; a server that
    // never answers 100 would cost a second per request.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& header : request.headers) {
        if (auto why = bad_header(header)) {
            s.setup_error = *why;
            break;
        }
        // "Name:" alone would remove a header; "Name;" sends it empty.
        std::string line = header.second.empty() ? header.first + ";" : header.first + ": " + header.second;
        list = curl_slist_append(list, line.c_str());
    }
    s.header_list = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    return easy;
}

}  // namespace

common::Result<std::unique_ptr<HttpExchange>> http_start(HttpRequest request, const common::CancelToken& token) {
    NetLoop& loop = *TRY(start_net_loop());
    auto state = std::make_shared<HttpExchange::State>();
    state->answer = request.answer;
    state->excerpt_bytes = request.excerpt_bytes;
    state->body_size = request.body_size;
    state->on_chunk_taken = std::move(request.on_chunk_taken);
    state->token = token;
    state->easy = make_easy(*state, request);
    if (!state->easy) state->setup_error = "couldn't start the request";
    std::weak_ptr<HttpExchange::State> weak = state;
    state->cancel_id = token.on_cancel([weak] {
        if (auto s = weak.lock()) {
            {
                std::lock_guard lock(s->mutex);
                s->cancelled = true;
            }
            s->changed.notify_all();
        }
    });
    loop.post([&loop, state] { loop.add(state); });
    return std::make_unique<HttpExchange>(state);
}

size_t answer_bytes_held() { return answers_held.load(); }

HttpExchange::HttpExchange(std::shared_ptr<State> state) : m_state(std::move(state)) {}

HttpExchange::~HttpExchange() {
    NetLoop& loop = net_loop();
    auto state = m_state;
    state->token.forget(state->cancel_id);
    loop.post([&loop, state] { loop.drop(state); });
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->released; });
}

HttpExchange::Feed HttpExchange::wait_feed(uint64_t& round, bool have_more) {
    auto& s = *m_state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.cancelled || s.finished) return Feed::done;
        if (s.round != round) {
            round = s.round;
            return Feed::restart;
        }
        // Fed on after an early refusal too: a send the client paused for want of
        // body must be resumed, or the client never ends the exchange.
        if (have_more && s.out.size() < body_queue_chunks) return Feed::more;
        // All fed and the final answer is here: no new round can come, and the
        // answer's body may take long.
        if (!have_more && s.head_known) return Feed::done;
        s.changed.wait(lock);
    }
}

void HttpExchange::push_body(std::vector<char> chunk, uint64_t round) {
    bool wake;
    {
        std::lock_guard lock(m_state->mutex);
        if (round != m_state->round) return;
        m_state->out.push_back(std::move(chunk));
        wake = m_state->read_paused;
    }
    if (wake) {
        NetLoop& loop = net_loop();
        loop.post([&loop, state = m_state] { loop.resume(state); });
    }
}

bool HttpExchange::body_all_taken() {
    std::lock_guard lock(m_state->mutex);
    return m_state->body_size && m_state->out_taken == *m_state->body_size;
}

common::Result<long> HttpExchange::wait_head() {
    auto& s = *m_state;
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.cancelled || s.head_known || s.finished; });
    if (s.cancelled) return common::fail("cancelled");
    if (s.head_known) return s.status;
    return common::fail(s.failure.empty() ? "no answer" : s.failure);
}

std::optional<std::string> HttpExchange::header(std::string_view name) {
    std::lock_guard lock(m_state->mutex);
    for (const auto& line : m_state->final_headers) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (same_header_name(std::string_view(line).substr(0, colon), name))
            return trim_blank(std::string_view(line).substr(colon + 1));
    }
    return std::nullopt;
}

common::Result<std::optional<std::string>> HttpExchange::next_chunk() {
    auto& s = *m_state;
    NetLoop& loop = net_loop();
    std::string chunk;
    bool wake = false;
    size_t held = 0;
    {
        std::unique_lock lock(s.mutex);
        // A paused answer whose caller waits with nothing left moves on now,
        // whatever the process holds: so every answer moves on.
        if (s.in.empty() && s.write_paused) {
            lock.unlock();
            loop.post([&loop, state = m_state] { loop.resume(state); });
            lock.lock();
        }
        s.changed.wait(lock, [&] { return s.cancelled || !s.in.empty() || s.finished; });
        if (s.cancelled) return common::fail("cancelled");
        if (s.in.empty()) {
            if (!s.failure.empty()) return common::fail(s.failure);
            return std::optional<std::string>();
        }
        chunk = std::move(s.in.front());
        s.in.pop_front();
        s.in_bytes -= answer_block_held;
        held = answers_held -= answer_block_held;
        // Paused at its own bound, an answer goes on at half of it; paused
        // for the process's, the line lets it in.
        wake = s.write_paused && !s.in_line && !s.in.empty() && s.in_bytes <= answer_queue_bytes / 2;
    }
    if (wake) loop.post([&loop, state = m_state] { loop.resume(state); });
    if (held < answer_budget * 3 / 4) loop.room_freed();
    return std::optional<std::string>(std::move(chunk));
}

common::Result<std::string> HttpExchange::wait_end(std::optional<std::chrono::milliseconds> limit) {
    auto& s = *m_state;
    std::unique_lock lock(s.mutex);
    auto ended = [&] { return s.cancelled || s.finished; };
    if (!limit) s.changed.wait(lock, ended);
    else if (!s.changed.wait_for(lock, *limit, ended)) return common::fail("the body took too long");
    if (s.cancelled) return common::fail("cancelled");
    if (!s.failure.empty()) return common::fail(s.failure);
    return s.excerpt;
}

}  // namespace app
