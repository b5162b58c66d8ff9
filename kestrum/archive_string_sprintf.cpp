// The library's small formatter: just the conversions its messages and records need, so no
// caller depends on the platform's printf and nothing here can fail but memory.
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <span>

#include "archive_private.h"
#include "archive_string.h"
#include "kestrum_support.h"

namespace {

void append_number(archive_string *as, std::uint64_t value, int base) noexcept {
    std::array<char, 22> buf{};  // 22 octal digits are the most a 64-bit value needs
    const std::size_t n = kestrum::count_digits(value, base);
    (void)kestrum::format_digits(std::span<char>(buf).first(n), value, {.base = base});
    __archive_string_append(as, buf.data(), n);
}

void append_signed(archive_string *as, std::int64_t value) noexcept {
    auto magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        __archive_strappend_char(as, '-');
        magnitude = 0 - magnitude;  // also right for the smallest value, which has no positive twin
    }
    append_number(as, magnitude, 10);
}

}  // namespace

void __archive_string_vsprintf(archive_string *as, const char *format, va_list ap) noexcept {
    if (__archive_string_ensure(as, 64) == nullptr) __archive_errx(1, "Out of memory");
    // An empty format writes nothing, yet callers read the text at once.
    as->text[as->length] = '\0';

    const char *p = format;
    while (*p != '\0') {
        const char *run = p;
        while (*p != '\0' && *p != '%') ++p;
        if (p != run) __archive_string_append(as, run, static_cast<std::size_t>(p - run));
        if (*p == '\0') break;

        const char *percent = p++;
        bool wide = false;
        if (*p == 'j' || *p == 'l') {
            wide = true;
            ++p;
        }
        switch (*p) {
        case '%':
            __archive_strappend_char(as, '%');
            break;
        case 'c':
            __archive_strappend_char(as, static_cast<char>(va_arg(ap, int)));
            break;
        case 'd':
            append_signed(as, wide ? va_arg(ap, std::int64_t) : va_arg(ap, int));
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            const std::uint64_t value = wide ? va_arg(ap, std::uint64_t) : va_arg(ap, unsigned int);
            append_number(as, value, *p == 'u' ? 10 : *p == 'o' ? 8 : 16);
            break;
        }
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (s == nullptr) s = "(null)";  // a caller's slip must not cost the process
            __archive_string_append(as, s, std::strlen(s));
            break;
        }
        default:
            // Not a conversion: the "%" is an ordinary byte and whatever followed it is copied
            // as it stands, consuming no argument.
            __archive_strappend_char(as, '%');
            p = percent + 1;
            continue;
        }
        ++p;
    }
}

void __archive_string_sprintf(archive_string *as, const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    __archive_string_vsprintf(as, format, ap);
    va_end(ap);
}
