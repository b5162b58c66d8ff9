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

std::int64_t __archive_read_seek_blocks(int fd, std::size_t block_size, std::int64_t request,
                                        int *can_skip) noexcept {
    if (!*can_skip || block_size == 0) return 0;
    // Whole blocks only: what is left over is read, keeping reads aligned to the block size.
    const auto block = static_cast<std::int64_t>(block_size);
    std::int64_t rounded = request / block * block;
    if (rounded <= 0) return 0;
    const off_t old = ::lseek(fd, 0, SEEK_CUR);
    if (old >= 0) {
        // Seeking past the end would count bytes that were never there, and a truncated member
        // would look complete: leave the last stretch to be read, so the shortfall is seen.
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            const std::int64_t left = st.st_size > old ? st.st_size - old : 0;
            if (rounded > left) rounded = left / block * block;
            if (rounded == 0) return 0;
        }
        const off_t now = ::lseek(fd, rounded, SEEK_CUR);
        if (now >= 0) return now - old;
    }
    *can_skip = 0;
    if (errno == ESPIPE) return 0;  // cannot seek after all: the read core reads through instead
    return -1;
}

namespace {

struct fd_client {
    int fd = -1;  // owned by the caller
    std::size_t block_size = 0;
    int can_skip = 0;
    kestrum::malloc_buffer buffer;  // block_size bytes
};

ssize_t fd_read(struct archive *a, void *client_data, const void **block) {
    auto *c = static_cast<fd_client *>(client_data);
    *block = c->buffer.get();
    const ssize_t n = __archive_read_fd_block(c->fd, c->buffer.get(), c->block_size);
    if (n < 0) archive_set_error(a, errno, "Error reading fd %d", c->fd);
    return n;
}

std::int64_t fd_skip(struct archive *a, void *client_data, std::int64_t request) {
    auto *c = static_cast<fd_client *>(client_data);
    const std::int64_t skipped = __archive_read_seek_blocks(c->fd, c->block_size, request, &c->can_skip);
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
        c->can_skip = 1;
        reinterpret_cast<archive_read *>(a)->random_access_fd = fd;
    }
    return archive_read_open2(a, c.release(), nullptr, fd_read, fd_skip, fd_close);
}
