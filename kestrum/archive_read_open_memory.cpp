// A read client over bytes the caller keeps: blocks point into the caller's buffer, nothing is
// copied, and a skip only moves the position.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "kestrum_support.h"

namespace {

struct memory_client {
    const char *start = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    std::size_t block_size = 0;  // bytes handed out per read; the last block may be shorter
};

ssize_t memory_read(struct archive *, void *client_data, const void **block) {
    auto *c = static_cast<memory_client *>(client_data);
    const std::size_t n = std::min(c->block_size, c->size - c->position);
    *block = c->start + c->position;
    c->position += n;
    return static_cast<ssize_t>(n);
}

// Never beyond the end: a member cut short must come out short, as it does from a file.
std::int64_t memory_skip(struct archive *, void *client_data, std::int64_t request) {
    auto *c = static_cast<memory_client *>(client_data);
    if (request <= 0) return 0;
    const std::size_t left = c->size - c->position;
    const std::size_t n = static_cast<std::uint64_t>(request) < left ? static_cast<std::size_t>(request) : left;
    c->position += n;
    return static_cast<std::int64_t>(n);
}

int memory_close(struct archive *, void *client_data) {
    std::unique_ptr<memory_client> c(static_cast<memory_client *>(client_data));
    return ARCHIVE_OK;
}

}  // namespace

int archive_read_open_memory2(struct archive *a, const void *buffer, size_t size, size_t block_size) noexcept {
    archive_clear_error(a);
    if (buffer == nullptr && size > 0) {
        archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "No buffer given");
        return ARCHIVE_FATAL;
    }
    auto c = kestrum::make_nothrow<memory_client>();
    if (!c) {
        archive_set_error(a, ENOMEM, "No memory");
        return ARCHIVE_FATAL;
    }
    c->start = static_cast<const char *>(buffer);
    c->size = size;
    // A single block is the cheapest: every read-ahead is then answered without a copy.
    c->block_size = block_size == 0 ? std::max<std::size_t>(size, 1) : block_size;
    return archive_read_open2(a, c.release(), nullptr, memory_read, memory_skip, memory_close);
}

int archive_read_open_memory(struct archive *a, const void *buffer, size_t size) noexcept {
    return archive_read_open_memory2(a, buffer, size, 0);
}
