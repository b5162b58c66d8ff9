// Zip records as the reader and the writer both see them.  Every number is little-endian.
#ifndef KESTRUM_ARCHIVE_ZIP_LAYOUT_H_INCLUDED
#define KESTRUM_ARCHIVE_ZIP_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>

#include "archive_field.h"

namespace kestrum::zip_layout {

constexpr std::uint32_t sig_local_header = 0x04034b50;
constexpr std::uint32_t sig_central_header = 0x02014b50;
constexpr std::uint32_t sig_end_of_directory = 0x06054b50;
constexpr std::uint32_t sig_descriptor = 0x08074b50;

// Local file header.
constexpr std::size_t lfh_size = 30;
constexpr field l_signature{0, 4}, l_version{4, 1}, l_system{5, 1}, l_flags{6, 2}, l_method{8, 2}, l_time{10, 2},
    l_date{12, 2}, l_crc32{14, 4}, l_compressed_size{18, 4}, l_uncompressed_size{22, 4}, l_name_length{26, 2},
    l_extra_length{28, 2};
static_assert(l_signature.end() == l_version.offset && l_system.end() == l_flags.offset &&
              l_method.end() == l_time.offset && l_date.end() == l_crc32.offset &&
              l_compressed_size.end() == l_uncompressed_size.offset &&
              l_uncompressed_size.end() == l_name_length.offset && l_extra_length.end() == lfh_size);

// Data descriptor, as written here: with its signature, 32-bit sizes.
constexpr std::size_t descriptor_size = 16;
constexpr field d_signature{0, 4}, d_crc32{4, 4}, d_compressed_size{8, 4}, d_uncompressed_size{12, 4};
static_assert(d_uncompressed_size.end() == descriptor_size);

// Central directory file header.
constexpr std::size_t cdfh_size = 46;
constexpr field c_signature{0, 4}, c_version_made_by{4, 2}, c_version_needed{6, 2}, c_flags{8, 2}, c_method{10, 2},
    c_time{12, 2}, c_date{14, 2}, c_crc32{16, 4}, c_compressed_size{20, 4}, c_uncompressed_size{24, 4},
    c_name_length{28, 2}, c_extra_length{30, 2}, c_comment_length{32, 2}, c_disk_number{34, 2},
    c_internal_attributes{36, 2}, c_external_attributes{38, 4}, c_local_header_offset{42, 4};
static_assert(c_signature.end() == c_version_made_by.offset && c_flags.end() == c_method.offset &&
              c_date.end() == c_crc32.offset && c_uncompressed_size.end() == c_name_length.offset &&
              c_comment_length.end() == c_disk_number.offset &&
              c_internal_attributes.end() == c_external_attributes.offset &&
              c_local_header_offset.end() == cdfh_size);

// End of central directory record.
constexpr std::size_t eocd_size = 22;
constexpr field e_signature{0, 4}, eocd_disk{4, 2}, eocd_directory_disk{6, 2}, eocd_entries_here{8, 2},
    eocd_entries{10, 2}, eocd_dir_size{12, 4}, eocd_dir_offset{16, 4}, eocd_comment_length{20, 2};
static_assert(eocd_entries.end() == eocd_dir_size.offset && eocd_comment_length.end() == eocd_size);

// Extra field blocks: an id, a size, then that many bytes.
constexpr std::size_t extra_block_header = 4;
constexpr field x_id{0, 2}, x_size{2, 2};
constexpr std::uint16_t extra_zip64 = 0x0001;
constexpr std::uint16_t extra_timestamp = 0x5455;
constexpr std::uint16_t extra_unix_owner = 0x7855;
constexpr std::uint16_t extra_unix_owner_sized = 0x7875;

constexpr unsigned flag_encrypted = 1;
constexpr unsigned flag_length_at_end = 8;  // sizes and checksum follow the data
constexpr int method_stored = 0;
constexpr int method_deflated = 8;

constexpr unsigned host_unix = 3;          // high byte of "version made by"
constexpr std::uint32_t dos_directory = 0x10;  // low byte of the external attributes

}  // namespace kestrum::zip_layout

#endif
