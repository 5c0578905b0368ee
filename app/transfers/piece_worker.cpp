#include "app/transfers/piece_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "app/transfers/http_client.h"
#include "app/transfers/registration.h"
#include "app/transfers/reservation.h"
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

// Answers that no retry can change.
bool final_failure(const std::string& text) {
    return text == "cancelled" || text == "no ranges" || text == "the link ran out" || text == other_version_text;
}

// An attempt's failure; `final` when asking again would get the same answer.
struct Failure {
    std::string text;
    bool final = false;
    bool no_room = false;
};
using Attempt = std::expected<void, Failure>;

std::unexpected<Failure> failed(std::string text, bool final = false) {
    final = final || final_failure(text);
    return std::unexpected(Failure{std::move(text), final});
}

std::string other_size(uint64_t total, uint64_t size) {
    return fmt::format("the file on the storage has {} bytes, not {}", total, size);
}

bool parse_number(std::string_view text, uint64_t& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// A 206 must name exactly the asked range; anything else would put bytes in
// the wrong place, perhaps over a finished neighbour. A total of another size
// is another file: no retry changes it.
std::optional<Failure> range_mismatch(const std::optional<std::string>& header, uint64_t start, uint64_t end,
                                      uint64_t size) {
    if (!header) return Failure{"the storage sent no Content-Range"};
    std::string_view text = *header;
    Failure wrong{fmt::format("the storage sent the range \"{}\" for bytes {}-{}/{}", *header, start, end, size)};
    if (!text.starts_with("bytes ")) return wrong;
    text.remove_prefix(6);
    size_t dash = text.find('-'), slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return wrong;
    uint64_t first = 0, last = 0, total = 0;
    if (!parse_number(text.substr(0, dash), first) || !parse_number(text.substr(dash + 1, slash - dash - 1), last))
        return wrong;
    std::string_view total_text = text.substr(slash + 1);
    if (total_text != "*") {
        if (!parse_number(total_text, total)) return wrong;
        if (total != size) return Failure{other_size(total, size), true};
    }
    if (first != start || last != end) return wrong;
    return std::nullopt;
}

// Writes all of bytes at offset; 0 or the errno.
int write_at(int fd, std::string_view bytes, uint64_t offset) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        bytes.remove_prefix(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

// The bytes of the pieces not yet recorded as done.
uint64_t not_done_bytes(PieceShared& shared) {
    std::lock_guard lock(shared.note_mutex);
    uint64_t done = 0;
    for (uint32_t index : shared.note.done) done += std::min(shared.piece, shared.size - shared.piece * index);
    return shared.size - std::min(done, shared.size);
}

// A write or sync that failed. One that found no room ends the download at
// once with what it needs: retries would only wait for the same answer.
std::unexpected<Failure> write_failed(PieceShared& shared, int error) {
    const std::string path = shared.data_path.string();
    if (auto why = no_room_text(shared.data_fd, shared.size, error, not_done_bytes(shared), shared.in_order))
        return std::unexpected(Failure{fmt::format("couldn't write {}: {}", path, *why), true, true});
    return failed(fmt::format("couldn't write {}: {}", path, common::os_error_text(error)));
}

Validator kept_validator(PieceShared& shared) {
    std::lock_guard lock(shared.note_mutex);
    return shared.note.validator;
}

// The first answer's validator becomes the download's; every later answer must
// name the same version.
Attempt same_version(PieceShared& shared, HttpExchange& exchange) {
    std::lock_guard lock(shared.note_mutex);
    if (!shared.note.validator.known()) {
        shared.note.validator = answer_validator(exchange);
        return {};
    }
    if (names_other_version(shared.note.validator, exchange)) return failed(other_version_text);
    return {};
}

// Waits for the answer's head; its status.
std::expected<long, Failure> head_of(HttpExchange& exchange) {
    auto status = exchange.wait_head();
    if (!status) return failed(status.error() == "cancelled" ? "cancelled" : dropped(status.error()));
    if (*status == 401 || *status == 403) return failed("the link ran out");
    return *status;
}

void count_bytes(PieceShared& shared, uint64_t n) {
    uint64_t total = shared.counter.fetch_add(n) + n;
    sent_map_insert(*shared.live, shared.key, total);
}

Attempt attempt(PieceShared& shared, const common::CancelToken& token, uint32_t index, uint64_t start, uint64_t end,
                uint64_t& got) {
    if (token.cancelled()) return failed("cancelled");
    const Validator kept = kept_validator(shared);
    HttpRequest request;
    request.url = shared.url;
    request.headers = {{"Range", fmt::format("bytes={}-{}", start, end)}, {"Cache-Control", "no-store"}};
    auto condition = piece_condition(kept);
    if (condition) request.headers.push_back(*condition);
    request.answer = AnswerBody::partial;
    auto started = http_start(std::move(request), token);
    if (!started) return failed(started.error());
    auto& exchange = **started;

    const long status = TRY(head_of(exchange));
    if (status == 412 && condition && condition->first == "If-Match") return failed(other_version_text);
    if (status != 200 && status != 206) return failed(fmt::format("storage answered {}", status));
    const auto content_range = exchange.header("content-range");
    // The whole file, as a 200 or a 206 of all of it, to a piece: the storage
    // ignores ranges, and no retry changes that. A date in If-Range that no
    // longer matches brings the whole file too.
    const bool whole_file = status == 200 || (end - start + 1 != shared.size &&
                                              !range_mismatch(content_range, 0, shared.size - 1, shared.size));
    if (whole_file) return failed(names_other_version(kept, exchange) ? other_version_text : "no ranges");
    if (auto why = range_mismatch(content_range, start, end, shared.size)) return std::unexpected(*why);
    TRY(same_version(shared, exchange));

    const int fd = shared.data_fd;
    // Taken before the first write: a failed sync from here on may have lost these bytes.
    const uint64_t sync_ticket = shared.data_syncs.ticket();
    const uint64_t length = end - start + 1;
    uint64_t handed = 0;  // bytes of this attempt handed to the disk
    for (;;) {
        auto chunk = exchange.next_chunk();
        if (!chunk) return failed(chunk.error() == "cancelled" ? "cancelled" : dropped(chunk.error()));
        if (!*chunk) break;
        const std::string& bytes = **chunk;
        // Never a byte past the piece's last byte: that belongs to a neighbour.
        if (got + bytes.size() > length) return failed("connection closed early");
        if (int error = write_at(fd, bytes, start + got); error != 0) return write_failed(shared, error);
        got += bytes.size();
        if (got - handed >= writeback_step) {
            // Only starts the writing; errors show at the sync below.
            ::sync_file_range(fd, off_t(start + handed), off_t(got - handed), SYNC_FILE_RANGE_WRITE);
            handed = got;
        }
        count_bytes(shared, bytes.size());
    }
    int error = shared.data_syncs.run(sync_ticket, [&] { return ::fsync(fd) == 0 ? 0 : errno; });
    if (error != 0) return write_failed(shared, error);
    if (got != length) return failed("connection closed early");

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

// Waits before attempt `number` + 1; true when cancelled meanwhile.
bool wait_before_next(const common::CancelToken& token, int number) {
    int64_t wait = std::min(wait_base_ms.load() << (number - 1), wait_ceiling_ms * wait_base_ms.load() / 1000);
    return token.wait_for(std::chrono::milliseconds(wait));
}

// Best effort, as for pieces.
void rewrite_note(PieceShared& shared) {
    PartsNote note;
    {
        std::lock_guard lock(shared.note_mutex);
        note = shared.note;
    }
    (void)parts_note_write(shared.note_path, shared.note_temporary, note);
}

// One answer of the in-order read. `kept` is how far the file is written,
// synced and recorded from its start; it grows piece by piece. `whole_next`
// asks for the next answer without a range.
Attempt read_attempt(PieceShared& shared, uint64_t& kept, bool ranged, bool& whole_next) {
    if (shared.token.cancelled()) return failed("cancelled");
    const Validator known = kept_validator(shared);
    HttpRequest request;
    request.url = shared.url;
    request.headers = {{"Cache-Control", "no-store"}};
    auto condition = ranged && kept > 0 ? resume_condition(known) : std::nullopt;
    if (condition) {
        request.headers.insert(request.headers.begin(), {"Range", fmt::format("bytes={}-", kept)});
        request.headers.push_back(*condition);
    }
    request.answer = AnswerBody::whole;
    auto started = http_start(std::move(request), shared.token);
    if (!started) return failed(started.error());
    auto& exchange = **started;

    const long status = TRY(head_of(exchange));
    uint64_t at = 0;
    // A 206 whose range is the whole file is the whole file, asked for or not.
    std::optional<Failure> not_whole;
    if (status == 206) not_whole = range_mismatch(exchange.header("content-range"), 0, shared.size - 1, shared.size);
    const bool whole = status == 200 || (status == 206 && !not_whole);
    if (status == 206 && condition && !whole) {
        if (auto why = range_mismatch(exchange.header("content-range"), kept, shared.size - 1, shared.size))
            return std::unexpected(*why);
        if (names_other_version(known, exchange)) {
            whole_next = true;
            return failed(other_version_text);
        }
        at = kept;
    } else if (whole) {
        uint64_t length = 0;
        auto given = exchange.header("content-length");
        if (given && parse_number(*given, length) && length != shared.size)
            return failed(other_size(length, shared.size), true);
        // From the start, of whichever version answered.
        {
            std::lock_guard lock(shared.note_mutex);
            shared.note.done.clear();
            shared.note.validator = answer_validator(exchange);
        }
        rewrite_note(shared);
        kept = 0;
        shared.counter = 0;
    } else {
        if (not_whole && not_whole->final) return std::unexpected(*not_whole);  // another file's size
        return failed(fmt::format("storage answered {}", status));
    }

    const int fd = shared.data_fd;
    uint64_t handed = at;
    for (;;) {
        auto chunk = exchange.next_chunk();
        if (!chunk) return failed(chunk.error() == "cancelled" ? "cancelled" : dropped(chunk.error()));
        if (!*chunk) break;
        const std::string& bytes = **chunk;
        if (at + bytes.size() > shared.size)
            return failed(fmt::format("the file on the storage has more than {} bytes", shared.size), true);
        if (int error = write_at(fd, bytes, at); error != 0) return write_failed(shared, error);
        at += bytes.size();
        count_bytes(shared, bytes.size());
        if (at - handed >= writeback_step) {
            ::sync_file_range(fd, off_t(handed), off_t(at - handed), SYNC_FILE_RANGE_WRITE);
            handed = at;
        }
        // Each piece passed is synced and recorded, so a later call goes on from it.
        for (uint64_t end = std::min(kept + shared.piece, shared.size); at >= end && kept < shared.size;
             end = std::min(kept + shared.piece, shared.size)) {
            if (::fsync(fd) != 0) return write_failed(shared, errno);
            {
                std::lock_guard lock(shared.note_mutex);
                shared.note.done.push_back(static_cast<uint32_t>(kept / shared.piece));
            }
            rewrite_note(shared);
            kept = end;
        }
    }
    if (at != shared.size) return failed("connection closed early");
    return {};
}

}  // namespace

void set_retry_wait_base(std::chrono::milliseconds base) { wait_base_ms = base.count(); }

PieceResult piece_worker(PieceShared& shared, uint32_t index, const common::CancelToken& token) {
    const uint64_t start = uint64_t(index) * shared.piece;
    const uint64_t end = std::min(start + shared.piece, shared.size) - 1;
    for (int number = 1;; ++number) {
        uint64_t got = 0;
        auto result = attempt(shared, token, index, start, end, got);
        if (result) return {};
        // The next attempt fetches these bytes again: count them once.
        shared.counter.fetch_sub(got);
        const Failure& failure = result.error();
        if (failure.final || number == piece_attempts)
            return std::unexpected(PieceFailure{failure.text, failure.no_room});
        if (wait_before_next(token, number)) return std::unexpected(PieceFailure{"cancelled"});
    }
}

common::Result<void> read_in_order(PieceShared& shared) {
    if (shared.token.cancelled()) return common::fail("cancelled");
    {
        std::lock_guard lock(shared.note_mutex);
        shared.note.done.clear();
        shared.note.validator = {};
    }
    rewrite_note(shared);
    shared.counter = 0;
    sent_map_insert(*shared.live, shared.key, 0);
    uint64_t kept = 0;
    bool ranged = true;  // may go on from `kept` with a range
    std::string last_failure;
    for (int number = 1; number <= piece_attempts;) {
        bool whole_next = false;
        auto result = read_attempt(shared, kept, ranged, whole_next);
        if (result) return {};
        // Bytes past the last recorded piece come again.
        shared.counter = kept;
        // Goes on once without a range, at once: it can't meet another version again.
        if (whole_next && ranged) {
            ranged = false;
            continue;
        }
        last_failure = result.error().text;
        if (result.error().final || number == piece_attempts) break;
        if (wait_before_next(shared.token, number)) return common::fail("cancelled");
        ++number;
    }
    return common::fail(last_failure);
}

}  // namespace app
