// Directory tree walker: visit order and events, link policies as the write modes apply them,
// errors that let the walk go on, deep trees, and the way back to the starting directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "read_ahead.h"
#include "scratch_cwd.h"
#include "test_kit.h"
#include "tree.h"

namespace {

using namespace std::literals;

int open_descriptors() {
    int n = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (struct dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the stream's own
}

struct identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const identity &) const = default;
};
identity here() {
    struct stat st {};
    ::stat(".", &st);
    return {st.st_dev, st.st_ino};
}

std::string errno_name(int e) {
    const char *n = ::strerrorname_np(e);
    return n != nullptr ? n : std::to_string(e);
}

struct walk_hooks {
    // Called on each regular visit before anything looks at the entry.
    std::function<void(const std::string &path)> before_status;
    // Called after the descent was asked for.
    std::function<void(const std::string &path)> after_descend;
};

// Walks as the write modes do: the first item of an H walk is followed, later ones are not;
// L descends into anything that is a directory after following links, P only into real ones.
// Events are "1 path @depth", "2 path", "3 path", "-1 path ERRNO", "-2 path ERRNO", and
// "gone path ERRNO" when an entry cannot be looked at.
// With `ahead`, whatever was read ahead must be what the calls give now.
int files_read_ahead = 0;
std::vector<std::string> walk(const char *start, char mode, const walk_hooks &hooks = {},
                              read_ahead *ahead = nullptr) {
    std::vector<std::string> events;
    const identity start_dir = here();
    const int start_fds = open_descriptors();
    tree *t = tree_open(start);
    EXPECT_NE(t, nullptr);
    if (t == nullptr) return events;
    tree_set_read_ahead(t, ahead);
    char local = mode;
    bool first = true;
    for (int r; (r = tree_next(t)) != 0;) {
        const std::string path = tree_current_path(t);
        EXPECT_EQ(tree_current_pathlen(t), path.size());
        if (r == TREE_ERROR_FATAL) {
            events.push_back("-2 " + path + " " + errno_name(tree_errno(t)));
            break;
        }
        if (r == TREE_ERROR_DIR) {
            events.push_back("-1 " + path + " " + errno_name(tree_errno(t)));
            continue;
        }
        if (r != TREE_REGULAR) {
            events.push_back(std::to_string(r) + " " + path);
            continue;
        }
        if (hooks.before_status) hooks.before_status(path);
        const struct stat *lst = tree_current_lstat(t);
        if (lst == nullptr) {
            events.push_back("gone " + path + " " + errno_name(tree_errno(t)));
            continue;
        }
        struct stat now {};
        EXPECT_EQ(::lstat(tree_current_access_path(t), &now), 0) << path;
        EXPECT_EQ(lst->st_ino, now.st_ino) << path;
        EXPECT_EQ(lst->st_size, now.st_size) << path;
        if (const tree_file_data *data = tree_current_file_data(t); data != nullptr) {
            EXPECT_NE(ahead, nullptr);
            ++files_read_ahead;
            const int fd = ::open(tree_current_access_path(t), O_RDONLY);
            EXPECT_EQ(data->open_errno, fd < 0 ? errno : 0) << path;
            if (fd >= 0) {
                std::string content(static_cast<std::size_t>(now.st_size) + 1, '\0');
                const ssize_t got = ::read(fd, content.data(), content.size());
                ::close(fd);
                content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(data->data.data()), data->data.size()),
                          content) << path;
                EXPECT_EQ(data->read_errno, 0) << path;
            }
        }
        char policy = local;
        if (local == 'H') {
            policy = first ? 'L' : 'P';
            local = 'P';
        }
        first = false;
        bool descend;
        if (policy == 'L' && tree_current_stat(t) != nullptr) {
            descend = tree_current_is_dir(t);
        } else {
            descend = tree_current_is_physical_dir(t);
        }
        events.push_back("1 " + path + " @" + std::to_string(tree_current_depth(t)));
        if (descend) tree_descend(t);
        if (hooks.after_descend) hooks.after_descend(path);
    }
    tree_close(t);
    EXPECT_TRUE(here() == start_dir) << "the walk must end where it started";
    EXPECT_EQ(open_descriptors(), start_fds) << "the walk must give back every descriptor";
    return events;
}

// The system lists a directory's names in any order.  Each name's events (its regular visit,
// then its whole subtree or the error met entering it) form one item; sorting the items of each
// directory by their first event makes walks comparable.
std::vector<std::string> canonical_level(const std::vector<std::string> &events, std::size_t &pos) {
    std::vector<std::vector<std::string>> items;
    while (pos < events.size() && !events[pos].starts_with("3 ")) {
        const std::string &e = events[pos++];
        if (e.starts_with("1 ") || e.starts_with("gone ") || items.empty()) items.emplace_back();
        items.back().push_back(e);
        if (e.starts_with("2 ")) {
            for (std::string &inner : canonical_level(events, pos)) items.back().push_back(std::move(inner));
            if (pos < events.size()) items.back().push_back(events[pos++]);  // its "3 "
        }
    }
    std::sort(items.begin(), items.end());
    std::vector<std::string> flat;
    for (auto &item : items) flat.insert(flat.end(), item.begin(), item.end());
    return flat;
}

std::vector<std::string> canonical(const std::vector<std::string> &events) {
    std::size_t pos = 0;
    std::vector<std::string> flat = canonical_level(events, pos);
    flat.insert(flat.end(), events.begin() + static_cast<std::ptrdiff_t>(pos), events.end());
    return flat;
}

class Tree : public scratch_cwd_test {
protected:
    Tree() : scratch_cwd_test("ostrel-tree") {}

    static void mkdirs(std::initializer_list<const char *> dirs) {
        for (const char *d : dirs) ASSERT_EQ(::mkdir(d, 0755), 0) << d;
    }
    static void touch(std::initializer_list<const char *> files) {
        for (const char *f : files) {
            const int fd = ::open(f, O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0) << f;
            ::close(fd);
        }
    }
    static void link(const char *target, const char *name) { ASSERT_EQ(::symlink(target, name), 0) << name; }
    std::string abs(std::string_view name) const { return base_ + "/" + std::string(name); }
};

TEST_F(Tree, OrderAndEvents) {
    mkdirs({"a", "a/s"});
    touch({"a/f", "a/s/g", "file"});
    // A trailing "/" on the start is not shown; names inside are joined with one "/".
    EXPECT_EQ(canonical(walk("a//", 'P')), (std::vector<std::string>{
                                               "1 a @0",
                                               "2 a",
                                               "1 a/f @1",
                                               "1 a/s @1",
                                               "2 a/s",
                                               "1 a/s/g @2",
                                               "3 a/s",
                                               "3 a",
                                               "3 ",  // the start entry: back where the walk began
                                           }));
    EXPECT_EQ(walk("file", 'P'), (std::vector<std::string>{"1 file @0", "3 "}));
}

// Depth first: a subdirectory is entered right after its own visit and walked whole before the
// next name of its parent, so nothing is created in a restored directory after its time is set.
TEST_F(Tree, EachSubdirectoryIsWalkedWholeBeforeTheNextName) {
    mkdirs({"a", "a/x", "a/y", "a/x/deep"});
    touch({"a/f", "a/x/deep/f", "a/y/g"});
    const auto events = walk("a", 'P');
    auto at = [&](const std::string &e) {
        return static_cast<std::size_t>(std::find(events.begin(), events.end(), e) - events.begin());
    };
    auto path_of = [](const std::string &e) {
        const std::size_t start = e.find(' ') + 1;
        return e.substr(start, e.find(' ', start) - start);
    };
    EXPECT_EQ(events.size(), 16u);
    struct dir_case {
        std::string path;
        int depth;
    };
    for (const dir_case &d : {dir_case{"a/x", 1}, dir_case{"a/y", 1}, dir_case{"a/x/deep", 2}}) {
        SCOPED_TRACE(d.path);
        const std::size_t visit = at("1 " + d.path + " @" + std::to_string(d.depth));
        const std::size_t open = at("2 " + d.path), close = at("3 " + d.path);
        EXPECT_EQ(open, visit + 1);
        ASSERT_LT(open, close);
        ASSERT_LT(close, events.size());
        for (std::size_t i = open + 1; i < close; ++i)
            EXPECT_TRUE(path_of(events[i]).starts_with(d.path + "/")) << events[i] << " inside " << d.path;
    }
}

TEST_F(Tree, RootStartShowsOneSlash) {
    const identity start = here();
    const int fds = open_descriptors();
    tree *t = tree_open("/");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tree_next(t), TREE_REGULAR);
    EXPECT_EQ(tree_current_path(t), "/"s);
    tree_descend(t);
    ASSERT_EQ(tree_next(t), TREE_POSTDESCENT);
    ASSERT_EQ(tree_next(t), TREE_REGULAR);
    const std::string inside = tree_current_path(t);
    EXPECT_EQ(inside.rfind('/'), 0u) << inside;
    EXPECT_GT(inside.size(), 1u);
    EXPECT_EQ(tree_current_access_path(t), inside.substr(1));
    // Given up part-way: closing still returns to the starting directory.
    tree_close(t);
    EXPECT_TRUE(here() == start);
    EXPECT_EQ(open_descriptors(), fds);
}

TEST_F(Tree, LinkPolicies) {
    mkdirs({"top", "top/d", "elsewhere"});
    touch({"top/d/f", "elsewhere/e"});
    link("top", "start");
    link("../elsewhere", "top/ld");
    link("d/f", "top/lf");

    struct case_ {
        char mode;
        std::vector<std::string> want;
    };
    const case_ cases[] = {
        {'P', {"1 start @0", "3 "}},  // a link is an entry, never a way in
        {'H', {"1 start @0", "2 start",
               "1 start/d @1", "2 start/d", "1 start/d/f @2", "3 start/d",
               "1 start/ld @1", "1 start/lf @1",
               "3 start", "3 "}},
        {'L', {"1 start @0", "2 start",
               "1 start/d @1", "2 start/d", "1 start/d/f @2", "3 start/d",
               "1 start/ld @1", "2 start/ld", "1 start/ld/e @2", "3 start/ld",
               "1 start/lf @1",
               "3 start", "3 "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(canonical(walk("start", c.mode)), c.want);
        read_ahead ahead(2, c.mode == 'L');
        EXPECT_EQ(canonical(walk("start", c.mode, {}, &ahead)), c.want) << "read ahead";
    }

    // The answers the policies rest on, for each kind of entry.
    struct kind {
        const char *path;
        int is_dir, physical_dir, physical_link;
    };
    for (const kind &k : {kind{"top/d", 1, 1, 0}, kind{"top/ld", 1, 0, 1}, kind{"top/lf", 0, 0, 1},
                          kind{"top/d/f", 0, 0, 0}}) {
        tree *t = tree_open(k.path);
        ASSERT_EQ(tree_next(t), TREE_REGULAR);
        EXPECT_EQ(tree_current_is_dir(t), k.is_dir) << k.path;
        EXPECT_EQ(tree_current_is_physical_dir(t), k.physical_dir) << k.path;
        EXPECT_EQ(tree_current_is_physical_link(t), k.physical_link) << k.path;
        tree_close(t);
    }
}

// Links back up the tree would make a logical walk endless; each is reported once and skipped.
TEST_F(Tree, LinkLoopUnderLogicalWalkEnds) {
    mkdirs({"top", "top/d"});
    touch({"top/d/f"});
    link(".", "top/self");
    link("..", "top/d/up");
    link("../..", "top/d/upup");  // leads above the start: the start is met again below it
    const auto events = canonical(walk("top", 'L'));
    const auto count = [&](std::string_view e) { return std::count(events.begin(), events.end(), e); };
    EXPECT_EQ(count("-1 top/self ELOOP"), 1);
    EXPECT_EQ(count("-1 top/d/up ELOOP"), 1);
    EXPECT_EQ(count("1 top/d/f @2"), 1);
    EXPECT_EQ(count("-1 top/d/upup/top ELOOP"), 1);
    EXPECT_LT(events.size(), 40u);
}

// Run as an unprivileged user, since the superuser reads every directory.
TEST_F(Tree, UnreadableDirectoriesAreReportedAndSkipped) {
    mkdirs({"top", "top/locked", "top/noread", "top/ok"});
    touch({"top/locked/x", "top/noread/y", "top/ok/f"});
    ASSERT_EQ(::chmod("top/locked", 0), 0);
    ASSERT_EQ(::chmod("top/noread", 0311), 0);  // may be entered, not listed
    const bool privileged = ::geteuid() == 0;
    if (privileged && ::seteuid(65534) != 0) GTEST_SKIP() << "cannot drop privileges";
    const auto events = canonical(walk("top", 'P'));
    std::vector<std::string> read_ahead_events;
    {
        read_ahead ahead(2, false);
        read_ahead_events = canonical(walk("top", 'P', {}, &ahead));
    }
    if (privileged) {
        ASSERT_EQ(::seteuid(0), 0);
    }
    EXPECT_EQ(read_ahead_events, events);

    auto has = [&](std::string_view e) { return std::find(events.begin(), events.end(), e) != events.end(); };
    EXPECT_TRUE(has("-1 top/locked EACCES"));
    EXPECT_TRUE(has("2 top/noread"));
    EXPECT_TRUE(has("-1 top/noread EACCES"));
    EXPECT_TRUE(has("1 top/ok/f @2"));  // the walk goes on with the siblings
    EXPECT_FALSE(has("1 top/noread/y @2"));
    EXPECT_EQ(events.back(), "3 ");
}

TEST_F(Tree, VanishingEntries) {
    mkdirs({"top", "top/sub", "top/keep", "other"});
    touch({"top/f", "top/keep/k", "other/secret"});

    // A name listed and then removed before it is looked at.
    walk_hooks hooks;
    hooks.before_status = [&](const std::string &p) {
        if (p == "top/f") ::unlink(abs("top/f").c_str());
    };
    // A directory removed after the walk was asked into it, and one replaced by a link: the
    // walk must not be led elsewhere by a name that changed.
    hooks.after_descend = [&](const std::string &p) {
        if (p == "top/sub") ::rmdir(abs("top/sub").c_str());
        if (p == "top/keep") {
            ::rename(abs("top/keep").c_str(), abs("kept").c_str());
            ::symlink("../other", abs("top/keep").c_str());
        }
    };
    const auto events = canonical(walk("top", 'P', hooks));
    auto has = [&](std::string_view e) { return std::find(events.begin(), events.end(), e) != events.end(); };
    EXPECT_TRUE(has("gone top/f ENOENT"));
    EXPECT_TRUE(has("-1 top/sub ENOENT"));
    EXPECT_TRUE(has("-1 top/keep ENOTDIR"));
    EXPECT_FALSE(has("1 top/keep/secret @2"));
    EXPECT_EQ(events.back(), "3 ");
}

// A directory moved away while it is walked has another parent: going on would read the wrong
// directory, so the walk stops, and stays stopped.
TEST_F(Tree, MovedDirectoryEndsTheWalk) {
    mkdirs({"top", "top/a", "top/a/b"});
    touch({"top/a/b/f"});
    walk_hooks hooks;
    hooks.before_status = [&](const std::string &p) {
        if (p == "top/a/b/f") ::rename(abs("top/a/b").c_str(), abs("moved").c_str());
    };
    const auto events = walk("top", 'P', hooks);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "-2 top/a/b ESTALE");

    ::rename(abs("moved").c_str(), abs("top/a/b").c_str());
    tree *t = tree_open("top/a");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tree_next(t), TREE_REGULAR);
    tree_descend(t);
    ASSERT_EQ(tree_next(t), TREE_POSTDESCENT);
    ASSERT_EQ(tree_next(t), TREE_REGULAR);
    tree_descend(t);
    ASSERT_EQ(tree_next(t), TREE_POSTDESCENT);
    ASSERT_EQ(::rename(abs("top/a/b").c_str(), abs("moved").c_str()), 0);
    ASSERT_EQ(tree_next(t), TREE_REGULAR);  // f
    ASSERT_EQ(tree_next(t), TREE_ERROR_FATAL);
    EXPECT_DEATH(tree_next(t), "Unable to continue traversing directory heirarchy after a fatal error\\.");
    tree_close(t);
}

// Far deeper than any path the system would take in one piece.
TEST_F(Tree, DeepTree) {
    constexpr int depth = 300;
    const std::string name(50, 'n');
    {
        int fd = ::open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(::mkdirat(fd, "deep", 0755), 0);
        int next = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        for (int i = 0; i < depth; ++i) {
            ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
            next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            ASSERT_GE(next, 0);
            fd = next;
        }
        const int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(leaf, 0);
        ::close(leaf);
        ::close(fd);
    }
    std::string deepest = "deep";
    for (int i = 0; i < depth; ++i) deepest += "/" + name;
    deepest += "/leaf";
    ASSERT_GT(deepest.size(), std::size_t{PATH_MAX});

    const auto events = walk("deep", 'P');
    {
        // Deeper than the directories that may hold a descriptor for reading ahead.
        read_ahead ahead(2, false);
        EXPECT_EQ(walk("deep", 'P', {}, &ahead), events);
    }
    ASSERT_EQ(events.size(), 3u * (depth + 1) + 2);  // each level: 1, 2, 3; then leaf and start
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string &e) { return e[0] == '2'; }),
              depth + 1);
    EXPECT_EQ(events[2 * depth + 2], "1 " + deepest + " @" + std::to_string(depth + 1));
    EXPECT_EQ(events.back(), "3 ");
}

// Reading ahead takes the status and the data of the next names on other threads; the walk the
// caller sees stays the same, and what was read is what the file holds (walk() checks).  Enough
// names, in enough directories, for the slots to be reused many times over; sizes around the
// largest a slot holds; files that cannot be opened; names that are not regular files.
TEST_F(Tree, ReadAheadChangesNothing) {
    mkdirs({"top", "top/empty", "top/many", "top/many/inner", "top/sizes"});
    for (int i = 0; i < 70; ++i) {
        test_kit::spit("top/many/f" + std::to_string(i), std::string(static_cast<std::size_t>(i * 37), 'x'));
        if (i % 10 == 0) {
            ASSERT_EQ(::mkdir(("top/many/d" + std::to_string(i)).c_str(), 0755), 0);
        }
        if (i % 7 == 0) test_kit::spit("top/many/inner/g" + std::to_string(i), "inner");
    }
    constexpr std::size_t most = read_ahead::file_bytes;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, most - 1, most, most + 1, 3 * most})
        test_kit::spit("top/sizes/s" + std::to_string(size), std::string(size, 'y'));
    test_kit::spit("top/sizes/locked", "no one may read this");
    ASSERT_EQ(::chmod("top/sizes/locked", 0), 0);
    ASSERT_EQ(::link("top/many/f5", "top/sizes/hard"), 0);
    link("../many", "top/sizes/dirlink");
    link("nowhere", "top/sizes/dangling");
    ASSERT_EQ(::mkfifo("top/sizes/fifo", 0644), 0);

    const bool privileged = ::geteuid() == 0;
    if (privileged && ::seteuid(65534) != 0) GTEST_SKIP() << "cannot drop privileges";
    for (const char mode : {'P', 'L'}) {
        SCOPED_TRACE(mode);
        const auto alone = walk("top", mode);
        for (const int workers : {1, 3}) {
            read_ahead ahead(workers, mode == 'L');
            files_read_ahead = 0;
            EXPECT_EQ(walk("top", mode, {}, &ahead), alone) << workers << " workers";
            EXPECT_GT(files_read_ahead, 70) << "the files were read by the walker";
        }
    }
    if (privileged) {
        ASSERT_EQ(::seteuid(0), 0);
    }
}

// The walker reuses the entries of directories it has left, with their name buffers: a small
// directory entered after a large one, or deeper after shallower, shows only its own names.
// The large one needs several listing reads.
TEST_F(Tree, DirectoriesEnteredAfterOthersShowOnlyTheirOwnNames) {
    mkdirs({"w", "w/big", "w/big/sub", "w/small", "w/small/x", "w/small/x/y", "w/after"});
    std::vector<std::string> expected{"w"};
    for (int i = 0; i < 600; ++i) {
        const std::string name = "w/big/" + std::to_string(i) + std::string(100, 'n');
        test_kit::spit(name, "");
        expected.push_back(name);
    }
    touch({"w/big/sub/s", "w/small/x/y/z", "w/after/a"});
    for (const auto &item : std::filesystem::recursive_directory_iterator("w"))
        if (item.path().string().find(std::string(100, 'n')) == std::string::npos)
            expected.push_back(item.path().string());
    std::sort(expected.begin(), expected.end());

    for (const int workers : {0, 2}) {
        SCOPED_TRACE(workers);
        std::unique_ptr<read_ahead> ahead;
        if (workers > 0) ahead = std::make_unique<read_ahead>(workers, false);
        std::vector<std::string> visited;
        for (const std::string &e : walk("w", 'P', {}, ahead.get())) {
            EXPECT_TRUE(e.starts_with("1 ") || e.starts_with("2 ") || e.starts_with("3 ")) << e;
            if (!e.starts_with("1 ")) continue;
            const std::string path = e.substr(2, e.rfind(" @") - 2);
            EXPECT_EQ(e.substr(e.rfind(" @") + 2), std::to_string(std::count(path.begin(), path.end(), '/')));
            visited.push_back(path);
        }
        std::sort(visited.begin(), visited.end());
        EXPECT_EQ(visited, expected);
    }
}

TEST_F(Tree, MissingStart) {
    const auto events = walk("nothing-here", 'P');
    EXPECT_EQ(events, (std::vector<std::string>{"gone nothing-here ENOENT", "3 "}));
}

}  // namespace
