// Reading ahead for the directory walker: the status and the data of the names the walk will
// visit next are taken on worker threads while the caller formats and writes what it visits
// now.  Nearly all the time of archiving many small files goes to the kernel (looking paths up,
// opening, taking status, closing), and that work for different files can overlap.
//
// A slot does for one name what the walker and the writer would do on their own: lstat (and
// stat when links are followed), then for a regular file no larger than the slot holds: open
// with the flags the writer uses, read up to one byte past the size the status gave, close.
// The outcome, errors included, is handed over as it happened, so the caller reports exactly
// what it would have reported had it made the calls itself.
#ifndef OSTREL_READ_AHEAD_H_INCLUDED
#define OSTREL_READ_AHEAD_H_INCLUDED

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <sys/stat.h>

#include "archive_worker_pool.h"
#include "kestrum_support.h"

// What was read ahead of one regular file, as the writer would have read it.
struct tree_file_data {
    int open_errno = 0;                  // the open failed: nothing was read
    int read_errno = 0;                  // a read failed after `data`
    std::span<const unsigned char> data; // at most the status's size plus one byte
};

// One name's calls and their outcome.
struct read_ahead_slot {
    int dir_fd = -1;
    const void *dir = nullptr;  // who asked, and for which of its names
    std::size_t position = 0;
    std::string name;
    bool taken = false;
    bool released = false;
    // Whoever moves it from queued to running makes the calls: a worker, or the caller when it
    // needs the name before any worker came to it.
    enum : int { queued, running, done };
    std::atomic<int> state{queued};

    int lstat_errno = 0;
    struct stat lst {};
    bool has_stat = false;  // st holds the status through a link
    struct stat st {};
    bool has_data = false;  // the file was opened (or its open failed) here
    tree_file_data data;
};

// Names go to the workers a few at a time: one hand-over per name would cost about as much as
// the calls it saves.
class read_ahead_batch final : public kestrum::pool_task {
public:
    static constexpr std::size_t names = 8;
    static constexpr std::size_t data_bytes = 128 * 1024;

    void run() noexcept override;
    // The calls for one name; the data goes to `space` when there is room.
    static void read_one(read_ahead_slot &slot, bool follow, std::span<unsigned char> space,
                         std::size_t &used) noexcept;

    read_ahead_slot slots[names];
    std::size_t count = 0;
    bool follow = false;
    bool submitted = false;
    kestrum::malloc_buffer buffer;  // the files' data, one after another
};

class read_ahead {
public:
    // Workers 0 or less: nothing is read ahead.
    read_ahead(int workers, bool follow_links) noexcept;
    read_ahead(const read_ahead &) = delete;
    read_ahead &operator=(const read_ahead &) = delete;
    ~read_ahead();

    bool running() const noexcept { return pool_.workers() > 0; }
    bool follow_links() const noexcept { return follow_; }

    // Queues `name` in the directory open as dir_fd; false when there is no room.
    bool offer(int dir_fd, const void *dir, std::size_t position, const char *name) noexcept;
    // Starts what offer() queued.
    void flush() noexcept;
    // The finished slot for that name, or null when it was not offered.  It stays the caller's
    // until release().
    read_ahead_slot *take(const void *dir, std::size_t position) noexcept;
    void release(read_ahead_slot *slot) noexcept;
    // Waits for and drops whatever dir asked for and has not taken (before its descriptor goes).
    void forget(const void *dir) noexcept;

    // Files larger than this stay with the caller, which reads them in its own pieces.
    static constexpr std::size_t file_bytes = 64 * 1024;

private:
    void reuse_if_released(read_ahead_batch &batch) noexcept;

    kestrum::worker_pool pool_;
    std::unique_ptr<read_ahead_batch[]> batches_;
    std::size_t batch_count_ = 0;
    std::size_t filling_ = 0;  // the batch offer() adds to
    kestrum::malloc_buffer own_buffer_;  // data of the names the caller reads itself
    bool follow_ = false;
};

#endif
