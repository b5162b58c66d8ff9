// Writing behind: the ready-made descriptor clients can hand their writes to a thread of their
// own, so that the caller formats and compresses the next bytes while the system copies the
// last ones into the file.  The bytes reach the descriptor in the same order, gathered into
// runs of the buffers' size (only regular files take this path, where runs do not matter);
// only a failure is reported later, at the next write or at the close, since the write that
// failed has already returned.
#ifndef KESTRUM_ARCHIVE_WRITE_BEHIND_H_INCLUDED
#define KESTRUM_ARCHIVE_WRITE_BEHIND_H_INCLUDED

#include <cstddef>
#include <memory>
#include <span>

#include <sys/types.h>

#include "archive_worker_pool.h"
#include "kestrum_support.h"

struct archive;

namespace kestrum {

class fd_write_behind {
public:
    static constexpr std::size_t chunk_bytes = 256 * 1024;
    static constexpr std::size_t chunk_count = 4;

    fd_write_behind() noexcept = default;
    fd_write_behind(const fd_write_behind &) = delete;
    fd_write_behind &operator=(const fd_write_behind &) = delete;
    ~fd_write_behind() = default;  // the pool goes first and writes what is still queued

    // False when it cannot start (memory, no thread): the client then writes by itself.
    bool start(int fd) noexcept;
    // As __archive_write_to_fd: the length taken, or -1 with "Write error" and the error
    // number of the write that failed, this one or an earlier one.
    ssize_t write(struct archive *a, const void *buffer, std::size_t length) noexcept;
    // Waits until everything handed over was written: ARCHIVE_OK, or ARCHIVE_FATAL as above.
    int drain(struct archive *a) noexcept;
    // The free room of the chunk being filled: the next bytes written go there, and a write of
    // bytes already placed at its start only counts them, so a caller can read a file straight
    // into the chunk.  When the room is smaller than `wanted` and the chunk mostly full, the
    // chunk goes to the descriptor early (a regular file takes runs of any length) and the room
    // is a fresh chunk, so that one read still takes the file whole.  Empty once a write has
    // failed: the next write reports it.
    std::span<unsigned char> space(std::size_t wanted) noexcept;

private:
    struct chunk final : pool_task {
        void run() noexcept override;
        int fd = -1;
        malloc_buffer data;
        std::size_t length = 0;
        bool submitted = false;
        int error = 0;  // set by run(): the write failed with this number
    };

    // Waits for a chunk handed over earlier: false when its write failed.
    bool collect(chunk &c) noexcept;
    // Queues the current chunk for its write and moves on to the next.
    void hand_over() noexcept;
    int failure(struct archive *a) noexcept;

    std::unique_ptr<chunk[]> chunks_;
    std::size_t current_ = 0;
    int failed_errno_ = 0;
    bool failed_ = false;
    bool reported_ = false;
    worker_pool pool_;  // last: joined before the chunks go
};

}  // namespace kestrum

#endif
