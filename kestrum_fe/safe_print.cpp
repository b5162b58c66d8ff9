// Terminal-safe output shared by both programs.

#include "safe_print.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <span>

#include "kestrum_support.h"

std::size_t fenn_expand_char(char *buffer, std::size_t offset, unsigned char c) noexcept {
    char *p = buffer + offset;
    // Printable by the "C" locale's rules, whatever the current locale says.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
        *p = static_cast<char>(c);
        return 1;
    }
    p[0] = '\\';
    switch (c) {
    case '\a': p[1] = 'a'; return 2;
    case '\b': p[1] = 'b'; return 2;
    case '\t': p[1] = 't'; return 2;
    case '\n': p[1] = 'n'; return 2;
    case '\v': p[1] = 'v'; return 2;
    case '\f': p[1] = 'f'; return 2;
    case '\r': p[1] = 'r'; return 2;
    case '\\': p[1] = '\\'; return 2;
    default:
        (void)kestrum::format_digits(std::span<char>(p + 1, 3), c, {.base = 8});  // a byte takes three
        return 4;
    }
}

namespace {

// Plain ASCII other than backslash is itself in every locale: printed as it stands.
bool is_plain(unsigned char c) noexcept { return c >= 0x20 && c < 0x7f && c != '\\'; }

// Writes text to the stream with what is not printable escaped. Runs of plain bytes go to the
// stream straight from the text, since names are mostly made of them; only the rest is decoded
// and staged.
void write_escaped(std::FILE *f, const char *text, std::size_t length) noexcept {
    std::mbstate_t shift{};
    bool initial_shift = true;  // the shift state only moves in the decoding call below
    bool multibyte = true;
    std::size_t i = 0;
    while (i < length) {
        if (initial_shift) {
            std::size_t run = i;
            while (run < length && is_plain(static_cast<unsigned char>(text[run]))) ++run;
            if (run > i) {
                std::fwrite(text + i, 1, run - i, f);
                i = run;
                continue;
            }
        }
        std::size_t n = 1;
        bool printable = false;
        if (multibyte) {
            wchar_t wc;
            const std::size_t r = std::mbrtowc(&wc, text + i, length - i, &shift);
            initial_shift = std::mbsinit(&shift) != 0;
            if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) {
                // Once the text stops decoding, nothing after it can be trusted as characters.
                multibyte = false;
            } else {
                n = r == 0 ? 1 : r;  // an embedded NUL is one byte
                printable = r != 0 && std::iswprint(static_cast<wint_t>(wc)) && wc != L'\\';
            }
        }
        if (printable) {
            std::fwrite(text + i, 1, n, f);
        } else {
            char escaped[4];
            for (std::size_t k = 0; k < n; ++k)
                std::fwrite(escaped, 1,
                                fenn_expand_char(escaped, 0, static_cast<unsigned char>(text[i + k])), f);
        }
        i += n;
    }
}

}  // namespace

void fenn_safe_fputs(const char *text, std::FILE *f) noexcept {
    if (text != nullptr) write_escaped(f, text, std::strlen(text));
}

void fenn_safe_fprintf(std::FILE *f, const char *fmt, ...) noexcept {
    char fmtbuff_stack[256];
    std::unique_ptr<char, kestrum::free_deleter> fmtbuff_heap;
    const char *text = fmtbuff_stack;
    std::size_t length;

    va_list ap;
    va_start(ap, fmt);
    const int needed = std::vsnprintf(fmtbuff_stack, sizeof(fmtbuff_stack), fmt, ap);
    va_end(ap);
    if (needed < 0) return;
    length = static_cast<std::size_t>(needed);
    if (length >= sizeof(fmtbuff_stack)) {
        fmtbuff_heap.reset(static_cast<char *>(std::malloc(length + 1)));
        if (fmtbuff_heap) {
            va_start(ap, fmt);
            std::vsnprintf(fmtbuff_heap.get(), length + 1, fmt, ap);
            va_end(ap);
            text = fmtbuff_heap.get();
        } else {
            length = sizeof(fmtbuff_stack) - 1;  // what fitted is better than nothing
        }
    }
    write_escaped(f, text, length);
}

std::string fenn_printable_name(const char *name) {
    char *text = nullptr;
    std::size_t length = 0;
    if (FILE *mem = open_memstream(&text, &length); mem != nullptr) {
        fenn_safe_fprintf(mem, "%s", name);
        const bool ok = std::fclose(mem) == 0 && text != nullptr;
        std::string result = ok ? std::string(text, length) : std::string();
        std::free(text);
        if (ok) return result;
    }
    std::string result;  // no stream: every byte outside printable ASCII escaped
    for (const char *p = name; *p != '\0'; ++p) {
        char escaped[4];
        result.append(escaped, fenn_expand_char(escaped, 0, static_cast<unsigned char>(*p)));
    }
    return result;
}
