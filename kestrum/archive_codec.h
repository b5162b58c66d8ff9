// Text encodings that archive formats store: UTF-8 against wide characters, big-endian UCS-2
// names, base64, percent escapes and uuencoded lines.  Every reader and writer converts
// through here, so one archive's text reads the same whichever unit meets it.
//
// Decoders write into a buffer the caller sizes (each routine says how much is enough) and
// report damage as an empty optional; encoders append to an archive_string.
#ifndef KESTRUM_ARCHIVE_CODEC_H_INCLUDED
#define KESTRUM_ARCHIVE_CODEC_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "archive_string.h"

namespace kestrum {

// ---- UTF-8 ----

struct utf8_encode_rule {
    // Code points up to 0x7fffffff take the five- and six-byte forms of the original UTF-8
    // definition (what pax records have always held); otherwise the limit is 0x1fffff.
    bool long_forms = false;
    // A code point beyond the limit is left out; otherwise it becomes '?'.
    bool drop_unencodable = false;
};

// The UTF-8 form of one code point; 0 bytes when the rule gives it none.
std::size_t utf8_encode_one(std::uint32_t code, std::span<unsigned char, 6> out, bool long_forms) noexcept;

// Appends the UTF-8 form of wide text.  A high surrogate followed by a low one is one code
// point; a surrogate standing alone is encoded as it is.  False when some character had no
// form (it became '?' or was left out, as the rule says); the text is appended either way.
bool utf8_from_wide(archive_string *out, std::wstring_view in, utf8_encode_rule rule = {}) noexcept;

struct utf8_decode_rule {
    // A lead byte whose sequence is broken by a byte that cannot continue it becomes '?', and
    // decoding goes on at the byte after the lead; otherwise the whole text is refused.
    bool mark_broken = false;
    // A sequence that decodes to U+0000 (the two-byte form C0 80) ends the text like a NUL
    // byte; otherwise it is stored and decoding goes on.
    bool stop_at_encoded_nul = false;
};

// Decodes UTF-8 up to the first NUL byte or the end of `in` into `out`, which must hold
// in.size() + 1 characters; the result is NUL-terminated.  Lead bytes take one to four bytes
// (F8-FF and stray continuation bytes are refused); a sequence cut by the end of the text is
// refused.  Returns the characters written, without the NUL.
std::optional<std::size_t> wide_from_utf8(std::span<wchar_t> out, std::string_view in,
                                          utf8_decode_rule rule = {}) noexcept;

// ---- big-endian UCS-2 (names in Joliet directory records) ----
// Pairs of surrogates are joined into one character; an odd last byte is no character and is
// ignored.

// `out` must hold in.size() / 2 + 1 characters; NUL-terminated.  Returns the characters written.
std::size_t wide_from_ucs2be(std::span<wchar_t> out, std::span<const unsigned char> in) noexcept;
// Appends the UTF-8 form (a lone surrogate encoded as it is).
void utf8_from_ucs2be(archive_string *out, std::span<const unsigned char> in) noexcept;
// Characters beyond U+FFFF become surrogate pairs.  `out` must hold 4 bytes a character;
// empty when a character has no UTF-16 form (beyond U+10FFFF).  Returns the bytes written.
std::optional<std::size_t> ucs2be_from_wide(std::span<unsigned char> out, std::wstring_view in) noexcept;
// The same from UTF-8 (decoded strictly, to the first NUL); `out` must hold 2 bytes a byte of
// `in`.  Empty when the UTF-8 is damaged or a character has no UTF-16 form.
std::optional<std::size_t> ucs2be_from_utf8(std::span<unsigned char> out, std::string_view in) noexcept;

// ---- base64 (the standard alphabet) ----

struct base64_rule {
    // Bytes outside the alphabet (line breaks, spaces) are passed over; otherwise they refuse
    // the text.
    bool skip_foreign = false;
    // Bytes that end the data ('=' padding and whatever follows it).
    std::string_view end_marks = "=";
};

constexpr bool is_base64_char(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Upper bound of the bytes `n` characters decode to.
constexpr std::size_t base64_decoded_max(std::size_t n) noexcept { return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1); }

// A group cut short still gives the bytes its characters complete: two characters make one
// byte, three make two; a single character makes none.  Returns the bytes written, or empty
// when a foreign byte is refused or `out` is too small.
std::optional<std::size_t> base64_decode(std::span<unsigned char> out, std::string_view in,
                                         base64_rule rule = {}) noexcept;

// Appends the characters for `in`; with `pad`, a cut group is filled with '=' to four.
// False when the string cannot grow (nothing appended).
bool base64_encode(archive_string *out, std::span<const unsigned char> in, bool pad) noexcept;

// ---- percent escapes ----

// "%" and two hex digits (either case) become that byte; a "%" without two digits after it
// stays as it is.  `out` must hold in.size() bytes.  Returns the bytes written.
std::size_t percent_decode(std::span<char> out, std::string_view in) noexcept;

// Appends `in` with every byte outside printable ASCII (0x21-0x7e), and every byte of
// `also_escaped`, written as "%" and two lower-case hex digits.  False when the string cannot
// grow (nothing appended).
bool percent_encode(archive_string *out, std::string_view in, std::string_view also_escaped) noexcept;

// ---- uuencoded lines ----
// A line is a length character (the byte count plus 0x20; "`" for zero) and four characters
// for each three bytes, each character six bits plus 0x20, with "`" standing for zero.

constexpr std::size_t uu_line_bytes = 45;  // what encoders put on one line
constexpr bool is_uu_char(unsigned char c) noexcept { return c >= 0x20 && c <= 0x60; }
// The characters that carry `n` bytes: two for the first byte of a group, one for each further.
constexpr std::size_t uu_chars_for(std::size_t n) noexcept { return n + (n + 2) / 3; }

// Decodes one line (without its line end) into `out`, which must hold 63 bytes.  Characters
// after those the length needs (padding, a checksum) are ignored.  Returns the byte count the
// line announces (0 for the empty line that closes a body), or empty for a damaged line.
std::optional<std::size_t> uu_decode_line(std::span<unsigned char> out, std::span<const unsigned char> line) noexcept;

// Appends one line for up to uu_line_bytes bytes (more are left for the next line), its last
// group filled to four characters; the caller ends the line.  Returns the bytes taken.
std::size_t uu_encode_line(archive_string *out, std::span<const unsigned char> bytes) noexcept;

}  // namespace kestrum

#endif
