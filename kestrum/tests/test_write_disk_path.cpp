// The disk writer's path safety: clean-up of names, the walk that refuses symbolic links on
// the way (through the public operations and called directly), hard-link targets, deep paths.
#include <gtest/gtest.h>

#include "write_disk_test_util.h"

namespace {

using namespace write_disk_test;
using namespace std::literals;
using kestrum::write_disk::path_role;

// ---- Path rules ----

struct path_case {
    const char *name;
    int flags;
    int status;
    const char *message;
    std::vector<const char *> made;  // directories that must exist afterwards
};

TEST_P(WriteDiskThreads, PathCleanUp) {
    const path_case cases[] = {
        {"a//b/./c/", 0, ARCHIVE_OK, "", {"a/b/c"}},
        {"./x/", 0, ARCHIVE_OK, "", {"x"}},
        {"/", 0, ARCHIVE_OK, "", {}},  // the root itself, kept as it is
        {".", 0, ARCHIVE_OK, "", {}},
        {"", 0, ARCHIVE_FAILED, "Invalid empty pathname", {}},
        {"p/../q", 0, ARCHIVE_OK, "", {"p", "q"}},  // ".." is never resolved: p is made on the way
        {"r/../s", ARCHIVE_EXTRACT_SECURE_NODOTDOT, ARCHIVE_FAILED, "Path contains '..'", {}},
        {"..a", ARCHIVE_EXTRACT_SECURE_NODOTDOT, ARCHIVE_OK, "", {"..a"}},
        {"a..", ARCHIVE_EXTRACT_SECURE_NODOTDOT, ARCHIVE_OK, "", {"a.."}},
        {"../x", ARCHIVE_EXTRACT_SECURE_NODOTDOT, ARCHIVE_FAILED, "Path contains '..'", {}},
        {"t/../../x", ARCHIVE_EXTRACT_SECURE_NODOTDOT, ARCHIVE_FAILED, "Path contains '..'", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set(c.flags);
        const outcome o = put_dir(c.name);
        EXPECT_EQ(o.status, c.status) << o;
        EXPECT_EQ(o.message, c.message);
        for (const char *m : c.made) EXPECT_TRUE(S_ISDIR(mode_of(m))) << m;
    }
    EXPECT_FALSE(lstat_ok("r"));
    EXPECT_FALSE(lstat_ok("t"));
    expect_outside_unchanged();
}

// ---- Symbolic links on the way ----

// Link entries in the archive, then an entry through them: refused, whatever was checked before.
TEST_P(WriteDiskThreads, LinkFromTheArchiveCannotBeFollowedByALaterEntry) {
    set(ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    EXPECT_OK(put_symlink("x", outside));
    EXPECT_REFUSED(put_file("x/evil"), "Cannot extract through symlink x");

    EXPECT_OK(put_dir("y"));
    EXPECT_OK(put_symlink("y", vdir));  // the empty directory goes, the link takes its place
    EXPECT_REFUSED(put_dir("y/evil"), "Cannot extract through symlink y");

    EXPECT_OK(put_dir("d"));
    EXPECT_OK(put_file("d/a"));
    EXPECT_OK(put_symlink("d/s", outside));
    EXPECT_REFUSED(put_file("d/s/evil"), "Cannot extract through symlink d/s");

    // A hard link to a link is a link too.
    EXPECT_OK(put_symlink("s2", vdir));
    EXPECT_OK(put_hardlink("h", "s2"));
    EXPECT_REFUSED(put_file("h/evil"), "Cannot extract through symlink h");

    // "ab" is not checked by having checked "abc".
    ASSERT_EQ(::symlink(outside.c_str(), "ab"), 0);
    EXPECT_OK(put_dir("abc"));
    EXPECT_REFUSED(put_file("ab/evil"), "Cannot extract through symlink ab");

    // A link made while the check was off still counts once it is on again.
    EXPECT_OK(put_dir("z"));
    set(0);
    EXPECT_OK(put_symlink("z", outside));
    set(ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    EXPECT_REFUSED(put_file("z/evil"), "Cannot extract through symlink z");
    expect_outside_unchanged();
}

TEST_P(WriteDiskThreads, LinkOnDiskInThePathIsRefusedOrRemovedWithUnlink) {
    ASSERT_EQ(::symlink(outside.c_str(), "lnk"), 0);
    set(ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    EXPECT_REFUSED(put_file("lnk/file"), "Cannot extract through symlink lnk");
    EXPECT_OK(put_file("d/e/f"));
    ASSERT_EQ(::mkdir("d/x", 0755), 0);
    ASSERT_EQ(::symlink(vdir.c_str(), "d/x/y"), 0);
    EXPECT_REFUSED(put_file("d/x/y/z"), "Cannot extract through symlink d/x/y");

    set(ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK);
    EXPECT_OK(put_file("lnk/file", "inside"));
    EXPECT_TRUE(S_ISDIR(mode_of("lnk")));
    EXPECT_EQ(slurp("lnk/file"), "inside");
    expect_outside_unchanged();
}

TEST_P(WriteDiskThreads, EntryNamedLikeAnExistingLinkReplacesTheLink) {
    ASSERT_EQ(::symlink(victim.c_str(), "f"), 0);
    ASSERT_EQ(::symlink(victim.c_str(), "g"), 0);
    ASSERT_EQ(::symlink(vdir.c_str(), "dl"), 0);
    set(ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    const outcome o = put_file("f", "new");
    EXPECT_EQ(o.status, ARCHIVE_OK) << o;
    EXPECT_EQ(slurp("f"), "new");
    EXPECT_TRUE(S_ISREG(mode_of("f")));
    EXPECT_OK(put_dir("dl"));
    EXPECT_TRUE(S_ISDIR(mode_of("dl")));
    set(0);  // the restore replaces it as well
    EXPECT_OK(put_file("g", "new"));
    EXPECT_TRUE(S_ISREG(mode_of("g")));
    expect_outside_unchanged();
}

struct target_case {
    const char *why;
    std::string target;
    int flags;
    std::string message;
};

TEST_P(WriteDiskThreads, HardLinkTargetsGetTheChecksNamesGet) {
    ASSERT_EQ(::symlink(outside.c_str(), "s"), 0);
    ASSERT_EQ(::symlink(victim.c_str(), "sv"), 0);
    const target_case cases[] = {
        {"absolute", victim, ARCHIVE_EXTRACT_SECURE_NODOTDOT,
         "Hard-link target '" + victim + "' is an absolute path"},
        {"dot-dot", "../outside/victim", ARCHIVE_EXTRACT_SECURE_NODOTDOT, "Hard-link target contains '..'"},
        {"through a link", "s/victim", ARCHIVE_EXTRACT_SECURE_SYMLINKS, "Cannot extract through symlink s"},
        {"a link itself is never written through", "sv", 0, "Can't create 'h'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        set(c.flags);
        for (const std::string_view data : {""sv, "evil"sv}) {
            const outcome o = put_hardlink("h", c.target, data);
            if (data.empty() && c.flags == 0) continue;  // linking to the link itself is harmless
            EXPECT_EQ(o.status, ARCHIVE_FAILED) << o;
            EXPECT_EQ(o.message.substr(0, c.message.size()), c.message);
            ::unlink("h");
        }
    }
    expect_outside_unchanged();
}

TEST_P(WriteDiskThreads, NoOverwriteKeepsExistingFilesAndLinks) {
    spit("f", "old");
    ASSERT_EQ(::symlink(victim.c_str(), "l"), 0);
    ASSERT_EQ(::symlink(outside.c_str(), "dl"), 0);
    for (const int extra : {0, ARCHIVE_EXTRACT_SECURE_SYMLINKS,
                            ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK}) {
        SCOPED_TRACE(extra);
        set(ARCHIVE_EXTRACT_NO_OVERWRITE | extra);
        EXPECT_REFUSED(put_file("f", "new"), "Already exists");
        EXPECT_REFUSED(put_file("l", "new"), "Already exists");
        EXPECT_REFUSED(put_dir("dl"), "Already exists");
        EXPECT_EQ(slurp("f"), "old");
        EXPECT_EQ(link_of("l"), victim);
        EXPECT_EQ(link_of("dl"), outside);
    }
    set(ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK);
    EXPECT_REFUSED(put_file("dl/evil"), "Cannot extract through symlink dl");
    // A file entry named like the kept link, then one below it: the kept link is never taken
    // for a checked directory.
    set(ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    EXPECT_REFUSED(put_file("dl", "new"), "Already exists");
    EXPECT_REFUSED(put_file("dl/evil"), "Cannot extract through symlink dl");
    EXPECT_OK(put_file("fresh"));
    expect_outside_unchanged();
}

// ---- Deep paths ----

TEST_P(WriteDiskThreads, DeepPathsAreRestored) {
    set(ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    change_umask(0);  // implied directories then get their mode at close, by their whole name
    // Objects with no descriptor of their own get their metadata by name: the name must be the
    // deep one, not the same last element in the starting directory.
    spit("leaf", "bystander");
    ASSERT_EQ(::chmod("leaf", 0644), 0);
    struct stat bystander{};
    ASSERT_TRUE(lstat_ok("leaf", &bystander));
    for (const std::size_t length : {3000u, 5000u}) {
        SCOPED_TRACE(length);
        const std::string base = deep_name(length);
        auto f = new_entry(base + "/file", AE_IFREG | 0600);
        archive_entry_set_size(f.get(), 4);
        archive_entry_set_mtime(f.get(), 7777, 0);
        EXPECT_OK(put(f.get(), "deep"));
        auto dir = new_entry(base + "/ro", AE_IFDIR | 0555);
        archive_entry_set_mtime(dir.get(), 8888, 0);
        EXPECT_OK(put(dir.get()));
        EXPECT_OK(put_file(base + "/ro/inside"));
        auto fifo = new_entry(base + "/leaf", AE_IFIFO | 0600);
        archive_entry_set_mtime(fifo.get(), 9999, 0);
        EXPECT_OK(put(fifo.get()));
        archive_write_close(d);

        struct stat st{};
        std::string content;
        ASSERT_TRUE(deep_stat(base + "/file", &st, &content));
        EXPECT_EQ(content, "deep");
        EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
        EXPECT_EQ(st.st_mtim.tv_sec, 7777);
        ASSERT_TRUE(deep_stat(base + "/ro", &st));
        EXPECT_EQ(st.st_mode, S_IFDIR | 0555u);
        EXPECT_EQ(st.st_mtim.tv_sec, 8888);
        EXPECT_TRUE(deep_stat(base + "/ro/inside", &st));
        ASSERT_TRUE(deep_stat(base, &st));
        EXPECT_EQ(st.st_mode, S_IFDIR | 0777u);
        ASSERT_TRUE(deep_stat(base.substr(0, base.find('/')), &st));
        EXPECT_EQ(st.st_mode, S_IFDIR | 0777u);
        ASSERT_TRUE(deep_stat(base + "/leaf", &st));
        EXPECT_EQ(st.st_mode, S_IFIFO | 0600u);
        EXPECT_EQ(st.st_mtim.tv_sec, 9999);
    }
    struct stat after{};
    ASSERT_TRUE(lstat_ok("leaf", &after));
    EXPECT_EQ(after.st_mode, bystander.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, bystander.st_mtim.tv_sec);
    EXPECT_EQ(slurp("leaf"), "bystander");
}

TEST_P(WriteDiskThreads, DeepLinkCannotBeFollowed) {
    set(ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    const std::string base = deep_name(5000);
    EXPECT_OK(put_dir(base));
    EXPECT_OK(put_symlink(base + "/lnk", outside));
    const outcome o = put_file(base + "/lnk/evil");
    EXPECT_EQ(o.status, ARCHIVE_FAILED) << o;
    EXPECT_EQ(o.message, "Cannot extract through symlink " + base + "/lnk");
    expect_outside_unchanged();
}


// ---- The steps called directly ----

struct cleanup_case {
    const char *why;
    std::string_view path;
    path_role role;
    int flags;
    int status;
    std::string_view want;  // the cleaned name, or the message
};
constexpr int nodotdot = ARCHIVE_EXTRACT_SECURE_NODOTDOT;
constexpr cleanup_case cleanup_cases[] = {
    {"repeats and dots dropped", "./a//b/./c/", path_role::entry_name, 0, ARCHIVE_OK, "a/b/c"},
    {"absolute stays absolute", "//abs//x/.", path_role::entry_name, 0, ARCHIVE_OK, "/abs/x"},
    {"root", "/", path_role::entry_name, 0, ARCHIVE_OK, "/"},
    {"root twice", "//", path_role::entry_name, 0, ARCHIVE_OK, "/"},
    {"root and dots", "/./.", path_role::entry_name, 0, ARCHIVE_OK, "/"},
    {"dot slash", "./", path_role::entry_name, 0, ARCHIVE_OK, "."},
    {"dot", ".", path_role::entry_name, 0, ARCHIVE_OK, "."},
    {"dot-dot kept, never resolved", "a/../b", path_role::entry_name, 0, ARCHIVE_OK, "a/../b"},
    {"dots inside names are names", "..a/a../...", path_role::entry_name, nodotdot, ARCHIVE_OK, "..a/a../..."},
    {"dot-dot refused", "a/../b", path_role::entry_name, nodotdot, ARCHIVE_FAILED, "Path contains '..'"},
    {"dot-dot at the end refused", "a/..", path_role::entry_name, nodotdot, ARCHIVE_FAILED, "Path contains '..'"},
    {"empty", "", path_role::entry_name, 0, ARCHIVE_FAILED, "Invalid empty pathname"},
    {"target: dot-dot", "x/../y", path_role::link_target, nodotdot, ARCHIVE_FAILED, "Hard-link target contains '..'"},
    {"target: empty", "", path_role::link_target, 0, ARCHIVE_FAILED, "Invalid empty hard-link target"},
    {"target: cleaned alike", "./t//u/", path_role::link_target, nodotdot, ARCHIVE_OK, "t/u"},
};

TEST_F(WriteDiskSteps, CleanupPathname) {
    for (const auto &c : cleanup_cases) {
        SCOPED_TRACE(c.why);
        set(c.flags);
        archive_clear_error(d);
        kestrum::owned_string path;
        archive_strncpy(&path, c.path.data(), c.path.size());
        const int r = kestrum::write_disk::cleanup_pathname(w(), &path, c.role);
        EXPECT_EQ(r, c.status);
        if (r == ARCHIVE_OK) {
            EXPECT_EQ(std::string_view(path.text), c.want);
            EXPECT_EQ(path.length, c.want.size());
        } else {
            EXPECT_EQ(error(), c.want);
            EXPECT_EQ(archive_errno(d), ARCHIVE_ERRNO_MISC);
        }
    }
}

// What passed is remembered in whole elements, so the next entry beside it looks only at its
// own new elements; a link made by an entry makes the next one look at everything again.
TEST_F(WriteDiskSteps, CheckedPathsAreRememberedInWholeElements) {
    using kestrum::write_disk::check_symlinks;
    set(ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    ASSERT_EQ(::mkdir("d", 0755), 0);
    ASSERT_EQ(::mkdir("d/e", 0755), 0);
    prepare("d/e/f", AE_IFREG | 0644);
    EXPECT_EQ(check_symlinks(w()), ARCHIVE_OK);
    EXPECT_EQ(checked(), "d/e") << "a non-directory's own name needs no look";
    prepare("d/e", AE_IFDIR | 0755);
    EXPECT_EQ(check_symlinks(w()), ARCHIVE_OK);
    EXPECT_EQ(checked(), "d/e");
    prepare("d/e/g/h", AE_IFDIR | 0755);
    EXPECT_EQ(check_symlinks(w()), ARCHIVE_OK);
    EXPECT_EQ(checked(), "d/e/g/h") << "nothing below a missing element can be a link";

    // An entry makes d/e/g a link: the memory of d/e/g/h must not let d/e/g/x through.
    ASSERT_EQ(::symlink(outside.c_str(), "d/e/g"), 0);
    prepare("d/e/g", AE_IFLNK | 0777, outside.c_str());
    kestrum::write_disk::note_restored(w());
    EXPECT_EQ(checked(), "");
    prepare("d/e/g/x", AE_IFREG | 0644);
    EXPECT_EQ(check_symlinks(w()), ARCHIVE_FAILED);
    EXPECT_EQ(error(), "Cannot extract through symlink d/e/g");
    EXPECT_EQ(std::string(w()->name), "d/e/g/x") << "the name is whole again after the walk";

    // A file or directory entry leaves the memory alone.
    prepare("d/e", AE_IFDIR | 0755);
    EXPECT_EQ(check_symlinks(w()), ARCHIVE_OK);
    prepare("d/e/f", AE_IFREG | 0644);
    kestrum::write_disk::note_restored(w());
    EXPECT_EQ(checked(), "d/e");
    expect_outside_unchanged();
}

// A link at a directory entry's own name goes (the entry replaces it) unless nothing may be
// replaced; one on the way goes only with unlink.
TEST_F(WriteDiskSteps, LinksOnThePathAreRemovedOnlyWhenAllowed) {
    using kestrum::write_disk::check_symlinks;
    for (const char *l : {"l", "m", "n", "p"}) ASSERT_EQ(::symlink(vdir.c_str(), l), 0);

    set(ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    prepare("l", AE_IFDIR | 0755);
    EXPECT_EQ(check_symlinks(w()), ARCHIVE_OK);
    EXPECT_EQ(error(), "Removing symlink l") << "said, though the check passes";
    EXPECT_FALSE(lstat_ok("l"));

    prepare("m", AE_IFREG | 0644);
    EXPECT_EQ(check_symlinks(w()), ARCHIVE_OK);
    EXPECT_EQ(link_of("m"), vdir) << "a non-directory replaces it when made, never writing through it";

    set(ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_UNLINK);
    prepare("n", AE_IFDIR | 0755);
    EXPECT_EQ(check_symlinks(w()), ARCHIVE_OK) << "kept; the restore refuses it";
    EXPECT_EQ(link_of("n"), vdir);
    EXPECT_EQ(checked(), "");
    prepare("n/x", AE_IFREG | 0644);
    EXPECT_EQ(check_symlinks(w()), ARCHIVE_FAILED);
    EXPECT_EQ(error(), "Cannot extract through symlink n");

    set(ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK);
    prepare("p/q", AE_IFREG | 0644);
    EXPECT_EQ(check_symlinks(w()), ARCHIVE_OK);
    EXPECT_FALSE(lstat_ok("p")) << "the intervening link is gone";
    expect_outside_unchanged();
}

TEST_F(WriteDiskSteps, HardLinkTargetWalk) {
    using kestrum::write_disk::check_link_target;
    ASSERT_EQ(::symlink(outside.c_str(), "s"), 0);
    ASSERT_EQ(::symlink(victim.c_str(), "sv"), 0);
    ASSERT_EQ(::mkdir("dir", 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), "dir/s"), 0);
    const struct {
        const char *target;
        int status;
    } cases[] = {
        {"s/victim", ARCHIVE_FAILED},
        {"dir/s/victim", ARCHIVE_FAILED},
        {"sv", ARCHIVE_OK},  // linking never follows the target's own last element
        {"dir/missing/x", ARCHIVE_OK},  // the link itself fails later
        {"dir", ARCHIVE_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        prepare("h", AE_IFREG | 0644, nullptr, c.target);
        EXPECT_EQ(check_link_target(w()), c.status);
        if (c.status != ARCHIVE_OK) {
            EXPECT_EQ(error().rfind("Cannot extract through symlink ", 0), 0u) << error();
        }
        EXPECT_EQ(std::string(w()->link_target.text), c.target);
    }
}

// The cursor steps into directories only, never through a link unless told, and reaches a
// directory whose name no single system call would take.
TEST_F(WriteDiskSteps, DirCursorWalksByDescriptors) {
    using kestrum::write_disk::dir_cursor;
    ASSERT_EQ(::mkdir("a", 0755), 0);
    spit("a/x", "x");
    ASSERT_EQ(::symlink("a", "la"), 0);
    struct stat st{};
    {
        dir_cursor c;
        EXPECT_TRUE(c.at_start());
        EXPECT_FALSE(c.enter("la"));
        EXPECT_FALSE(c.enter("a/x"));
        EXPECT_TRUE(c.at_start()) << "a failed step stays where it was";
        EXPECT_TRUE(c.enter("la", true));
        EXPECT_EQ(c.lstat("x", &st), 0);
        EXPECT_EQ(c.unlink("x"), 0);
        EXPECT_FALSE(lstat_ok("a/x"));
    }
    {
        dir_cursor c;
        ASSERT_TRUE(c.start(work.c_str()));
        EXPECT_FALSE(c.at_start()) << "an absolute name starts at the root";
        EXPECT_TRUE(c.enter_checked(work.c_str() + 1));
        EXPECT_EQ(c.lstat("la", &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    // Longer than PATH_MAX, in elements of 60 bytes.
    std::string deep;
    int dir = ::open(".", O_PATH | O_DIRECTORY);
    for (int i = 0; deep.size() < 5000; ++i) {
        const std::string element(60, static_cast<char>('a' + i % 26));
        ASSERT_EQ(::mkdirat(dir, element.c_str(), 0755), 0);
        const int next = ::openat(dir, element.c_str(), O_PATH | O_DIRECTORY);
        ::close(dir);
        dir = next;
        deep += (deep.empty() ? "" : "/") + element;
    }
    ASSERT_EQ(::mkdirat(dir, "leaf", 0755), 0);
    ::close(dir);
    dir_cursor c;
    ASSERT_TRUE(c.enter_checked(deep.c_str()));
    EXPECT_EQ(c.lstat("leaf", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(c.enter_checked(std::string(5000, 'z').c_str())) << "one element too long for any call";
}

// A deep name is entered piece by piece and left again; the object's directory stays at hand.
TEST_F(WriteDiskSteps, DeepNamesAreEnteredAndLeft) {
    using namespace kestrum::write_disk;
    struct stat start{}, here{};
    ASSERT_EQ(::stat(".", &start), 0);
    const std::string base = deep_name(3000);
    prepare(base + "/f", AE_IFREG | 0644);
    edit_deep_directories(w());
    EXPECT_LE(std::strlen(w()->name), deep_path_limit);
    EXPECT_EQ(std::string(w()->name_data.text), base + "/f") << "the name buffer stays whole";
    EXPECT_EQ(std::string(w()->name), (base + "/f").substr(static_cast<std::size_t>(w()->name - w()->name_data.text)));
    EXPECT_TRUE(w()->restore_pwd.is_open());
    ASSERT_EQ(::stat(".", &here), 0);
    EXPECT_NE(here.st_ino, start.st_ino) << "inside the deep directories";

    EXPECT_EQ(leave_deep_directories(w()), ARCHIVE_OK);
    EXPECT_FALSE(w()->restore_pwd.is_open());
    ASSERT_EQ(::stat(".", &here), 0);
    EXPECT_EQ(here.st_ino, start.st_ino) << "back where it started";
    ASSERT_TRUE(w()->name_dirfd.is_open());
    struct stat made{}, deepest{};
    ASSERT_EQ(::fstat(w()->name_dirfd.get(), &made), 0);
    const std::string prefix(w()->name_data.text, static_cast<std::size_t>(w()->name - w()->name_data.text) - 1);
    ASSERT_TRUE(deep_stat(prefix, &deepest));
    EXPECT_EQ(made.st_ino, deepest.st_ino) << "the directory the rest of the name is in";

    // One element too long for any call is left as it is, for the creation to report.
    prepare(std::string(1500, 'x'), AE_IFREG | 0644);
    edit_deep_directories(w());
    EXPECT_EQ(w()->name, w()->name_data.text);
    EXPECT_EQ(leave_deep_directories(w()), ARCHIVE_OK);
    ASSERT_EQ(::stat(".", &here), 0);
    EXPECT_EQ(here.st_ino, start.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Threads, WriteDiskThreads, ::testing::Values(1, 3));

}  // namespace
