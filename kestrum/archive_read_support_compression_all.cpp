// Registers every built-in decompression filter.
#include <iterator>

#include "archive.h"
#include "archive_read_private.h"

namespace {
// Order is the tie-break: on equal bids the filter registered first wins.
constexpr kestrum::support_function filters[] = {
    archive_read_support_compression_bzip2,
    archive_read_support_compression_compress,
    archive_read_support_compression_gzip,
    archive_read_support_compression_lzma,
    archive_read_support_compression_xz,
    archive_read_support_compression_uu,
    archive_read_support_compression_rpm,
    archive_read_support_compression_zstd,
};
static_assert(std::size(filters) <= ARCHIVE_READ_BUILTIN_FILTERS, "the bidder table has no room for them all");
}  // namespace

int archive_read_support_compression_all(struct archive *a) noexcept {
    const int r = kestrum::register_all(a, filters);
    if (r != ARCHIVE_OK) return r;
    archive_clear_error(a);  // a filter that could not be offered leaves the others working
    return ARCHIVE_OK;
}
