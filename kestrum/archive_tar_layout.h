// The tar header block as every dialect lays it out, shared by the tar reader and the ustar and
// pax writers so that both sides read and write the same bytes.
#ifndef KESTRUM_ARCHIVE_TAR_LAYOUT_H_INCLUDED
#define KESTRUM_ARCHIVE_TAR_LAYOUT_H_INCLUDED

#include <cstddef>

#include "archive_field.h"

namespace kestrum::tar_layout {

constexpr std::size_t tar_block = 512;

constexpr field f_name{0, 100}, f_mode{100, 8}, f_uid{108, 8}, f_gid{116, 8}, f_size{124, 12},
    f_mtime{136, 12}, f_checksum{148, 8}, f_typeflag{156, 1}, f_linkname{157, 100}, f_magic{257, 6},
    f_version{263, 2}, f_uname{265, 32}, f_gname{297, 32}, f_devmajor{329, 8}, f_devminor{337, 8},
    f_prefix{345, 155}, f_padding{500, 12};
// Magic and version read as one mark: "ustar\0" "00" or the GNU "ustar  \0".
constexpr field f_magic_version{f_magic.offset, f_magic.width + f_version.width};

static_assert(f_name.end() == f_mode.offset && f_mode.end() == f_uid.offset && f_uid.end() == f_gid.offset);
static_assert(f_gid.end() == f_size.offset && f_size.end() == f_mtime.offset && f_mtime.end() == f_checksum.offset);
static_assert(f_checksum.end() == f_typeflag.offset && f_typeflag.end() == f_linkname.offset);
static_assert(f_linkname.end() == f_magic.offset && f_magic.end() == f_version.offset);
static_assert(f_version.end() == f_uname.offset && f_uname.end() == f_gname.offset);
static_assert(f_gname.end() == f_devmajor.offset && f_devmajor.end() == f_devminor.offset);
static_assert(f_devminor.end() == f_prefix.offset && f_prefix.end() == f_padding.offset);
static_assert(f_padding.end() == tar_block);
static_assert(f_magic_version.end() == f_uname.offset);

}  // namespace kestrum::tar_layout

#endif
