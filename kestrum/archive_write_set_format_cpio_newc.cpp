// SVR4 "newc" cpio writer, without checksums.
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>

#include "archive.h"
#include "archive_cpio_layout.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

using kestrum::field;
using kestrum::text_or_empty;
using namespace kestrum::cpio_layout;

// Turns each entry into a fixed-size header of hexadecimal text fields, the name with its NUL, and
// the contents, with zeros after name and contents so that the next part starts on a 4-byte
// boundary. The header writer sends the name and any symlink target itself, then starts `body`,
// which the write_data and finish_entry slots use for the data of a regular file. So each entry
// needs its header call first. Finishing the archive sends a trailer entry through the same header
// writer.
struct newc_writer {
    kestrum::entry_body body;  // data, then zeros to the next 4-byte boundary
};

using header_span = std::span<unsigned char, newc_size>;

bool format_hex(std::int64_t value, header_span h, field f) noexcept {
    return format_clamped(value, h.subspan(f.offset, f.width), 16);
}

// Zeros that bring what was written up to the next 4-byte boundary.
int write_padding(archive_write *a, std::int64_t written) noexcept {
    // After 113 bytes this is 3; after 112 it is 0 and nothing is output.
    const std::int64_t pad = kestrum::padding_to(written, newc_alignment);
    return pad > 0 ? __archive_write_nulls(a, pad) : ARCHIVE_OK;
}

int archive_write_newc_header(archive_write *a, archive_entry *entry) noexcept {
    auto *newc = kestrum::format_state_of<newc_writer>(a);
    const std::string_view path = text_or_empty(archive_entry_pathname(entry));
    const auto namesize = static_cast<std::int64_t>(path.size()) + 1;
    int status = ARCHIVE_OK;

    std::array<unsigned char, newc_size> block{};
    const header_span h(block);
    std::copy(newc_magic_text.begin(), newc_magic_text.end(), block.begin());
    format_hex(static_cast<std::int64_t>(archive_entry_devmajor(entry)), h, newc_devmajor);
    format_hex(static_cast<std::int64_t>(archive_entry_devminor(entry)), h, newc_devminor);
    const std::int64_t ino = archive_entry_ino64(entry);
    // The field has eight hex digits, so a larger inode loses its high bits: 0x100000005 is
    // written as 00000005. The cast to unsigned makes a negative number count as too large as
    // well. The warning waits in `status` until the end, so the entry is still written whole.
    if (static_cast<std::uint64_t>(ino) > 0xffffffffu) {
        archive_set_error(&a->archive, ERANGE, "large inode number truncated");
        status = ARCHIVE_WARN;
    }
    format_hex(static_cast<std::int64_t>(static_cast<std::uint64_t>(ino) & 0xffffffffu), h, newc_ino);
    format_hex(archive_entry_mode(entry), h, newc_mode);
    format_hex(archive_entry_uid(entry), h, newc_uid);
    format_hex(archive_entry_gid(entry), h, newc_gid);
    format_hex(archive_entry_nlink(entry), h, newc_nlink);
    const auto type = archive_entry_filetype(entry);
    const bool device = type == AE_IFBLK || type == AE_IFCHR;
    format_hex(device ? static_cast<std::int64_t>(archive_entry_rdevmajor(entry)) : 0, h, newc_rdevmajor);
    format_hex(device ? static_cast<std::int64_t>(archive_entry_rdevminor(entry)) : 0, h, newc_rdevminor);
    format_hex(archive_entry_mtime(entry), h, newc_mtime);
    format_hex(0, h, newc_check);

    // Only regular files carry data through the body; a size of 0 here also makes body.start below
    // expect none, whatever size the entry came with.
    if (type != AE_IFREG) archive_entry_set_size(entry, 0);
    const std::string_view target = text_or_empty(archive_entry_symlink(entry));
    // A symlink's target counts as its file size, since it is stored where data would be. A
    // failure returns here, before a byte of the entry has gone out.
    if (const int r = format_sizes(&a->archive, kestrum::field_bytes(h, newc_namesize), namesize,
                                   kestrum::field_bytes(h, newc_filesize),
                                   !target.empty() ? static_cast<std::int64_t>(target.size()) : archive_entry_size(entry), 16);
        r != ARCHIVE_OK)
        return r;

    if (__archive_write_output(a, block.data(), block.size()) < ARCHIVE_WARN) return ARCHIVE_FATAL;
    // The name goes out with its NUL; an empty name is the NUL alone.
    if (__archive_write_output(a, path.empty() ? "" : path.data(), path.size() + 1) < ARCHIVE_WARN)
        return ARCHIVE_FATAL;
    // Header and name are padded as one run, because the header's length is not itself a multiple
    // of 4.
    if (write_padding(a, static_cast<std::int64_t>(newc_size) + namesize) < ARCHIVE_WARN) return ARCHIVE_FATAL;

    newc->body.start(archive_entry_size(entry), newc_alignment);
    if (!target.empty()) {
        if (__archive_write_output(a, target.data(), target.size()) < ARCHIVE_WARN) return ARCHIVE_FATAL;
        if (const int r = write_padding(a, static_cast<std::int64_t>(target.size())); r < ARCHIVE_WARN) return r;
    }
    return status;
}

int archive_write_newc_finish(archive_write *a) noexcept {
    return write_trailer(&a->archive, [a](archive_entry *trailer) { return archive_write_newc_header(a, trailer); });
}

}  // namespace

int archive_write_set_format_cpio_newc(struct archive *_a) noexcept {
    return kestrum::install_format_writer<newc_writer>(
        _a, {.selector = "archive_write_set_format_cpio_newc",
             .no_memory_message = "Can't allocate cpio data",
             .module_name = "cpio",
             .code = ARCHIVE_FORMAT_CPIO_SVR4_NOCRC,
             .name = "SVR4 cpio nocrc",
             .pad_uncompressed = true,
             .write_header = archive_write_newc_header,
             .passes_data = true,
             .write_data = kestrum::write_body_slot<newc_writer, &newc_writer::body>,
             .finish_entry = kestrum::finish_body_slot<newc_writer, &newc_writer::body>,
             .finish = archive_write_newc_finish});
}
