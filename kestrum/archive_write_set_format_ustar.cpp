// POSIX ustar writer, and the header block builder the pax writer also uses.
#include "archive_write_set_format_ustar.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "archive.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_field.h"
#include "archive_string.h"
#include "archive_tar_layout.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

using kestrum::field;
using namespace kestrum::tar_layout;
// The builder spans a block of one constant's size with fields laid out by the other, so the build
// stops if the two ever differ.
static_assert(tar_block == ustar_block_size);

// Digits each number gets in strict mode, and how many octal digits it may spread over otherwise.
struct number_width {
    int digits, max_width;
};
// Strict mode tops out at 262143 for ids and 8589934591 for sizes, while the wider limits reach
// 16777215 and 68719476735 before base-256 takes over. A max_width may not exceed its field, since
// format_octal slices that many bytes from it.
constexpr number_width w_mode{6, 8}, w_id{6, 8}, w_dev{6, 8}, w_size{11, 12};
// mtime keeps its last byte as a terminator for octal; base-256 still spans the whole field, as
// every reader takes all twelve bytes of a base-256 number.
constexpr number_width w_mtime{11, 11};

constexpr std::array<unsigned char, ustar_block_size> template_header = [] {
    std::array<unsigned char, ustar_block_size> h{};
    const auto put = [&h](field f, std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) h[f.offset + i] = static_cast<unsigned char>(text[i]);
    };
    // Six digits and a space leave the last byte of these eight-byte fields NUL. A strict number
    // overwrites only the digits, so its terminators come from here.
    for (field f : {f_mode, f_uid, f_gid, f_devmajor, f_devminor}) put(f, "000000 ");
    put(f_size, "00000000000 ");
    put(f_mtime, "00000000000 ");
    put(f_checksum, "        ");
    put(f_typeflag, "0");
    // The byte after these five letters stays zero and completes the magic.
    put(f_magic, "ustar");
    put(f_version, "00");
    return h;
}();

struct ustar_state {
    kestrum::entry_body body;
    kestrum::owned_string with_slash;  // a directory's name being given its slash; kept for reuse
};

using header_span = std::span<unsigned char, ustar_block_size>;

constexpr kestrum::digit_layout octal{.base = 8};

// Right-aligned, zero-filled, exactly `digits` octal digits.  A negative value leaves zeros and a
// value too large leaves sevens, and both report failure.
bool format_octal(std::int64_t value, std::span<unsigned char> field, std::size_t digits) noexcept {
    // The caller must keep digits within the field's size; bytes past them are left as they were.
    // Mode 0644 with six digits gives 000644.
    const auto out = field.first(digits);
    // The sign is tested before the cast below, which would turn a negative into a huge unsigned
    // number.
    if (value < 0) {
        std::fill(out.begin(), out.end(), '0');
        return false;
    }
    if (!kestrum::format_digits(out, static_cast<std::uint64_t>(value), octal)) {
        std::fill(out.begin(), out.end(), '7');
        return false;
    }
    return true;
}

// Big-endian two's complement over the whole field, the first byte's high bit marking the form.
void format_256(std::int64_t value, std::span<unsigned char> field) noexcept {
    // Filled from the last byte backwards, low bits first. In a twelve-byte field 68719476736 (2
    // to the 36th) becomes 80, six zero bytes, 10 and four zero bytes, in hex; -1 becomes all ff.
    for (std::size_t i = field.size(); i-- > 0; value >>= 8)  // arithmetic shift: negatives fill with ones
        field[i] = static_cast<unsigned char>(value & 0xff);
    field[0] |= 0x80;
}

// Non-strict: octal in as few of the allowed widths as hold it, else base-256.
bool format_number(std::int64_t value, std::span<unsigned char> field, number_width w, int strict) noexcept {
    const auto digits = static_cast<std::size_t>(w.digits);
    if (strict) return format_octal(value, field, digits);
    if (value >= 0) {
        // User ID 300000 is 1111740 in octal, so it takes seven digits, covering the template's
        // space but not its NUL. With the default six it would be refused in strict mode.
        const std::size_t needed = std::max(digits, kestrum::count_digits(static_cast<std::uint64_t>(value), 8));
        if (needed <= static_cast<std::size_t>(w.max_width)) return format_octal(value, field, needed);
    }
    format_256(value, field);
    return true;
}

// Copies at most the field's width; the template's zeros pad the rest.
void copy_text(header_span block, field f, std::string_view text) noexcept {
    // Text exactly as wide as the field gets no terminating NUL, and longer text is cut, so
    // callers check the length themselves to report it.
    const auto out = kestrum::field_bytes(block, f);
    std::copy_n(text.begin(), std::min(text.size(), out.size()), out.begin());
}

using kestrum::text_or_empty;

}  // namespace

std::optional<std::size_t> __archive_write_ustar_split_point(std::string_view path) noexcept {
    // Cutting before this index would leave more than 100 bytes for the name. For a 150-byte path
    // the search starts at 49, where a slash leaves exactly 100.
    const std::size_t from = path.size() > f_name.width + 1 ? path.size() - (f_name.width + 1) : 0;
    // The first slash found gives the shortest possible prefix, so if that one is too long no
    // later slash can help.
    std::size_t slash = path.find('/', from);
    if (slash == 0) slash = path.find('/', 1);  // an empty prefix would read as no prefix at all
    // A slash at the very end would leave an empty name, so it is no split point either.
    if (slash == std::string_view::npos || slash + 1 == path.size() || slash > f_prefix.width)
        return std::nullopt;
    return slash;
}

int __archive_write_format_header_ustar(struct archive_write *a, char block[ustar_block_size],
                                        struct archive_entry *entry, int typeflag, int strict) noexcept {
    const header_span hdr(reinterpret_cast<unsigned char *>(block), ustar_block_size);
    // The caller's block may be uninitialised; this copy gives every byte a value, and fields
    // skipped below keep their template content.
    std::copy(template_header.begin(), template_header.end(), hdr.begin());
    int ret = ARCHIVE_OK;

    const std::string_view path = text_or_empty(archive_entry_pathname(entry));
    if (path.size() <= f_name.width) {
        copy_text(hdr, f_name, path);
    } else if (const auto slash = __archive_write_ustar_split_point(path)) {
        // The separating slash goes into neither field, as a reader puts it back when joining
        // them.
        copy_text(hdr, f_prefix, path.substr(0, *slash));
        copy_text(hdr, f_name, path.substr(*slash + 1));
    } else {
        archive_set_error(&a->archive, ENAMETOOLONG, "Pathname too long");
        ret = ARCHIVE_FAILED;
    }

    const char *hardlink = archive_entry_hardlink(entry);
    // Both kinds of link share one field, and a hard link takes precedence over a symlink target.
    const std::string_view link = text_or_empty(hardlink != nullptr ? hardlink : archive_entry_symlink(entry));
    if (hardlink != nullptr) block[f_typeflag.offset] = '1';
    if (link.size() > f_linkname.width) {
        archive_set_error(&a->archive, ENAMETOOLONG, "Link contents too long");
        ret = ARCHIVE_FAILED;
    }
    copy_text(hdr, f_linkname, link);

    const std::string_view uname = text_or_empty(archive_entry_uname(entry));
    if (uname.size() > f_uname.width) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Username too long");
        ret = ARCHIVE_FAILED;
    }
    copy_text(hdr, f_uname, uname);
    const std::string_view gname = text_or_empty(archive_entry_gname(entry));
    if (gname.size() > f_gname.width) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Group name too long");
        ret = ARCHIVE_FAILED;
    }
    copy_text(hdr, f_gname, gname);

    // A failure is recorded without stopping, so the remaining fields are still filled. When
    // several values fail, the last message set is the one that stays.
    const auto number = [&](std::int64_t value, field f, number_width w, const char *message) {
        if (!format_number(value, kestrum::field_bytes(hdr, f), w, strict)) {
            archive_set_error(&a->archive, ERANGE, "%s", message);
            ret = ARCHIVE_FAILED;
        }
    };
    const mode_t mode = archive_entry_mode(entry);
    // The mask drops the file type bits, which the type flag carries instead: 0100644 is stored as
    // 000644.
    number(static_cast<std::int64_t>(mode & 07777), f_mode, w_mode, "Numeric mode too large");
    number(static_cast<std::int64_t>(archive_entry_uid(entry)), f_uid, w_id, "Numeric user ID too large");
    number(static_cast<std::int64_t>(archive_entry_gid(entry)), f_gid, w_id, "Numeric group ID too large");
    number(archive_entry_size(entry), f_size, w_size, "File size out of range");
    number(static_cast<std::int64_t>(archive_entry_mtime(entry)), f_mtime, w_mtime,
           "File modification time too large");
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFBLK || type == AE_IFCHR) {
        number(static_cast<std::int64_t>(archive_entry_rdevmajor(entry)), f_devmajor, w_dev,
               "Major device number too large");
        number(static_cast<std::int64_t>(archive_entry_rdevminor(entry)), f_devminor, w_dev,
               "Minor device number too large");
    }

    // A forced flag also replaces the hard link's '1' set above.
    if (typeflag >= 0) {
        // Without a forced flag, a hard link keeps its '1' whatever its file type; the switch
        // would make one to a regular file '0'.
        block[f_typeflag.offset] = static_cast<char>(typeflag);
    } else if (hardlink == nullptr) {
        switch (type) {
        case AE_IFIFO: block[f_typeflag.offset] = '6'; break;
        case AE_IFCHR: block[f_typeflag.offset] = '3'; break;
        case AE_IFDIR: block[f_typeflag.offset] = '5'; break;
        case AE_IFBLK: block[f_typeflag.offset] = '4'; break;
        case AE_IFREG: block[f_typeflag.offset] = '0'; break;
        case AE_IFLNK: block[f_typeflag.offset] = '2'; break;
        case AE_IFSOCK:
            // Unlike the other failures this one returns at once, before the checksum is computed.
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
            return ARCHIVE_FAILED;
        default:
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "tar format cannot archive this (mode=0%lo)",
                              static_cast<unsigned long>(mode));
            ret = ARCHIVE_FAILED;
        }
    }

    // The sum is taken while the checksum field still holds its eight spaces.
    unsigned sum = 0;
    // Bytes are summed as unsigned. The most they can reach is 512 times 255, or 130560, which is
    // 377000 in octal, so six digits always hold the sum.
    for (const unsigned char c : hdr) sum += c;
    // Six digits and a NUL; the template's space stays last.
    (void)kestrum::format_digits(kestrum::field_bytes(hdr, f_checksum).first(7), sum, {.base = 8, .terminator = '\0'});
    return ret;
}

namespace {

int archive_write_ustar_header(struct archive_write *a, struct archive_entry *entry) noexcept {
    // Readers skip as many data bytes as the size field states, so an entry that carries no data
    // must say zero. The caller's entry itself is changed.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        archive_entry_filetype(entry) != AE_IFREG)
        archive_entry_set_size(entry, 0);

    if (archive_entry_filetype(entry) == AE_IFDIR) {
        const char *p = archive_entry_pathname(entry);
        const std::string_view path = text_or_empty(p);
        // An empty directory name becomes a lone slash.
        if (path.empty() || path.back() != '/') {
            archive_string *with_slash = &kestrum::format_state_of<ustar_state>(a)->with_slash;
            archive_string_truncate(with_slash);
            // Room for the slash and the closing NUL is reserved at once, so neither append below
            // has to grow the string.
            if (__archive_string_ensure(with_slash, path.size() + 2) == nullptr) {
                archive_set_error(&a->archive, ENOMEM, "Can't allocate ustar data");
                return ARCHIVE_FATAL;
            }
            __archive_string_append(with_slash, path.data(), path.size());
            __archive_strappend_char(with_slash, '/');
            archive_entry_copy_pathname(entry, with_slash->text);
        }
    }

    char block[ustar_block_size];
    int ret = __archive_write_format_header_ustar(a, block, entry, -1, 1);
    // A refused entry leaves here before any output, so the archive holds no trace of it and the
    // body is not started.
    if (ret < ARCHIVE_WARN) return ret;
    const int written = __archive_write_output(a, block, ustar_block_size);
    if (written < ARCHIVE_WARN) return written;
    // Worse results are lower numbers, so the minimum keeps a warning from either step.
    ret = std::min(ret, written);

    // The size is read after any reset to zero above, so the body expects just what the header
    // announced. The data and finish slots then work on this state.
    kestrum::format_state_of<ustar_state>(a)->body.start(archive_entry_size(entry), ustar_block_size);
    return ret;
}

}  // namespace

int __archive_write_tar_finish(struct archive_write *a) noexcept {
    // With no compressor to write through, there is nowhere to put the end mark, and finishing
    // still succeeds.
    if (a->compressor_write == nullptr) return ARCHIVE_OK;
    return __archive_write_nulls(a, 2 * static_cast<std::int64_t>(ustar_block_size));
}

int archive_write_set_format_ustar(struct archive *_a) noexcept {
    return kestrum::install_format_writer<ustar_state>(
        _a, {.selector = "archive_write_set_format_ustar",
             .no_memory_message = "Can't allocate ustar data",
             .module_name = "ustar",
             .code = ARCHIVE_FORMAT_TAR_USTAR,
             .name = "POSIX ustar",
             .pad_uncompressed = true,
             .write_header = archive_write_ustar_header,
             .passes_data = true,
             .write_data = kestrum::write_body_slot<ustar_state, &ustar_state::body>,
             .finish_entry = kestrum::finish_body_slot<ustar_state, &ustar_state::body>,
             .finish = __archive_write_tar_finish});
}
