// The ustar header block builder, shared by the ustar and pax writers.
#ifndef KESTRUM_ARCHIVE_WRITE_SET_FORMAT_USTAR_H_INCLUDED
#define KESTRUM_ARCHIVE_WRITE_SET_FORMAT_USTAR_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "archive_write_private.h"

constexpr std::size_t ustar_block_size = 512;

// Fills `block` (512 bytes) from the entry.  typeflag: the flag byte to force, or -1 to derive it
// from the entry.  strict = 1 allows only terminated octal numbers; strict = 0 lets numbers use
// the terminator bytes and falls back to base-256, so no number fails.  Every value that does not
// fit sets a message and makes the result ARCHIVE_FAILED; the block is filled all the same.
int __archive_write_format_header_ustar(struct archive_write *, char block[ustar_block_size],
                                        struct archive_entry *, int typeflag, int strict) noexcept;

// Where a path longer than the 100-byte name field is cut into prefix and name: the index of the
// '/' that separates them, or nothing when the path cannot be stored in a ustar header.
std::optional<std::size_t> __archive_write_ustar_split_point(std::string_view path) noexcept;

// The finish slot of both tar writers: the end-of-archive mark, two blocks of zeros.
int __archive_write_tar_finish(struct archive_write *) noexcept;

#endif
