// Header fields read and written through one layer, and the text-number formatter beside the
// parser.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "archive_endian.h"
#include "archive_field.h"
#include "kestrum_support.h"

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

using kestrum::field;

// Apart from the last, each byte equals its offset plus one, so a wrong result shows at once which
// offset and which order were used. The last is 0xfe because its top bit is set: a reader that
// widened bytes as signed values would spoil any field that includes it.
constexpr std::array<unsigned char, 12> counting = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                                    0x07, 0x08, 0x09, 0x0a, 0x0b, 0xfe};

// Works at compile time, so layouts and fixtures can be checked by static_assert.
static_assert(kestrum::le16(counting, {0, 2}) == 0x0201);
// A field is written as {offset, width} in bytes, so this one covers offsets 1 to 4, the bytes 02
// 03 04 05.
static_assert(kestrum::be32(counting, {1, 4}) == 0x02030405);
static_assert(kestrum::le64(counting, {4, 8}) == 0xfe0b0a0908070605);
// end() is the offset just past the field, 4 + 8 = 12. next(2) is a two-byte field that starts
// where this one ends, 0 + 4 = 4, so a header layout can be chained without adding offsets by
// hand.
static_assert(field{4, 8}.end() == 12 && field{0, 4}.next(2).offset == 4);

// One row per reader. The readers are templates or return different widths as far as the table is
// concerned, so each is wrapped in a lambda that captures nothing; only such a lambda converts to
// the plain function pointer held here.
struct int_case {
    const char *what;
    field f;
    std::uint64_t (*read)(std::span<const unsigned char>, field);
    std::uint64_t want;
};
// Expected values follow from the bytes above: {2, 4} covers 03 04 05 06, which is 0x06050403
// little-endian and 0x03040506 big-endian. Widening to 64 bits must add zeros, so le16 at offset
// 10 has to give 0xfe0b with nothing set above bit 15.
const int_case int_cases[] = {
    {"le16", {0, 2}, [](auto h, field f) -> std::uint64_t { return kestrum::le16(h, f); }, 0x0201},
    {"be16", {0, 2}, [](auto h, field f) -> std::uint64_t { return kestrum::be16(h, f); }, 0x0102},
    {"le32", {2, 4}, [](auto h, field f) -> std::uint64_t { return kestrum::le32(h, f); }, 0x06050403},
    {"be32", {2, 4}, [](auto h, field f) -> std::uint64_t { return kestrum::be32(h, f); }, 0x03040506},
    {"le64", {4, 8}, [](auto h, field f) -> std::uint64_t { return kestrum::le64(h, f); }, 0xfe0b0a0908070605},
    {"be64", {4, 8}, [](auto h, field f) -> std::uint64_t { return kestrum::be64(h, f); }, 0x05060708090a0bfe},
    // No alignment is needed: fields of binary headers start anywhere.
    {"be32 at an odd offset", {7, 4}, [](auto h, field f) -> std::uint64_t { return kestrum::be32(h, f); },
     0x08090a0b},
    {"le16 with the high bit set", {10, 2}, [](auto h, field f) -> std::uint64_t { return kestrum::le16(h, f); },
     0xfe0b},
};

TEST(field_integers, ReadBothOrders) {
    for (const auto &c : int_cases) EXPECT_EQ(c.read(counting, c.f), c.want) << c.what;
}

// The first three fields lie end to end, 1 + 2 = 3, 3 + 4 = 7 and 7 + 8 = 15, which leaves bytes 0
// and 15 of the 16 as guards on either side.
TEST(field_integers, StoresReadBackAndTouchOnlyTheirField) {
    std::array<unsigned char, 16> h{};
    // A filler other than zero is needed here: in a zeroed array a stray zero byte written outside
    // a field would go unnoticed.
    h.fill(0xaa);
    const std::span<unsigned char> s(h);
    kestrum::store_le16(s, {1, 2}, 0x1234);
    kestrum::store_be32(s, {3, 4}, 0xdeadbeef);
    kestrum::store_le64(s, {7, 8}, 0x0102030405060708);
    EXPECT_EQ(h[0], 0xaa);
    EXPECT_EQ(h[15], 0xaa);
    // The first byte of each field is checked directly, since a store and a reader that shared the
    // same wrong order would still round-trip.
    EXPECT_EQ(h[1], 0x34);
    EXPECT_EQ(h[3], 0xde);
    EXPECT_EQ(h[7], 0x08);
    EXPECT_EQ(kestrum::le16(h, {1, 2}), 0x1234);
    EXPECT_EQ(kestrum::be32(h, {3, 4}), 0xdeadbeefU);
    EXPECT_EQ(kestrum::le64(h, {7, 8}), 0x0102030405060708U);
    // The field layer and the pointer helpers agree byte for byte.
    EXPECT_EQ(archive_be32dec(h.data() + 3), 0xdeadbeefU);
    EXPECT_EQ(archive_le64dec(h.data() + 7), 0x0102030405060708U);

    // The same buffer is now rewritten at other offsets, which is fine only because the checks on
    // the earlier fields are done. Each width gets the order it did not have above, and the
    // results are read with the pointer helpers alone.
    kestrum::store_be16(s, {0, 2}, 0xabcd);
    kestrum::store_le32(s, {2, 4}, 0x01020304);
    kestrum::store_be64(s, {6, 8}, 0x1122334455667788);
    EXPECT_EQ(archive_be16dec(h.data()), 0xabcd);
    EXPECT_EQ(archive_le32dec(h.data() + 2), 0x01020304U);
    EXPECT_EQ(archive_be64dec(h.data() + 6), 0x1122334455667788U);
}

// The buffer is reused without clearing, so each check takes exactly the bytes the call before it
// wrote: 2, 8, then 4.
TEST(field_integers, PointerHelpersEncode) {
    unsigned char b[8];
    archive_le16enc(b, 0x0102);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 2), "\x02\x01"s);
    archive_be64enc(b, 0x0102030405060708);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 8), "\x01\x02\x03\x04\x05\x06\x07\x08"s);
    archive_le32enc(b, 0x01020304);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 4), "\x04\x03\x02\x01"s);
}

// These fields hold one number twice, the little-endian copy first and the big-endian one after
// it. The value and the agreement are separate expectations because a mismatch does not stop the
// read.
struct both_case {
    const char *what;
    std::string_view bytes;
    std::uint32_t want;
    bool agree;
};
// The sv suffix keeps the full eight bytes; without it the zero row would end at its first NUL. In
// the last row the second half, 01 00 00 00, is 0x01000000 when read big-endian, which is not the
// 1 of the first half.
const both_case both32_cases[] = {
    {"copies agree", "\x78\x56\x34\x12\x12\x34\x56\x78"sv, 0x12345678, true},
    {"zero", "\0\0\0\0\0\0\0\0"sv, 0, true},
    // Readers take the little-endian copy, as most images are read.
    {"big-endian copy differs", "\x78\x56\x34\x12\x12\x34\x56\x79"sv, 0x12345678, false},
    {"big-endian copy in the wrong order", "\x01\x00\x00\x00\x01\x00\x00\x00"sv, 1, false},
};

TEST(field_both_orders, ThirtyTwoBits) {
    for (const auto &c : both32_cases) {
        const std::span<const unsigned char> h(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(kestrum::both32(h, {0, 8}), c.want) << c.what;
        EXPECT_EQ(kestrum::both_copies_agree(h, {0, 8}), c.agree) << c.what;
    }
}

// The 16-bit pair takes offsets 1 to 4 and the 32-bit pair 5 to 12, so bytes 0 and 13 must still
// be zero after both stores.
TEST(field_both_orders, SixteenBitsAndStores) {
    std::array<unsigned char, 14> h{};
    kestrum::store_both16(h, {1, 4}, 0x0800);
    kestrum::store_both32(h, {5, 8}, 0x00012345);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h.data()), h.size()),
              "\0" "\x00\x08\x08\x00" "\x45\x23\x01\x00\x00\x01\x23\x45" "\0"s);
    EXPECT_EQ(kestrum::both16(h, {1, 4}), 0x0800);
    EXPECT_EQ(kestrum::both32(h, {5, 8}), 0x00012345U);
    EXPECT_TRUE(kestrum::both_copies_agree(h, {1, 4}));
    EXPECT_TRUE(kestrum::both_copies_agree(h, {5, 8}));
    // Offset 4 is the low byte of the big-endian copy, which now reads 0x0801 while the copy at
    // offsets 1 and 2 still reads 0x0800.
    h[4] = 1;
    EXPECT_FALSE(kestrum::both_copies_agree(h, {1, 4}));
    EXPECT_EQ(kestrum::both16(h, {1, 4}), 0x0800) << "the little-endian copy still rules";
}

TEST(field_bytes, SubspansAndMarks) {
    // The literal is split because \0 followed directly by 00 would be taken as one octal escape,
    // giving a single NUL in place of a NUL and two zeros.
    constexpr std::string_view text = "ustar\0" "00rest"sv;
    const std::span<const unsigned char, text.size()> h(reinterpret_cast<const unsigned char *>(text.data()),
                                                        text.size());
    const auto b = kestrum::field_bytes(h, {6, 2});
    EXPECT_EQ(b.size(), 2U);
    // The result is a view into the header and not a copy, so it is valid only as long as the
    // header's memory is.
    EXPECT_EQ(b.data(), h.data() + 6);
    EXPECT_TRUE(kestrum::field_equals(h, {0, 8}, "ustar\0" "00"sv));
    // This mark is also eight bytes long, so the refusal comes from the content and not from the
    // length.
    EXPECT_FALSE(kestrum::field_equals(h, {0, 8}, "ustar  \0"sv));
    EXPECT_FALSE(kestrum::field_equals(h, {0, 8}, "ustar"sv)) << "the whole field must match";
    EXPECT_TRUE(kestrum::field_begins_with(h, {0, 6}, "ustar"sv));
    EXPECT_FALSE(kestrum::field_begins_with(h, {0, 4}, "ustar"sv)) << "longer than the field";

    std::array<unsigned char, 8> w{};
    // From a writable span the subspan is writable too: out[0] is the same byte as w[2].
    const auto out = kestrum::field_bytes(std::span<unsigned char, 8>(w), {2, 3});
    out[0] = 'x';
    EXPECT_EQ(w[2], 'x');
}

// ---- format_digits ----

struct format_case {
    const char *what;
    // Size of the whole field, terminator included. With width 8 and a space after, seven places
    // remain for digits, so 0755 becomes 0000755 and a space.
    std::size_t width;
    std::uint64_t value;
    kestrum::digit_layout layout;
    std::string_view want;  // empty: the value must not fit, leaving the field as it was
};
constexpr kestrum::digit_layout ar_decimal{.base = 10, .align = kestrum::digit_align::left_space_filled};
// A terminator of NUL is a byte that gets written, unlike no terminator at all, where digits may
// fill the field. The largest 64-bit value needs 22 octal digits: 21 of them carry 63 bits and the
// leading 1 carries the last.
const format_case format_cases[] = {
    {"octal, zero-filled", 6, 0644, {.base = 8}, "000644"sv},
    {"octal zero", 3, 0, {.base = 8}, "000"sv},
    {"octal filling the field", 3, 0777, {.base = 8}, "777"sv},
    {"octal one too large", 3, 01000, {.base = 8}, ""sv},
    {"octal with a space after", 8, 0755, {.base = 8, .terminator = ' '}, "0000755 "sv},
    {"octal with a NUL after", 7, 0123, {.base = 8, .terminator = '\0'}, "000123\0"sv},
    {"the terminator takes a digit's place", 4, 01000, {.base = 8, .terminator = ' '}, ""sv},
    {"decimal, right-aligned with spaces", 6, 42, {.base = 10, .align = kestrum::digit_align::right_space_filled},
     "    42"sv},
    {"decimal, left-aligned with spaces", 10, 1234, ar_decimal, "1234      "sv},
    {"decimal, whole field", 4, 9999, ar_decimal, "9999"sv},
    {"decimal one digit too many", 4, 10000, ar_decimal, ""sv},
    {"hex lower case", 8, 0x1a2b, {.base = 16}, "00001a2b"sv},
    {"hex upper case", 8, 0xdeadbeef, {.base = 16, .upper_case = true}, "DEADBEEF"sv},
    {"hex past 32 bits", 8, 0x100000000, {.base = 16}, ""sv},
    {"largest value in octal", 22, std::numeric_limits<std::uint64_t>::max(), {.base = 8},
     "1777777777777777777777"sv},
    {"largest value, one digit short", 21, std::numeric_limits<std::uint64_t>::max(), {.base = 8}, ""sv},
    {"empty field", 0, 0, {.base = 10}, ""sv},
    {"empty field with a terminator", 0, 0, {.base = 10, .terminator = 0}, ""sv},
};

TEST(format_digits, Table) {
    for (const auto &c : format_cases) {
        SCOPED_TRACE(c.what);
        // The filler is neither a digit nor a space nor a NUL, so a refused call that had already
        // begun to write would be seen.
        std::string field(c.width, '#');
        const bool ok = kestrum::format_digits(std::span<char>(field), c.value, c.layout);
        // An empty expectation can stand for refusal even at width 0, because zero itself needs
        // one digit.
        if (c.want.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(field, std::string(c.width, '#')) << "a value that does not fit leaves the field alone";
            continue;
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(field, c.want);
    }
}

TEST(format_digits, ReadsBackThroughTheParser) {
    const kestrum::digit_layout layouts[] = {
        {.base = 8, .terminator = ' '},
        {.base = 10, .align = kestrum::digit_align::left_space_filled},
        {.base = 10, .align = kestrum::digit_align::right_space_filled},
        {.base = 16, .upper_case = true},
    };
    // The small values sit on both sides of each base's first carry: 7 and 8, 9 and 10, 15 and 16.
    // The last is the largest std::int64_t, the type the results are compared in.
    const std::uint64_t values[] = {0, 1, 7, 8, 9, 10, 15, 16, 0777777, 99999999999ULL, 0x7fffffffffffffffULL};
    for (const auto &layout : layouts)
        for (const std::uint64_t v : values) {
            // 24 bytes hold the longest case, 21 octal digits for the last value plus the space
            // after them.
            std::array<unsigned char, 24> field{};
            ASSERT_TRUE(kestrum::format_digits(field, v, layout)) << v;
            // The parser is told only the base, so it has to get past leading spaces and stop at
            // trailing ones by itself.
            EXPECT_EQ(kestrum::parse_digits(std::span<const unsigned char>(field), {.base = layout.base}),
                      static_cast<std::int64_t>(v))
                << "base " << layout.base << " value " << v;
        }
}

TEST(format_digits, CountsDigitsAndWorksAtCompileTime) {
    // Zero counts as one digit, not none.
    static_assert(kestrum::count_digits(0, 8) == 1);
    static_assert(kestrum::count_digits(07, 8) == 1 && kestrum::count_digits(010, 8) == 2);
    static_assert(kestrum::count_digits(std::numeric_limits<std::uint64_t>::max(), 10) == 20);
    static_assert(kestrum::count_digits(std::numeric_limits<std::uint64_t>::max(), 16) == 16);
    // A lambda called on the spot gives the assertion a local array to write into; 0x2a in four
    // places ends in 2 and a.
    static_assert([] {
        std::array<unsigned char, 4> f{};
        return kestrum::format_digits(f, 0x2a, {.base = 16}) && f[2] == '2' && f[3] == 'a';
    }());
    // No base is passed, so F is 15 even to a caller reading octal, who must compare the result
    // with the base.
    static_assert(kestrum::digit_value('7') == 7 && kestrum::digit_value('F') == 15 &&
                  kestrum::digit_value('g') == -1);
}

}  // namespace
