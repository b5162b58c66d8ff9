// The cpio header forms, shared by the cpio reader and the odc and newc writers so that both
// sides read and write the same bytes.
#ifndef KESTRUM_ARCHIVE_CPIO_LAYOUT_H_INCLUDED
#define KESTRUM_ARCHIVE_CPIO_LAYOUT_H_INCLUDED

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "archive.h"
#include "archive_entry.h"
#include "archive_field.h"
#include "kestrum_support.h"

namespace kestrum::cpio_layout {

// odc: octal text, nothing padded.
constexpr std::size_t odc_size = 76;
constexpr field odc_magic{0, 6}, odc_dev = odc_magic.next(6), odc_ino = odc_dev.next(6),
                odc_mode = odc_ino.next(6), odc_uid = odc_mode.next(6), odc_gid = odc_uid.next(6),
                odc_nlink = odc_gid.next(6), odc_rdev = odc_nlink.next(6), odc_mtime = odc_rdev.next(11),
                odc_namesize = odc_mtime.next(6), odc_filesize = odc_namesize.next(11);
static_assert(odc_dev.offset == 6 && odc_mtime.offset == 48 && odc_namesize.offset == 59);
static_assert(odc_filesize.end() == odc_size);
constexpr std::string_view odc_magic_text = "070707";

// newc: hexadecimal text; header and name, and the data, each end on a 4-byte boundary.
constexpr std::size_t newc_size = 110;
constexpr field newc_magic{0, 6}, newc_ino = newc_magic.next(8), newc_mode = newc_ino.next(8),
                newc_uid = newc_mode.next(8), newc_gid = newc_uid.next(8), newc_nlink = newc_gid.next(8),
                newc_mtime = newc_nlink.next(8), newc_filesize = newc_mtime.next(8),
                newc_devmajor = newc_filesize.next(8), newc_devminor = newc_devmajor.next(8),
                newc_rdevmajor = newc_devminor.next(8), newc_rdevminor = newc_rdevmajor.next(8),
                newc_namesize = newc_rdevminor.next(8), newc_check = newc_namesize.next(8);
static_assert(newc_ino.offset == 6 && newc_devmajor.offset == 62 && newc_namesize.offset == 94);
static_assert(newc_check.end() == newc_size);
constexpr std::string_view newc_magic_text = "070701", newc_crc_magic_text = "070702";
constexpr std::int64_t newc_alignment = 4;

// Name padding after a newc header: the 110-byte header and the name fill whole 4-byte words.
constexpr std::int64_t newc_name_padding(std::int64_t namesize) noexcept {
    return padding_to(static_cast<std::int64_t>(newc_size) + namesize, newc_alignment);
}
static_assert(newc_name_padding(2) == 0 && newc_name_padding(3) == 3 && newc_name_padding(11) == 3);

// Binary: 16-bit words in either byte order; name and data padded to even lengths.
constexpr std::size_t bin_size = 26;
constexpr field bin_magic{0, 2}, bin_dev = bin_magic.next(2), bin_ino = bin_dev.next(2),
                bin_mode = bin_ino.next(2), bin_uid = bin_mode.next(2), bin_gid = bin_uid.next(2),
                bin_nlink = bin_gid.next(2), bin_rdev = bin_nlink.next(2), bin_mtime = bin_rdev.next(4),
                bin_namesize = bin_mtime.next(2), bin_filesize = bin_namesize.next(4);
static_assert(bin_mtime.offset == 16 && bin_namesize.offset == 20);
static_assert(bin_filesize.end() == bin_size);
constexpr std::uint16_t bin_magic_value = 070707;

// The entry that ends every form.
constexpr std::string_view trailer_name = "TRAILER!!!";

// Writes the value as exactly the field's width of zero-filled digits. A negative value or one
// too large for the field leaves the field's largest value (all sevens, all f's) and reports
// false: cpio readers take such a field as it stands, so the largest value is the nearest.
inline bool format_clamped(std::int64_t value, std::span<unsigned char> out, int base) noexcept {
    const kestrum::digit_layout layout{.base = base};
    if (value >= 0 && kestrum::format_digits(out, static_cast<std::uint64_t>(value), layout)) return true;
    for (auto &c : out) c = base == 8 ? '7' : 'f';
    return false;
}

// Writes the name and data sizes, which unlike the other numbers cannot be clamped: a reader
// steps over exactly as many bytes as they say, so a clamped one would lose its place in the
// archive and read the rest of this entry as headers.  A size that does not fit refuses the
// entry before anything of it is written.
inline int format_sizes(struct archive *a, std::span<unsigned char> namesize_field, std::int64_t namesize,
                        std::span<unsigned char> filesize_field, std::int64_t filesize, int base) noexcept {
    if (!format_clamped(namesize, namesize_field, base)) {
        archive_set_error(a, ENAMETOOLONG, "Pathname too long for this cpio format");
        return ARCHIVE_FAILED;
    }
    if (!format_clamped(filesize, filesize_field, base)) {
        archive_set_error(a, ERANGE, "File is too large for this cpio format");
        return ARCHIVE_FAILED;
    }
    return ARCHIVE_OK;
}

// Ends an archive: the trailer entry, link count 1 and every other field 0, through the form's
// own header writer.
template <class HeaderWriter>
int write_trailer(struct archive *a, HeaderWriter write_header) noexcept {
    kestrum::entry_ptr trailer(archive_entry_new());
    if (!trailer) {
        archive_set_error(a, ENOMEM, "Can't allocate cpio data");
        return ARCHIVE_FATAL;
    }
    archive_entry_set_nlink(trailer.get(), 1);
    archive_entry_set_pathname(trailer.get(), trailer_name.data());
    return write_header(trailer.get());
}

}  // namespace kestrum::cpio_layout

#endif
