// The disk writer's objects: files, data and holes, links, special files, the overwrite rules,
// modes, times and owners, and the archive being read never replaced.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include "write_disk_test_util.h"

namespace {

using namespace write_disk_test;
using namespace std::literals;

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

// A file whose data stopped early keeps the length written, is private to its owner and has
// no time from the archive, so that nothing takes it for a whole one; a whole one gets all three.
// The data stops early when a stream ends before the size, when the caller says its source
// failed (placed blocks may end in a hole, so only the caller knows), or when a write fails (a
// file size limit stands in for a full disk).
TEST_F(WriteDisk, DataThatStoppedEarlyLeavesAShortPrivateUndatedFile) {
    constexpr int64_t size = 64 * 1024;
    constexpr std::time_t archive_time = 1000000000;
    const std::string chunk(16 * 1024, 'x');
    enum class how { whole_stream, whole_blocks, short_stream, source_failed, write_failed };
    struct row {
        const char *why;
        how kind;
        std::size_t written;  // the bytes the file must hold
    };
    const row rows[] = {
        {"all data as a stream", how::whole_stream, size},
        {"blocks ending in a hole", how::whole_blocks, size},
        {"a stream that stops", how::short_stream, chunk.size()},
        {"blocks whose source failed", how::source_failed, chunk.size()},
        {"a write that fails", how::write_failed, 8192},
    };
    for (const int sparse : {0, ARCHIVE_EXTRACT_SPARSE}) {
        set(ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | sparse);
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.why) + (sparse ? ", sparse" : ""));
            const std::string name = "f" + std::to_string(static_cast<int>(r.kind)) + "-" + std::to_string(sparse);
            auto e = new_entry(name, AE_IFREG | 0755);
            archive_entry_set_size(e.get(), size);
            archive_entry_set_mtime(e.get(), archive_time, 0);
            ASSERT_EQ(archive_write_header(d, e.get()), ARCHIVE_OK);
            switch (r.kind) {
            case how::whole_stream:
                for (int i = 0; i < 4; ++i) EXPECT_EQ(archive_write_data(d, chunk.data(), chunk.size()), 16384);
                break;
            case how::whole_blocks:
                EXPECT_EQ(archive_write_data_block(d, chunk.data(), chunk.size(), 0), ARCHIVE_OK);
                break;
            case how::short_stream:
                EXPECT_EQ(archive_write_data(d, chunk.data(), chunk.size()), 16384);
                break;
            case how::source_failed:
                EXPECT_EQ(archive_write_data_block(d, chunk.data(), chunk.size(), 0), ARCHIVE_OK);
                kestrum::write_disk::mark_data_incomplete(d);
                break;
            case how::write_failed: {
                struct rlimit old_limit{};
                ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
                struct rlimit limit = old_limit;
                limit.rlim_cur = r.written;
                void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
                ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
                const ssize_t n = archive_write_data(d, chunk.data(), chunk.size());
                const int e = errno;
                ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
                std::signal(SIGXFSZ, old_handler);
                EXPECT_EQ(n, ARCHIVE_WARN);
                EXPECT_EQ(error(), "Write failed");
                EXPECT_EQ(archive_errno(d), EFBIG) << std::strerror(e);
                // What follows would land at the wrong place.
                EXPECT_EQ(archive_write_data(d, chunk.data(), chunk.size()), ARCHIVE_WARN);
                EXPECT_NE(error().find("Data after a failed write is not written"), std::string::npos) << error();
                break;
            }
            }
            EXPECT_EQ(archive_write_finish_entry(d), ARCHIVE_OK) << error();

            struct stat st{};
            ASSERT_TRUE(lstat_ok(name, &st));
            const bool whole = r.kind == how::whole_stream || r.kind == how::whole_blocks;
            EXPECT_EQ(st.st_size, static_cast<off_t>(r.written));
            EXPECT_EQ(st.st_mode & 07777, whole ? 0755u : 0600u);
            if (whole)
                EXPECT_EQ(st.st_mtim.tv_sec, archive_time);
            else
                EXPECT_GT(st.st_mtim.tv_sec, archive_time) << "the time of the writing, not the archive's";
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
        change_umask(c.umask);
        set(c.flags);
        const std::string name = "m" + std::to_string(n++);
        EXPECT_OK(put(new_entry(name, c.entry).get()));
        archive_write_close(d);
        EXPECT_EQ(mode_of(name), c.want);
    }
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
    archive_entry_set_uid(e.get(), 4321);
    archive_entry_set_gid(e.get(), 8765);
    archive_entry_copy_pathname(e.get(), "unknown2");
    EXPECT_OK(put(e.get()));
    ASSERT_TRUE(lstat_ok("unknown2", &st));
    EXPECT_EQ(st.st_uid, 4321u) << "an unknown name met again keeps this entry's number";
    EXPECT_EQ(st.st_gid, 8765u);
}

// Without privileges a read-only directory must still be filled: its mode comes at close.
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

}  // namespace
