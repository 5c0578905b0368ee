#pragma once
// Finding moved camera files again: wants still in place are confirmed, the
// others are searched by name and exact size, first through the system's file
// index, then by walking the mounted volumes and the home folder. Progress
// goes to the page as "qf-locate"; qf_abort("locate") ends a search early and
// it answers what it found so far.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"

namespace app {

struct Live;

struct LocateWant {
    std::string path;  // where the file was
    std::string name;  // the file name to look for
    uint64_t size = 0;  // a candidate must have exactly this size
};

// Where a search looks; the program uses default_locate_places().
struct LocatePlaces {
    std::vector<std::filesystem::path> roots;  // walked in this order
    std::vector<std::string> index_command;    // the name key is appended; empty: no index phase
    std::chrono::steady_clock::duration time_limit = std::chrono::seconds(180);
};

inline constexpr size_t locate_max_candidates = 8;
inline constexpr size_t locate_max_index_names = 400;
inline constexpr int locate_max_depth = 14;

// The entries of the mount folders that are folders themselves (links are no
// roots), in listing order, then home when given. A mount folder that is also
// an entry of a later one is not walked twice.
std::vector<std::filesystem::path> search_roots(const std::vector<std::filesystem::path>& mount_folders,
                                                const char* home);

// The system's roots and file index.
LocatePlaces default_locate_places();

// Reads the page's "wants": an array whose elements are {"path","name","size"}
// objects or [path, name, size] arrays. The error is the reader's message alone.
common::Result<std::vector<LocateWant>> read_wants(const nlohmann::json& wants);

// The blocking search; one candidate list per want, in want order. Thread-safe;
// emits its events from the calling thread.
std::vector<std::vector<std::string>> locate_scan(const std::vector<LocateWant>& wants,
                                                  const common::CancelToken& cancel,
                                                  const LocatePlaces& places);

void emit_locate_progress(uint64_t dirs, uint64_t found, uint64_t of);

// Page command: registers under "locate" for its whole run and answers an
// array of candidate path arrays. Blocks for the search (up to the time limit).
common::Result<nlohmann::json> qf_locate(const std::vector<LocateWant>& wants, Live& live,
                                         const LocatePlaces& places = default_locate_places());

}  // namespace app
