#include "engine/fd_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace engine {
namespace {

constexpr int buffer_bytes = 256 * 1024;

}  // namespace

AVIOContext* make_fd_io(int fd, bool writing) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_bytes));
    if (!buffer) return nullptr;
    AVIOContext* io = avio_alloc_context(buffer, buffer_bytes, writing ? 1 : 0, fd_io_opaque(fd),
                                         writing ? nullptr : fd_io_read, writing ? fd_io_write : nullptr, fd_io_seek);
    if (!io) av_free(buffer);
    return io;
}

void free_io(AVIOContext* io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
}

int fd_io_read(void* opaque, uint8_t* data, int size) {
    for (;;) {
        ssize_t n = ::read(fd_io_descriptor(opaque), data, size_t(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        return n == 0 ? AVERROR_EOF : int(n);
    }
}

int fd_io_write(void* opaque, uint8_t* data, int size) {
    int done = 0;
    while (done < size) {
        ssize_t n = ::write(fd_io_descriptor(opaque), data + done, size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        done += int(n);
    }
    return done;
}

int64_t fd_io_seek(void* opaque, int64_t offset, int whence) {
    const int fd = fd_io_descriptor(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat status {};
        return ::fstat(fd, &status) == 0 ? int64_t(status.st_size) : AVERROR(errno);
    }
    off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

}  // namespace engine
