#include "archive_write_behind.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <unistd.h>

#include "archive.h"
#include "archive_private.h"

namespace kestrum {

void fd_write_behind::chunk::run() noexcept {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data.get() + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

bool fd_write_behind::start(int fd) noexcept {
    try {
        chunks_ = std::make_unique<chunk[]>(chunk_count);
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (std::size_t i = 0; i < chunk_count; ++i) {
        chunks_[i].fd = fd;
        chunks_[i].data = make_io_buffer(chunk_bytes);
        if (!chunks_[i].data) return false;
    }
    return pool_.start(1) == 1;
}

bool fd_write_behind::collect(chunk &c) noexcept {
    if (!c.submitted) return true;
    pool_.wait(c);
    c.submitted = false;
    c.length = 0;
    if (c.error != 0 && !failed_) {
        failed_ = true;
        failed_errno_ = c.error;
    }
    return !failed_;
}

// Told once, as a write that fails on the spot is: what follows only passes the status on.
int fd_write_behind::failure(struct archive *a) noexcept {
    if (!reported_) archive_set_error(a, failed_errno_, "Write error");
    reported_ = true;
    return ARCHIVE_FATAL;
}

ssize_t fd_write_behind::write(struct archive *a, const void *buffer, std::size_t length) noexcept {
    if (failed_) {
        failure(a);
        return -1;
    }
    const auto *bytes = static_cast<const char *>(buffer);
    std::size_t taken = 0;
    while (taken < length) {
        chunk &c = chunks_[current_];
        if (!collect(c)) {
            failure(a);
            return -1;
        }
        const std::size_t n = std::min(chunk_bytes - c.length, length - taken);
        char *at = c.data.get() + c.length;
        if (bytes + taken != at) std::memcpy(at, bytes + taken, n);  // else placed there through space()
        c.length += n;
        taken += n;
        if (c.length == chunk_bytes) hand_over();
    }
    return static_cast<ssize_t>(length);
}

void fd_write_behind::hand_over() noexcept {
    chunk &c = chunks_[current_];
    c.submitted = true;
    pool_.submit(c);
    current_ = (current_ + 1) % chunk_count;
}

std::span<unsigned char> fd_write_behind::space(std::size_t wanted) noexcept {
    if (failed_ || !collect(chunks_[current_])) return {};
    // A quarter chunk (64 KiB) or more of room is worth filling even when the caller's piece
    // will not fit: the caller's reads are no smaller than those into a buffer of its own.
    if (chunk_bytes - chunks_[current_].length < std::min(wanted, chunk_bytes / 4)) {
        hand_over();
        if (!collect(chunks_[current_])) return {};
    }
    chunk &c = chunks_[current_];
    return {reinterpret_cast<unsigned char *>(c.data.get()) + c.length, chunk_bytes - c.length};
}

int fd_write_behind::drain(struct archive *a) noexcept {
    chunk &last = chunks_[current_];
    if (!failed_ && !last.submitted && last.length > 0) {
        last.submitted = true;
        pool_.submit(last);
    }
    // Oldest first, so that a failure is the first one the descriptor met.
    for (std::size_t i = 1; i <= chunk_count; ++i) collect(chunks_[(current_ + i) % chunk_count]);
    current_ = 0;
    return failed_ ? failure(a) : ARCHIVE_OK;
}

}  // namespace kestrum
