// The reader for an input with no bytes at all: it lists as an archive with no members.
#include "archive.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_read_private.h"

namespace {

int archive_read_format_empty_bid(struct archive_read *a) {
    ssize_t avail = 0;
    __archive_read_ahead(a, 1, &avail);
    // Any byte, or a read error, means this is not an empty input.
    return avail == 0 ? 1 : -1;
}

int archive_read_format_empty_read_header(struct archive_read *a, struct archive_entry *) {
    a->archive.format_code = ARCHIVE_FORMAT_EMPTY;
    a->archive.format_name = "Empty file";
    return ARCHIVE_EOF;
}

int archive_read_format_empty_read_data(struct archive_read *, const void **, std::size_t *, std::int64_t *) {
    return ARCHIVE_EOF;
}

}  // namespace

int archive_read_support_format_empty(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_format_empty");
    return kestrum::registration_result(
        __archive_read_register_format(reinterpret_cast<archive_read *>(_a),
                                       {.name = "empty",
                                        .bid = archive_read_format_empty_bid,
                                        .read_header = archive_read_format_empty_read_header,
                                        .read_data = archive_read_format_empty_read_data}));
}
