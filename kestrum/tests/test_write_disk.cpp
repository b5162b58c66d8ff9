// The disk writer: objects, data and holes, metadata, the path rules and every way an archive
// might try to reach outside the extraction directory.  Each test runs in a fresh directory
// "work" beside a directory "outside"; safety tests compare everything outside "work" (the
// parent included) before and after.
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
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "test_kit.h"

namespace {

using namespace std::literals;

struct entry_deleter {
    void operator()(archive_entry *e) const noexcept { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

entry_ptr new_entry(const std::string &path, mode_t mode) {
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), path.c_str());
    archive_entry_set_mode(e.get(), mode);
    archive_entry_set_uid(e.get(), geteuid());
    archive_entry_set_gid(e.get(), getegid());
    return e;
}

bool lstat_ok(const std::string &path, struct stat *st = nullptr) {
    struct stat tmp;
    return ::lstat(path.c_str(), st != nullptr ? st : &tmp) == 0;
}

mode_t mode_of(const std::string &path) {
    struct stat st{};
    EXPECT_TRUE(lstat_ok(path, &st)) << path;
    return st.st_mode;
}

std::string slurp(const std::string &path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

void spit(const std::string &path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

std::string link_of(const std::string &path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "<not a link>" : std::string(buf, static_cast<std::size_t>(n));
}

// Everything that says an object was created or touched: type, mode, owner, size, link count,
// modification and change times, contents or link target.
void snapshot_into(const std::string &path, const std::string &skip, std::map<std::string, std::string> &out) {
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

std::ostream &operator<<(std::ostream &os, const outcome &o) {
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
bool holes_supported() {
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
int as_unprivileged(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// ---- Objects and data ----

TEST_F(WriteDisk, RegularFileGetsDataAndModeUnderTheUmask) {
    EXPECT_OK(put_file("f", "hello", 0640));
    EXPECT_OK(put_file("g", "", 0666));
    EXPECT_EQ(slurp("f"), "hello");
    EXPECT_EQ(mode_of("f"), S_IFREG | 0640u);
    EXPECT_EQ(mode_of("g"), S_IFREG | 0644u) << "umask 022 applies without PERM";
    EXPECT_EQ(slurp("g"), "");
}

TEST_F(WriteDisk, DataBeyondTheEntrySizeIsClipped) {
    auto e = new_entry("ten", AE_IFREG | 0644);
    archive_entry_set_size(e.get(), 10);
    ASSERT_EQ(archive_write_header(d, e.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(d, "0123456789abcdefghij", 20), 10);
    EXPECT_EQ(archive_write_finish_entry(d), ARCHIVE_OK);
    EXPECT_EQ(slurp("ten"), "0123456789");

    ASSERT_EQ(archive_write_header(d, e.get()), ARCHIVE_OK);  // replaces the file
    EXPECT_EQ(archive_write_data_block(d, "0123456789abcdefghij", 20, 0), ARCHIVE_WARN);
    EXPECT_EQ(error(), "Write request too large");
    EXPECT_EQ(archive_write_finish_entry(d), ARCHIVE_OK);
    EXPECT_EQ(slurp("ten"), "0123456789");
}

TEST_F(WriteDisk, DataForAnObjectWithoutAFileIsAWarning) {
    auto e = new_entry("fifo", AE_IFIFO | 0644);
    archive_entry_set_size(e.get(), 5);
    ASSERT_EQ(archive_write_header(d, e.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_size(e.get()), 0) << "the caller is told to send no data";
    EXPECT_EQ(archive_write_data(d, "abcde", 5), ARCHIVE_WARN);
    EXPECT_EQ(error(), "Attempt to write to an empty file");
    EXPECT_EQ(archive_write_finish_entry(d), ARCHIVE_OK);
    EXPECT_TRUE(S_ISFIFO(mode_of("fifo")));
}

// Blocks placed at offsets leave holes between them, and a file whose data ends early (in a
// hole) still gets its full size, in plain and in sparse mode.
TEST_F(WriteDisk, HolesStayHolesAndTheFileReachesItsFullSize) {
    const bool sparse_fs = holes_supported();
    constexpr int64_t size = 4 << 20;
    for (const int flags : {0, ARCHIVE_EXTRACT_SPARSE}) {
        SCOPED_TRACE(flags);
        set(flags);
        const std::string both = "both" + std::to_string(flags), head = "head" + std::to_string(flags);

        auto e = new_entry(both, AE_IFREG | 0644);
        archive_entry_set_size(e.get(), size);
        ASSERT_EQ(archive_write_header(d, e.get()), ARCHIVE_OK);
        EXPECT_EQ(archive_write_data_block(d, "abc", 3, 0), ARCHIVE_OK);
        EXPECT_EQ(archive_write_data_block(d, "xyz", 3, size - 3), ARCHIVE_OK);
        EXPECT_EQ(archive_write_finish_entry(d), ARCHIVE_OK);

        archive_entry_copy_pathname(e.get(), head.c_str());
        archive_entry_set_size(e.get(), size);
        ASSERT_EQ(archive_write_header(d, e.get()), ARCHIVE_OK);
        EXPECT_EQ(archive_write_data_block(d, "abc", 3, 0), ARCHIVE_OK);
        EXPECT_EQ(archive_write_finish_entry(d), ARCHIVE_OK);

        const std::string a = slurp(both), b = slurp(head);
        ASSERT_EQ(a.size(), static_cast<std::size_t>(size));
        ASSERT_EQ(b.size(), static_cast<std::size_t>(size)) << "a trailing hole still counts";
        EXPECT_EQ(a.substr(0, 3), "abc");
        EXPECT_EQ(a.substr(size - 3), "xyz");
        EXPECT_EQ(a.find_first_not_of('\0', 3), static_cast<std::size_t>(size - 3));
        EXPECT_EQ(b.find_first_not_of('\0', 3), std::string::npos);
        if (sparse_fs) {
            struct stat st{};
            ASSERT_TRUE(lstat_ok(both, &st));
            EXPECT_LT(st.st_blocks * 512, size / 4);
        }
    }
}

// Sparse mode turns runs of zeros inside the data into holes, also at the very end.
TEST_F(WriteDisk, SparseModeSkipsZeroRuns) {
    set(ARCHIVE_EXTRACT_SPARSE);
    std::string data(2 << 20, '\0');
    data.replace(0, 5, "start");
    data.replace(1 << 20, 3, "mid");
    EXPECT_OK(put_file("sparse", data));
    EXPECT_EQ(slurp("sparse"), data);
    struct stat st{};
    ASSERT_TRUE(lstat_ok("sparse", &st));
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
    if (holes_supported()) {
        EXPECT_LT(st.st_blocks * 512, static_cast<blkcnt_t>(data.size() / 4));
    }
}

TEST_F(WriteDisk, SymlinkFifoAndDeviceObjects) {
    EXPECT_OK(put_symlink("l", "some/where/else"));
    EXPECT_EQ(link_of("l"), "some/where/else");
    EXPECT_OK(put(new_entry("p", AE_IFIFO | 0640).get()));
    EXPECT_EQ(mode_of("p"), S_IFIFO | 0640u);
    if (geteuid() != 0) return;
    auto e = new_entry("null", AE_IFCHR | 0666);
    archive_entry_set_rdev(e.get(), makedev(1, 3));
    const outcome o = put(e.get());
    if (o.status != ARCHIVE_OK && o.message.find("Can't create") == 0) GTEST_SKIP() << "no mknod here: " << o;
    struct stat st{};
    ASSERT_TRUE(lstat_ok("null", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

TEST_F(WriteDisk, HardLinksShareOneInode) {
    EXPECT_OK(put_file("a", "first"));
    EXPECT_OK(put_hardlink("b", "a"));
    struct stat sa{}, sb{};
    ASSERT_TRUE(lstat_ok("a", &sa));
    ASSERT_TRUE(lstat_ok("b", &sb));
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    EXPECT_EQ(sa.st_nlink, 2u);

    EXPECT_OK(put_hardlink("c", "a", "second"));
    EXPECT_EQ(slurp("a"), "second") << "a link with data refills the shared file";

    // An archive that stored the same file twice links the name to itself.
    EXPECT_OK(put_hardlink("a", "a"));
    EXPECT_EQ(slurp("a"), "second");
    set(ARCHIVE_EXTRACT_NO_OVERWRITE);
    EXPECT_REFUSED(put_hardlink("a", "a", "third"), "Already exists");
    set(ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER);  // the entry has no time: the file on disk is newer
    EXPECT_REFUSED(put_hardlink("a", "a", "third"), "File on disk is not older; skipping.");
    EXPECT_EQ(slurp("a"), "second");
}

// ---- Modes, times, owners ----

struct mode_case {
    const char *why;
    mode_t umask;
    int flags;
    mode_t entry;
    mode_t want;
};
constexpr mode_case mode_cases[] = {
    {"set-id and sticky dropped, umask applied", 022, 0, AE_IFREG | 06755, S_IFREG | 0755},
    {"full restore ignores the umask", 077, ARCHIVE_EXTRACT_PERM, AE_IFREG | 04755, S_IFREG | 04755},
    {"umask 027 without PERM", 027, 0, AE_IFREG | 0777, S_IFREG | 0750},
    {"sticky directory at close", 022, ARCHIVE_EXTRACT_PERM, AE_IFDIR | 01777, S_IFDIR | 01777},
    {"read-only directory at close", 022, 0, AE_IFDIR | 0555, S_IFDIR | 0555},
};

TEST_F(WriteDisk, PermissionPolicy) {
    int n = 0;
    for (const auto &c : mode_cases) {
        SCOPED_TRACE(c.why);
        ::umask(c.umask);
        set(c.flags);
        const std::string name = "m" + std::to_string(n++);
        EXPECT_OK(put(new_entry(name, c.entry).get()));
        archive_write_close(d);
        EXPECT_EQ(mode_of(name), c.want);
    }
}

TEST_F(WriteDisk, ImpliedParentsFollowTheUmask) {
    ::umask(027);
    EXPECT_OK(put_file("p027/q/f"));
    EXPECT_EQ(mode_of("p027/q"), S_IFDIR | 0750u);
    ::umask(0);
    EXPECT_OK(put_file("p000/q/f"));
    EXPECT_EQ(mode_of("p000/q"), S_IFDIR | 0775u) << "kept open to us until close";
    archive_write_close(d);
    EXPECT_EQ(mode_of("p000/q"), S_IFDIR | 0777u);
    EXPECT_EQ(mode_of("p000"), S_IFDIR | 0777u);
}

TEST_F(WriteDisk, ExistingDirectoryIsKeptAndGetsPermissionsOnlyWithPerm) {
    ASSERT_EQ(::mkdir("keep", 0700), 0);
    EXPECT_OK(put_dir("keep", 0755));
    archive_write_close(d);
    EXPECT_EQ(mode_of("keep"), S_IFDIR | 0700u);
    set(ARCHIVE_EXTRACT_PERM);
    EXPECT_OK(put_dir("keep", 0751));
    archive_write_close(d);
    EXPECT_EQ(mode_of("keep"), S_IFDIR | 0751u);

    ASSERT_EQ(::mkdir("full", 0755), 0);
    spit("full/inside", "x");
    EXPECT_REFUSED(put_file("full"), "Can't remove already-existing dir");
    ASSERT_EQ(::mkdir("empty", 0755), 0);
    EXPECT_OK(put_file("empty", "now a file"));
    EXPECT_EQ(slurp("empty"), "now a file");
}

TEST_F(WriteDisk, TimesAreRestoredDirectoriesAfterTheirContents) {
    set(ARCHIVE_EXTRACT_TIME);
    const std::time_t started = std::time(nullptr);
    archive_write_finish(d);
    d = archive_write_disk_new();
    set(ARCHIVE_EXTRACT_TIME);

    auto f = new_entry("f", AE_IFREG | 0644);
    archive_entry_set_mtime(f.get(), 1234567890, 123456789);
    archive_entry_set_atime(f.get(), 1134567890, 5);
    EXPECT_OK(put(f.get()));
    auto only_atime = new_entry("g", AE_IFREG | 0644);
    archive_entry_set_atime(only_atime.get(), 1134567890, 0);
    EXPECT_OK(put(only_atime.get()));
    auto dir = new_entry("dir", AE_IFDIR | 0755);
    archive_entry_set_mtime(dir.get(), 1000000000, 42);
    EXPECT_OK(put(dir.get()));
    EXPECT_OK(put_file("dir/later"));
    // A directory that was already there is kept, and its time still waits for its contents.
    ASSERT_EQ(::mkdir("old", 0755), 0);
    archive_entry_copy_pathname(dir.get(), "old");
    EXPECT_OK(put(dir.get()));
    EXPECT_OK(put_file("old/later"));
    auto l = new_entry("l", AE_IFLNK | 0777);
    archive_entry_copy_symlink(l.get(), "f");
    archive_entry_set_mtime(l.get(), 1111111111, 0);
    EXPECT_OK(put(l.get()));
    archive_write_close(d);

    struct stat st{};
    ASSERT_TRUE(lstat_ok("f", &st));
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_atim.tv_sec, 1134567890);
    ASSERT_TRUE(lstat_ok("g", &st));
    EXPECT_GE(st.st_mtim.tv_sec, started) << "a missing time is the moment the writer was made";
    EXPECT_LE(st.st_mtim.tv_sec, std::time(nullptr));
    ASSERT_TRUE(lstat_ok("dir", &st));
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "set at close, after dir/later was made";
    EXPECT_EQ(st.st_mtim.tv_nsec, 42);
    ASSERT_TRUE(lstat_ok("old", &st));
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    ASSERT_TRUE(lstat_ok("l", &st));
    EXPECT_EQ(st.st_mtim.tv_sec, 1111111111) << "the link itself, not its target";
    ASSERT_TRUE(lstat_ok("f", &st));
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
}

TEST_F(WriteDisk, OwnerIsRestoredOnlyWhenAskedAndAllowed) {
    if (geteuid() != 0) {
        set(ARCHIVE_EXTRACT_OWNER);
        auto e = new_entry("f", AE_IFREG | 0644);
        archive_entry_set_uid(e.get(), 0);
        const outcome o = put(e.get());
        EXPECT_EQ(o.status, ARCHIVE_WARN);
        EXPECT_EQ(o.message, "Can't set UID=0");
        return;
    }
    auto e = new_entry("mine", AE_IFREG | 0644);
    archive_entry_set_uid(e.get(), 1234);
    archive_entry_set_gid(e.get(), 5678);
    EXPECT_OK(put(e.get()));
    struct stat st{};
    ASSERT_TRUE(lstat_ok("mine", &st));
    EXPECT_EQ(st.st_uid, 0u) << "no OWNER, no chown";

    set(ARCHIVE_EXTRACT_OWNER);
    archive_entry_copy_pathname(e.get(), "theirs");
    EXPECT_OK(put(e.get()));
    ASSERT_TRUE(lstat_ok("theirs", &st));
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);

    // Names win over numbers through the standard lookups; the answer is kept per name.
    ASSERT_EQ(archive_write_disk_set_standard_lookup(d), ARCHIVE_OK);
    archive_entry_copy_uname(e.get(), "root");
    archive_entry_copy_gname(e.get(), "root");
    archive_entry_copy_pathname(e.get(), "named");
    EXPECT_OK(put(e.get()));
    ASSERT_TRUE(lstat_ok("named", &st));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    archive_entry_copy_uname(e.get(), "no-such-user-for-kestrum");
    archive_entry_copy_gname(e.get(), "no-such-group-for-kestrum");
    archive_entry_copy_pathname(e.get(), "unknown");
    EXPECT_OK(put(e.get()));
    ASSERT_TRUE(lstat_ok("unknown", &st));
    EXPECT_EQ(st.st_uid, 1234u) << "an unknown name falls back to the number";
}

// Without privileges a read-only directory must still be filled: its mode comes at close.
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
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST_F(WriteDisk, ExtendedAttributesWarnOncePerProcess) {
    set(ARCHIVE_EXTRACT_XATTR);
    auto e = new_entry("x1", AE_IFREG | 0644);
    archive_entry_xattr_add_entry(e.get(), "user.k", "v", 1);
    const outcome first = put(e.get());
    EXPECT_EQ(first.status, ARCHIVE_WARN);
    EXPECT_EQ(first.message, "Cannot restore extended attributes on this system");
    EXPECT_TRUE(lstat_ok("x1"));
    archive_entry_copy_pathname(e.get(), "x2");
    EXPECT_OK(put(e.get()));
}

// ---- Path rules ----

struct path_case {
    const char *name;
    int flags;
    int status;
    const char *message;
    std::vector<const char *> made;  // directories that must exist afterwards
};

TEST_F(WriteDisk, PathCleanUp) {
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
TEST_F(WriteDisk, LinkFromTheArchiveCannotBeFollowedByALaterEntry) {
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

TEST_F(WriteDisk, LinkOnDiskInThePathIsRefusedOrRemovedWithUnlink) {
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

TEST_F(WriteDisk, EntryNamedLikeAnExistingLinkReplacesTheLink) {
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

TEST_F(WriteDisk, HardLinkTargetsGetTheChecksNamesGet) {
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

TEST_F(WriteDisk, NoOverwriteKeepsExistingFilesAndLinks) {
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

TEST_F(WriteDisk, NoOverwriteNewerKeepsFilesThatAreNotOlder) {
    spit("f", "old");
    struct timespec t[2] = {{2000, 500}, {2000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "f", t, 0), 0);
    set(ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER);
    auto e = new_entry("f", AE_IFREG | 0644);
    archive_entry_set_size(e.get(), 3);
    archive_entry_set_mtime(e.get(), 2000, 500);
    EXPECT_EQ(put(e.get(), "new").message, "File on disk is not older; skipping.");
    archive_entry_set_mtime(e.get(), 1999, 999);
    EXPECT_EQ(put(e.get(), "new").status, ARCHIVE_FAILED);
    EXPECT_EQ(slurp("f"), "old");
    archive_entry_set_mtime(e.get(), 2000, 501);
    archive_entry_set_size(e.get(), 3);  // a refused entry was told to send no data
    EXPECT_OK(put(e.get(), "new"));
    EXPECT_EQ(slurp("f"), "new");
}

// A directory's permissions and times wait for close; by then a later entry may have put a
// link to the outside where the directory was.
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

// ---- Deep paths ----

std::string deep_name(std::size_t length) {
    std::string p;
    int i = 0;
    while (p.size() < length) p += (p.empty() ? "" : "/") + std::string(60, static_cast<char>('a' + i++ % 26));
    return p;
}

// stat through a chain of descriptors, as whole paths this long are refused by the system.
bool deep_stat(const std::string &path, struct stat *st, std::string *content = nullptr) {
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

TEST_F(WriteDisk, DeepPathsAreRestored) {
    set(ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    ::umask(0);  // implied directories then get their mode at close, by their whole name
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

TEST_F(WriteDisk, DeepLinkCannotBeFollowed) {
    set(ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    const std::string base = deep_name(5000);
    EXPECT_OK(put_dir(base));
    EXPECT_OK(put_symlink(base + "/lnk", outside));
    const outcome o = put_file(base + "/lnk/evil");
    EXPECT_EQ(o.status, ARCHIVE_FAILED) << o;
    EXPECT_EQ(o.message, "Cannot extract through symlink " + base + "/lnk");
    expect_outside_unchanged();
}

// ---- The archive being read ----

TEST_F(WriteDisk, TheSkipFileIsNeverReplaced) {
    spit("arc", "archive bytes");
    struct stat st{};
    ASSERT_TRUE(lstat_ok("arc", &st));
    ASSERT_EQ(archive_write_disk_set_skip_file(d, static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino)),
              ARCHIVE_OK);
    for (const int flags : {0, ARCHIVE_EXTRACT_UNLINK}) {
        SCOPED_TRACE(flags);
        set(flags);
        EXPECT_REFUSED(put_file("arc", "x"), "Refusing to overwrite archive");
        EXPECT_REFUSED(put_hardlink("h", "arc", "x"), "Refusing to overwrite archive");
        // Making a directory in its place to hold a member below it replaces it just as well.
        EXPECT_EQ(put_file("arc/x", "x").status, ARCHIVE_FAILED);
        EXPECT_EQ(slurp("arc"), "archive bytes");
    }
    set(0);
    EXPECT_REFUSED(put_file("arc/x", "x"), "Refusing to overwrite archive");
    EXPECT_OK(put_hardlink("h", "arc"));  // a second name changes nothing in it
    EXPECT_EQ(slurp("arc"), "archive bytes");
}

// ---- Hostile archives found in review ----

// A hard link carrying data refills its target, which must be a regular file: opening a FIFO
// for writing waits for a reader forever, and a device node the archive made can be a disk.
TEST_F(WriteDisk, HardLinkDataGoesOnlyIntoARegularFile) {
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    std::vector<std::string> targets = {"fifo"};
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod("null", S_IFCHR | 0666, ::makedev(1, 3)), 0);
        targets.push_back("null");
    }
    for (const auto &target : targets) {
        SCOPED_TRACE(target);
        EXPECT_REFUSED(put_hardlink("h", target, "evil"), "Can't create 'h'");
        ::unlink("h");
    }
    EXPECT_OK(put_hardlink("h", "fifo"));  // without data it is just a second name
    expect_outside_unchanged();
}

// Directories made on the way to one entry share one close-time record, applied from the
// deepest upwards: each still gets its mode, a later entry for one of them still wins, and a
// link a later entry put where the deepest was is not followed.
TEST_F(WriteDisk, RunOfImpliedDirectoriesGetsItsModesAtClose) {
    set(ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    ::umask(0);
    EXPECT_OK(put_file("r/a/b/c/f"));
    EXPECT_OK(put_dir("r/a/b", 0700));
    EXPECT_EQ(put_hardlink("s/t/u/h", "missing").status, ARCHIVE_FAILED);  // leaves s/t/u empty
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
    for (const std::size_t cut : {std::size_t{1}, deep.size() / 2 + 1, deep.size()}) {
        struct stat st{};
        ASSERT_TRUE(deep_stat(deep.substr(0, cut), &st)) << cut;
        EXPECT_EQ(st.st_mode, S_IFDIR | 0777u) << cut;
    }
    expect_outside_unchanged();
}

}  // namespace
