// A read client over a stdio stream the caller keeps open: reads through the stream, and on a
// regular file skips by seeking the stream, which also drops what stdio had buffered.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "kestrum_support.h"

namespace {

constexpr std::size_t stream_read_size = 128 * 1024;

struct stream_client {
    FILE *stream = nullptr;          // owned by the caller
    kestrum::malloc_buffer buffer;   // stream_read_size bytes
    bool can_skip = false;
    std::int64_t position = 0;       // of the stream, as this client moved it
    std::int64_t size = 0;           // of the file at open, when it can skip
};

ssize_t stream_read(struct archive *a, void *client_data, const void **block) {
    auto *c = static_cast<stream_client *>(client_data);
    *block = c->buffer.get();
    const std::size_t n = std::fread(c->buffer.get(), 1, stream_read_size, c->stream);
    if (n == 0 && std::ferror(c->stream)) {
        archive_set_error(a, errno, "Error reading FILE");
        return -1;
    }
    c->position += static_cast<std::int64_t>(n);
    return static_cast<ssize_t>(n);
}

std::int64_t stream_skip(struct archive *a, void *client_data, std::int64_t request) {
    auto *c = static_cast<stream_client *>(client_data);
    if (!c->can_skip || request <= 0) return 0;
    // Seeking past the end would count bytes that were never there: leave that stretch to be
    // read, so a member cut short is seen as short.
    const std::int64_t left = c->size > c->position ? c->size - c->position : 0;
    const std::int64_t n = request < left ? request : left;
    if (n == 0) return 0;
    if (::fseeko(c->stream, static_cast<off_t>(n), SEEK_CUR) != 0) {
        c->can_skip = false;
        if (errno == ESPIPE) return 0;
        archive_set_error(a, errno, "Error seeking in FILE");
        return -1;
    }
    c->position += n;
    return n;
}

int stream_close(struct archive *, void *client_data) {
    std::unique_ptr<stream_client> c(static_cast<stream_client *>(client_data));
    return ARCHIVE_OK;
}

}  // namespace

int archive_read_open_FILE(struct archive *a, FILE *f) noexcept {
    archive_clear_error(a);
    if (f == nullptr) {
        archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "No FILE given");
        return ARCHIVE_FATAL;
    }
    auto c = kestrum::make_nothrow<stream_client>();
    if (c) c->buffer = kestrum::make_io_buffer(stream_read_size);
    if (!c || !c->buffer) {
        archive_set_error(a, ENOMEM, "No memory");
        return ARCHIVE_FATAL;
    }
    c->stream = f;
    struct stat st;
    const int fd = ::fileno(f);  // none for a stream over memory, which then reads through
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Extraction must never overwrite the archive it is reading.
        archive_read_extract_set_skip_file(a, static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino));
        const off_t at = ::ftello(f);
        if (at >= 0) {
            c->can_skip = true;
            c->position = at;
            c->size = st.st_size;
        }
    }
    return archive_read_open2(a, c.release(), nullptr, stream_read, stream_skip, stream_close);
}
