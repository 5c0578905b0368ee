/*
 * Adapts a POSIX descriptor to FFmpeg's AVIOContext callbacks. make_fd_io pairs an FdIo state with
 * a 256 KiB av_malloc buffer and gives both to avio_alloc_context, with the read or the write
 * callback by mode and the seek callback always. The FdIo is the context's opaque pointer, deleted
 * by free_io, which never closes the descriptor. A reader's limit caps both reads and the reported
 * size at a fixed offset.
 */
#include "engine/fd_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace engine {
namespace {

constexpr int buffer_bytes = 256 * 1024;

struct FdIo {
    int fd = -1;
    int64_t limit = -1;  // a reader's end; -1: the file's own
};

int fd_io_read(void* opaque, uint8_t* data, int size) {
    const FdIo& io = *static_cast<FdIo*>(opaque);
    if (io.limit >= 0) {
        const off_t at = ::lseek(io.fd, 0, SEEK_CUR);
        if (at < 0) return AVERROR(errno);
        // Past the limit the file ends. With limit 1000 at offset 900, a 256 KiB request shrinks
        // to 100 bytes.
        if (int64_t(at) >= io.limit) return AVERROR_EOF;
        size = int(std::min<int64_t>(size, io.limit - int64_t(at)));
    }
    for (;;) {
        ssize_t n = ::read(io.fd, data, size_t(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        // FFmpeg expects AVERROR_EOF at the end, not a zero count.
        return n == 0 ? AVERROR_EOF : int(n);
    }
}

int fd_io_write(void* opaque, uint8_t* data, int size) {
    const int fd = fd_io_descriptor(opaque);
    int done = 0;
    // write may return short counts, so the loop runs until the whole block is out, retrying on
    // EINTR.
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        done += int(n);
    }
    return done;
}

int64_t fd_io_seek(void* opaque, int64_t offset, int whence) {
    const FdIo& io = *static_cast<FdIo*>(opaque);
    // AVSEEK_SIZE asks for the size without moving. A limited reader never reports more than its
    // limit.
    if (whence & AVSEEK_SIZE) {
        struct stat status {};
        if (::fstat(io.fd, &status) != 0) return AVERROR(errno);
        return io.limit >= 0 ? std::min<int64_t>(io.limit, status.st_size) : int64_t(status.st_size);
    }
    // AVSEEK_FORCE is only a hint bit, so it is stripped before whence reaches lseek.
    off_t at = ::lseek(io.fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

}  // namespace

AVIOContext* make_fd_io(int fd, bool writing, int64_t limit) {
    auto* state = new (std::nothrow) FdIo{fd, writing ? -1 : limit};
    auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_bytes));
    AVIOContext* io = state && buffer ? avio_alloc_context(buffer, buffer_bytes, writing ? 1 : 0, state,
                                                           writing ? nullptr : fd_io_read,
                                                           writing ? fd_io_write : nullptr, fd_io_seek)
                                      : nullptr;
    // Either allocation may have failed; av_free and delete both accept null.
    if (!io) {
        av_free(buffer);
        delete state;
    }
    return io;
}

void free_io(AVIOContext* io) {
    delete static_cast<FdIo*>(io->opaque);
    // This is the context's current buffer, which FFmpeg may have replaced since allocation.
    av_freep(&io->buffer);
    avio_context_free(&io);
}

int fd_io_descriptor(void* opaque) { return static_cast<const FdIo*>(opaque)->fd; }

}  // namespace engine
