// Data placed in the output: kestrum::write_data_space offers room in the none compressor's
// buffer or in the writer-behind's chunk, a program reads a file into it and hands the bytes
// to archive_write_data, which only counts them.  The archive must come out byte for byte as
// when the same data is copied in from a buffer of the caller's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "archive_write_private.h"
#include "kestrum_support.h"
#include "test_kit.h"
#include "write_fakes.h"

namespace {

using namespace writefakes;

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 509) % 251);
    return s;
}

// One file as a program meets it: the size its status announced, and what reading it gives.
struct file_case {
    std::int64_t announced;
    std::string contents;
};

struct copy_outcome {
    bool placed = false;     // some data went into offered room
    bool truncated = false;  // the archive took less than was read: the file grew
    int status = ARCHIVE_OK;
};

// The programs' loop: each read asks for one byte past what the entry still lacks, into the
// room the archive offers or else into a buffer of 64 KiB; a short "read" is the file's end.
copy_outcome write_file(struct archive *a, const std::string &name, const file_case &f, bool in_place) {
    copy_outcome out;
    archive_entry *e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_mode(e, AE_IFREG | 0644);
    archive_entry_set_size(e, f.announced);
    archive_entry_set_mtime(e, 1700000000, 0);
    out.status = archive_write_header(a, e);
    archive_entry_free(e);
    if (out.status != ARCHIVE_OK) return out;
    std::vector<unsigned char> own(64 * 1024);
    std::size_t at = 0;
    std::int64_t copied = 0;
    while (copied < f.announced) {
        const auto rest = static_cast<std::size_t>(f.announced - copied) + 1;
        std::span<unsigned char> into = in_place ? kestrum::write_data_space(a, rest) : std::span<unsigned char>();
        if (!into.empty()) {
            out.placed = true;
            EXPECT_LE(into.size(), rest) << "no more room than asked for";
        } else {
            into = std::span(own);
        }
        const std::size_t got = std::min({rest, into.size(), f.contents.size() - at});
        if (got == 0) break;
        std::memcpy(into.data(), f.contents.data() + at, got);
        at += got;
        const ssize_t written = archive_write_data(a, into.data(), got);
        if (written < 0) {
            out.status = static_cast<int>(written);
            return out;
        }
        if (static_cast<std::size_t>(written) < got) {
            out.truncated = true;
            break;
        }
        copied += written;
    }
    out.status = archive_write_finish_entry(a);
    return out;
}

// Sizes around the block (10240), the tar record (512), the compressor's buffer (256 KiB of
// whole blocks) and the writer-behind's chunk (256 KiB).
const std::vector<file_case> &mixed_files() {
    static const std::vector<file_case> files = [] {
        std::vector<file_case> v;
        unsigned seed = 1;
        for (const std::size_t n : {100, 10240, 9000, 1, 20480, 10239, 300000, 0, 512, 700000, 3, 262144, 65537}) {
            v.push_back({static_cast<std::int64_t>(n), pattern(n, seed++)});
        }
        return v;
    }();
    return files;
}

using format_selector = int (*)(struct archive *);

struct format_row {
    const char *name;
    format_selector select;
};
const format_row passing_formats[] = {
    {"ustar", archive_write_set_format_ustar},
    {"pax", archive_write_set_format_pax},
    {"odc", archive_write_set_format_cpio},
    {"newc", archive_write_set_format_cpio_newc},
    {"ar", archive_write_set_format_ar_svr4},
};

// A memory client that reports itself as a regular file, so that the compressor gathers runs
// of blocks.
void act_as_file(struct archive *a) {
    reinterpret_cast<archive_write *>(a)->output_takes_runs = 1;
    reinterpret_cast<archive_write *>(a)->output_is_file = 1;
}
int runs_open(struct archive *a, void *data) {
    act_as_file(a);
    return memory_open(a, data);
}

enum class output { records, runs, file, file_behind };
const output all_outputs[] = {output::records, output::runs, output::file, output::file_behind};
const char *output_name(output o) {
    switch (o) {
    case output::records: return "records";
    case output::runs: return "runs";
    case output::file: return "file";
    case output::file_behind: return "file written behind";
    }
    return "?";
}

struct written {
    std::string bytes;
    std::vector<copy_outcome> outcomes;
    int closed = ARCHIVE_OK;
};

// Writes `files` in `format` to `where`; `setup` may change the handle before it opens.
written write_archive(const test_kit::scratch_dir &dir, format_selector format, output where, int block,
                      const std::vector<file_case> &files, bool in_place,
                      const std::function<void(struct archive *)> &setup = {}) {
    written w;
    handle h;
    memory_client client;
    EXPECT_EQ(format(h.a), ARCHIVE_OK);
    EXPECT_EQ(archive_write_set_bytes_per_block(h.a, block), ARCHIVE_OK);
    if (setup) setup(h.a);
    const std::string path = dir / (std::string("out") + (in_place ? "-placed" : "-copied"));
    switch (where) {
    case output::records:
        EXPECT_EQ(archive_write_open(h.a, &client, memory_open, memory_write, memory_close), ARCHIVE_OK);
        break;
    case output::runs:
        EXPECT_EQ(archive_write_open(h.a, &client, runs_open, memory_write, memory_close), ARCHIVE_OK);
        break;
    case output::file:
    case output::file_behind:
        EXPECT_EQ(archive_write_set_write_behind(h.a, where == output::file_behind), ARCHIVE_OK);
        EXPECT_EQ(archive_write_open_filename(h.a, path.c_str()), ARCHIVE_OK);
        break;
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        w.outcomes.push_back(write_file(h.a, "f" + std::to_string(i), files[i], in_place));
    w.closed = archive_write_close(h.a);
    w.bytes = where == output::records || where == output::runs ? client.bytes : test_kit::slurp(path);
    return w;
}

struct read_back {
    std::vector<std::int64_t> sizes;
    std::vector<std::string> data;
    int final_status = ARCHIVE_OK;
};

read_back read_archive(const std::string &bytes) {
    read_back r;
    struct archive *a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_compression_all(a);
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
    archive_entry *e;
    int status;
    while ((status = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        r.sizes.push_back(archive_entry_size(e));
        std::string data;
        char buf[65536];
        ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
        r.data.push_back(data);
    }
    r.final_status = status;
    archive_read_finish(a);
    return r;
}

TEST(WriteInPlace, PlacedDataMakesTheSameArchiveAsCopiedData) {
    test_kit::scratch_dir dir("kestrum-in-place");
    for (const format_row &format : passing_formats) {
        for (const output where : all_outputs) {
            for (const int block : {10240, 512}) {
                SCOPED_TRACE(std::string(format.name) + ", " + output_name(where) + ", block " + std::to_string(block));
                const written copied = write_archive(dir, format.select, where, block, mixed_files(), false);
                const written placed = write_archive(dir, format.select, where, block, mixed_files(), true);
                EXPECT_EQ(copied.closed, ARCHIVE_OK);
                EXPECT_EQ(placed.closed, ARCHIVE_OK);
                ASSERT_EQ(placed.outcomes.size(), mixed_files().size());
                bool any_placed = false;
                for (const copy_outcome &o : placed.outcomes) {
                    EXPECT_EQ(o.status, ARCHIVE_OK);
                    any_placed = any_placed || o.placed;
                }
                EXPECT_TRUE(any_placed) << "the format passes data unchanged: room is offered";
                EXPECT_TRUE(placed.bytes == copied.bytes) << "sizes " << placed.bytes.size() << " and "
                                                          << copied.bytes.size();
                if (block == 512 && where == output::records) {
                    const read_back r = read_archive(placed.bytes);
                    ASSERT_EQ(r.data.size(), mixed_files().size());
                    for (std::size_t i = 0; i < r.data.size(); ++i)
                        EXPECT_TRUE(r.data[i] == mixed_files()[i].contents) << "member " << i;
                }
            }
        }
    }
}

// A file that grew keeps the size its header announced (the archive takes no more, and says
// so); one that shrank is completed with zeros.  Either way the next member follows intact.
TEST(WriteInPlace, FilesThatGrowOrShrinkStoreTheAnnouncedSize) {
    test_kit::scratch_dir dir("kestrum-in-place");
    const std::vector<file_case> files = {
        {1000, pattern(1500, 1)},        // grew
        {1000, pattern(400, 2)},         // shrank
        {300000, pattern(300001, 3)},    // grew by the one byte the last read asks beyond
        {300000, pattern(299999, 4)},    // one byte short
        {10240, pattern(10240, 5)},      // as announced: the next member must be intact
        {5, ""},                         // emptied
    };
    for (const output where : all_outputs) {
        SCOPED_TRACE(output_name(where));
        const written copied = write_archive(dir, archive_write_set_format_pax, where, 10240, files, false);
        const written placed = write_archive(dir, archive_write_set_format_pax, where, 10240, files, true);
        EXPECT_TRUE(placed.bytes == copied.bytes);
        ASSERT_EQ(placed.outcomes.size(), files.size());
        const bool grew[] = {true, false, true, false, false, false};
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(placed.outcomes[i].truncated, grew[i]) << "member " << i;
            EXPECT_EQ(placed.outcomes[i].truncated, copied.outcomes[i].truncated) << "member " << i;
        }
        const read_back r = read_archive(placed.bytes);
        EXPECT_EQ(r.final_status, ARCHIVE_EOF);
        ASSERT_EQ(r.data.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto size = static_cast<std::size_t>(files[i].announced);
            std::string want = files[i].contents.substr(0, size);
            want.resize(size, '\0');
            EXPECT_EQ(r.sizes[i], files[i].announced) << "member " << i;
            EXPECT_TRUE(r.data[i] == want) << "member " << i;
        }
    }
}

// Room is offered only where the bytes reach the output as they are: a format that encodes or
// checks them, a compressor, or no blocking without a writer-behind leave the caller its own
// buffer, and the archive is as ever.
TEST(WriteInPlace, RoomOnlyWhereDataPassesUnchanged) {
    test_kit::scratch_dir dir("kestrum-in-place");
    struct row {
        const char *why;
        format_selector format;
        std::function<void(struct archive *)> setup;
        output where;
        int block;
        bool room;
        bool readable = true;  // by our own reader
    };
    const row rows[] = {
        {"ustar, none", archive_write_set_format_ustar, {}, output::records, 10240, true},
        {"ar, bsd", archive_write_set_format_ar_bsd, {}, output::records, 10240, true},
        {"zip checks and may deflate", archive_write_set_format_zip, {}, output::records, 10240, false},
        {"shar encodes", archive_write_set_format_shar_dump, {}, output::records, 10240, false, false},
        {"gzip", archive_write_set_format_ustar, [](struct archive *a) { archive_write_set_compression_gzip(a); },
         output::records, 10240, false},
        {"bzip2", archive_write_set_format_ustar, [](struct archive *a) { archive_write_set_compression_bzip2(a); },
         output::file_behind, 10240, false},
        {"no blocking, written by the caller's thread", archive_write_set_format_ustar, {}, output::runs, 0, false},
        {"no blocking, written behind", archive_write_set_format_ustar, {}, output::file_behind, 0, true},
    };
    const std::vector<file_case> files = {{70000, pattern(70000, 9)}, {100, pattern(100, 10)}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.why);
        const written w = write_archive(dir, r.format, r.where, r.block, files, true, r.setup);
        EXPECT_EQ(w.closed, ARCHIVE_OK);
        ASSERT_EQ(w.outcomes.size(), files.size());
        for (const copy_outcome &o : w.outcomes) {
            EXPECT_EQ(o.status, ARCHIVE_OK);
            EXPECT_EQ(o.placed, r.room);
        }
        if (!r.readable) continue;
        const read_back back = read_archive(w.bytes);
        ASSERT_EQ(back.data.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(back.data[i] == files[i].contents);
    }
}

// Placing follows the output: rooms run on from the bytes counted before; a piece that does not
// fit gets at least 64 KiB of room or none (a program's own buffer then serves, so that it needs
// no more reads than without); and the room is good only until the handle's next call, not
// before a header or after the entry.
TEST(WriteInPlace, RoomFollowsTheOutput) {
    test_kit::scratch_dir dir("kestrum-in-place");
    handle h;
    memory_client client;
    ASSERT_EQ(archive_write_set_format_ustar(h.a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open(h.a, &client, runs_open, memory_write, memory_close), ARCHIVE_OK);
    EXPECT_TRUE(kestrum::write_data_space(h.a, 100).empty()) << "no entry yet";
    archive_entry *e = archive_entry_new();
    archive_entry_copy_pathname(e, "big");
    archive_entry_set_mode(e, AE_IFREG | 0644);
    archive_entry_set_size(e, 1 << 20);
    ASSERT_EQ(archive_write_header(h.a, e), ARCHIVE_OK);
    std::span<unsigned char> room = kestrum::write_data_space(h.a, 1 << 20);
    ASSERT_GE(room.size(), 64u * 1024);
    std::memset(room.data(), 'x', 1000);
    ASSERT_EQ(archive_write_data(h.a, room.data(), 1000), 1000);
    const std::span<unsigned char> next = kestrum::write_data_space(h.a, 1 << 20);
    EXPECT_EQ(next.data(), room.data() + 1000) << "the next room starts after the bytes counted";
    EXPECT_EQ(kestrum::write_data_space(h.a, 0).size(), 0u);
    EXPECT_EQ(kestrum::write_data_space(h.a, 10).size(), 10u) << "no more than asked for";
    // Fill the buffer to within a few bytes of its end: a large piece then gets no room.
    std::size_t left = next.size();
    while (left > 100) {
        const std::span<unsigned char> r = kestrum::write_data_space(h.a, left - 100);
        std::memset(r.data(), 'y', r.size());
        ASSERT_EQ(archive_write_data(h.a, r.data(), r.size()), static_cast<ssize_t>(r.size()));
        left -= r.size();
    }
    EXPECT_TRUE(kestrum::write_data_space(h.a, 50000).empty()) << "100 bytes of room for a 50000-byte piece";
    EXPECT_EQ(kestrum::write_data_space(h.a, 60).size(), 60u) << "a piece that fits";
    EXPECT_EQ(archive_write_finish_entry(h.a), ARCHIVE_OK);
    EXPECT_TRUE(kestrum::write_data_space(h.a, 100).empty()) << "the entry is finished";
    archive_entry_free(e);
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    struct archive *reader = archive_read_new();
    EXPECT_TRUE(kestrum::write_data_space(reader, 100).empty()) << "not a write handle";
    archive_read_finish(reader);

    // Written behind, a chunk nearly full is handed over early, so the piece gets a fresh one.
    handle behind;
    ASSERT_EQ(archive_write_set_format_ustar(behind.a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_write_behind(behind.a, 1), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(behind.a, (dir / "behind").c_str()), ARCHIVE_OK);
    e = archive_entry_new();
    archive_entry_copy_pathname(e, "big");
    archive_entry_set_mode(e, AE_IFREG | 0644);
    archive_entry_set_size(e, 1 << 20);
    ASSERT_EQ(archive_write_header(behind.a, e), ARCHIVE_OK);
    archive_entry_free(e);
    room = kestrum::write_data_space(behind.a, 1 << 20);
    ASSERT_EQ(room.size(), 256u * 1024 - 512) << "the chunk's room after the header";
    ASSERT_EQ(archive_write_data(behind.a, room.data(), 200 * 1024), 200 * 1024);
    EXPECT_GE(kestrum::write_data_space(behind.a, 100 * 1024).size(), 100u * 1024);
    EXPECT_EQ(archive_write_close(behind.a), ARCHIVE_OK);
}

int failing_runs_open(struct archive *a, void *) {
    act_as_file(a);
    return ARCHIVE_OK;
}

// A client write that fails ends the archive whether the bytes were placed or copied: the
// counting write reports it, no room is offered after it, the client is not called again.
TEST(WriteInPlace, AFailedClientWriteEndsPlacing) {
    const std::vector<file_case> files = {
        {100, pattern(100, 1)}, {300000, pattern(300000, 2)}, {2 << 20, pattern(2 << 20, 3)}, {5000, pattern(5000, 4)}};
    for (const bool runs : {false, true}) {
        for (const int fail_at : {1, 2, 5}) {
            SCOPED_TRACE(std::string(runs ? "runs" : "records") + ", failing at write " + std::to_string(fail_at));
            handle h;
            failing_client client;
            client.fail_at = fail_at;
            ASSERT_EQ(archive_write_set_format_ustar(h.a), ARCHIVE_OK);
            ASSERT_EQ(archive_write_open(h.a, &client, runs ? failing_runs_open : nullptr, failing_write, nullptr),
                      ARCHIVE_OK);
            int worst = ARCHIVE_OK;
            for (std::size_t i = 0; i < files.size() && worst != ARCHIVE_FATAL; ++i)
                worst = std::min(worst, write_file(h.a, "f" + std::to_string(i), files[i], true).status);
            EXPECT_EQ(worst, ARCHIVE_FATAL) << "the failure meets the entries' data";
            EXPECT_EQ(archive_errno(h.a), ENOSPC);
            EXPECT_STREQ(archive_error_string(h.a), "Write error");
            EXPECT_TRUE(kestrum::write_data_space(h.a, 100).empty());
            EXPECT_EQ(archive_write_close(h.a), ARCHIVE_FATAL);
            EXPECT_EQ(client.calls, fail_at) << "no call after the failure";
        }
    }
}

// Written behind, the failure reaches the caller at a later write or at the close, as "Write
// error" with the descriptor's error number; room is no longer offered once it is known.
TEST(WriteInPlace, AFailureWrittenBehindEndsPlacing) {
    test_kit::scratch_dir dir("kestrum-in-place");
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_IGN);
    const std::vector<file_case> files = {{3 << 20, pattern(3 << 20, 1)}, {1000, pattern(1000, 2)}};
    handle h;
    ASSERT_EQ(archive_write_set_format_ustar(h.a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_write_behind(h.a, 1), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(h.a, (dir / "limited").c_str()), ARCHIVE_OK);
    struct rlimit limit = saved;
    limit.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    int worst = ARCHIVE_OK;
    bool placed = false;
    for (std::size_t i = 0; i < files.size() && worst != ARCHIVE_FATAL; ++i) {
        const copy_outcome o = write_file(h.a, "f" + std::to_string(i), files[i], true);
        worst = std::min(worst, o.status);
        placed = placed || o.placed;
    }
    const bool room_after = worst == ARCHIVE_FATAL && !kestrum::write_data_space(h.a, 100).empty();
    const int closed = archive_write_close(h.a);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_TRUE(placed);
    EXPECT_FALSE(room_after);
    EXPECT_EQ(std::min(worst, closed), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(h.a), EFBIG);
    EXPECT_STREQ(archive_error_string(h.a), "Write error");
}

}  // namespace
