// A write client into a stdio stream the caller keeps open; the stream is flushed at close so
// the archive is out of stdio's hands when the handle is done.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "archive.h"
#include "archive_private.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

struct write_stream_client {
    FILE *stream = nullptr;  // owned by the caller
};

int stream_open(struct archive *a, void *client_data) noexcept {
    auto *c = static_cast<write_stream_client *>(client_data);
    struct stat st;
    const int fd = ::fileno(c->stream);
    if (fd < 0) {
        // A stream over memory has no descriptor: it takes any run and needs no padding.
        if (archive_write_get_bytes_in_last_block(a) < 0) archive_write_set_bytes_in_last_block(a, 1);
        reinterpret_cast<archive_write *>(a)->output_takes_runs = 1;
        return ARCHIVE_OK;
    }
    if (::fstat(fd, &st) != 0) {
        archive_set_error(a, errno, "Couldn't stat FILE");
        return ARCHIVE_FATAL;
    }
    if (S_ISREG(st.st_mode))
        archive_write_set_skip_file(a, static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino));
    // Devices and pipes take whole blocks, as from the descriptor client; stdio buffers any
    // run, so only the padding of the last block depends on what is underneath.
    if (archive_write_get_bytes_in_last_block(a) < 0) {
        const bool whole_blocks = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode);
        archive_write_set_bytes_in_last_block(a, whole_blocks ? 0 : 1);
    }
    reinterpret_cast<archive_write *>(a)->output_takes_runs =
        S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    return ARCHIVE_OK;
}

ssize_t stream_write(struct archive *a, void *client_data, const void *buffer, std::size_t length) noexcept {
    auto *c = static_cast<write_stream_client *>(client_data);
    const std::size_t n = std::fwrite(buffer, 1, length, c->stream);
    if (n == 0) {
        archive_set_error(a, errno, "Write error");
        return -1;
    }
    return static_cast<ssize_t>(n);
}

int stream_close(struct archive *a, void *client_data) noexcept {
    std::unique_ptr<write_stream_client> c(static_cast<write_stream_client *>(client_data));
    if (std::fflush(c->stream) != 0) {
        archive_set_error(a, errno, "Write error");
        return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

}  // namespace

int archive_write_open_FILE(struct archive *a, FILE *f) noexcept {
    if (f == nullptr) {
        archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "No FILE given");
        return ARCHIVE_FATAL;
    }
    auto c = kestrum::make_nothrow<write_stream_client>(write_stream_client{f});
    if (!c) {
        archive_set_error(a, ENOMEM, "No memory");
        return ARCHIVE_FATAL;
    }
    return archive_write_open(a, c.release(), stream_open, stream_write, stream_close);
}
