#pragma once
// Downloads in pieces: a file fetched by ranged GETs into a data file of its
// full size beside the destination, finished pieces recorded in a resume note,
// moved to its final name when complete. Blocking; callable from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/live.h"
#include "app/transfers/group_commit.h"
#include "app/transfers/validator.h"
#include "common/cancel.h"
#include "common/result.h"

namespace app {

inline constexpr uint32_t default_conns = 8;
inline constexpr uint32_t max_conns = 16;

struct PartsNote {
    uint64_t size = 0;
    uint64_t piece = 0;
    std::vector<uint32_t> done;
    std::string key;
    uint64_t id = 0;  // inode of the data file
    // The ETag, else the Last-Modified, of the first answer of the file, with
    // the header it came from: every later piece and run must come from that
    // version. None while unknown.
    Validator validator;
};

struct PiecePlan {
    uint64_t piece = 0;
    uint32_t pieces = 0;
};

PiecePlan plan_pieces(uint64_t size);

// Parses a note; none when it is not a valid note. Notes without a validator
// (written before validators were kept) read with none; a "validator" that
// does not say which header it came from reads as either.
std::optional<PartsNote> parse_parts_note(const std::string& text);
// Compact JSON with the members in the order size, piece, done, key, id, and
// then "etag" or "modified" when the validator is known. Their bytes are kept
// as the characters U+0000 to U+00FF, so any byte of a header survives.
std::string parts_note_text(const PartsNote& note);
// Writes through the temporary note and a rename, synced first. On failure
// the previous note stays; the error is the system's text alone.
[[nodiscard]] common::Result<void> parts_note_write(const std::filesystem::path& note_path,
                                                    const std::filesystem::path& temporary, const PartsNote& note);

// The files of one download beside its destination: the destination's path
// with ".qfpart", ".qfparts.json" and ".qfparts.tmp" appended, wherever that
// fits in a file name of 255 bytes; a longer one keeps the start of the name
// and a digest of all of it, so it stays the same from one run to the next.
struct DownloadFiles {
    std::filesystem::path data;
    std::filesystem::path note;
    std::filesystem::path note_temporary;
};
DownloadFiles download_files(const std::filesystem::path& destination);

// The n-th candidate for the finished file: the destination itself for n = 1,
// else "stem n.ext" beside it; names that would pass 255 bytes are shortened.
std::filesystem::path numbered_name(const std::filesystem::path& destination, uint64_t n);

// What the piece workers of one download share.
struct PieceShared {
    Live* live = nullptr;
    std::string url;
    std::string key;
    std::filesystem::path data_path;
    int data_fd = -1;  // the data file, open for writing and locked for the whole download
    bool in_order = false;  // the file grows only by being written, piece after piece (FAT through FUSE)
    std::filesystem::path note_path;
    std::filesystem::path note_temporary;
    uint64_t size = 0;
    uint64_t piece = 0;
    std::atomic<uint64_t> counter{0};  // bytes complete or arriving
    std::mutex note_mutex;
    PartsNote note;  // guarded by note_mutex; written to the file through note_writes
    common::CancelToken token;  // of this run of pieces; cancelled with the download's
    GroupCommit data_syncs;   // fsyncs of the data file: one serves every piece written before it
    GroupCommit note_writes;  // note rewrites: one records every piece added before it
};

struct GetArgs {
    std::string key;
    std::string url;
    std::string rel;
    uint64_t size = 0;
    std::optional<uint32_t> conns;
};

// qf_get. Answers {"bytes","ms","path","pieces"} as JSON text in that order.
// A second call for a data file that a running download holds fails at once.
// When the data file's room can't be reserved, whatever this call added to
// the disk is given back and the error says how much more room the file
// needs. Piece threads come from the transfer pool; a download runs on as
// many as it gets, its own thread included. Where the file system can't
// lengthen the data file ahead, the pieces are written in order. When pieces
// name different versions of the file, the call reads it once more from one
// answer, in order, so versions never mix.
[[nodiscard]] common::Result<std::string> qf_get(Live& live, const GetArgs& args);
// qf_get on the token of a transfer its caller registered.
[[nodiscard]] common::Result<std::string> get_file(Live& live, const GetArgs& args, const common::CancelToken& token);

}  // namespace app
