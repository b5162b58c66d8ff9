// POSIX pax writer: a ustar header, preceded by an extended header of keyword=value records
// whenever the entry holds something plain ustar cannot carry (and always, in the full form).
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <span>
#include <string_view>

#include "archive.h"
#include "archive_codec.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_string.h"
#include "archive_tar_layout.h"
#include "archive_write_private.h"
#include "archive_write_set_format_ustar.h"
#include "kestrum_support.h"

namespace {

using namespace std::string_view_literals;

constexpr std::size_t ustar_name_budget = kestrum::tar_layout::f_name.width - 1;  // keeping one byte spare
constexpr std::size_t ustar_prefix_width = kestrum::tar_layout::f_prefix.width;
constexpr std::size_t ustar_link_width = kestrum::tar_layout::f_linkname.width;
constexpr std::size_t ustar_owner_width = kestrum::tar_layout::f_uname.width;
static_assert(kestrum::tar_layout::f_gname.width == ustar_owner_width);
constexpr std::size_t owner_record_threshold = 31;  // longer owner names get a record
constexpr std::int64_t size_record_threshold = std::int64_t{1} << 33;
constexpr std::uint64_t id_record_threshold = std::uint64_t{1} << 18;
constexpr std::uint64_t extended_header_id_cap = id_record_threshold - 1;
constexpr std::int64_t ustar_time_limit = 2147483647;

struct pax_state {
    kestrum::entry_body body;
    kestrum::owned_string pax_header;  // the records of the entry being written
    // Kept from header to header and grown to the names met, so that a header costs no
    // allocation once the first few entries have been written.
    kestrum::entry_ptr main_entry;     // the copy of the caller's entry the ustar header shows
    kestrum::entry_ptr ext_entry;      // the extended header's own entry
    kestrum::owned_string name;        // a name being built (short ustar name, owner cut, slash)
    kestrum::owned_string utf8;        // a wide value as UTF-8, for its record
    std::unique_ptr<wchar_t[], kestrum::free_deleter> wide_name;  // a wide path with its slash
    std::size_t wide_name_capacity = 0;
};

using kestrum::entry_ptr;

pax_state *state_of(archive_write *a) noexcept { return kestrum::format_state_of<pax_state>(a); }

std::string_view view_of(const archive_string *as) noexcept {
    return as->text != nullptr ? std::string_view(as->text, as->length) : std::string_view();
}

using kestrum::text_or_empty;

// ---- Text encodings ----

bool has_non_ASCII(const wchar_t *wcs) noexcept {
    for (; *wcs != L'\0'; ++wcs)
        if (static_cast<std::uint32_t>(*wcs) >= 0x80) return true;
    return false;
}

// ---- Records ----

// "<length> <key>=<value>\n", where the length counts its own digits.
void add_pax_attr(archive_string *text, std::string_view key, std::string_view value) noexcept {
    const std::uint64_t n = key.size() + value.size() + 3;
    const std::uint64_t digits = kestrum::count_digits(n, 10);
    std::uint64_t length = n + digits;
    if (kestrum::count_digits(length, 10) > digits) ++length;  // the length gained a digit itself
    __archive_string_sprintf(text, "%ju ", static_cast<std::uintmax_t>(length));
    __archive_string_append(text, key.data(), key.size());
    __archive_strappend_char(text, '=');
    __archive_string_append(text, value.data(), value.size());
    __archive_strappend_char(text, '\n');
}

// Records have always held every code point up to 0x7fffffff, in the long forms where needed;
// anything larger is left out.
// `utf8` is scratch space.
void add_pax_attr_w(archive_string *text, archive_string *utf8, std::string_view key, const wchar_t *value) noexcept {
    archive_string_truncate(utf8);
    if (__archive_string_ensure(utf8, std::wcslen(value) * 6 + 1) == nullptr)
        __archive_errx(1, "Not enough memory for attributes");
    (void)kestrum::utf8_from_wide(utf8, value, {.long_forms = true, .drop_unencodable = true});
    add_pax_attr(text, key, view_of(utf8));
}

constexpr std::size_t int64_text_width = 20;  // "-9223372036854775808"

void add_pax_attr_int(archive_string *text, std::string_view key, std::int64_t value) noexcept {
    char digits[int64_text_width];
    const auto made = std::to_chars(digits, digits + sizeof digits, value);
    add_pax_attr(text, key, std::string_view(digits, static_cast<std::size_t>(made.ptr - digits)));
}

// Seconds, then the nanoseconds as a fraction without trailing zeros (".5", ".000000001").
// The record is a decimal number, so a time before the epoch with a fraction is written as its
// value: seconds -2 and 500000000 ns is "-1.5", which is how readers (ours included) take it.
void add_pax_attr_time(archive_string *text, std::string_view key, std::int64_t seconds, long nanoseconds) noexcept {
    char value[1 + int64_text_width + 10];  // a sign, the seconds, the fraction
    char *end = value;
    if (seconds < 0 && nanoseconds > 0 && nanoseconds < 1000000000L) {
        *end++ = '-';
        end = std::to_chars(end, value + sizeof value, -(seconds + 1)).ptr;
        nanoseconds = 1000000000L - nanoseconds;
    } else {
        end = std::to_chars(end, value + sizeof value, seconds).ptr;
    }
    if (nanoseconds > 0 && nanoseconds < 1000000000L) {
        char fraction[10];
        fraction[0] = '.';
        (void)kestrum::format_digits(std::span<char>(fraction).subspan(1), static_cast<std::uint64_t>(nanoseconds),
                                     {.base = 10});
        std::size_t used = 10;
        while (fraction[used - 1] == '0') --used;
        std::memcpy(end, fraction, used);
        end += used;
    }
    add_pax_attr(text, key, std::string_view(value, static_cast<std::size_t>(end - value)));
}

// Each attribute becomes "KESTRUM.xattr.<url-encoded name>=<base64 value>"; one that cannot be
// encoded for lack of memory is left out.
void archive_write_pax_header_xattrs(pax_state *pax, archive_entry *entry) noexcept {
    archive_entry_xattr_reset(entry);
    const char *name;
    const void *value;
    std::size_t size;
    while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK) {
        if (name == nullptr) continue;
        kestrum::owned_string key, encoded;
        archive_string_append_text(&key, "KESTRUM.xattr.");
        // The name keeps printable ASCII but '%' and '=', which would end the keyword; the value
        // is base64 without '=' padding.
        if (!kestrum::percent_encode(&key, name, "%=")) continue;
        if (!kestrum::base64_encode(
                &encoded, {static_cast<const unsigned char *>(value), value != nullptr ? size : 0}, false))
            continue;
        add_pax_attr(&pax->pax_header, view_of(&key), view_of(&encoded));
    }
}

// ---- Names for the ustar headers ----

// Trailing "/" and "/." are dropped; tells whether any were.
std::string_view strip_trailing_slashes(std::string_view path, bool *stripped) noexcept {
    *stripped = false;
    for (;;) {
        if (!path.empty() && path.back() == '/') {
            path.remove_suffix(1);
        } else if (path.size() > 1 && path.ends_with("/."sv)) {
            path.remove_suffix(2);
        } else {
            return path;
        }
        *stripped = true;
    }
}

// A name that always splits into a ustar prefix and name: the leading directories that fit the
// prefix, the trailing directories that fit beside the file name, `insert` (when given) just
// before the file name.  Directories in between are dropped; the full path goes in a record.
void build_ustar_entry_name(archive_string *dest, std::string_view path, const char *insert) noexcept {
    archive_string_truncate(dest);
    if (insert == nullptr && path.size() < ustar_name_budget + 1) {
        __archive_string_append(dest, path.data(), path.size());
        return;
    }
    std::size_t budget = ustar_name_budget;
    bool need_slash;
    const std::string_view trimmed = strip_trailing_slashes(path, &need_slash);
    if (need_slash) --budget;

    const std::size_t last_slash = trimmed.rfind('/');
    const std::size_t file_start = last_slash == std::string_view::npos ? 0 : last_slash + 1;
    const std::string_view insert_text = text_or_empty(insert);
    if (insert != nullptr) budget -= insert_text.size() + 2;
    const std::string_view file = trimmed.substr(file_start, std::min(trimmed.size() - file_start, budget));
    budget -= file.size();

    std::size_t prefix_end = 0;  // just past the prefix's closing '/'
    for (std::size_t i = 0; i < file_start && i < ustar_prefix_width; ++i)
        if (trimmed[i] == '/') prefix_end = i + 1;

    std::size_t suffix_start = file_start;
    while (suffix_start > prefix_end) {
        std::size_t begin = prefix_end;
        if (suffix_start - 1 > prefix_end) {
            const std::size_t q = trimmed.rfind('/', suffix_start - 2);
            if (q != std::string_view::npos && q + 1 > prefix_end) begin = q + 1;
        }
        if (file_start - begin > budget) break;
        suffix_start = begin;
    }

    __archive_string_append(dest, trimmed.data(), prefix_end);
    __archive_string_append(dest, trimmed.data() + suffix_start, file_start - suffix_start);
    if (insert != nullptr) {
        __archive_string_append(dest, insert_text.data(), insert_text.size());
        __archive_strappend_char(dest, '/');
    }
    __archive_string_append(dest, file.data(), file.size());
    if (need_slash) __archive_strappend_char(dest, '/');
}

void build_pax_attribute_name(archive_string *dest, std::string_view path) noexcept {
    archive_string_truncate(dest);
    if (path.empty()) {
        archive_string_append_text(dest, "PaxHeader/blank");
        return;
    }
    bool stripped;
    const std::string_view trimmed = strip_trailing_slashes(path, &stripped);
    if (trimmed.empty()) {
        archive_string_append_text(dest, "/PaxHeader/rootdir");
    } else if (trimmed == "."sv) {
        archive_string_append_text(dest, "PaxHeader/currentdir");
    } else {
        build_ustar_entry_name(dest, trimmed, "PaxHeader");
    }
}

// ---- What needs a record ----

// An empty text converts to nothing in any locale, so it never counts as untranslatable.
bool untranslatable(const char *mbs, const wchar_t *wcs) noexcept {
    return mbs != nullptr && *mbs != '\0' && wcs == nullptr;
}

bool path_needs_record(std::string_view path, const wchar_t *wcs) noexcept {
    if (path.empty()) return false;
    if (wcs == nullptr || has_non_ASCII(wcs)) return true;
    return path.size() > ustar_link_width && !__archive_write_ustar_split_point(path);
}

bool link_needs_record(std::string_view link, const wchar_t *wcs) noexcept {
    if (link.empty()) return false;
    return link.size() > ustar_link_width || wcs == nullptr || has_non_ASCII(wcs);
}

bool owner_needs_record(std::string_view name, const wchar_t *wcs) noexcept {
    if (name.empty()) return false;
    return name.size() > owner_record_threshold || wcs == nullptr || has_non_ASCII(wcs);
}

bool time_needs_record(std::int64_t seconds) noexcept { return seconds < 0 || seconds >= ustar_time_limit; }

// The ustar fields hold what fits; the whole name is in its record.
void cut_owner_names(pax_state *pax, archive_entry *entry) noexcept {
    if (const std::string_view u = text_or_empty(archive_entry_uname(entry)); u.size() > ustar_owner_width) {
        archive_strncpy(&pax->name, u.data(), ustar_owner_width);
        archive_entry_copy_uname(entry, pax->name.text);
    }
    if (const std::string_view g = text_or_empty(archive_entry_gname(entry)); g.size() > ustar_owner_width) {
        archive_strncpy(&pax->name, g.data(), ustar_owner_width);
        archive_entry_copy_gname(entry, pax->name.text);
    }
}

// The wide form goes first, so a name the locale cannot spell keeps its characters.
bool add_directory_slash(pax_state *pax, archive_entry *entry) noexcept {
    if (const wchar_t *w = archive_entry_pathname_w(entry); w != nullptr) {
        const std::size_t n = std::wcslen(w);
        if (n > 0 && w[n - 1] == L'/') return true;
        if (pax->wide_name_capacity < n + 2) {
            const std::size_t capacity = std::max<std::size_t>(n + 2, 2 * pax->wide_name_capacity);
            pax->wide_name.reset(static_cast<wchar_t *>(std::malloc(capacity * sizeof(wchar_t))));
            pax->wide_name_capacity = pax->wide_name ? capacity : 0;
            if (!pax->wide_name) return false;
        }
        wchar_t *copy = pax->wide_name.get();
        std::wmemcpy(copy, w, n);
        copy[n] = L'/';
        copy[n + 1] = L'\0';
        archive_entry_copy_pathname_w(entry, copy);
        return true;
    }
    const std::string_view path = text_or_empty(archive_entry_pathname(entry));
    if (!path.empty() && path.back() == '/') return true;
    archive_string_truncate(&pax->name);
    if (__archive_string_ensure(&pax->name, path.size() + 2) == nullptr) return false;
    __archive_string_append(&pax->name, path.data(), path.size());
    __archive_strappend_char(&pax->name, '/');
    archive_entry_copy_pathname(entry, pax->name.text);
    return true;
}

// An entry kept in the state for reuse, emptied; null when there is no memory for it.
archive_entry *scratch_entry(entry_ptr &slot) noexcept {
    if (slot) return archive_entry_clear(slot.get());
    slot.reset(archive_entry_new());
    return slot.get();
}

int write_extended_header(archive_write *a, pax_state *pax, archive_entry *entry_main) noexcept {
    archive_entry *ext = scratch_entry(pax->ext_entry);
    if (ext == nullptr) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate pax data");
        return ARCHIVE_FATAL;
    }
    build_pax_attribute_name(&pax->name, text_or_empty(archive_entry_pathname(entry_main)));
    archive_entry_copy_pathname(ext, archive_string_text(&pax->name));
    const std::string_view text = view_of(&pax->pax_header);
    archive_entry_set_size(ext, static_cast<std::int64_t>(text.size()));
    archive_entry_set_uid(ext, static_cast<uid_t>(std::min<std::uint64_t>(archive_entry_uid(entry_main),
                                                                                extended_header_id_cap)));
    archive_entry_set_gid(ext, static_cast<gid_t>(std::min<std::uint64_t>(archive_entry_gid(entry_main),
                                                                                extended_header_id_cap)));
    archive_entry_set_mode(ext, archive_entry_mode(entry_main) & ~static_cast<mode_t>(07000));
    archive_entry_copy_uname(ext, archive_entry_uname(entry_main));
    archive_entry_copy_gname(ext, archive_entry_gname(entry_main));
    const std::int64_t mtime = archive_entry_mtime(entry_main);
    archive_entry_set_mtime(ext, static_cast<time_t>(std::clamp<std::int64_t>(mtime, 0, ustar_time_limit)), 0);

    char block[ustar_block_size];
    const int formatted = __archive_write_format_header_ustar(a, block, ext, 'x', 1);
    if (formatted < ARCHIVE_WARN) return formatted;
    if (__archive_write_output(a, block, ustar_block_size) != ARCHIVE_OK ||
        __archive_write_output(a, text.data(), text.size()) != ARCHIVE_OK ||
        __archive_write_nulls(a, kestrum::padding_to(static_cast<std::int64_t>(text.size()), ustar_block_size)) !=
            ARCHIVE_OK)
        return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}

int archive_write_pax_header(struct archive_write *a, struct archive_entry *entry_original) noexcept {
    pax_state *pax = state_of(a);
    pax->body = {};

    if (archive_entry_hardlink(entry_original) == nullptr) {
        const mode_t type = archive_entry_filetype(entry_original);
        switch (type) {
        case AE_IFBLK:
        case AE_IFCHR:
        case AE_IFIFO:
        case AE_IFLNK:
        case AE_IFREG: break;
        case AE_IFDIR:
            if (!add_directory_slash(pax, entry_original)) {
                archive_set_error(&a->archive, ENOMEM, "Can't allocate pax data");
                return ARCHIVE_FATAL;
            }
            break;
        case AE_IFSOCK:
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
            return ARCHIVE_WARN;
        default:
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "tar format cannot archive this (type=0%lo)",
                              static_cast<unsigned long>(type));
            return ARCHIVE_WARN;
        }
    }

    archive_entry *entry_main = scratch_entry(pax->main_entry);
    if (entry_main == nullptr) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate pax data");
        return ARCHIVE_FATAL;
    }
    __archive_entry_copy(entry_main, entry_original);
    archive_string *text = &pax->pax_header;
    archive_string_truncate(text);
    int ret = ARCHIVE_OK;

    archive_entry *e = entry_original;
    const char *path = archive_entry_pathname(e);
    const wchar_t *wpath = archive_entry_pathname_w(e);
    const char *uname = archive_entry_uname(e);
    const wchar_t *wuname = archive_entry_uname_w(e);
    const char *gname = archive_entry_gname(e);
    const wchar_t *wgname = archive_entry_gname_w(e);
    const char *hardlink = archive_entry_hardlink(e);
    const char *link = hardlink != nullptr ? hardlink : archive_entry_symlink(e);
    const wchar_t *wlink = hardlink != nullptr ? archive_entry_hardlink_w(e) : archive_entry_symlink_w(e);

    // One name the locale cannot turn into characters makes every name in this header raw bytes.
    bool binary = false;
    const auto check_charset = [&](const char *what, const char *mbs, const wchar_t *wcs) {
        if (!untranslatable(mbs, wcs)) return;
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Can't translate %s '%s' to UTF-8", what, mbs);
        ret = ARCHIVE_WARN;
        binary = true;
    };
    check_charset("pathname", path, wpath);
    check_charset("uname", uname, wuname);
    check_charset("gname", gname, wgname);
    check_charset("linkpath", link, wlink);
    if (binary) add_pax_attr(text, "hdrcharset", "BINARY");

    const auto add_name = [&](std::string_view key, const char *mbs, const wchar_t *wcs) {
        if (wcs == nullptr || binary) add_pax_attr(text, key, mbs);
        else add_pax_attr_w(text, &pax->utf8, key, wcs);
    };

    if (path == nullptr) {
        if (wpath != nullptr) {
            add_pax_attr_w(text, &pax->utf8, "path", wpath);
            archive_entry_copy_pathname(entry_main, "@WidePath");
        }
    } else if (path_needs_record(path, wpath)) {
        add_name("path", path, wpath);
        build_ustar_entry_name(&pax->name, path, nullptr);
        archive_entry_copy_pathname(entry_main, archive_string_text(&pax->name));
    }

    if (link != nullptr && link_needs_record(link, wlink)) {
        add_name("linkpath", link, wlink);
        if (std::strlen(link) > ustar_link_width) {
            if (hardlink != nullptr) archive_entry_copy_hardlink(entry_main, "././@LongHardLink");
            else archive_entry_copy_symlink(entry_main, "././@LongSymLink");
        }
    }

    // Sizes first: a "size" record must promise exactly the data that will follow, and links
    // and special files carry none.
    if (hardlink != nullptr || archive_entry_filetype(entry_main) != AE_IFREG)
        archive_entry_set_size(entry_main, 0);
    const std::int64_t size = archive_entry_size(entry_main);
    if (size >= size_record_threshold) add_pax_attr_int(text, "size", size);
    if (archive_entry_gid(e) >= id_record_threshold)
        add_pax_attr_int(text, "gid", static_cast<std::int64_t>(archive_entry_gid(e)));
    if (gname != nullptr && owner_needs_record(gname, wgname)) add_name("gname", gname, wgname);
    if (archive_entry_uid(e) >= id_record_threshold)
        add_pax_attr_int(text, "uid", static_cast<std::int64_t>(archive_entry_uid(e)));
    if (uname != nullptr && owner_needs_record(uname, wuname)) add_name("uname", uname, wuname);

    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFBLK || type == AE_IFCHR) {
        if (archive_entry_rdevmajor(e) >= id_record_threshold)
            add_pax_attr_int(text, "SCHILY.devmajor", static_cast<std::int64_t>(archive_entry_rdevmajor(e)));
        if (archive_entry_rdevminor(e) >= id_record_threshold)
            add_pax_attr_int(text, "SCHILY.devminor", static_cast<std::int64_t>(archive_entry_rdevminor(e)));
    }

    const std::int64_t mtime = archive_entry_mtime(e);
    const char *fflags = archive_entry_fflags_text(e);
    const bool has_fflags = fflags != nullptr && *fflags != '\0';
    const bool has_acl = archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) > 0 ||
                         archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) > 0;
    const bool need_extension = text->length > 0 || time_needs_record(mtime) || has_fflags || has_acl ||
                                archive_entry_xattr_count(e) > 0;

    if (a->archive.format_code == ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE || need_extension) {
        const long mtime_nsec = archive_entry_mtime_nsec(e);
        if (time_needs_record(mtime) || mtime_nsec != 0) add_pax_attr_time(text, "mtime", mtime, mtime_nsec);
        if (archive_entry_ctime(e) != 0 || archive_entry_ctime_nsec(e) != 0)
            add_pax_attr_time(text, "ctime", archive_entry_ctime(e), archive_entry_ctime_nsec(e));
        if (archive_entry_atime(e) != 0 || archive_entry_atime_nsec(e) != 0)
            add_pax_attr_time(text, "atime", archive_entry_atime(e), archive_entry_atime_nsec(e));
        if (archive_entry_birthtime_is_set(e)) {
            const std::int64_t birth = archive_entry_birthtime(e);
            const long birth_nsec = archive_entry_birthtime_nsec(e);
            if (birth < mtime || (birth == mtime && birth_nsec < mtime_nsec))
                add_pax_attr_time(text, "KESTRUM.creationtime", birth, birth_nsec);
        }
        if (has_fflags) add_pax_attr(text, "SCHILY.fflags", fflags);
        if (const wchar_t *acl = archive_entry_acl_text_w(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS |
                                                                  ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID);
            acl != nullptr && *acl != L'\0')
            add_pax_attr_w(text, &pax->utf8, "SCHILY.acl.access", acl);
        if (const wchar_t *acl = archive_entry_acl_text_w(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT |
                                                                  ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID);
            acl != nullptr && *acl != L'\0')
            add_pax_attr_w(text, &pax->utf8, "SCHILY.acl.default", acl);
        add_pax_attr_int(text, "SCHILY.dev", static_cast<std::int64_t>(archive_entry_dev(e)));
        add_pax_attr_int(text, "SCHILY.ino", archive_entry_ino64(e));
        add_pax_attr_int(text, "SCHILY.nlink", static_cast<std::int64_t>(archive_entry_nlink(e)));
        archive_write_pax_header_xattrs(pax, e);
    }

    cut_owner_names(pax, entry_main);
    // Non-strict: numbers too large for octal take the terminator bytes or base-256, so nothing
    // here can fail; the records carry what the header cannot.
    char block[ustar_block_size];
    __archive_write_format_header_ustar(a, block, entry_main, -1, 0);

    if (text->length > 0) {
        const int r = write_extended_header(a, pax, entry_main);
        if (r != ARCHIVE_OK) return r;
    }
    const int written = __archive_write_output(a, block, ustar_block_size);
    if (written != ARCHIVE_OK) return written;

    // The caller learns from the size whether data is expected.
    const std::int64_t data_size = archive_entry_size(entry_main);
    archive_entry_set_size(entry_original, data_size);
    pax->body.start(data_size, ustar_block_size);
    return ret;
}

}  // namespace

int archive_write_set_format_pax(struct archive *_a) noexcept {
    return kestrum::install_format_writer<pax_state>(
        _a, {.selector = "archive_write_set_format_pax",
             .no_memory_message = "Can't allocate pax data",
             .module_name = "pax",
             .code = ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE,
             .name = "POSIX pax interchange",
             .pad_uncompressed = true,
             .write_header = archive_write_pax_header,
             .passes_data = true,
             .write_data = kestrum::write_body_slot<pax_state, &pax_state::body>,
             .finish_entry = kestrum::finish_body_slot<pax_state, &pax_state::body>,
             .finish = __archive_write_tar_finish});
}

int archive_write_set_format_pax_restricted(struct archive *_a) noexcept {
    const int ret = archive_write_set_format_pax(_a);
    if (ret != ARCHIVE_OK) return ret;
    _a->format_code = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
    _a->format_name = "restricted POSIX pax interchange";
    return ret;
}
