// The memory and stdio clients: every format the library writes goes out through each write
// client and comes back through each read client unchanged; a full buffer fails cleanly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"

namespace {

using namespace std::string_literals;

// One row per name archive_write_set_format_by_name knows whose archives the library reads back.
// The ar formats hold plain files with short names only.
struct written_format {
    // Doubles as the test name suffix, so it must be unique among the rows and made of characters
    // GoogleTest accepts there.
    const char *name;
    bool files_only = false;
};
const written_format written_formats[] = {{"ustar"}, {"pax"}, {"odc"}, {"newc"}, {"zip"},
                                          {"ar", true}, {"arsvr4", true}};

// Serves as both the input to the writer and the result of the reader. `type` is the bare AE_IF
// value without permission bits, and `data` stays empty when a read pass skips contents.
struct member {
    std::string path;
    unsigned type;
    std::string data;
};

// With seed 1 the first bytes are 7, 138 and 13. The product alone repeats every 256 bytes; the i
// / 509 term shifts the sequence, so data displaced by one 512-byte block differs at every byte
// instead of passing for the right data.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 509) & 0xff);
    return s;
}

// Small and large members, so that reads and skips land inside data and across blocks.
std::vector<member> sample_members(bool files_only) {
    if (files_only)
        return {{"small.txt", AE_IFREG, "hello\n"},
                {"big.bin", AE_IFREG, pattern(70001, 1)},
                {"empty", AE_IFREG, ""},
                {"last.bin", AE_IFREG, pattern(10240 * 3, 2)}};
    // 70001 is not a multiple of 512, so a block-based format has to pad it, while 30720 is
    // exactly 60 such blocks and needs no padding. The empty file puts two headers next to each
    // other with no data between.
    return {{"dir/", AE_IFDIR, ""},
            {"dir/small.txt", AE_IFREG, "hello\n"},
            {"dir/big.bin", AE_IFREG, pattern(70001, 1)},
            {"empty", AE_IFREG, ""},
            {"last.bin", AE_IFREG, pattern(10240 * 3, 2)}};
}

struct entry_deleter {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};

// Writes the members in `format` through a handle opened by `open`; returns the status of the
// first failing call (ARCHIVE_OK when all went well) with the handle's message.
template <class Open>
int write_members(const char *format, const std::vector<member> &members, Open open, std::string *message) {
    // From here `r` carries the first failure: once it is not ARCHIVE_OK, the remaining members
    // and the close are passed over and only the message and the cleanup remain.
    struct archive *a = archive_write_new();
    int r = archive_write_set_format_by_name(a, format);
    if (r == ARCHIVE_OK) r = open(a);
    for (const member &m : members) {
        if (r != ARCHIVE_OK) break;
        std::unique_ptr<archive_entry, entry_deleter> e(archive_entry_new());
        archive_entry_set_pathname(e.get(), m.path.c_str());
        archive_entry_set_mode(e.get(), m.type | (m.type == AE_IFDIR ? 0755u : 0644u));
        archive_entry_set_size(e.get(), static_cast<std::int64_t>(m.data.size()));
        // A fixed time keeps the output repeatable, which the byte-for-byte comparison of memory
        // and file output depends on.
        archive_entry_set_mtime(e.get(), 1700000000, 0);
        r = archive_write_header(a, e.get());
        // A short count is treated like an error, so a partial write cannot pass as success. Empty
        // members get a header only.
        if (r == ARCHIVE_OK && !m.data.empty() &&
            archive_write_data(a, m.data.data(), m.data.size()) != static_cast<ssize_t>(m.data.size()))
            r = ARCHIVE_FATAL;
    }
    // The status of the close counts too, because trailing records and buffered bytes may only go
    // out now.
    if (r == ARCHIVE_OK) r = archive_write_close(a);
    // The text belongs to the handle, so it is copied before the handle is released on the next
    // line.
    if (r != ARCHIVE_OK && message != nullptr) *message = archive_error_string(a) ? archive_error_string(a) : "";
    archive_write_finish(a);
    return r;
}

// Reads everything back; `read_data` false skips every member's data instead.
template <class Open>
std::vector<member> read_members(Open open, bool read_data, int *final_status) {
    std::vector<member> out;
    struct archive *a = archive_read_new();
    // Detection is left to the library: the reader is not told which format was written.
    archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    *final_status = open(a);
    if (*final_status == ARCHIVE_OK) {
        archive_entry *e = nullptr;
        int r;
        // Name and type are copied into a member at once, as the entry belongs to the reader and
        // is reused. Without a data read, the next header call has to skip the contents itself.
        while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
            member m{archive_entry_pathname(e), archive_entry_filetype(e), ""};
            if (read_data) {
                char buf[4096];
                ssize_t n;
                while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.data.append(buf, static_cast<std::size_t>(n));
                // Turns a data error into the final status. The member is still added before the
                // loop ends, so callers see how far reading got; a complete archive ends with
                // ARCHIVE_EOF.
                if (n < 0) r = ARCHIVE_FATAL;
            }
            out.push_back(m);
            if (r != ARCHIVE_OK) break;
        }
        *final_status = r;
    }
    archive_read_finish(a);
    return out;
}

void expect_members(const std::vector<member> &got, const std::vector<member> &want, bool with_data) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Some formats keep a directory's name without its closing slash.
        std::string_view got_path = got[i].path, want_path = want[i].path;
        // The slash is dropped on both sides, so "dir/" and "dir" compare equal whichever form the
        // format stores.
        if (got_path.ends_with('/')) got_path.remove_suffix(1);
        if (want_path.ends_with('/')) want_path.remove_suffix(1);
        EXPECT_EQ(got_path, want_path);
        EXPECT_EQ(got[i].type, want[i].type) << want[i].path;
        if (with_data) {
            // Comparing inside EXPECT_TRUE limits a failure to the path, where EXPECT_EQ would
            // print both strings, up to 70001 bytes each.
            EXPECT_TRUE(got[i].data == want[i].data) << want[i].path << ": data differs";
        }
    }
}

class Formats : public ::testing::TestWithParam<written_format> {
protected:
    const char *format() const { return GetParam().name; }
    std::vector<member> members() const { return sample_members(GetParam().files_only); }
    // The sample archive as the memory client wrote it into ample room; empty on failure.
    std::string archive_in_memory() const {
        // 1 MiB against roughly 100 KB of member data, so running out of room cannot be the cause
        // of a failure here.
        std::vector<char> buffer(1 << 20);
        std::size_t used = 12345;  // the client sets it at open
        std::string message;
        const int r = write_members(format(), members(),
                                    [&](struct archive *a) { return archive_write_open_memory(a, buffer.data(), buffer.size(), &used); },
                                    &message);
        EXPECT_EQ(r, ARCHIVE_OK) << message;
        EXPECT_LT(used, buffer.size());
        // Only the first `used` bytes are archive; the rest of the buffer is filler. The empty
        // string on failure is what callers assert against before going on.
        return r == ARCHIVE_OK ? std::string(buffer.data(), used) : std::string();
    }
};

TEST_P(Formats, MemoryOutRoundTripsThroughMemoryAndFileInAnyBlockSize) {
    const auto members = this->members();
    const std::string archive = archive_in_memory();
    ASSERT_FALSE(archive.empty());

    // Small and odd blocks force headers and data to straddle block boundaries: with 1 every field
    // does, and 511 drifts against 512-byte records. Each size is tried both reading and skipping,
    // eight passes in all.
    for (const std::size_t block : {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{10240}}) {
        for (const bool read_data : {true, false}) {
            SCOPED_TRACE("block " + std::to_string(block) + (read_data ? " reading" : " skipping"));
            int status = 0;
            const auto got = read_members(
                [&](struct archive *a) { return archive_read_open_memory2(a, archive.data(), archive.size(), block); },
                read_data, &status);
            EXPECT_EQ(status, ARCHIVE_EOF);
            expect_members(got, members, read_data);
        }
    }

    // The stdio reader, on a regular file (which it seeks) and on a stream without descriptor.
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::tmpfile(), std::fclose);
    ASSERT_TRUE(file);
    ASSERT_EQ(std::fwrite(archive.data(), 1, archive.size(), file.get()), archive.size());
    for (const bool read_data : {true, false}) {
        // The position is at the end after the write and moves again with each pass, so both
        // passes need the rewind.
        std::rewind(file.get());
        int status = 0;
        const auto got = read_members([&](struct archive *a) { return archive_read_open_FILE(a, file.get()); },
                                      read_data, &status);
        EXPECT_EQ(status, ARCHIVE_EOF);
        expect_members(got, members, read_data);
    }
    // fmemopen takes a writable buffer, which the const archive cannot supply. The copy must
    // outlive the stream.
    std::string copy = archive;
    std::unique_ptr<FILE, int (*)(FILE *)> stream(fmemopen(copy.data(), copy.size(), "rb"), std::fclose);
    ASSERT_TRUE(stream);
    int status = 0;
    expect_members(read_members([&](struct archive *a) { return archive_read_open_FILE(a, stream.get()); }, false,
                                &status),
                   members, false);
    EXPECT_EQ(status, ARCHIVE_EOF);
}

TEST_P(Formats, FileOutGivesTheSameBytesAsMemoryOut) {
    const auto members = this->members();
    const std::string in_memory = archive_in_memory();
    ASSERT_FALSE(in_memory.empty());
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::tmpfile(), std::fclose);
    ASSERT_TRUE(file);
    std::string message;
    ASSERT_EQ(write_members(format(), members, [&](struct archive *a) { return archive_write_open_FILE(a, file.get()); },
                            &message),
              ARCHIVE_OK)
        << message;
    // Besides going back to the start, this is the repositioning C requires between writing and
    // reading on one stream.
    std::rewind(file.get());
    std::string written;
    char chunk[8192];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) written.append(chunk, n);
    // The closing flush put everything out, byte for byte what went into memory.
    EXPECT_TRUE(written == in_memory) << written.size() << " vs " << in_memory.size();

    int status = 0;
    // The comparison above read to the end of the file; rewinding also clears the end-of-file mark
    // before the archive reader starts.
    std::rewind(file.get());
    expect_members(read_members([&](struct archive *a) { return archive_read_open_FILE(a, file.get()); }, true, &status),
                   members, true);
    EXPECT_EQ(status, ARCHIVE_EOF);
}

TEST_P(Formats, TooSmallABufferFailsWithBufferExhaustedAndNoOverrun) {
    const auto members = this->members();
    // A first run with ample room measures the true size, from which the short buffer is derived.
    const std::size_t needed = archive_in_memory().size();
    ASSERT_GT(needed, 0u);
    // Half the room the archive needs; guard bytes behind it show any write past it.
    const std::size_t room = needed / 2;
    // The client is told `room`, not the real size. If 100000 bytes were needed, room would be
    // 50000, the buffer 50064 long, and bytes 50000 to 50063 must still hold the fill value at the
    // end.
    std::vector<char> buffer(room + 64, '\x5a');
    std::size_t used = 0;
    std::string message;
    EXPECT_EQ(write_members(format(), members,
                            [&](struct archive *a) { return archive_write_open_memory(a, buffer.data(), room, &used); },
                            &message),
              ARCHIVE_FATAL);
    EXPECT_EQ(message, "Buffer exhausted");
    // Even after the failure the reported count must stay within the room that was offered.
    EXPECT_LE(used, room);
    for (std::size_t i = room; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '\x5a') << i;
}

INSTANTIATE_TEST_SUITE_P(ByName, Formats, ::testing::ValuesIn(written_formats),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MemoryRead, TruncatedArchiveIsReportedNotRunPast) {
    std::vector<char> buffer(1 << 20);
    std::size_t used = 0;
    ASSERT_EQ(write_members("ustar", {{"big", AE_IFREG, pattern(50000, 3)}},
                            [&](struct archive *a) { return archive_write_open_memory(a, buffer.data(), buffer.size(), &used); },
                            nullptr),
              ARCHIVE_OK);
    // Cut inside the data: a skipping reader must not claim the missing bytes were there.
    int status = 0;
    // The header takes 512 bytes, so the cut at 20000 leaves 19488 of the 50000 data bytes. The
    // one header is intact, hence one member, and the failure comes when the reader tries to skip
    // past its data.
    const auto got = read_members([&](struct archive *a) { return archive_read_open_memory(a, buffer.data(), 20000); },
                                  false, &status);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(status, ARCHIVE_FATAL);
}

TEST(MemoryClients, NullArgumentsAreRefused) {
    struct archive *r = archive_read_new();
    EXPECT_EQ(archive_read_open_memory(r, nullptr, 10), ARCHIVE_FATAL);
    archive_read_finish(r);
    // A fresh handle for each call, so that the refusal seen is not left over from the earlier
    // failed open.
    r = archive_read_new();
    EXPECT_EQ(archive_read_open_FILE(r, nullptr), ARCHIVE_FATAL);
    archive_read_finish(r);
    struct archive *w = archive_write_new();
    // The format is set first, so the null stream is what the open has to refuse. Handles are
    // finished after a refused open as well.
    archive_write_set_format_by_name(w, "ustar");
    EXPECT_EQ(archive_write_open_FILE(w, nullptr), ARCHIVE_FATAL);
    archive_write_finish(w);
}

}  // namespace
