// Growth, appends, the formatter and the text conversions of archive_string.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "archive_string.h"

using namespace std::string_view_literals;

namespace {

// Goes by the stored length and not by the NUL, so embedded NULs take part in comparisons. The
// view points into the string's buffer and must not be used after a call that may move or free it.
std::string_view contents(const archive_string &s) {
    return {s.text, static_cast<std::size_t>(s.length)};
}

struct growth_case {
    std::size_t start, request, want;
};
// Below 8192 the capacity doubles, 8191 * 2 = 16382; from there a quarter is added, 8192 + 2048 =
// 10240 and 10000 + 2500 = 12500. A request larger than that step is taken exactly, and an empty
// string starts at 32.
constexpr growth_case growth[] = {
    {0, 1, 32},
    {32, 33, 64},
    {32, 100, 100},  // doubling is not enough: the request wins
    {100, 101, 200},
    {8191, 8192, 16382},
    {8192, 8193, 10240},  // from 8 KiB on, a quarter more
    {10000, 10001, 12500},
    {10000, 20000, 20000},
    {64, 10, 64},  // already large enough
};

TEST(string_growth, Policy) {
    for (const auto &g : growth) {
        SCOPED_TRACE(testing::Message() << g.start << " -> " << g.request);
        kestrum::owned_string s;
        // Start 0 stands for a string that has never allocated, so there is nothing to prepare.
        if (g.start > 0) {
            ASSERT_NE(__archive_string_ensure(&s, g.start), nullptr);
        }
        // The setup works because a first request of 32 or more is granted exactly. A row with a
        // start between 1 and 31 would stop here, as the first allocation is rounded up to 32.
        ASSERT_EQ(s.capacity, g.start);
        ASSERT_EQ(__archive_string_ensure(&s, g.request), &s);
        EXPECT_EQ(s.capacity, g.want);
    }
}

TEST(string_growth, FirstByteAllocatesThirtyTwo) {
    kestrum::owned_string s;
    __archive_strappend_char(&s, 'x');
    EXPECT_EQ(s.capacity, 32u);
    EXPECT_EQ(contents(s), "x");
    EXPECT_EQ(s.text[1], '\0');
}

TEST(string_growth, OverflowReleasesBuffer) {
    kestrum::owned_string s;
    ASSERT_NE(__archive_string_ensure(&s, 40), nullptr);
    // Only the recorded capacity is changed; the block still has 40 bytes, so nothing may be
    // appended before the failing call below.
    s.capacity = std::numeric_limits<std::size_t>::max() - 1;  // no quarter more can be expressed
    // The request must exceed the faked capacity, or the call would return early without trying to
    // grow. On failure the old text is released as well, so a caller cannot go on using what it
    // had.
    EXPECT_EQ(__archive_string_ensure(&s, std::numeric_limits<std::size_t>::max()), nullptr);
    EXPECT_EQ(s.text, nullptr);
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_EQ(s.length, 0u);
}

TEST(string_append, StrncatStopsAtLimitOrNul) {
    kestrum::owned_string s;
    __archive_strncat(&s, "abc", 2);
    EXPECT_EQ(contents(s), "ab");
    archive_string_truncate(&s);
    // The count is an upper limit: the copy ends at the NUL after three bytes, well short of 10.
    __archive_strncat(&s, "abc", 10);
    EXPECT_EQ(contents(s), "abc");
    // archive_strncpy replaces the text where __archive_strncat adds to it, and it too stops at a
    // NUL inside the limit.
    archive_strncpy(&s, "xy\0z", 4);
    EXPECT_EQ(contents(s), "xy");
}

TEST(string_append, BinaryBytesAndLongText) {
    kestrum::owned_string s;
    // This append counts bytes and copies the NUL like any other, while the text functions below
    // stop at one.
    __archive_string_append(&s, "a\0b", 3);
    EXPECT_EQ(contents(s), "a\0b"sv);
    const std::string big(20000, 'q');
    archive_string_append_text(&s, big.c_str());
    EXPECT_EQ(s.length, 20003u);
    // The closing NUL lies just past the length and is not counted in it.
    EXPECT_EQ(s.text[s.length], '\0');
    archive_string_assign_text(&s, "new");
    EXPECT_EQ(contents(s), "new");
}

TEST(string_append, CopyAndConcat) {
    kestrum::owned_string dest, src, empty;
    archive_string_append_text(&dest, "abc");
    // Copying an empty source keeps the destination's buffer and makes it read as "". A
    // destination that was never written stays at a null text pointer, so text may be null after a
    // copy.
    __archive_string_copy(&dest, &empty);
    EXPECT_EQ(dest.length, 0u);
    EXPECT_EQ(dest.text[0], '\0');

    kestrum::owned_string never_written;
    __archive_string_copy(&never_written, &empty);
    EXPECT_EQ(never_written.text, nullptr);

    archive_string_append_text(&dest, "abc");
    __archive_string_concat(&dest, &empty);
    EXPECT_EQ(contents(dest), "abc");

    archive_string_append_text(&src, "de");
    __archive_string_copy(&dest, &src);
    EXPECT_EQ(contents(dest), "de");
    __archive_string_concat(&dest, &src);
    EXPECT_EQ(contents(dest), "dede");
}

TEST(string_append, ConcatToItselfAcrossGrowth) {
    kestrum::owned_string s;
    // 31 characters and the NUL use up the 32 bytes, so the concat must grow the very buffer it
    // reads from. A source pointer taken before that growth could be left pointing at released
    // memory.
    archive_string_append_text(&s, std::string(31, 'z').c_str());  // fills the first 32 bytes
    __archive_string_concat(&s, &s);
    EXPECT_EQ(contents(s), std::string(62, 'z'));
}

TEST(string_append, FreeZeroes) {
    // A plain archive_string is used because the test releases it by hand; afterwards it must look
    // like a fresh one.
    archive_string s{};
    archive_string_append_text(&s, "abc");
    __archive_string_free(&s);
    EXPECT_EQ(s.text, nullptr);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.capacity, 0u);
}

// No format attribute here, so formats the compiler would reject can be exercised.
std::string format(const char *fmt, ...) {
    kestrum::owned_string s;
    va_list ap;
    va_start(ap, fmt);
    __archive_string_vsprintf(&s, fmt, ap);
    va_end(ap);
    // The text is copied into the result because s gives up its buffer when the function returns.
    return std::string(contents(s));
}

TEST(string_sprintf, Conversions) {
    // The smallest 64-bit integer has no positive counterpart, so its digits cannot be had by
    // plain negation. 1 << 40 has only zeros in its low 32 bits, so a lost l would print 0. An
    // unknown conversion is copied with its percent sign.
    const struct {
        std::string got;
        std::string_view want;
    } cases[] = {
        {format("%d", -5), "-5"},
        {format("%d", 0), "0"},
        {format("%jd", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {format("%ld", std::int64_t{1} << 40), "1099511627776"},
        {format("%u", 4294967295u), "4294967295"},
        {format("%ju", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {format("%o", 8u), "10"},
        {format("%jo", std::uint64_t{0777}), "777"},
        {format("%x", 0xbeefu), "beef"},
        {format("%X", 255u), "ff"},  // lowercase digits for both letters
        {format("%lx", std::uint64_t{0xDEADBEEF12}), "deadbeef12"},
        {format("%c%c", 'o', 'k'), "ok"},
        {format("%s/%s", "dir", "file"), "dir/file"},
        {format("100%%"), "100%"},
        {format("%q"), "%q"},
        {format("%5d", 7), "%5d"},  // no widths: copied byte for byte
        {format("%jq"), "%jq"},
        {format("end%"), "end%"},
        {format("%d%%%s", 7, "x"), "7%x"},
        {format(""), ""},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(string_sprintf, AppendsToExistingText) {
    kestrum::owned_string s;
    archive_string_append_text(&s, "x");
    __archive_string_sprintf(&s, "%d-%s", 42, "y");
    EXPECT_EQ(contents(s), "x42-y");
    // The result needs six bytes with its NUL, and the first append left 32, so the larger
    // capacity comes from the formatter reserving room up front.
    EXPECT_GE(s.capacity, 64u);
}

// Even when no byte is added, the formatter leaves a buffer with a NUL, so the text can be read as
// a C string.
TEST(string_sprintf, EmptyFormatLeavesReadableText) {
    kestrum::owned_string s;
    __archive_string_sprintf(&s, "%s", "");
    ASSERT_NE(s.text, nullptr);
    EXPECT_STREQ(s.text, "");
}

std::string hex(const archive_string &s) {
    std::string out;
    // The loop variable must be unsigned: as a negative char, 0xE2 shifted right would index
    // before the digits, where here it gives 14 and then 2.
    for (unsigned char c : contents(s)) {
        constexpr char digits[] = "0123456789ABCDEF";
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(string_utf8, WideToUtf8) {
    // 0x20AC splits into 2, 0x02 and 0x2C, giving E2 82 AC. The pair D800 DC00 combines to
    // 0x10000. 0x1FFFFF is the most that the 21 payload bits of a four-byte form can hold, and the
    // row needs a wchar_t wider than 16 bits.
    const struct {
        std::wstring wide;
        std::string_view want;
    } cases[] = {
        {L"A", "41"},
        {{wchar_t(0xE9)}, "C3 A9"},
        {{wchar_t(0x20AC)}, "E2 82 AC"},
        {{wchar_t(0xD800), wchar_t(0xDC00)}, "F0 90 80 80"},  // a surrogate pair is one code point
        {{wchar_t(0xDC00)}, "ED B0 80"},                       // a lone surrogate is encoded as it is
        {{wchar_t(0xD800), L'a'}, "ED A0 80 61"},
        {{wchar_t(0x1FFFFF)}, "F7 BF BF BF"},
    };
    for (const auto &c : cases) {
        kestrum::owned_string s;
        EXPECT_EQ(__archive_strappend_w_utf8(&s, c.wide.c_str()), &s);
        EXPECT_EQ(hex(s), c.want);
    }
}

TEST(string_utf8, TooLargeBecomesQuestionMarkAndFails) {
    kestrum::owned_string s;
    // One past the four-byte limit. The conversion carries on to the b and reports the failure
    // only through its result, so a null return does not mean that the string is unchanged.
    const wchar_t w[] = {L'a', wchar_t(0x200000), L'b', 0};
    EXPECT_EQ(__archive_strappend_w_utf8(&s, w), nullptr);
    EXPECT_EQ(contents(s), "a?b");
}

TEST(string_utf8, LongTextCrossesWorkArea) {
    kestrum::owned_string s;
    archive_string_append_text(&s, ">");
    const std::wstring w(300, wchar_t(0x20AC));  // 900 bytes, several flushes
    ASSERT_EQ(__archive_strappend_w_utf8(&s, w.c_str()), &s);
    ASSERT_EQ(s.length, 901u);
    // Starts after the ">" and steps by whole characters, so one that was split or lost at a flush
    // shows up at its offset.
    for (std::size_t i = 1; i < s.length; i += 3)
        ASSERT_EQ(std::string_view(s.text + i, 3), "\xE2\x82\xAC"sv) << i;
}

// The decoded text comes from the C allocator and belongs to the caller, so it needs free and not
// delete.
struct free_wide {
    void operator()(wchar_t *w) const { std::free(w); }
};

TEST(string_utf8, Utf8ToWide) {
    // C3 A9 decodes as (3 << 6) + 0x29 = 0xE9. Any malformed byte fails the whole text: "x\xC3"
    // gives null and not the "x" before it. The literal before "b" is split because the hex escape
    // would otherwise swallow that letter.
    const struct {
        std::string_view bytes;
        bool ok;
        std::wstring want;
    } cases[] = {
        {"\xC3\xA9", true, {wchar_t(0xE9)}},
        {"a\xE2\x82\xAC" "b", true, {L'a', wchar_t(0x20AC), L'b'}},
        {"\xF0\x90\x80\x80", true, {wchar_t(0x10000)}},
        {"", true, {}},
        {"ab\0cd"sv, true, L"ab"},  // decoding ends at a NUL
        {"\xC3\x41", false, {}},    // bad continuation byte
        {"x\xC3", false, {}},       // cut by the end of the text
        {"\xFF", false, {}},
        {"\x80", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        kestrum::owned_string s;
        __archive_string_append(&s, c.bytes.data(), c.bytes.size());
        std::unique_ptr<wchar_t, free_wide> w(__archive_string_utf8_w(&s));
        if (!c.ok) {
            EXPECT_EQ(w, nullptr);
            continue;
        }
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(std::wstring(w.get()), c.want);
    }
}

TEST(string_utf8, NeverWrittenStringDecodesEmpty) {
    kestrum::owned_string s;
    std::unique_ptr<wchar_t, free_wide> w(__archive_string_utf8_w(&s));
    // Empty text yields an allocated empty string, which keeps null free to mean failure.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w.get()[0], L'\0');
}

// Switches LC_CTYPE for one test and puts the old one back.
struct ctype_locale {
    // Must stay declared before ok: members are initialised in declaration order, and the old name
    // has to be read before the switch. It is held as a copy because a later setlocale call may
    // overwrite the returned text.
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    bool ok;
    explicit ctype_locale(const char *name) : ok(std::setlocale(LC_CTYPE, name) != nullptr) {}
    // Runs on early exits through a skip or a failed ASSERT too, which matters because the locale
    // is shared by the whole process.
    ~ctype_locale() { std::setlocale(LC_CTYPE, saved.c_str()); }
};

TEST(string_mbs, Utf8Locale) {
    ctype_locale loc("C.UTF-8");
    if (!loc.ok) GTEST_SKIP() << "no C.UTF-8 locale";
    kestrum::owned_string s;
    archive_string_append_text(&s, "p:");
    const std::wstring w = L"a" + std::wstring(1, wchar_t(0xE9)) + std::wstring(200, wchar_t(0x20AC));
    ASSERT_EQ(__archive_strappend_w_mbs(&s, w.c_str()), &s);
    // "p:" is 2 bytes, a is 1, 0xE9 takes 2 and the 200 characters of three bytes take 600.
    EXPECT_EQ(s.length, 2u + 1 + 2 + 600);
    EXPECT_EQ(std::string_view(s.text, 5), "p:a\xC3\xA9"sv);
    EXPECT_EQ(std::string_view(s.text + s.length - 3, 3), "\xE2\x82\xAC"sv);
}

TEST(string_mbs, CLocaleHasNoFormForNonAscii) {
    ctype_locale loc("C");
    ASSERT_TRUE(loc.ok);
    kestrum::owned_string s;
    archive_string_append_text(&s, "p:");
    const wchar_t w[] = {L'a', L'b', wchar_t(0xE9), L'c', 0};
    // a and b can be converted, but nothing is added once a later character fails. This differs
    // from the UTF-8 conversion, which keeps its text with a question mark in it.
    EXPECT_EQ(__archive_strappend_w_mbs(&s, w), nullptr);
    EXPECT_EQ(contents(s), "p:") << "the pending part is dropped";

    // A failed conversion leaves the string usable, and the next one appends after the old text.
    ASSERT_EQ(__archive_strappend_w_mbs(&s, L"plain"), &s);
    EXPECT_EQ(contents(s), "p:plain");
}

}  // namespace
