#pragma once
// One piece of a download: a ranged GET written at the piece's place in the
// data file, synced, then recorded in the note; up to six attempts with
// doubling waits. And the fallback when pieces name different versions of the
// file: the whole file from one answer, read in order. Blocking; runs on a
// worker thread of its download.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "app/transfers/download.h"
#include "common/cancel.h"
#include "common/result.h"

namespace app {

inline constexpr int piece_attempts = 6;
// A piece came from another version of the file than the note's. Never the
// download's answer: the file is then read in order from one answer.
inline constexpr const char* other_version_text = "another version of the file answered";

// A piece that failed. `no_room`: the disk has no room for the file, which no
// other piece can change.
struct PieceFailure {
    std::string text;
    bool no_room = false;
};
using PieceResult = std::expected<void, PieceFailure>;

// Fails with "cancelled" (when `token`, the run's or a helper's own, is
// cancelled), "no ranges", "the link ran out", other_version_text, a total
// size that differs from the download's, or a write that found no room at
// once, or with the last attempt's text after six attempts. The first
// answer's validator is kept in the note; later requests carry it as If-Match
// or If-Range, and every answer must name the same version.
[[nodiscard]] PieceResult piece_worker(PieceShared& shared, uint32_t index, const common::CancelToken& token);

// Reads the file from its start out of one answer, without a range, writing
// it in order and recording each piece as it is passed, so that versions
// can't mix. The note starts empty, its validator taken from that answer. A
// broken-off answer is gone on from where it stopped with If-Range where the
// validator allows, else read again from the start. Attempts and failure texts
// are those of the pieces. Runs on the download's token.
[[nodiscard]] common::Result<void> read_in_order(PieceShared& shared);

// The first retry wait (1 s); tests shorten it. Waits double from it.
void set_retry_wait_base(std::chrono::milliseconds base);

}  // namespace app
