// A write client into a buffer the caller keeps, with the count of bytes used kept up to date
// after every write, so the caller knows the archive's length without closing.
#include <cerrno>
#include <cstring>
#include <memory>

#include "archive.h"
#include "archive_private.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

struct write_memory_client {
    char *start = nullptr;
    std::size_t size = 0;
    std::size_t *used = nullptr;  // the caller's; always set
    std::size_t own_used = 0;     // stands in when the caller passed no counter
};

int memory_open(struct archive *a, void *client_data) noexcept {
    auto *c = static_cast<write_memory_client *>(client_data);
    *c->used = 0;
    // Padding the last block would only spend the caller's room.
    if (archive_write_get_bytes_in_last_block(a) < 0) archive_write_set_bytes_in_last_block(a, 1);
    reinterpret_cast<archive_write *>(a)->output_takes_runs = 1;
    return ARCHIVE_OK;
}

ssize_t memory_write(struct archive *a, void *client_data, const void *buffer, std::size_t length) noexcept {
    auto *c = static_cast<write_memory_client *>(client_data);
    // All or nothing: a partial archive that looks whole would be worse than an error.
    if (length > c->size - *c->used) {
        archive_set_error(a, ENOMEM, "Buffer exhausted");
        return -1;
    }
    std::memcpy(c->start + *c->used, buffer, length);
    *c->used += length;
    return static_cast<ssize_t>(length);
}

int memory_close(struct archive *, void *client_data) noexcept {
    std::unique_ptr<write_memory_client> c(static_cast<write_memory_client *>(client_data));
    return ARCHIVE_OK;
}

}  // namespace

int archive_write_open_memory(struct archive *a, void *buffer, size_t size, size_t *used) noexcept {
    if (buffer == nullptr && size > 0) {
        archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "No buffer given");
        return ARCHIVE_FATAL;
    }
    auto c = kestrum::make_nothrow<write_memory_client>();
    if (!c) {
        archive_set_error(a, ENOMEM, "No memory");
        return ARCHIVE_FATAL;
    }
    c->start = static_cast<char *>(buffer);
    c->size = size;
    c->used = used != nullptr ? used : &c->own_used;
    return archive_write_open(a, c.release(), memory_open, memory_write, memory_close);
}
