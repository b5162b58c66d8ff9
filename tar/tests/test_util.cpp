// Name rewriting, deferred directory changes and the small helpers of ostrel.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "archive_entry.h"
#include "err.h"
#include "ostrel.h"

using namespace std::string_literals;

namespace {

// Calls the helpers directly in the test process and checks what they leave behind: the edited
// archive entry, the text on stderr and the fields of the ostrel state. The name tests build an
// entry with make_entry, run edit_pathname on it under captured stderr and read the names back
// through text_or_null. The directory tests queue changes with set_chdir, and do_chdir then
// carries them out for real. Because the working directory, the signal action and fenn_progname
// belong to the whole process, the tests that change the first two put them back.
struct entry_deleter {
    void operator()(archive_entry *e) const noexcept { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

// Builds an entry owned by the returned pointer. The copy setters duplicate their text, so the
// arguments need not outlive the call. A link argument left null is never set, and its getter then
// yields null, which the tables expect for entries without a link.
entry_ptr make_entry(const char *path, const char *hardlink = nullptr,
                     const char *symlink = nullptr) {
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), path);
    if (hardlink != nullptr) archive_entry_copy_hardlink(e.get(), hardlink);
    if (symlink != nullptr) archive_entry_copy_symlink(e.get(), symlink);
    return e;
}

std::string text_or_null(const char *s) { return s != nullptr ? s : "(null)"; }

// The captured stderr is compared whole, so these texts carry the program name prefix and the
// newline, and one extra or missing message fails the case.
const std::string slash_warning = "ostrel: Removing leading '/' from member names\n";
const std::string backslash_warning = "ostrel: Removing leading '\\' from member names\n";
const std::string drive_warning = "ostrel: Removing leading drive letter from member names\n";

struct edit_case {
    const char *name;
    const char *hardlink;  // null: none
    int strip;
    bool absolute;         // -P
    char mode;
    // True when edit_pathname must return 0. For a skipped entry the wanted names stay null and
    // are not looked at.
    bool keep;
    const char *want_name;
    const char *want_hardlink;
    std::string want_err;
};

class EditPathname : public ::testing::Test {
protected:
    // Messages begin with this name, and the expected texts are spelled with it.
    void SetUp() override { fenn_progname = "ostrel"; }
};

TEST_F(EditPathname, PrefixesStrippingAndLinks) {
    // Besides drive letters, a leading run holding ".." or a "//?/" style prefix also earns the
    // drive warning. Stripping counts the empty element before a leading "/": with 2 components
    // "/a/b/c" loses "" and "a" and leaves "b/c", and as no slash is left in front, no warning
    // appears.
    const edit_case cases[] = {
        {"a/b", nullptr, 0, false, 'x', true, "a/b", nullptr, ""},
        {"/etc/passwd", nullptr, 0, false, 'x', true, "etc/passwd", nullptr, slash_warning},
        {"///a", nullptr, 0, false, 'x', true, "a", nullptr, slash_warning},
        {"/", nullptr, 0, false, 'x', true, ".", nullptr, slash_warning},
        {"\\a", nullptr, 0, false, 'x', true, "a", nullptr, backslash_warning},
        {"/../../x", nullptr, 0, false, 'x', true, "x", nullptr, drive_warning},
        {"C:\\dir", nullptr, 0, false, 'x', true, "dir", nullptr, drive_warning},
        {"c:", nullptr, 0, false, 'x', true, ".", nullptr, drive_warning},
        {"//?/UNC/server/share", nullptr, 0, false, 'x', true, "server/share", nullptr, drive_warning},
        {"\\\\.\\D:\\x", nullptr, 0, false, 'x', true, "x", nullptr, drive_warning},
        {"/C:/x", nullptr, 0, false, 'x', true, "x", nullptr, drive_warning},  // repeated until stable
        // ".." inside a relative name is left for the disk writer, which refuses it.
        {"../x", nullptr, 0, false, 'x', true, "../x", nullptr, ""},
        {"a/../../x", nullptr, 0, false, 'x', true, "a/../../x", nullptr, ""},
        {"..a/b", nullptr, 0, false, 'x', true, "..a/b", nullptr, ""},
        // -P keeps names absolute, only collapsing a run of leading slashes.
        {"//a", nullptr, 0, true, 'x', true, "/a", nullptr, ""},
        {"/a", nullptr, 0, true, 'x', true, "/a", nullptr, ""},
        {"C:x", nullptr, 0, true, 'x', true, "C:x", nullptr, ""},
        // --strip-components
        {"a/b", nullptr, 1, false, 'x', true, "b", nullptr, ""},
        {"a//b", nullptr, 1, false, 'x', true, "b", nullptr, ""},
        {"a", nullptr, 1, false, 'x', false, nullptr, nullptr, ""},
        {"a/", nullptr, 1, false, 'x', false, nullptr, nullptr, ""},
        {"a/b/c", nullptr, 2, false, 'x', true, "c", nullptr, ""},
        {"/a/b/c", nullptr, 2, false, 'x', true, "b/c", nullptr, ""},  // "/" starts an empty element
        // Hard-link targets get the same editing as names.
        {"/x", "/etc/shadow", 0, false, 'x', true, "x", "etc/shadow", slash_warning},
        {"x", "/../etc/shadow", 0, false, 'x', true, "x", "etc/shadow", drive_warning},
        {"x", "C:/y", 0, false, 'x', true, "x", "y", drive_warning},
        {"a/x", "a/y", 1, false, 'x', true, "x", "y", ""},
        {"a/x", "y", 1, false, 'x', false, nullptr, nullptr, ""},  // target too short: skipped
        {"/x", "//y", 0, true, 'x', true, "/x", "/y", ""},
        // An extracted hard link must not reach outside through "..".
        {"x", "../../etc/passwd", 0, false, 'x', false, nullptr, nullptr,
         "ostrel: x: Hard-link target '../../etc/passwd' contains '..', skipping entry\n"},
        {"x", "a/../../y", 0, false, 'x', false, nullptr, nullptr,
         "ostrel: x: Hard-link target 'a/../../y' contains '..', skipping entry\n"},
        {"x", "..", 0, false, 'x', false, nullptr, nullptr,
         "ostrel: x: Hard-link target '..' contains '..', skipping entry\n"},
        {"x", "..y/a..", 0, false, 'x', true, "x", "..y/a..", ""},
        {"x", "../y", 0, true, 'x', true, "x", "../y", ""},  // -P allows it
        {"x", "../y", 0, false, 'c', true, "x", "../y", ""},  // archiving stores what is on disk
    };
    for (const edit_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " -> link " + text_or_null(c.hardlink));
        // The state is new for each row because warned_leading lives in it: a warning from one row
        // would silence the one expected in the next.
        ostrel t{};
        t.mode = c.mode;
        t.strip_count = c.strip;
        t.absolute_paths = c.absolute;
        entry_ptr e = make_entry(c.name, c.hardlink);
        testing::internal::CaptureStderr();
        const int skip = edit_pathname(&t, e.get());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want_err);
        EXPECT_EQ(skip == 0, c.keep);
        // Two kinds of skipped hard link are told apart by their message. "../y" style targets are
        // refused with a message and set exit status 1, while "a/x" linked to "y" with one
        // component stripped just runs out of elements and is skipped silently with status 0.
        const bool refused_link = !c.keep && c.hardlink != nullptr && !c.want_err.empty();
        EXPECT_EQ(t.exit_status, refused_link ? 1 : 0);
        // Must come before the name checks, as want_name is null for skipped rows and comparing a
        // std::string with null is undefined.
        if (!c.keep) continue;
        EXPECT_EQ(text_or_null(archive_entry_pathname(e.get())), c.want_name);
        EXPECT_EQ(text_or_null(archive_entry_hardlink(e.get())), text_or_null(c.want_hardlink));
    }
}

// One state serves three entries here. A single flag covers the different kinds of prefix: after
// "/a" has warned about the slash, "C:/c" still loses its drive letter but prints nothing.
TEST_F(EditPathname, WarnsOncePerRun) {
    ostrel t{};
    t.mode = 'x';
    testing::internal::CaptureStderr();
    for (const char *name : {"/a", "/b", "C:/c"}) {
        entry_ptr e = make_entry(name);
        EXPECT_EQ(edit_pathname(&t, e.get()), 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), slash_warning);
    EXPECT_TRUE(t.warned_leading);
}

// Stripping one component turns "d/l" into "l", while the symbolic link's target keeps its leading
// "/" and its full length. A hard-link target would have been edited along with the name.
TEST_F(EditPathname, SymlinkTargetsKeepTheirPrefix) {
    ostrel t{};
    t.mode = 'x';
    t.strip_count = 1;
    entry_ptr e = make_entry("d/l", nullptr, "/usr/lib/x");
    EXPECT_EQ(edit_pathname(&t, e.get()), 0);
    EXPECT_STREQ(archive_entry_pathname(e.get()), "l");
    EXPECT_STREQ(archive_entry_symlink(e.get()), "/usr/lib/x");
}

TEST_F(EditPathname, Substitutions) {
    struct subst_case {
        const char *rule;
        const char *name, *hardlink, *symlink;
        bool keep;
        const char *want_name, *want_hardlink, *want_symlink;
        std::string want_err;
    };
    // The rules tell members from links: "/a/b/" turns hard-link target "ya" into "yb" but leaves
    // symbolic target "za" alone until the s flag is added. A name or hard-link target emptied by
    // a rule drops the entry silently, while a reference to a group the pattern lacks, such as \2,
    // drops it with a message.
    const subst_case cases[] = {
        // A hard-link target names a member: every rule renames it as it renames the member.
        {"/a/b/", "xa", "ya", nullptr, true, "xb", "yb", nullptr, ""},
        {"/a/b/s", "xa", "ya", nullptr, true, "xb", "yb", nullptr, ""},
        {",^dir,new,", "dir/link", "dir/file", nullptr, true, "new/link", "new/file", nullptr, ""},
        {"/x/y/", "a", "b", nullptr, true, "a", "b", nullptr, ""},  // no match: unchanged
        {",^t$,,", "a", "t", nullptr, false, nullptr, nullptr, nullptr, ""},  // its target is skipped
        {"/a/\\2/", "x", "abc", nullptr, false, nullptr, nullptr, nullptr,
         "ostrel: Invalid substitution, skipping entry\n"},
        // Symbolic-link targets are arbitrary text: only rules with the s flag rewrite them.
        {"/a/b/", "xa", nullptr, "za", true, "xb", nullptr, "za", ""},
        {"/a/b/s", "xa", nullptr, "za", true, "xb", nullptr, "zb", ""},
        {"/.*//", "abc", nullptr, nullptr, false, nullptr, nullptr, nullptr, ""},  // emptied: silent
        {"/a/\\2/", "abc", nullptr, nullptr, false, nullptr, nullptr, nullptr,
         "ostrel: Invalid substitution, skipping entry\n"},
        {"/a/\\2/s", "x", "abc", nullptr, false, nullptr, nullptr, nullptr,
         "ostrel: Invalid substitution, skipping entry\n"},
        // Substitution happens before the leading "/" goes.
        {",^,/,", "a", nullptr, nullptr, true, "a", nullptr, nullptr, slash_warning},
    };
    for (const subst_case &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " on " + c.name);
        ostrel t{};
        t.mode = 'x';
        // Rules collect in the state, so the row's rule must be added before the edit, and the new
        // state keeps earlier rows' rules out.
        add_substitution(&t, c.rule);
        entry_ptr e = make_entry(c.name, c.hardlink, c.symlink);
        testing::internal::CaptureStderr();
        const int skip = edit_pathname(&t, e.get());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want_err);
        EXPECT_EQ(skip == 0, c.keep);
        if (!c.keep) continue;
        EXPECT_EQ(text_or_null(archive_entry_pathname(e.get())), c.want_name);
        EXPECT_EQ(text_or_null(archive_entry_hardlink(e.get())), text_or_null(c.want_hardlink));
        EXPECT_EQ(text_or_null(archive_entry_symlink(e.get())), text_or_null(c.want_symlink));
    }
}

TEST(SetChdir, JoinsRelativeDirectories) {
    struct chdir_case {
        // Arguments of successive set_chdir calls, in order.
        std::vector<const char *> dirs;
        const char *want;
    };
    const chdir_case cases[] = {
        {{"a"}, "a"},
        {{"a", "b"}, "a/b"},
        {{"a/", "b"}, "a/b"},       // one trailing "/" goes
        {{"a", "/b"}, "/b"},        // an absolute directory starts over
        {{"/x", "y", "z"}, "/x/y/z"},
    };
    for (const chdir_case &c : cases) {
        ostrel t{};
        // The calls only build up pending_dir, so the directories need not exist. For the last row
        // it grows from "/x" to "/x/y" to "/x/y/z".
        for (const char *d : c.dirs) set_chdir(&t, d);
        ASSERT_TRUE(t.pending_dir);
        EXPECT_STREQ(t.pending_dir.get(), c.want);
    }
}

TEST(DoChdir, ChangesOnceAndFailsLoudly) {
    ostrel t{};
    do_chdir(&t);  // nothing pending: nothing happens
    // Given a null buffer, getcwd allocates the text itself, hence the std::free calls. The
    // starting directory is kept because the change below moves the whole process, and later tests
    // would otherwise run in "/".
    char *start = getcwd(nullptr, 0);
    set_chdir(&t, "/");
    do_chdir(&t);
    // The pending directory is dropped once it has been entered, so another do_chdir would do
    // nothing.
    EXPECT_FALSE(t.pending_dir);
    char *now = getcwd(nullptr, 0);
    EXPECT_STREQ(now, "/");
    std::free(now);
    EXPECT_EQ(chdir(start), 0);
    std::free(start);

    fenn_progname = "ostrel";
    // The block runs in a child process, so its exit does not end the test run. The text is a
    // pattern searched for within the child's stderr, so the program name in front of it need not
    // be given.
    EXPECT_EXIT(
        {
            ostrel u{};
            set_chdir(&u, "/nonexistent/ostrel-dir");
            do_chdir(&u);
        },
        ::testing::ExitedWithCode(1), "could not chdir to '/nonexistent/ostrel-dir'\n");
}

TEST(NeedReport, OneReportPerBatchOfSignals) {
    struct sigaction sa {}, old {};
    sa.sa_handler = siginfo_handler;
    sigemptyset(&sa.sa_mask);
    // The previous action is saved in old and restored at the end, so SIGUSR1 behaves as before
    // for the rest of the process.
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    EXPECT_EQ(need_report(), 0);
    // raise returns only after the handler has run, so no waiting is needed. Two signals yield a
    // single 1 and then 0: need_report tells whether a signal came since it was last asked, not
    // how many, and asking clears it.
    raise(SIGUSR1);
    raise(SIGUSR1);
    EXPECT_EQ(need_report(), 1);
    EXPECT_EQ(need_report(), 0);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(Pathcmp, LeadingDotSlashAndTrailingSlash) {
    // A leading "./" and one trailing "/" are ignored on either side, so both names compare as
    // "a/b".
    EXPECT_EQ(pathcmp("./a/b", "a/b/"), 0);
    EXPECT_EQ(pathcmp("a/", "./a"), 0);
    EXPECT_EQ(pathcmp("a", "a"), 0);
    EXPECT_EQ(pathcmp("./", "./"), 0);
    EXPECT_LT(pathcmp("a", "b"), 0);
    // As unsigned bytes 0xff is 255 and sorts after '1', which is 49; as a signed char it would be
    // -1 and sort before it.
    EXPECT_GT(pathcmp("a\xff", "a1"), 0);  // bytes compare unsigned
    EXPECT_NE(pathcmp("a", "a//"), 0);     // only one trailing slash is forgiven
    EXPECT_NE(pathcmp("a", "ab"), 0);
}

}  // namespace
