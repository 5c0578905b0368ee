#pragma once
// FFmpeg custom I/O over a file descriptor that the caller owns. Shared by job
// outputs and media inputs.

#include <cstdint>

extern "C" {
struct AVIOContext;
}

namespace engine {

// Custom I/O over fd (not taken over), for reading or writing, with a buffer of
// its own; none when out of memory. A reader given a limit sees the file as it
// was when it was opened, its end there, whatever is written to it later.
// Freed with free_io.
AVIOContext* make_fd_io(int fd, bool writing, int64_t limit = -1);
void free_io(AVIOContext* io);

// The descriptor of such an I/O, from its opaque pointer.
int fd_io_descriptor(void* opaque);

}  // namespace engine
