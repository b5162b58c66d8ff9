// ar writers in both naming dialects: GNU/SVR4 (short names ended by "/", long names by offset
// into a "//" string table the caller writes first) and BSD (long names as "#1/" and a length,
// the name at the start of the member's data).  Only base names are stored, and only regular
// files besides the symbol and string tables.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "archive.h"
#include "archive_ar_layout.h"
#include "archive_entry.h"
#include "archive_field.h"
#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

using namespace std::string_view_literals;
using kestrum::field;

using namespace kestrum::ar_layout;

constexpr std::size_t gnu_short_name = 15;  // the "/" that ends it takes the last byte
constexpr std::size_t bsd_short_name = 16;

using header_block = std::array<unsigned char, ar_header_size>;

struct ar_writer {
    bool bsd = false;
    bool wrote_global_header = false;
    kestrum::entry_body body;       // data still to come and the newline owed after it
    bool member_is_strtab = false;  // the current member's data is the string table
    bool strtab_complete = false;   // a whole string table has been captured
    kestrum::owned_string strtab;
};

ar_writer *state_of(archive_write *a) noexcept { return kestrum::format_state_of<ar_writer>(a); }

// Decimal or octal, left-aligned and space-padded.  A negative value leaves zeros and a value too
// large leaves nines (sevens), and both report failure.
bool format_number(std::span<unsigned char> out, std::int64_t value, int base) noexcept {
    if (value < 0) {
        std::fill(out.begin(), out.end(), '0');
        return false;
    }
    if (!kestrum::format_digits(out, static_cast<std::uint64_t>(value),
                                {.base = base, .align = kestrum::digit_align::left_space_filled})) {
        std::fill(out.begin(), out.end(), base == 8 ? '7' : '9');
        return false;
    }
    return true;
}
bool format_decimal(std::span<unsigned char> out, std::int64_t value) noexcept { return format_number(out, value, 10); }
bool format_octal(std::span<unsigned char> out, std::int64_t value) noexcept { return format_number(out, value, 8); }

// The text after the last "/", or nothing for a path that ends in one.
std::optional<std::string_view> ar_basename(std::string_view path) noexcept {
    if (!path.empty() && path.back() == '/') return std::nullopt;
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void put_text(header_block &h, field f, std::string_view text) noexcept {
    std::copy_n(text.begin(), std::min(text.size(), f.width), h.begin() + static_cast<std::ptrdiff_t>(f.offset));
}

// Where the table holds `name` "/" newline as a whole entry: at its start or after a newline, so
// that "b.o" is not found inside "ab.o".
std::optional<std::size_t> find_long_name(std::string_view table, std::string_view name) noexcept {
    for (std::size_t at = table.find(name); at != std::string_view::npos; at = table.find(name, at + 1)) {
        const bool starts = at == 0 || table[at - 1] == '\n';
        if (starts && table.substr(at + name.size()).starts_with("/\n"sv)) return at;
    }
    return std::nullopt;
}

int refuse(archive_write *a, int error_number, const char *message) noexcept {
    archive_set_error(&a->archive, error_number, "%s", message);
    // Nothing of the member went out: the caller must not take it for stored.
    return ARCHIVE_FAILED;
}

int write_global_header(archive_write *a, ar_writer *ar) noexcept {
    if (ar->wrote_global_header) return ARCHIVE_OK;
    const int r = __archive_write_output(a, ar_magic.data(), ar_magic.size());
    if (r != ARCHIVE_OK) return r;
    ar->wrote_global_header = true;
    return ARCHIVE_OK;
}

int archive_write_ar_header(archive_write *a, archive_entry *entry) noexcept {
    ar_writer *ar = state_of(a);
    // Whatever the last member owed was settled at its end; a refusal here owes nothing.
    ar->body = {};
    ar->member_is_strtab = false;

    const char *p = archive_entry_pathname(entry);
    const std::string_view path = p != nullptr ? std::string_view(p) : std::string_view();
    if (path.empty()) return refuse(a, EINVAL, "Invalid filename");
    if (const int r = write_global_header(a, ar); r != ARCHIVE_OK) return r;

    header_block h;
    h.fill(' ');
    put_text(h, f_fmag, ar_fmag);
    std::int64_t size = archive_entry_size(entry);
    std::string_view bsd_long_name;
    bool pseudo = true;

    if (path == "//"sv) {
        put_text(h, f_name, "//"sv);
        ar->member_is_strtab = true;
    } else {
        if (path == "/"sv || path == "__.SYMDEF"sv) {
            put_text(h, f_name, path);
        } else {
            pseudo = false;
            const auto base = ar_basename(path);
            if (!base) return refuse(a, EINVAL, "Invalid filename");
            if (!ar->bsd) {
                if (base->size() <= gnu_short_name) {
                    put_text(h, f_name, *base);
                    h[f_name.offset + base->size()] = '/';
                } else {
                    if (!ar->strtab_complete) return refuse(a, EINVAL, "Can't find string table");
                    const auto offset = find_long_name(
                        std::string_view(ar->strtab.text, static_cast<std::size_t>(ar->strtab.length)), *base);
                    if (!offset) return refuse(a, EINVAL, "Invalid string table");
                    h[f_name.offset] = '/';
                    if (!format_decimal(kestrum::field_bytes(std::span(h), f_gnu_offset), static_cast<std::int64_t>(*offset)))
                        return refuse(a, ERANGE, "string table offset too large");
                }
            } else if (base->size() <= bsd_short_name && base->find(' ') == std::string_view::npos) {
                put_text(h, f_name, *base);
            } else {
                put_text(h, f_name, "#1/"sv);
                if (!format_decimal(kestrum::field_bytes(std::span(h), f_bsd_length),
                                    static_cast<std::int64_t>(base->size())))
                    return refuse(a, ERANGE, "File name too long");
                bsd_long_name = *base;
                size += static_cast<std::int64_t>(base->size());
            }
        }
        const auto fieldspan = [&h](field f) { return kestrum::field_bytes(std::span(h), f); };
        if (!format_decimal(fieldspan(f_mtime), static_cast<std::int64_t>(archive_entry_mtime(entry))))
            return refuse(a, ERANGE, "File modification time too large");
        if (!format_decimal(fieldspan(f_uid), archive_entry_uid(entry)))
            return refuse(a, ERANGE, "Numeric user ID too large");
        if (!format_decimal(fieldspan(f_gid), archive_entry_gid(entry)))
            return refuse(a, ERANGE, "Numeric group ID too large");
        if (!format_octal(fieldspan(f_mode), static_cast<std::int64_t>(archive_entry_mode(entry))))
            return refuse(a, ERANGE, "Numeric mode too large");
        if (!pseudo && archive_entry_filetype(entry) != AE_IFREG)
            return refuse(a, EINVAL, "Regular file required for non-pseudo member");
    }
    if (!format_decimal(kestrum::field_bytes(std::span(h), f_size), size))
        return refuse(a, ERANGE, "File size out of range");

    if (const int r = __archive_write_output(a, h.data(), h.size()); r != ARCHIVE_OK) return r;
    ar->body.start(size, 2);
    if (!bsd_long_name.empty()) {
        if (const int r = __archive_write_output(a, bsd_long_name.data(), bsd_long_name.size()); r != ARCHIVE_OK)
            return r;
        ar->body.took(bsd_long_name.size());
    }
    return ARCHIVE_OK;
}

ssize_t archive_write_ar_data(archive_write *a, const void *buffer, std::size_t length) noexcept {
    ar_writer *ar = state_of(a);
    length = ar->body.accept(length);
    if (ar->member_is_strtab && length > 0) {
        if (ar->strtab_complete) {
            archive_set_error(&a->archive, EINVAL, "More than one string tables exist");
            return ARCHIVE_WARN;
        }
        if (__archive_string_ensure(&ar->strtab, static_cast<std::size_t>(ar->strtab.length) + length + 1) == nullptr) {
            archive_set_error(&a->archive, ENOMEM, "Can't allocate strtab buffer");
            return ARCHIVE_FATAL;
        }
        __archive_string_append(&ar->strtab, static_cast<const char *>(buffer), length);
    }
    return kestrum::write_body(a, ar->body, buffer, length);
}

int archive_write_ar_finish_entry(archive_write *a) noexcept {
    ar_writer *ar = state_of(a);
    int ret = ARCHIVE_OK;
    if (ar->member_is_strtab) {
        ar->member_is_strtab = false;
        if (ar->strtab.length > 0) ar->strtab_complete = true;
    }
    if (ar->body.remaining > 0) {
        // A member shorter than its header says would make every later header unreadable, so the
        // rest is filled with zeros and the shortfall reported.
        const std::int64_t missing = ar->body.remaining;
        ar->body.remaining = 0;
        if (const int r = __archive_write_nulls(a, missing); r != ARCHIVE_OK) {
            ar->body = {};
            return r;
        }
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Entry remaining bytes larger than 0");
        ret = ARCHIVE_WARN;
    }
    const bool owes_newline = ar->body.padding > 0;
    ar->body = {};  // settled now, so no later refusal pays it again
    if (owes_newline) {
        if (const int r = __archive_write_output(a, "\n", 1); r != ARCHIVE_OK) return r;
    }
    return ret;
}

int archive_write_ar_finish(archive_write *a) noexcept {
    if (a->compressor_write == nullptr) return ARCHIVE_OK;
    return write_global_header(a, state_of(a));
}

int archive_write_set_format_ar(struct archive *_a, const char *selector, int code, const char *name) noexcept {
    const int r = kestrum::install_format_writer<ar_writer>(
        _a, {.selector = selector,
             .no_memory_message = "Can't allocate ar data",
             .module_name = "ar",
             .code = code,
             .name = name,
             .write_header = archive_write_ar_header,
             .passes_data = true,
             .write_data = archive_write_ar_data,
             .finish_entry = archive_write_ar_finish_entry,
             .finish = archive_write_ar_finish});
    if (r == ARCHIVE_OK)
        kestrum::format_state_of<ar_writer>(reinterpret_cast<archive_write *>(_a))->bsd = code == ARCHIVE_FORMAT_AR_BSD;
    return r;
}

}  // namespace

int archive_write_set_format_ar_bsd(struct archive *a) noexcept {
    return archive_write_set_format_ar(a, "archive_write_set_format_ar_bsd", ARCHIVE_FORMAT_AR_BSD, "ar (BSD)");
}

int archive_write_set_format_ar_svr4(struct archive *a) noexcept {
    return archive_write_set_format_ar(a, "archive_write_set_format_ar_svr4", ARCHIVE_FORMAT_AR_GNU, "ar (GNU/SVR4)");
}
