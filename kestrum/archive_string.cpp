// Growable byte strings and the conversions between wide text, UTF-8 and the locale's multibyte form.
#include "archive_string.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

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
    if (p != nullptr)
        while (count < limit && p[count] != '\0') ++count;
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
    // Encoding goes through a small stack area so long texts cost few appends.
    std::array<char, 256> work{};
    std::size_t pending = 0;
    bool ok = true;
    auto put = [&](std::uint32_t byte) { work[pending++] = static_cast<char>(byte & 0xFF); };

    while (*w != L'\0') {
        auto code = static_cast<std::uint32_t>(*w++);
        if (code >= 0xD800 && code <= 0xDBFF) {
            const auto next = static_cast<std::uint32_t>(*w);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                code = ((code - 0xD800) << 10) + (next - 0xDC00) + 0x10000;
                ++w;
            }
        }
        if (code < 0x80) {
            put(code);
        } else if (code < 0x800) {
            put(0xC0 | (code >> 6));
            put(0x80 | (code & 0x3F));
        } else if (code <= 0xFFFF) {
            put(0xE0 | (code >> 12));
            put(0x80 | ((code >> 6) & 0x3F));
            put(0x80 | (code & 0x3F));
        } else if (code <= 0x1FFFFF) {
            put(0xF0 | (code >> 18));
            put(0x80 | ((code >> 12) & 0x3F));
            put(0x80 | ((code >> 6) & 0x3F));
            put(0x80 | (code & 0x3F));
        } else {
            put('?');
            ok = false;
        }
        if (pending >= 240) {
            __archive_string_append(as, work.data(), pending);
            pending = 0;
        }
    }
    __archive_string_append(as, work.data(), pending);
    return ok ? as : nullptr;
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
    const auto length = static_cast<std::size_t>(as->length);
    auto *out = static_cast<wchar_t *>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (out == nullptr) __archive_errx(1, "Out of memory");

    // Bounded by length as well as by a NUL: a truncated string need not be terminated.
    const auto *p = reinterpret_cast<const unsigned char *>(as->text);
    std::size_t i = 0, n = 0;
    while (p != nullptr && i < length && p[i] != 0) {
        std::uint32_t code = p[i];
        int follow;
        if (code < 0x80) {
            follow = 0;
        } else if ((code & 0xE0) == 0xC0) {
            code &= 0x1F;
            follow = 1;
        } else if ((code & 0xF0) == 0xE0) {
            code &= 0x0F;
            follow = 2;
        } else if ((code & 0xF8) == 0xF0) {
            code &= 0x07;
            follow = 3;
        } else {
            std::free(out);
            return nullptr;
        }
        ++i;
        for (; follow > 0; --follow, ++i) {
            if (i >= length || (p[i] & 0xC0) != 0x80) {
                std::free(out);
                return nullptr;
            }
            code = (code << 6) | (p[i] & 0x3F);
        }
        out[n++] = static_cast<wchar_t>(code);
    }
    out[n] = L'\0';
    return out;
}
