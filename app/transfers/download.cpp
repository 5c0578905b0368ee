#include "app/transfers/download.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app/transfers/download_folder.h"
#include "app/transfers/piece_worker.h"
#include "app/transfers/registration.h"
#include "common/text.h"

namespace app {
namespace {

constexpr uint64_t mib = 1ull << 20;
constexpr uint64_t min_piece = 8 * mib;
constexpr uint64_t max_piece = 64 * mib;

bool read_u64(const nlohmann::json& value, uint64_t& out) {
    if (!value.is_number_unsigned()) return false;
    out = value.get<uint64_t>();
    return true;
}

bool read_note_values(const nlohmann::json& size, const nlohmann::json& piece, const nlohmann::json& done,
                      const nlohmann::json& key, const nlohmann::json& id, PartsNote& note) {
    if (!read_u64(size, note.size) || !read_u64(piece, note.piece) || !read_u64(id, note.id)) return false;
    if (!key.is_string() || !done.is_array()) return false;
    note.key = key.get<std::string>();
    for (const auto& index : done) {
        uint64_t value = 0;
        if (!read_u64(index, value) || value > UINT32_MAX) return false;
        note.done.push_back(static_cast<uint32_t>(value));
    }
    return true;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Renames without replacing anything: false with EEXIST when the name is taken.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, int& error) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return false;
    // The file system lacks the flag: a hard link fails the same way on a taken name.
    if (::link(from.c_str(), to.c_str()) != 0) {
        error = errno;
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// Gives the data file its length, with its blocks reserved where the file
// system can: a full disk shows now rather than pieces later, and the
// pieces' writes then allocate nothing, which keeps each sync short.
bool make_room(int fd, uint64_t size) {
    if (::ftruncate(fd, off_t(size)) != 0) return false;
    if (size == 0 || ::fallocate(fd, 0, 0, off_t(size)) == 0) return true;
    return errno != ENOSPC && errno != EDQUOT && errno != EFBIG;  // others: no reservation here
}

bool name_taken(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string reply_text(uint64_t bytes, uint64_t ms, const std::filesystem::path& path, uint32_t pieces) {
    nlohmann::ordered_json reply;
    reply["bytes"] = bytes;
    reply["ms"] = ms;
    reply["path"] = common::lossy_utf8(path.string());
    reply["pieces"] = pieces;
    return reply.dump();
}

// Runs the pending pieces on at most `workers` threads, so no more ranges are
// in flight at once; a thread keeps its slot across a piece's retries and
// waits. Answers the first failure in piece order.
common::Result<void> run_pieces(PieceShared& shared, const std::vector<uint32_t>& pending, uint32_t workers) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<common::Result<void>>> results(pending.size());  // guarded by mutex
    std::atomic<size_t> next{0};

    auto work = [&] {
        for (;;) {
            size_t slot = next.fetch_add(1);
            if (slot >= pending.size()) return;
            common::Result<void> result;
            try {
                result = piece_worker(shared, pending[slot]);
            } catch (const std::exception& e) {
                result = common::fail(fmt::format("a piece worker stopped: {}", e.what()));
            }
            {
                std::lock_guard lock(mutex);
                results[slot] = std::move(result);
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    size_t count = std::min<size_t>(workers, pending.size());
    for (size_t i = 0; i < count; ++i) threads.emplace_back(work);

    std::optional<std::string> failure;
    for (size_t slot = 0; slot < pending.size(); ++slot) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return results[slot].has_value(); });
        if (!*results[slot]) {
            if (!failure) failure = results[slot]->error();
            lock.unlock();
            shared.token.cancel();  // the other pieces stop
        }
    }
    for (auto& thread : threads) thread.join();
    if (failure) return common::fail(*failure);
    return {};
}

common::Result<std::string> fetch(Live& live, const GetArgs& args, const common::CancelToken& token) {
    uint32_t workers = std::min(args.conns.value_or(default_conns), max_conns);
    if (workers == 0) workers = 1;
    auto started = std::chrono::steady_clock::now();

    std::filesystem::path rel = TRY(sanitize_relative_path(args.rel));
    std::filesystem::path destination = download_folder() / rel;
    std::filesystem::path parent = destination.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return common::fail(fmt::format("couldn't make {}: {}", parent.string(), common::os_error_text(ec.value())));

    auto shared = std::make_unique<PieceShared>();
    shared->live = &live;
    shared->url = args.url;
    shared->key = args.key;
    shared->data_path = destination.string() + ".qfpart";
    shared->note_path = destination.string() + ".qfparts.json";
    shared->size = args.size;
    shared->token = token;
    PiecePlan plan = plan_pieces(args.size);
    shared->piece = plan.piece;

    PartsNote note;
    if (auto text = read_whole(shared->note_path)) {
        if (auto parsed = parse_parts_note(*text)) note = std::move(*parsed);
    }
    struct stat st {};
    bool have_data = ::stat(shared->data_path.c_str(), &st) == 0;
    if (note.size == args.size && note.piece == plan.piece && note.key == args.key && have_data &&
        uint64_t(st.st_ino) == note.id) {
        std::set<uint32_t> kept;
        for (uint32_t index : note.done) {
            if (index < plan.pieces) kept.insert(index);
        }
        note.done.assign(kept.begin(), kept.end());
    } else {
        note = PartsNote{args.size, plan.piece, {}, args.key, 0};
    }

    const std::string data = shared->data_path.string();
    int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return common::fail(fmt::format("couldn't open {}: {}", data, common::os_error_text(errno)));
    if (::fstat(fd, &st) != 0 || (uint64_t(st.st_size) != args.size && !make_room(fd, args.size))) {
        int code = errno;
        ::close(fd);
        return common::fail(
            fmt::format("couldn't make room for {}: {}", destination.string(), common::os_error_text(code)));
    }
    note.id = st.st_ino;
    ::close(fd);
    parts_note_write(shared->note_path, note);

    uint64_t done_bytes = 0;
    for (uint32_t index : note.done) done_bytes += std::min(plan.piece, args.size - plan.piece * index);
    shared->counter = done_bytes;
    sent_map_insert(live, args.key, done_bytes);
    shared->note = note;

    std::vector<uint32_t> pending;
    if (args.size > 0) {  // an empty file has nothing to fetch
        std::set<uint32_t> done(note.done.begin(), note.done.end());
        for (uint32_t index = 0; index < plan.pieces; ++index) {
            if (!done.contains(index)) pending.push_back(index);
        }
    }
    TRY(run_pieces(*shared, pending, workers));

    ::unlink(shared->note_path.c_str());
    std::filesystem::path final_path = free_destination(destination);
    for (;;) {
        int error = 0;
        if (rename_no_replace(shared->data_path, final_path, error)) break;
        // Another download took the name meanwhile: take the next free one.
        if (error != EEXIST)
            return common::fail(
                fmt::format("couldn't finish {}: {}", destination.string(), common::os_error_text(error)));
        final_path = free_destination(destination);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return reply_text(args.size, static_cast<uint64_t>(ms.count()), final_path, plan.pieces);
}

}  // namespace

PiecePlan plan_pieces(uint64_t size) {
    uint64_t piece = (std::max<uint64_t>(size, 1) + 63) / 64;
    piece = (piece + mib - 1) / mib * mib;
    piece = std::clamp(piece, min_piece, max_piece);
    uint64_t pieces = std::max<uint64_t>((size + piece - 1) / piece, 1);
    return {piece, static_cast<uint32_t>(pieces)};
}

std::optional<PartsNote> parse_parts_note(const std::string& text) {
    static const std::set<std::string> names = {"size", "piece", "done", "key", "id"};
    std::set<std::string> seen;
    bool repeated = false;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
            std::string name = parsed.get<std::string>();
            if (names.contains(name) && !seen.insert(name).second) repeated = true;
        }
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text, watch, false);
    if (value.is_discarded() || repeated) return std::nullopt;
    PartsNote note;
    if (value.is_array()) {
        if (value.size() != 5 || !read_note_values(value[0], value[1], value[2], value[3], value[4], note))
            return std::nullopt;
        return note;
    }
    if (!value.is_object() || seen.size() != names.size()) return std::nullopt;
    if (!read_note_values(value["size"], value["piece"], value["done"], value["key"], value["id"], note))
        return std::nullopt;
    return note;
}

std::string parts_note_text(const PartsNote& note) {
    nlohmann::ordered_json value;
    value["size"] = note.size;
    value["piece"] = note.piece;
    value["done"] = note.done;
    value["key"] = note.key;
    value["id"] = note.id;
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void parts_note_write(const std::filesystem::path& note_path, const PartsNote& note) {
    std::filesystem::path tmp = note_path;
    tmp.replace_extension(".tmp");  // "x.qfparts.json" -> "x.qfparts.tmp"
    std::string text = parts_note_text(note);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        return;
    }
    ::rename(tmp.c_str(), note_path.c_str());
}

std::filesystem::path free_destination(const std::filesystem::path& destination) {
    if (!name_taken(destination)) return destination;
    std::string name = common::lossy_utf8(destination.filename().string());
    std::string stem = name, extension;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    for (uint64_t n = 2;; ++n) {
        std::filesystem::path candidate = destination.parent_path() / fmt::format("{} {}{}", stem, n, extension);
        if (!name_taken(candidate)) return candidate;
    }
}

common::Result<std::string> qf_get(Live& live, const GetArgs& args) {
    RegisteredTransfer transfer(live, args.key);
    return fetch(live, args, transfer.token());
}

}  // namespace app
