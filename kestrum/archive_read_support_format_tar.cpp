// Reader for every tar dialect met in one pass: pre-POSIX, ustar, pax (with its "x", "X" and
// "g" headers), GNU (long names and links, volume headers, multi-volume parts, all four sparse
// encodings) and Solaris ACL headers.  Headers are parsed where read-ahead put them and data is
// handed out straight from read-ahead.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

#include "archive.h"
#include "archive_codec.h"
#include "archive_entry.h"
#include "archive_field.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"
#include "archive_tar_layout.h"
#include "kestrum_support.h"

namespace {

using namespace std::string_view_literals;

using kestrum::field;
using kestrum::field_bytes;
// Header block shared by every dialect (ustar names for the fields).
using namespace kestrum::tar_layout;

// GNU reuses the ustar prefix area.
constexpr field g_atime{345, 12}, g_ctime{357, 12}, g_offset{369, 12}, g_longnames{381, 4},
    g_unused{385, 1}, g_sparse{386, 96}, g_isextended{482, 1}, g_realsize{483, 12}, g_padding{495, 17};
static_assert(g_atime.offset == f_prefix.offset && g_atime.end() == g_ctime.offset && g_ctime.end() == g_offset.offset);
static_assert(g_offset.end() == g_longnames.offset && g_longnames.end() == g_unused.offset);
static_assert(g_unused.end() == g_sparse.offset && g_sparse.end() == g_isextended.offset);
static_assert(g_isextended.end() == g_realsize.offset && g_realsize.end() == g_padding.offset);
static_assert(g_padding.end() == tar_block);

// One old-GNU sparse descriptor: where a stretch of data lies in the file and how long it is.
constexpr field sd_offset{0, 12}, sd_numbytes{12, 12};
constexpr std::size_t sparse_descriptor_size = 24;
static_assert(sd_numbytes.end() == sparse_descriptor_size);
constexpr std::size_t header_descriptors = 4;
constexpr std::size_t extension_descriptors = 21;
constexpr std::size_t extension_isextended = 504;
static_assert(header_descriptors * sparse_descriptor_size == g_sparse.width);
static_assert(extension_descriptors * sparse_descriptor_size == extension_isextended);

constexpr int max_special_headers = 32;
constexpr std::int64_t max_special_body = 1048576;
constexpr std::int64_t max_pax_record = 999999;
// A real sparse file rarely has more than a few thousand stretches; a hostile map could ask for
// billions, and each costs memory, so the list stops here (16 MiB of descriptors).
constexpr std::size_t max_sparse_blocks = std::size_t{1} << 20;
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

using header_view = std::span<const unsigned char, tar_block>;

// Process-wide numbering: tar stores no device or inode, yet hard-link handling downstream
// wants every member to look like a distinct file, with inode numbers that fit in 16 bits.
std::atomic<std::uint64_t> entries_numbered{0};

struct sparse_block {
    std::int64_t offset;     // where this stretch lies in the file
    std::int64_t remaining;  // bytes of it still to hand out
};

// The stretches of file data still to deliver; capacity is kept across entries.
class block_list {
public:
    bool empty() const noexcept { return head_ == count_; }
    sparse_block &front() noexcept { return items_[head_]; }
    void pop_front() noexcept { ++head_; }
    void clear() noexcept { head_ = count_ = 0; }
    std::span<sparse_block> blocks() noexcept { return {items_.get() + head_, count_ - head_}; }
    void truncate(std::size_t n) noexcept { count_ = head_ + n; }
    // False when the map has grown past what any reasonable file needs.
    bool push_back(std::int64_t offset, std::int64_t count) noexcept {
        if (count_ - head_ >= max_sparse_blocks) return false;
        if (count_ == capacity_) {
            const std::size_t want = capacity_ == 0 ? 8 : capacity_ * 2;
            void *grown = std::realloc(items_.get(), want * sizeof(sparse_block));
            if (grown == nullptr) __archive_errx(1, "Out of memory");
            (void)items_.release();
            items_.reset(static_cast<sparse_block *>(grown));
            capacity_ = want;
        }
        items_[count_++] = sparse_block{offset, count};
        return true;
    }

private:
    std::unique_ptr<sparse_block[], kestrum::free_deleter> items_;
    std::size_t head_ = 0, count_ = 0, capacity_ = 0;
};

struct tar_reader {
    // Assembled header text, reused by every entry; pax records fill the same strings.
    kestrum::owned_string entry_pathname;
    kestrum::owned_string entry_pathname_override;  // GNU.sparse.name beats "path"
    kestrum::owned_string entry_linkpath;
    kestrum::owned_string entry_uname;
    kestrum::owned_string entry_gname;
    // Records of the last global header that apply to every member after it, already checked.
    kestrum::owned_string pax_global;
    kestrum::owned_string fflags;  // a record's value, NUL-terminated for the entry
    kestrum::owned_string line;
    // Bodies of special headers, one per nesting level: a header applies its body only after
    // the headers it precedes have been read, and those may be of the same kind.
    kestrum::owned_string bodies[max_special_headers + 1];
    bool pax_hdrcharset_binary = false;
    int header_recursion_depth = 0;

    std::int64_t entry_bytes_remaining = 0;
    std::int64_t entry_padding = 0;
    std::int64_t realsize = -1;
    // A GNU sparse record or field named the logical size; a pax "size" then counts stored bytes only.
    bool realsize_from_sparse = false;

    block_list sparse_list;
    std::int64_t sparse_offset = -1;
    std::int64_t sparse_numbytes = -1;
    int sparse_gnu_major = 0;
    int sparse_gnu_minor = 0;
    bool sparse_gnu_pending = false;
    // A map was announced: an empty or rejected one must not turn into "all data at offset 0".
    bool sparse_map_seen = false;
    // The body is a listing about the member (an incremental dump's directory contents), not
    // its content: it is passed over, never handed out as data.
    bool body_not_content = false;

    // Wide form of ACL text, reused by every entry.
    std::unique_ptr<wchar_t[], kestrum::free_deleter> wbuf;
    std::size_t wbuf_capacity = 0;
};

int archive_read_format_tar_bid(archive_read *) noexcept;
int tar_read_header(archive_read *, tar_reader *, archive_entry *) noexcept;

// ---- numbers ----

constexpr kestrum::digit_rule tar_octal{.base = 8, .skip_leading_blanks = true, .allow_sign = true};

std::int64_t tar_atol8(std::span<const unsigned char> f) noexcept { return kestrum::parse_digits(f, tar_octal); }

std::int64_t tar_atol10(std::string_view text) noexcept {
    return kestrum::parse_digits(text, {.base = 10, .skip_leading_blanks = true, .allow_sign = true});
}

// Binary numbers: GNU writers set the top bit of the first byte; bit 6 is the sign.
std::int64_t tar_atol256(std::span<const unsigned char> f) noexcept {
    std::int64_t value = (f[0] & 0x40) != 0 ? static_cast<std::int64_t>(f[0] & 0x7f) - 128
                                            : static_cast<std::int64_t>(f[0] & 0x3f);
    for (std::size_t i = 1; i < f.size(); ++i) {
        if (value > (int64_max >> 8)) return int64_max;
        if (value < (int64_min >> 8)) return int64_min;
        value = value * 256 + f[i];
    }
    return value;
}

std::int64_t tar_atol(std::span<const unsigned char> f) noexcept {
    return (f[0] & 0x80) != 0 ? tar_atol256(f) : tar_atol8(f);
}

std::int64_t tar_atol(header_view h, field f) noexcept { return tar_atol(field_bytes(h, f)); }

// Writers end the digits with spaces or NULs; anything else there means the field is not the
// number it seems to be: "00000002000x" read as 1024 would swallow the next member as data.
bool tar_number_valid(std::span<const unsigned char> f) noexcept {
    if ((f[0] & 0x80) != 0) return true;  // base-256 takes every byte
    const std::size_t end = kestrum::scan_digits(f, tar_octal).end;
    return std::all_of(f.begin() + static_cast<std::ptrdiff_t>(end), f.end(),
                       [](unsigned char c) { return c == ' ' || c == '\0'; });
}

bool tar_number_valid(header_view h, field f) noexcept { return tar_number_valid(field_bytes(h, f)); }

bool sparse_descriptor_valid(const unsigned char *d) noexcept {
    const std::span<const unsigned char> descriptor(d, sparse_descriptor_size);
    return tar_number_valid(descriptor.subspan(sd_offset.offset, sd_offset.width)) &&
           tar_number_valid(descriptor.subspan(sd_numbytes.offset, sd_numbytes.width));
}

std::int64_t padding_for(std::int64_t bytes) noexcept {
    return static_cast<std::int64_t>((tar_block - static_cast<std::uint64_t>(bytes) % tar_block) % tar_block);
}

bool archive_block_is_null(header_view h) noexcept {
    return std::all_of(h.begin(), h.end(), [](unsigned char c) { return c == 0; });
}

// Some old writers summed the header as signed bytes; either sum is accepted.
bool checksum(header_view h) noexcept {
    const int stored = static_cast<int>(tar_atol(h, f_checksum));
    int unsigned_sum = 0, signed_sum = 0;
    for (std::size_t i = 0; i < tar_block; ++i) {
        unsigned_sum += h[i];
        signed_sum += static_cast<signed char>(h[i]);
    }
    for (const unsigned char c : field_bytes(h, f_checksum)) {
        unsigned_sum -= c;
        signed_sum -= static_cast<signed char>(c);
    }
    unsigned_sum += ' ' * static_cast<int>(f_checksum.width);
    signed_sum += ' ' * static_cast<int>(f_checksum.width);
    return unsigned_sum == stored || signed_sum == stored;
}

// Every number the header's dialect gives meaning to must be a well-formed field.
bool header_numbers_valid(header_view h) noexcept {
    for (const field f : {f_mode, f_uid, f_gid, f_size, f_mtime, f_checksum})
        if (!tar_number_valid(h, f)) return false;
    const unsigned char type = h[f_typeflag.offset];
    if ((type == '3' || type == '4') && (!tar_number_valid(h, f_devmajor) || !tar_number_valid(h, f_devminor)))
        return false;
    if (!kestrum::field_equals(h, f_magic_version, "ustar  \0"sv)) return true;
    for (const field f : {g_atime, g_ctime, g_realsize})
        if (!tar_number_valid(h, f)) return false;
    for (std::size_t i = 0; i < header_descriptors; ++i) {
        const unsigned char *d = h.data() + g_sparse.offset + i * sparse_descriptor_size;
        if (d[0] == 0) break;
        if (!sparse_descriptor_valid(d)) return false;
    }
    return true;
}

// ---- text decoders ----

// ACL text is UTF-8 from writers that never checked it: a broken sequence costs one '?', not
// the whole list.
const wchar_t *utf8_decode(tar_reader *tar, const char *text, std::size_t length) noexcept {
    std::size_t capacity = tar->wbuf_capacity != 0 ? tar->wbuf_capacity : 1024;
    while (capacity <= length + 1) {
        if (capacity > std::numeric_limits<std::size_t>::max() / 2 / sizeof(wchar_t)) {
            tar->wbuf.reset();
            tar->wbuf_capacity = 0;
            return nullptr;
        }
        capacity *= 2;
    }
    if (!tar->wbuf || capacity != tar->wbuf_capacity) {
        tar->wbuf.reset(static_cast<wchar_t *>(std::malloc(capacity * sizeof(wchar_t))));
        tar->wbuf_capacity = tar->wbuf ? capacity : 0;
        if (!tar->wbuf) return nullptr;
    }
    const auto made = kestrum::wide_from_utf8({tar->wbuf.get(), capacity}, {text, length},
                                              {.mark_broken = true, .stop_at_encoded_nul = true});
    return made ? tar->wbuf.get() : nullptr;
}

// ---- block list and sparse maps ----

void gnu_clear_sparse_list(tar_reader *tar) noexcept { tar->sparse_list.clear(); }

int gnu_add_sparse_entry(archive_read *a, tar_reader *tar, std::int64_t offset, std::int64_t count) noexcept {
    if (!tar->sparse_list.push_back(offset, count)) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Sparse file map has too many entries");
        return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

// A map whose stretches overlap, run backwards, reach past the file's size or claim more bytes
// than the archive stores would have a writer produce a different file than the one archived.
// Stretches from the first bad one on are dropped, so what is delivered stays consistent.
int check_sparse_map(archive_read *a, tar_reader *tar, std::int64_t stored) noexcept {
    std::int64_t end = 0, claimed = 0;
    std::size_t i = 0;
    for (const sparse_block &b : tar->sparse_list.blocks()) {
        if (b.offset < end || b.remaining < 0 || b.offset > tar->realsize ||
            b.remaining > tar->realsize - b.offset || b.remaining > stored - claimed) {
            tar->sparse_list.truncate(i);
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed sparse map");
            return ARCHIVE_WARN;
        }
        end = b.offset + b.remaining;
        claimed += b.remaining;
        ++i;
    }
    return ARCHIVE_OK;
}

int gnu_sparse_old_parse(archive_read *a, tar_reader *tar, const unsigned char *descriptors,
                         std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char *d = descriptors + i * sparse_descriptor_size;
        if (d[0] == 0) break;
        if (!sparse_descriptor_valid(d)) {
            archive_set_error(&a->archive, EINVAL, "Damaged tar archive");
            return ARCHIVE_FATAL;
        }
        const std::span<const unsigned char, sparse_descriptor_size> descriptor(d, sparse_descriptor_size);
        const std::int64_t offset = tar_atol(field_bytes(descriptor, sd_offset));
        const std::int64_t numbytes = tar_atol(field_bytes(descriptor, sd_numbytes));
        if (gnu_add_sparse_entry(a, tar, offset, numbytes) != ARCHIVE_OK) return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

// The header's own descriptors were parsed by the caller before it consumed the header.
int gnu_sparse_old_read(archive_read *a, tar_reader *tar, bool extended) noexcept {
    while (extended) {
        ssize_t avail = 0;
        const auto *ext = static_cast<const unsigned char *>(__archive_read_ahead(a, tar_block, &avail));
        if (ext == nullptr) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                              "Truncated tar archive detected while reading sparse file data");
            return ARCHIVE_FATAL;
        }
        if (gnu_sparse_old_parse(a, tar, ext, extension_descriptors) != ARCHIVE_OK) return ARCHIVE_FATAL;
        extended = ext[extension_isextended] != 0;
        __archive_read_consume(a, tar_block);
    }
    return ARCHIVE_OK;
}

// "offset,count,offset,count,...": an empty field is 0, an odd number left over is ignored.
int gnu_sparse_01_parse(archive_read *a, tar_reader *tar, std::string_view text) noexcept {
    std::int64_t offset = -1;
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view number = text.substr(0, comma);
        if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return ARCHIVE_WARN;
        const std::int64_t value = kestrum::parse_digits(number, {.base = 10, .skip_leading_blanks = false});
        if (offset < 0) {
            offset = value;
        } else {
            if (gnu_add_sparse_entry(a, tar, offset, value) != ARCHIVE_OK) return ARCHIVE_FATAL;
            offset = -1;
        }
        if (comma == std::string_view::npos) return ARCHIVE_OK;
        text.remove_prefix(comma + 1);
    }
}

// Returns the length of one line including its newline; the line stays in read-ahead when it
// fits there, else it is gathered in the reader's line buffer.
std::int64_t readline(archive_read *a, tar_reader *tar, const char **start, std::int64_t limit) noexcept {
    std::int64_t total = 0;
    archive_string_truncate(&tar->line);
    for (;;) {
        ssize_t avail = 0;
        const auto *t = static_cast<const char *>(__archive_read_ahead(a, 1, &avail));
        if (t == nullptr) {
            if (avail >= 0)
                archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                                  "Truncated tar archive detected while reading sparse file data");
            return ARCHIVE_FATAL;
        }
        const auto *nl = static_cast<const char *>(std::memchr(t, '\n', static_cast<std::size_t>(avail)));
        const std::int64_t bytes = nl != nullptr ? nl - t + 1 : avail;
        if (total + bytes > limit) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Line too long");
            return ARCHIVE_FATAL;
        }
        if (nl != nullptr && total == 0) {
            *start = t;
            __archive_read_consume(a, bytes);
            return bytes;
        }
        if (__archive_string_ensure(&tar->line, static_cast<std::size_t>(total + bytes + 1)) == nullptr) {
            archive_set_error(&a->archive, ENOMEM, "Can't allocate working buffer");
            return ARCHIVE_FATAL;
        }
        __archive_string_append(&tar->line, t, static_cast<std::size_t>(bytes));
        __archive_read_consume(a, bytes);
        total += bytes;
        if (nl != nullptr) {
            *start = tar->line.text;
            return total;
        }
    }
}

// One decimal number on a line of its own; comment lines starting with "#" are passed over.
std::int64_t gnu_sparse_10_atol(archive_read *a, tar_reader *tar, std::int64_t *remaining) noexcept {
    const char *p = nullptr;
    std::int64_t bytes_read;
    do {
        bytes_read = readline(a, tar, &p, std::min<std::int64_t>(*remaining, 100));
        if (bytes_read <= 0) return ARCHIVE_FATAL;
        *remaining -= bytes_read;
    } while (p[0] == '#');
    const std::string_view digits(p, static_cast<std::size_t>(bytes_read - 1));
    if (p[bytes_read - 1] != '\n' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed sparse map");
        return ARCHIVE_WARN;
    }
    return kestrum::parse_digits(digits, {.base = 10, .skip_leading_blanks = false});
}

// The 1.0 map is text at the start of the entry's data, padded to a block; returns its size.
std::int64_t gnu_sparse_10_read(archive_read *a, tar_reader *tar) noexcept {
    gnu_clear_sparse_list(tar);
    std::int64_t remaining = tar->entry_bytes_remaining;
    const std::int64_t entries = gnu_sparse_10_atol(a, tar, &remaining);
    if (entries < 0) return ARCHIVE_FATAL;
    // Every stretch needs two lines of at least two bytes each.
    if (entries > remaining / 4 || static_cast<std::uint64_t>(entries) > max_sparse_blocks) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed sparse map");
        return ARCHIVE_FATAL;
    }
    for (std::int64_t i = 0; i < entries; ++i) {
        const std::int64_t offset = gnu_sparse_10_atol(a, tar, &remaining);
        if (offset < 0) return ARCHIVE_FATAL;
        const std::int64_t size = gnu_sparse_10_atol(a, tar, &remaining);
        if (size < 0) return ARCHIVE_FATAL;
        if (gnu_add_sparse_entry(a, tar, offset, size) != ARCHIVE_OK) return ARCHIVE_FATAL;
    }
    const std::int64_t bytes_read = tar->entry_bytes_remaining - remaining;
    const std::int64_t to_skip = padding_for(bytes_read);
    if (to_skip > remaining) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed sparse map");
        return ARCHIVE_FATAL;
    }
    if (to_skip > 0 && __archive_read_skip(a, to_skip) != to_skip) return ARCHIVE_FATAL;
    return bytes_read + to_skip;
}

// ---- pax attributes ----

void pax_time(std::string_view text, std::int64_t *seconds, long *nanoseconds) noexcept {
    constexpr auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    const std::size_t digits_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    std::int64_t s = kestrum::parse_digits(text.substr(digits_start, i - digits_start),
                                           {.base = 10, .skip_leading_blanks = false});
    long ns = 0;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction_start = ++i;
        while (i < text.size() && i - fraction_start < 9 && is_digit(text[i])) ++i;
        ns = static_cast<long>(kestrum::parse_digits(text.substr(fraction_start, i - fraction_start),
                                                     {.base = 10, .skip_leading_blanks = false}));
        for (std::size_t d = i - fraction_start; d < 9; ++d) ns *= 10;
    }
    if (negative) {
        // The fraction belongs to the negative number: "-1.5" is half a second after -2.
        s = -s;
        if (ns > 0) {
            s -= 1;
            ns = 1000000000L - ns;
        }
    }
    *seconds = s;
    *nanoseconds = ns;
}

void pax_attribute_xattr(archive_entry *entry, std::string_view key, std::string_view value) noexcept {
    constexpr std::string_view prefix = "KESTRUM.xattr.";
    if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix) return;
    const std::string_view encoded_name = key.substr(prefix.size());
    const kestrum::malloc_buffer name = kestrum::make_malloc_buffer(encoded_name.size() + 1);
    if (!name) return;
    name[kestrum::percent_decode({name.get(), encoded_name.size()}, encoded_name)] = '\0';
    // Line breaks and other bytes outside the alphabet are passed over; '=' or '_' ends the value.
    const std::size_t room = kestrum::base64_decoded_max(value.size());
    const kestrum::malloc_buffer bytes = kestrum::make_malloc_buffer(room);
    if (!bytes) return;
    const auto size = kestrum::base64_decode({reinterpret_cast<unsigned char *>(bytes.get()), room}, value,
                                             {.skip_foreign = true, .end_marks = "=_"});
    if (!size) return;
    archive_entry_xattr_add_entry(entry, name.get(), bytes.get(), *size);
}

void pax_acl(tar_reader *tar, archive_entry *entry, std::string_view value, int type) noexcept {
    const wchar_t *text = utf8_decode(tar, value.data(), value.size());
    if (text != nullptr) (void)__archive_entry_acl_parse_w(entry, text, type);
}

int pax_sparse_pair(archive_read *a, tar_reader *tar) noexcept {
    if (tar->sparse_offset == -1 || tar->sparse_numbytes == -1) return ARCHIVE_OK;
    const int r = gnu_add_sparse_entry(a, tar, tar->sparse_offset, tar->sparse_numbytes);
    tar->sparse_offset = tar->sparse_numbytes = -1;
    return r;
}

int set_realsize(archive_read *a, tar_reader *tar, archive_entry *entry, std::int64_t value) noexcept {
    if (value < 0) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed sparse map");
        return ARCHIVE_WARN;
    }
    tar->realsize = value;
    tar->realsize_from_sparse = true;
    archive_entry_set_size(entry, value);
    return ARCHIVE_OK;
}

int pax_attribute(archive_read *a, tar_reader *tar, archive_entry *entry, std::string_view key,
                  std::string_view value) noexcept {
    if (key.substr(0, 4) == "GNU."sv) {
        if (key == "GNU.sparse.numblocks"sv || key == "GNU.sparse.offset"sv || key == "GNU.sparse.numbytes"sv ||
            key == "GNU.sparse.map"sv)
            tar->sparse_map_seen = true;
        if (key == "GNU.sparse.numblocks"sv) {
            tar->sparse_offset = tar->sparse_numbytes = -1;
            tar->sparse_gnu_major = 0;
            tar->sparse_gnu_minor = 0;
        } else if (key == "GNU.sparse.offset"sv) {
            tar->sparse_offset = tar_atol10(value);
            return pax_sparse_pair(a, tar);
        } else if (key == "GNU.sparse.numbytes"sv) {
            tar->sparse_numbytes = tar_atol10(value);
            return pax_sparse_pair(a, tar);
        } else if (key == "GNU.sparse.size"sv || key == "GNU.sparse.realsize"sv) {
            return set_realsize(a, tar, entry, tar_atol10(value));
        } else if (key == "GNU.sparse.map"sv) {
            tar->sparse_gnu_major = 0;
            tar->sparse_gnu_minor = 1;
            const int r = gnu_sparse_01_parse(a, tar, value);
            if (r == ARCHIVE_WARN)
                archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed sparse map");
            return r;
        } else if (key == "GNU.sparse.major"sv) {
            tar->sparse_gnu_major = static_cast<int>(std::clamp<std::int64_t>(tar_atol10(value), -1, 1000));
            tar->sparse_gnu_pending = true;
        } else if (key == "GNU.sparse.minor"sv) {
            tar->sparse_gnu_minor = static_cast<int>(std::clamp<std::int64_t>(tar_atol10(value), -1, 1000));
            tar->sparse_gnu_pending = true;
        } else if (key == "GNU.sparse.name"sv) {
            archive_strncpy(&tar->entry_pathname_override, value.data(), value.size());
        }
        return ARCHIVE_OK;
    }
    if (key.substr(0, 7) == "SCHILY."sv) {
        if (key == "SCHILY.acl.access"sv) {
            pax_acl(tar, entry, value, ARCHIVE_ENTRY_ACL_TYPE_ACCESS);
        } else if (key == "SCHILY.acl.default"sv) {
            pax_acl(tar, entry, value, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT);
        } else if (key == "SCHILY.devmajor"sv) {
            archive_entry_set_rdevmajor(entry, static_cast<dev_t>(tar_atol10(value)));
        } else if (key == "SCHILY.devminor"sv) {
            archive_entry_set_rdevminor(entry, static_cast<dev_t>(tar_atol10(value)));
        } else if (key == "SCHILY.fflags"sv) {
            archive_strncpy(&tar->fflags, value.data(), value.size());
            archive_entry_copy_fflags_text(entry, tar->fflags.text);
        } else if (key == "SCHILY.dev"sv) {
            archive_entry_set_dev(entry, static_cast<dev_t>(tar_atol10(value)));
        } else if (key == "SCHILY.ino"sv) {
            archive_entry_set_ino64(entry, tar_atol10(value));
        } else if (key == "SCHILY.nlink"sv) {
            archive_entry_set_nlink(entry, static_cast<unsigned>(tar_atol10(value)));
        } else if (key == "SCHILY.realsize"sv) {
            return set_realsize(a, tar, entry, tar_atol10(value));
        }
        return ARCHIVE_OK;
    }
    if (key.substr(0, 8) == "KESTRUM."sv) {
        if (key == "KESTRUM.creationtime"sv) {
            std::int64_t s;
            long ns;
            pax_time(value, &s, &ns);
            archive_entry_set_birthtime(entry, static_cast<time_t>(s), ns);
        } else if (key.substr(0, 14) == "KESTRUM.xattr."sv) {
            pax_attribute_xattr(entry, key, value);
        }
        return ARCHIVE_OK;
    }
    if (key == "atime"sv || key == "ctime"sv || key == "mtime"sv) {
        std::int64_t s;
        long ns;
        pax_time(value, &s, &ns);
        if (key[0] == 'a') archive_entry_set_atime(entry, static_cast<time_t>(s), ns);
        else if (key[0] == 'c') archive_entry_set_ctime(entry, static_cast<time_t>(s), ns);
        else archive_entry_set_mtime(entry, static_cast<time_t>(s), ns);
    } else if (key == "gid"sv) {
        archive_entry_set_gid(entry, static_cast<gid_t>(tar_atol10(value)));
    } else if (key == "gname"sv) {
        archive_strncpy(&tar->entry_gname, value.data(), value.size());
    } else if (key == "hdrcharset"sv) {
        if (value == "BINARY"sv) tar->pax_hdrcharset_binary = true;
        else if (value == "ISO-IR 10646 2000 UTF-8"sv) tar->pax_hdrcharset_binary = false;
    } else if (key == "linkpath"sv) {
        archive_strncpy(&tar->entry_linkpath, value.data(), value.size());
    } else if (key == "path"sv) {
        archive_strncpy(&tar->entry_pathname, value.data(), value.size());
    } else if (key == "size"sv) {
        const std::int64_t size = tar_atol10(value);
        if (size < 0) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Negative size in pax header");
            return ARCHIVE_FATAL;
        }
        tar->entry_bytes_remaining = size;
        // Writers put the size here when the header field cannot hold it, and leave 0 there;
        // only a sparse record's logical size outranks it.
        if (!tar->realsize_from_sparse) {
            tar->realsize = size;
            archive_entry_set_size(entry, size);
        }
    } else if (key == "uid"sv) {
        archive_entry_set_uid(entry, static_cast<uid_t>(tar_atol10(value)));
    } else if (key == "uname"sv) {
        archive_strncpy(&tar->entry_uname, value.data(), value.size());
    }
    return ARCHIVE_OK;
}

int pax_apply_name(archive_read *a, tar_reader *tar, archive_entry *entry, const archive_string &text,
                   void (*copy)(archive_entry *, const char *), int (*update)(archive_entry *, const char *),
                   const char *message) noexcept {
    if (text.length == 0) return ARCHIVE_OK;
    if (tar->pax_hdrcharset_binary) {
        copy(entry, text.text);
        return ARCHIVE_OK;
    }
    if (update(entry, text.text) != 0) return ARCHIVE_OK;
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "%s", message);
    return ARCHIVE_WARN;
}

// Walks the records of an extended header, handing each keyword and value to `apply` along with
// the whole record; a record that cannot be framed ends the walk, the ones before it stand.
template <typename Apply>
int pax_records(archive_read *a, std::string_view body, Apply apply) noexcept {
    int err = ARCHIVE_OK;
    while (!body.empty()) {
        std::size_t digits = 0;
        while (digits < body.size() && body[digits] >= '0' && body[digits] <= '9') ++digits;
        const std::int64_t length =
            kestrum::parse_digits(body.substr(0, digits), {.base = 10, .skip_leading_blanks = false});
        if (length > max_pax_record) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Rejecting pax extended attribute > 1MB");
            return ARCHIVE_WARN;
        }
        if (digits == body.size() || body[digits] != ' ') {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Ignoring malformed pax extended attributes");
            return ARCHIVE_WARN;
        }
        const auto record = static_cast<std::size_t>(length);
        if (record < digits + 2 || record > body.size() || body[record - 1] != '\n') {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Ignoring malformed pax extended attribute");
            return ARCHIVE_WARN;
        }
        const std::string_view content = body.substr(digits + 1, record - digits - 2);
        const std::size_t equals = content.find('=');
        if (equals == std::string_view::npos) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Invalid pax extended attributes");
            return ARCHIVE_WARN;
        }
        if (equals == 0) {
            // The record is framed, so only it is lost: the records after it still apply.
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Invalid pax extended attributes");
            err = std::min(err, static_cast<int>(ARCHIVE_WARN));
        } else {
            std::string_view value = content.substr(equals + 1);
            value = value.substr(0, value.find('\0'));  // a NUL inside the record ends the value
            err = std::min(err, apply(content.substr(0, equals), value, body.substr(0, record)));
            if (err == ARCHIVE_FATAL) return err;
        }
        body.remove_prefix(record);
    }
    return err;
}

// A global header speaks for every member after it, but these keywords describe one file's
// name or the layout of its data: taken from a global header they would rename every member
// or misread every body.
bool names_one_member(std::string_view key) noexcept {
    return key == "path"sv || key == "linkpath"sv || key == "size"sv || key == "SCHILY.realsize"sv ||
           key.substr(0, 11) == "GNU.sparse."sv;
}

// Applies records (an "x" header's, or the kept records of the last global header) over the
// entry; the names gathered are converted last.
int pax_header(archive_read *a, tar_reader *tar, archive_entry *entry, std::string_view body) noexcept {
    archive_string_truncate(&tar->entry_gname);
    archive_string_truncate(&tar->entry_linkpath);
    archive_string_truncate(&tar->entry_pathname);
    archive_string_truncate(&tar->entry_pathname_override);
    archive_string_truncate(&tar->entry_uname);
    tar->pax_hdrcharset_binary = false;

    int err = pax_records(a, body, [a, tar, entry](std::string_view key, std::string_view value, std::string_view) {
        return pax_attribute(a, tar, entry, key, value);
    });
    if (err == ARCHIVE_FATAL) return err;
    // Names are applied even after a malformed record: the records before it stand.
    err = std::min(err, pax_apply_name(a, tar, entry, tar->entry_gname, archive_entry_copy_gname,
                                       archive_entry_update_gname_utf8,
                                       "Gname in pax header can't be converted to current locale."));
    err = std::min(err, pax_apply_name(a, tar, entry, tar->entry_linkpath, archive_entry_copy_link,
                                       archive_entry_update_link_utf8,
                                       "Linkname in pax header can't be converted to current locale."));
    const archive_string &path =
        tar->entry_pathname_override.length > 0 ? tar->entry_pathname_override : tar->entry_pathname;
    err = std::min(err, pax_apply_name(a, tar, entry, path, archive_entry_copy_pathname,
                                       archive_entry_update_pathname_utf8,
                                       "Pathname in pax header can't be converted to current locale."));
    err = std::min(err, pax_apply_name(a, tar, entry, tar->entry_uname, archive_entry_copy_uname,
                                       archive_entry_update_uname_utf8,
                                       "Uname in pax header can't be converted to current locale."));
    return err;
}

// Keeps the records of a global header that apply to every member, replacing those of any
// earlier global header.  Damage is reported here, once, not again for each member.
int pax_global_keep(archive_read *a, tar_reader *tar, const archive_string *body) noexcept {
    archive_string *kept = &tar->pax_global;
    archive_string_truncate(kept);
    return pax_records(a, std::string_view(body->text, static_cast<std::size_t>(body->length)),
                       [kept](std::string_view key, std::string_view, std::string_view record) {
                           if (!names_one_member(key)) __archive_string_append(kept, record.data(), record.size());
                           return static_cast<int>(ARCHIVE_OK);
                       });
}

// ---- header handlers ----

int read_body_to_string(archive_read *a, archive_string *as, std::int64_t size) noexcept {
    if (size > max_special_body || size < 0) {
        archive_set_error(&a->archive, EINVAL, "Special header too large");
        return ARCHIVE_FATAL;
    }
    if (__archive_string_ensure(as, static_cast<std::size_t>(size) + 1) == nullptr) {
        archive_set_error(&a->archive, ENOMEM, "No memory");
        return ARCHIVE_FATAL;
    }
    archive_string_truncate(as);
    const std::int64_t padded = size + padding_for(size);
    const void *body = "";
    if (padded > 0) {
        ssize_t avail = 0;
        body = __archive_read_ahead(a, static_cast<std::size_t>(padded), &avail);
        if (body == nullptr) {
            if (avail >= 0) archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated tar archive");
            return ARCHIVE_FATAL;
        }
    }
    __archive_string_append(as, static_cast<const char *>(body), static_cast<std::size_t>(size));
    if (padded > 0) __archive_read_consume(a, padded);
    return ARCHIVE_OK;
}

void copy_text_field(archive_string *as, header_view h, field f) noexcept {
    const auto bytes = field_bytes(h, f);
    archive_strncpy(as, bytes.data(), bytes.size());
}

// A hard link's size field is ambiguous: some writers store the size of the file it links to
// without a body.  A valid header right after it means there is no body.
void hardlink_size_probe(archive_read *a, tar_reader *tar, archive_entry *entry) noexcept {
    if (archive_read_format_tar_bid(a) > 50) {
        archive_entry_set_size(entry, 0);
        tar->entry_bytes_remaining = 0;
        tar->realsize = 0;
    }
}

// Fields every dialect shares.  Sets *probe_link when the hard-link size must be decided by
// looking past the header, which the caller does once the header is consumed.
int header_common(archive_read *a, tar_reader *tar, archive_entry *entry, header_view h,
                  bool *probe_link) noexcept {
    *probe_link = false;
    copy_text_field(&tar->entry_linkpath, h, f_linkname);
    archive_entry_set_mode(entry, static_cast<mode_t>(tar_atol(h, f_mode)));
    archive_entry_set_uid(entry, static_cast<uid_t>(tar_atol(h, f_uid)));
    archive_entry_set_gid(entry, static_cast<gid_t>(tar_atol(h, f_gid)));
    const std::int64_t size = tar_atol(h, f_size);
    if (size < 0) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Negative size in tar header");
        return ARCHIVE_FATAL;
    }
    tar->entry_bytes_remaining = tar->realsize = size;
    archive_entry_set_size(entry, size);
    archive_entry_set_mtime(entry, static_cast<time_t>(tar_atol(h, f_mtime)), 0);

    const auto no_body = [&] {
        archive_entry_set_size(entry, 0);
        tar->entry_bytes_remaining = tar->realsize = 0;
    };
    switch (h[f_typeflag.offset]) {
    case '1':
        archive_entry_copy_hardlink(entry, archive_string_text(&tar->entry_linkpath));
        if (size > 0) archive_entry_set_filetype(entry, AE_IFREG);
        if (size == 0 || a->archive.format_code == ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE) break;
        if (a->archive.format_code == ARCHIVE_FORMAT_TAR || a->archive.format_code == ARCHIVE_FORMAT_TAR_GNUTAR)
            no_body();
        else
            *probe_link = true;
        break;
    case '2':
        archive_entry_set_filetype(entry, AE_IFLNK);
        no_body();
        archive_entry_copy_symlink(entry, archive_string_text(&tar->entry_linkpath));
        break;
    case '3':
        archive_entry_set_filetype(entry, AE_IFCHR);
        no_body();
        break;
    case '4':
        archive_entry_set_filetype(entry, AE_IFBLK);
        no_body();
        break;
    case '5':
        archive_entry_set_filetype(entry, AE_IFDIR);
        no_body();
        break;
    case '6':
        archive_entry_set_filetype(entry, AE_IFIFO);
        no_body();
        break;
    case 'D':  // incremental dump directory: its body lists the names the directory held
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_size(entry, 0);
        tar->realsize = 0;
        tar->body_not_content = true;  // still skipped with the entry, never delivered
        break;
    case 'M':  // continuation of a file begun on another volume: the mode says what it is
        break;
    default:  // regular, contiguous, old-GNU sparse, rename script and anything unknown
        archive_entry_set_filetype(entry, AE_IFREG);
        break;
    }
    return ARCHIVE_OK;
}

void set_devices(archive_entry *entry, header_view h) noexcept {
    archive_entry_set_rdevmajor(entry, static_cast<dev_t>(tar_atol(h, f_devmajor)));
    archive_entry_set_rdevminor(entry, static_cast<dev_t>(tar_atol(h, f_devminor)));
}

void copy_owner_names(tar_reader *tar, archive_entry *entry, header_view h) noexcept {
    copy_text_field(&tar->entry_uname, h, f_uname);
    archive_entry_copy_uname(entry, archive_string_text(&tar->entry_uname));
    copy_text_field(&tar->entry_gname, h, f_gname);
    archive_entry_copy_gname(entry, archive_string_text(&tar->entry_gname));
}

// An old or ustar header is parsed in place and done with its block; what is left is the
// body's layout.
int end_header(archive_read *a, tar_reader *tar, archive_entry *entry, int r, bool probe) noexcept {
    __archive_read_consume(a, tar_block);
    if (r != ARCHIVE_OK) return r;
    if (probe) hardlink_size_probe(a, tar, entry);
    tar->entry_padding = padding_for(tar->entry_bytes_remaining);
    return ARCHIVE_OK;
}

int header_old_tar(archive_read *a, tar_reader *tar, archive_entry *entry, header_view h) noexcept {
    copy_text_field(&tar->entry_pathname, h, f_name);
    archive_entry_copy_pathname(entry, archive_string_text(&tar->entry_pathname));
    bool probe = false;
    const int r = header_common(a, tar, entry, h, &probe);
    return end_header(a, tar, entry, r, probe);
}

int header_ustar(archive_read *a, tar_reader *tar, archive_entry *entry, header_view h) noexcept {
    archive_string *path = &tar->entry_pathname;
    copy_text_field(path, h, f_prefix);
    if (path->length > 0 && path->text[path->length - 1] != '/') __archive_strappend_char(path, '/');
    __archive_strncat(path, field_bytes(h, f_name).data(), f_name.width);
    archive_entry_copy_pathname(entry, archive_string_text(path));

    bool probe = false;
    const int r = header_common(a, tar, entry, h, &probe);
    if (r == ARCHIVE_OK) {
        copy_owner_names(tar, entry, h);
        const unsigned char type = h[f_typeflag.offset];
        if (type == '3' || type == '4') set_devices(entry, h);
    }
    return end_header(a, tar, entry, r, probe);
}

int header_gnutar(archive_read *a, tar_reader *tar, archive_entry *entry, header_view h) noexcept {
    bool probe = false;
    int r = header_common(a, tar, entry, h, &probe);
    if (r != ARCHIVE_OK) {
        __archive_read_consume(a, tar_block);
        return r;
    }
    copy_text_field(&tar->entry_pathname, h, f_name);
    archive_entry_copy_pathname(entry, archive_string_text(&tar->entry_pathname));
    copy_owner_names(tar, entry, h);
    const unsigned char type = h[f_typeflag.offset];
    if (type == '3' || type == '4') set_devices(entry, h);
    else archive_entry_set_rdev(entry, 0);
    tar->entry_padding = padding_for(tar->entry_bytes_remaining);
    // GNU tar leaves these fields empty (all NUL) unless it records the times; an empty field
    // holds no time, and restoring it as 1970 would be wrong.
    const auto recorded = [&](field f) {
        for (unsigned char c : field_bytes(h, f))
            if (c != 0) return true;
        return false;
    };
    if (recorded(g_atime)) archive_entry_set_atime(entry, static_cast<time_t>(tar_atol(h, g_atime)), 0);
    if (recorded(g_ctime)) archive_entry_set_ctime(entry, static_cast<time_t>(tar_atol(h, g_ctime)), 0);
    if (h[g_realsize.offset] != 0) r = set_realsize(a, tar, entry, tar_atol(h, g_realsize));
    const bool sparse = h[g_sparse.offset] != 0;
    const bool extended = h[g_isextended.offset] != 0;
    tar->sparse_map_seen = tar->sparse_map_seen || sparse;
    if (sparse) r = std::min(r, gnu_sparse_old_parse(a, tar, h.data() + g_sparse.offset, header_descriptors));
    __archive_read_consume(a, tar_block);
    if (sparse && r != ARCHIVE_FATAL) r = std::min(r, gnu_sparse_old_read(a, tar, extended));
    return r;
}

// An extension header's body describes the header that follows it: the body is read into the
// string kept for this depth, then that header, and `apply(r, body)` lays the body over the
// entry only when the header was read (r is ARCHIVE_OK or ARCHIVE_WARN).
template <typename Apply>
int header_with_body(archive_read *a, tar_reader *tar, archive_entry *entry, std::int64_t size, Apply apply) noexcept {
    archive_string *body = &tar->bodies[tar->header_recursion_depth];
    int r = read_body_to_string(a, body, size);
    if (r != ARCHIVE_OK) return r;
    r = tar_read_header(a, tar, entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return r;
    return apply(r, body);
}

int header_longname(archive_read *a, tar_reader *tar, archive_entry *entry, std::int64_t size) noexcept {
    return header_with_body(a, tar, entry, size, [entry](int r, const archive_string *body) {
        archive_entry_copy_pathname(entry, archive_string_text(body));
        return r;
    });
}

int header_longlink(archive_read *a, tar_reader *tar, archive_entry *entry, std::int64_t size) noexcept {
    return header_with_body(a, tar, entry, size, [entry](int r, const archive_string *body) {
        archive_entry_copy_link(entry, archive_string_text(body));
        return r;
    });
}

// A volume label names the tape, not a member.  It normally has no body; one that claims a
// body has it passed over so that it is not read as headers.
int header_volume(archive_read *a, tar_reader *tar, archive_entry *entry, std::int64_t size) noexcept {
    if (size > 0) {
        const std::int64_t padded = size > int64_max - static_cast<std::int64_t>(tar_block) ? int64_max : size + padding_for(size);
        if (__archive_read_skip(a, padded) < 0) return ARCHIVE_FATAL;
    }
    return tar_read_header(a, tar, entry);
}

// The records are kept and laid over each member that follows (see tar_read_header) until
// the next global header replaces them.
int header_pax_global(archive_read *a, tar_reader *tar, archive_entry *entry, std::int64_t size) noexcept {
    archive_string *body = &tar->bodies[tar->header_recursion_depth];
    int r = read_body_to_string(a, body, size);
    if (r != ARCHIVE_OK) return r;
    const int kept = pax_global_keep(a, tar, body);
    r = tar_read_header(a, tar, entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return r;
    return std::min(r, kept);
}

int header_pax_extensions(archive_read *a, tar_reader *tar, archive_entry *entry, std::int64_t size) noexcept {
    return header_with_body(a, tar, entry, size, [a, tar, entry](int r, archive_string *body) {
        const int err =
            pax_header(a, tar, entry, std::string_view(body->text, static_cast<std::size_t>(body->length)));
        tar->entry_padding = padding_for(tar->entry_bytes_remaining);
        return std::min(r, err);
    });
}

int solaris_acl_error(archive_read *a, const char *message) noexcept {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Malformed Solaris ACL attribute (%s)", message);
    return ARCHIVE_WARN;
}

int solaris_acl(archive_read *a, tar_reader *tar, archive_entry *entry, int r, const archive_string *body) noexcept {
    const std::string_view text(body->text, static_cast<std::size_t>(body->length));
    std::size_t i = 0;
    for (; i < text.size() && text[i] != '\0'; ++i)
        if (text[i] < '0' || text[i] > '7') return std::min(r, solaris_acl_error(a, "invalid digit"));
    const std::int64_t value = kestrum::parse_digits(text.substr(0, i), {.base = 8, .skip_leading_blanks = false});
    if (value > 077777777) return std::min(r, solaris_acl_error(a, "count too large"));
    switch (value >> 18) {
    case 1:  // POSIX.1e
        break;
    case 3:
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Solaris NFSv4 ACLs not supported");
        return std::min(r, static_cast<int>(ARCHIVE_WARN));
    default:
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Malformed Solaris ACL attribute (unsupported type %o)",
                          static_cast<unsigned>(value));
        return std::min(r, static_cast<int>(ARCHIVE_WARN));
    }
    const std::size_t start = i + 1;
    if (start >= text.size()) return std::min(r, solaris_acl_error(a, "body overflow"));
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    const wchar_t *acl = utf8_decode(tar, text.data() + start, end - start);
    if (acl == nullptr) return std::min(r, solaris_acl_error(a, "unparsable"));
    const int parsed = __archive_entry_acl_parse_w(entry, acl, ARCHIVE_ENTRY_ACL_TYPE_ACCESS);
    if (parsed != ARCHIVE_OK) {
        solaris_acl_error(a, "unparsable");
        return std::min(r, parsed);
    }
    return r;
}

int header_Solaris_ACL(archive_read *a, tar_reader *tar, archive_entry *entry, std::int64_t size) noexcept {
    return header_with_body(a, tar, entry, size, [a, tar, entry](int r, const archive_string *body) {
        return solaris_acl(a, tar, entry, r, body);
    });
}

void set_format(archive_read *a, int code, const char *name) noexcept {
    a->archive.format_code = code;
    a->archive.format_name = name;
}

// Headers that describe the member after them, or the whole archive. Each has a body; all
// but the GNU ones mark the archive as pax.
struct special_header {
    unsigned char type;
    const char *format_name;  // null: the format stays as it was
    int (*handler)(archive_read *, tar_reader *, archive_entry *, std::int64_t) noexcept;
};
constexpr special_header special_headers[] = {
    {'A', "Solaris tar", header_Solaris_ACL},
    {'g', "POSIX pax interchange format", header_pax_global},
    {'K', nullptr, header_longlink},
    {'L', nullptr, header_longname},
    {'V', nullptr, header_volume},
    {'X', "POSIX pax interchange format (Sun variant)", header_pax_extensions},
    {'x', "POSIX pax interchange format", header_pax_extensions},
};

int tar_read_header(archive_read *a, tar_reader *tar, archive_entry *entry) noexcept {
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, tar_block, &avail);
    if (p == nullptr) {
        if (avail < 0) return ARCHIVE_FATAL;
        (void)__archive_read_ahead(a, 1, &avail);
        if (avail == 0) {  // ended on a block boundary without an end mark
            a->header_position = a->archive.uncompressed_position;
            return ARCHIVE_EOF;
        }
        if (avail < 0) return ARCHIVE_FATAL;
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated tar archive");
        return ARCHIVE_FATAL;
    }
    const header_view h(static_cast<const unsigned char *>(p), tar_block);

    if (h[0] == 0 && archive_block_is_null(h)) {
        // The end is where appending starts, after any label or global header that came last.
        a->header_position = a->archive.uncompressed_position;
        __archive_read_consume(a, tar_block);
        if (__archive_read_ahead(a, tar_block, &avail) != nullptr) __archive_read_consume(a, tar_block);
        archive_clear_error(&a->archive);
        if (a->archive.format_name == nullptr) set_format(a, ARCHIVE_FORMAT_TAR, "tar");
        return ARCHIVE_EOF;
    }
    if (!checksum(h) || !header_numbers_valid(h)) {
        __archive_read_consume(a, tar_block);
        archive_set_error(&a->archive, EINVAL, "Damaged tar archive");
        return ARCHIVE_RETRY;
    }
    if (++tar->header_recursion_depth > max_special_headers) {
        --tar->header_recursion_depth;
        __archive_read_consume(a, tar_block);
        archive_set_error(&a->archive, EINVAL, "Too many special headers");
        return ARCHIVE_WARN;
    }

    // The block may move once a handler reads on; keep what is needed afterwards.
    const unsigned char type = h[f_typeflag.offset];
    const special_header *special = std::begin(special_headers);
    while (special != std::end(special_headers) && special->type != type) ++special;
    int r;
    if (special != std::end(special_headers)) {
        if (special->format_name != nullptr)
            set_format(a, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, special->format_name);
        // Special headers are done with their block once the size is known; ordinary ones are
        // parsed in place and consume it themselves.
        const std::int64_t size = tar_atol(h, f_size);
        __archive_read_consume(a, tar_block);
        r = special->handler(a, tar, entry, size);
    } else if (kestrum::field_equals(h, f_magic_version, "ustar  \0"sv)) {
        set_format(a, ARCHIVE_FORMAT_TAR_GNUTAR, "GNU tar format");
        r = header_gnutar(a, tar, entry, h);
    } else if (kestrum::field_begins_with(h, f_magic, "ustar"sv)) {
        if (a->archive.format_code != ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE)
            set_format(a, ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar format");
        r = header_ustar(a, tar, entry, h);
    } else {
        set_format(a, ARCHIVE_FORMAT_TAR, "tar (non-POSIX)");
        r = header_old_tar(a, tar, entry, h);
    }
    // The member's own header is read: a global header's records come over it, and any "x"
    // records around it come over those once this returns.
    if (special == std::end(special_headers) && (r == ARCHIVE_OK || r == ARCHIVE_WARN) && tar->pax_global.length > 0)
        r = std::min(r, pax_header(a, tar, entry,
                                   std::string_view(tar->pax_global.text, static_cast<std::size_t>(tar->pax_global.length))));
    --tar->header_recursion_depth;
    if (r == ARCHIVE_OK || r == ARCHIVE_WARN) return r;
    if (r == ARCHIVE_EOF) {
        // A volume label or a global header describes the archive, not a member: an archive
        // holding nothing else (a labelled empty tape) ends cleanly.
        if (tar->header_recursion_depth == 0 && (type == 'V' || type == 'g')) return ARCHIVE_EOF;
        archive_set_error(&a->archive, EINVAL, "Damaged tar archive");
    }
    return ARCHIVE_FATAL;
}

// ---- registered operations ----

tar_reader *state_of(archive_read *a) noexcept { return static_cast<tar_reader *>(a->format->data); }

int archive_read_format_tar_bid(archive_read *a) noexcept {
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, tar_block, &avail);
    if (p == nullptr) return -1;
    const header_view h(static_cast<const unsigned char *>(p), tar_block);
    if (h[0] == 0 && archive_block_is_null(h)) return 10;
    if (!checksum(h)) return 0;
    int bid = 48;
    if (kestrum::field_equals(h, f_magic_version, "ustar\0"
                                                  "00"sv))
        bid += 56;
    if (kestrum::field_equals(h, f_magic_version, "ustar  \0"sv)) bid += 56;
    const unsigned char type = h[f_typeflag.offset];
    if (type != 0 && !(type >= '0' && type <= '9') && !(type >= 'A' && type <= 'Z') && !(type >= 'a' && type <= 'z'))
        return 0;
    bid += 2;
    const unsigned char mode = h[f_mode.offset];
    if (mode != 0 && mode != 0xff && mode != ' ' && !(mode >= '0' && mode <= '7')) return 0;
    return bid;
}

int archive_read_format_tar_read_header(archive_read *a, archive_entry *entry) noexcept {
    tar_reader *tar = state_of(a);
    const std::uint64_t n = entries_numbered.fetch_add(1, std::memory_order_relaxed);
    archive_entry_set_dev(entry, static_cast<dev_t>(1 + n / 65535));
    archive_entry_set_ino(entry, static_cast<std::int64_t>(1 + n % 65535));

    gnu_clear_sparse_list(tar);
    tar->realsize = -1;
    tar->realsize_from_sparse = false;
    tar->sparse_offset = tar->sparse_numbytes = -1;
    tar->sparse_gnu_major = tar->sparse_gnu_minor = 0;
    tar->sparse_gnu_pending = false;
    tar->sparse_map_seen = false;
    tar->body_not_content = false;

    int r = tar_read_header(a, tar, entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return r;
    if (tar->sparse_list.empty()) {
        if (!tar->sparse_map_seen && !tar->body_not_content)
            (void)gnu_add_sparse_entry(a, tar, 0, tar->entry_bytes_remaining);
    } else {
        r = std::min(r, check_sparse_map(a, tar, tar->entry_bytes_remaining));
    }
    // Old writers mark directories only by a trailing slash.
    if (archive_entry_filetype(entry) == AE_IFREG) {
        const char *path = archive_entry_pathname(entry);
        const std::size_t len = path != nullptr ? std::strlen(path) : 0;
        if (len > 0 && path[len - 1] == '/') archive_entry_set_filetype(entry, AE_IFDIR);
    }
    return r;
}

int archive_read_format_tar_read_data(archive_read *a, const void **buff, std::size_t *size,
                                      std::int64_t *offset) noexcept {
    tar_reader *tar = state_of(a);
    if (tar->sparse_gnu_pending) {
        if (tar->sparse_gnu_major == 1 && tar->sparse_gnu_minor == 0) {
            tar->sparse_gnu_pending = false;
            const std::int64_t bytes = gnu_sparse_10_read(a, tar);
            if (bytes < 0) return static_cast<int>(bytes);
            tar->entry_bytes_remaining -= bytes;
            const int r = check_sparse_map(a, tar, tar->entry_bytes_remaining);
            if (r != ARCHIVE_OK) {
                *buff = nullptr;
                *size = 0;
                *offset = 0;
                return r;
            }
        } else {
            *buff = nullptr;
            *size = 0;
            *offset = 0;
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Unrecognized GNU sparse file format");
            return ARCHIVE_WARN;
        }
    }
    while (!tar->sparse_list.empty() && tar->sparse_list.front().remaining == 0) tar->sparse_list.pop_front();

    if (tar->sparse_list.empty() || tar->entry_bytes_remaining <= 0) {
        if (tar->entry_padding > 0 && __archive_read_skip(a, tar->entry_padding) < 0) return ARCHIVE_FATAL;
        tar->entry_padding = 0;
        *buff = nullptr;
        *size = 0;
        *offset = tar->realsize;  // lets a writer extend a file that ends in a hole
        return ARCHIVE_EOF;
    }
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr) {
        if (avail >= 0) archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated tar archive");
        return ARCHIVE_FATAL;
    }
    sparse_block &block = tar->sparse_list.front();
    const std::int64_t bytes =
        std::min({static_cast<std::int64_t>(avail), tar->entry_bytes_remaining, block.remaining});
    *buff = p;
    *size = static_cast<std::size_t>(bytes);
    *offset = block.offset;
    block.offset += bytes;
    block.remaining -= bytes;
    tar->entry_bytes_remaining -= bytes;
    __archive_read_consume(a, bytes);
    return ARCHIVE_OK;
}

int archive_read_format_tar_skip(archive_read *a) noexcept {
    tar_reader *tar = state_of(a);
    const std::int64_t remaining = tar->entry_bytes_remaining;
    const std::int64_t request =
        remaining > int64_max - tar->entry_padding ? int64_max : remaining + tar->entry_padding;
    if (request > 0 && __archive_read_skip(a, request) < 0) return ARCHIVE_FATAL;
    tar->entry_bytes_remaining = 0;
    tar->entry_padding = 0;
    tar->sparse_gnu_pending = false;
    gnu_clear_sparse_list(tar);
    return ARCHIVE_OK;
}

int archive_read_format_tar_cleanup(archive_read *a) noexcept {
    std::unique_ptr<tar_reader> tar(state_of(a));
    a->format->data = nullptr;
    return ARCHIVE_OK;
}

}  // namespace

int archive_read_support_format_tar(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_format_tar");
    auto *a = reinterpret_cast<archive_read *>(_a);
    auto tar = kestrum::make_nothrow<tar_reader>();
    if (!tar) {
        archive_set_error(_a, ENOMEM, "Can't allocate tar data");
        return ARCHIVE_FATAL;
    }
    return kestrum::register_format_reader(a, std::move(tar),
                                           {.name = "tar",
                                            .bid = archive_read_format_tar_bid,
                                            .read_header = archive_read_format_tar_read_header,
                                            .read_data = archive_read_format_tar_read_data,
                                            .read_data_skip = archive_read_format_tar_skip,
                                            .cleanup = archive_read_format_tar_cleanup});
}

int archive_read_support_format_gnutar(struct archive *a) noexcept { return archive_read_support_format_tar(a); }
