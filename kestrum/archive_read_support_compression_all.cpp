// Registers every built-in decompression filter.
#include "archive.h"

namespace {
using registration = int (*)(struct archive *) noexcept;

// Order is the tie-break: on equal bids the filter registered first wins.
constexpr registration filters[] = {
    archive_read_support_compression_bzip2,
    archive_read_support_compression_compress,
    archive_read_support_compression_gzip,
    archive_read_support_compression_lzma,
    archive_read_support_compression_xz,
    archive_read_support_compression_uu,
    archive_read_support_compression_rpm,
};
}  // namespace

int archive_read_support_compression_all(struct archive *a) noexcept {
    // A filter that cannot be offered (its library missing, say) must not stop the others.
    for (registration enable : filters) enable(a);
    archive_clear_error(a);
    return ARCHIVE_OK;
}
