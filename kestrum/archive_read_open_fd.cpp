// A read client over a descriptor the caller keeps owning: fixed-size blocks, seeks for skips.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "kestrum_support.h"

ssize_t __archive_read_fd_block(int fd, void *buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

void __archive_read_seekable_init(archive_read_seekable *s, int fd, std::size_t block_size,
                                  const struct stat &st) noexcept {
    s->fd = fd;
    s->block_size = block_size;
    s->can_skip = 0;
    if (!S_ISREG(st.st_mode)) return;
    // The caller's descriptor need not stand at the start.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return;
    s->position = at;
    s->size = st.st_size;
    s->can_skip = 1;
}

std::int64_t __archive_read_seek_blocks(archive_read_seekable *s, std::int64_t request) noexcept {
    if (!s->can_skip || s->block_size == 0) return 0;
    // Whole blocks only: what is left over is read, keeping reads aligned to the block size.
    const auto block = static_cast<std::int64_t>(s->block_size);
    std::int64_t rounded = request / block * block;
    // Seeking past the end would count bytes that were never there, and a truncated member
    // would look complete: leave the last stretch to be read, so the shortfall is seen.
    const std::int64_t left = s->size > s->position ? s->size - s->position : 0;
    if (rounded > left) rounded = left / block * block;
    if (rounded <= 0) return 0;
    const off_t now = ::lseek(s->fd, static_cast<off_t>(s->position + rounded), SEEK_SET);
    if (now >= 0) {
        s->position = now;
        return rounded;
    }
    s->can_skip = 0;
    if (errno == ESPIPE) return 0;  // cannot seek after all: the read core reads through instead
    return -1;
}

namespace {

struct fd_client {
    int fd = -1;  // owned by the caller
    std::size_t block_size = 0;
    archive_read_seekable seek;
    kestrum::malloc_buffer buffer;  // block_size bytes
};

ssize_t fd_read(struct archive *a, void *client_data, const void **block) {
    auto *c = static_cast<fd_client *>(client_data);
    *block = c->buffer.get();
    const ssize_t n = __archive_read_fd_block(c->fd, c->buffer.get(), c->block_size);
    if (n < 0) archive_set_error(a, errno, "Error reading fd %d", c->fd);
    else c->seek.position += n;
    return n;
}

std::int64_t fd_skip(struct archive *a, void *client_data, std::int64_t request) {
    auto *c = static_cast<fd_client *>(client_data);
    const std::int64_t skipped = __archive_read_seek_blocks(&c->seek, request);
    if (skipped < 0) archive_set_error(a, errno, "Error seeking");
    return skipped;
}

int fd_close(struct archive *, void *client_data) {
    std::unique_ptr<fd_client> c(static_cast<fd_client *>(client_data));
    return ARCHIVE_OK;
}

}  // namespace

int archive_read_open_fd(struct archive *a, int fd, size_t block_size) noexcept {
    archive_clear_error(a);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        archive_set_error(a, errno, "Can't stat fd %d", fd);
        return ARCHIVE_FATAL;
    }
    auto c = kestrum::make_nothrow<fd_client>();
    if (c) c->buffer = kestrum::make_io_buffer(block_size);
    if (!c || !c->buffer) {
        archive_set_error(a, ENOMEM, "No memory");
        return ARCHIVE_FATAL;
    }
    c->fd = fd;
    c->block_size = block_size;
    if (S_ISREG(st.st_mode)) {
        // Extraction must never overwrite the archive it is reading.
        archive_read_extract_set_skip_file(a, static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino));
        reinterpret_cast<archive_read *>(a)->random_access_fd = fd;
    }
    __archive_read_seekable_init(&c->seek, fd, block_size, st);
    return archive_read_open2(a, c.release(), nullptr, fd_read, fd_skip, fd_close);
}
