#pragma once
// The room of a download's data file: its full length, with its blocks
// reserved where the file system can, before any piece is written. Blocks
// the file already has need no reservation and are never given back; when
// the disk can't hold the file, only what this call allocated is given back,
// so the disk is left as it was. Blocking; thread-safe for distinct files.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace app {

// What a reservation changed in a file, so that it can be given back.
struct TakenRoom {
    // The file system can't lengthen a file ahead of its data (FAT through
    // FUSE): the file keeps its length and grows as the pieces are written
    // in order. Nothing was taken then.
    bool in_order = false;
    int64_t old_size = 0;
    std::vector<std::pair<int64_t, int64_t>> filled;  // [from, to) that this call allocated
};

// Gives the open file its length `size` and reserves the blocks it lacks;
// checked at every call, whatever length the file already has. On failure
// what this call took is given back at once; the error is the system's text,
// followed on a full disk by how much more room the download needs and how
// much is free. A file past FAT's size limit on a FAT file system fails
// before anything is changed, saying that limit.
[[nodiscard]] common::Result<TakenRoom> reserve_room(int fd, uint64_t size);

// When a write's error means the disk has no room for the file: the system's
// text, followed by how much more room the download of `size` bytes needs
// (the bytes of the file below `size` that have no blocks; `unwritten` where
// the file system shows none missing) and, unless a quota is what ran out,
// how much is free. None for any other error. EPERM is lack of room only
// for a file that grows by its writes alone (FAT through FUSE answers it on a
// full card) and only when less is free than the download needs.
std::optional<std::string> no_room_text(int fd, uint64_t size, int error, uint64_t unwritten, bool in_order);

// Punches the blocks this reservation allocated and cuts the length it
// added. Only before anything is written to the file.
void give_back_room(int fd, const TakenRoom& taken);

// Tests: the reservation allocates nothing past this many bytes from the
// start of the file and then fails as a full disk would. None: no limit.
void set_reservation_limit(std::optional<uint64_t> bytes);

}  // namespace app
