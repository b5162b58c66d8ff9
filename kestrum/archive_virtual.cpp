// Public operations shared by several handle kinds; each handle's table does the work and its
// own magic and state check.
#include <cstdint>

#include "archive.h"
#include "archive_private.h"

namespace {
// A handle whose table lacks the operation is refused with a message, never followed into a
// null slot.
int refuse(struct archive *a, const char *operation) noexcept {
    archive_clear_error(a);
    archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "%s is not supported on this handle", operation);
    return ARCHIVE_FATAL;
}
}  // namespace

int archive_read_close(struct archive *a) noexcept {
    if (a == nullptr) return ARCHIVE_FATAL;
    if (a->vtable == nullptr || a->vtable->archive_close == nullptr) return refuse(a, "archive_read_close");
    return a->vtable->archive_close(a);
}

// Finishing nothing releases nothing, as free(NULL) does.
int archive_read_finish(struct archive *a) noexcept {
    if (a == nullptr) return ARCHIVE_OK;
    if (a->vtable == nullptr || a->vtable->archive_finish == nullptr) return refuse(a, "archive_read_finish");
    return a->vtable->archive_finish(a);
}

int archive_write_close(struct archive *a) noexcept {
    if (a == nullptr) return ARCHIVE_FATAL;
    if (a->vtable == nullptr || a->vtable->archive_close == nullptr) return refuse(a, "archive_write_close");
    return a->vtable->archive_close(a);
}

int archive_write_finish(struct archive *a) noexcept {
    if (a == nullptr) return ARCHIVE_OK;
    if (a->vtable == nullptr || a->vtable->archive_finish == nullptr) return refuse(a, "archive_write_finish");
    return a->vtable->archive_finish(a);
}

int archive_write_header(struct archive *a, struct archive_entry *entry) noexcept {
    if (a == nullptr) return ARCHIVE_FATAL;
    if (a->vtable == nullptr || a->vtable->archive_write_header == nullptr)
        return refuse(a, "archive_write_header");
    ++a->file_count;
    return a->vtable->archive_write_header(a, entry);
}

int archive_write_finish_entry(struct archive *a) noexcept {
    if (a == nullptr) return ARCHIVE_FATAL;
    if (a->vtable == nullptr || a->vtable->archive_write_finish_entry == nullptr)
        return refuse(a, "archive_write_finish_entry");
    return a->vtable->archive_write_finish_entry(a);
}

ssize_t archive_write_data(struct archive *a, const void *buffer, std::size_t size) noexcept {
    if (a == nullptr) return ARCHIVE_FATAL;
    if (a->vtable == nullptr || a->vtable->archive_write_data == nullptr) return refuse(a, "archive_write_data");
    return a->vtable->archive_write_data(a, buffer, size);
}

// Only the disk writer places data at offsets; an archive writer's table leaves this slot empty.
ssize_t archive_write_data_block(struct archive *a, const void *buffer, std::size_t size,
                                 std::int64_t offset) noexcept {
    if (a == nullptr) return ARCHIVE_FATAL;
    if (a->vtable == nullptr || a->vtable->archive_write_data_block == nullptr)
        return refuse(a, "archive_write_data_block");
    return a->vtable->archive_write_data_block(a, buffer, size, offset);
}
