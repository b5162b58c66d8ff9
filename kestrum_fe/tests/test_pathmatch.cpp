#include <gtest/gtest.h>

#include <string>

#include "pathmatch.h"

namespace {

constexpr int ANCHORED = 0;
constexpr int START = PATHMATCH_UNANCHORED_START;
constexpr int END = PATHMATCH_UNANCHORED_END;
constexpr int BOTH = START | END;  // how exclusions are tested

struct match_case {
    const char *pattern;
    const char *path;
    int flags;
    int want;
};

constexpr match_case cases[] = {
    // Empty patterns and paths.
    {"", "", ANCHORED, 1},
    {"", "a", BOTH, 0},
    {nullptr, nullptr, ANCHORED, 1},
    {"a", "", BOTH, 0},
    {"*", "", ANCHORED, 1},
    // Stars and question marks cross "/".
    {"*", "abc", ANCHORED, 1},
    {"*", "a/b/c", ANCHORED, 1},
    {"a*c", "abbbc", ANCHORED, 1},
    {"a*c", "a/b/c", ANCHORED, 1},
    {"a*c", "abcd", ANCHORED, 0},
    {"a**c", "ac", ANCHORED, 1},  // a run of stars is one star, and it may match nothing
    {"a*", "a", ANCHORED, 1},
    {"*.o", "dir/sub/b.o", ANCHORED, 1},
    {"*.o", "b.c", ANCHORED, 0},
    {"a?c", "abc", ANCHORED, 1},
    {"a?c", "a/c", ANCHORED, 1},
    {"a?", "a", ANCHORED, 0},
    // Bracket lists.
    {"[a-c]x", "bx", ANCHORED, 1},
    {"[a-c]x", "dx", ANCHORED, 0},
    {"[!a-c]x", "bx", ANCHORED, 0},
    {"[!a-c]x", "dx", ANCHORED, 1},
    {"[abc]", "c", ANCHORED, 1},
    {"[a-]", "-", ANCHORED, 1},   // a trailing "-" is a member
    {"[-a]", "-", ANCHORED, 1},   // so is a leading one
    {"[a-c-e]", "-", ANCHORED, 1},  // and one right after a range
    {"[a-c-e]", "d", ANCHORED, 0},
    {"[a\\]]", "]", ANCHORED, 1},   // an escaped "]" does not close the list
    {"[\\!a]", "!", ANCHORED, 1},
    {"[a-\\z]", "m", ANCHORED, 1},  // an escaped range end
    {"[]", "]", ANCHORED, 0},       // the empty list matches nothing
    {"[]a", "a", ANCHORED, 0},
    {"[!a]", "", ANCHORED, 0},      // the end of the path is no character
    {"a[!b]", "a", ANCHORED, 0},
    {"[ab", "[ab", ANCHORED, 1},    // unterminated: a literal "["
    {"[ab", "a", ANCHORED, 0},
    {"[\xe9]", "\xe9", ANCHORED, 1},  // bytes above 127
    {"[\x80-\xff]", "\xe9", ANCHORED, 1},
    // Backslash escapes.
    {"\\*", "*", ANCHORED, 1},
    {"\\*", "a", ANCHORED, 0},
    {"a\\?", "a?", ANCHORED, 1},
    {"a\\", "a\\", ANCHORED, 1},    // a final backslash stands for itself
    // "/" and "." components.
    {"a/b", "a//b", ANCHORED, 1},
    {"a/b", "a/./b", ANCHORED, 1},
    {"a//b", "a/b", ANCHORED, 1},
    {"a/b", "ab", ANCHORED, 0},
    {"./a", "a", ANCHORED, 1},
    {"a", "./a", ANCHORED, 1},
    {"a", "././a", ANCHORED, 1},
    {"a", "a/", ANCHORED, 1},      // trailing slashes and dots vanish
    {"a", "a/./", ANCHORED, 1},
    {"a/", "a", ANCHORED, 1},
    {"a", "a/b", ANCHORED, 0},
    {"/a", "a", ANCHORED, 0},      // an absolute pattern wants an absolute path
    {"/a", "/a", ANCHORED, 1},
    {"/a", "//a", ANCHORED, 1},
    {"a", "/a", ANCHORED, 0},
    {"*a", "/a", ANCHORED, 1},     // a leading star also drops the path's leading "/"
    // Unanchored end: a leading part of the path up to a "/".
    {"dir", "dir/file", END, 1},
    {"dir", "dir", END, 1},
    {"dir", "dir/", END, 1},
    {"dir", "./dir/file", END, 1},
    {"dir", "xdir", END, 0},
    {"dir", "a/dir", END, 0},
    {"dir", "dirx/file", END, 0},
    {"dir/sub", "dir/sub/file", END, 1},
    {"dir/", "dir/file", END, 1},
    {"a$", "a", END, 1},
    {"a$", "a/", END, 1},
    {"a$", "a/b", END, 0},
    {"a$", "a$", ANCHORED, 1},     // without the flag "$" is ordinary
    {"a$b", "a$b", END, 1},
    // Unanchored start: from any component.
    {"sub", "dir/sub", START, 1},
    {"sub", "dir/subway", START, 0},
    {"sub", "dirsub", START, 0},
    {"sub", "dir/sub/file", BOTH, 1},
    {"sub", "dir/sub/file", START, 0},
    {"b/c", "a/b/c", START, 1},
    {"^sub", "dir/sub", BOTH, 0},  // "^" pins the pattern to the start
    {"^sub", "sub/file", BOTH, 1},
    {"*.o", "a.o", BOTH, 1},
};

TEST(PathMatch, Table) {
    for (const auto &c : cases)
        EXPECT_EQ(fenn_pathmatch(c.pattern, c.path, c.flags), c.want)
            << "pattern \"" << (c.pattern ? c.pattern : "(null)") << "\" path \""
            << (c.path ? c.path : "(null)") << "\" flags " << c.flags;
}

// Names far longer than any buffer: nothing is read past either text, and a star followed by
// more pattern stays cheap on a name with no component boundaries to hold on to.
TEST(PathMatch, LongNames) {
    const std::string flat(200000, 'a');
    std::string deep;
    for (int i = 0; i < 50000; ++i) deep += "d/";
    const struct {
        std::string pattern, path;
        int flags, want;
    } long_cases[] = {
        {"*.o", flat + ".o", BOTH, 1},
        {"*.c", flat + ".o", BOTH, 0},
        {"*a.o", deep + "a.o", BOTH, 1},
        {"a.o", deep + "a.o", BOTH, 1},   // unanchored start: the last of many components
        {"^a.o", deep + "a.o", BOTH, 0},
        {"d/*/x", deep, END, 0},
        {flat, flat, ANCHORED, 1},
        {flat + "b", flat, ANCHORED, 0},
        {"[" + flat, "[" + flat, ANCHORED, 1},  // unterminated class, read to the end only
        {"[!" + flat, "[!" + flat + "a", ANCHORED, 0},
    };
    for (const auto &c : long_cases)
        EXPECT_EQ(fenn_pathmatch(c.pattern.c_str(), c.path.c_str(), c.flags), c.want)
            << "pattern of " << c.pattern.size() << " bytes starting \"" << c.pattern.substr(0, 8)
            << "\", path of " << c.path.size() << " bytes, flags " << c.flags;
}

}  // namespace
