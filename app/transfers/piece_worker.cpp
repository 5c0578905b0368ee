#include "app/transfers/piece_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "app/transfers/http_client.h"
#include "app/transfers/registration.h"
#include "common/text.h"

namespace app {
namespace {

std::atomic<int64_t> wait_base_ms{1000};
constexpr int64_t wait_ceiling_ms = 30000;
// Written bytes are handed to the disk in steps of this size while the piece
// arrives, so the disk works alongside the network and the piece's sync at
// the end has little left to write.
constexpr uint64_t writeback_step = 1u << 20;

// The client's own message only: the chain of causes stays out of this text.
std::string dropped(const std::string& failure) {
    return fmt::format("the connection dropped: {}", without_causes(failure));
}

bool final_failure(const std::string& text) {
    return text == "cancelled" || text == "no ranges" || text == "the link ran out" || text == file_changed_text;
}

// Validators: an ETag is quoted, perhaps after "W/"; a Last-Modified is a date.
bool is_date(std::string_view validator) { return !validator.starts_with('"') && !validator.starts_with("W/"); }
std::string_view opaque_tag(std::string_view etag) { return etag.starts_with("W/") ? etag.substr(2) : etag; }

// The version an answer names: its ETag, else its Last-Modified.
std::optional<std::string> validator_of(HttpExchange& exchange) {
    for (const char* name : {"etag", "last-modified"}) {
        if (auto value = exchange.header(name); value && !value->empty()) return value;
    }
    return std::nullopt;
}

// Whether an answer names another version than `kept`. One without a
// validator of the same kind can't tell, and counts as the same.
bool names_other_version(const std::string& kept, HttpExchange& exchange) {
    if (kept.empty()) return false;
    auto value = exchange.header(is_date(kept) ? "last-modified" : "etag");
    if (!value || value->empty() || is_date(*value) != is_date(kept)) return false;
    return is_date(kept) ? *value != kept : opaque_tag(*value) != opaque_tag(kept);
}

// The condition that makes the storage itself refuse another version: If-Match
// with a strong ETag (a change answers 412), If-Range with a date (a change
// answers 200 with the whole new file). A weak ETag fits neither: answers are
// only compared.
std::optional<std::pair<std::string, std::string>> condition_for(const std::string& kept) {
    if (kept.empty()) return std::nullopt;
    if (is_date(kept)) return std::pair<std::string, std::string>("If-Range", kept);
    if (kept.starts_with('"')) return std::pair<std::string, std::string>("If-Match", kept);
    return std::nullopt;
}

// The first answer's validator becomes the download's; every later answer must
// name the same version.
common::Result<void> same_version(PieceShared& shared, HttpExchange& exchange) {
    std::lock_guard lock(shared.note_mutex);
    if (shared.note.validator.empty()) {
        if (auto seen = validator_of(exchange)) shared.note.validator = *seen;
        return {};
    }
    if (names_other_version(shared.note.validator, exchange)) return common::fail(file_changed_text);
    return {};
}

bool parse_number(std::string_view text, uint64_t& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// A 206 must name exactly the asked range; anything else would put bytes in
// the wrong place, perhaps over a finished neighbour.
std::optional<std::string> range_mismatch(const std::optional<std::string>& header, uint64_t start,
                                          uint64_t end, uint64_t size) {
    if (!header) return "the storage sent no Content-Range";
    std::string_view text = *header;
    auto wrong = [&] {
        return fmt::format("the storage sent the range \"{}\" for bytes {}-{}/{}", *header, start, end, size);
    };
    if (!text.starts_with("bytes ")) return wrong();
    text.remove_prefix(6);
    size_t dash = text.find('-'), slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return wrong();
    uint64_t first = 0, last = 0, total = 0;
    if (!parse_number(text.substr(0, dash), first) || !parse_number(text.substr(dash + 1, slash - dash - 1), last))
        return wrong();
    std::string_view total_text = text.substr(slash + 1);
    if (total_text != "*" && (!parse_number(total_text, total) || total != size)) return wrong();
    if (first != start || last != end) return wrong();
    return std::nullopt;
}

common::Result<void> attempt(PieceShared& shared, uint32_t index, uint64_t start, uint64_t end, uint64_t& got) {
    if (shared.token.cancelled()) return common::fail("cancelled");
    std::string kept;
    {
        std::lock_guard lock(shared.note_mutex);
        kept = shared.note.validator;
    }
    HttpRequest request;
    request.url = shared.url;
    request.headers = {{"Range", fmt::format("bytes={}-{}", start, end)}, {"Cache-Control", "no-store"}};
    auto condition = condition_for(kept);
    if (condition) request.headers.push_back(*condition);
    request.answer = AnswerBody::partial;
    auto exchange = TRY(http_start(std::move(request), shared.token));

    auto status = exchange->wait_head();
    if (!status) {
        if (status.error() == "cancelled") return common::fail("cancelled");
        return common::fail(dropped(status.error()));
    }
    if (*status == 412 && condition && condition->first == "If-Match") return common::fail(file_changed_text);
    if (*status == 200) return common::fail(names_other_version(kept, *exchange) ? file_changed_text : "no ranges");
    if (*status == 401 || *status == 403) return common::fail("the link ran out");
    if (*status != 206) return common::fail(fmt::format("storage answered {}", *status));
    if (auto why = range_mismatch(exchange->header("content-range"), start, end, shared.size))
        return common::fail(*why);
    TRY(same_version(shared, *exchange));

    const std::string data = shared.data_path.string();
    const int fd = shared.data_fd;
    // Taken before the first write: a failed sync from here on may have lost these bytes.
    const uint64_t sync_ticket = shared.data_syncs.ticket();
    const uint64_t length = end - start + 1;
    uint64_t handed = 0;  // bytes of this attempt handed to the disk
    for (;;) {
        auto chunk = exchange->next_chunk();
        if (!chunk) {
            if (chunk.error() == "cancelled") return common::fail("cancelled");
            return common::fail(dropped(chunk.error()));
        }
        if (!*chunk) break;
        const std::string& bytes = **chunk;
        // Never a byte past the piece's last byte: that belongs to a neighbour.
        if (got + bytes.size() > length) return common::fail("connection closed early");
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(start + got + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return common::fail(fmt::format("couldn't write {}: {}", data, common::os_error_text(errno)));
            done += static_cast<size_t>(n);
        }
        got += bytes.size();
        if (got - handed >= writeback_step) {
            // Only starts the writing; errors show at the sync below.
            ::sync_file_range(fd, off_t(start + handed), off_t(got - handed), SYNC_FILE_RANGE_WRITE);
            handed = got;
        }
        uint64_t total = shared.counter.fetch_add(bytes.size()) + bytes.size();
        sent_map_insert(*shared.live, shared.key, total);
    }
    int error = shared.data_syncs.run(sync_ticket, [&] { return ::fsync(fd) == 0 ? 0 : errno; });
    if (error != 0) return common::fail(fmt::format("couldn't write {}: {}", data, common::os_error_text(error)));
    if (got != length) return common::fail("connection closed early");

    {
        std::lock_guard lock(shared.note_mutex);
        shared.note.done.push_back(index);
    }
    // Best effort: a note that can't be written leaves the previous one, and
    // at worst the piece is fetched again.
    shared.note_writes.run(shared.note_writes.ticket(), [&] {
        PartsNote note;
        {
            std::lock_guard lock(shared.note_mutex);
            note = shared.note;
        }
        (void)parts_note_write(shared.note_path, shared.note_temporary, note);
        return 0;
    });
    return {};
}

}  // namespace

void set_retry_wait_base(std::chrono::milliseconds base) { wait_base_ms = base.count(); }

common::Result<void> piece_worker(PieceShared& shared, uint32_t index) {
    const uint64_t start = uint64_t(index) * shared.piece;
    const uint64_t end = std::min(start + shared.piece, shared.size) - 1;
    std::string last_failure;
    for (int number = 1; number <= piece_attempts; ++number) {
        uint64_t got = 0;
        auto result = attempt(shared, index, start, end, got);
        if (result) return {};
        // The next attempt fetches these bytes again: count them once.
        shared.counter.fetch_sub(got);
        last_failure = result.error();
        if (final_failure(last_failure) || number == piece_attempts) break;
        int64_t wait = std::min(wait_base_ms.load() << (number - 1), wait_ceiling_ms * wait_base_ms.load() / 1000);
        if (shared.token.wait_for(std::chrono::milliseconds(wait))) return common::fail("cancelled");
    }
    return common::fail(last_failure);
}

}  // namespace app
