// The ar member header as both dialects lay it out, shared by the ar reader and the ar writers so
// that both sides read and write the same bytes.
#ifndef KESTRUM_ARCHIVE_AR_LAYOUT_H_INCLUDED
#define KESTRUM_ARCHIVE_AR_LAYOUT_H_INCLUDED

#include <cstddef>
#include <string_view>

#include "archive_field.h"

namespace kestrum::ar_layout {

// Once, at the start of the archive.
constexpr std::string_view ar_magic{"!<arch>\n"};

// ASCII fields padded with spaces; numbers are decimal except the octal mode.
constexpr std::size_t ar_header_size = 60;
constexpr field f_name{0, 16}, f_mtime = f_name.next(12), f_uid = f_mtime.next(6), f_gid = f_uid.next(6),
                f_mode = f_gid.next(8), f_size = f_mode.next(10), f_fmag = f_size.next(2);
static_assert(f_fmag.end() == ar_header_size);
constexpr std::string_view ar_fmag{"`\n"};

// Inside the name field: the digits after the "/" of a GNU long name (an offset into the "//"
// string table) and after the "#1/" of a BSD one (the name's length).
constexpr field f_gnu_offset{1, 15}, f_bsd_length{3, 13};
static_assert(f_gnu_offset.end() == f_name.width && f_bsd_length.end() == f_name.width);

}  // namespace kestrum::ar_layout

#endif
