#include "app/transfers/download.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

#include "app/runtime.h"
#include "app/transfers/download_folder.h"
#include "app/transfers/local_files.h"
#include "app/transfers/piece_worker.h"
#include "app/transfers/registration.h"
#include "app/transfers/reservation.h"
#include "common/replace_file.h"
#include "common/same_file.h"
#include "common/text.h"
#include "platform/paths.h"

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

// A header's bytes as the characters U+0000 to U+00FF: JSON carries only
// UTF-8 text, and a header may hold any byte.
std::string latin1_text(std::string_view bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            text += char(c);
        } else {
            text += char(0xC0 | (c >> 6));
            text += char(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// The bytes back; none when a character lies past U+00FF.
std::optional<std::string> latin1_bytes(std::string_view text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bytes += char(c);
            continue;
        }
        if ((c != 0xC2 && c != 0xC3) || i + 1 >= text.size()) return std::nullopt;
        unsigned char next = static_cast<unsigned char>(text[++i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        bytes += char(((c & 0x1F) << 6) | (next & 0x3F));
    }
    return bytes;
}

constexpr size_t name_max = 255;      // bytes of one file name
constexpr uint64_t free_name_tries = 10000;  // "stem 2.ext" up to "stem 10000.ext"
// An extension longer than this is no extension when a name is shortened.
constexpr size_t longest_kept_extension = 64;

// The note's text; none when it can't be read. Opened without waiting and
// without following a link, and only when it is a regular file.
std::optional<std::string> read_note_text(const std::filesystem::path& path) {
    common::OwnedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// name + tail when it fits in one file name; else the start of name, "~",
// 16 hexadecimal digits of the whole name's digest, and tail.
std::string fitted_name(std::string_view name, std::string_view tail) {
    if (name.size() + tail.size() <= name_max) return std::string(name) + std::string(tail);
    std::string digest = fmt::format("~{:016x}", XXH64(name.data(), name.size(), 0));
    size_t keep = name_max - std::min(name_max, tail.size() + digest.size());
    // Never cut inside a character.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return std::string(name.substr(0, keep)) + digest + std::string(tail);
}

// A name is taken by anything there, a dangling link included.
bool name_taken(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Moves the finished data file to the first free name, never replacing
// anything; a name taken between the look and the move is passed over.
common::Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from,
                                                        const std::filesystem::path& destination) {
    for (uint64_t n = 1; n <= free_name_tries; ++n) {
        std::filesystem::path candidate = numbered_name(destination, n);
        if (name_taken(candidate)) continue;
        if (common::rename_no_replace(from.c_str(), candidate.c_str(), platform::made_records_folder()) == 0)
            return candidate;
        if (errno != EEXIST) return common::fail(common::os_error_text(errno));
    }
    return common::fail(common::os_error_text(EEXIST));
}

struct DataFile {
    common::OwnedFd fd;
    common::OwnedFd lock;  // holds the lock when the folder lists the name in another case
    bool created = false;  // made by this call: nothing in it can be resumed
};

// Removes a data file this call made, while the name still holds it.
void remove_made_file(const std::filesystem::path& path, const DataFile& data) {
    struct stat ours {}, named {};
    if (!data.created || ::fstat(data.fd.get(), &ours) != 0 || ::lstat(path.c_str(), &named) != 0) return;
    if (ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) ::unlink(path.c_str());
}

// Opens the data file for writing, making it when missing, without following
// a link or waiting on a pipe, and locks it for this download alone.
common::Result<DataFile> open_data_file(const std::filesystem::path& path) {
    const std::string text = path.string();
    auto failed = [&](const std::string& cause) { return common::fail(fmt::format("couldn't open {}: {}", text, cause)); };
    DataFile data;
    constexpr int flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    for (int tries = 0; data.fd.get() < 0; ++tries) {
        data.fd = common::OwnedFd(::open(text.c_str(), flags));
        if (data.fd.get() >= 0 || errno != ENOENT || tries == 3) break;
        data.fd = common::OwnedFd(::open(text.c_str(), flags | O_CREAT | O_EXCL, 0666));
        data.created = data.fd.get() >= 0;
        if (data.fd.get() < 0 && errno != EEXIST) break;
    }
    if (data.fd.get() < 0) return failed(common::os_error_text(errno));
    struct stat st {};
    if (::fstat(data.fd.get(), &st) != 0) return failed(common::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    // A card's FUSE driver numbers nodes by the spelled path, so locks through
    // "CLIP.MOV.qfpart" and "clip.mov.qfpart" never meet: the lock is taken
    // through the spelling the folder lists.
    int locked = data.fd.get();
    const std::string name = path.filename().string();
    if (auto listed = common::listed_name(path.parent_path(), name); listed && *listed != name) {
        data.lock = common::OwnedFd(::open((path.parent_path() / *listed).c_str(), flags));
        if (data.lock.get() < 0) return failed(common::os_error_text(errno));
        locked = data.lock.get();
    }
    // Held by the open file itself, so a second call in this process is refused too.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(locked, F_OFD_SETLK, &lock) != 0) {
        if (errno == EAGAIN || errno == EACCES) return failed("another download of this file is running");
        return failed(common::os_error_text(errno));
    }
    return data;
}

std::string reply_text(uint64_t bytes, uint64_t ms, const std::filesystem::path& path, uint32_t pieces) {
    nlohmann::ordered_json reply;
    reply["bytes"] = bytes;
    reply["ms"] = ms;
    reply["path"] = common::lossy_utf8(path.string());
    reply["pieces"] = pieces;
    return reply.dump();
}

// One run of the pending pieces, shared by the download's own thread and its
// helpers: each takes the next piece until none is left or the run stops.
struct PieceRun {
    PieceRun(PieceShared& shared, const std::vector<uint32_t>& pending, size_t wanted)
        : shared(shared), pending(pending), wanted(wanted), results(pending.size()) {}

    PieceShared& shared;
    const std::vector<uint32_t>& pending;
    const size_t wanted;  // threads the run may use, the download's own included
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<PieceResult>> results;  // by slot; guarded by mutex
    size_t next = 0;                     // guarded by mutex: the next slot never taken
    std::vector<size_t> returned;        // guarded by mutex: slots given back by recalled helpers
    size_t working = 0;                  // guarded by mutex: threads on a slot
    size_t settled = 0;                  // guarded by mutex: every slot before it ended well
    std::optional<std::string> failure;  // guarded by mutex: the first failure in slot order
    // guarded by mutex: a failure that ends every piece at once (another
    // version, or no room on the disk), whatever its slot
    std::optional<std::string> ending;
    bool stop = false;                   // guarded by mutex: no more slots are taken
    size_t helpers = 0;                  // guarded by mutex: helpers not yet ended
};

void add_helpers(PieceRun& run);

// The next slot for a thread of the run; none when it should leave. Under the run's lock.
std::optional<size_t> take_slot(PieceRun& run, const common::CancelToken& token) {
    if (run.stop || token.cancelled()) return std::nullopt;
    size_t slot;
    if (!run.returned.empty()) {
        slot = run.returned.back();
        run.returned.pop_back();
    } else if (run.next < run.pending.size()) {
        slot = run.next++;
    } else {
        return std::nullopt;
    }
    ++run.working;
    return slot;
}

// Takes pieces until none is left, the run stops, or `token` (the run's, or a
// helper's own) is cancelled. A helper the pool recalls gives its piece back
// to the threads that stay.
void work_pieces(PieceRun& run, const common::CancelToken& token) {
    for (;;) {
        std::optional<size_t> slot;
        {
            std::lock_guard lock(run.mutex);
            slot = take_slot(run, token);
        }
        if (!slot) return;
        PieceResult result;
        try {
            result = piece_worker(run.shared, run.pending[*slot], token);
        } catch (const std::exception& e) {
            result = std::unexpected(PieceFailure{fmt::format("a piece worker stopped: {}", e.what())});
        } catch (...) {
            result = std::unexpected(PieceFailure{"a piece worker stopped"});
        }
        bool stop_others = false;
        {
            std::lock_guard lock(run.mutex);
            --run.working;
            if (!result && result.error().text == "cancelled" && !run.shared.token.cancelled()) {
                run.returned.push_back(*slot);
                run.changed.notify_all();
                return;
            }
            // Another version, or a disk without room, ends every piece at once.
            if (!result && (result.error().no_room || result.error().text == other_version_text)) {
                if (!run.ending) run.ending = result.error().text;
                stop_others = true;
            }
            run.results[*slot] = std::move(result);
            // The first failure in slot order ends the run: the pieces before it
            // may finish, the later ones stop.
            for (; !run.failure && run.settled < run.results.size() && run.results[run.settled]; ++run.settled) {
                if (!*run.results[run.settled]) {
                    run.failure = run.results[run.settled]->error().text;
                    stop_others = true;
                }
            }
            run.stop = run.stop || stop_others;
        }
        if (stop_others) run.shared.token.cancel();
        add_helpers(run);  // threads the pool had none of may have come free
    }
}

// Asks the transfer pool for helpers while the run has fewer threads than it
// may use and pieces wait that no thread of it is free for. A helper the pool
// refuses is done without: the pieces run on the threads there are.
void add_helpers(PieceRun& run) {
    for (;;) {
        common::CancelToken recall;  // the helper's own: the pool's recall, or the run's end
        {
            std::lock_guard lock(run.mutex);
            const size_t threads = run.helpers + 1, waiting = run.returned.size() + run.pending.size() - run.next;
            if (run.stop || threads >= run.wanted || waiting <= threads - std::min(run.working, threads)) return;
            ++run.helpers;
        }
        auto helper = [&run, recall] {
            struct Leave {
                PieceRun& run;
                ~Leave() {
                    std::lock_guard lock(run.mutex);
                    --run.helpers;
                    run.changed.notify_all();  // under the lock: the run may end as soon as it is free
                }
            } leave{run};
            const uint64_t linked = run.shared.token.on_cancel([recall] { recall.cancel(); });
            work_pieces(run, recall);
            run.shared.token.forget(linked);
        };
        bool started = false;
        try {
            started = spawn_transfer_helper(helper, recall, &run);
        } catch (...) {
        }
        if (!started) {
            std::lock_guard lock(run.mutex);
            --run.helpers;
            return;
        }
    }
}

// Runs the pending pieces on at most `workers` threads: this one and helpers
// from the transfer pool, which lends only threads no transfer needs and may
// recall them; a recalled helper's piece goes back to the threads that stay,
// this one at least. A thread keeps its piece across the piece's retries and
// waits. Answers other_version_text when a piece named another version, the
// text of a write that found no room, else the first failure in piece order.
common::Result<void> run_pieces(PieceShared& shared, const std::vector<uint32_t>& pending, uint32_t workers) {
    PieceRun run(shared, pending, workers);
    add_helpers(run);
    std::unique_lock lock(run.mutex);
    for (;;) {
        lock.unlock();
        work_pieces(run, shared.token);
        lock.lock();
        auto given_back = [&] { return !run.returned.empty() && !run.stop && !run.shared.token.cancelled(); };
        run.changed.wait(lock, [&] { return run.helpers == 0 || given_back(); });
        if (!given_back()) break;
    }
    if (run.ending) return common::fail(*run.ending);
    // A slot never run was stopped with the rest.
    for (const auto& result : run.results) {
        if (!result) return common::fail("cancelled");
        if (!*result) return common::fail(result->error().text);
    }
    return {};
}

// FAT through FUSE links the clusters that lengthen a file after the one its
// handle last wrote, which for a fresh handle is the file's first: a file
// lengthened right at its end by a later run would lose all but its first
// cluster. Writing its last byte again first puts the handle at its end.
// False when that can't be done.
bool ready_to_grow(const std::filesystem::path& path, int fd, uint64_t end) {
    if (end == 0) return true;
    auto reader = common::open_regular(path);
    char last = 0;
    if (!reader || ::pread(reader->get(), &last, 1, off_t(end - 1)) != 1) return false;
    return ::pwrite(fd, &last, 1, off_t(end - 1)) == 1;
}

// The pieces of `done` that a data file of `length` bytes holds when it grew
// by pieces written in order: those before the first one missing.
std::vector<uint32_t> written_in_order(const std::set<uint32_t>& done, const PiecePlan& plan, uint64_t size,
                                       uint64_t length) {
    std::vector<uint32_t> kept;
    for (uint32_t index = 0; index < plan.pieces && done.contains(index); ++index) {
        if (std::min(plan.piece * (index + 1), size) > length) break;
        kept.push_back(index);
    }
    return kept;
}

}  // namespace

common::Result<std::string> get_file(Live& live, const GetArgs& args, const common::CancelToken& token) {
    uint32_t workers = std::min(args.conns.value_or(default_conns), max_conns);
    if (workers == 0) workers = 1;
    auto started = std::chrono::steady_clock::now();

    std::filesystem::path rel = TRY(sanitize_relative_path(args.rel));
    std::filesystem::path destination = download_folder() / rel;
    std::filesystem::path parent = destination.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return common::fail(fmt::format("couldn't make {}: {}", parent.string(), common::os_error_text(ec.value())));

    DownloadFiles files = download_files(destination);
    DataFile data = TRY(open_data_file(files.data));
    auto shared = std::make_unique<PieceShared>();
    shared->live = &live;
    shared->url = args.url;
    shared->key = args.key;
    shared->data_path = files.data;
    shared->data_fd = data.fd.get();
    shared->note_path = files.note;
    shared->note_temporary = files.note_temporary;
    shared->size = args.size;
    PiecePlan plan = plan_pieces(args.size);
    shared->piece = plan.piece;

    PartsNote note;
    if (auto text = read_note_text(files.note)) {
        if (auto parsed = parse_parts_note(*text)) note = std::move(*parsed);
    }
    struct stat st {};
    if (::fstat(data.fd.get(), &st) != 0)
        return common::fail(fmt::format("couldn't open {}: {}", files.data.string(), common::os_error_text(errno)));
    const bool same_file = note.size == args.size && note.piece == plan.piece && note.key == args.key &&
                           !data.created && uint64_t(st.st_ino) == note.id;
    // Reserved at every call: a data file of the right length may still have
    // holes that a full disk can't fill. A full disk shows now rather than in
    // the pieces, and their writes then allocate nothing, keeping syncs short.
    auto room = reserve_room(data.fd.get(), args.size);
    if (!room) {
        remove_made_file(files.data, data);
        return common::fail(fmt::format("couldn't make room for {}: {}", destination.string(), room.error()));
    }
    shared->in_order = room->in_order;
    if (same_file) {
        std::set<uint32_t> listed;
        for (uint32_t index : note.done) {
            if (index < plan.pieces) listed.insert(index);
        }
        if (room->in_order) {
            note.done = written_in_order(listed, plan, args.size, uint64_t(st.st_size));
            // Else the pieces are written again from the start.
            if (!ready_to_grow(files.data, data.fd.get(), std::min(plan.piece * note.done.size(), args.size)))
                note.done.clear();
        } else if (uint64_t(st.st_size) == args.size) {
            note.done.assign(listed.begin(), listed.end());
        } else {
            note.done.clear();  // a data file of another length would leave listed pieces short or shifted
        }
    } else {
        note = PartsNote{args.size, plan.piece, {}, args.key, 0, {}};
    }
    note.id = st.st_ino;
    // Without a first note nothing fetched could be resumed: stop before any
    // request, and give back what this call took (a full disk may be why).
    if (auto written = parts_note_write(files.note, files.note_temporary, note); !written) {
        give_back_room(data.fd.get(), *room);
        remove_made_file(files.data, data);
        return common::fail(fmt::format("couldn't write {}: {}", files.note.string(), written.error()));
    }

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
    // The pieces stop together on a token of their own, which the download's cancels.
    common::CancelToken pieces_token;
    const uint64_t linked = token.on_cancel([pieces_token] { pieces_token.cancel(); });
    shared->token = pieces_token;
    auto ran = run_pieces(*shared, pending, room->in_order ? 1 : workers);
    token.forget(linked);
    if (!ran && ran.error() == other_version_text) {
        // Pieces of two versions are never stitched: one answer, read in order.
        shared->token = token;
        ran = read_in_order(*shared);
    }
    if (!ran) return common::fail(ran.error());

    if (::fstat(data.fd.get(), &st) != 0 || uint64_t(st.st_size) != args.size) {
        std::string cause = fmt::format("the file holds {} bytes, not {}", uint64_t(st.st_size), args.size);
        return common::fail(fmt::format("couldn't finish {}: {}", destination.string(), cause));
    }
    ::unlink(files.note.c_str());
    auto final_path = move_to_free_name(files.data, destination);
    if (!final_path) return common::fail(fmt::format("couldn't finish {}: {}", destination.string(), final_path.error()));
    (void)common::sync_folder(parent);  // the file is whole either way; the sync only makes its name last
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return reply_text(args.size, static_cast<uint64_t>(ms.count()), *final_path, plan.pieces);
}

PiecePlan plan_pieces(uint64_t size) {
    uint64_t piece = (std::max<uint64_t>(size, 1) + 63) / 64;
    piece = (piece + mib - 1) / mib * mib;
    piece = std::clamp(piece, min_piece, max_piece);
    uint64_t pieces = std::max<uint64_t>((size + piece - 1) / piece, 1);
    return {piece, static_cast<uint32_t>(pieces)};
}

std::optional<PartsNote> parse_parts_note(const std::string& text) {
    static const std::set<std::string> required = {"size", "piece", "done", "key", "id"};
    static const std::set<std::string> validators = {"etag", "modified", "validator"};
    std::set<std::string> seen;
    bool repeated = false;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
            std::string name = parsed.get<std::string>();
            if ((required.contains(name) || validators.contains(name)) && !seen.insert(name).second) repeated = true;
        }
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text, watch, false);
    if (value.is_discarded() || repeated) return std::nullopt;
    PartsNote note;
    // A "validator" of an older note does not say which header it came from.
    auto read_validator = [&](const nlohmann::json& validator, const std::string& name) {
        if (!validator.is_string()) return false;
        std::string value = validator.get<std::string>();
        if (name == "validator") {
            note.validator = {ValidatorFrom::either, std::move(value)};
            return true;
        }
        auto bytes = latin1_bytes(value);
        if (!bytes) return false;
        note.validator = {name == "etag" ? ValidatorFrom::etag : ValidatorFrom::last_modified, std::move(*bytes)};
        return true;
    };
    if (value.is_array()) {
        if (value.size() != 5 && value.size() != 6) return std::nullopt;
        if (!read_note_values(value[0], value[1], value[2], value[3], value[4], note)) return std::nullopt;
        if (value.size() == 6 && !read_validator(value[5], "validator")) return std::nullopt;
        return note;
    }
    if (!value.is_object()) return std::nullopt;
    size_t given = 0;
    for (const auto& name : validators) given += seen.contains(name);
    if (given > 1 || seen.size() != required.size() + given) return std::nullopt;
    if (!read_note_values(value["size"], value["piece"], value["done"], value["key"], value["id"], note))
        return std::nullopt;
    for (const auto& name : validators) {
        if (seen.contains(name) && !read_validator(value[name], name)) return std::nullopt;
    }
    return note;
}

std::string parts_note_text(const PartsNote& note) {
    nlohmann::ordered_json value;
    value["size"] = note.size;
    value["piece"] = note.piece;
    value["done"] = note.done;
    value["key"] = note.key;
    value["id"] = note.id;
    if (note.validator.known()) {
        switch (note.validator.from) {
            case ValidatorFrom::etag: value["etag"] = latin1_text(note.validator.value); break;
            case ValidatorFrom::last_modified: value["modified"] = latin1_text(note.validator.value); break;
            case ValidatorFrom::either: value["validator"] = note.validator.value; break;
        }
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

common::Result<void> parts_note_write(const std::filesystem::path& note_path,
                                      const std::filesystem::path& temporary, const PartsNote& note) {
    return common::replace_file(note_path, temporary, parts_note_text(note), platform::made_records_folder());
}

DownloadFiles download_files(const std::filesystem::path& destination) {
    std::string name = destination.filename().string();
    std::filesystem::path folder = destination.parent_path();
    return {folder / fitted_name(name, ".qfpart"), folder / fitted_name(name, ".qfparts.json"),
            folder / fitted_name(name, ".qfparts.tmp")};
}

std::filesystem::path numbered_name(const std::filesystem::path& destination, uint64_t n) {
    std::string name = destination.filename().string();
    if (n == 1 && name.size() <= name_max) return destination;
    // Split as text, invalid UTF-8 replaced, at the last "." that is not the first character.
    std::string text = common::lossy_utf8(name);
    std::string stem = text, extension;
    size_t dot = text.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        stem = text.substr(0, dot);
        extension = text.substr(dot);
    }
    if (n > 1) stem += fmt::format(" {}", n);
    if (extension.size() > longest_kept_extension) {
        stem += extension;
        extension.clear();
    }
    return destination.parent_path() / fitted_name(stem, extension);
}

common::Result<std::string> qf_get(Live& live, const GetArgs& args) {
    RegisteredTransfer transfer(live, args.key);
    return get_file(live, args, transfer.token());
}


}  // namespace app
