// Disk reader: entries built from files, link modes, and the cached owner and group lookups.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "archive_read_disk_private.h"
#include "test_kit.h"

namespace {

using namespace std::literals;

// Frees the entry on each way out of a test, including the early return of a failed ASSERT.
struct entry_deleter {
    void operator()(archive_entry *e) const noexcept { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

// archive_read_finish closes and frees the handle, and its status is dropped here. A test that
// wants that status releases the pointer first, as LookupInstallAndRelease does.
struct disk_deleter {
    void operator()(struct archive *a) const noexcept { archive_read_finish(a); }
};
using disk_ptr = std::unique_ptr<struct archive, disk_deleter>;

// Building a std::string from a null pointer is undefined, so null becomes "<null>". Two absent
// strings then compare equal, and an absent one differs from an empty one.
std::string text(const char *s) { return s == nullptr ? "<null>" : s; }

// Looks past the public handle into its private struct. The cast to name_cache holds after
// archive_read_disk_set_standard_lookup; with a lookup installed by hand the same field carries
// the caller's own data, such as a plain char array.
kestrum::name_cache *user_cache(struct archive *a) {
    return static_cast<kestrum::name_cache *>(reinterpret_cast<archive_read_disk *>(a)->lookup_uname_data);
}
// Lookups the cache could not answer itself: two probes for one id, the second a hit, make one
// query.
int queries(const kestrum::name_cache *c) { return c->probe - c->hit; }

class ReadDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // path() joins dir_ and the name with a slash, so an empty dir_ would turn "file" into
        // "/file" and the tests would write to the root directory.
        ASSERT_FALSE(dir_.empty());
        disk_.reset(archive_read_disk_new());
        ASSERT_NE(disk_, nullptr);
    }

    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

    // The umask trims the 0640: 022 leaves it whole, while 077 would make it 0600 and fail the
    // permission check in EntryTypesFromDisk. A failed ASSERT leaves just this helper, and the
    // calling test runs on.
    void make_file(std::string_view name, std::string_view contents) const {
        const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        ::close(fd);
    }

    // Fills a fresh entry named after the file, with no status given.
    entry_ptr from_file(std::string_view name, int *result) const {
        // The entry is handed back on failure too, so the status travels through result. With
        // descriptor -1 and a null status the reader has the name alone to go by.
        entry_ptr e(archive_entry_new());
        archive_entry_copy_pathname(e.get(), path(name).c_str());
        *result = archive_read_disk_entry_from_file(disk_.get(), e.get(), -1, nullptr);
        return e;
    }

    // Members are built in declaration order, so scratch_ has to stand before dir_, which copies
    // its path. Destruction runs backwards: the disk handle is finished first and the directory
    // object goes last.
    test_kit::scratch_dir scratch_{"kestrum-read-disk"};
    std::string dir_ = scratch_.path();
    disk_ptr disk_;
};

// Id 0 has a name on the system, yet null comes back until a lookup is installed. symlink_mode is
// 0 until a setter writes 'P', 'L' or 'H'.
TEST_F(ReadDisk, NewHandleAnswersNoNames) {
    EXPECT_EQ(archive_read_disk_uname(disk_.get(), 0), nullptr);
    EXPECT_EQ(archive_read_disk_gname(disk_.get(), 0), nullptr);
    auto *d = reinterpret_cast<archive_read_disk *>(disk_.get());
    EXPECT_EQ(d->symlink_mode, 0);
    EXPECT_FALSE(d->follow_symlinks);
}

TEST_F(ReadDisk, EntryTypesFromDisk) {
    make_file("file", "hello");
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0750), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
    archive_read_disk_set_symlink_physical(disk_.get());

    struct case_ {
        const char *name;
        mode_t type;
        mode_t perm;
        const char *target;
    };
    const case_ cases[] = {
        {"file", AE_IFREG, 0640, nullptr},
        {"dir", AE_IFDIR, 0750, nullptr},
        {"fifo", AE_IFIFO, 0600, nullptr},  // status only: a FIFO is never opened
        {"link", AE_IFLNK, 0777, "file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int r;
        entry_ptr e = from_file(c.name, &r);
        ASSERT_EQ(r, ARCHIVE_OK) << text(archive_error_string(disk_.get()));
        EXPECT_EQ(archive_entry_filetype(e.get()), c.type);
        EXPECT_EQ(archive_entry_mode(e.get()) & 07777, c.perm);
        EXPECT_EQ(text(archive_entry_symlink(e.get())), text(c.target));
        struct stat st;
        ASSERT_EQ(::lstat(path(c.name).c_str(), &st), 0);
        EXPECT_EQ(archive_entry_ino64(e.get()), static_cast<int64_t>(st.st_ino));
        EXPECT_EQ(archive_entry_mtime(e.get()), st.st_mtime);
        if (c.type == AE_IFREG) {
            EXPECT_EQ(archive_entry_size(e.get()), 5);
        }
    }
}

// A target longer than any first guess comes back whole; lengths around the first buffer size
// catch a buffer that is filled exactly being taken for a complete answer.  Linux caps link
// targets at 4095 bytes.
TEST_F(ReadDisk, LinkTargetIsReadWhole) {
    archive_read_disk_set_symlink_physical(disk_.get());
    for (std::size_t length : {1u, 1023u, 1024u, 1025u, 2048u, 4095u}) {
        SCOPED_TRACE(length);
        std::string target(length, 't');
        // Marks every 97th byte so that a chunk lost, repeated or shifted shows up: index 0 gets
        // 'a', and index 194 gets 'm', since 194 % 26 is 12.
        for (std::size_t i = 0; i < length; i += 97) target[i] = static_cast<char>('a' + i % 26);
        const std::string name = "link" + std::to_string(length);
        ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0);
        int r;
        entry_ptr e = from_file(name, &r);
        ASSERT_EQ(r, ARCHIVE_OK);
        EXPECT_EQ(text(archive_entry_symlink(e.get())), target);
    }
}

// One handle is switched through the modes in turn, so a setter must replace the mode before it.
// The file holds 10 bytes and the link text 4, so the size shows which of the two was examined.
TEST_F(ReadDisk, LinkModes) {
    make_file("file", "0123456789");
    ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
    ASSERT_EQ(::symlink("missing", path("dangling").c_str()), 0);
    auto *d = reinterpret_cast<archive_read_disk *>(disk_.get());

    struct case_ {
        int (*set)(struct archive *);
        char mode;
        mode_t link_type;
    };
    const case_ cases[] = {
        {archive_read_disk_set_symlink_physical, 'P', AE_IFLNK},
        {archive_read_disk_set_symlink_logical, 'L', AE_IFREG},
        {archive_read_disk_set_symlink_hybrid, 'H', AE_IFREG},  // the walker narrows it later
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(c.set(disk_.get()), ARCHIVE_OK);
        EXPECT_EQ(d->symlink_mode, c.mode);
        int r;
        entry_ptr e = from_file("link", &r);
        ASSERT_EQ(r, ARCHIVE_OK);
        EXPECT_EQ(archive_entry_filetype(e.get()), c.link_type);
        if (c.link_type == AE_IFREG) {
            EXPECT_EQ(archive_entry_size(e.get()), 10);
            EXPECT_EQ(archive_entry_symlink(e.get()), nullptr);
        } else {
            EXPECT_EQ(text(archive_entry_symlink(e.get())), "file");
        }

        // Following a link to nothing fails with ENOENT, while reading the link itself needs no
        // target.
        entry_ptr dangling = from_file("dangling", &r);
        if (c.link_type == AE_IFLNK) {
            EXPECT_EQ(r, ARCHIVE_OK);
            EXPECT_EQ(text(archive_entry_symlink(dangling.get())), "missing");
        } else {
            EXPECT_EQ(r, ARCHIVE_FAILED);
            EXPECT_EQ(text(archive_error_string(disk_.get())), "Can't lstat " + path("dangling"));
            EXPECT_EQ(archive_errno(disk_.get()), ENOENT);
        }
    }
}

TEST_F(ReadDisk, VanishedFileFails) {
    make_file("gone", "x");
    ASSERT_EQ(::unlink(path("gone").c_str()), 0);
    int r;
    entry_ptr e = from_file("gone", &r);
    EXPECT_EQ(r, ARCHIVE_FAILED);
    EXPECT_EQ(text(archive_error_string(disk_.get())), "Can't lstat " + path("gone"));
    EXPECT_EQ(archive_errno(disk_.get()), ENOENT);

    // The next call starts with a clean error.
    make_file("here", "x");
    e = from_file("here", &r);
    EXPECT_EQ(r, ARCHIVE_OK);
    EXPECT_EQ(disk_->error, nullptr);  // no message at all
}

TEST_F(ReadDisk, StatusSources) {
    make_file("file", "abc");
    const int fd = ::open(path("file").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    // The source path names the disk file; the path name is only what the archive will say.
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), "archived/name");
    archive_entry_copy_sourcepath(e.get(), path("file").c_str());
    EXPECT_EQ(archive_read_disk_entry_from_file(disk_.get(), e.get(), -1, nullptr), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_size(e.get()), 3);

    // An open descriptor is asked, not the name.
    e.reset(archive_entry_new());
    archive_entry_copy_pathname(e.get(), path("no-such-file").c_str());
    EXPECT_EQ(archive_read_disk_entry_from_file(disk_.get(), e.get(), fd, nullptr), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_size(e.get()), 3);
    ::close(fd);

    // A closed descriptor fails.
    e.reset(archive_entry_new());
    archive_entry_copy_pathname(e.get(), path("file").c_str());
    // The path name belongs to an existing file, so falling back to it would succeed and fail this
    // check. Nothing may be opened between the close and this call, because the freed number could
    // be handed out again.
    EXPECT_EQ(archive_read_disk_entry_from_file(disk_.get(), e.get(), fd, nullptr), ARCHIVE_FAILED);
    EXPECT_EQ(text(archive_error_string(disk_.get())), "Can't fstat");
    EXPECT_EQ(archive_errno(disk_.get()), EBADF);

    // A given status is used as it stands.
    struct stat st{};
    // No file stands behind the path name, so 77 and 12345 can come from st and nowhere else.
    st.st_mode = S_IFREG | 0600;
    st.st_size = 77;
    st.st_uid = 12345;
    e.reset(archive_entry_new());
    archive_entry_copy_pathname(e.get(), path("no-such-file").c_str());
    EXPECT_EQ(archive_read_disk_entry_from_file(disk_.get(), e.get(), -1, &st), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_size(e.get()), 77);
    EXPECT_EQ(archive_entry_uid(e.get()), 12345u);
}

TEST_F(ReadDisk, StandardLookupsNameOwners) {
    ASSERT_EQ(archive_read_disk_set_standard_lookup(disk_.get()), ARCHIVE_OK);
    EXPECT_EQ(text(archive_read_disk_uname(disk_.get(), 0)), "root");
    EXPECT_EQ(text(archive_read_disk_gname(disk_.get(), 0)), "root");

    make_file("file", "x");
    int r;
    entry_ptr e = from_file("file", &r);
    ASSERT_EQ(r, ARCHIVE_OK);
    // The expected names come from the same system database, so an id without a record gives
    // "<null>" on both sides. The pointers lead to static storage that a later lookup may
    // overwrite, so no user or group lookup may slip in before the comparisons.
    const struct passwd *pw = ::getpwuid(archive_entry_uid(e.get()));
    const struct group *gr = ::getgrgid(archive_entry_gid(e.get()));
    EXPECT_EQ(text(archive_entry_uname(e.get())), pw != nullptr ? pw->pw_name : "<null>");
    EXPECT_EQ(text(archive_entry_gname(e.get())), gr != nullptr ? gr->gr_name : "<null>");
}

TEST_F(ReadDisk, LookupCacheReuseAndEviction) {
    ASSERT_EQ(archive_read_disk_set_standard_lookup(disk_.get()), ARCHIVE_OK);
    kestrum::name_cache *c = user_cache(disk_.get());
    ASSERT_NE(c, nullptr);

    const char *first = archive_read_disk_uname(disk_.get(), 0);
    const char *again = archive_read_disk_uname(disk_.get(), 0);
    // Compares the addresses, not the text: the second call must return the very string stored by
    // the first.
    EXPECT_EQ(first, again);  // the remembered copy, not a new query
    EXPECT_EQ(queries(c), 1);

    // 5 and 132 share a bucket: each evicts the other.
    const int before = queries(c);
    // The ids differ by 127. Id 5 is asked, 132 takes its place, and 5 has to be asked again:
    // three queries. With another bucket count or hash the pair might no longer collide, and the
    // count would be 2.
    archive_read_disk_uname(disk_.get(), 5);
    archive_read_disk_uname(disk_.get(), 132);
    archive_read_disk_uname(disk_.get(), 5);
    EXPECT_EQ(queries(c) - before, 3);

    // An id without a record answers null, leaves no message, and is not asked again.
    constexpr int64_t unknown = 3999999;
    if (::getpwuid(static_cast<uid_t>(unknown)) != nullptr) GTEST_SKIP() << "id 3999999 has a user here";
    archive_clear_error(disk_.get());
    const int mark = queries(c);
    EXPECT_EQ(archive_read_disk_uname(disk_.get(), unknown), nullptr);
    EXPECT_EQ(archive_read_disk_uname(disk_.get(), unknown), nullptr);
    EXPECT_EQ(queries(c) - mark, 1);
    EXPECT_EQ(disk_->error, nullptr);  // no message at all

    // Ids no system account can have are no names, and never alias a real one.
    EXPECT_EQ(archive_read_disk_uname(disk_.get(), -1), nullptr);
    // Cut to 32 bits, 2^32 becomes 0 and would answer "root", so the id has to be refused before
    // it is narrowed.
    EXPECT_EQ(archive_read_disk_uname(disk_.get(), (int64_t{1} << 32)), nullptr);
}

// Installing replaces and releases the earlier lookup; finishing releases group then user.
TEST_F(ReadDisk, LookupInstallAndRelease) {
    // cleanup is passed as a plain function pointer and so cannot capture. The log therefore has
    // to be static, and it is cleared because it would outlive a repeated run of the test.
    static std::vector<std::string> log;
    log.clear();
    // Returns its own data as the name, so the answer tells which installation is in force.
    auto lookup = [](void *data, int64_t) noexcept -> const char * { return static_cast<const char *>(data); };
    auto cleanup = [](void *data) noexcept { log.push_back(static_cast<const char *>(data)); };
    static char u1[] = "user1", u2[] = "user2", g1[] = "group1";

    EXPECT_EQ(archive_read_disk_set_uname_lookup(disk_.get(), u1, lookup, cleanup), ARCHIVE_OK);
    EXPECT_EQ(text(archive_read_disk_uname(disk_.get(), 42)), "user1");
    EXPECT_EQ(archive_read_disk_set_uname_lookup(disk_.get(), u2, lookup, cleanup), ARCHIVE_OK);
    EXPECT_EQ(log, std::vector<std::string>{"user1"});
    EXPECT_EQ(text(archive_read_disk_uname(disk_.get(), 42)), "user2");
    EXPECT_EQ(archive_read_disk_set_gname_lookup(disk_.get(), g1, lookup, cleanup), ARCHIVE_OK);
    EXPECT_EQ(text(archive_read_disk_gname(disk_.get(), 42)), "group1");

    // release() gives up ownership first; otherwise disk_deleter would finish the same handle a
    // second time.
    EXPECT_EQ(archive_read_finish(disk_.release()), ARCHIVE_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"user1", "group1", "user2"}));

    // Standard lookups installed twice: the first caches go through their cleanup (the leak
    // checker sees to the rest).
    disk_.reset(archive_read_disk_new());
    ASSERT_EQ(archive_read_disk_set_standard_lookup(disk_.get()), ARCHIVE_OK);
    archive_read_disk_uname(disk_.get(), 0);
    ASSERT_EQ(archive_read_disk_set_standard_lookup(disk_.get()), ARCHIVE_OK);
    // Answered by the second cache; a name still held by the first would be a released one.
    EXPECT_EQ(text(archive_read_disk_uname(disk_.get(), 0)), "root");
    EXPECT_EQ(archive_read_close(disk_.get()), ARCHIVE_OK);
}

}  // namespace
