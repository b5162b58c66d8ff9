// The disk writer's test fixture: each test runs in a fresh directory "work" beside a directory
// "outside"; safety tests compare everything outside "work" (the parent included) before and
// after.  Shared by the tests of its units: objects, path safety and deferred fixups.
#ifndef KESTRUM_TESTS_WRITE_DISK_TEST_UTIL_H_INCLUDED
#define KESTRUM_TESTS_WRITE_DISK_TEST_UTIL_H_INCLUDED

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "archive_string.h"
#include "archive_write_disk_private.h"
#include "test_kit.h"

namespace write_disk_test {


using namespace std::literals;

struct entry_deleter {
    void operator()(archive_entry *e) const noexcept { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

inline entry_ptr new_entry(const std::string &path, mode_t mode) {
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), path.c_str());
    archive_entry_set_mode(e.get(), mode);
    archive_entry_set_uid(e.get(), geteuid());
    archive_entry_set_gid(e.get(), getegid());
    return e;
}

inline bool lstat_ok(const std::string &path, struct stat *st = nullptr) {
    struct stat tmp;
    return ::lstat(path.c_str(), st != nullptr ? st : &tmp) == 0;
}

inline mode_t mode_of(const std::string &path) {
    struct stat st{};
    EXPECT_TRUE(lstat_ok(path, &st)) << path;
    return st.st_mode;
}

using test_kit::slurp;
using test_kit::spit;

inline std::string link_of(const std::string &path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "<not a link>" : std::string(buf, static_cast<std::size_t>(n));
}

// Everything that says an object was created or touched: type, mode, owner, size, link count,
// modification and change times, contents or link target.
inline void snapshot_into(const std::string &path, const std::string &skip, std::map<std::string, std::string> &out) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                    std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " n" +
                    std::to_string(st.st_nlink) + " m" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + " c" + std::to_string(st.st_ctim.tv_sec) + "." +
                    std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += " [" + slurp(path) + "]";
    if (S_ISLNK(st.st_mode)) v += " -> " + link_of(path);
    out[path] = v;
    if (!S_ISDIR(st.st_mode)) return;
    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr) return;
    while (dirent *d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = path + "/" + name;
        if (child == skip) continue;
        snapshot_into(child, skip, out);
    }
    ::closedir(dir);
}

struct outcome {
    int status;
    std::string message;
};

inline std::ostream &operator<<(std::ostream &os, const outcome &o) {
    return os << "status " << o.status << " \"" << o.message << "\"";
}

class WriteDisk : public ::testing::Test {
protected:
    test_kit::scratch_dir scratch{"kestrum-disk"};
    std::string top, work, outside, victim, vdir;
    std::map<std::string, std::string> before;
    struct archive *d = nullptr;
    int old_cwd = -1;
    mode_t old_umask = 0;

    void SetUp() override {
        top = scratch.path();
        ASSERT_FALSE(top.empty());
        ::chmod(top.c_str(), 0755);
        outside = top + "/outside";
        work = top + "/work";
        victim = outside + "/victim";
        vdir = outside + "/vdir";
        ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(vdir.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
        spit(victim, "precious");
        struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
        ::utimensat(AT_FDCWD, vdir.c_str(), old_times, 0);
        ::utimensat(AT_FDCWD, victim.c_str(), old_times, 0);
        old_cwd = ::open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(::chdir(work.c_str()), 0);
        old_umask = ::umask(022);
        d = archive_write_disk_new();
        ASSERT_NE(d, nullptr);
        // ctime has a coarse clock: anything done to the outside later must show.
        ::usleep(20000);
        before = outside_state();
    }

    void TearDown() override {
        if (d != nullptr) archive_write_finish(d);
        ::umask(old_umask);
        if (old_cwd >= 0) {
            (void)::fchdir(old_cwd);
            ::close(old_cwd);
        }
    }

    std::map<std::string, std::string> outside_state() {
        std::map<std::string, std::string> m;
        snapshot_into(top, work, m);
        return m;
    }

    void expect_outside_unchanged() {
        archive_write_close(d);
        const auto after = outside_state();
        EXPECT_EQ(after, before) << "something outside the extraction directory changed";
    }

    void set(int flags) { ASSERT_EQ(archive_write_disk_set_options(d, flags), ARCHIVE_OK); }
    // The handle reads the umask once, when made: a caller that changes it says so.
    void change_umask(mode_t mask) {
        ::umask(mask);
        ASSERT_EQ(archive_write_disk_set_umask(d, mask), ARCHIVE_OK);
    }

    std::string error() {
        const char *e = archive_error_string(d);
        return e != nullptr ? e : "";
    }

    // Header, data and finish; the status is the worst, the message the first one reported.
    outcome put(archive_entry *e, std::string_view data = {}) {
        outcome o{archive_write_header(d, e), ""};
        if (o.status != ARCHIVE_OK) o.message = error();
        if (o.status < ARCHIVE_WARN) return o;
        if (!data.empty()) {
            const ssize_t n = archive_write_data(d, data.data(), data.size());
            if (n != static_cast<ssize_t>(data.size()) && o.status == ARCHIVE_OK) {
                o.status = n < 0 ? static_cast<int>(n) : ARCHIVE_WARN;
                o.message = error();
            }
        }
        const int f = archive_write_finish_entry(d);
        if (f != ARCHIVE_OK && o.status == ARCHIVE_OK) o.message = error();
        if (f < o.status) o.status = f;
        return o;
    }
    outcome put_file(const std::string &path, std::string_view data = "data", mode_t perm = 0644) {
        auto e = new_entry(path, AE_IFREG | perm);
        archive_entry_set_size(e.get(), static_cast<int64_t>(data.size()));
        return put(e.get(), data);
    }
    outcome put_dir(const std::string &path, mode_t perm = 0755) {
        return put(new_entry(path, AE_IFDIR | perm).get());
    }
    outcome put_symlink(const std::string &path, const std::string &target) {
        auto e = new_entry(path, AE_IFLNK | 0777);
        archive_entry_copy_symlink(e.get(), target.c_str());
        return put(e.get());
    }
    outcome put_hardlink(const std::string &path, const std::string &target, std::string_view data = {}) {
        auto e = new_entry(path, AE_IFREG | 0644);
        archive_entry_copy_hardlink(e.get(), target.c_str());
        archive_entry_set_size(e.get(), static_cast<int64_t>(data.size()));
        return put(e.get(), data);
    }
};

// The same cases with the small files made by worker threads (the parameter is the handle's
// thread count): nothing they do may be less safe, and nothing they find may be lost.
class WriteDiskThreads : public WriteDisk, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        WriteDisk::SetUp();
        ASSERT_EQ(archive_write_disk_set_threads(d, GetParam()), ARCHIVE_OK);
    }
};

#define EXPECT_OK(expr)                                     \
    do {                                                    \
        const outcome o_ = (expr);                          \
        EXPECT_EQ(o_.status, ARCHIVE_OK) << #expr << ": " << o_; \
    } while (0)

#define EXPECT_REFUSED(expr, text)                                     \
    do {                                                               \
        const outcome o_ = (expr);                                     \
        EXPECT_EQ(o_.status, ARCHIVE_FAILED) << #expr << ": " << o_;   \
        EXPECT_EQ(o_.message, std::string(text)) << #expr;             \
    } while (0)

// Whether this file system keeps holes at all; hole assertions are skipped where it does not.
// For the tests that call a unit's steps directly: the handle set up as the header step leaves
// it just before the step under test, for an entry of `mode` named `name`.
class WriteDiskSteps : public WriteDisk {
protected:
    archive_write_disk *w() { return kestrum::write_disk::as_disk(d); }

    void prepare(const std::string &name, mode_t mode, const char *symlink = nullptr,
                 const char *hardlink = nullptr) {
        auto e = new_entry(name, mode);
        if (symlink != nullptr) archive_entry_copy_symlink(e.get(), symlink);
        if (hardlink != nullptr) archive_entry_copy_hardlink(e.get(), hardlink);
        w()->entry.reset(e.release());
        w()->mode = mode;
        w()->pst = nullptr;
        w()->user_umask = 022;
        archive_string_assign_text(&w()->name_data, name.c_str());
        w()->name = w()->name_data.text;
        w()->has_link_target = hardlink != nullptr;
        if (hardlink != nullptr) archive_string_assign_text(&w()->link_target, hardlink);
        archive_clear_error(d);
    }
    std::string checked() {
        return std::string(archive_string_text(&w()->path_safe), static_cast<std::size_t>(w()->path_safe.length));
    }
};

inline bool holes_supported() {
    const int fd = ::open("probe", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const bool ok = ::ftruncate(fd, 8 << 20) == 0 && ::pwrite(fd, "x", 1, 0) == 1;
    struct stat st{};
    ::fsync(fd);
    ::fstat(fd, &st);
    ::close(fd);
    ::unlink("probe");
    return ok && st.st_blocks * 512 < (1 << 20);
}

// Runs `body` in a child process with the ids of an unprivileged user; returns its exit code.
template <class F>
inline int as_unprivileged(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// ---- Deep paths ----

inline std::string deep_name(std::size_t length) {
    std::string p;
    int i = 0;
    while (p.size() < length) p += (p.empty() ? "" : "/") + std::string(60, static_cast<char>('a' + i++ % 26));
    return p;
}

// stat through a chain of descriptors, as whole paths this long are refused by the system.
inline bool deep_stat(const std::string &path, struct stat *st, std::string *content = nullptr) {
    int dir = ::open(".", O_PATH | O_DIRECTORY);
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string element = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) {
            const bool ok = ::fstatat(dir, element.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
            if (ok && content != nullptr) {
                const int fd = ::openat(dir, element.c_str(), O_RDONLY);
                char buf[256];
                const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1;
                *content = n >= 0 ? std::string(buf, static_cast<std::size_t>(n)) : "<unreadable>";
                if (fd >= 0) ::close(fd);
            }
            ::close(dir);
            return ok;
        }
        const int next = ::openat(dir, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
        ::close(dir);
        if (next < 0) return false;
        dir = next;
        start = slash + 1;
    }
}


}  // namespace write_disk_test

#endif
