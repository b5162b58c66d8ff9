// The text encodings archives store: one table per conversion, round trips, and the damaged
// inputs each decoder must refuse.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive_codec.h"
#include "archive_string.h"

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// Tests the conversions between stored text and program text: UTF-8, big-endian UCS-2, base64,
// percent escapes and uuencoded lines. Encoders append to an archive_string, which contents turns
// into a std::string with null text read as empty; the decoders and the UCS-2 writers fill a
// buffer supplied by the caller. Tables fix single results and refusals, and round trips then
// cover wide ranges of input. Buffers are often sized to the exact worst case or just below it, so
// the room a conversion demands is tested as well.
std::string contents(const archive_string &s) { return s.text != nullptr ? std::string(s.text, s.length) : ""; }

// The span points into the caller's text and copies nothing, so that text must outlive it.
// Embedded NULs survive because the length comes from the view.
std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

std::string hex(std::string_view s) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        // Where char is signed, 0xC3 would be negative and the shift below would index in front of
        // the digits. The cast keeps both halves in the range 0 to 15.
        const auto c = static_cast<unsigned char>(ch);
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes raw numbers so that tests can build text no literal can hold, such as lone surrogates or
// values past 0x10FFFF. The larger values need a wchar_t of 32 bits.
std::wstring wide(std::initializer_list<std::uint32_t> codes) {
    std::wstring w;
    for (const auto c : codes) w += static_cast<wchar_t>(c);
    return w;
}

// ---- UTF-8 ----

constexpr kestrum::utf8_encode_rule pax_records{.long_forms = true, .drop_unencodable = true};

struct encode_case {
    const char *what;
    std::wstring in;
    kestrum::utf8_encode_rule rule;
    std::string_view want;  // hex bytes
    // This is the expected return value. False does not mean empty output: 'a', 0x200000, 'b'
    // gives "61 3F 62" and false, because a character was replaced.
    bool ok;
};

TEST(utf8_from_wide, Table) {
    // D800 with DC00 is the lowest surrogate pair and joins to U+10000, hence F0 90 80 80.
    // Surrogates without a partner are encoded as three bytes and still count as success. The
    // default rule ends at four bytes, or 0x1FFFFF; pax_records goes on to six, or 0x7FFFFFFF.
    const encode_case cases[] = {
        {"ASCII", L"A", {}, "41", true},
        {"two bytes", wide({0xE9}), {}, "C3 A9", true},
        {"three bytes", wide({0x20AC}), {}, "E2 82 AC", true},
        {"a surrogate pair is one code point", wide({0xD800, 0xDC00}), {}, "F0 90 80 80", true},
        {"a lone low surrogate is encoded as it is", wide({0xDC00}), {}, "ED B0 80", true},
        {"a high surrogate before a non-surrogate", wide({0xD800, 'a'}), {}, "ED A0 80 61", true},
        {"a high surrogate at the end", wide({'a', 0xDBFF}), {}, "61 ED AF BF", true},
        {"largest four-byte form", wide({0x1FFFFF}), {}, "F7 BF BF BF", true},
        {"beyond four bytes becomes '?'", wide({'a', 0x200000, 'b'}), {}, "61 3F 62", false},
        {"beyond four bytes, left out", wide({'a', 0x200000}), {.drop_unencodable = true}, "61", false},
        {"five-byte form", wide({0x200000}), pax_records, "F8 88 80 80 80", true},
        {"six-byte form", wide({0x7FFFFFFF}), pax_records, "FD BF BF BF BF BF", true},
        {"beyond six bytes, left out", wide({'x', 0x80000000, 'y'}), pax_records, "78 79", false},
        {"empty", L"", {}, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kestrum::owned_string s;
        // The marker is there before the conversion, so a function that overwrote the string
        // instead of appending would be caught. It is cut off again before the hex comparison.
        archive_string_append_text(&s, ">");
        EXPECT_EQ(kestrum::utf8_from_wide(&s, c.in, c.rule), c.ok);
        EXPECT_EQ(hex(contents(s).substr(1)), c.want);
        EXPECT_EQ(contents(s)[0], '>') << "appends to what is there";
    }
}

TEST(utf8_from_wide, LongTextCrossesTheWorkArea) {
    kestrum::owned_string s;
    const std::wstring w(1000, wchar_t(0x10348));  // 4000 bytes
    ASSERT_TRUE(kestrum::utf8_from_wide(&s, w));
    ASSERT_EQ(s.length, 4000U);
    // Going through the text four bytes at a time finds a character that was split, lost or
    // doubled where one filled buffer gives way to the next, and names its offset.
    for (std::size_t i = 0; i < s.length; i += 4) ASSERT_EQ(std::string_view(s.text + i, 4), "\xF0\x90\x8D\x88"sv) << i;
}

// Lenient has limits. A lead byte with a bad continuation becomes '?', and decoding resumes at the
// byte after the lead, so C3 41 gives "?A". Text that stops in the middle of a character, or a
// stray continuation byte, is still refused.
constexpr kestrum::utf8_decode_rule lenient{.mark_broken = true, .stop_at_encoded_nul = true};

struct decode_case {
    const char *what;
    std::string_view in;
    kestrum::utf8_decode_rule rule;
    std::optional<std::wstring> want;  // empty: refused
};

TEST(wide_from_utf8, Table) {
    // Some literals are split, as in "\xAC" "b", because a hex escape takes in each hex digit that
    // follows it and would swallow the b. Those with a NUL inside need the sv suffix to keep their
    // full length.
    const decode_case cases[] = {
        {"two bytes", "\xC3\xA9", {}, wide({0xE9})},
        {"mixed", "a\xE2\x82\xAC" "b", {}, wide({'a', 0x20AC, 'b'})},
        {"four bytes", "\xF0\x90\x80\x80", {}, wide({0x10000})},
        {"empty", "", {}, L""},
        {"a NUL byte ends the text", "ab\0cd"sv, {}, L"ab"},
        {"an encoded NUL is kept by default", "a\xC0\x80" "b", {}, wide({'a', 0, 'b'})},
        {"an encoded NUL ends the text when asked", "a\xC0\x80" "b", lenient, L"a"},
        {"bad continuation byte", "\xC3\x41", {}, std::nullopt},
        {"bad continuation byte, marked", "\xC3\x41", lenient, L"?A"},
        // The mark resumes at the byte after the lead, which here is a stray continuation.
        {"broken third byte, marked", "\xE2\x82\x41", lenient, std::nullopt},
        {"cut by the end of the text", "x\xC3", {}, std::nullopt},
        {"cut by the end of the text, lenient", "x\xE2\x82", lenient, std::nullopt},
        {"cut by a NUL", "\xC3\0"sv, {}, std::nullopt},
        {"no such lead byte", "\xFF", {}, std::nullopt},
        {"stray continuation byte", "\x80", lenient, std::nullopt},
        {"five-byte forms are not read", "\xF8\x88\x80\x80\x80", {}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The output needs one slot per input byte plus one for the terminator, since pure ASCII
        // gives a character for each byte. The '#' filling shows that the closing NUL was really
        // written.
        std::vector<wchar_t> out(c.in.size() + 1, L'#');
        const auto n = kestrum::wide_from_utf8(out, c.in, c.rule);
        ASSERT_EQ(n.has_value(), c.want.has_value());
        // A refusal leaves nothing more to compare, and the lines below read the optional's value.
        if (!n) continue;
        EXPECT_EQ(std::wstring(out.data(), *n), *c.want);
        EXPECT_EQ(out[*n], L'\0');
    }
}

TEST(wide_from_utf8, RefusesAnOutputThatCannotHoldTheWorstCase) {
    std::array<wchar_t, 3> out{};
    // Three bytes could become three characters, which with the terminator need four slots. "ab"
    // needs three and just fits.
    EXPECT_FALSE(kestrum::wide_from_utf8(out, "abc"));
    EXPECT_TRUE(kestrum::wide_from_utf8(out, "ab"));
}

TEST(utf8, EveryCodePointRoundTrips) {
    std::wstring all;
    // Starts at 1 because a NUL would end the text on the way back. Values below 0x800, the
    // one-byte and two-byte forms, are tried one by one; above that a step of 61 samples the rest.
    // Surrogates are left out, as a high one next to a low one would come back as a single
    // character.
    for (std::uint32_t c = 1; c <= 0x10FFFF; c += (c < 0x800 ? 1 : 61))
        if (c < 0xD800 || c > 0xDFFF) all += static_cast<wchar_t>(c);
    kestrum::owned_string s;
    ASSERT_TRUE(kestrum::utf8_from_wide(&s, all));
    std::vector<wchar_t> back(s.length + 1);
    // Well-formed text must decode alike under both rules, since they differ in the treatment of
    // broken sequences and of an encoded NUL.
    for (const auto rule : {kestrum::utf8_decode_rule{}, lenient}) {
        const auto n = kestrum::wide_from_utf8(back, {s.text, s.length}, rule);
        ASSERT_TRUE(n);
        // The texts are compared inside EXPECT_TRUE, so a failure does not print many thousands of
        // characters.
        EXPECT_TRUE(std::wstring(back.data(), *n) == all);
    }
}

TEST(utf8, EncodeOne) {
    // Six bytes hold the longest form. The result is the number of bytes, with 0 for a value that
    // has no encoding; the last argument allows the forms of five and six bytes.
    std::array<unsigned char, 6> b{};
    EXPECT_EQ(kestrum::utf8_encode_one(0x7F, b, false), 1U);
    EXPECT_EQ(kestrum::utf8_encode_one(0x80, b, false), 2U);
    EXPECT_EQ(kestrum::utf8_encode_one(0x10FFFF, b, false), 4U);
    EXPECT_EQ(kestrum::utf8_encode_one(0x200000, b, false), 0U);
    EXPECT_EQ(kestrum::utf8_encode_one(0x4000000, b, true), 6U);
    EXPECT_EQ(kestrum::utf8_encode_one(0x80000000, b, true), 0U);
}

// ---- big-endian UCS-2 ----

TEST(ucs2be, ToWideAndUtf8) {
    // Both targets are checked from the same bytes. For the pair D83D DE00 the sum is 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. The views need their sv suffix because nearly all of them
    // contain zero bytes.
    const struct {
        const char *what;
        std::string_view in;
        std::wstring wide;
        std::string_view utf8;
    } cases[] = {
        {"plain and accented", "\x00\x41\x00\xE9\x20\xAC"sv, wide({'A', 0xE9, 0x20AC}), "A\xC3\xA9\xE2\x82\xAC"},
        {"a surrogate pair is one character", "\xD8\x3D\xDE\x00"sv, wide({0x1F600}), "\xF0\x9F\x98\x80"},
        {"a lone high surrogate stays", "\xD8\x3D\x00\x41"sv, wide({0xD83D, 'A'}), "\xED\xA0\xBD" "A"},
        {"an odd last byte is no character", "\x00\x41\x00"sv, L"A", "A"},
        {"empty", ""sv, L"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Two bytes make at most one character, and one slot is for the terminator. Three input
        // bytes give 3 / 2 + 1 = 2 slots, enough because the odd byte is dropped.
        std::vector<wchar_t> out(c.in.size() / 2 + 1, L'#');
        const std::size_t n = kestrum::wide_from_ucs2be(out, bytes_of(c.in));
        EXPECT_EQ(std::wstring(out.data(), n), c.wide);
        EXPECT_EQ(out[n], L'\0');
        kestrum::owned_string s;
        kestrum::utf8_from_ucs2be(&s, bytes_of(c.in));
        EXPECT_EQ(contents(s), c.utf8);
    }
}

TEST(ucs2be, FromWideAndUtf8) {
    std::array<unsigned char, 16> out{};
    auto n = kestrum::ucs2be_from_wide(out, wide({'A', 0x20AC, 0x1F600}));
    ASSERT_TRUE(n);
    // The count is in bytes, not characters: two characters of 2 bytes and a surrogate pair of 4
    // make 8.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), *n), "\x00\x41\x20\xAC\xD8\x3D\xDE\x00"s);
    n = kestrum::ucs2be_from_utf8(out, "A\xE2\x82\xAC\xF0\x9F\x98\x80");
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), *n), "\x00\x41\x20\xAC\xD8\x3D\xDE\x00"s);

    EXPECT_FALSE(kestrum::ucs2be_from_wide(out, wide({0x110000}))) << "beyond what UTF-16 can carry";
    EXPECT_FALSE(kestrum::ucs2be_from_utf8(out, "a\xC3")) << "damaged UTF-8";
    // Two plain letters and one surrogate pair both need 4 bytes, so a buffer of 3 must be refused
    // in either case.
    std::array<unsigned char, 3> small{};
    EXPECT_FALSE(kestrum::ucs2be_from_wide(small, L"ab")) << "no room";
    EXPECT_FALSE(kestrum::ucs2be_from_utf8(small, "\xF0\x9F\x98\x80")) << "no room for the pair";
}

TEST(ucs2be, RoundTrip) {
    std::wstring all;
    for (std::uint32_t c = 1; c <= 0x10FFFF; c += 89)
        if (c < 0xD800 || c > 0xDFFF) all += static_cast<wchar_t>(c);
    // A character above 0xFFFF takes a surrogate pair, so 4 bytes per character is the most that
    // can be needed.
    std::vector<unsigned char> ucs(all.size() * 4);
    const auto n = kestrum::ucs2be_from_wide(ucs, all);
    ASSERT_TRUE(n);
    // Each 2-byte unit gives at most one character, and the extra slot holds the terminator.
    std::vector<wchar_t> back(*n / 2 + 1);
    const std::size_t m = kestrum::wide_from_ucs2be(back, {ucs.data(), *n});
    EXPECT_TRUE(std::wstring(back.data(), m) == all);
}

// ---- base64 ----

struct base64_case {
    std::string_view bytes, padded;
};
// The lengths leave 0, 1 and 2 bytes in the last group, which decides how many '=' follow. FB FF
// splits into the six-bit values 62, 63 and 60, so it brings in '+' and '/', the two signs that
// are not letters or digits.
constexpr base64_case base64_cases[] = {
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
};

TEST(base64, EncodeWithAndWithoutPadding) {
    for (const auto &c : base64_cases) {
        kestrum::owned_string padded, bare;
        ASSERT_TRUE(kestrum::base64_encode(&padded, bytes_of(c.bytes), true));
        ASSERT_TRUE(kestrum::base64_encode(&bare, bytes_of(c.bytes), false));
        EXPECT_EQ(contents(padded), c.padded);
        // The unpadded form is derived from the padded one, so "Zg==" also serves as the check for
        // "Zg". Nothing but the closing '=' signs may differ.
        std::string_view unpadded = c.padded;
        while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
        EXPECT_EQ(contents(bare), unpadded);
    }
}

TEST(base64, DecodeTable) {
    // Two settings act separately here: skip_foreign passes over characters outside the alphabet,
    // while end_marks lists those that end the data. With '_' among the marks, "Zm9v_YmFy" stops
    // at "foo"; without it the same text is refused.
    constexpr kestrum::base64_rule pax_values{.skip_foreign = true, .end_marks = "=_"};
    const struct {
        const char *what;
        std::string_view in;
        kestrum::base64_rule rule;
        std::optional<std::string_view> want;
    } cases[] = {
        {"padded", "Zm9vYg==", {}, "foob"},
        {"unpadded", "Zm9vYg", {}, "foob"},
        {"a lone last character makes no byte", "Zm9vY", {}, "foo"},
        {"padding ends the data", "Zg==Zm9v", {}, "f"},
        {"a line break is refused", "Zm9v\nYmFy", {}, std::nullopt},
        {"a line break is passed over when asked", "Zm9v\nYmFy", pax_values, "foobar"},
        {"'_' ends the data when asked", "Zm9v_YmFy", pax_values, "foo"},
        {"'_' is foreign otherwise", "Zm9v_YmFy", {}, std::nullopt},
        {"empty", "", {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The vector is one byte larger than the span handed to the decoder, so it has storage
        // even for empty input, while the decoder is told just the promised maximum.
        std::vector<unsigned char> out(kestrum::base64_decoded_max(c.in.size()) + 1, '#');
        const auto n = kestrum::base64_decode({out.data(), kestrum::base64_decoded_max(c.in.size())}, c.in, c.rule);
        ASSERT_EQ(n.has_value(), c.want.has_value());
        if (!n) continue;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), *n), *c.want);
    }
    std::array<unsigned char, 2> small{};
    EXPECT_FALSE(kestrum::base64_decode(small, "Zm9v")) << "no room for the third byte";
}

TEST(base64, EveryByteRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Cutting 0 to 3 bytes off the front gives lengths of 256, 255, 254 and 253, which leave 1, 0,
    // 2 and 1 bytes in the last group, so each kind of ending is tried with and without padding.
    for (std::size_t cut = 0; cut < 4; ++cut) {
        const std::string_view in = std::string_view(all).substr(cut);
        for (const bool pad : {false, true}) {
            kestrum::owned_string s;
            ASSERT_TRUE(kestrum::base64_encode(&s, bytes_of(in), pad));
            // The buffer has exactly the promised maximum, so a bound that came out too small
            // would make the decoder refuse.
            std::vector<unsigned char> out(kestrum::base64_decoded_max(s.length));
            const auto n = kestrum::base64_decode(out, {s.text, s.length});
            ASSERT_TRUE(n);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), *n), in) << cut << pad;
        }
    }
}

// ---- percent escapes ----

TEST(percent, DecodeTable) {
    // A '%' without two hex digits after it stays as it is, and reading goes on with the next
    // character. In "%%41" the first '%' is therefore kept and "%41" becomes 'A'. "%00" gives a
    // real NUL, so the expected text needs its sv suffix.
    const struct {
        std::string_view in, want;
    } cases[] = {
        {"a%41b", "aAb"}, {"%4a%4A", "JJ"}, {"%%41", "%A"},
        {"%", "%"},       // nothing after it: kept
        {"%4", "%4"},     // one digit only: kept
        {"100%", "100%"}, {"%zz", "%zz"}, {"%00x", "\0x"sv}, {"", ""},
    };
    for (const auto &c : cases) {
        // Decoding can shorten the text but not lengthen it, so a buffer of the input's size is
        // enough.
        std::string out(c.in.size(), '#');
        const std::size_t n = kestrum::percent_decode(out, c.in);
        EXPECT_EQ(out.substr(0, n), c.want) << c.in;
    }
}

TEST(percent, EncodeAndRoundTrip) {
    kestrum::owned_string s;
    // The last argument names extra characters to escape. The space, the control byte and 0xFF are
    // escaped without being listed there; '~' is left alone. The hex digits come out in lower
    // case.
    ASSERT_TRUE(kestrum::percent_encode(&s, "a b=c%d\x01\xFF~"sv, "%="));
    EXPECT_EQ(contents(s), "a%20b%3dc%25d%01%ff~");

    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    kestrum::owned_string e;
    // '%' has to be in the list for the way back to work: a literal '%' followed by two hex digits
    // would otherwise be decoded as an escape.
    ASSERT_TRUE(kestrum::percent_encode(&e, all, "%"));
    std::string back(e.length, '#');
    // The decoder runs first and writes into the full-length string, and its result then cuts off
    // the unused end.
    back.resize(kestrum::percent_decode(back, {e.text, e.length}));
    EXPECT_EQ(back, all);
}

// ---- uuencoded lines ----

TEST(uu_line, EncodeTable) {
    // The first character is 32 plus the byte count, then come groups of four characters for three
    // bytes. "Cat" gives '#' for 3 and the six-bit values 16, 54, 5 and 52, which become "0V%T".
    // "ab" is filled with a zero byte to complete its group.
    const struct {
        std::string_view bytes, line;
    } cases[] = {
        {"Cat", "#0V%T"},
        {"", "`"},                   // the line that closes a body
        {"\0"sv, "!````"},           // zero bits are written as '`', the group filled to four
        {"ab", "\"86(`"},
    };
    for (const auto &c : cases) {
        kestrum::owned_string s;
        // The result is the number of input bytes used, which tells a caller where the next line
        // has to start.
        EXPECT_EQ(kestrum::uu_encode_line(&s, bytes_of(c.bytes)), c.bytes.size());
        EXPECT_EQ(contents(s), c.line);
    }
    const std::string long_input(50, 'x');
    kestrum::owned_string s;
    EXPECT_EQ(kestrum::uu_encode_line(&s, bytes_of(long_input)), kestrum::uu_line_bytes) << "one line at most";
    // Of the 50 bytes one line takes 45, so it has 1 + 45 / 3 * 4 = 61 characters and begins with
    // 'M', which is 32 + 45. The other 5 bytes are left to the caller.
    EXPECT_EQ(s.length, 61U);
    EXPECT_EQ(s.text[0], 'M');
}

TEST(uu_line, DecodeTable) {
    const struct {
        const char *what;
        std::string_view line;
        std::optional<std::string_view> want;
    } cases[] = {
        {"three bytes", "#0V%T", "Cat"},
        {"the closing line", "`", ""},
        {"a space for zero", " ", ""},
        {"padding and a checksum after the data are ignored", "\"86(`zz", "ab"},
        {"an empty line has no length", "", std::nullopt},
        {"too few characters for the length", "#0V%", std::nullopt},
        {"a character outside the alphabet", "#0v%T", std::nullopt},
        {"a length character outside the alphabet", "\x1F", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A six-bit length can announce at most 63 bytes, more than the 45 the encoder puts on a
        // line, so this buffer has room for whatever a line claims.
        std::array<unsigned char, 63> out{};
        const auto n = kestrum::uu_decode_line(out, bytes_of(c.line));
        ASSERT_EQ(n.has_value(), c.want.has_value());
        if (!n) continue;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), *n), *c.want);
    }
    std::array<unsigned char, 2> small{};
    EXPECT_FALSE(kestrum::uu_decode_line(small, bytes_of("#0V%T"))) << "no room";
}

TEST(uu_line, RoundTripsEveryLength) {
    std::string data;
    // The step of 37 is odd, so these 46 values, cut to a byte, are all different, and bytes that
    // were swapped or repeated would be noticed.
    for (int i = 0; i < 46; ++i) data += static_cast<char>(i * 37 + 200);
    for (std::size_t n = 0; n <= kestrum::uu_line_bytes; ++n) {
        kestrum::owned_string s;
        ASSERT_EQ(kestrum::uu_encode_line(&s, bytes_of(std::string_view(data).substr(0, n))), n);
        // Groups are rounded up: 4 bytes need two groups, so the line has 1 + 2 * 4 = 9
        // characters, and an empty line has just the length character.
        EXPECT_EQ(s.length, 1 + (n + 2) / 3 * 4);
        std::array<unsigned char, 63> out{};
        const auto got = kestrum::uu_decode_line(out, bytes_of({s.text, s.length}));
        ASSERT_TRUE(got) << n;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), *got), data.substr(0, n));
    }
}

}  // namespace
