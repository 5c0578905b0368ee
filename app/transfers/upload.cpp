/*
 * Sends a byte range of a local file as the body of an HTTP PUT and answers with the status, the
 * ETag, the body's MD5 and, for a failure, an excerpt of the answer. check_put bounds the length
 * and strips framing headers. put_part can hash the range in a first pass for an X-Part-MD5
 * header, then feeds the file chunk by chunk into the exchange as the client asks, rewinding when
 * the client restarts the body. One process-wide mutex serializes the file reads of every upload,
 * held for one chunk at a time.
 */
#include "app/transfers/upload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/transfers/http_client.h"
#include "app/transfers/local_files.h"
#include "app/transfers/registration.h"
#include "common/text.h"

namespace app {
namespace {

// One upload read at a time in the whole process, held across a read only.
std::mutex upload_read_lock;

// How long the body of a 2xx answer may take to end.
constexpr std::chrono::seconds success_body_time{2};

// Wraps an OpenSSL MD5 context. hex() finishes the digest, so reset() must run before the context
// is fed again. MD5's 16 bytes give 32 lowercase hex characters.
class Md5 {
public:
    Md5() : m_ctx(EVP_MD_CTX_new()) { reset(); }
    ~Md5() { EVP_MD_CTX_free(m_ctx); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void reset() { EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr); }
    void add(const char* data, size_t size) { EVP_DigestUpdate(m_ctx, data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(m_ctx, digest, &size);
        std::string out;
        for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
        return out;
    }

private:
    EVP_MD_CTX* m_ctx;
};

common::Result<common::OwnedFd> open_at(const std::string& path, uint64_t offset) {
    auto file = common::open_regular(path);
    if (!file) return common::fail(fmt::format("couldn't open {}: {}", path, file.error()));
    if (::lseek(file->get(), static_cast<off_t>(offset), SEEK_SET) < 0) return common::fail(common::os_error_text(errno));
    return file;
}

// Headers that frame or route the request are the client's own: from the page
// they could make the storage read one upload as two requests.
constexpr std::array<std::string_view, 8> framing_headers = {
    "Content-Length", "Transfer-Encoding", "Host", "Connection", "Expect", "Upgrade", "TE", "Trailer"};

// Drops a Content-Length that only repeats the part's length; refuses any
// other framing header, naming it as the page spelled it.
common::Result<void> drop_framing_headers(PutArgs& args) {
    // Compared as text: with len 1048576, a Content-Length of " 1048576" is trimmed, matches and
    // is dropped, while one of 5 fails the put.
    const std::string length = std::to_string(args.len);
    for (auto it = args.headers.begin(); it != args.headers.end();) {
        const auto& [name, value] = *it;
        bool framing = std::ranges::any_of(framing_headers, [&](std::string_view f) { return same_header_name(name, f); });
        if (!framing) {
            ++it;
        } else if (same_header_name(name, "Content-Length") && common::trim_space(value) == length) {
            it = args.headers.erase(it);
        } else {
            return common::fail(fmt::format("the page can't set the header {}", name));
        }
    }
    return {};
}

// Reads exactly size bytes under the process-wide read lock; the cause on failure.
common::Result<void> read_chunk(int fd, char* data, size_t size) {
    // Held across the whole chunk, not each read call, so another upload's reads never fall
    // between the calls of one chunk.
    std::lock_guard lock(upload_read_lock);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return common::fail(common::os_error_text(errno));
        // A file shorter than offset plus len ends here, so no short body is sent.
        if (n == 0) return common::fail("early eof");
        done += static_cast<size_t>(n);
    }
    return {};
}

std::string etag_of(const std::optional<std::string>& value) {
    if (!value) return {};
    for (unsigned char c : *value) {
        // Any control byte or byte above 126, tab aside, makes the whole ETag empty; no part of it
        // is passed on.
        if (c != '\t' && (c < 32 || c > 126)) return {};
    }
    return *value;
}

// The first count characters of UTF-8 text.
std::string first_chars(const std::string& text, size_t count) {
    size_t i = 0;
    for (size_t chars = 0; i < text.size() && chars < count; ++chars) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

std::string reply_text(long status, const std::string& etag, const std::string& md5, const std::string& body) {
    // ordered_json keeps insertion order, which gives the member order the header promises.
    nlohmann::ordered_json reply;
    reply["status"] = status;
    reply["etag"] = etag;
    reply["md5"] = md5;
    reply["body"] = body;
    return reply.dump();
}

common::Result<std::string> md5_pass(const PutArgs& args) {
    auto file = TRY(open_at(args.path, args.offset));
    std::vector<char> buffer(upload_chunk);
    Md5 md5;
    for (uint64_t remaining = args.len; remaining > 0;) {
        // Chunks of upload_chunk with a shorter last one: a range of 2.5 MiB reads as 1, 1 and 0.5
        // MiB.
        size_t n = static_cast<size_t>(std::min(remaining, upload_chunk));
        auto read = read_chunk(file.get(), buffer.data(), n);
        if (!read) return common::fail(fmt::format("couldn't read {}: {}", args.path, read.error()));
        md5.add(buffer.data(), n);
        remaining -= n;
    }
    return md5.hex();
}

std::string dropped(const std::string& cause) { return "the connection dropped: " + cause; }

}  // namespace

common::Result<std::string> put_part(Live& live, PutArgs args, const common::CancelToken& token) {
    if (args.premd5) {
        std::string digest = TRY(md5_pass(args));
        // Exact-case match: a page header spelled differently stays beside the computed one.
        std::erase_if(args.headers, [](const auto& h) { return h.first == "X-Part-MD5"; });
        args.headers.emplace_back("X-Part-MD5", digest);
    }
    // A fresh descriptor positioned at offset; the digest pass used its own.
    auto file = TRY(open_at(args.path, args.offset));

    HttpRequest request;
    request.method = "PUT";
    request.url = args.url;
    request.headers = args.headers;
    request.body_size = args.len;
    request.answer = AnswerBody::excerpt;
    // Enough bytes for the first 2000 characters, even if every byte is replaced.
    request.excerpt_bytes = body_excerpt_chars * 4;
    // Reports progress under the transfer's key each time the client takes a chunk.
    request.on_chunk_taken = [&live, key = args.key](uint64_t taken) { sent_map_insert(live, key, taken); };
    auto exchange = TRY(http_start(std::move(request), token));

    Md5 md5;
    uint64_t round = 0, pos = 0;
    std::optional<std::string> read_failure;
    for (;;) {
        auto feed = exchange->wait_feed(round, pos < args.len);
        if (feed == HttpExchange::Feed::done) break;
        // The client wants the body again from its start. Rewinding the file and the digest keeps
        // md5 to exactly the bytes of the latest attempt.
        if (feed == HttpExchange::Feed::restart) {
            if (::lseek(file.get(), static_cast<off_t>(args.offset), SEEK_SET) < 0) {
                read_failure = common::os_error_text(errno);
                break;
            }
            md5.reset();
            pos = 0;
            continue;
        }
        size_t n = static_cast<size_t>(std::min(args.len - pos, upload_chunk));
        std::vector<char> chunk(n);
        auto read = read_chunk(file.get(), chunk.data(), n);
        if (!read) {
            read_failure = read.error();
            break;
        }
        md5.add(chunk.data(), n);
        pos += n;
        exchange->push_body(std::move(chunk), round);
    }
    if (read_failure) {
        // A read that fails while the transfer is being cancelled answers as a cancel, not as a
        // dropped connection.
        if (token.cancelled()) return common::fail("cancelled");
        return common::fail(dropped(fmt::format("the request body failed{}{}", cause_mark, *read_failure)));
    }

    auto status = exchange->wait_head();
    if (!status) {
        if (status.error() == "cancelled" || token.cancelled()) return common::fail("cancelled");
        return common::fail(dropped(status.error()));
    }
    std::string etag = etag_of(exchange->header("etag"));
    std::string body;
    const bool success = *status >= 200 && *status <= 299;
    // A success's body is dropped unread; one that trickles must not hold the
    // answer back, so it gets a short while, then its connection goes.
    auto end = success ? exchange->wait_end(success_body_time) : exchange->wait_end();
    // Only a cancel while the body ends fails the put. Any other end error still answers with the
    // status, with no body excerpt.
    if (!end && end.error() == "cancelled") return common::fail("cancelled");
    if (!success && end) body = first_chars(common::lossy_utf8(*end), body_excerpt_chars);
    // Empty when the storage answered before taking the whole body, for example a 413 after the
    // first chunk.
    std::string digest = exchange->body_all_taken() ? md5.hex() : std::string();
    return reply_text(*status, etag, digest, body);
}

common::Result<void> check_put(PutArgs& args) {
    // Both bounds are inclusive: 1 byte up to part_limit, 64 MiB.
    if (args.len == 0 || args.len > part_limit)
        return common::fail(fmt::format("a part is between 1 and {} bytes", part_limit));
    return drop_framing_headers(args);
}

common::Result<std::string> qf_put(Live& live, PutArgs args) {
    TRY(check_put(args));
    // Registered only after the checks, and unregistered when transfer is destroyed as this
    // returns.
    RegisteredTransfer transfer(live, args.key);
    return put_part(live, std::move(args), transfer.token());
}

}  // namespace app
