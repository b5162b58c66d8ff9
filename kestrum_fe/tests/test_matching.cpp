/*
 * Checks which paths the include and exclude patterns let through, and how inclusions that matched
 * nothing are counted and reported. Tests add patterns through the fixture's pointer, directly or
 * from files, then ask about paths; 0 means the path is taken and 1 that it is left out. A path
 * that is taken can raise the match count of an inclusion, so the order of the queries matters in
 * the tests that read those counts.
 */
#include <gtest/gtest.h>

#include <string>

#include "err.h"
#include "fe_test_support.h"
#include "matching.h"

using namespace std::string_literals;

namespace {

class Matching : public ::testing::Test {
protected:
    void SetUp() override { fenn_progname = "ostrel"; }
    void TearDown() override {
        // Also runs after a test that cleaned up itself, so cleanup has to accept the null pointer
        // it left.
        fenn_cleanup_exclusions(&m);
        fenn_progname = nullptr;
    }
    int excluded(const char *path) { return fenn_excluded(&m, path); }
    struct fenn_matching *m = nullptr;
};

TEST_F(Matching, EmptyMatcherTakesEverything) {
    EXPECT_EQ(excluded("anything"), 0);
    EXPECT_EQ(fenn_unmatched_inclusions(&m), 0);
    EXPECT_EQ(fenn_unmatched_inclusions_warn(&m, "Not found in archive"), 0);
    fenn_cleanup_exclusions(&m);
    EXPECT_EQ(m, nullptr);
}

TEST_F(Matching, Exclusions) {
    ASSERT_EQ(fenn_exclude(&m, "*.o"), 0);
    ASSERT_EQ(fenn_exclude(&m, "sub"), 0);
    ASSERT_EQ(fenn_exclude(&m, "^top"), 0);
    // Exclusions match whole components at any depth and cover what lies beneath: "sub" drops
    // dir/sub/file but not dir/subway. The "^" pins top to the start, so dir/top stays.
    const struct { const char *path; int want; } cases[] = {
        {"a.o", 1}, {"dir/sub/b.o", 1}, {"a.c", 0},
        {"dir/sub", 1}, {"dir/sub/file", 1}, {"dir/subway", 0},
        {"top/file", 1}, {"dir/top", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(excluded(c.path), c.want) << c.path;
    EXPECT_EQ(m->exclusion_count, 3);
    EXPECT_EQ(fenn_unmatched_inclusions(&m), 0);  // exclusions never count as unmatched
}

TEST_F(Matching, InclusionsAndExclusionsTogether) {
    fenn_include(&m, "dir/");
    fenn_exclude(&m, "*.o");
    EXPECT_STREQ(m->inclusions->pattern, "dir");  // one trailing "/" is dropped
    EXPECT_EQ(fenn_unmatched_inclusions(&m), 1);
    EXPECT_EQ(excluded("dir/a.o"), 1);    // exclusion wins and uses no inclusion
    EXPECT_EQ(fenn_unmatched_inclusions(&m), 1);
    EXPECT_EQ(excluded("xdir"), 1);       // not named
    // Inclusions start at the front of the path, unlike exclusions, so dir does not match here.
    EXPECT_EQ(excluded("a/dir"), 1);
    EXPECT_EQ(excluded("./dir/a.c"), 0);
    EXPECT_EQ(fenn_unmatched_inclusions(&m), 0);
    EXPECT_EQ(excluded("dir"), 0);
    EXPECT_EQ(excluded("dir/"), 0);
    // ./dir/a.c, dir and dir/ each added one; the excluded or unnamed paths added none.
    EXPECT_EQ(m->inclusions->match_count, 3);
}

TEST_F(Matching, RepeatedInclusionsAreUsedNewestFirst) {
    fenn_include(&m, "a");
    fenn_include(&m, "a");
    struct fenn_pattern *newer = m->inclusions, *older = newer->next;
    EXPECT_EQ(excluded("a"), 0);
    EXPECT_EQ(newer->match_count, 1);
    EXPECT_EQ(older->match_count, 0);
    // The newer copy already has a match, so this one goes to the older copy, still unused; that
    // way neither repeat is reported as unmatched.
    EXPECT_EQ(excluded("a"), 0);
    EXPECT_EQ(older->match_count, 1);
    EXPECT_EQ(excluded("a/b"), 0);        // both used: the oldest takes the extra count
    EXPECT_EQ(older->match_count, 2);
    EXPECT_EQ(newer->match_count, 1);
    stderr_capture cap;
    EXPECT_EQ(fenn_unmatched_inclusions_warn(&m, "Not found in archive"), 0);
    EXPECT_EQ(cap.text(), "");
}

TEST_F(Matching, UnmatchedInclusionsAreReported) {
    fenn_include(&m, "x");
    fenn_include(&m, "y");
    fenn_include(&m, "z");
    EXPECT_EQ(excluded("y/file"), 0);
    EXPECT_EQ(excluded("w"), 1);
    EXPECT_EQ(fenn_unmatched_inclusions(&m), 2);
    stderr_capture cap;
    EXPECT_EQ(fenn_unmatched_inclusions_warn(&m, "Not found in archive"), 2);
    EXPECT_EQ(cap.text(), "ostrel: z: Not found in archive\nostrel: x: Not found in archive\n");
}

TEST_F(Matching, PatternFiles) {
    test_kit::scratch_dir dir("kestrum_fe");
    // Three patterns come out: *.o without its CR, tmp without its slash, and #keep, since "#"
    // starts no comment. The blank line gives none.
    ASSERT_EQ(fenn_exclude_from_file(&m, dir.new_file("*.o\r\n\ntmp/\n#keep").c_str()), 0);
    EXPECT_EQ(m->exclusion_count, 3);
    EXPECT_EQ(excluded("src/a.o"), 1);
    EXPECT_EQ(excluded("tmp"), 1);
    EXPECT_EQ(excluded("a/tmp/x"), 1);
    EXPECT_EQ(excluded("#keep"), 1);
    EXPECT_EQ(excluded("a.c"), 0);

    ASSERT_EQ(fenn_include_from_file(&m, dir.new_file("a b\0c/\0"s).c_str(), 1), 0);
    EXPECT_EQ(m->inclusion_count, 2);
    EXPECT_EQ(excluded("c/d"), 0);
    EXPECT_EQ(excluded("a b"), 0);
    EXPECT_EQ(excluded("a"), 1);
    EXPECT_EQ(fenn_unmatched_inclusions(&m), 0);

    EXPECT_EXIT(fenn_exclude_from_file(&m, "/nonexistent/x"), ::testing::ExitedWithCode(1),
                "^ostrel: Couldn't open /nonexistent/x: No such file or directory\n$");
}

TEST_F(Matching, EmptyPatternMatchesOnlyTheEmptyPath) {
    fenn_include(&m, "/");  // becomes empty once its slash is dropped
    EXPECT_STREQ(m->inclusions->pattern, "");
    // An empty inclusion must not act as a leading part of other paths.
    EXPECT_EQ(excluded("a"), 1);
    EXPECT_EQ(excluded(""), 0);
}

}  // namespace
