// Reader for Unix ar archives in both naming dialects: GNU/SVR4 (names ended by "/", long names
// in a "//" string table, "/" symbol table) and BSD ("#1/" names stored at the start of the
// member's data, "__.SYMDEF" symbol table).  Symbol and string tables come out as entries of
// their own, so a copy keeps them; the front-ends do not extract them.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "archive.h"
#include "archive_ar_layout.h"
#include "archive_entry.h"
#include "archive_field.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "kestrum_support.h"

namespace {

using namespace std::string_view_literals;
using kestrum::field;
using kestrum::field_bytes;

using namespace kestrum::ar_layout;

// No real library comes near these; an archive that claims more is refused before its claim is
// turned into an allocation.
constexpr std::int64_t max_string_table = std::int64_t{64} << 20;
// Checked in read_bsd_long_name before length + 1 bytes are allocated for the name.
constexpr std::int64_t max_bsd_name = std::int64_t{1} << 20;

using header_view = std::span<const unsigned char, ar_header_size>;

// Reader state kept between calls. The three counters describe the current member and start again
// with each header, while the string table outlives its own member because later "/N" names point
// into it.
struct ar_reader {
    std::int64_t entry_bytes_remaining = 0;
    std::int64_t entry_offset = 0;
    std::int64_t entry_padding = 0;  // the newline that brings odd members to an even length
    // The "//" member with every "/\n" turned into two NULs; its last byte is always a NUL, so
    // any offset below its size starts a terminated name.
    kestrum::malloc_buffer strtab;
    // Goes back to 0 together with strtab when the table is rejected, so the offset test in
    // read_header never passes against a dropped table.
    std::size_t strtab_size = 0;
};

// Decimal and octal fields: blanks first, then digits up to the first other byte; overflow
// saturates, which every caller treats as too large.
std::int64_t ar_atol10(std::span<const unsigned char> f) noexcept { return kestrum::parse_digits(f, {.base = 10}); }
std::int64_t ar_atol8(std::span<const unsigned char> f) noexcept { return kestrum::parse_digits(f, {.base = 8}); }

ar_reader *state_of(archive_read *a) noexcept { return static_cast<ar_reader *>(a->format->data); }

// Set to the plain ar code when the archive magic is consumed, then narrowed to GNU or BSD by the
// first member name that shows the dialect. Later names do not change it again.
void set_format(archive_read *a, int code) noexcept {
    a->archive.format_code = code;
    a->archive.format_name = code == ARCHIVE_FORMAT_AR_GNU ? "ar (GNU/SVR4)"
                             : code == ARCHIVE_FORMAT_AR_BSD ? "ar (BSD)"
                                                             : "ar";
}

// Fills the entry from every fixed field except the name, and starts the byte counters that
// read_data and skip run on. Callers set the pathname themselves, and may shrink the size
// afterwards.
int ar_parse_common_header(ar_reader *ar, archive_entry *entry, header_view h) noexcept {
    archive_entry_set_mtime(entry, static_cast<time_t>(ar_atol10(field_bytes(h, f_mtime))), 0);
    archive_entry_set_uid(entry, ar_atol10(field_bytes(h, f_uid)));
    archive_entry_set_gid(entry, ar_atol10(field_bytes(h, f_gid)));
    archive_entry_set_mode(entry, static_cast<mode_t>(ar_atol8(field_bytes(h, f_mode))));
    // Deterministic writers store the permissions alone; every ar member is a file.
    if (archive_entry_filetype(entry) == 0) archive_entry_set_filetype(entry, AE_IFREG);
    const std::int64_t size = ar_atol10(field_bytes(h, f_size));
    archive_entry_set_size(entry, size);
    ar->entry_bytes_remaining = size;
    ar->entry_offset = 0;
    // Parity comes from the size in the header, which for BSD long names still includes the name.
    // With size 25 and an 11-byte name, 14 data bytes remain but one padding byte still follows.
    ar->entry_padding = size % 2;
    return ARCHIVE_OK;
}

// Every "/" but one in the table's last byte must end a name, followed by its newline.
int ar_parse_gnu_filename_table(archive_read *a, ar_reader *ar) noexcept {
    char *table = ar->strtab.get();
    const std::size_t size = ar->strtab_size;
    bool sound = true;
    std::size_t i = 0;
    // Looks at pairs, so the loop stops with one byte unexamined unless a "/\n" pair ended the
    // table. For "ab/\n" i goes 0, 1, 2, 4 and nothing is left; for "ab/\nc/\n\n" it stops at 7,
    // and that byte is checked below as padding.
    while (i + 1 < size) {
        if (table[i] == '/') {
            // A slash inside a name, as in "dir/file", therefore rejects the whole table.
            if (table[i + 1] != '\n') {
                sound = false;
                break;
            }
            table[i] = table[i + 1] = '\0';
            i += 2;
        } else {
            ++i;
        }
    }
    // A last byte left over is padding to an even length: a newline or a backquote.
    if (sound && i + 1 == size && table[i] != '\n' && table[i] != '`') sound = false;
    // With the table gone, later "/N" members keep their raw name and return a warning, and
    // another "//" member may still be loaded.
    if (!sound) {
        ar->strtab.reset();
        ar->strtab_size = 0;
        archive_set_error(&a->archive, EINVAL, "Invalid string table");
        return ARCHIVE_WARN;
    }
    // Overwrites the padding byte, if there was one, so the last name is terminated. The caller
    // has already refused an empty table, so size - 1 is a valid index.
    table[size - 1] = '\0';
    return ARCHIVE_OK;
}

// Loads the whole table while its header is being read, so that it is ready before any member that
// refers to it. The warnings before the read leave entry_bytes_remaining as it was, so the data
// can still be read or skipped.
int read_string_table(archive_read *a, ar_reader *ar, archive_entry *entry, header_view h) noexcept {
    ar_parse_common_header(ar, entry, h);
    archive_entry_copy_pathname(entry, "//");
    archive_entry_set_filetype(entry, AE_IFREG);
    const std::int64_t size = ar->entry_bytes_remaining;
    // Must come before the parse, which writes to the table's last byte.
    if (size == 0) {
        archive_set_error(&a->archive, EINVAL, "Invalid string table");
        return ARCHIVE_WARN;
    }
    // The first table stays in use, and names already resolved through it are unaffected.
    if (ar->strtab) {
        archive_set_error(&a->archive, EINVAL, "More than one string tables exist");
        return ARCHIVE_WARN;
    }
    if (size > max_string_table) {  // its data stays for the caller to skip
        archive_set_error(&a->archive, EINVAL, "Invalid string table");
        return ARCHIVE_WARN;
    }
    ssize_t avail = 0;
    // Asks for the table as one contiguous block; a null result with avail not negative means the
    // archive ended too soon.
    const void *p = __archive_read_ahead(a, static_cast<std::size_t>(size), &avail);
    if (p == nullptr) {
        if (avail >= 0) archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated ar archive");
        return ARCHIVE_FATAL;
    }
    ar->strtab = kestrum::make_malloc_buffer(static_cast<std::size_t>(size));
    if (!ar->strtab) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate filename table buffer");
        return ARCHIVE_FATAL;
    }
    std::memcpy(ar->strtab.get(), p, static_cast<std::size_t>(size));
    ar->strtab_size = static_cast<std::size_t>(size);
    __archive_read_consume(a, size);
    // The table has been consumed here, so skip must not count it again. Any padding byte is still
    // owed and stays in entry_padding.
    ar->entry_bytes_remaining = 0;
    archive_entry_set_size(entry, 0);
    return ar_parse_gnu_filename_table(a, ar);
}

// Takes the name from the front of the member's data. For "#1/12" with a header size of 112, the
// first 12 bytes are the name and the entry is given a size of 100.
int read_bsd_long_name(archive_read *a, ar_reader *ar, archive_entry *entry, header_view h) noexcept {
    ar_parse_common_header(ar, entry, h);
    const std::int64_t length = ar_atol10(field_bytes(h, f_name).subspan(f_bsd_length.offset));
    // Keeps the subtraction below from going negative, and stops a name from running into the next
    // member.
    if (length > ar->entry_bytes_remaining) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Bad input file size");
        return ARCHIVE_FATAL;
    }
    if (length > max_bsd_name) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "File name too long");
        return ARCHIVE_FATAL;
    }
    ar->entry_bytes_remaining -= length;
    archive_entry_set_size(entry, ar->entry_bytes_remaining);
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, static_cast<std::size_t>(length), &avail);
    if (p == nullptr || avail < length) {
        if (avail >= 0) archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated input file");
        return ARCHIVE_FATAL;
    }
    auto name = kestrum::make_malloc_buffer(static_cast<std::size_t>(length) + 1);
    if (!name) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate fname buffer");
        return ARCHIVE_FATAL;
    }
    std::memcpy(name.get(), p, static_cast<std::size_t>(length));
    name[static_cast<std::size_t>(length)] = '\0';  // the name ends at its first NUL, if any
    __archive_read_consume(a, length);
    // The local buffer is freed on return, so the entry must hold its own copy.
    archive_entry_copy_pathname(entry, name.get());
    return ARCHIVE_OK;
}

// Only looks ahead, leaving the magic in place for read_header to consume.
int archive_read_format_ar_bid(archive_read *a) noexcept {
    const int code = a->archive.format_code;
    // A code of 0 means no format is set yet. The mask drops the dialect, so an archive already
    // marked GNU or BSD still counts as ar.
    if (code != 0 && (code & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_AR) return 0;
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, ar_magic.size(), &avail);
    if (p == nullptr) return -1;
    return std::memcmp(p, ar_magic.data(), ar_magic.size()) == 0 ? 64 : -1;
}

// Reads one fixed header, settles the dialect, then sorts the name into string table, GNU table
// reference, BSD long name or ordinary name. The order of the name steps matters, since each one
// relies on what the earlier ones left in place.
int archive_read_format_ar_read_header(archive_read *a, archive_entry *entry) noexcept {
    ar_reader *ar = state_of(a);
    ar->entry_bytes_remaining = ar->entry_offset = ar->entry_padding = 0;
    ssize_t avail = 0;
    // Only the very start of the stream carries the archive magic; later calls begin directly at a
    // member header.
    if (a->archive.uncompressed_position == 0) {
        if (__archive_read_ahead(a, ar_magic.size(), &avail) == nullptr) return avail < 0 ? ARCHIVE_FATAL : ARCHIVE_EOF;
        __archive_read_consume(a, static_cast<std::int64_t>(ar_magic.size()));
        set_format(a, ARCHIVE_FORMAT_AR);
    }
    // Fewer bytes left than a full header count as the end of the archive.
    const void *p = __archive_read_ahead(a, ar_header_size, &avail);
    if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : ARCHIVE_EOF;
    // The long-name steps read ahead again, which may move the block.
    std::array<unsigned char, ar_header_size> copy;
    std::memcpy(copy.data(), p, ar_header_size);
    __archive_read_consume(a, static_cast<std::int64_t>(ar_header_size));
    const header_view h(copy);

    // Checked before any field is parsed, so a bad header puts nothing into the entry.
    if (!kestrum::field_equals(h, f_fmag, ar_fmag)) {
        archive_set_error(&a->archive, EINVAL, "Incorrect file header signature");
        return ARCHIVE_WARN;
    }

    // Both raw and name are views into the local copy and must not outlive this call. Numbers are
    // parsed from raw, because name is trimmed below.
    const auto raw = field_bytes(h, f_name);
    std::string_view name(reinterpret_cast<const char *>(raw.data()), raw.size());
    if (const std::size_t nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);

    // Runs before the trailing slash is removed, since in "foo.o/" that slash is the only sign of
    // GNU. BSD is tested first because "#1/" contains a slash too. A plain "foo.o" decides nothing
    // and leaves the choice to a later member.
    if (a->archive.format_code == ARCHIVE_FORMAT_AR) {
        if (name.starts_with("#1/"sv) || name.starts_with("__.SYMDEF"sv)) set_format(a, ARCHIVE_FORMAT_AR_BSD);
        else if (name.find('/') != std::string_view::npos) set_format(a, ARCHIVE_FORMAT_AR_GNU);
    }

    // An all-blank field becomes an empty name.
    const std::size_t last = name.find_last_not_of(' ');
    name = last == std::string_view::npos ? std::string_view() : name.substr(0, last + 1);
    // Turns "foo.o/" into "foo.o". Names that begin with a slash are exempt, so "/", "//" and
    // "/15" reach the tests below unchanged.
    if (!name.empty() && name.front() != '/' && name.back() == '/') name.remove_suffix(1);

    if (name == "//"sv) return read_string_table(a, ar, entry, h);

    // "/4" with the table "ab/\nlonger.o/\n" names "longer.o", which starts at byte 4.
    if (name.size() > 1 && name.front() == '/' && name[1] >= '0' && name[1] <= '9') {
        const std::int64_t offset = ar_atol10(raw.subspan(f_gnu_offset.offset));
        ar_parse_common_header(ar, entry, h);
        if (ar->strtab && offset >= 0 && static_cast<std::uint64_t>(offset) < ar->strtab_size) {
            archive_entry_copy_pathname(entry, ar->strtab.get() + offset);
            return ARCHIVE_OK;
        }
        // The view has no terminating NUL, hence the temporary string. The member's data remains
        // readable under this raw name.
        archive_entry_copy_pathname(entry, std::string(name).c_str());
        archive_set_error(&a->archive, EINVAL, "Can't find long filename for entry");
        return ARCHIVE_WARN;
    }

    if (name.starts_with("#1/"sv)) return read_bsd_long_name(a, ar, entry, h);

    ar_parse_common_header(ar, entry, h);
    archive_entry_copy_pathname(entry, std::string(name).c_str());
    // The symbol table is made a regular file whatever its mode field says.
    if (name == "/"sv) archive_entry_set_filetype(entry, AE_IFREG);
    return ARCHIVE_OK;
}

// Hands out pointers into the read-ahead buffer rather than copies, one block for each call, until
// the member is used up.
int archive_read_format_ar_read_data(archive_read *a, const void **buff, std::size_t *size,
                                     std::int64_t *offset) noexcept {
    ar_reader *ar = state_of(a);
    if (ar->entry_bytes_remaining > 0) {
        ssize_t avail = 0;
        const void *p = __archive_read_ahead(a, 1, &avail);
        if (p == nullptr || avail <= 0) {
            if (avail >= 0) archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated ar archive");
            return ARCHIVE_FATAL;
        }
        // Never passes the member's end into the next header. With 100000 bytes left and 65536
        // available, the first block is 65536 bytes and the next at most 34464.
        const std::int64_t n = std::min(static_cast<std::int64_t>(avail), ar->entry_bytes_remaining);
        *buff = p;
        *size = static_cast<std::size_t>(n);
        *offset = ar->entry_offset;
        ar->entry_offset += n;
        ar->entry_bytes_remaining -= n;
        __archive_read_consume(a, n);
        return ARCHIVE_OK;
    }
    // Passed once, when the data has run out; clearing the count keeps a repeated call or a later
    // skip from moving on again.
    if (ar->entry_padding > 0) {
        if (__archive_read_skip(a, ar->entry_padding) < 0) return ARCHIVE_FATAL;
        ar->entry_padding = 0;
    }
    *buff = nullptr;
    *size = 0;
    *offset = ar->entry_offset;
    return ARCHIVE_EOF;
}

// Moves to the next header from wherever reading stopped: an unread 5-byte member skips 6 bytes,
// and one already read to ARCHIVE_EOF skips none.
int archive_read_format_ar_skip(archive_read *a) noexcept {
    ar_reader *ar = state_of(a);
    const std::int64_t request = ar->entry_bytes_remaining + ar->entry_padding;
    if (request > 0 && __archive_read_skip(a, request) < 0) return ARCHIVE_FATAL;
    ar->entry_bytes_remaining = 0;
    ar->entry_padding = 0;
    return ARCHIVE_OK;
}

int archive_read_format_ar_cleanup(archive_read *a) noexcept {
    kestrum::take_slot_state<ar_reader>(a->format->data);
    return ARCHIVE_OK;
}

}  // namespace

// The archive must still be in its new state, so this has to be called before it is opened.
int archive_read_support_format_ar(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_format_ar");
    auto *a = reinterpret_cast<archive_read *>(_a);
    auto ar = kestrum::make_nothrow<ar_reader>();
    if (!ar) {
        archive_set_error(_a, ENOMEM, "Can't allocate ar data");
        return ARCHIVE_FATAL;
    }
    // Ownership of the state moves into the registration; the callbacks reach it again through
    // state_of.
    return kestrum::register_format_reader(a, std::move(ar),
                                           {.name = "ar",
                                            .bid = archive_read_format_ar_bid,
                                            .read_header = archive_read_format_ar_read_header,
                                            .read_data = archive_read_format_ar_read_data,
                                            .read_data_skip = archive_read_format_ar_skip,
                                            .cleanup = archive_read_format_ar_cleanup});
}
