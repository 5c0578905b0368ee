#pragma once
// One piece of a download: a ranged GET written at the piece's place in the
// data file, synced, then recorded in the note; up to six attempts with
// doubling waits. Blocking; runs on a worker thread of its download.

#include <chrono>
#include <cstdint>

#include "app/transfers/download.h"
#include "common/result.h"

namespace app {

inline constexpr int piece_attempts = 6;

// Fails with "cancelled", "no ranges", "the link ran out" or file_changed_text
// at once, or with the last attempt's text after six attempts. The first
// answer's validator is kept in the note; later requests carry it as If-Match
// or If-Range, and every answer must name the same version.
[[nodiscard]] common::Result<void> piece_worker(PieceShared& shared, uint32_t index);

// The first retry wait (1 s); tests shorten it. Waits double from it.
void set_retry_wait_base(std::chrono::milliseconds base);

}  // namespace app
