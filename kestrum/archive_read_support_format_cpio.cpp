// cpio reader: the octal "odc" form, the hexadecimal "newc" form with and without checksum, and
// the old binary form in either byte order.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <unordered_map>

#include "archive.h"
#include "archive_entry.h"
#include "archive_cpio_layout.h"
#include "archive_field.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"
#include "kestrum_support.h"

namespace {

using kestrum::field;
using bytes = std::span<const unsigned char>;
using namespace kestrum::cpio_layout;
using kestrum::text_or_empty;

// Six bytes tell the forms apart: the text magics, or the binary magic in either order.
constexpr std::size_t bid_size = 6;
constexpr int text_bid = 48, binary_bid = 16;

// Names and link targets are held whole in memory while the header is read; larger ones can only
// come from a damaged header.
constexpr std::int64_t max_name_size = 1 << 20;
constexpr std::int64_t max_link_size = 1 << 20;

constexpr std::uint32_t cpio_magic_check = 0x13141516;

// ---- state ----

struct cpio_reader;
using header_routine = int (*)(archive_read *, cpio_reader *, archive_entry *, std::int64_t *namesize,
                               std::int64_t *name_padding) noexcept;

struct link_key {
    std::int64_t dev, ino;
    bool operator==(const link_key &) const = default;
};
struct link_key_hash {
    std::size_t operator()(const link_key &k) const noexcept {
        return std::hash<std::int64_t>{}(k.ino) ^ (std::hash<std::int64_t>{}(k.dev) * 0x9e3779b97f4a7c15ULL);
    }
};
struct link_record {
    unsigned int links_expected;  // names of this file still to come: any count a header can hold
    std::string first_name;
};

struct cpio_reader {
    std::uint32_t magic = cpio_magic_check;
    header_routine read_header = nullptr;  // chosen once, by the bid
    // Files with more than one link whose other names are still to come, by (device, inode):
    // archives of many linked files would make a search through a list quadratic.
    std::unordered_map<link_key, link_record, link_key_hash> links;
    kestrum::owned_string entry_name;      // a name or link target stored without its NUL
    kestrum::owned_string entry_linkname;
    std::int64_t entry_bytes_remaining = 0;
    std::int64_t entry_offset = 0;
    std::int64_t entry_padding = 0;
    bool trailer_seen = false;  // after a resynchronisation that ended on the trailer
};

cpio_reader *state_of(archive_read *a) noexcept { return static_cast<cpio_reader *>(a->format->data); }

// ---- numbers and characters ----

[[gnu::always_inline]] inline std::int64_t atol8(bytes f) noexcept {
    return kestrum::parse_digits(f, {.base = 8, .skip_leading_blanks = false});  // stops at the first non-digit
}
// newc fields are eight digits, and no field is read before the whole header has passed
// is_newc_header: each is taken in one step.
[[gnu::always_inline]] inline std::int64_t atol16(bytes f) noexcept {
    if (f.size() != 8) return kestrum::parse_digits(f, {.base = 16, .skip_leading_blanks = false});
    return static_cast<std::int64_t>(kestrum::digit_chunk::value(kestrum::digit_chunk::load(f.data()), 8, 16));
}

// Even the little-endian binary form stores the more significant 16-bit word first.
std::int64_t le4(bytes hdr, field f) noexcept {
    const auto high = kestrum::le16(hdr, {f.offset, 2}), low = kestrum::le16(hdr, {f.offset + 2, 2});
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(high) << 16) | low);
}
std::int64_t be4(bytes hdr, field f) noexcept { return static_cast<std::int32_t>(kestrum::be32(hdr, f)); }

// Inlined, so that each field's width is known where its digits are read: a header holds
// eleven to thirteen of them.
[[gnu::always_inline]] inline std::int64_t odc_field(bytes hdr, field f) noexcept {
    return atol8(hdr.subspan(f.offset, f.width));
}
[[gnu::always_inline]] inline std::int64_t newc_field(bytes hdr, field f) noexcept {
    return atol16(hdr.subspan(f.offset, f.width));
}

int truncated(archive_read *a, ssize_t avail) noexcept {
    // A failing read below has said what went wrong already.
    if (avail >= 0) archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated cpio archive");
    return ARCHIVE_FATAL;
}

// ---- resynchronisation ----

// What a text header's magic and digits must be, and how far a failed scan position may move.
struct text_form {
    std::size_t size;
    bool (*is_header)(bytes) noexcept;
    // Bytes the candidate moves on when its sixth byte is `c`: never past a place where a magic
    // could begin, since the sixth byte may be any of the magic's first five bytes.
    std::size_t (*advance)(unsigned char c) noexcept;
};

// Every byte after the magic is a digit: octal for odc, hexadecimal (either case) for newc.
bool is_odc_header(bytes p) noexcept {
    if (!kestrum::field_equals(p, odc_magic, odc_magic_text)) return false;
    const bytes fields = p.subspan(odc_magic.end(), odc_size - odc_magic.end());
    return kestrum::count_digits(fields, 8) == fields.size();
}

bool is_newc_header(bytes p) noexcept {
    if (!kestrum::field_begins_with(p, newc_magic, "07070") || (p[5] != '1' && p[5] != '2')) return false;
    const bytes fields = p.subspan(newc_magic.end(), newc_size - newc_magic.end());
    return kestrum::count_digits(fields, 16) == fields.size();
}

// The magics are "070707" and "07070x": a sixth byte "0" could be the fifth byte of a magic
// starting one further on, a "7" the fourth starting two further on; anything else not in them
// rules out every start up to and including it.
std::size_t odc_advance(unsigned char c) noexcept {
    if (c == '7') return 2;
    return c == '0' ? 1 : 6;
}
std::size_t newc_advance(unsigned char c) noexcept {
    if (c == '1' || c == '2' || c == '7') return 2;
    return c == '0' ? 1 : 6;
}

constexpr text_form odc_form{odc_size, is_odc_header, odc_advance};
constexpr text_form newc_form{newc_size, is_newc_header, newc_advance};

int find_text_header(archive_read *a, const text_form &form) noexcept {
    std::int64_t skipped = 0;
    for (;;) {
        ssize_t avail = 0;
        const auto *h = static_cast<const unsigned char *>(__archive_read_ahead(a, form.size, &avail));
        if (h == nullptr) return truncated(a, avail);
        const bytes window(h, static_cast<std::size_t>(avail));
        std::size_t p = 0;
        bool found = form.is_header(window.first(form.size));
        while (!found && p + form.size <= window.size()) {
            const unsigned char sixth = window[p + 5];
            if ((sixth == '1' || sixth == '2' || sixth == '7') && form.is_header(window.subspan(p, form.size))) {
                found = true;
                break;
            }
            p += form.advance(sixth);
        }
        if (p > 0) __archive_read_consume(a, static_cast<std::int64_t>(p));
        skipped += static_cast<std::int64_t>(p);
        if (!found) continue;
        if (skipped == 0) return ARCHIVE_OK;
        archive_set_error(&a->archive, 0, "Skipped %jd bytes before finding valid header",
                          static_cast<intmax_t>(skipped));
        return ARCHIVE_WARN;
    }
}

int find_odc_header(archive_read *a) noexcept { return find_text_header(a, odc_form); }
int find_newc_header(archive_read *a) noexcept { return find_text_header(a, newc_form); }

// ---- header routines ----

// Reads and consumes one fixed header; null when the archive ends first.
bytes take_header(archive_read *a, std::size_t size, int *status) noexcept {
    ssize_t avail = 0;
    const auto *h = static_cast<const unsigned char *>(__archive_read_ahead(a, size, &avail));
    if (h == nullptr) {
        *status = truncated(a, avail);
        return {};
    }
    __archive_read_consume(a, static_cast<std::int64_t>(size));
    return {h, size};
}

// The data size; refused when negative (only the binary forms can say so).
int set_file_size(archive_read *a, cpio_reader *cpio, archive_entry *entry, std::int64_t size) noexcept {
    if (size < 0) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Invalid file size %jd in cpio header",
                          static_cast<intmax_t>(size));
        return ARCHIVE_FATAL;
    }
    archive_entry_set_size(entry, size);
    cpio->entry_bytes_remaining = size;
    return ARCHIVE_OK;
}

int header_odc(archive_read *a, cpio_reader *cpio, archive_entry *entry, std::int64_t *namesize,
               std::int64_t *name_padding) noexcept {
    a->archive.format_code = ARCHIVE_FORMAT_CPIO_POSIX;
    a->archive.format_name = "POSIX octet-oriented cpio";
    const int found = find_odc_header(a);
    if (found < ARCHIVE_WARN) return found;
    int status = ARCHIVE_OK;
    const bytes h = take_header(a, odc_size, &status);
    if (h.empty()) return status;
    archive_entry_set_dev(entry, static_cast<dev_t>(odc_field(h, odc_dev)));
    archive_entry_set_ino64(entry, odc_field(h, odc_ino));
    archive_entry_set_mode(entry, static_cast<mode_t>(odc_field(h, odc_mode)));
    archive_entry_set_uid(entry, odc_field(h, odc_uid));
    archive_entry_set_gid(entry, odc_field(h, odc_gid));
    archive_entry_set_nlink(entry, static_cast<unsigned int>(odc_field(h, odc_nlink)));
    archive_entry_set_rdev(entry, static_cast<dev_t>(odc_field(h, odc_rdev)));
    archive_entry_set_mtime(entry, static_cast<time_t>(odc_field(h, odc_mtime)), 0);
    *namesize = odc_field(h, odc_namesize);
    *name_padding = 0;
    cpio->entry_padding = 0;
    if (const int r = set_file_size(a, cpio, entry, odc_field(h, odc_filesize)); r != ARCHIVE_OK) return r;
    return found;
}

int header_newc(archive_read *a, cpio_reader *cpio, archive_entry *entry, std::int64_t *namesize,
                std::int64_t *name_padding) noexcept {
    const int found = find_newc_header(a);
    if (found < ARCHIVE_WARN) return found;
    int status = ARCHIVE_OK;
    const bytes h = take_header(a, newc_size, &status);
    if (h.empty()) return status;
    if (h[5] == '1') {
        a->archive.format_code = ARCHIVE_FORMAT_CPIO_SVR4_NOCRC;
        a->archive.format_name = "ASCII cpio (SVR4 with no CRC)";
    } else {
        a->archive.format_code = ARCHIVE_FORMAT_CPIO_SVR4_CRC;
        a->archive.format_name = "ASCII cpio (SVR4 with CRC)";
    }
    archive_entry_set_devmajor(entry, static_cast<dev_t>(newc_field(h, newc_devmajor)));
    archive_entry_set_devminor(entry, static_cast<dev_t>(newc_field(h, newc_devminor)));
    archive_entry_set_ino64(entry, newc_field(h, newc_ino));
    archive_entry_set_mode(entry, static_cast<mode_t>(newc_field(h, newc_mode)));
    archive_entry_set_uid(entry, newc_field(h, newc_uid));
    archive_entry_set_gid(entry, newc_field(h, newc_gid));
    archive_entry_set_nlink(entry, static_cast<unsigned int>(newc_field(h, newc_nlink)));
    archive_entry_set_rdevmajor(entry, static_cast<dev_t>(newc_field(h, newc_rdevmajor)));
    archive_entry_set_rdevminor(entry, static_cast<dev_t>(newc_field(h, newc_rdevminor)));
    archive_entry_set_mtime(entry, static_cast<time_t>(newc_field(h, newc_mtime)), 0);
    *namesize = newc_field(h, newc_namesize);
    *name_padding = newc_name_padding(*namesize);
    const std::int64_t size = newc_field(h, newc_filesize);
    cpio->entry_padding = kestrum::padding_to(size, newc_alignment);
    if (const int r = set_file_size(a, cpio, entry, size); r != ARCHIVE_OK) return r;
    return found;
}

using word_reader = std::uint16_t (*)(bytes, field) noexcept;
using long_reader = std::int64_t (*)(bytes, field) noexcept;

int header_bin(archive_read *a, cpio_reader *cpio, archive_entry *entry, std::int64_t *namesize,
               std::int64_t *name_padding, word_reader word, long_reader long_word) noexcept {
    int status = ARCHIVE_OK;
    const bytes h = take_header(a, bin_size, &status);
    if (h.empty()) return status;
    // Binary headers carry no digits to resynchronise on: a wrong magic is damage.
    if (word(h, bin_magic) != bin_magic_value) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Bad magic in binary cpio header");
        return ARCHIVE_FATAL;
    }
    archive_entry_set_dev(entry, word(h, bin_dev));
    archive_entry_set_ino64(entry, word(h, bin_ino));
    archive_entry_set_mode(entry, word(h, bin_mode));
    archive_entry_set_uid(entry, word(h, bin_uid));
    archive_entry_set_gid(entry, word(h, bin_gid));
    archive_entry_set_nlink(entry, word(h, bin_nlink));
    archive_entry_set_rdev(entry, word(h, bin_rdev));
    archive_entry_set_mtime(entry, static_cast<time_t>(long_word(h, bin_mtime)), 0);
    *namesize = word(h, bin_namesize);
    *name_padding = *namesize % 2;
    const std::int64_t size = long_word(h, bin_filesize);
    cpio->entry_padding = size % 2;
    return set_file_size(a, cpio, entry, size);
}

std::uint16_t le_word(bytes h, field f) noexcept { return kestrum::le16(h, f); }
std::uint16_t be_word(bytes h, field f) noexcept { return kestrum::be16(h, f); }

int header_bin_le(archive_read *a, cpio_reader *cpio, archive_entry *entry, std::int64_t *namesize,
                  std::int64_t *name_padding) noexcept {
    a->archive.format_code = ARCHIVE_FORMAT_CPIO_BIN_LE;
    a->archive.format_name = "cpio (little-endian binary)";
    return header_bin(a, cpio, entry, namesize, name_padding, le_word, le4);
}

int header_bin_be(archive_read *a, cpio_reader *cpio, archive_entry *entry, std::int64_t *namesize,
                  std::int64_t *name_padding) noexcept {
    a->archive.format_code = ARCHIVE_FORMAT_CPIO_BIN_BE;
    a->archive.format_name = "cpio (big-endian binary)";
    return header_bin(a, cpio, entry, namesize, name_padding, be_word, be4);
}

// ---- hard links ----

// Later names of a file with several links come back as links to the first name seen; the
// record goes once every name has been seen, so a reused (device, inode) pair starts afresh.
void record_hardlink(cpio_reader *cpio, archive_entry *entry) noexcept {
    const unsigned int nlink = archive_entry_nlink(entry);
    // A directory's link count counts its subdirectories, not other names for it.
    if (nlink <= 1 || (archive_entry_mode(entry) & AE_IFMT) == AE_IFDIR) return;
    const link_key key{static_cast<std::int64_t>(archive_entry_dev(entry)), archive_entry_ino64(entry)};
    try {
        const auto found = cpio->links.find(key);
        if (found != cpio->links.end()) {
            archive_entry_copy_hardlink(entry, found->second.first_name.c_str());
            if (--found->second.links_expected == 0) cpio->links.erase(found);
            return;
        }
        const char *name = archive_entry_pathname(entry);
        cpio->links.emplace(key, link_record{nlink - 1, name != nullptr ? name : ""});
    } catch (const std::bad_alloc &) {
        __archive_errx(1, "Out of memory adding file to list");
    }
}

// ---- registration, bid, header, data, cleanup ----

int archive_read_format_cpio_bid(archive_read *a) noexcept {
    auto *cpio = state_of(a);
    ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(__archive_read_ahead(a, bid_size, &avail));
    if (p == nullptr) return -1;
    const bytes h(p, bid_size);
    if (kestrum::field_equals(h, odc_magic, odc_magic_text)) {
        cpio->read_header = header_odc;
        return text_bid;
    }
    if (kestrum::field_equals(h, newc_magic, newc_magic_text) || kestrum::field_equals(h, newc_magic, newc_crc_magic_text)) {
        cpio->read_header = header_newc;
        return text_bid;
    }
    if (kestrum::be16(h, bin_magic) == bin_magic_value) {
        cpio->read_header = header_bin_be;
        return binary_bid;
    }
    if (kestrum::le16(h, bin_magic) == bin_magic_value) {
        cpio->read_header = header_bin_le;
        return binary_bid;
    }
    return ARCHIVE_WARN;
}

using text_setter = void (*)(archive_entry *, const char *) noexcept;

// Reads `size` bytes and `padding` more and gives the entry the text they hold, up to the first
// NUL. A text stored with its NUL goes to the entry straight from the read-ahead buffer; one
// without is terminated in `spare` first.
int read_text(archive_read *a, archive_entry *entry, text_setter set, archive_string *spare, std::int64_t size,
              std::int64_t padding) noexcept {
    const std::int64_t total = size + padding;
    if (total == 0) {
        set(entry, "");
        return ARCHIVE_OK;
    }
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, static_cast<std::size_t>(total), &avail);
    if (p == nullptr) return truncated(a, avail);
    const auto *text = static_cast<const char *>(p);
    const auto length = static_cast<std::size_t>(size);
    if (std::memchr(text, '\0', length) != nullptr) {
        set(entry, text);
    } else {
        archive_strncpy(spare, text, length);
        set(entry, archive_string_text(spare));
    }
    __archive_read_consume(a, total);
    return ARCHIVE_OK;
}

int archive_read_format_cpio_read_header(archive_read *a, archive_entry *entry) noexcept {
    auto *cpio = state_of(a);
    if (cpio->trailer_seen) return ARCHIVE_EOF;
    std::int64_t namesize = 0, name_padding = 0;
    const int status = cpio->read_header(a, cpio, entry, &namesize, &name_padding);
    if (status < ARCHIVE_WARN) return status;

    if (namesize > max_name_size) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Name size %jd in cpio header is too large",
                          static_cast<intmax_t>(namesize));
        return ARCHIVE_FATAL;
    }
    if (const int r = read_text(a, entry, archive_entry_set_pathname, &cpio->entry_name, namesize, name_padding);
        r != ARCHIVE_OK)
        return r;
    cpio->entry_offset = 0;

    if ((archive_entry_mode(entry) & AE_IFMT) == AE_IFLNK) {
        if (cpio->entry_bytes_remaining > max_link_size) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                              "Symlink target of %jd bytes in cpio header is too large",
                              static_cast<intmax_t>(cpio->entry_bytes_remaining));
            return ARCHIVE_FATAL;
        }
        if (const int r = read_text(a, entry, archive_entry_set_symlink, &cpio->entry_linkname,
                                    cpio->entry_bytes_remaining, 0);
            r != ARCHIVE_OK)
            return r;
        cpio->entry_bytes_remaining = 0;  // the padding is still skipped with the data
    }

    if (namesize == 11 && text_or_empty(archive_entry_pathname(entry)) == trailer_name) {
        // Garbage skipped on the way to the trailer is still damage the caller must hear of:
        // no entry comes of this call, and the next one meets the end.
        if (status == ARCHIVE_WARN) {
            cpio->trailer_seen = true;
            return ARCHIVE_RETRY;
        }
        archive_clear_error(&a->archive);
        return ARCHIVE_EOF;
    }
    record_hardlink(cpio, entry);
    return status;
}

int archive_read_format_cpio_read_data(archive_read *a, const void **block, std::size_t *size,
                                       std::int64_t *offset) noexcept {
    auto *cpio = state_of(a);
    ssize_t avail = 0;
    if (cpio->entry_bytes_remaining > 0) {
        const void *p = __archive_read_ahead(a, 1, &avail);
        if (p == nullptr) return truncated(a, avail);
        const std::int64_t n = std::min<std::int64_t>(avail, cpio->entry_bytes_remaining);
        *block = p;
        *size = static_cast<std::size_t>(n);
        *offset = cpio->entry_offset;
        cpio->entry_offset += n;
        cpio->entry_bytes_remaining -= n;
        __archive_read_consume(a, n);
        return ARCHIVE_OK;
    }
    while (cpio->entry_padding > 0) {
        if (__archive_read_ahead(a, 1, &avail) == nullptr) return truncated(a, avail);
        const std::int64_t n = std::min<std::int64_t>(avail, cpio->entry_padding);
        __archive_read_consume(a, n);
        cpio->entry_padding -= n;
    }
    *block = nullptr;
    *size = 0;
    *offset = cpio->entry_offset;
    return ARCHIVE_EOF;
}

int archive_read_format_cpio_cleanup(archive_read *a) noexcept {
    (void)kestrum::take_slot_state<cpio_reader>(a->format->data);
    return ARCHIVE_OK;
}

}  // namespace

int archive_read_support_format_cpio(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_format_cpio");
    auto *a = reinterpret_cast<archive_read *>(_a);
    auto cpio = kestrum::make_nothrow<cpio_reader>();
    if (!cpio) {
        archive_set_error(_a, ENOMEM, "Can't allocate cpio data");
        return ARCHIVE_FATAL;
    }
    return kestrum::register_format_reader(a, std::move(cpio),
                                           {.name = "cpio",
                                            .bid = archive_read_format_cpio_bid,
                                            .read_header = archive_read_format_cpio_read_header,
                                            .read_data = archive_read_format_cpio_read_data,
                                            .cleanup = archive_read_format_cpio_cleanup});
}
