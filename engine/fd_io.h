#pragma once
// FFmpeg custom I/O over a file descriptor that the caller owns: the opaque
// pointer carries the descriptor. Shared by job outputs and media inputs.

#include <cstdint>

extern "C" {
struct AVIOContext;
}

namespace engine {

// Custom I/O over fd (not taken over), for reading or writing, with a buffer of
// its own; none when out of memory. Freed with free_io.
AVIOContext* make_fd_io(int fd, bool writing);
void free_io(AVIOContext* io);

int fd_io_read(void* opaque, uint8_t* data, int size);
int fd_io_write(void* opaque, uint8_t* data, int size);
int64_t fd_io_seek(void* opaque, int64_t offset, int whence);

inline void* fd_io_opaque(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); }
inline int fd_io_descriptor(void* opaque) { return static_cast<int>(reinterpret_cast<intptr_t>(opaque)); }

}  // namespace engine
