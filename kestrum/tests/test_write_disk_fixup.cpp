// The disk writer's deferred fixups: directory permissions and times applied at close, deepest
// first, never through a link put in the way (through the public operations and called directly).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "write_disk_test_util.h"

namespace {

using namespace write_disk_test;
using namespace std::literals;

// Parents the archive does not name end up as 0777 less the umask. For 027 that is 0750, in place
// before close; for 0 it is 0777, but the directory reads 0775 until close, so the close has to
// stand between the two sets of checks.
TEST_F(WriteDisk, ImpliedParentsFollowTheUmask) {
    change_umask(027);
    EXPECT_OK(put_file("p027/q/f"));
    EXPECT_EQ(mode_of("p027/q"), S_IFDIR | 0750u);
    change_umask(0);
    EXPECT_OK(put_file("p000/q/f"));
    EXPECT_EQ(mode_of("p000/q"), S_IFDIR | 0775u) << "kept open to us until close";
    archive_write_close(d);
    EXPECT_EQ(mode_of("p000/q"), S_IFDIR | 0777u);
    EXPECT_EQ(mode_of("p000"), S_IFDIR | 0777u);
}


// The restore is one lambda returning a number, so it can be handed to as_unprivileged: 0 is
// success, 1 to 4 tell which step failed. Root ignores permission bits, so run as root it would
// pass even if ro were closed to writing too early.
TEST_F(WriteDisk, ReadOnlyDirectoriesAreFilledThenClosed) {
    auto body = [] {
        struct archive *w = archive_write_disk_new();
        archive_write_disk_set_options(w, ARCHIVE_EXTRACT_TIME);
        struct {
            const char *path;
            mode_t mode;
        } entries[] = {{"ro", AE_IFDIR | 0555}, {"ro/f", AE_IFREG | 0444},
                       {"ro/sub", AE_IFDIR | 0555}, {"ro/sub/g", AE_IFREG | 0644}};
        for (const auto &x : entries) {
            entry_ptr e(archive_entry_new());
            archive_entry_copy_pathname(e.get(), x.path);
            archive_entry_set_mode(e.get(), x.mode);
            archive_entry_set_mtime(e.get(), 1000000000, 0);
            archive_entry_set_size(e.get(), (x.mode & AE_IFMT) == AE_IFREG ? 2 : 0);
            if (archive_write_header(w, e.get()) != ARCHIVE_OK) return 1;
            if ((x.mode & AE_IFMT) == AE_IFREG && archive_write_data(w, "hi", 2) != 2) return 2;
            if (archive_write_finish_entry(w) != ARCHIVE_OK) return 3;
        }
        if (archive_write_finish(w) != ARCHIVE_OK) return 4;
        return 0;
    };
    if (geteuid() == 0) {
        ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
        ASSERT_EQ(as_unprivileged(body), 0);
    } else {
        ASSERT_EQ(body(), 0);
    }
    EXPECT_EQ(mode_of("ro"), S_IFDIR | 0555u);
    EXPECT_EQ(mode_of("ro/sub"), S_IFDIR | 0555u);
    EXPECT_EQ(slurp("ro/f"), "hi");
    EXPECT_EQ(slurp("ro/sub/g"), "hi");
    struct stat st{};
    ASSERT_TRUE(lstat_ok("ro", &st));
    // Creating ro/f and ro/sub moves the mtime of ro, so the archived value survives only if it is
    // set after them.
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}


// Both directories are still empty when a link entry of the same name arrives, so the link takes
// their place while their mode and mtime 5 are waiting. Applying those by name through the link
// would change vdir.
TEST_F(WriteDisk, DeferredFixupsDoNotFollowALinkSwappedIn) {
    set(ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
    auto dir = new_entry("d", AE_IFDIR | 0700);
    archive_entry_set_mtime(dir.get(), 5, 0);
    EXPECT_OK(put(dir.get()));
    EXPECT_OK(put_symlink("d", vdir));
    auto nested = new_entry("n/m", AE_IFDIR | 0500);
    archive_entry_set_mtime(nested.get(), 5, 0);
    EXPECT_OK(put(nested.get()));
    EXPECT_OK(put_symlink("n/m", vdir));
    expect_outside_unchanged();
    EXPECT_EQ(link_of("d"), vdir);
}

TEST_F(WriteDisk, RunOfImpliedDirectoriesGetsItsModesAtClose) {
    set(ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    change_umask(0);
    EXPECT_OK(put_file("r/a/b/c/f"));
    // The implied directories r to r/a/b/c wait for 0777. The later record for r/a/b is shallower
    // than r/a/b/c, so it is applied after it and 0700 stays.
    EXPECT_OK(put_dir("r/a/b", 0700));
    EXPECT_EQ(put_hardlink("s/t/u/h", "missing").status, ARCHIVE_FAILED);  // leaves s/t/u empty
    // The link replaces just the last element of the implied run: s/t and s are still real
    // directories and must get 0777 at close, while vdir must not.
    EXPECT_OK(put_symlink("s/t/u", vdir));
    const std::string deep = [] {
        std::string p = "x";
        for (int i = 0; i < 2500; ++i) p += "/x";  // beyond one system call's path limit
        return p;
    }();
    EXPECT_OK(put_file(deep + "/f"));
    archive_write_close(d);
    EXPECT_EQ(mode_of("r/a/b/c"), S_IFDIR | 0777u);
    EXPECT_EQ(mode_of("r/a/b"), S_IFDIR | 0700u);
    EXPECT_EQ(mode_of("r/a"), S_IFDIR | 0777u);
    EXPECT_EQ(mode_of("r"), S_IFDIR | 0777u);
    EXPECT_EQ(mode_of("s/t"), S_IFDIR | 0777u);
    EXPECT_EQ(mode_of("s"), S_IFDIR | 0777u);
    // The cuts take 1, 2501 and 5001 of the 5001 bytes. Elements are one byte long with slashes at
    // odd offsets, so an odd length ends on a whole element: the first, a middle and the deepest
    // directory are looked at.
    for (const std::size_t cut : {std::size_t{1}, deep.size() / 2 + 1, deep.size()}) {
        struct stat st{};
        ASSERT_TRUE(deep_stat(deep.substr(0, cut), &st)) << cut;
        EXPECT_EQ(st.st_mode, S_IFDIR | 0777u) << cut;
    }
    expect_outside_unchanged();
}


// ---- The queue called directly ----

// The names on the list, front first, each with the mode it carries.
std::vector<std::string> names_of(const fixup_entry *p) {
    std::vector<std::string> out;
    for (; p != nullptr; p = p->next) out.push_back(std::string(p->name.get()) + "#" + std::to_string(p->mode));
    return out;
}

// Deepest first: every name before any name that is a prefix of it; of equal names the one made
// first comes first, so the newest is applied last and wins.
TEST_F(WriteDiskSteps, FixupsSortDeepestFirstInTheOrderMade) {
    using namespace kestrum::write_disk;
    EXPECT_EQ(sort_dir_list(nullptr), nullptr);
    const char *made[] = {"a", "a/b", "b", "a/b", "a/b/c", "ab", "a/b"};
    std::uint32_t n = 0;
    // The mode serves as a serial number here. New records go to the front of the list, so the
    // sort gets them newest first and has to turn equal names round: a/b was made as 1, 3 and 6
    // and comes out in that order.
    for (const char *name : made) new_fixup(w(), name, std::strlen(name))->mode = n++;
    fixup_entry *sorted = sort_dir_list(w()->fixup_list);
    // The sorted list is made of the same records, so the writer must let go of its old head
    // before free_fixups releases them.
    w()->fixup_list = nullptr;
    // This is descending byte order. The slash sorts below letters, so ab comes before a/b/c, and
    // a prefix comes after the longer names that start with it.
    const std::vector<std::string> want = {"b#2", "ab#5", "a/b/c#4", "a/b#1", "a/b#3", "a/b#6", "a#0"};
    EXPECT_EQ(names_of(sorted), want);
    free_fixups(sorted);
}

TEST_F(WriteDiskSteps, OneRecordPerEntry) {
    using namespace kestrum::write_disk;
    prepare("d", AE_IFDIR | 0555);
    fixup_entry *first = current_fixup(w(), w()->name_data.text);
    ASSERT_NE(first, nullptr);
    // While current_fixup_rec is set, the name passed in makes no difference.
    EXPECT_EQ(current_fixup(w(), "other"), first) << "one entry, one record";
    EXPECT_EQ(defer_mode(w()), ARCHIVE_OK);
    const struct timespec times[2] = {{100, 1}, {200, 2}};
    EXPECT_EQ(defer_times(w(), times), ARCHIVE_OK);
    EXPECT_EQ(first->fixup, TODO_MODE_BASE | TODO_TIMES);
    EXPECT_EQ(first->mode, static_cast<std::uint32_t>(AE_IFDIR | 0555));
    EXPECT_EQ(first->atime, 100);
    EXPECT_EQ(first->atime_nanos, 1);
    EXPECT_EQ(first->mtime, 200);
    EXPECT_EQ(first->mtime_nanos, 2);
    EXPECT_EQ(names_of(w()->fixup_list).size(), 1u);
    w()->current_fixup_rec = nullptr;  // the next entry
    EXPECT_NE(current_fixup(w(), "e"), first);
    EXPECT_EQ(names_of(w()->fixup_list).size(), 2u);

    // Parent creation cuts the name buffer while it works: the cuts are slashes.
    const char cut[] = "x\0y\0z";
    // The length of 5 is passed because the name holds zero bytes, where strlen would stop after
    // x; those inside the length are stored as slashes.
    EXPECT_EQ(std::string(new_fixup(w(), cut, 5)->name.get()), "x/y/z");
    set(ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    EXPECT_FALSE(new_fixup(w(), "m", 1)->follow_links) << "made under secure symlinks";
    set(0);
    EXPECT_TRUE(new_fixup(w(), "m", 1)->follow_links);
}

// Directories made one inside the other on the way to one entry share a record; anything else
// starts a new one.
TEST_F(WriteDiskSteps, ImpliedDirectoriesInsideEachOtherShareARecord) {
    using namespace kestrum::write_disk;
    struct step {
        std::size_t length;  // of the directory's name in the entry's name
        mode_t mode;
    };
    struct run_case {
        const char *why;
        const char *name;
        std::vector<step> steps;
        std::vector<std::string> want;  // newest first, with levels_above
    };
    // A run grows while each directory lies inside the previous one with the same mode. In the
    // second case r has 0777 and the next two 0770, so r stands alone and r/a/b+1 covers r/a too.
    // Mode 0677 lacks the owner's search bit, so equal modes do not join there. In the last case
    // the second r/ab is not inside the first and starts a new record.
    const run_case cases[] = {
        {"one run", "r/a/b/c/f", {{1, 0777}, {3, 0777}, {5, 0777}, {7, 0777}}, {"r/a/b/c+3"}},
        {"another mode", "r/a/b/f", {{1, 0777}, {3, 0770}, {5, 0770}}, {"r/a/b+1", "r+0"}},
        {"closed to its owner", "r/a/f", {{1, 0677}, {3, 0677}}, {"r/a+0", "r+0"}},
        {"not inside the last", "r/ab/f", {{1, 0777}, {4, 0777}, {4, 0777}}, {"r/ab+0", "r/ab+1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        prepare(c.name, AE_IFREG | 0644);
        char *text = w()->name_data.text;
        for (const step &s : c.steps) {
            const char saved = text[s.length];
            // The name is cut in the entry's own buffer, as parent creation does it: length 3 of
            // r/a/b/c/f gives r/a. The saved byte must go back before the next, longer cut.
            text[s.length] = '\0';
            EXPECT_EQ(add_implied_fixup(w(), text, s.mode), ARCHIVE_OK);
            text[s.length] = saved;
        }
        EXPECT_EQ(flush_implied_run(w()), ARCHIVE_OK);
        EXPECT_EQ(w()->implied_run_count, 0u);
        std::vector<std::string> got;
        for (const fixup_entry *p = w()->fixup_list; p != nullptr; p = p->next) {
            EXPECT_EQ(p->fixup, TODO_MODE_BASE);
            got.push_back(std::string(p->name.get()) + "+" + std::to_string(p->levels_above));
        }
        EXPECT_EQ(got, c.want);
        free_fixups(w()->fixup_list);
        w()->fixup_list = nullptr;
    }
}

std::unique_ptr<fixup_entry> record(const char *name, mode_t mode, bool follow_links, std::size_t levels_above) {
    auto p = std::make_unique<fixup_entry>();
    // Applying a record changes its name for a while, so it needs a writable copy rather than the
    // literal.
    p->name.reset(::strdup(name));
    p->fixup = TODO_MODE_BASE | TODO_TIMES;
    p->mode = mode;
    p->atime = p->mtime = 4242;
    p->follow_links = follow_links;
    p->levels_above = levels_above;
    return p;
}

// A record reaches its directory element by element: never through a link at its own name,
// through links above it only when it was made without secure symlinks.
TEST_F(WriteDiskSteps, ApplyingARecordNeverFollowsALinkAtItsName) {
    using namespace kestrum::write_disk;
    // The directories start as 0755 with the current time, so 0711 and 4242 can only come from a
    // record.
    ASSERT_EQ(::mkdir("real", 0755), 0);
    ASSERT_EQ(::mkdir("real/d", 0755), 0);
    ASSERT_EQ(::mkdir("real/e", 0755), 0);
    ASSERT_EQ(::mkdir("real/g", 0755), 0);
    ASSERT_EQ(::symlink("real", "via"), 0);
    ASSERT_EQ(::symlink(vdir.c_str(), "lnk"), 0);
    ASSERT_EQ(::symlink(outside.c_str(), "real/out"), 0);
    ASSERT_EQ(::mkdir("run", 0755), 0);
    ASSERT_EQ(::mkdir("run/a", 0755), 0);
    ASSERT_EQ(::mkdir("run/a/b", 0755), 0);
    ASSERT_EQ(::mkdir("run/a/b/c", 0755), 0);
    const struct {
        const char *name;
        bool follow_links;
        std::size_t levels_above;
    } records[] = {
        {"via/d", true, 0},   // a link above, followed: made without secure symlinks
        {"via/e", false, 0},  // not followed
        {"lnk", true, 0},     // its own name a link: never
        {"real/out", true, 0},
        {"real/g//", false, 0},     // trailing slashes
        {"run/a/b/c", false, 2},    // c, b and a; run is no part of it
        {"via/../real", true, 0},   // ".." is an element like any other
    };
    for (const auto &r : records) {
        const auto p = record(r.name, 0711, r.follow_links, r.levels_above);
        apply_fixup(p.get());
        EXPECT_STREQ(p->name.get(), r.name) << "the record's name is whole again";
    }
    struct stat st{};
    // Through via, the ".." leads from real back to the working directory, so via/../real names
    // real itself. The two levels above c end at a, so run keeps 0755.
    const struct {
        const char *path;
        bool applied;
    } want[] = {{"real/d", true}, {"real/e", false}, {"real/g", true}, {"run/a/b/c", true},
                {"run/a/b", true}, {"run/a", true},  {"run", false},   {"real", true}};
    for (const auto &x : want) {
        SCOPED_TRACE(x.path);
        ASSERT_TRUE(lstat_ok(x.path, &st));
        EXPECT_EQ(st.st_mode == (S_IFDIR | 0711u), x.applied) << std::oct << st.st_mode;
        EXPECT_EQ(st.st_mtim.tv_sec == 4242, x.applied);
    }
    expect_outside_unchanged();
}

TEST_F(WriteDiskSteps, CloseAppliesTheWholeQueueOnce) {
    using namespace kestrum::write_disk;
    ASSERT_EQ(::mkdir("p", 0755), 0);
    ASSERT_EQ(::mkdir("p/q", 0755), 0);
    prepare("p", AE_IFDIR | 0755);
    new_fixup(w(), "p", 1)->fixup = TODO_MODE_BASE;
    w()->fixup_list->mode = 0500;
    new_fixup(w(), "p/q", 3)->fixup = TODO_MODE_BASE;
    w()->fixup_list->mode = 0550;
    // A current pointer into the queue would dangle once the records are gone, so applying has to
    // clear it along with the list.
    w()->current_fixup_rec = w()->fixup_list;
    apply_fixups(w());
    EXPECT_EQ(w()->fixup_list, nullptr);
    EXPECT_EQ(w()->current_fixup_rec, nullptr);
    EXPECT_EQ(mode_of("p"), S_IFDIR | 0500u);
    ::chmod("p", 0755);
    EXPECT_EQ(mode_of("p/q"), S_IFDIR | 0550u);
    ::chmod("p/q", 0755);
    archive_write_close(d);  // nothing left to apply
    // The test put p back to 0755 by hand, so a second run of the queue at close would show as
    // 0500.
    EXPECT_EQ(mode_of("p"), S_IFDIR | 0755u);
}

}  // namespace
