// The zip writer: record layouts checked byte by byte, and what it writes read back by our reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "write_fakes.h"
#include "zip_test_util.h"

namespace {

using namespace std::string_literals;
using namespace zip_test;

// Builds the value from the highest byte down, so bytes 05 00 00 00 give 5. The cast to unsigned
// char keeps a byte such as 0x96 from being sign-extended and setting all the bits above it. There
// is no bounds check: callers make sure the record is there first.
std::uint32_t le32_at(const std::string &s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t le16_at(const std::string &s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// One member to write. A `declared` larger than the data makes a member that ends short; a refused
// size needs no data at all, because only the header is tried.
struct item {
    std::string name;
    mode_t mode;
    std::string data;
    std::int64_t declared = -1;  // size in the header; -1: the data's
};

// `header_results` has one status per item, in item order, refused ones included, so its indexes
// match the items and not the members in the archive.
struct written {
    std::string bytes;
    std::vector<int> header_results;
};

// `chunk`: the data goes in writes of at most that many bytes (0: one write per member).
written write_zip(const std::vector<item> &items, const char *options = nullptr, std::size_t chunk = 0) {
    // Declared before the handle and so destroyed after it: the handle is given this object's
    // address and must not outlive it.
    writefakes::memory_client client;
    writefakes::handle h;
    written w;
    EXPECT_EQ(archive_write_set_format_zip(h.a), ARCHIVE_OK);
    // Tests find the end record at 22 bytes before the end of the output, so nothing, padding
    // included, may follow that record.
    EXPECT_EQ(archive_write_set_bytes_per_block(h.a, 0), ARCHIVE_OK);
    if (options != nullptr) {
        EXPECT_EQ(archive_write_set_options(h.a, options), ARCHIVE_OK);
    }
    EXPECT_EQ(archive_write_open(h.a, &client, writefakes::memory_open, writefakes::memory_write,
                                 writefakes::memory_close),
              ARCHIVE_OK);
    for (const item &it : items) {
        archive_entry *e = archive_entry_new();
        archive_entry_copy_pathname(e, it.name.c_str());
        archive_entry_set_mode(e, it.mode);
        // Any `declared` from 0 up wins over the real size; only a negative one falls back to the
        // data's length.
        archive_entry_set_size(e, it.declared >= 0 ? it.declared : static_cast<std::int64_t>(it.data.size()));
        archive_entry_set_mtime(e, 1234567890, 0);
        archive_entry_set_uid(e, 1000);
        archive_entry_set_gid(e, 100);
        if ((it.mode & AE_IFMT) == AE_IFLNK) archive_entry_copy_symlink(e, "target");
        const int r = archive_write_header(h.a, e);
        w.header_results.push_back(r);
        // A refused header skips the loop, since there is no open member to take data, and an
        // empty member makes no write call. With 10 bytes and a chunk of 4 the writes are 4, 4 and
        // 2 bytes.
        for (std::size_t at = 0; r == ARCHIVE_OK && at < it.data.size();) {
            const std::size_t n = chunk == 0 ? it.data.size() - at : std::min(chunk, it.data.size() - at);
            EXPECT_EQ(archive_write_data(h.a, it.data.data() + at, n), static_cast<ssize_t>(n));
            at += n;
        }
        archive_entry_free(e);
    }
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    // Copied only after close, because the directory and the end record are written then.
    w.bytes = client.bytes;
    return w;
}

// The end record is 22 bytes: a 4-byte signature, then 18 bytes of counts, directory size,
// directory offset and comment length, all zero when there are no members.
TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
    const written w = write_zip({});
    EXPECT_EQ(w.bytes, "PK\5\6"s + std::string(18, '\0'));
}

// The offsets below add up from the parts: a 30-byte fixed header, 1 byte of name and 25 of extra
// fields put the data at 56; 5 bytes of data put the descriptor at 61; its 16 bytes put the
// directory at 77. A change in the name or the extra fields moves everything after it.
TEST(ZipWriter, StoredFileLayout) {
    const written w = write_zip({{"f", AE_IFREG | 0644, "hello"}}, "zip:compression=store");
    const std::string &b = w.bytes;
    // An assertion that stops the test, because the reads below index up to byte 76 without
    // checking.
    ASSERT_GE(b.size(), 30u + 1 + 25 + 5 + 16);
    EXPECT_EQ(b.substr(0, 4), "PK\3\4");
    EXPECT_EQ(le16_at(b, 4), 20);
    EXPECT_EQ(le16_at(b, 6), 8);    // sizes follow in a descriptor
    EXPECT_EQ(le16_at(b, 8), 0);    // stored
    EXPECT_EQ(le32_at(b, 14), 0u);  // CRC only in the descriptor
    EXPECT_EQ(le32_at(b, 18), 5u);  // stored data announces its size
    EXPECT_EQ(le32_at(b, 22), 5u);
    EXPECT_EQ(le16_at(b, 26), 1);
    // Two extra fields: UT with 4 bytes of header and 13 of content, then Ux with 4 and 4, so 17 +
    // 8 = 25.
    EXPECT_EQ(le16_at(b, 28), 25);
    // The `s` suffix keeps the zero byte, which would otherwise end the literal. The length 0x0d
    // is 13: one flag byte and three 4-byte times, so the first time starts 5 bytes into the
    // field.
    EXPECT_EQ(b.substr(31, 4), "UT\x0d\0"s);
    EXPECT_EQ(le32_at(b, 31 + 5), 1234567890u);
    EXPECT_EQ(b.substr(31 + 17, 8), "Ux\4\0"s + "\xe8\x03\x64\0"s);  // uid 1000, gid 100
    EXPECT_EQ(b.substr(56, 5), "hello");
    EXPECT_EQ(b.substr(61, 4), "PK\7\x08");
    EXPECT_EQ(le32_at(b, 65), crc("hello"));
    EXPECT_EQ(le32_at(b, 69), 5u);
    EXPECT_EQ(le32_at(b, 73), 5u);
    // The end record points at the directory right after the descriptor.
    const std::size_t end = b.size() - 22;
    EXPECT_EQ(b.substr(end, 4), "PK\5\6");
    EXPECT_EQ(le32_at(b, end + 16), 77u);
    // The directory's size reaches exactly to the end record, so no stray bytes lie between them.
    EXPECT_EQ(le32_at(b, end + 12), end - 77);
}

TEST(ZipWriter, DirectoriesGetASlashAndTheirModeInTheDirectory) {
    const written w = write_zip({{"d", AE_IFDIR | 0750, ""}});
    const std::string &b = w.bytes;
    EXPECT_EQ(b.substr(30, 2), "d/");
    const std::size_t cd = b.find("PK\1\2");
    // Without a match `cd` would be npos and the reads below would run outside the string.
    ASSERT_NE(cd, std::string::npos);
    // The low byte 0x14 is 20, format version 2.0; the high byte 3 says Unix, which tells a reader
    // that the upper half of the external attributes at offset 38 is a Unix mode.
    EXPECT_EQ(le16_at(b, cd + 4), 0x0314);
    EXPECT_EQ(le32_at(b, cd + 38) >> 16, AE_IFDIR | 0750u);
    EXPECT_EQ(b.substr(cd + 46, 2), "d/");
    EXPECT_EQ(le32_at(b, cd + 20), 2u);  // an empty deflate stream
}

TEST(ZipWriter, LinksAreRefusedAndTheArchiveStaysValid) {
    const written w = write_zip({{"a", AE_IFREG | 0644, "one"}, {"l", AE_IFLNK | 0777, ""}, {"b", AE_IFREG | 0600, "two"}});
    // The link gets ARCHIVE_FAILED and not ARCHIVE_FATAL: the handle stays usable and the next
    // header succeeds.
    EXPECT_EQ(w.header_results, (std::vector<int>{ARCHIVE_OK, ARCHIVE_FAILED, ARCHIVE_OK}));
    const auto log = read_zip(w.bytes);
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[1].flat(), "two");
    const std::size_t end = w.bytes.size() - 22;
    // The total count in the end record must leave the refused link out too, or it would disagree
    // with the directory.
    EXPECT_EQ(le16_at(w.bytes, end + 10), 2);
}

TEST(ZipWriter, ReadsBackThroughOurReaderStoredAndDeflated) {
    std::string big;
    // The numbers 0 to 39999 have 188890 digits, and with 40000 commas the member is 228890 bytes
    // long.
    for (int i = 0; i < 40000; ++i) big += std::to_string(i) + ",";
    const std::vector<item> items = {
        {"dir", AE_IFDIR | 0755, ""},
        {"dir/big", AE_IFREG | 0644, big},
        {"empty", AE_IFREG | 0600, ""},
        {"short", AE_IFREG | 0644, "abc", 10},  // fewer bytes than declared: zeros make up the rest
    };
    for (const char *options : {"zip:compression=deflate", "zip:compression=store"}) {
        const written w = write_zip(items, options);
        const std::size_t end = w.bytes.size() - 22;
        const std::uint32_t dir_offset = le32_at(w.bytes, end + 16);
        EXPECT_EQ(w.bytes.substr(dir_offset, 4), "PK\1\2") << options;
        // A block of 3 bytes is shorter than even a record's 4-byte signature, so the reader has
        // to put every record together from pieces.
        for (const std::size_t block : {std::size_t{3}, std::size_t{10240}}) {
            const auto log = read_zip(w.bytes, block);
            ASSERT_EQ(log.entries.size(), items.size()) << options << ": " << log.final_message;
            EXPECT_EQ(log.entries[0].path, "dir/");
            EXPECT_EQ(log.entries[1].flat(), big) << options;
            EXPECT_EQ(log.entries[1].mtime, 1234567890);
            EXPECT_EQ(log.entries[1].uid, 1000);
            EXPECT_EQ(log.entries[2].flat(), "");
            EXPECT_EQ(log.entries[3].flat(), "abc"s + std::string(7, '\0')) << options;
            EXPECT_EQ(log.entries[3].data_status, ARCHIVE_EOF) << options << ": " << log.entries[3].data_message;
            EXPECT_EQ(log.final_status, ARCHIVE_EOF) << options << ": " << log.final_message;
        }
    }
}

TEST(ZipWriter, WhatTheFieldsCannotHoldIsRefusedAndTimesStayInRange) {
    // The name's length field has 16 bits, at most 65535, and 70000 does not fit. The size 5 << 30
    // is 5368709120, above the 4294967295 that a 32-bit field holds. Both are known at the header,
    // so the refusal comes before any data.
    const written w = write_zip({{std::string(70000, 'n'), AE_IFREG | 0644, ""},
                                 {"huge", AE_IFREG | 0644, "", std::int64_t{5} << 30},
                                 {"ok", AE_IFREG | 0644, "fine"}});
    EXPECT_EQ(w.header_results, (std::vector<int>{ARCHIVE_FAILED, ARCHIVE_FAILED, ARCHIVE_OK}));
    const auto log = read_zip(w.bytes);
    ASSERT_EQ(log.entries.size(), 1u) << log.final_message;
    EXPECT_EQ(log.entries[0].flat(), "fine");

    // Before 1980 the DOS time holds the earliest day it can.
    writefakes::memory_client client;
    writefakes::handle h;
    ASSERT_EQ(archive_write_set_format_zip(h.a), ARCHIVE_OK);
    // The open and close callbacks are optional. No block size is set here, as only the first
    // local header at the front of the output is examined.
    ASSERT_EQ(archive_write_open(h.a, &client, nullptr, writefakes::memory_write, nullptr), ARCHIVE_OK);
    archive_entry *e = archive_entry_new();
    archive_entry_copy_pathname(e, "old");
    archive_entry_set_mode(e, AE_IFREG | 0644);
    archive_entry_set_size(e, 0);
    // 100 seconds after the epoch is before 1980 in every time zone, so the result does not depend
    // on the local one.
    archive_entry_set_mtime(e, 100, 0);
    EXPECT_EQ(archive_write_header(h.a, e), ARCHIVE_OK);
    archive_entry_free(e);
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    EXPECT_EQ(le16_at(client.bytes, 10), 0);           // 00:00:00
    // A DOS date keeps the years since 1980 from bit 9 up, the month from bit 5 and the day below:
    // year 0, month 1, day 1 gives 33.
    EXPECT_EQ(le16_at(client.bytes, 12), 1 << 5 | 1);  // 1980-01-01
}

// Choosing the format a second time, by name, is accepted, and a refused option does not spoil the
// handle: the valid one at the end still takes effect.
TEST(ZipWriter, OptionValuesOtherThanTheTwoMethodsAreRefused) {
    writefakes::handle h;
    ASSERT_EQ(archive_write_set_format_zip(h.a), ARCHIVE_OK);
    EXPECT_EQ(archive_write_set_format_by_name(h.a, "zip"), ARCHIVE_OK);
    EXPECT_EQ(archive_format(h.a), ARCHIVE_FORMAT_ZIP);
    EXPECT_NE(archive_write_set_options(h.a, "zip:compression=bzip2"), ARCHIVE_OK);
    EXPECT_NE(archive_write_set_options(h.a, "zip:level=3"), ARCHIVE_OK);
    EXPECT_EQ(archive_write_set_options(h.a, "zip:compression=store"), ARCHIVE_OK);
}

// Text deflate has work to do on, and noise it cannot shrink (stored blocks inside the stream).
std::string text_of(std::size_t size, std::uint32_t seed) {
    static const char *const words[] = {"archive ", "entry ", "block ", "deflate ", "member\n", "zip ", "{ ", "} "};
    std::string out;
    while (out.size() < size) {
        // Unsigned arithmetic wraps the same way everywhere, so a size and seed give the same
        // bytes on each call.
        seed = seed * 1103515245u + 12345u;
        // The index comes from bits 16 to 18, as the lowest bits of such a generator repeat after
        // a few steps.
        out += words[(seed >> 16) % 8];
    }
    // The loop may overshoot by part of a word; the cut makes the size exact, which the block-edge
    // members rely on.
    out.resize(size);
    return out;
}
std::string noise_of(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (char &c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Many small members of mixed sizes (and runs of empty ones, more than one block holds), members
// on either side of a block's edge, and large ones spanning several blocks.
std::vector<item> mixed_tree() {
    std::vector<item> items;
    for (int i = 0; i < 120; ++i) items.push_back({"dirs/" + std::to_string(i), AE_IFDIR | 0755, ""});
    for (int i = 0; i < 300; ++i) {
        // Every seventh member is empty; the others get scattered sizes, such as 7919 for i = 1
        // and 3757 for i = 3.
        const std::size_t size = static_cast<std::size_t>(i % 7 == 0 ? 0 : (i * 7919) % 20000);
        items.push_back({"small/" + std::to_string(i), AE_IFREG | 0644, text_of(size, static_cast<std::uint32_t>(i))});
    }
    // Has to match the size in which the threaded writer cuts members, or the edge cases below no
    // longer sit on an edge. SmallMembersComeOutAsOnOneThread repeats the number.
    constexpr std::size_t block = 128 * 1024;
    items.push_back({"edge/exact", AE_IFREG | 0644, text_of(block, 1)});
    items.push_back({"edge/one-more", AE_IFREG | 0644, text_of(block + 1, 2)});
    items.push_back({"big/text", AE_IFREG | 0644, text_of(5 * block + 12345, 3)});
    items.push_back({"big/noise", AE_IFREG | 0600, noise_of(3 * block + 7, 4)});
    // 3 bytes of data against 393216 declared: the padding alone runs over block edges.
    items.push_back({"short", AE_IFREG | 0644, "abc", std::int64_t{3 * block}});  // zeros make up the rest
    items.push_back({"tail", AE_IFREG | 0644, "last"});
    return items;
}

// Expects every item to be in the archive, so lists with refused members cannot be passed. A
// failed ASSERT returns from this function only, and the calling test goes on.
void expect_reads_back(const written &w, const std::vector<item> &items, const std::string &label) {
    const auto log = read_zip(w.bytes);
    ASSERT_EQ(log.final_status, ARCHIVE_EOF) << label << ": " << log.final_message;
    ASSERT_EQ(log.entries.size(), items.size()) << label;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const item &it = items[i];
        std::string want = it.data;
        if (it.declared > 0) want.resize(static_cast<std::size_t>(it.declared), '\0');
        const bool dir = (it.mode & AE_IFMT) == AE_IFDIR;
        EXPECT_EQ(log.entries[i].path, dir ? it.name + "/" : it.name) << label;
        // Comparing inside EXPECT_TRUE makes a mismatch print the member's name and not hundreds
        // of kilobytes of content.
        EXPECT_TRUE(log.entries[i].flat() == want) << label << ": " << it.name;
        EXPECT_EQ(log.entries[i].data_status, ARCHIVE_EOF) << label << ": " << it.name << ": " << log.entries[i].data_message;
    }
}

// Members deflated on several threads read back right (every CRC checked by the reader), and
// the bytes are the same whatever the number of threads or the sizes of the writes.
TEST(ZipWriterThreads, SameArchiveForAnyThreadCount) {
    const std::vector<item> items = mixed_tree();
    for (const std::string method : {"deflate", "store"}) {
        std::map<int, std::string> bytes;
        for (const int threads : {1, 2, 8}) {
            const std::string options = "zip:compression=" + method + ",zip:threads=" + std::to_string(threads);
            const written w = write_zip(items, options.c_str());
            expect_reads_back(w, items, options);
            bytes[threads] = w.bytes;
            if (threads == 8) {
                // 7777 does not divide the 131072 bytes of a block, so writes straddle block edges
                // and the cuts must not depend on where a write ends.
                const written chunked = write_zip(items, options.c_str(), 7777);
                EXPECT_TRUE(chunked.bytes == w.bytes) << options << " in small writes";
            }
        }
        // For deflate only 2 and 8 threads are compared with each other; the one-thread archive is
        // checked by reading it back, since large members need not be cut the same way there.
        EXPECT_TRUE(bytes[2] == bytes[8]) << method;
        // Stored data has no stream to cut.
        if (method == "store") {
            EXPECT_TRUE(bytes[1] == bytes[2]);
        }
    }
}

// A member that fits in a block is one deflate stream as the single-threaded writer makes it.
TEST(ZipWriterThreads, SmallMembersComeOutAsOnOneThread) {
    std::vector<item> items = mixed_tree();
    // Keeps edge/exact, which fills one block to the last byte, and drops the larger members.
    // "short" has to go by its declared size, as its 3 bytes of data would pass the first
    // condition.
    items.erase(std::remove_if(items.begin(), items.end(), [](const item &it) { return it.data.size() > 128 * 1024 || it.declared > 0; }),
                items.end());
    const written one = write_zip(items, "zip:threads=1");
    const written many = write_zip(items, "zip:threads=3");
    EXPECT_TRUE(one.bytes == many.bytes);
    expect_reads_back(many, items, "threads=3");
}

// The refused link stands between a member of one block and one of two (131072 + 68928 bytes), so
// the refusal comes while work for its neighbour may still be under way.
TEST(ZipWriterThreads, RefusedMembersLeaveNoTrace) {
    const std::vector<item> items = {{"a", AE_IFREG | 0644, text_of(50000, 1)},
                                     {"l", AE_IFLNK | 0777, ""},
                                     {"b", AE_IFREG | 0600, text_of(200000, 2)}};
    const written w = write_zip(items, "zip:threads=2");
    EXPECT_EQ(w.header_results, (std::vector<int>{ARCHIVE_OK, ARCHIVE_FAILED, ARCHIVE_OK}));
    const auto log = read_zip(w.bytes);
    ASSERT_EQ(log.entries.size(), 2u) << log.final_message;
    // Index 1 in the archive is item 2, as the link between them is missing.
    EXPECT_TRUE(log.entries[1].flat() == items[2].data);
    EXPECT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
}

// A write that fails, whether members are still in the workers' hands or not, ends the archive:
// the calls after it fail and close says the archive is lost.
TEST(ZipWriterThreads, AFailedWriteEndsTheArchive) {
    // More blocks than two threads' ring holds: the failure meets the member's data.
    const std::vector<item> one_large = {{"large", AE_IFREG | 0644, text_of(12 * 128 * 1024, 5)}};
    for (const std::vector<item> &items : {mixed_tree(), one_large}) {
    for (const char *options : {"zip:threads=1", "zip:threads=2"}) {
        // The first write, an early one and a later one, so the failure meets the writer at
        // different stages.
        for (const int fail_at : {1, 3, 40}) {
            writefakes::failing_client client;
            client.fail_at = fail_at;
            writefakes::handle h;
            ASSERT_EQ(archive_write_set_format_zip(h.a), ARCHIVE_OK);
            ASSERT_EQ(archive_write_set_bytes_per_block(h.a, 512), ARCHIVE_OK);
            ASSERT_EQ(archive_write_set_options(h.a, options), ARCHIVE_OK);
            ASSERT_EQ(archive_write_open(h.a, &client, nullptr, writefakes::failing_write, nullptr), ARCHIVE_OK);
            bool failed = false;
            for (const item &it : items) {
                archive_entry *e = archive_entry_new();
                archive_entry_copy_pathname(e, it.name.c_str());
                archive_entry_set_mode(e, it.mode);
                archive_entry_set_size(e, it.declared >= 0 ? it.declared : static_cast<std::int64_t>(it.data.size()));
                const int r = archive_write_header(h.a, e);
                // Freed before the data is written, unlike in write_zip, so the writer cannot go
                // back to the entry after the header call.
                archive_entry_free(e);
                // Once set, `failed` stays set. The loop does not stop at the failure: the
                // remaining calls are made on purpose against a dead archive.
                failed = r == ARCHIVE_FATAL || failed;
                if (r == ARCHIVE_OK && !it.data.empty())
                    failed = archive_write_data(h.a, it.data.data(), it.data.size()) < 0 || failed;
            }
            // The failure has to surface in a header or data call, and not for the first time at
            // close.
            EXPECT_TRUE(failed) << options << " failing at write " << fail_at;
            EXPECT_EQ(archive_write_close(h.a), ARCHIVE_FATAL) << options << " failing at write " << fail_at;
            // The count stops at the failing call: neither the later members nor close may reach
            // the client again.
            EXPECT_EQ(client.calls, fail_at) << options;
        }
    }
    }
}

}  // namespace
