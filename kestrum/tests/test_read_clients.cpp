// The ready-made read clients (descriptor, named file, standard input) and the descriptor sink.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "read_fakes.h"
#include "test_kit.h"

using namespace std::string_literals;

namespace {

// Exercises the ready-made read clients and archive_read_data_into_fd against real files, pipes
// and directories, and checks what state they leave descriptors in. The skipping, closing and
// error tests open a source and pull bytes through the internal read-ahead and skip calls, with no
// archive format involved. Their data repeats after 251 bytes, which does not divide the
// 10240-byte block, so bytes taken from the wrong block are noticed. The DataIntoFd tests replace
// the input with a scripted member made of blocks and holes, and look at what arrives on the
// output. Wherever a pipe may fill up, a second thread works its other end.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
    return s;
}

void write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write to a pipe may take only part of the bytes, so the rest is offered again. An
        // error ends the loop quietly, and the test then notices the missing data.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string read_fully(int fd) {
    // Collects until end of file. On a pipe that comes only when the last write end is closed, so
    // the writing side must close before this can return.
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

class ReadClients : public ::testing::Test {
protected:
    // Must stay ahead of dir, which is initialised from it; members are built in the order of
    // declaration.
    test_kit::scratch_dir scratch{"kestrum-read-clients"};
    std::filesystem::path dir = scratch.path();
    struct archive *a = archive_read_new();

    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);  // a pipe test that fails must fail, not kill the run
    }
    void TearDown() override {
        // A test that has to look at descriptors after the finish does it itself and sets a to
        // null, which keeps the handle from being finished twice.
        if (a != nullptr) archive_read_finish(a);
    }
    archive_read *ar() { return readfakes::as_read(a); }
    // To be called only after a failure: without an error the pointer may be null, which a
    // std::string cannot be built from.
    std::string error() { return archive_error_string(a); }
    std::string make_file(const std::string &name, std::string_view bytes) {
        const std::string path = (dir / name).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        write_fully(fd, bytes);
        ::close(fd);
        return path;
    }
    // The lowest free descriptor: the next open gets it.
    static int next_fd() {
        // dup returns the lowest free number, and closing it frees that number again. The
        // prediction holds as long as nothing else opens a descriptor before the caller does.
        const int fd = ::dup(0);
        ::close(fd);
        return fd;
    }
};

// ---- skipping ----

enum class source_kind { named_file, descriptor, pipe };

class SkipBySource : public ReadClients, public ::testing::WithParamInterface<source_kind> {};

TEST_P(SkipBySource, SkipSeeksWholeBlocksAndReadsTheRestAndSeesTruncation) {
    const std::string data = pattern(50000);
    const std::string path = make_file("archive", data);
    int fd = -1;
    std::thread writer;
    switch (GetParam()) {
    case source_kind::named_file:
        ASSERT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
        break;
    case source_kind::descriptor:
        fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_EQ(archive_read_open_fd(a, fd, 10240), ARCHIVE_OK);
        break;
    case source_kind::pipe: {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        fd = p[0];
        // A pipe has limited room, so the data is fed from a thread while this one reads. The
        // thread refers to data, which must therefore outlive the join.
        writer = std::thread([w = p[1], &data] {
            write_fully(w, data);
            ::close(w);
        });
        ASSERT_EQ(archive_read_open_fd(a, fd, 10240), ARCHIVE_OK);
        break;
    }
    }

    // The result is exact for each source, although the pipe has to read all 25000 bytes and the
    // files can seek over most of them.
    EXPECT_EQ(__archive_read_skip(ar(), 25000), 25000);
    ssize_t avail = 0;
    auto p = static_cast<const char *>(__archive_read_ahead(ar(), 1, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, data[25000]);
    if (GetParam() != source_kind::pipe) {
        // Soon after a skip a named file is read one block at a time too: the next header is near.
        // 25000 rounds down to two 10240-byte blocks of seeking; the remaining 4520 bytes are read.
        EXPECT_EQ(archive_position_compressed(a), 30720);
        if (fd >= 0) {
            // The reader shares the caller's file offset, so this confirms from outside that three
            // blocks were passed, 3 * 10240, and no more was read ahead.
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 30720);
        }
    }

    // Seeking must not run past the end of the file and pretend the bytes were there.
    EXPECT_EQ(__archive_read_skip(ar(), 100000), ARCHIVE_FATAL);
    // The look-ahead of one byte consumed nothing, so 50000 - 25000 bytes are still available.
    EXPECT_EQ(error(), "Truncated input file (needed 100000 bytes, only 25000 available)");

    // The failed skip has read the pipe to its end, so the writer has nothing left to wait for.
    if (writer.joinable()) writer.join();
    EXPECT_EQ(archive_read_finish(a), ARCHIVE_OK);
    a = nullptr;
    if (fd >= 0) {
        // fcntl fails on a number that is not open, which makes it a test for closed descriptors.
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "a caller's descriptor stays open";
        ::close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, SkipBySource,
                         ::testing::Values(source_kind::named_file, source_kind::descriptor, source_kind::pipe));

TEST_F(ReadClients, SeekHelperFallsBackToReadingOnUnseekableDescriptors) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // As if the descriptor had been a file when opened.
    archive_read_seekable s{.fd = p[0], .block_size = 512, .can_skip = 1, .position = 0, .size = 1 << 20};
    // The structure claims a seekable source with plenty left, so the helper does try to seek. A
    // return of 0 means that nothing was skipped and the caller should read instead.
    EXPECT_EQ(__archive_read_seek_blocks(&s, 4096), 0) << "ESPIPE is no error";
    EXPECT_EQ(s.can_skip, 0) << "and seeking is off for good";
    ::close(p[0]);
    ::close(p[1]);

    // Seeking is switched on again by hand, as otherwise the helper would not try and the closed
    // descriptor would go unnoticed.
    s.can_skip = 1;
    EXPECT_EQ(__archive_read_seek_blocks(&s, 4096), -1) << "a closed descriptor is an error";
    EXPECT_EQ(errno, EBADF);
    s.can_skip = 1;
    // 511 bytes are no whole block of 512, so there is nothing to seek. The descriptor is still
    // closed, yet no error comes back, which shows that it was not touched.
    EXPECT_EQ(__archive_read_seek_blocks(&s, 511), 0) << "less than a block: read it";
    EXPECT_EQ(s.can_skip, 1);
}

// ---- who closes what ----

TEST_F(ReadClients, NamedFileIsClosedStandardInputIsNot) {
    const std::string path = make_file("f", "abc");
    const int predicted = next_fd();
    ASSERT_EQ(archive_read_open_filename(a, path.c_str(), 512), ARCHIVE_OK);
    // Confirms that the open really took the predicted number; without this the check after the
    // close could pass by accident.
    ASSERT_NE(::fcntl(predicted, F_GETFD), -1);
    EXPECT_EQ(archive_read_close(a), ARCHIVE_OK);
    EXPECT_EQ(::fcntl(predicted, F_GETFD), -1);

    // Descriptor 0 belongs to the whole process, so the real standard input is kept aside and put
    // back after the loop.
    const int saved = ::dup(0);
    // A null name and an empty one both mean standard input. The cast gives the two list elements
    // one common type.
    for (const char *stdin_name : {static_cast<const char *>(nullptr), ""}) {
        // The file is opened afresh in each round, so the second one starts at its first byte
        // again.
        const int in = ::open(path.c_str(), O_RDONLY);
        ::dup2(in, 0);
        ::close(in);
        struct archive *h = archive_read_new();
        ASSERT_EQ(archive_read_open_filename(h, stdin_name, 512), ARCHIVE_OK);
        ssize_t avail = 0;
        auto p = static_cast<const char *>(__archive_read_ahead(readfakes::as_read(h), 3, &avail));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string_view(p, 3), "abc");
        EXPECT_EQ(archive_read_finish(h), ARCHIVE_OK);
        EXPECT_NE(::fcntl(0, F_GETFD), -1) << "standard input stays open";
    }
    ::dup2(saved, 0);
    ::close(saved);
}

TEST_F(ReadClients, ClosingDrainsAPipeSoTheWriterFinishes) {
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string data = pattern(300000);  // far more than the pipe holds
    std::size_t written = 0;
    std::thread writer([&] {
        // Opening a FIFO waits for the other side, so this must happen in the thread while the
        // main one opens it for reading.
        const int w = ::open(fifo.c_str(), O_WRONLY);
        std::string_view rest = data;
        while (!rest.empty()) {
            const ssize_t n = ::write(w, rest.data(), rest.size());
            // SetUp ignores SIGPIPE, so a reader that has gone shows up as a failed write here and
            // not as the end of the process.
            if (n <= 0) break;  // the reader went away early
            written += static_cast<std::size_t>(n);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(w);
    });
    ASSERT_EQ(archive_read_open_filename(a, fifo.c_str(), 10240), ARCHIVE_OK);
    ssize_t avail = 0;
    ASSERT_NE(__archive_read_ahead(ar(), 1, &avail), nullptr);
    EXPECT_EQ(archive_read_close(a), ARCHIVE_OK);
    // The thread updates written without a lock, so the count may be read only after the join.
    writer.join();
    EXPECT_EQ(written, data.size());
}

// ---- errors ----

TEST_F(ReadClients, OpenAndReadErrorsNameTheSource) {
    const std::string missing = (dir / "missing").string();
    EXPECT_EQ(archive_read_open_filename(a, missing.c_str(), 512), ARCHIVE_FATAL);
    EXPECT_EQ(error(), "Failed to open '" + missing + "'");
    EXPECT_EQ(archive_errno(a), ENOENT);
    // A failed open puts the handle back to its first state, and the next check relies on that by
    // opening the same handle again.
    EXPECT_EQ(a->state, ARCHIVE_STATE_NEW);

    EXPECT_EQ(archive_read_open_fd(a, -1, 512), ARCHIVE_FATAL);
    EXPECT_EQ(error(), "Can't stat fd -1");
    EXPECT_EQ(archive_errno(a), EBADF);

    // A directory opens and stats fine but cannot be read.
    struct read_case {
        bool by_name;
        std::string want;
    };
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const read_case cases[] = {
        {true, "Error reading '" + dir.string() + "'"},
        {false, "Error reading fd " + std::to_string(dfd)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        struct archive *h = archive_read_new();
        ASSERT_EQ(c.by_name ? archive_read_open_filename(h, dir.c_str(), 512) : archive_read_open_fd(h, dfd, 512),
                  ARCHIVE_OK);
        ssize_t avail = 0;
        EXPECT_EQ(__archive_read_ahead(readfakes::as_read(h), 1, &avail), nullptr);
        // With a null result, avail carries the status in place of a byte count.
        EXPECT_EQ(avail, ARCHIVE_FATAL);
        EXPECT_EQ(std::string(archive_error_string(h)), c.want);
        EXPECT_EQ(archive_errno(h), EISDIR);
        archive_read_finish(h);
    }
    ::close(dfd);
}

// ---- archive_read_data_into_fd ----

struct sparse_case {
    const char *why;
    // Offset and bytes of each stored piece. What lies between them is a hole and counts as zeros.
    std::vector<std::pair<std::int64_t, std::string>> blocks;
    // The full size of the member. It may lie beyond the last block, and the rest is then a hole
    // at the end.
    std::int64_t end;
};

constexpr std::int64_t mib = 1 << 20;

// The rows cover a hole between blocks, one at the end, a member with no data at all, and adjacent
// blocks without a gap.
const sparse_case sparse_cases[] = {
    {"hole in the middle", {{0, std::string(4096, 'a')}, {mib, std::string(4096, 'b')}}, mib + 4096},
    {"ends in a hole", {{0, "abc"}, {8192, "de"}}, 2 * mib},
    {"all hole", {}, 70000},
    {"plain", {{0, "x"}, {1, "yz"}}, 3},
};

std::string full_content(const sparse_case &c) {
    // Starts with zeros for the whole member and lays each block over them. As many bytes are
    // replaced as are put in, so the length stays at end.
    std::string out(static_cast<std::size_t>(c.end), '\0');
    for (const auto &[offset, bytes] : c.blocks) out.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
    return out;
}

class DataIntoFd : public ReadClients {
protected:
    readfakes::scripted_member member;
    void open_member(const std::vector<std::pair<std::int64_t, std::string>> &blocks, std::int64_t end) {
        member.blocks = blocks;
        member.end = end;
        ASSERT_EQ(readfakes::register_scripted(a, member), ARCHIVE_OK);
        // The scripted format supplies the header and the blocks itself, so it is registered
        // before the open and the input can be empty.
        ASSERT_EQ(archive_read_open(a, nullptr, nullptr, readfakes::no_input, nullptr), ARCHIVE_OK);
        archive_entry *entry = nullptr;
        ASSERT_EQ(archive_read_next_header(a, &entry), ARCHIVE_OK);
    }
    // Whether this file system stores holes at all; where it does not, only contents are checked.
    bool holes_supported() {
        const std::string path = (dir / "probe").string();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        // The file is given a length but no data. Where holes are stored, the search finds one at
        // offset 0; elsewhere the first hole reported is the end of the file, and the result is
        // false.
        const bool ok = ::ftruncate(fd, 4 * mib) == 0 && ::lseek(fd, 0, SEEK_HOLE) == 0;
        ::close(fd);
        return ok;
    }
};

TEST_F(DataIntoFd, RegularFileGetsFullSizeWithHolesKeptAsHoles) {
    const bool check_holes = holes_supported();
    for (const auto &c : sparse_cases) {
        SCOPED_TRACE(c.why);
        readfakes::scripted_member m{c.blocks, c.end};
        struct archive *h = readfakes::open_scripted(m);
        ASSERT_NE(h, nullptr);

        const std::string path = (dir / "out").string();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(archive_read_data_into_fd(h, fd), ARCHIVE_OK);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), c.end) << "the next member would go after this one";
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, c.end);
        // The 3-byte member is left out, as it has no hole and still takes up a whole disk block.
        if (check_holes && c.end > 64 * 1024) {
            // st_blocks counts units of 512 bytes, whatever the block size of the file system.
            EXPECT_LT(st.st_blocks * 512, c.end / 2) << "holes were written out";
            const off_t first_hole = c.blocks.empty() ? 0 : static_cast<off_t>(c.blocks[0].second.size());
            // Holes begin at block boundaries: after "abc" the data ends at 3, but the hole can
            // start at 4096 at the earliest, hence the larger of the two.
            EXPECT_LE(::lseek(fd, 0, SEEK_HOLE), std::max<off_t>(first_hole, 4096));
        }
        ::lseek(fd, 0, SEEK_SET);
        EXPECT_EQ(read_fully(fd), full_content(c));
        ::close(fd);
        archive_read_finish(h);
    }
}

TEST_F(DataIntoFd, PipeGetsZerosForEveryHole) {
    for (const auto &c : sparse_cases) {
        SCOPED_TRACE(c.why);
        readfakes::scripted_member m{c.blocks, c.end};
        struct archive *h = readfakes::open_scripted(m);
        ASSERT_NE(h, nullptr);

        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        std::string got;
        // Up to 2 MiB arrive here, more than a pipe normally holds, so the reading has to go on
        // while the data is written.
        std::thread reader([&] { got = read_fully(p[0]); });
        EXPECT_EQ(archive_read_data_into_fd(h, p[1]), ARCHIVE_OK);
        ::close(p[1]);
        // The write end has just been closed, which lets the reader see the end of the data;
        // joining before that would wait for ever.
        reader.join();
        ::close(p[0]);
        EXPECT_EQ(got, full_content(c));
        archive_read_finish(h);
    }
}

TEST_F(DataIntoFd, MemberStartsWhereTheDescriptorStands) {
    open_member({{0, "ab"}, {5, "c"}}, 8);
    const std::string path = make_file("out", "XYZ");
    const int fd = ::open(path.c_str(), O_RDWR);
    ::lseek(fd, 0, SEEK_END);
    EXPECT_EQ(archive_read_data_into_fd(a, fd), ARCHIVE_OK);
    ::lseek(fd, 0, SEEK_SET);
    // Member offsets count from where the descriptor stood, here 3. "ab" lands at 3, "c" at 3 + 5
    // = 8, and the size of 8 makes the file 11 bytes long. The s suffix keeps the zero bytes in
    // the expected string.
    EXPECT_EQ(read_fully(fd), "XYZab\0\0\0c\0\0"s);
    ::close(fd);
}

TEST_F(DataIntoFd, OutOfOrderBlocksLandInPlaceOnAFileButNotOnAPipe) {
    // The block for offset 4 comes first and the one for offset 0 after it. A file can be
    // positioned back to 0, while bytes sent into a pipe cannot be taken back.
    open_member({{4, "ef"}, {0, "abcd"}}, 6);
    const std::string path = (dir / "out").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(archive_read_data_into_fd(a, fd), ARCHIVE_OK);
    ::lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(read_fully(fd), "abcdef");
    ::close(fd);

    readfakes::scripted_member m{{{4, "ef"}, {0, "abcd"}}, 6};
    struct archive *h = readfakes::open_scripted(m);
    ASSERT_NE(h, nullptr);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // No thread reads this pipe, which is fine because a member of 6 bytes cannot fill it.
    EXPECT_EQ(archive_read_data_into_fd(h, p[1]), ARCHIVE_RETRY);
    EXPECT_STREQ(archive_error_string(h), "Encountered out-of-order sparse blocks");
    ::close(p[0]);
    ::close(p[1]);
    archive_read_finish(h);
}

}  // namespace
