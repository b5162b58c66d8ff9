// Growable byte string used for every message, path and assembled record.
#ifndef KESTRUM_ARCHIVE_STRING_H_INCLUDED
#define KESTRUM_ARCHIVE_STRING_H_INCLUDED

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

struct archive_string {
    char *text;         // text[length] is NUL after every write
    std::uint64_t length;
    std::uint64_t capacity;
};

// Every append that cannot grow the buffer ends the process; only ensure reports null.
archive_string *__archive_string_ensure(archive_string *, std::size_t size) noexcept;
archive_string *__archive_string_append(archive_string *, const char *bytes, std::size_t count) noexcept;
archive_string *__archive_strncat(archive_string *, const void *bytes, std::size_t limit) noexcept;
archive_string *__archive_strappend_char(archive_string *, char c) noexcept;
archive_string *__archive_string_copy(archive_string *dest, const archive_string *src) noexcept;
archive_string *__archive_string_concat(archive_string *dest, const archive_string *src) noexcept;
void __archive_string_free(archive_string *) noexcept;
void __archive_string_sprintf(archive_string *, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
void __archive_string_vsprintf(archive_string *, const char *format, va_list) noexcept
    __attribute__((format(printf, 2, 0)));
archive_string *__archive_strappend_w_utf8(archive_string *, const wchar_t *) noexcept;
archive_string *__archive_strappend_w_mbs(archive_string *, const wchar_t *) noexcept;
// Caller frees the result with free().
wchar_t *__archive_string_utf8_w(archive_string *) noexcept;

inline void archive_string_zero(archive_string *as) noexcept {
    as->text = nullptr;
    as->length = 0;
    as->capacity = 0;
}
// Keeps the buffer; the old bytes stay behind text[0] until the next append.
inline void archive_string_truncate(archive_string *as) noexcept { as->length = 0; }
inline archive_string *archive_string_append_text(archive_string *as, const char *text) noexcept {
    return __archive_string_append(as, text, std::strlen(text));
}
inline archive_string *archive_string_assign_text(archive_string *as, const char *text) noexcept {
    archive_string_truncate(as);
    return archive_string_append_text(as, text);
}
inline archive_string *archive_strncpy(archive_string *as, const void *bytes, std::size_t limit) noexcept {
    archive_string_truncate(as);
    return __archive_strncat(as, bytes, limit);
}
// Readable text of a string that may never have been written.
inline const char *archive_string_text(const archive_string *as) noexcept {
    return as->text != nullptr ? as->text : "";
}

namespace kestrum {
// An archive_string that frees itself; pass it wherever an archive_string * is wanted.
struct owned_string : archive_string {
    owned_string() noexcept : archive_string{nullptr, 0, 0} {}
    owned_string(const owned_string &) = delete;
    owned_string &operator=(const owned_string &) = delete;
    ~owned_string() { __archive_string_free(this); }
};
}  // namespace kestrum

#endif
