// The write handle: call order into the format writer, blocking and last-block padding, the
// ready-made clients, options dispatch, the skip file and format selection errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "archive_write_private.h"
#include "test_kit.h"
#include "write_fakes.h"

namespace {

using namespace writefakes;
using namespace std::string_literals;

// A format writer reduced to what the core drives: it passes data through, counts every call,
// and may write a header text and a trailer.
struct fake_format {
    // Sent by fake_header through __archive_write_output, the same path as entry data, so it is
    // buffered, blocked and counted like any other byte. Left empty, the header writes nothing and
    // a test sees only its own data.
    std::string header_text;
    std::string trailer_text;
    // Returned only after the header has been counted and its text written, so a test can make the
    // format report a failure without any output having failed.
    int header_result = ARCHIVE_OK;
    int headers = 0;
    int finish_entries = 0;
    int finishes = 0;
    int destroys = 0;
    // One "key=value" string per offered option, in order of arrival. A null value is recorded as
    // "(null)" so that it can be told from an empty one.
    std::vector<std::string> options_seen;
};

// The cast holds only on a handle prepared by install_fake_format, which is what points
// format_data at the test's own fake_format.
fake_format *fake_of(archive_write *a) { return static_cast<fake_format *>(a->format_data); }

// The call is counted before anything is written, so a header whose output fails still shows in
// the count. An output error takes precedence over header_result.
int fake_header(archive_write *a, archive_entry *) {
    fake_format *f = fake_of(a);
    ++f->headers;
    if (!f->header_text.empty()) {
        const int r = __archive_write_output(a, f->header_text.data(), f->header_text.size());
        if (r != ARCHIVE_OK) return r;
    }
    return f->header_result;
}

// Success reports the whole length, because __archive_write_output returns a status and not a
// count. An error comes back as that status, which archive_write_data's callers see as a count
// that does not match.
ssize_t fake_data(archive_write *a, const void *buffer, std::size_t length) {
    const int r = __archive_write_output(a, buffer, length);
    return r == ARCHIVE_OK ? static_cast<ssize_t>(length) : r;
}

int fake_finish_entry(archive_write *a) {
    ++fake_of(a)->finish_entries;
    return ARCHIVE_OK;
}

// The trailer goes out through the same buffer as the data, ahead of the last block's padding. A
// finish with no trailer is still counted, which lets tests tell "ran and wrote nothing" from
// "never ran".
int fake_finish(archive_write *a) {
    fake_format *f = fake_of(a);
    ++f->finishes;
    if (f->trailer_text.empty()) return ARCHIVE_OK;
    return __archive_write_output(a, f->trailer_text.data(), f->trailer_text.size());
}

// Counts and frees nothing: the fake_format belongs to the test, which reads the counters after
// the close.
int fake_destroy(archive_write *a) {
    ++fake_of(a)->destroys;
    return ARCHIVE_OK;
}

// Takes nothing: every option it is offered is refused.
int fake_options(archive_write *a, const char *key, const char *value) {
    // The null check is needed because appending a null char pointer to a std::string is
    // undefined.
    fake_of(a)->options_seen.push_back(std::string(key) + "=" + (value != nullptr ? value : "(null)"));
    return ARCHIVE_WARN;
}

// Fills the handle's format slots directly, without going through a selector. Nothing that was in
// the slots before is released, so it belongs on a handle that has no format writer yet. A null
// format_options stands for a format without options, which the options tests tell apart from one
// that refuses them.
void install_fake_format(struct archive *_a, fake_format *f, bool with_options = false) {
    auto *a = reinterpret_cast<archive_write *>(_a);
    a->format_data = f;
    a->format_module_name = "fake";
    a->format_options = with_options ? fake_options : nullptr;
    a->format_finish = fake_finish;
    a->format_destroy = fake_destroy;
    a->format_finish_entry = fake_finish_entry;
    a->format_write_header = fake_header;
    a->format_write_data = fake_data;
    a->archive.format_code = 0x7fff0000;
    a->archive.format_name = "fake";
}

// Repeats the 23 letters 'a' to 'w'. Because 23 does not divide the block size, a lost, repeated
// or swapped block shows up: 10240 leaves a remainder of 5, so the second block starts with 'f'
// and not 'a'. The text holds no zero byte, so it cannot be mistaken for padding.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// One entry whose data arrives in the given pieces.
int write_entry(struct archive *a, const std::vector<std::size_t> &pieces, const std::string &data) {
    // The entry carries no size or name, since the fake format ignores it. It is freed straight
    // after the header call, before any data is written, and on the failure path too.
    archive_entry *e = archive_entry_new();
    int r = archive_write_header(a, e);
    archive_entry_free(e);
    // A header status other than ARCHIVE_OK is returned unchanged and no data is sent. The entry
    // is not finished here in either case; that is left to the next header or to the close.
    if (r != ARCHIVE_OK) return r;
    std::size_t at = 0;
    for (std::size_t n : pieces) {
        // A short count and a negative status both become ARCHIVE_FATAL, so tests compare one
        // status. The errno and message stay on the handle for them to read.
        if (archive_write_data(a, data.data() + at, n) != static_cast<ssize_t>(n)) return ARCHIVE_FATAL;
        at += n;
    }
    return ARCHIVE_OK;
}

struct blocking_case {
    const char *why;
    int bytes_per_block;
    // Decides the size of a partial last block. For 700 bytes in blocks of 10240, the value 1
    // writes 700, 512 rounds up to 1024, and both 0 and -1 fill the block to 10240.
    int bytes_in_last_block;
    std::vector<std::size_t> pieces;
    // The size of each write the client receives, in order, which pins down where the stream is
    // cut and not only its total length.
    std::vector<std::size_t> want_writes;
};

TEST(WriteBlocking, NoneCutsBlocksAndPadsTheLastByItsRule) {
    // How the less obvious rows come out: 9000 rounded up to a multiple of 4096 would be 12288, so
    // the block size caps it at 10240. Pieces of 100 and 30000 make 30100 bytes, which is two
    // blocks of 10240 and a rest of 9620. Exactly 10240 bytes make one write, with no empty block
    // after it.
    const blocking_case cases[] = {
        {"pads only to the byte", 10240, 1, {700}, {700}},
        {"full block padding", 10240, 0, {700}, {10240}},
        {"never chosen pads fully", 10240, -1, {700}, {10240}},
        {"a multiple of 512", 10240, 512, {700}, {1024}},
        {"rounding never passes the block", 10240, 4096, {9000}, {10240}},
        {"big writes bypass the buffer", 10240, 1, {25000}, {10240, 10240, 4520}},
        {"a full buffer waits for the finish", 10240, 1, {10240}, {10240}},
        {"pieces fill the buffer first", 10240, 1, {5000, 6000}, {10240, 760}},
        {"pieces then a big write", 10240, 1, {100, 30000}, {10240, 10240, 9620}},
        {"no blocking passes writes through", 0, 0, {700, 300}, {700, 300}},
        {"nothing written, nothing padded", 10240, 0, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        handle h;
        fake_format f;
        install_fake_format(h.a, &f);
        memory_client client;
        ASSERT_EQ(archive_write_set_bytes_per_block(h.a, c.bytes_per_block), ARCHIVE_OK);
        archive_write_set_bytes_in_last_block(h.a, c.bytes_in_last_block);
        ASSERT_EQ(archive_write_open(h.a, &client, memory_open, memory_write, memory_close), ARCHIVE_OK);
        std::size_t total = 0;
        for (std::size_t n : c.pieces) total += n;
        const std::string data = pattern(total);
        ASSERT_EQ(write_entry(h.a, c.pieces, data), ARCHIVE_OK);
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);

        EXPECT_EQ(client.write_sizes, c.want_writes);
        // Guards the padding check two lines down: if the output were shorter than the data,
        // find_first_not_of would start past the end, return npos and pass.
        ASSERT_GE(client.bytes.size(), data.size());
        EXPECT_EQ(client.bytes.substr(0, data.size()), data);
        EXPECT_EQ(client.bytes.find_first_not_of('\0', data.size()), std::string::npos) << "padding is zeros";
        // The uncompressed position counts what the format wrote and the compressed one what
        // reached the client, padding included. For 700 bytes with full padding they are 700 and
        // 10240.
        EXPECT_EQ(archive_position_uncompressed(h.a), static_cast<std::int64_t>(total));
        EXPECT_EQ(archive_position_compressed(h.a), static_cast<std::int64_t>(client.bytes.size()));
    }
}

// A client that takes less than it is offered loses nothing: the rest is offered again.
// An output without record boundaries (a file, a pipe) takes runs of whole blocks in one write;
// the bytes are the same, and the last block is still the finish's.
TEST(WriteBlocking, StreamOutputsTakeRunsOfWholeBlocks) {
    handle h;
    fake_format f;
    install_fake_format(h.a, &f);
    memory_client client;
    archive_write_set_bytes_in_last_block(h.a, 1);
    ASSERT_EQ(archive_write_open(h.a, &client, memory_open, memory_write, memory_close), ARCHIVE_OK);
    // Raised by hand because the memory client is neither a file nor a pipe. It has to be in place
    // before the first byte of the entry arrives.
    reinterpret_cast<archive_write *>(h.a)->output_takes_runs = 1;
    const std::string data = pattern(50100);
    ASSERT_EQ(write_entry(h.a, {100, 50000}, data), ARCHIVE_OK);
    ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    // The first 100 bytes wait in the buffer, and 10140 of the next piece fill it to one block of
    // 10240. Of the remaining 39860 bytes, three whole blocks go out as a single write of 30720,
    // and the last 9140 stay for the finish. Without runs, those three blocks would be three
    // writes.
    EXPECT_EQ(client.write_sizes, (std::vector<std::size_t>{10240, 30720, 9140}));
    EXPECT_EQ(client.bytes, data);
}

// With at most 3000 bytes taken per call, a block of 10240 needs at least four calls, so the core
// has to carry on from where the client stopped. Both last-block rules are run so that the final
// partial block and its padding are cut up in the same way.
TEST(WriteBlocking, ShortClientWritesLoseNoBytes) {
    for (int last : {1, 0}) {
        SCOPED_TRACE(last);
        handle h;
        fake_format f;
        install_fake_format(h.a, &f);
        memory_client client;
        client.max_per_call = 3000;
        archive_write_set_bytes_in_last_block(h.a, last);
        ASSERT_EQ(archive_write_open(h.a, &client, memory_open, memory_write, memory_close), ARCHIVE_OK);
        const std::string data = pattern(25000);
        ASSERT_EQ(write_entry(h.a, {100, 24000, 900}, data), ARCHIVE_OK);
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        // 25000 bytes are two blocks of 10240 and 4520 more. Padded to the byte they stay 25000;
        // padded fully they become three blocks, 30720.
        EXPECT_EQ(client.bytes.size(), last == 1 ? 25000U : 30720U);
        EXPECT_EQ(client.bytes.substr(0, data.size()), data);
    }
}

// ---- Ready-made clients ----

// Writes 700 bytes through a fake format on an opened handle.
int write_700(struct archive *a) { return write_entry(a, {700}, pattern(700)); }

TEST(WriteClients, RegularFilesEndAtTheLastByteOtherOutputsGetWholeBlocks) {
    test_kit::scratch_dir dir("kestrum-write");
    {
        SCOPED_TRACE("regular file by name");
        handle h;
        fake_format f;
        install_fake_format(h.a, &f);
        const std::string path = dir.path() + "/a";
        ASSERT_EQ(archive_write_open_filename(h.a, path.c_str()), ARCHIVE_OK);
        // No last-block size was chosen, so the handle still held -1 until the open. Opening a
        // regular file replaced it with 1, which is why the file below ends at 700 bytes.
        EXPECT_EQ(archive_write_get_bytes_in_last_block(h.a), 1);
        ASSERT_EQ(write_700(h.a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        EXPECT_EQ(test_kit::slurp(path).size(), 700U);
    }
    {
        SCOPED_TRACE("regular file by descriptor");
        handle h;
        fake_format f;
        install_fake_format(h.a, &f);
        const std::string path = dir.path() + "/b";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(archive_write_open_fd(h.a, fd), ARCHIVE_OK);
        ASSERT_EQ(write_700(h.a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        // A further byte can be written only if the close left the descriptor open. It lands after
        // the archive, which makes the file 701 bytes long.
        EXPECT_EQ(write(fd, "x", 1), 1) << "the descriptor stays the caller's";
        close(fd);
        EXPECT_EQ(test_kit::slurp(path).size(), 701U);
    }
    {
        SCOPED_TRACE("the caller's choice stands");
        handle h;
        fake_format f;
        install_fake_format(h.a, &f);
        // Chosen before the open, so the handle no longer holds -1 and the open leaves it alone.
        // The 700 bytes then round up to two units of 512.
        archive_write_set_bytes_in_last_block(h.a, 512);
        const std::string path = dir.path() + "/c";
        ASSERT_EQ(archive_write_open_filename(h.a, path.c_str()), ARCHIVE_OK);
        EXPECT_EQ(archive_write_get_bytes_in_last_block(h.a), 512);
        ASSERT_EQ(write_700(h.a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        EXPECT_EQ(test_kit::slurp(path).size(), 1024U);
    }
    {
        SCOPED_TRACE("pipe");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::string got;
        std::thread reader([&] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
        });
        {
            handle h;
            fake_format f;
            install_fake_format(h.a, &f);
            // The checks in this scope are EXPECT and not ASSERT on purpose: an ASSERT would
            // return from the test while the reader thread is still joinable, and destroying such
            // a std::thread ends the process.
            EXPECT_EQ(archive_write_open_fd(h.a, fds[1]), ARCHIVE_OK);
            EXPECT_EQ(archive_write_get_bytes_in_last_block(h.a), 0);
            EXPECT_EQ(write_700(h.a), ARCHIVE_OK);
            EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        }
        // The reader's loop ends only at end of file, which comes once the write end is closed.
        // Joining before this close would hang.
        close(fds[1]);
        reader.join();
        close(fds[0]);
        ASSERT_EQ(got.size(), 10240U);
        EXPECT_EQ(got.substr(0, 700), pattern(700));
        EXPECT_EQ(got.find_first_not_of('\0', 700), std::string::npos);
    }
    {
        // Standard output is padded even when it is a plain file.
        SCOPED_TRACE("standard output");
        const std::string path = dir.path() + "/stdout";
        // Text already buffered in stdout must go to the real output now; flushed after the
        // redirection it would land in the archive file and spoil its size.
        std::fflush(stdout);
        const int saved = dup(1);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        dup2(fd, 1);
        close(fd);
        // The results are kept and checked only after descriptor 1 is restored, because gtest
        // prints failures to standard output and they would otherwise end up in the file being
        // measured.
        int opened, written, closed;
        {
            handle h;
            fake_format f;
            install_fake_format(h.a, &f);
            // A null name selects standard output, which at this point is the file opened above.
            opened = archive_write_open_filename(h.a, nullptr);
            written = write_700(h.a);
            closed = archive_write_close(h.a);
        }
        dup2(saved, 1);
        close(saved);
        EXPECT_EQ(opened, ARCHIVE_OK);
        EXPECT_EQ(written, ARCHIVE_OK);
        EXPECT_EQ(closed, ARCHIVE_OK);
        EXPECT_EQ(test_kit::slurp(path).size(), 10240U);
    }
}

TEST(WriteClients, OpenFailuresAreFatalWithTheName) {
    handle h;
    fake_format f;
    install_fake_format(h.a, &f);
    EXPECT_EQ(archive_write_open_filename(h.a, "/nonexistent-dir/x.tar"), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(h.a), ENOENT);
    EXPECT_STREQ(archive_error_string(h.a), "Failed to open '/nonexistent-dir/x.tar'");
    // The failed open leaves nothing to finish but the format's own cleanup.
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    EXPECT_EQ(f.finishes, 0);
    EXPECT_EQ(f.destroys, 1);

    // A fresh handle, as the first one is already closed. It has no format writer, and the open
    // still fails at the descriptor itself, before a format would matter.
    handle h2;
    EXPECT_EQ(archive_write_open_fd(h2.a, 1000), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(h2.a), EBADF);
    EXPECT_STREQ(archive_error_string(h2.a), "Couldn't stat fd 1000");
}

// A pipe whose read end is closed makes every write to it fail with EPIPE. SIGPIPE has to be
// ignored first, since its default action would end the test process before the error could be
// returned.
TEST(WriteClients, FailedClientWriteIsFatal) {
    handle h;
    fake_format f;
    install_fake_format(h.a, &f);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(archive_write_open_fd(h.a, fds[1]), ARCHIVE_OK);
    // 30000 bytes are more than one block, so the client is called during the data write and the
    // failure surfaces there. A piece smaller than a block would only sit in the buffer until the
    // close.
    EXPECT_EQ(write_entry(h.a, {30000}, pattern(30000)), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(h.a), EPIPE);
    EXPECT_STREQ(archive_error_string(h.a), "Write error");
    archive_write_close(h.a);
    signal(SIGPIPE, SIG_DFL);
    close(fds[1]);
}

// Written behind, on a thread of the client's own, the bytes are the same, whether they fill a
// fraction of the client's buffers or many of them; a pipe keeps the caller's writes.
TEST(WriteClients, WritingBehindChangesNoByte) {
    test_kit::scratch_dir dir("kestrum-write");
    const std::size_t large = 5 * 256 * 1024 + 123;  // past all the client's buffers
    enum output { by_name, by_descriptor, through_pipe };
    for (const output where : {by_name, by_descriptor, through_pipe}) {
        for (const std::size_t size : {std::size_t{700}, large}) {
            SCOPED_TRACE(std::to_string(where) + " " + std::to_string(size));
            std::string want;
            // The direct run comes first and its output becomes the reference that the run with
            // write-behind must match byte for byte.
            for (const int behind : {0, 1}) {
                const std::string path = dir.path() + "/out" + std::to_string(behind);
                // fds[1] holds either the pipe's write end or the file's descriptor. When the
                // archive is opened by name it stays -1, and the close after the block is skipped.
                int fds[2] = {-1, -1};
                std::string got;
                std::thread reader;
                if (where == through_pipe) {
                    ASSERT_EQ(pipe(fds), 0);
                    reader = std::thread([&] {
                        char buf[65536];
                        ssize_t n;
                        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
                    });
                } else if (where == by_descriptor) {
                    fds[1] = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    ASSERT_GE(fds[1], 0);
                }
                {
                    // This block ends before fds[1] is closed and the reader joined, so the handle
                    // is gone by then. As in the pipe test above, its checks are EXPECT so that a
                    // failure cannot leave a running thread behind.
                    handle h;
                    fake_format f;
                    install_fake_format(h.a, &f);
                    EXPECT_EQ(archive_write_set_write_behind(h.a, behind), ARCHIVE_OK);
                    EXPECT_EQ(where == by_name ? archive_write_open_filename(h.a, path.c_str())
                                               : archive_write_open_fd(h.a, fds[1]),
                              ARCHIVE_OK);
                    // Pieces that straddle the client's buffers.
                    EXPECT_EQ(write_entry(h.a, {size / 3, 1, size - size / 3 - 1}, pattern(size)), ARCHIVE_OK);
                    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
                }
                if (fds[1] >= 0) close(fds[1]);
                if (where == through_pipe) {
                    reader.join();
                    close(fds[0]);
                } else {
                    got = test_kit::slurp(path);
                }
                // Only the prefix is compared with the pattern, because a pipe gets whole blocks:
                // 700 bytes arrive as 10240, and the large size, 128 blocks and 123 bytes, arrives
                // as 129 blocks. The padding is covered by comparing the two runs.
                EXPECT_EQ(got.substr(0, size), pattern(size));
                if (behind == 0) want = got;
                else EXPECT_EQ(got, want) << "written behind";
            }
        }
    }
}

// A failure written behind is reported at a later write, or at the close, the same way: here
// a file that may not grow past 1 MiB, whether the bytes reach it or not.
TEST(WriteClients, FailureWrittenBehindIsFatalLater) {
    test_kit::scratch_dir dir("kestrum-write");
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Growing past the limit raises SIGXFSZ, whose default action ends the process. Ignored, the
    // write fails with EFBIG instead, which is the error the test looks for.
    signal(SIGXFSZ, SIG_IGN);
    for (const std::size_t size : {std::size_t{3} << 20, std::size_t{1} << 21}) {
        SCOPED_TRACE(size);
        handle h;
        fake_format f;
        install_fake_format(h.a, &f);
        ASSERT_EQ(archive_write_set_write_behind(h.a, 1), ARCHIVE_OK);
        ASSERT_EQ(archive_write_open_filename(h.a, (dir.path() + "/limited").c_str()), ARCHIVE_OK);
        struct rlimit limit = saved;
        // Only the soft limit is lowered. The hard limit stays as saved, so an ordinary process
        // may raise the soft one again afterwards.
        limit.rlim_cur = 1 << 20;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        const int wrote = write_entry(h.a, {size}, pattern(size));
        const int closed = archive_write_close(h.a);
        // The limit applies to the whole process, so it covers just the write and the close and is
        // lifted before any result is reported.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        // ARCHIVE_FATAL is the lowest of the status codes, so the minimum is fatal whichever of
        // the two calls reported the failure. Which one does depends on how far the client's
        // thread has got.
        EXPECT_EQ(std::min(wrote, closed), ARCHIVE_FATAL);
        EXPECT_EQ(archive_errno(h.a), EFBIG);
        EXPECT_STREQ(archive_error_string(h.a), "Write error");
    }
    signal(SIGXFSZ, SIG_DFL);
}

// ---- The archive itself ----

TEST(WriteCore, TheArchiveFileIsRefusedAndTheNextEntryWritten) {
    test_kit::scratch_dir dir("kestrum-write");
    const std::string path = dir.path() + "/self.out";
    handle h;
    fake_format f;
    f.header_text = "HEADER";
    install_fake_format(h.a, &f);
    ASSERT_EQ(archive_write_open_filename(h.a, path.c_str()), ARCHIVE_OK);
    struct stat st;
    // Taken after the open, because it is the open that creates the file and thereby fixes its
    // device and inode.
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    archive_entry *self = archive_entry_new();
    archive_entry_set_dev(self, st.st_dev);
    archive_entry_set_ino64(self, static_cast<std::int64_t>(st.st_ino));
    // The device and inode match the output, so the entry is refused before the format sees it:
    // the header count stays 0. The errno of 0 marks a refusal and not a system error, and
    // ARCHIVE_FAILED leaves the handle usable.
    EXPECT_EQ(archive_write_header(h.a, self), ARCHIVE_FAILED);
    EXPECT_EQ(archive_errno(h.a), 0);
    EXPECT_STREQ(archive_error_string(h.a), "Can't add archive to itself");
    EXPECT_EQ(f.headers, 0);

    archive_entry *other = archive_entry_new();
    archive_entry_set_dev(other, st.st_dev);
    // Same device but another inode: one matching number is not enough for a refusal.
    archive_entry_set_ino64(other, static_cast<std::int64_t>(st.st_ino) + 1);
    EXPECT_EQ(archive_write_header(h.a, other), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(h.a, "abc", 3), 3);
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    archive_entry_free(self);
    archive_entry_free(other);
    EXPECT_EQ(f.headers, 1);
    EXPECT_EQ(test_kit::slurp(path), "HEADERabc");
}

TEST(WriteCore, EntriesAreFinishedBeforeTheNextHeaderAndAtClose) {
    handle h;
    fake_format f;
    install_fake_format(h.a, &f);
    memory_client client;
    ASSERT_EQ(archive_write_open(h.a, &client, memory_open, memory_write, memory_close), ARCHIVE_OK);
    EXPECT_EQ(client.opens, 1);
    f.header_result = ARCHIVE_FAILED;
    EXPECT_EQ(write_entry(h.a, {}, ""), ARCHIVE_FAILED);
    EXPECT_EQ(h.a->state, ARCHIVE_STATE_DATA) << "data follows even a failed header";
    f.header_result = ARCHIVE_OK;
    EXPECT_EQ(write_entry(h.a, {5}, "hello"), ARCHIVE_OK);
    // The failed first header still opened an entry, and the second header finished it before
    // starting its own. The second entry is finished only by the close, which brings the count to
    // 2. Both headers count as files, the failed one included.
    EXPECT_EQ(f.finish_entries, 1);
    EXPECT_EQ(archive_file_count(h.a), 2);
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    EXPECT_EQ(f.finish_entries, 2);
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK) << "a second close does nothing";
    EXPECT_EQ(f.finishes, 1);
    EXPECT_EQ(client.closes, 1);
}

TEST(WriteCore, CloseWithoutAnyHeaderRunsFinishDestroyAndCloser) {
    handle h;
    fake_format f;
    // 1024 bytes of trailer are less than a block. With the last-block size never chosen and a
    // client that is not a file, they are padded to one write of 10240.
    f.trailer_text = std::string(1024, '\0');
    install_fake_format(h.a, &f);
    memory_client client;
    ASSERT_EQ(archive_write_open(h.a, &client, memory_open, memory_write, memory_close), ARCHIVE_OK);
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    EXPECT_EQ(f.finish_entries, 0);
    EXPECT_EQ(f.finishes, 1);
    EXPECT_EQ(f.destroys, 1);
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(client.write_sizes, std::vector<std::size_t>{10240}) << "the compressor finished and padded";
}

// A handle that never reached a client has nowhere to put a trailer, but still releases the format.
TEST(WriteCore, UnopenedOrFailedOpenHandlesCloseCleanly) {
    {
        handle h;
        fake_format f;
        f.trailer_text = "TRAILER";
        install_fake_format(h.a, &f);
        EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        EXPECT_EQ(f.finishes, 0);
        EXPECT_EQ(f.destroys, 1);
    }
    {
        handle h;
        fake_format f;
        f.trailer_text = "TRAILER";
        install_fake_format(h.a, &f);
        memory_client client;
        client.open_result = ARCHIVE_FATAL;
        EXPECT_EQ(archive_write_open(h.a, &client, memory_open, memory_write, memory_close), ARCHIVE_FATAL);
        // The handle moves on to the header state although the client's open failed, so the close
        // that follows has real work: it calls the client's closer and releases the format, but
        // skips the format's finish. The trailer text is set so that a finish run by mistake would
        // count and try to write.
        EXPECT_EQ(h.a->state, ARCHIVE_STATE_HEADER);
        EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        EXPECT_EQ(f.finishes, 0);
        EXPECT_EQ(f.destroys, 1);
        EXPECT_EQ(client.closes, 1);
        EXPECT_TRUE(client.bytes.empty());
    }
}

// ---- Options ----

struct options_case {
    const char *why;
    bool gzip;              // else "none"
    bool format_options;    // the fake format refuses every option it sees
    // Lets one table drive the combined call and the calls for a single side, which differ in what
    // they warn about.
    int (*call)(struct archive *, const char *);
    const char *text;
    int want;
    const char *want_message;  // null: not checked
};

// The combined call hands the text to both sides and warns only if neither is content. With
// "compression-level=9" and no compression, the compressor side warns; a format without options
// reports ARCHIVE_OK, so the result is ARCHIVE_OK, while a refusing format turns it into
// ARCHIVE_WARN. The message then quotes the whole text, whereas gzip and the fake format name only
// the key they refused.
TEST(WriteOptions, EachSideWarnsOnlyForItselfAndTheCombinationOnlyWhenBothDo) {
    const options_case cases[] = {
        {"gzip takes the level", true, false, archive_write_set_options, "compression-level=9", ARCHIVE_OK,
         nullptr},
        {"only the compressor side warns", false, false, archive_write_set_options, "compression-level=9",
         ARCHIVE_OK, nullptr},
        {"the format refuses, gzip takes it", true, true, archive_write_set_options, "compression-level=9",
         ARCHIVE_OK, nullptr},
        {"both refuse", false, true, archive_write_set_options, "compression-level=9", ARCHIVE_WARN,
         "Unsupported option ``compression-level=9''"},
        {"a compressor without options", false, false, archive_write_set_compressor_options,
         "compression-level=9", ARCHIVE_WARN, "Unsupported option ``compression-level=9''"},
        {"two digits are refused", true, false, archive_write_set_compressor_options, "compression-level=10",
         ARCHIVE_WARN, "Unsupported option ``compression-level''"},
        {"a level without a value", true, false, archive_write_set_compressor_options, "!compression-level",
         ARCHIVE_WARN, "Unsupported option ``compression-level''"},
        {"an unknown key", true, false, archive_write_set_compressor_options, "speed=3", ARCHIVE_WARN,
         "Unsupported option ``speed''"},
        {"addressed to gzip", true, false, archive_write_set_compressor_options, "gzip:compression-level=1",
         ARCHIVE_OK, nullptr},
        {"addressed to another module", true, false, archive_write_set_compressor_options, "xz:speed=1",
         ARCHIVE_OK, nullptr},
        {"malformed for the compressor", true, false, archive_write_set_compressor_options, "Level=1",
         ARCHIVE_WARN, "Illegal format options."},
        {"malformed for the format", false, true, archive_write_set_format_options, "9a", ARCHIVE_WARN,
         "Malformed options string."},
        {"the format refuses", false, true, archive_write_set_format_options, "fake:abc", ARCHIVE_WARN,
         "Unsupported option ``abc''"},
        {"a format without options", false, false, archive_write_set_format_options, "abc", ARCHIVE_OK, nullptr},
        {"empty text", false, true, archive_write_set_options, "", ARCHIVE_OK, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        handle h;
        fake_format f;
        if (c.gzip) {
            ASSERT_EQ(archive_write_set_compression_gzip(h.a), ARCHIVE_OK);
        }
        install_fake_format(h.a, &f, c.format_options);
        EXPECT_EQ(c.call(h.a, c.text), c.want);
        // Rows that expect success leave the message null, so what a side that warned may have
        // left on the handle is not pinned down.
        if (c.want_message != nullptr) {
            EXPECT_STREQ(archive_error_string(h.a), c.want_message);
        }
    }
}

TEST(WriteOptions, FormatOptionsArriveWithNullForEmptyValues) {
    handle h;
    fake_format f;
    install_fake_format(h.a, &f, true);
    EXPECT_EQ(archive_write_set_format_options(h.a, "a=1,other:b,!c,fake:d"), ARCHIVE_WARN);
    // "other:b" is addressed to a different module and never arrives, while "fake:d" matches
    // format_module_name and arrives without its prefix. A bare key gets the value "1", and a key
    // with "!" gets null. Each option was refused, yet the later ones were still offered.
    EXPECT_EQ(f.options_seen, (std::vector<std::string>{"a=1", "c=(null)", "d=1"}));
}

// ---- Format selection ----

TEST(WriteFormatSelection, UnknownCodesAndNamesAreFatal) {
    handle h;
    EXPECT_EQ(archive_write_set_format(h.a, ARCHIVE_FORMAT_TAR_GNUTAR), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(h.a), EINVAL);
    EXPECT_STREQ(archive_error_string(h.a), "No such format");

    // Cleared so that the checks below cannot pass on the errno left by the failed call before.
    archive_clear_error(h.a);
    EXPECT_EQ(archive_write_set_format_by_name(h.a, "gnutar"), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(h.a), EINVAL);
    EXPECT_STREQ(archive_error_string(h.a), "No such format 'gnutar'");

    archive_clear_error(h.a);
    EXPECT_EQ(archive_write_set_format_by_name(h.a, "USTAR"), ARCHIVE_FATAL) << "names compare exactly";
}

TEST(WriteFormatSelection, KnownCodesAndNamesSelectTheirWriter) {
    // The loop picks the call by whether name is null, so a row that selects by name must set it;
    // the 0 in code is only a filler.
    struct selection {
        int code;          // 0: select by name
        const char *name;
        int want_format;
    };
    const selection cases[] = {
        {ARCHIVE_FORMAT_TAR, nullptr, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED},  // the family picks restricted pax
        {ARCHIVE_FORMAT_TAR_USTAR, nullptr, ARCHIVE_FORMAT_TAR_USTAR},
        {ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, nullptr, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE},
        {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, nullptr, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED},
        {0, "ustar", ARCHIVE_FORMAT_TAR_USTAR},
        {0, "pax", ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE},
        {0, "posix", ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : std::to_string(c.code));
        handle h;
        // Compression is chosen before the format, so each selection runs on a handle that already
        // has a compressor.
        ASSERT_EQ(archive_write_set_compression_gzip(h.a), ARCHIVE_OK);
        ASSERT_EQ(c.name != nullptr ? archive_write_set_format_by_name(h.a, c.name)
                                    : archive_write_set_format(h.a, c.code),
                  ARCHIVE_OK);
        EXPECT_EQ(archive_format(h.a), c.want_format);
    }
    // ustar has no options and says nothing; gzip takes the level.
    handle h;
    ASSERT_EQ(archive_write_set_compression_gzip(h.a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_format_ustar(h.a), ARCHIVE_OK);
    EXPECT_EQ(archive_write_set_options(h.a, "compression-level=9"), ARCHIVE_OK);
}

// ---- installing a format writer ----

// The smallest writer on the shared helpers: a one-byte header "H", then the entry body padded
// to `alignment`.
struct padded_writer {
    // Restarted by padded_header for each entry. The shared write and finish slots reach it
    // through the member pointer given in select_padded, so the writer needs no data or finish
    // function of its own.
    kestrum::entry_body body;
    std::int64_t alignment = 1;
    // Shared by all instances, since the count has to outlive the writer it is about. A test that
    // reads it must reset it first, as other tests destroy writers too.
    static inline int destroyed = 0;
    ~padded_writer() { ++destroyed; }
};

int padded_header(archive_write *a, archive_entry *entry) {
    auto *w = kestrum::format_state_of<padded_writer>(a);
    const int r = __archive_write_output(a, "H", 1);
    if (r != ARCHIVE_OK) return r;
    // Started only once the header byte is out. The entry's size fixes how many bytes the body
    // will take, and the alignment how far the finish pads it.
    w->body.start(archive_entry_size(entry), w->alignment);
    return ARCHIVE_OK;
}

// The alignment is set after the installation because the state it lives in is created there, and
// only on success, when there is a state to reach. Slots not named in the initializer keep their
// defaults, so this writer has no format_finish and does not choose pad_uncompressed.
int select_padded(struct archive *a, std::int64_t alignment) {
    const int r = kestrum::install_format_writer<padded_writer>(
        a, {.selector = "select_padded",
            .no_memory_message = "Can't allocate padded data",
            .module_name = "padded",
            .code = 0x7ffe0000,
            .name = "padded",
            .write_header = padded_header,
            .write_data = kestrum::write_body_slot<padded_writer, &padded_writer::body>,
            .finish_entry = kestrum::finish_body_slot<padded_writer, &padded_writer::body>});
    if (r == ARCHIVE_OK) kestrum::format_state_of<padded_writer>(reinterpret_cast<archive_write *>(a))->alignment = alignment;
    return r;
}

TEST(WriteFormatInstall, BodiesTakeTheAnnouncedSizeAndPadToTheAlignment) {
    struct body_case {
        const char *why;
        std::int64_t alignment, size;
        std::vector<std::string> pieces;
        std::vector<ssize_t> taken;
        std::string want;
    };
    // Padding counts the body alone, not the "H": ten bytes at alignment 4 become twelve. With
    // size 6 and only "ab" written, four zeros stand in for the missing bytes and two more reach
    // the multiple of 4, six in all. Strings with zeros inside need the s suffix, as a plain
    // literal would be cut at the first one.
    const body_case cases[] = {
        {"newc-like: ten bytes, two zeros", 4, 10, {"01234", "56789"}, {5, 5}, "H0123456789\0\0"s},
        {"already aligned", 4, 8, {"01234567"}, {8}, "H01234567"s},
        {"ar-like: odd size, one byte", 2, 3, {"abc"}, {3}, "Habc\0"s},
        {"tar-like: to the block", 512, 5, {"hello"}, {5}, "Hhello"s + std::string(507, '\0')},
        {"nothing announced, nothing padded", 512, 0, {"x"}, {0}, "H"s},
        {"what the caller leaves out becomes zeros", 1, 5, {"hel"}, {3}, "Hhel\0\0"s},
        {"unwritten and padded", 4, 6, {"ab"}, {2}, "Hab\0\0\0\0\0\0"s},
        {"bytes beyond the size are refused", 4, 3, {"abcdef", "g"}, {3, 0}, "Habc\0"s},
        {"a negative size announces nothing", 4, -1, {"abc"}, {0}, "H"s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        handle h;
        memory_client client;
        // Without blocking the client receives exactly what the writer put out, so zeros in the
        // result can only come from the body's own padding.
        ASSERT_EQ(archive_write_set_bytes_per_block(h.a, 0), ARCHIVE_OK);
        ASSERT_EQ(select_padded(h.a, c.alignment), ARCHIVE_OK);
        ASSERT_EQ(archive_write_open(h.a, &client, memory_open, memory_write, memory_close), ARCHIVE_OK);
        archive_entry *e = archive_entry_new();
        archive_entry_set_size(e, c.size);
        ASSERT_EQ(archive_write_header(h.a, e), ARCHIVE_OK);
        archive_entry_free(e);
        for (std::size_t i = 0; i < c.pieces.size(); ++i)
            EXPECT_EQ(archive_write_data(h.a, c.pieces[i].data(), c.pieces[i].size()), c.taken[i]);
        // Finished explicitly and then closed: the comparison after both shows that the close does
        // not pad the same entry a second time.
        EXPECT_EQ(archive_write_finish_entry(h.a), ARCHIVE_OK);
        EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        EXPECT_EQ(client.bytes, c.want);
    }
}

TEST(WriteFormatInstall, SelectionReplacesTheWriterBeforeAndFillsTheHandle) {
    handle h;
    // Differs from the 1 that selecting ustar sets below, so it shows whether a selection touched
    // the setting.
    h.w()->pad_uncompressed = 7;
    padded_writer::destroyed = 0;
    ASSERT_EQ(select_padded(h.a, 4), ARCHIVE_OK);
    EXPECT_EQ(archive_format(h.a), 0x7ffe0000);
    EXPECT_STREQ(archive_format_name(h.a), "padded");
    EXPECT_STREQ(h.w()->format_module_name, "padded");
    EXPECT_EQ(h.w()->format_finish, nullptr);
    EXPECT_EQ(h.w()->pad_uncompressed, 7) << "a writer that does not choose leaves the setting";

    ASSERT_EQ(archive_write_set_format_ustar(h.a), ARCHIVE_OK);
    EXPECT_EQ(padded_writer::destroyed, 1) << "the earlier writer's state is released";
    EXPECT_EQ(h.w()->pad_uncompressed, 1);
    EXPECT_STREQ(h.w()->format_module_name, "ustar");
    ASSERT_EQ(select_padded(h.a, 4), ARCHIVE_OK);  // the ustar state goes the same way
    EXPECT_EQ(h.w()->format_finish, nullptr) << "no slot of the earlier writer survives";
    // Still the 1 that ustar set: replacing a writer clears its slots but does not take back this
    // setting.
    EXPECT_EQ(h.w()->pad_uncompressed, 1);

    // Selecting again releases the state it replaces; close releases the last one.
    ASSERT_EQ(select_padded(h.a, 2), ARCHIVE_OK);
    EXPECT_EQ(padded_writer::destroyed, 2);
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    EXPECT_EQ(padded_writer::destroyed, 3);
    // The close empties the slot after releasing the state, so nothing is left to be destroyed a
    // second time.
    EXPECT_EQ(h.w()->format_destroy, nullptr);
}

TEST(WriteCore, NewHandleDefaults) {
    handle h;
    EXPECT_EQ(archive_write_get_bytes_per_block(h.a), 10240);
    // -1 means that nobody has chosen yet, which is different from an explicit 0. Opening a file
    // or a pipe relies on that difference to fill in 1 or 0 without overriding the caller.
    EXPECT_EQ(archive_write_get_bytes_in_last_block(h.a), -1);
    EXPECT_EQ(archive_compression(h.a), ARCHIVE_COMPRESSION_NONE);
    EXPECT_STREQ(archive_compression_name(h.a), "none");
    EXPECT_EQ(h.w()->null_length, 1024U);
    // ASSERT stops at the first byte that is not zero and avoids up to 1024 separate failure
    // messages.
    for (std::size_t i = 0; i < h.w()->null_length; ++i) ASSERT_EQ(h.w()->nulls[i], 0);
}

}  // namespace
