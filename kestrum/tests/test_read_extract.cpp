// Extraction straight from a read handle: tar archives made by GNU tar at test time are restored
// with archive_read_extract; directory fixups land when the read handle is closed, progress is
// reported per block, and the archive being read is never overwritten.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "test_kit.h"

namespace {

using test_kit::slurp;

int run(const std::string &cmd) { return std::system(cmd.c_str()); }

class ReadExtract : public ::testing::Test {
protected:
    test_kit::scratch_dir scratch{"kestrum-extract"};
    std::string top = scratch.path();
    int old_cwd = -1;

    void SetUp() override {
        REQUIRE_PEER("tar");
        ASSERT_EQ(::mkdir((top + "/src").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((top + "/out").c_str(), 0755), 0);
        old_cwd = ::open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(::chdir((top + "/out").c_str()), 0);
    }
    void TearDown() override {
        if (old_cwd >= 0) {
            (void)::fchdir(old_cwd);
            ::close(old_cwd);
        }
    }

    // Every entry goes through archive_read_extract; returns the statuses in order.
    std::vector<int> extract_all(struct archive *a, int flags, std::vector<std::string> *messages = nullptr) {
        std::vector<int> statuses;
        archive_entry *e = nullptr;
        int r;
        while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
            const int x = archive_read_extract(a, e, flags);
            statuses.push_back(x);
            if (messages != nullptr) messages->push_back(x == ARCHIVE_OK ? "" : archive_error_string(a));
            if (x == ARCHIVE_FATAL) return statuses;
        }
        EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
        return statuses;
    }
};

struct archive *open_tar(const std::string &path) {
    struct archive *a = archive_read_new();
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
    return a;
}

int progress_calls = 0;
void count_progress(void *data) {
    ++progress_calls;
    EXPECT_EQ(data, &progress_calls);
}

TEST_F(ReadExtract, RestoresATreeAndAppliesFixupsWhenTheReadHandleCloses) {
    const std::string src = top + "/src";
    ASSERT_EQ(run("cd '" + src + "' && mkdir -p ro/sub && printf hello > ro/file && "
                  "head -c 300000 /dev/zero | tr '\\0' x > big && ln -s big link && ln big hard && "
                  "touch -d @1000000000 ro/sub ro && chmod 0555 ro/sub ro && "
                  "tar -cf ../a.tar ro big link hard"),
              0);
    progress_calls = 0;
    struct archive *a = open_tar("../a.tar");
    archive_read_extract_set_progress_callback(a, count_progress, &progress_calls);
    const int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                      ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    for (const int s : extract_all(a, flags)) EXPECT_EQ(s, ARCHIVE_OK);
    EXPECT_GE(progress_calls, 2) << "one call per data block written";

    struct stat st{};
    ASSERT_EQ(::lstat("ro", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "directory permissions wait for close";
    EXPECT_EQ(archive_read_finish(a), ARCHIVE_OK);
    ASSERT_EQ(::lstat("ro", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    ASSERT_EQ(::lstat("ro/sub", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    EXPECT_EQ(slurp("ro/file"), "hello");
    EXPECT_EQ(slurp("big"), std::string(300000, 'x'));
    char target[64] = {};
    ASSERT_GT(::readlink("link", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "big");
    struct stat big{}, hard{};
    ASSERT_EQ(::lstat("big", &big), 0);
    ASSERT_EQ(::lstat("hard", &hard), 0);
    EXPECT_EQ(big.st_ino, hard.st_ino);
}

// The archive holds a member named like the archive file itself, in the directory being
// extracted into: it is refused, the archive stays whole and reading goes on.
TEST_F(ReadExtract, NeverOverwritesTheArchiveBeingRead) {
    const std::string src = top + "/src";
    ASSERT_EQ(run("cd '" + src + "' && printf inner > arc.tar && printf other > other && "
                  "tar -cf '" + top + "/out/arc.tar' arc.tar other"),
              0);
    const std::string original = slurp("arc.tar");
    for (const int flags : {0, ARCHIVE_EXTRACT_UNLINK}) {
        SCOPED_TRACE(flags);
        ::unlink("other");
        struct archive *a = open_tar("arc.tar");
        std::vector<std::string> messages;
        const auto statuses = extract_all(a, flags, &messages);
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[0], ARCHIVE_WARN) << "a disk-side failure is reported as a warning";
        EXPECT_EQ(messages[0], "Refusing to overwrite archive");
        EXPECT_EQ(statuses[1], ARCHIVE_OK);
        EXPECT_EQ(archive_read_finish(a), ARCHIVE_OK);
        EXPECT_EQ(slurp("arc.tar"), original);
        EXPECT_EQ(slurp("other"), "other");
    }
}

// Serves a file's bytes in small reads, then fails like a bad disk once `fail_at` is reached.
struct failing_source {
    std::string bytes;
    std::size_t fail_at = 0;
    std::size_t pos = 0;
};

ssize_t failing_read(struct archive *a, void *data, const void **block) {
    auto *s = static_cast<failing_source *>(data);
    if (s->pos >= s->fail_at) {
        archive_set_error(a, EIO, "Read error");
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(2048, s->fail_at - s->pos);
    *block = s->bytes.data() + s->pos;
    s->pos += n;
    return static_cast<ssize_t>(n);
}

// A damaged archive keeps its own status (the read side's failure is not softened), and the
// file it cut short is left at the length that arrived, private, without the archive's time,
// whether the archive ends early or its source fails.
TEST_F(ReadExtract, ReadFailureWhilePouringDataLeavesAShortUnrestoredFile) {
    const std::string src = top + "/src";
    ASSERT_EQ(run("cd '" + src + "' && head -c 100000 /dev/zero | tr '\\0' y > f && chmod 755 f && "
                  "touch -d @1000000000 f && tar -cf ../whole.tar f && head -c 20000 ../whole.tar > ../cut.tar"),
              0);
    const int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM;
    for (const bool client_fails : {false, true}) {
        SCOPED_TRACE(client_fails ? "read error" : "truncated archive");
        ::unlink("f");
        failing_source source{slurp("../whole.tar"), 20000};
        struct archive *a = nullptr;
        if (client_fails) {
            a = archive_read_new();
            archive_read_support_format_tar(a);
            ASSERT_EQ(archive_read_open(a, &source, nullptr, failing_read, nullptr), ARCHIVE_OK);
        } else {
            a = open_tar("../cut.tar");
        }
        archive_entry *e = nullptr;
        ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
        EXPECT_EQ(archive_read_extract(a, e, flags), ARCHIVE_FATAL) << archive_error_string(a);
        if (client_fails) {
            EXPECT_STREQ(archive_error_string(a), "Read error");
        }
        archive_read_finish(a);

        struct stat st{};
        ASSERT_EQ(::lstat("f", &st), 0);
        EXPECT_LT(st.st_size, 20000);
        EXPECT_EQ(slurp("f"), std::string(static_cast<std::size_t>(st.st_size), 'y'));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_NE(st.st_mtim.tv_sec, 1000000000);
    }

    // The whole archive restores all three.
    ::unlink("f");
    struct archive *a = open_tar("../whole.tar");
    EXPECT_EQ(extract_all(a, flags), std::vector<int>{ARCHIVE_OK});
    archive_read_finish(a);
    struct stat st{};
    ASSERT_EQ(::lstat("f", &st), 0);
    EXPECT_EQ(st.st_size, 100000);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

}  // namespace
