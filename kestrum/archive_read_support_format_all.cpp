// Registers every built-in format reader.
#include <iterator>

#include "archive.h"
#include "archive_read_private.h"

namespace {

// Order is the tie-break: on equal bids the reader registered first wins. Each reader takes its
// place in this list (ar, cpio, empty, iso9660, mtree, tar, xar, zip) once it is part of the library.
constexpr kestrum::support_function readers[] = {
    archive_read_support_format_ar,
    archive_read_support_format_cpio,
    archive_read_support_format_empty,
    archive_read_support_format_iso9660,
    archive_read_support_format_mtree,
    archive_read_support_format_tar,
    archive_read_support_format_xar,
    archive_read_support_format_zip,
};
static_assert(std::size(readers) <= ARCHIVE_READ_READERS, "the format table has no room for them all");
}  // namespace

int archive_read_support_format_all(struct archive *a) noexcept { return kestrum::register_all(a, readers); }
