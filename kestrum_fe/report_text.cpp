// Small texts shared by both programs' listings and messages.

#include "report_text.h"

#include <cerrno>
#include <cstring>
#include <span>

#include "archive.h"
#include "archive_entry.h"
#include "kestrum_support.h"
#include "safe_print.h"

const char *fenn_i64toa(std::int64_t n) noexcept {
    static char buff[24];
    // Work on the magnitude as unsigned so that the most negative value has one too.
    const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::size_t digits = kestrum::count_digits(magnitude, 10);
    char *p = buff + sizeof(buff) - 1 - digits;
    (void)kestrum::format_digits(std::span<char>(p, digits), magnitude, {.base = 10});
    buff[sizeof(buff) - 1] = '\0';
    if (n < 0) *--p = '-';
    return p;
}

const char *fenn_error_text(struct archive *a) noexcept {
    const char *text = archive_error_string(a);
    return text != nullptr ? text : "Unknown error";
}

int fenn_system_errno(struct archive *a) noexcept {
    const int code = archive_errno(a);
    // ERANGE is the library's own word for a number that does not fit a field.
    if (code <= 0 || code == ARCHIVE_ERRNO_FILE_FORMAT || code == ARCHIVE_ERRNO_PROGRAMMER || code == ERANGE) return 0;
    return code;
}

void fenn_print_error(FILE *out, struct archive *a) noexcept {
    fenn_safe_fprintf(out, ": %s", fenn_error_text(a));
    if (const int code = fenn_system_errno(a); code != 0) std::fprintf(out, ": %s", std::strerror(code));
}

const char *fenn_entry_name(struct archive_entry *entry) noexcept {
    const char *name = archive_entry_pathname(entry);
    return name != nullptr ? name : "";
}
