/*
 * Finds candidate paths for files that have left their recorded place, matching by
 * case-insensitive name and exact size. A Scan first confirms wants still at their old path, then
 * keys the rest by trimmed, lowered name in one map that both search phases share. The system's
 * file index is asked per name, then the roots are walked with pruning and a deadline, both
 * feeding match_found_file. Counters of searched and still-unfound wants decide when to stop and
 * fill the throttled "qf-locate" events. JSON readers build the wants, and qf_locate runs the scan
 * as a cancellable registered transfer.
 */
#include "app/projects/locate.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <unordered_map>

#include "app/events.h"
#include "app/live.h"
#include "app/transfers/registration.h"
#include "common/case_map.h"
#include "common/text.h"
#include "common/walk.h"
#include "platform/file_index.h"
#include "platform/volumes.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

// Folder names the walk never enters (compared exactly).
constexpr std::string_view skip_list[] = {
    "node_modules", "$RECYCLE.BIN", "System Volume Information", "Windows", "Program Files",
    "Program Files (x86)", "ProgramData", "AppData", "Library", "System", "private", "Applications",
};

// Progress events during the walk are at most this frequent; the index phase sends one per queried
// name regardless.
constexpr auto progress_every = std::chrono::milliseconds(300);

// Want names and found names go through the same mapping, so "IMG_01.MOV" on disk meets a want
// named "img_01.mov" in m_index.
std::string lower_case(std::string_view text) { return common::case_mapped(text, common::CaseMapping::lower); }

// Drops Unicode white space from both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Returns the text after the last '/', or the whole path when it has none; a path ending in '/'
// gives an empty name.
std::string last_component(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Sets size only for regular files. With follow false, lstat sees a link as a link, not a file, so
// a link is not counted even when it points to a file.
bool regular_file_size(const char* path, bool follow, uint64_t& size) {
    struct stat status;
    if ((follow ? ::stat(path, &status) : ::lstat(path, &status)) != 0) return false;
    if (!S_ISREG(status.st_mode)) return false;
    size = static_cast<uint64_t>(status.st_size);
    return true;
}

// One search: the wants' name index, their candidate lists and the counters.
class Scan {
public:
    // Only references are kept, so wants, cancel and places must outlive the Scan; m_results
    // starts with one empty list per want.
    Scan(const std::vector<LocateWant>& wants, const common::CancelToken& cancel, const LocatePlaces& places)
        : m_wants(wants), m_cancel(cancel), m_places(places), m_results(wants.size()) {}

    // Example: want 0 still sits at its path with its size, so its answer is that path alone;
    // wants 1 and 2 named "Clip.MOV " and "clip.mov" share key "clip.mov", giving
    // m_index["clip.mov"] = {1, 2} and m_of = 2.
    std::vector<std::vector<std::string>> run() {
        for (size_t i = 0; i < m_wants.size(); ++i) {
            const LocateWant& want = m_wants[i];
            uint64_t size;
            if (regular_file_size(want.path.c_str(), true, size) && size == want.size) {
                m_results[i] = {want.path};
                continue;
            }
            std::string key = lower_case(trim_white_space(common::lossy_utf8(want.name)));
            // A name that is empty after trimming can't match anything: its list stays empty and
            // it is left out of m_of.
            if (key.empty()) continue;
            m_index[key].push_back(i);
            ++m_of;
        }
        m_remaining = m_of;
        m_start = m_last_event = Clock::now();
        // Wants confirmed in place are not part of m_of, so this first event always reports found
        // 0.
        emit_locate_progress(0, found(), m_of);

        // The walk runs after the index phase even when every want has a candidate there. In that
        // case it stops before the first root, because m_remaining is already 0.
        index_phase();
        walk_phase();
        emit_locate_progress(m_dirs, found(), m_of);
        return std::move(m_results);
    }

private:
    // Counts wants that have at least one candidate, not candidate paths.
    uint64_t found() const { return m_of - m_remaining; }

    // Asks the index tool once per distinct key in the map's iteration order. It stops on cancel,
    // once every want has a candidate, or at the first run that gives no output; the walk still
    // follows.
    void index_phase() {
        if (m_places.index_command.empty()) return;
        size_t asked = 0;
        for (const auto& [key, indices] : m_index) {
            // The comparison is made before the increment, so at most locate_max_index_names (400)
            // keys are asked: key 401 sees asked == 400.
            if (asked++ == locate_max_index_names) break;
            if (m_remaining == 0 || m_cancel.cancelled()) break;
            auto output = platform::run_file_index(m_places.index_command, key);
            if (!output) break;
            // The lossy copy is written back into *output so that the view text points at storage
            // that lasts through the loop.
            std::string_view text = *output = common::lossy_utf8(*output);
            while (!text.empty()) {
                size_t end = text.find('\n');
                std::string_view line = text.substr(0, end);
                // Drops the line and its newline; a last line without a newline takes the rest.
                text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
                if (line.ends_with('\r')) line.remove_suffix(1);
                if (line.empty()) continue;
                std::string path(line);
                // The tool matches parts of names too; only exact names are worth a status read.
                if (!m_index.contains(lower_case(last_component(path)))) continue;
                uint64_t size;
                // Index hits are checked with stat, which follows links, so a link path returned
                // by the tool can become a candidate; walk hits cannot.
                if (regular_file_size(path.c_str(), true, size)) m_remaining -= match_found_file(path, size);
            }
            emit_locate_progress(0, found(), m_of);
        }
    }

    // The deadline counts from the scan's start, so time spent in the index phase is taken from
    // time_limit. The prune callback drops folders whose names equal a skip_list entry exactly.
    void walk_phase() {
        common::WalkOptions options;
        options.max_depth = locate_max_depth;
        options.prune = [](std::string_view name, common::EntryKind kind) {
            return kind == common::EntryKind::folder &&
                   std::find(std::begin(skip_list), std::end(skip_list), name) != std::end(skip_list);
        };
        options.deadline = m_start + m_places.time_limit;
        for (const auto& root : m_places.roots) {
            if (m_remaining == 0) break;
            auto end = common::walk_tree(root, options, [&](const common::WalkEntry& entry) {
                return visit(entry);
            });
            if (end != common::WalkEnd::finished) break;  // cancelled, all found or out of time
        }
    }

    // Counts folders for progress and offers regular files, checked without following links. It
    // stops the walk on cancel, or as soon as every searched want has a candidate.
    common::WalkStep visit(const common::WalkEntry& entry) {
        if (m_cancel.cancelled()) return common::WalkStep::stop;
        if (entry.kind == common::EntryKind::folder) {
            ++m_dirs;
        } else if (entry.kind == common::EntryKind::file) {
            uint64_t size;
            if (regular_file_size(entry.path.c_str(), false, size)) {
                // The path is made valid UTF-8 before it is stored, because it ends up in the JSON
                // reply.
                m_remaining -= match_found_file(common::lossy_utf8(entry.path.native()), size);
                if (m_remaining == 0) return common::WalkStep::stop;
            }
        }
        auto now = Clock::now();
        // Example: an entry 250 ms after the last event sends nothing; one 301 ms after sends an
        // event and restarts the interval.
        if (now - m_last_event > progress_every) {
            emit_locate_progress(m_dirs, found(), m_of);
            m_last_event = now;
        }
        return common::WalkStep::go_on;
    }

    // Offers one found regular file; answers how many wants got their first candidate.
    uint64_t match_found_file(const std::string& path, uint64_t size) {
        // Example: m_index["clip.mov"] = {1, 2} with sizes 100 and 200; a 100-byte file is added
        // only to list 1 and returns 1 if list 1 was empty.
        std::string name = last_component(path);
        if (name.empty()) return 0;
        auto it = m_index.find(lower_case(name));
        if (it == m_index.end()) return 0;
        uint64_t first = 0;
        for (size_t i : it->second) {
            auto& list = m_results[i];
            // A want whose list already holds locate_max_candidates (8) paths takes no more.
            if (m_wants[i].size != size || list.size() >= locate_max_candidates) continue;
            // A path found by both the index and the walk is listed once.
            if (std::find(list.begin(), list.end(), path) != list.end()) continue;
            if (list.empty()) ++first;
            list.push_back(path);
        }
        return first;
    }

    const std::vector<LocateWant>& m_wants;
    const common::CancelToken& m_cancel;
    const LocatePlaces& m_places;
    std::vector<std::vector<std::string>> m_results;
    std::unordered_map<std::string, std::vector<size_t>> m_index;  // name key -> want indices
    // m_of is the number of wants searched, m_remaining those still without any candidate, and
    // m_dirs the folders walked, used only in progress events.
    uint64_t m_of = 0;
    uint64_t m_remaining = 0;
    uint64_t m_dirs = 0;
    // m_start fixes the walk deadline; m_last_event throttles progress events during the walk.
    Clock::time_point m_start, m_last_event;
};

// Describes a JSON value for error texts. Scalars carry their dumped value, so 5 gives "integer
// `5`" and "x" gives "string \"x\"", while arrays and objects name only their kind.
std::string json_kind(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.dump());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

common::Result<std::string> read_text(const nlohmann::json& value) {
    if (!value.is_string()) return common::fail(fmt::format("invalid type: {}, expected a string", json_kind(value)));
    return value.get<std::string>();
}

// The unsigned case is tested first so large values are not read through int64_t. Only
// non-negative integers pass: -1 is an invalid value, while 1.5 or "7" is an invalid type.
common::Result<uint64_t> read_size(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        if (value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
        return common::fail(fmt::format("invalid value: {}, expected u64", json_kind(value)));
    }
    return common::fail(fmt::format("invalid type: {}, expected u64", json_kind(value)));
}

// An array needs exactly three elements, in path, name, size order. For an object, all three keys
// are checked before any value is read, so a missing key is reported ahead of a wrong type; extra
// keys are ignored.
common::Result<LocateWant> read_want(const nlohmann::json& element) {
    if (element.is_array()) {
        if (element.size() != 3) {
            return common::fail(
                fmt::format("invalid length {}, expected struct LocateWant with 3 elements", element.size()));
        }
        return LocateWant{TRY(read_text(element[0])), TRY(read_text(element[1])), TRY(read_size(element[2]))};
    }
    if (!element.is_object()) {
        return common::fail(fmt::format("invalid type: {}, expected struct LocateWant", json_kind(element)));
    }
    for (const char* key : {"path", "name", "size"}) {
        if (!element.contains(key)) return common::fail(fmt::format("missing field `{}`", key));
    }
    return LocateWant{TRY(read_text(element["path"])), TRY(read_text(element["name"])),
                      TRY(read_size(element["size"]))};
}

}  // namespace

std::vector<std::filesystem::path> search_roots(const std::vector<std::filesystem::path>& mount_folders,
                                                const char* home) {
    std::vector<std::filesystem::path> roots;
    // Rejects paths already collected and the mount folders themselves, so a mount folder that is
    // an entry of another one is not added as a root.
    auto known = [&](const std::filesystem::path& path) {
        return std::find(roots.begin(), roots.end(), path) != roots.end() ||
               std::find(mount_folders.begin(), mount_folders.end(), path) != mount_folders.end();
    };
    for (const auto& folder : mount_folders) {
        DIR* dir = ::opendir(folder.c_str());
        // A mount folder that can't be opened adds no roots and raises no error.
        if (!dir) continue;
        while (struct dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::filesystem::path path = folder / name;
            bool is_folder = entry->d_type == DT_DIR;
            // When the file system leaves d_type unknown, lstat decides instead, so a link to a
            // folder still does not become a root.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status;
                is_folder = ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
            }
            // /media/$USER is itself an entry of /media: its own entries are the roots.
            if (is_folder && !known(path)) roots.push_back(std::move(path));
        }
        ::closedir(dir);
    }
    // Home is added last unless it is null, empty or already a root; it is not compared with the
    // mount folders.
    if (home && *home && std::find(roots.begin(), roots.end(), home) == roots.end()) roots.emplace_back(home);
    return roots;
}

LocatePlaces default_locate_places() {
    return LocatePlaces{search_roots(platform::volume_folders(), std::getenv("HOME")), platform::file_index_command()};
}

// Stops at the first bad element and returns that element's message; an empty array gives no wants
// and an empty reply.
common::Result<std::vector<LocateWant>> read_wants(const nlohmann::json& wants) {
    if (!wants.is_array()) return common::fail(fmt::format("invalid type: {}, expected a sequence", json_kind(wants)));
    std::vector<LocateWant> out;
    out.reserve(wants.size());
    for (const auto& element : wants) out.push_back(TRY(read_want(element)));
    return out;
}

std::vector<std::vector<std::string>> locate_scan(const std::vector<LocateWant>& wants,
                                                  const common::CancelToken& cancel, const LocatePlaces& places) {
    return Scan(wants, cancel, places).run();
}

// Example: dirs 12, found 1, of 3 is sent as {"dirs":12,"found":1,"of":3}; the doubled braces in
// the format string come out as literal braces.
void emit_locate_progress(uint64_t dirs, uint64_t found, uint64_t of) {
    try {
        emit_event_text("qf-locate", fmt::format(R"({{"dirs":{},"found":{},"of":{}}})", dirs, found, of));
    } catch (...) {
        // The page may be gone; the search goes on without it.
    }
}

// The transfer stays registered until the function returns, and its token cancels the scan; an
// exception from the scan becomes a failed result carrying its message.
common::Result<nlohmann::json> qf_locate(const std::vector<LocateWant>& wants, Live& live,
                                         const LocatePlaces& places) {
    // The search counts as busy and `qf_abort` "locate" stops it; it moves no bytes.
    RegisteredTransfer transfer(live, "locate", /*counts_bytes=*/false);

    std::vector<std::vector<std::string>> results;
    try {
        results = locate_scan(wants, transfer.token(), places);
    } catch (const std::exception& error) {
        return common::fail(error.what());
    }
    nlohmann::json reply = nlohmann::json::array();
    // Each candidate list becomes one inner array in want order. Example: a confirmed want and an
    // unfound one give [["/old/a.mov"],[]].
    for (auto& list : results) reply.push_back(std::move(list));
    return reply;
}

}  // namespace app
