// Growable byte strings and the conversions between wide text, UTF-8 and the locale's multibyte form.
#include "archive_string.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string_view>

#include "archive_codec.h"
#include "archive_private.h"

namespace {

// Appends that cannot grow have no status to report: their callers assume success.
archive_string *ensure_or_die(archive_string *as, std::size_t size) noexcept {
    if (__archive_string_ensure(as, size) == nullptr) __archive_errx(1, "Out of memory");
    return as;
}

// Room for the bytes plus the terminator, or the process ends: a size that wraps is as
// impossible to satisfy as a failed allocation.
std::size_t needed_size(const archive_string *as, std::size_t count) noexcept {
    const auto length = static_cast<std::size_t>(as->length);
    if (count > std::numeric_limits<std::size_t>::max() - length - 1) __archive_errx(1, "Out of memory");
    return length + count + 1;
}

}  // namespace

archive_string *__archive_string_ensure(archive_string *as, std::size_t size) noexcept {
    if (as->text != nullptr && as->capacity >= size) return as;

    auto capacity = static_cast<std::size_t>(as->capacity);
    if (capacity < 32) {
        capacity = 32;
    } else if (capacity < 8192) {
        capacity += capacity;
    } else {
        const std::size_t grown = capacity + capacity / 4;
        if (grown < capacity) {
            // No larger size can be expressed: give the memory back rather than keep a
            // buffer that can never hold what the caller needs.
            std::free(as->text);
            archive_string_zero(as);
            return nullptr;
        }
        capacity = grown;
    }
    if (capacity < size) capacity = size;

    auto *grown = static_cast<char *>(std::realloc(as->text, capacity));
    if (grown == nullptr) return nullptr;
    as->text = grown;
    as->capacity = capacity;
    return as;
}

archive_string *__archive_string_append(archive_string *as, const char *bytes, std::size_t count) noexcept {
    // The source may lie inside our own buffer (concatenating a string to itself); find it
    // again after the buffer moves.
    const bool inside = bytes != nullptr && as->text != nullptr && bytes >= as->text &&
                        bytes < as->text + as->capacity;
    const std::size_t offset = inside ? static_cast<std::size_t>(bytes - as->text) : 0;
    ensure_or_die(as, needed_size(as, count));
    if (inside) bytes = as->text + offset;
    if (count > 0) std::memmove(as->text + as->length, bytes, count);
    as->length += count;
    as->text[as->length] = '\0';
    return as;
}

archive_string *__archive_strncat(archive_string *as, const void *bytes, std::size_t limit) noexcept {
    const auto *p = static_cast<const char *>(bytes);
    std::size_t count = 0;
    if (p != nullptr && limit > 0) {
        const void *nul = std::memchr(p, '\0', limit);
        count = nul != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nul) - p) : limit;
    }
    return __archive_string_append(as, p, count);
}

archive_string *__archive_strappend_char(archive_string *as, char c) noexcept {
    return __archive_string_append(as, &c, 1);
}

archive_string *__archive_string_copy(archive_string *dest, const archive_string *src) noexcept {
    if (src->length == 0 || src->text == nullptr) {
        dest->length = 0;
        if (dest->text != nullptr) dest->text[0] = '\0';
        return dest;
    }
    if (dest == src) return dest;
    archive_string_truncate(dest);
    return __archive_string_append(dest, src->text, static_cast<std::size_t>(src->length));
}

archive_string *__archive_string_concat(archive_string *dest, const archive_string *src) noexcept {
    if (src->length == 0 || src->text == nullptr) return dest;
    return __archive_string_append(dest, src->text, static_cast<std::size_t>(src->length));
}

void __archive_string_free(archive_string *as) noexcept {
    std::free(as->text);
    archive_string_zero(as);
}

archive_string *__archive_strappend_w_utf8(archive_string *as, const wchar_t *w) noexcept {
    return kestrum::utf8_from_wide(as, w) ? as : nullptr;
}

archive_string *__archive_strappend_w_mbs(archive_string *as, const wchar_t *w) noexcept {
    std::array<char, 256> work{};
    std::size_t pending = 0;
    std::mbstate_t shift{};
    const std::size_t widest = MB_CUR_MAX;

    while (*w != L'\0') {
        if (work.size() - pending < widest) {
            __archive_string_append(as, work.data(), pending);
            pending = 0;
        }
        const std::size_t n = std::wcrtomb(work.data() + pending, *w++, &shift);
        if (n == static_cast<std::size_t>(-1)) return nullptr;
        pending += n;
    }
    __archive_string_append(as, work.data(), pending);
    return as;
}

wchar_t *__archive_string_utf8_w(archive_string *as) noexcept {
    // Bounded by length as well as by a NUL: a truncated string need not be terminated.
    const auto length = static_cast<std::size_t>(as->length);
    auto *out = static_cast<wchar_t *>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (out == nullptr) __archive_errx(1, "Out of memory");
    const std::string_view text(as->text != nullptr ? as->text : "", as->text != nullptr ? length : 0);
    if (!kestrum::wide_from_utf8({out, length + 1}, text)) {
        std::free(out);
        return nullptr;
    }
    return out;
}
