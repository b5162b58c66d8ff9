// -s rules: parsing, application order, expansions and flags.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "err.h"
#include "ostrel.h"

namespace {

struct subst_case {
    std::vector<const char *> rules;
    const char *name;
    int symlink_only;
    int want;               // 1 rewritten, 0 untouched, -1 refused
    const char *want_name;  // when want is 1
};

TEST(Substitution, AppliesRulesInOrder) {
    const subst_case cases[] = {
        {{"/a/b/"}, "xay", 0, 1, "xby"},
        {{"/a/b/"}, "xyz", 0, 0, nullptr},
        {{",^,pre/,"}, "f", 0, 1, "pre/f"},              // any delimiter
        {{"|/usr|/opt|"}, "/usr/bin", 0, 1, "/opt/bin"},
        {{"/b/[~]/"}, "abc", 0, 1, "a[b]c"},              // ~ is the whole match
        {{"/\\(a\\)\\(b\\)/\\2\\1/"}, "abc", 0, 1, "bac"},
        {{"/\\(x\\)*a/[\\1]/"}, "a", 0, 1, "[]"},          // a group that took no part is empty
        {{"/a/\\2/"}, "abc", 0, -1, nullptr},             // no such group
        {{"/x/\\\\y/"}, "x", 0, 1, "\\y"},                // \\ is one backslash
        {{"/x/\\~/"}, "x", 0, 1, "~"},
        {{"/x/\\n/"}, "x", 0, 1, "\\n"},                  // other escapes stay as written
        {{"/x/&/"}, "x", 0, 1, "&"},                      // & has no special meaning
        {{"/.*//"}, "abc", 0, 1, ""},                     // emptied: the caller skips it
        // Each rule applies at most once; g lets the next rules go on after its match.
        {{"/a/A/"}, "aaa", 0, 1, "Aaa"},
        {{"/a/A/g"}, "aaa", 0, 1, "Aaa"},
        {{"/a/1/g", "/b/2/"}, "ab", 0, 1, "12"},
        {{"/a/1/", "/b/2/"}, "ab", 0, 1, "1b"},
        {{"/b/2/", "/a/1/"}, "ab", 0, 1, "a2"},
        {{"/a/1/g", "/a/2/"}, "ab", 0, 1, "1b"},          // the second rule sees only "b"
        // Link targets see only the rules marked s.
        {{"/a/b/"}, "a", 1, 0, nullptr},
        {{"/a/b/", "/c/d/S"}, "ac", 1, 1, "ad"},
        {{"/a/b/gs", "/c/d/"}, "ac", 1, 1, "bc"},
    };
    for (const subst_case &c : cases) {
        std::string shown;
        for (const char *r : c.rules) shown += std::string(" -s ") + r;
        SCOPED_TRACE(shown + " on " + c.name + (c.symlink_only ? " (link)" : ""));
        ostrel t{};
        for (const char *r : c.rules) add_substitution(&t, r);
        ostrel_owned_text result;
        EXPECT_EQ(apply_substitution(&t, c.name, &result, c.symlink_only), c.want);
        if (c.want == 1) {
            ASSERT_TRUE(result);
            EXPECT_STREQ(result.get(), c.want_name);
        } else {
            EXPECT_FALSE(result);
        }
        cleanup_substitution(&t);
        EXPECT_FALSE(t.substitutions);
    }
}

TEST(Substitution, NoRulesLeaveNamesAlone) {
    ostrel t{};
    ostrel_owned_text result;
    EXPECT_EQ(apply_substitution(&t, "abc", &result, 0), 0);
    EXPECT_FALSE(result);
}

TEST(Substitution, PrintFlagReportsTheRewrite) {
    ostrel t{};
    add_substitution(&t, "/a/b/p");
    add_substitution(&t, "/q/r/");
    ostrel_owned_text result;
    testing::internal::CaptureStderr();
    EXPECT_EQ(apply_substitution(&t, "xa", &result, 0), 1);
    EXPECT_EQ(apply_substitution(&t, "q", &result, 0), 1);  // no p: silent
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "xa >> xb\n");
}

TEST(Substitution, FlagsInAnyCase) {
    ostrel t{};
    add_substitution(&t, "/a/b/GPS");
    ostrel_owned_text result;
    testing::internal::CaptureStderr();
    EXPECT_EQ(apply_substitution(&t, "a", &result, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a >> b\n");
}

TEST(SubstitutionDeathTest, BadRulesAreFatal) {
    fenn_progname = "ostrel";
    const std::pair<const char *, const char *> cases[] = {
        {"", "ostrel: Empty replacement string"},
        {"/a", "ostrel: Invalid replacement string"},
        {"/a/b", "ostrel: Invalid replacement string"},
        {"/a/b/x", "ostrel: Invalid replacement flag x"},
        {"/a\\{1/x/", "ostrel: Invalid regular expression: .+"},
    };
    for (const auto &[rule, message] : cases) {
        SCOPED_TRACE(rule);
        EXPECT_EXIT(
            {
                ostrel t{};
                add_substitution(&t, rule);
            },
            ::testing::ExitedWithCode(1), message);
    }
}

}  // namespace
