// Writes the current member's data to a descriptor, keeping holes as holes where it can seek.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"

namespace {

constexpr std::size_t max_write = 1048576;
// Holes on a descriptor that cannot seek are written from here.
constexpr std::size_t zero_block_size = 65536;
constexpr unsigned char zero_block[zero_block_size] = {};

struct sink {
    struct archive *a;
    int fd;
    bool seekable;       // a regular file: holes become seeks
    off_t base;          // where the member starts in the file
    std::int64_t output; // member offset written up to (seekable: the file position)
};

int write_all(sink &s, const unsigned char *bytes, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(s.fd, bytes, std::min(size, max_write));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            archive_set_error(s.a, n < 0 ? errno : EIO, "Write error");
            return ARCHIVE_FATAL;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        s.output += n;
    }
    return ARCHIVE_OK;
}

// Brings the output to member offset `offset`: a seek on a file, zeros on a pipe.
int move_to(sink &s, std::int64_t offset) noexcept {
    if (offset == s.output) return ARCHIVE_OK;
    if (s.seekable) {
        const bool in_range = offset >= 0 && offset <= INT64_MAX - s.base;
        if (!in_range || ::lseek(s.fd, static_cast<off_t>(s.base + offset), SEEK_SET) < 0) {
            archive_set_error(s.a, in_range ? errno : EINVAL, "Seek error");
            return ARCHIVE_FATAL;
        }
        s.output = offset;
        return ARCHIVE_OK;
    }
    if (offset < s.output) {
        // A stream cannot go back to fill in earlier bytes.
        archive_set_error(s.a, ARCHIVE_ERRNO_FILE_FORMAT, "Encountered out-of-order sparse blocks");
        return ARCHIVE_RETRY;
    }
    while (s.output < offset) {
        const auto gap = static_cast<std::uint64_t>(offset - s.output);
        const int r = write_all(s, zero_block, static_cast<std::size_t>(std::min<std::uint64_t>(gap, zero_block_size)));
        if (r != ARCHIVE_OK) return r;
    }
    return ARCHIVE_OK;
}

// A member that ends in a hole still has its full size: the file is extended over the hole.
int finish_at(sink &s, std::int64_t end) noexcept {
    if (end <= s.output) return ARCHIVE_OK;
    int r = move_to(s, end);
    if (r != ARCHIVE_OK || !s.seekable) return r;
    const off_t want = static_cast<off_t>(s.base + end);
    struct stat st;
    if (::fstat(s.fd, &st) == 0 && st.st_size >= want) return ARCHIVE_OK;
    if (::ftruncate(s.fd, want) == 0) return ARCHIVE_OK;
    // Some files cannot be extended by truncation; one written byte does it.
    for (;;) {
        const ssize_t n = ::pwrite(s.fd, zero_block, 1, want - 1);
        if (n == 1) return ARCHIVE_OK;
        if (n < 0 && errno == EINTR) continue;
        archive_set_error(s.a, n < 0 ? errno : EIO, "Write error");
        return ARCHIVE_FATAL;
    }
}

}  // namespace

int archive_read_data_into_fd(struct archive *a, int fd) noexcept {
    archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA, "archive_read_data_into_fd");
    sink s{a, fd, false, 0, 0};
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        s.base = ::lseek(fd, 0, SEEK_CUR);
        s.seekable = s.base >= 0;
        if (!s.seekable) s.base = 0;
    }

    const void *block = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    int r;
    while ((r = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
        int w = move_to(s, offset);
        if (w == ARCHIVE_OK) w = write_all(s, static_cast<const unsigned char *>(block), size);
        if (w != ARCHIVE_OK) return w;
        offset = 0;
    }
    if (r != ARCHIVE_EOF) return r;
    // Readers report the member's full length as the offset of the end.
    return finish_at(s, offset);
}
