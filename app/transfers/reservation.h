#pragma once
// The room of a download's data file: its full length, with its blocks
// reserved where the file system can, before any piece is written. When the
// disk can't hold the file, whatever the reservation added is given back, so
// the disk is left as it was. Blocking; thread-safe for distinct files.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"

namespace app {

// What a reservation added to a file, so that it can be given back.
struct TakenRoom {
    int64_t old_size = 0;
    std::vector<std::pair<int64_t, int64_t>> holes;  // [from, to) that held no data before
};

// Gives the open file its length `size` and reserves its blocks; checked at
// every call, whatever length the file already has. On failure the room is
// given back at once; the error is the system's text, followed on a full
// disk by how much room the download needs and how much is free.
[[nodiscard]] common::Result<TakenRoom> reserve_room(int fd, uint64_t size);

// Punches the holes the reservation filled and cuts the length it added.
// Only before anything is written to the file.
void give_back_room(int fd, const TakenRoom& taken);

// Tests: the reservation takes at most this many bytes from the start of the
// file and then fails as a full disk would. None: no limit.
void set_reservation_limit(std::optional<uint64_t> bytes);

}  // namespace app
