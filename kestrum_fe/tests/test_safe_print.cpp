// Terminal-safe printing of names: escapes, multibyte text, long texts.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "safe_print.h"

namespace {

// Collects what one print call writes.
template <class Print>
std::string collected(Print print) {
    char *data = nullptr;
    std::size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    print(f);
    std::fclose(f);
    std::string out(data, size);
    std::free(data);
    return out;
}

// What fenn_safe_fprintf writes; a bare "%s" must come out the same through fenn_safe_fputs.
std::string safe_printed(const char *fmt, const std::string &arg) {
    const std::string out = collected([&](FILE *f) { fenn_safe_fprintf(f, fmt, arg.c_str()); });
    if (std::string(fmt) == "%s") {
        EXPECT_EQ(collected([&](FILE *f) { fenn_safe_fputs(arg.c_str(), f); }), out);
    }
    return out;
}

TEST(SafeFprintf, EscapesWhatIsNotPrintable) {
    std::setlocale(LC_ALL, "C");
    const std::string long_plain(300, 'a');
    struct escape_case {
        std::string text, want;
    };
    const escape_case cases[] = {
        {"plain name", "plain name"},
        {"a\tb", "a\\tb"},
        {"\x01", "\\001"},
        {"back\\slash", "back\\\\slash"},
        {"\a\b\n\v\f\r", "\\a\\b\\n\\v\\f\\r"},
        {"\x1b[2J\x7f", "\\033[2J\\177"},  // terminal control sequences are defused
        {long_plain + "\t", long_plain + "\\t"},  // longer than the first formatting buffer
        {std::string(250, '\x02'), [] {        // crosses the output flush several times
             std::string s;
             for (int i = 0; i < 250; ++i) s += "\\002";
             return s;
         }()},
    };
    for (const escape_case &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(safe_printed("%s", c.text), c.want);
    }
    EXPECT_EQ(safe_printed("x %s\n", "f"), "x f\\n");  // the format's own text is escaped too
}

TEST(SafeFprintf, MultibyteTextAndInvalidBytes) {
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_EQ(safe_printed("%s", "caf\xc3\xa9"), "caf\xc3\xa9");
    // After the first byte that does not decode, everything is escaped byte by byte.
    EXPECT_EQ(safe_printed("%s", "a\xff" "b\xc3\xa9"), "a\\377b\\303\\251");
    // A backslash is escaped in any locale; a C1 control character escapes all its bytes.
    EXPECT_EQ(safe_printed("%s", "\xc3\xa9\\\xc2\x85"), "\xc3\xa9" "\\\\" "\\302\\205");
    std::setlocale(LC_ALL, "C");
}

TEST(ExpandChar, StoresEscapeLengths) {
    char buf[8];
    EXPECT_EQ(fenn_expand_char(buf, 0, 'a'), 1u);
    EXPECT_EQ(fenn_expand_char(buf, 1, '\t'), 2u);
    EXPECT_EQ(fenn_expand_char(buf, 3, 0xff), 4u);
    EXPECT_EQ(std::string(buf, 7), "a\\t\\377");
}

TEST(PrintableName, MatchesWhatIsPrinted) {
    std::setlocale(LC_ALL, "C");
    const std::string texts[] = {"", "plain", "tab\there", "\x1b]0;title\x07", std::string(600, '\x01')};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fenn_printable_name(text.c_str()), safe_printed("%s", text));
    }
}

}  // namespace
