// A read client over a named file, or standard input when no name is given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "kestrum_support.h"

namespace {

constexpr std::size_t regular_file_read_size = 128 * 1024;

struct file_client {
    int fd = -1;
    std::size_t block_size = 0;     // seeks are whole blocks of this size
    std::size_t read_size = 0;      // bytes asked for by each read
    kestrum::malloc_buffer buffer;  // read_size bytes
    mode_t st_mode = 0;             // as found at open
    int can_skip = 0;
    kestrum::malloc_buffer filename;  // empty for standard input
    const char *name() const noexcept { return filename.get(); }
};

ssize_t file_read(struct archive *a, void *client_data, const void **block) {
    auto *c = static_cast<file_client *>(client_data);
    *block = c->buffer.get();
    const ssize_t n = __archive_read_fd_block(c->fd, c->buffer.get(), c->read_size);
    if (n < 0) {
        if (c->name()[0] != '\0') archive_set_error(a, errno, "Error reading '%s'", c->name());
        else archive_set_error(a, errno, "Error reading stdin");
    }
    return n;
}

std::int64_t file_skip(struct archive *a, void *client_data, std::int64_t request) {
    auto *c = static_cast<file_client *>(client_data);
    const std::int64_t skipped = __archive_read_seek_blocks(c->fd, c->block_size, request, &c->can_skip);
    if (skipped < 0) {
        if (c->name()[0] != '\0') archive_set_error(a, errno, "Error seeking in '%s'", c->name());
        else archive_set_error(a, errno, "Error seeking in stdin");
    }
    return skipped;
}

int file_close(struct archive *, void *client_data) {
    std::unique_ptr<file_client> c(static_cast<file_client *>(client_data));
    if (c->fd >= 0) {
        // A program writing into a pipe or socket would die of a broken pipe if we left early.
        if (!S_ISREG(c->st_mode) && !S_ISCHR(c->st_mode) && !S_ISBLK(c->st_mode)) {
            while (__archive_read_fd_block(c->fd, c->buffer.get(), c->read_size) > 0) {
            }
        }
        if (c->name()[0] != '\0') ::close(c->fd);  // standard input belongs to the caller
    }
    return ARCHIVE_OK;
}

}  // namespace

int archive_read_open_filename(struct archive *a, const char *filename, size_t block_size) noexcept {
    archive_clear_error(a);
    const char *name = filename != nullptr ? filename : "";
    int fd = 0;
    if (name[0] != '\0') {
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            archive_set_error(a, errno, "Failed to open '%s'", name);
            return ARCHIVE_FATAL;
        }
    }
    auto close_named = [&] {
        if (name[0] != '\0') ::close(fd);
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        close_named();
        archive_set_error(a, err, "Can't stat '%s'", name);
        return ARCHIVE_FATAL;
    }
    // The block size matters to tapes and pipes, where each read is one record; a regular file
    // is read in larger runs of whole blocks, which saves system calls and changes no byte.
    std::size_t read_size = block_size;
    if (S_ISREG(st.st_mode) && block_size > 0 && block_size < regular_file_read_size)
        read_size = regular_file_read_size / block_size * block_size;
    auto c = kestrum::make_nothrow<file_client>();
    if (c) {
        c->buffer = kestrum::make_io_buffer(read_size);
        const std::size_t length = std::strlen(name);
        c->filename = kestrum::make_malloc_buffer(length + 1);
        if (c->filename) std::memcpy(c->filename.get(), name, length + 1);
    }
    if (!c || !c->buffer || !c->filename) {
        close_named();
        archive_set_error(a, ENOMEM, "No memory");
        return ARCHIVE_FATAL;
    }
    c->fd = fd;
    c->block_size = block_size;
    c->read_size = read_size;
    c->st_mode = st.st_mode;
    if (S_ISREG(st.st_mode)) {
        // Extraction must never overwrite the archive it is reading.
        archive_read_extract_set_skip_file(a, static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino));
        c->can_skip = 1;
        reinterpret_cast<archive_read *>(a)->random_access_fd = fd;
    }
    return archive_read_open2(a, c.release(), nullptr, file_read, file_skip, file_close);
}

int archive_read_open_file(struct archive *a, const char *filename, size_t block_size) noexcept {
    return archive_read_open_filename(a, filename, block_size);
}
