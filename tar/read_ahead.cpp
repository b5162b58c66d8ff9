#include "read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Enough names in flight to keep every worker busy while the caller catches up, yet few enough
// that the data waiting in slots stays small.
constexpr int batches_per_worker = 3;
constexpr int most_workers = 3;
constexpr int spin_rounds = 2000;
constexpr std::size_t common_name_room = 255;

}  // namespace

void read_ahead_batch::run() noexcept {
    std::span<unsigned char> space;
    if (buffer) space = {reinterpret_cast<unsigned char *>(buffer.get()), data_bytes};
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        int expected = read_ahead_slot::queued;
        if (!slots[i].state.compare_exchange_strong(expected, read_ahead_slot::running,
                                                    std::memory_order_acquire))
            continue;  // the caller came first
        read_one(slots[i], follow, space, used);
        slots[i].state.store(read_ahead_slot::done, std::memory_order_release);
    }
}

void read_ahead_batch::read_one(read_ahead_slot &slot, bool follow, std::span<unsigned char> space,
                                std::size_t &used) noexcept {
    slot.lstat_errno = 0;
    slot.has_stat = false;
    slot.has_data = false;
    slot.data = tree_file_data{};
    const char *name = slot.name.c_str();
    if (::fstatat(slot.dir_fd, name, &slot.lst, AT_SYMLINK_NOFOLLOW) != 0) {
        slot.lstat_errno = errno;
        return;
    }
    const struct stat *status = &slot.lst;
    if (follow) {
        if (!S_ISLNK(slot.lst.st_mode)) {
            slot.st = slot.lst;
            slot.has_stat = true;
        } else if (::fstatat(slot.dir_fd, name, &slot.st, 0) == 0) {
            slot.has_stat = true;
            status = &slot.st;
        } else {
            return;  // a dangling link: the walker's own calls tell the rest
        }
    }
    if (!S_ISREG(status->st_mode) || status->st_size <= 0 ||
        static_cast<std::uint64_t>(status->st_size) > read_ahead::file_bytes)
        return;
    // One byte more than the status promised shows a file that grew; the writer then stores
    // what fits and says so.  What does not fit here, the writer reads itself.
    const std::size_t size = static_cast<std::size_t>(status->st_size);
    if (space.size() - used < size + 1) return;
    slot.has_data = true;
    const int fd = ::openat(slot.dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        slot.data.open_errno = errno;
        return;
    }
    unsigned char *bytes = space.data() + used;
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes + got, size + 1 - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            slot.data.read_errno = errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    slot.data.data = std::span<const unsigned char>(bytes, got);
    used += got;
}

read_ahead::read_ahead(int workers, bool follow_links) noexcept : follow_(follow_links) {
    if (workers <= 0) return;
    workers = std::min(workers, most_workers);
    try {
        batch_count_ = static_cast<std::size_t>(workers * batches_per_worker);
        batches_ = std::make_unique<read_ahead_batch[]>(batch_count_);
    } catch (const std::bad_alloc &) {
        batch_count_ = 0;
        return;  // nothing is read ahead
    }
    for (std::size_t i = 0; i < batch_count_; ++i) batches_[i].follow = follow_;
    own_buffer_ = kestrum::make_io_buffer(file_bytes + 1);
    pool_.start(workers);
}

read_ahead::~read_ahead() {
    for (std::size_t i = 0; i < batch_count_; ++i)
        if (batches_[i].submitted) pool_.wait(batches_[i]);
}

bool read_ahead::offer(int dir_fd, const void *dir, std::size_t position, const char *name) noexcept {
    if (!running()) return false;
    read_ahead_batch &batch = batches_[filling_];
    if (batch.submitted) return false;  // every batch is in use
    // Allocated here rather than by a worker, whose first allocation would give it an arena of
    // its own.
    if (!batch.buffer) batch.buffer = kestrum::make_io_buffer(read_ahead_batch::data_bytes);
    read_ahead_slot &slot = batch.slots[batch.count];
    try {
        // Room for most names from the start: the slots then keep their buffers for good.
        if (slot.name.capacity() < common_name_room) slot.name.reserve(common_name_room);
        slot.name.assign(name);
    } catch (const std::bad_alloc &) {
        return false;
    }
    slot.dir_fd = dir_fd;
    slot.dir = dir;
    slot.position = position;
    if (++batch.count == read_ahead_batch::names) flush();
    return true;
}

void read_ahead::flush() noexcept {
    if (!running()) return;
    read_ahead_batch &batch = batches_[filling_];
    if (batch.submitted || batch.count == 0) return;
    batch.submitted = true;
    pool_.submit(batch);
    filling_ = (filling_ + 1) % batch_count_;
}

read_ahead_slot *read_ahead::take(const void *dir, std::size_t position) noexcept {
    for (std::size_t b = 0; b < batch_count_; ++b) {
        read_ahead_batch &batch = batches_[b];
        for (std::size_t i = 0; i < batch.count; ++i) {
            read_ahead_slot &slot = batch.slots[i];
            if (slot.taken || slot.released || slot.dir != dir || slot.position != position) continue;
            slot.taken = true;
            // Not started yet: making the calls here beats waiting for a worker to wake up.
            int expected = read_ahead_slot::queued;
            if (slot.state.compare_exchange_strong(expected, read_ahead_slot::running,
                                                   std::memory_order_acquire)) {
                std::size_t used = 0;
                std::span<unsigned char> space;
                if (own_buffer_) space = {reinterpret_cast<unsigned char *>(own_buffer_.get()), file_bytes + 1};
                read_ahead_batch::read_one(slot, follow_, space, used);
                slot.state.store(read_ahead_slot::done, std::memory_order_relaxed);
                if (!batch.submitted) flush();  // the rest of the batch it was filling
                return &slot;
            }
            // A worker is on it, and usually nearly through: a short wait beats going to sleep.
            const auto slot_done = [&] { return slot.state.load(std::memory_order_acquire) == read_ahead_slot::done; };
            if (!kestrum::worker_pool::spin_until(slot_done, spin_rounds)) pool_.wait(batch);
            return &slot;
        }
    }
    return nullptr;
}

void read_ahead::reuse_if_released(read_ahead_batch &batch) noexcept {
    for (std::size_t i = 0; i < batch.count; ++i)
        if (!batch.slots[i].released) return;
    pool_.wait(batch);
    for (std::size_t i = 0; i < batch.count; ++i) {
        read_ahead_slot &slot = batch.slots[i];
        slot.taken = slot.released = false;
        slot.state.store(read_ahead_slot::queued, std::memory_order_relaxed);
        slot.dir = nullptr;
    }
    batch.count = 0;
    batch.submitted = false;
}

void read_ahead::release(read_ahead_slot *slot) noexcept {
    if (slot == nullptr) return;
    slot->released = true;
    for (std::size_t b = 0; b < batch_count_; ++b) {
        read_ahead_batch &batch = batches_[b];
        if (slot >= batch.slots && slot < batch.slots + read_ahead_batch::names) {
            reuse_if_released(batch);
            return;
        }
    }
}

void read_ahead::forget(const void *dir) noexcept {
    for (std::size_t b = 0; b < batch_count_; ++b) {
        read_ahead_batch &batch = batches_[b];
        bool held = false;
        for (std::size_t i = 0; i < batch.count; ++i)
            held = held || (batch.slots[i].dir == dir && !batch.slots[i].released);
        if (!held) continue;
        // Not even started, it must still run before the directory's descriptor is closed:
        // another file could be opened under the same number meanwhile.
        if (!batch.submitted) flush();
        pool_.wait(batch);
        for (std::size_t i = 0; i < batch.count; ++i)
            if (batch.slots[i].dir == dir) batch.slots[i].released = true;
        reuse_if_released(batch);
    }
}
