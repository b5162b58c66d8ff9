// The xar reader over archives built in the test (xar_builder.h): every data encoding and both
// checksum kinds, the file record's elements, hard-link sets, ordering by id, extraction by
// ostrel, and damaged archives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read_fakes.h"
#include "read_test_util.h"
#include "test_kit.h"
#include "xar_builder.h"

namespace {

using xarbuild::member;

// Registers only the xar format, so a refusal by its bid surfaces as an error instead of another
// format taking the bytes. The block argument is the size in which the memory source is read;
// small values split headers, table and heap across reads.
read_test::read_log read_xar(const std::string &bytes, std::size_t block = 4096) {
    return read_test::read_memory(archive_read_support_format_xar, bytes, block);
}

// Headers only, every member's data skipped: what skipping reports.
int skip_all(const std::string &bytes, std::size_t *headers) {
    // Returns the status of the last header call. A failed skip leaves the loop while r is still
    // ARCHIVE_OK, so a caller that expects ARCHIVE_EOF sees that failure too. The headers count
    // includes the member whose skip failed.
    struct archive *a = archive_read_new();
    archive_read_support_format_xar(a);
    readfakes::memory_source src{.bytes = bytes, .block = 4096};
    readfakes::open_memory(a, src);
    archive_entry *e = nullptr;
    int r;
    *headers = 0;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        ++*headers;
        if (archive_read_data_skip(a) != ARCHIVE_OK) break;
    }
    archive_read_finish(a);
    return r;
}

// The file-flags text of the member at `index`.
std::string fflags_of(const std::string &bytes, int index) {
    // Walks index + 1 headers, since an entry's text is only there while that entry is current.
    // The text is copied into a std::string before archive_read_finish releases the entry. An
    // archive with too few members, or a member without flags, gives an empty string.
    struct archive *a = archive_read_new();
    archive_read_support_format_xar(a);
    readfakes::memory_source src{.bytes = bytes, .block = 4096};
    readfakes::open_memory(a, src);
    archive_entry *e = nullptr;
    std::string text;
    // The null test matters because building a std::string from a null pointer is undefined.
    for (int i = 0; i <= index && archive_read_next_header(a, &e) == ARCHIVE_OK; ++i)
        if (i == index && archive_entry_fflags_text(e) != nullptr) text = archive_entry_fflags_text(e);
    archive_read_finish(a);
    return text;
}

// Enough to pass the reader's 32 KiB buffer several times, compressible but not trivially.
std::string sample_data() {
    // A fixed seed gives the same 100000 bytes on each call, so tests can compare against a fresh
    // copy. Bytes at multiples of 7 come from bits 16 to 23 of a wrapping 32-bit generator, 14286
    // of them; the others cycle through the letters a to m. At 32768 bytes a buffer, that takes
    // three full buffers and part of a fourth.
    std::string s;
    std::uint32_t v = 12345;
    for (int i = 0; i < 100000; ++i) {
        v = v * 1103515245u + 12345u;
        s.push_back(static_cast<char>(i % 7 == 0 ? (v >> 16) & 0xff : 'a' + i % 13));
    }
    return s;
}

// Runs each row with three table checksum settings and up to three block sizes. The two gzip rows
// take all three sizes and the four others skip size 1, which makes 2*3*3 + 4*3*2 = 42 reads.
TEST(XarReader, EveryEncodingAndChecksum) {
    const std::string data = sample_data();
    struct encoding_case {
        const char *encoding, *archived, *extracted;
    };
    // The archived and extracted sums vary independently: same kind, different kinds, or one side
    // left empty. The last row spells the style in capitals, which the reader must accept as well.
    const encoding_case cases[] = {
        {xarbuild::none, "sha1", "sha1"}, {xarbuild::gzip, "sha1", "md5"}, {xarbuild::bzip2, "md5", "sha1"},
        {xarbuild::xz, "md5", "md5"},     {xarbuild::lzma, "", "sha1"},    {xarbuild::gzip, "SHA1", ""},
    };
    for (const auto &c : cases)
        for (const char *toc_sum : {"sha1", "md5", ""}) {
            // The tiny second member shows that the reader finds the right heap position after a
            // long member, whatever the decoder had read ahead.
            const std::string xar = xarbuild::build(
                {{.id = 1, .name = "f", .data = data, .encoding = c.encoding, .archived = c.archived, .extracted = c.extracted},
                 {.id = 2, .name = "small", .data = "hi", .encoding = c.encoding, .archived = c.archived, .extracted = c.extracted}},
                {.toc_checksum = toc_sum});
            for (std::size_t block : {1u, 777u, 1u << 20}) {
                // Compares pointers, not text. That works because the rows are filled from the
                // same xarbuild constants; a row with its own string literal would not count as
                // gzip here.
                if (block == 1 && data.size() > 0 && c.encoding != xarbuild::gzip) continue;  // one slow pass is enough
                const auto r = read_xar(xar, block);
                SCOPED_TRACE(std::string(c.encoding) + " " + c.archived + "/" + c.extracted + " toc " + toc_sum +
                             " block " + std::to_string(block));
                EXPECT_EQ(r.final_status, ARCHIVE_EOF) << r.final_message;
                // Has to be an ASSERT, because the lines below index both entries.
                ASSERT_EQ(r.entries.size(), 2u);
                EXPECT_EQ(r.entries[0].data_status, ARCHIVE_EOF) << r.entries[0].data_message;
                // Compared as a bool, so a mismatch does not print two 100000-byte strings.
                EXPECT_TRUE(r.entries[0].flat() == data);
                EXPECT_EQ(r.entries[0].size, static_cast<std::int64_t>(data.size()));
                EXPECT_EQ(r.entries[1].flat(), "hi");
            }
        }
}

// One archive covers ordering, nesting, names and attributes. The ids run against table order on
// purpose, so the expected list can only come from sorting by id: 2, 3, 4, 5, 6, 7, with 1 left
// out.
TEST(XarReader, FileRecords) {
    const std::string xar = xarbuild::build({
        {.id = 5, .name = "z-last", .with_data = false},  // first in the table, fifth by id
        {.id = 2, .name = "d", .type = "directory", .with_data = false,
         .extra = "<mode>0750</mode><mtime>2020-01-01T00:00:00Z</mtime><user>alice</user><uid>1001</uid>",
         .children = {{.id = 3, .name = "inner", .data = "x",
                       .extra = "<flags><UserNoDump/><SystemImmutable/></flags><ext2><NoAtime/></ext2>"
                                "<acl><appleextended>!#acl 1</appleextended></acl><mode>0600</mode>"},
                      {.id = 4, .name = "sub", .type = "dir", .with_data = false, .extra = "<mode>0700</mode>"}}},
        {.id = 1, .name = "bare", .type = "directory", .with_data = false},  // only named: not returned
        {.id = 6, .name = "bG9uZyBuYW1l==", .data = ""},  // without enctype the text is the name
        {.id = 7, .name = "sl", .type = "symlink", .with_data = false, .extra = "<link>z-last</link>"},
    });
    const auto r0 = read_xar(xar);
    ASSERT_EQ(r0.final_status, ARCHIVE_EOF) << r0.final_message;
    std::vector<std::string> names;
    for (const auto &e : r0.entries) names.push_back(e.path);
    // Children carry their parent's path in front. Later checks use positions in this list, so a
    // change to the members above shifts those indexes.
    ASSERT_EQ(names, (std::vector<std::string>{"d", "d/inner", "d/sub", "z-last", "bG9uZyBuYW1l==", "sl"}));
    const auto &d = r0.entries[0];
    EXPECT_EQ(d.mode, static_cast<unsigned>(AE_IFDIR | 0750));
    // Two links that a directory has by itself, plus one for "sub"; the plain file "inner" adds
    // none.
    EXPECT_EQ(d.nlink, 3u);  // one subdirectory
    EXPECT_EQ(d.mtime, 1577836800);
    EXPECT_EQ(d.uid, 1001);
    EXPECT_EQ(d.uname, "alice");
    // Index 1 is d/inner. Flags from both the flags and the ext2 elements must end up in one list.
    EXPECT_EQ(fflags_of(xar, 1), "nodump,simmutable,noatime");
    EXPECT_EQ(r0.entries[1].mode, static_cast<unsigned>(AE_IFREG | 0600));
    EXPECT_EQ(r0.entries[1].flat(), "x");
    // This member's type is written "dir" where the others say "directory"; both have to give
    // AE_IFDIR.
    EXPECT_EQ(r0.entries[2].mode & AE_IFMT, static_cast<unsigned>(AE_IFDIR));
    EXPECT_EQ(r0.entries[5].symlink, "z-last");
    EXPECT_EQ(r0.entries[5].mode & AE_IFMT, static_cast<unsigned>(AE_IFLNK));

    std::string heap;
    // The table is made as text first so that it can be edited before it is packed; toc_for also
    // fills heap, which must go with that table into assemble.
    const std::string toc = xarbuild::toc_for({{.id = 1, .name = "bG9uZyBuYW1l==", .data = "n"}}, {}, heap);
    std::string b64 = toc;
    // The 6 is the length of "<name>". With the attribute in place, the same text that was taken
    // literally above is now decoded: twelve characters carry the nine bytes of "long name", and
    // the trailing == adds nothing.
    b64.replace(b64.find("<name>"), 6, "<name enctype=\"base64\">");
    const auto r1 = read_xar(xarbuild::assemble(b64, heap));
    ASSERT_EQ(r1.entries.size(), 1u) << r1.final_message;
    EXPECT_EQ(r1.entries[0].path, "long name");
    EXPECT_EQ(r1.entries[0].flat(), "n");
}

// A set consists of one member marked "original" and others whose link holds that member's id.
// Here 10 is the original, and 11 and 12 point to it.
TEST(XarReader, HardLinkSets) {
    const auto r = read_xar(xarbuild::build({
        {.id = 10, .name = "orig", .data = "same", .link = "original"},
        {.id = 11, .name = "second", .data = "same", .link = "10"},
        {.id = 12, .name = "third", .data = "same", .link = "10"},
        {.id = 13, .name = "orphan", .data = "o", .link = "99"},
    }));
    ASSERT_EQ(r.entries.size(), 4u) << r.final_message;
    // The original also reports 3, although it is returned first, so the set has to be counted
    // before any header goes out.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.entries[i].nlink, 3u) << r.entries[i].path;
    EXPECT_EQ(r.entries[0].hardlink, "");
    EXPECT_EQ(r.entries[1].hardlink, "orig");
    EXPECT_EQ(r.entries[2].hardlink, "orig");
    // Id 99 belongs to no member, so the orphan is delivered as an ordinary file with a single
    // link instead of failing.
    EXPECT_EQ(r.entries[3].hardlink, "");
    EXPECT_EQ(r.entries[3].nlink, 1u);
}

// Separates two kinds of fault. A wrong sum gives ARCHIVE_FAILED for that member and reading goes
// on, whereas data that is longer or shorter than the table says is a size error.
TEST(XarReader, ChecksumAndSizeFaults) {
    const std::string data = sample_data();
    for (const char *enc : {xarbuild::none, xarbuild::gzip, xarbuild::bzip2, xarbuild::xz}) {
        SCOPED_TRACE(enc);
        const std::string bad_sum =
            xarbuild::build({{.id = 1, .name = "f", .data = data, .encoding = enc, .spoil_extracted = true},
                             {.id = 2, .name = "g", .data = "after"}});
        const auto r = read_xar(bad_sum);
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_TRUE(r.entries[0].flat() == data);  // every block, then the verdict
        EXPECT_EQ(r.entries[0].data_status, ARCHIVE_FAILED);
        EXPECT_EQ(r.entries[0].data_message, "Sumcheck error");
        EXPECT_EQ(r.entries[1].flat(), "after");
        // Skipping checks nothing.
        std::size_t headers = 0;
        // The same archive whose data failed above reaches its end when the data is skipped, with
        // both headers counted.
        EXPECT_EQ(skip_all(bad_sum, &headers), ARCHIVE_EOF);
        EXPECT_EQ(headers, 2u);

        // The table states five bytes more than the 100000 that the data holds; the case below
        // states five fewer. For the excess only the message is checked, not the status.
        const auto short_data = read_xar(xarbuild::build({{.id = 1, .name = "f", .data = data, .encoding = enc, .size_delta = 5}}));
        ASSERT_EQ(short_data.entries.size(), 1u);
        EXPECT_EQ(short_data.entries[0].data_status, ARCHIVE_FATAL);
        EXPECT_EQ(short_data.entries[0].data_message, "Decompressed size error");
        const auto long_data = read_xar(xarbuild::build({{.id = 1, .name = "f", .data = data, .encoding = enc, .size_delta = -5}}));
        ASSERT_EQ(long_data.entries.size(), 1u);
        EXPECT_EQ(long_data.entries[0].data_message, "Decompressed size error");
    }
}

// Damage: one row per fault, with the status and message the reader must give.
TEST(XarReader, DamagedArchives) {
    const std::vector<member> one = {{.id = 1, .name = "f", .data = "hello"}};
    const std::vector<member> two = {{.id = 1, .name = "f", .data = "hello"}, {.id = 2, .name = "g", .data = "world"}};
    std::string heap;
    const std::string toc = xarbuild::toc_for(one, {}, heap);
    // Holds heap by reference, so it depends on toc_for having filled it above. It pairs that heap
    // with any table text, well formed or not.
    const auto with_toc = [&heap](std::string text) { return xarbuild::assemble(text, heap); };
    std::string gz_as_unknown_heap;
    // Packs the data as gzip, then renames the encoding in the table. The edit comes before
    // assemble, so lengths are taken from the changed text. The payload keeps its own heap because
    // it differs from the stored one.
    const std::string unknown_toc = [&] {
        std::string t = xarbuild::toc_for({{.id = 1, .name = "f", .data = "hello", .encoding = xarbuild::gzip}}, {},
                                          gz_as_unknown_heap);
        t.replace(t.find(xarbuild::gzip), std::string_view(xarbuild::gzip).size(), "application/x-unheard-of");
        return t;
    }();
    struct damage_case {
        const char *what;
        std::string bytes;
        std::size_t entries;  // returned before the fault
        std::string message;
    };
    const std::string good = xarbuild::build(one);
    // A count of 0 means the fault stops the first header; 1 means one header came out and the
    // fault lies in its data or in the next header. For the unknown encoding, the gzip bytes are
    // passed through raw and do not add up to the five bytes stated for "hello".
    const damage_case cases[] = {
        // The bid already turns these away.
        {"truncated header", good.substr(0, 20), 0, "Unrecognized archive format"},
        {"version 2", xarbuild::build(one, {.version = 2}), 0, "Unrecognized archive format"},
        {"TOC longer than the file", xarbuild::build(one, {.toc_length_delta = 100000}), 0, "Truncated archive file"},
        {"TOC uncompressed size wrong", xarbuild::build(one, {.toc_uncompressed_delta = 7}), 0,
         "TOC uncompressed size error"},
        {"TOC too large", xarbuild::build(one, {.toc_uncompressed_delta = std::int64_t{1} << 40}), 0,
         "Table of contents too large ("},
        {"TOC checksum wrong", xarbuild::build(one, {.spoil_toc_checksum = true}), 0, "Sumcheck error"},
        {"TOC checksum past the end", xarbuild::build(one).substr(0, good.size() - 20), 0, "Truncated archive file"},
        {"bad XML", with_toc("<?xml version=\"1.0\"?><xar><toc><file id=\"1\"></toc></xar>"), 0, "XML Parsing error: "},
        {"not XML", with_toc("this is not xml at all"), 0, "XML Parsing error: "},
        {"heap offset past the end", xarbuild::build({{.id = 1, .name = "f", .data = "hello", .offset_delta = 1000}}), 0,
         "Truncated input file (needed 1000 bytes"},
        {"heap offset behind", xarbuild::build({two[0], {.id = 2, .name = "g", .data = "world", .offset_delta = -5}}), 1,
         "Cannot seek."},
        {"unknown encoding reads as stored", xarbuild::assemble(unknown_toc, gz_as_unknown_heap), 1, "Decompressed size error"},
        {"corrupt gzip data", [&] {
             std::string b = xarbuild::build({{.id = 1, .name = "f", .data = sample_data(), .encoding = xarbuild::gzip}});
             // XOR with 0x55 flips four bits in each byte, so the value is sure to change. Where
             // the decoder notices depends on the stream, so this row leaves its message empty and
             // is checked separately below.
             b[b.size() - 300] ^= 0x55;
             b[b.size() - 301] ^= 0x55;
             return b;
         }(), 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Three-byte blocks make even the short fixed fields straddle reads; the fault and its
        // message must not depend on that.
        for (std::size_t block : {3u, 4096u}) {
            const auto r = read_xar(c.bytes, block);
            // A fault can show up in the archive's final status or only in the data of the last
            // entry. The archive's message wins, then the entry's if its data did not end with
            // ARCHIVE_EOF; otherwise the text is empty and the row fails.
            const std::string message = !r.final_message.empty()                     ? r.final_message
                                        : !r.entries.empty() && r.entries.back().data_status != ARCHIVE_EOF
                                            ? r.entries.back().data_message
                                            : "";
            EXPECT_EQ(r.entries.size(), c.entries);
            if (std::string(c.what) == "corrupt gzip data") {
                EXPECT_FALSE(message.empty());
                continue;
            }
            // Only the start is compared, since some messages go on with numbers or parser text,
            // as in "Table of contents too large (".
            EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
            EXPECT_FALSE(message.empty());
        }
    }
}

// Nothing outside the table is fetched or expanded: no network, no external entities, no DTD.
TEST(XarReader, XmlStaysInside) {
    std::string heap;
    // Called for the heap alone; the table it returns is dropped in favour of the handwritten
    // ones.
    xarbuild::toc_for({{.id = 1, .name = "f", .data = "hello"}}, {}, heap);
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE xar [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
        "<xar><toc><checksum style=\"sha1\"><offset>0</offset><size>20</size></checksum>"
        "<file id=\"1\"><name>a&e;b</name><type>file</type></file></toc></xar>";
    const auto r = read_xar(xarbuild::assemble(external, heap));
    // "root:" is how a passwd file normally begins, so it would appear in the path if the entity
    // had been fetched. Refusing the archive also passes, as there are then no entries to look at.
    for (const auto &e : r.entries) EXPECT_EQ(e.path.find("root:"), std::string::npos);
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE xar [<!ENTITY a \"aaaaaaaaaa\">";
    // Each entity holds ten references to the one before. With a at 10 characters, b has 100 and k
    // has 10^11, so z, ten times k, would expand to 10^12 characters. Returning from the read at
    // all is therefore part of the check.
    for (char c = 'b'; c <= 'k'; ++c) {
        std::string refs;
        for (int i = 0; i < 10; ++i) refs += std::string("&") + static_cast<char>(c - 1) + ";";
        laughs += std::string("<!ENTITY ") + c + " \"" + refs + "\">";
    }
    std::string body = "<!ENTITY z \"";
    for (int i = 0; i < 10; ++i) body += "&k;";
    laughs += body + "\">]><xar><toc><file id=\"1\"><name>&z;</name><type>file</type></file></toc></xar>";
    const auto l = read_xar(xarbuild::assemble(laughs, heap, {.toc_checksum = ""}));
    EXPECT_LE(l.entries.size(), 1u);
}

// Overrides the checksum algorithm number in the header while the table has no checksum. With 0
// the archive reads, 1 and 2 pass the bid and fail later, and 3 is not taken as xar at all. All
// formats are registered, so xar must also win against the others.
TEST(XarBid, HeaderFields) {
    for (std::uint32_t alg : {0u, 1u, 2u, 3u}) {
        struct archive *a = archive_read_new();
        archive_read_support_format_all(a);
        readfakes::memory_source src{.bytes = xarbuild::build({{.id = 1, .name = "f", .data = "x"}},
                                                              {.toc_checksum = "", .header_alg_override = alg})};
        readfakes::open_memory(a, src);
        archive_entry *e = nullptr;
        // Algorithms 1 and 2 find no TOC checksum here, but the reader got that far.
        const int r = archive_read_next_header(a, &e);
        const char *want = alg == 0 ? nullptr : alg <= 2 ? "Sumcheck error" : "Unrecognized archive format";
        EXPECT_EQ(r, alg == 0 ? ARCHIVE_OK : ARCHIVE_FATAL) << alg;
        if (want != nullptr) {
            // The message belongs to the archive object, so it is compared before
            // archive_read_finish.
            EXPECT_STREQ(archive_error_string(a), want);
        } else {
            EXPECT_EQ(archive_format(a), ARCHIVE_FORMAT_XAR);
        }
        archive_read_finish(a);
    }
}

// ostrel lists and extracts a built archive exactly.
TEST(XarReader, OstrelExtracts) {
    const char *ostrel = std::getenv("OSTREL");
    if (ostrel == nullptr) GTEST_SKIP() << "OSTREL not set";
    test_kit::scratch_dir scratch("kestrum-xar");
    const std::string &dir = scratch.path();
    const std::string data = sample_data();
    const std::string xar = xarbuild::build({
        {.id = 1, .name = "top", .type = "directory", .with_data = false, .extra = "<mode>0755</mode>",
         .children = {{.id = 2, .name = "a", .data = data, .encoding = xarbuild::xz, .link = "original",
                       .extra = "<mode>0640</mode>"},
                      {.id = 3, .name = "b", .data = data, .encoding = xarbuild::bzip2, .link = "2",
                       .extra = "<mode>0640</mode>"},  // one inode: the last name's mode stays
                      {.id = 4, .name = "l", .type = "symlink", .with_data = false, .extra = "<link>a</link>"}}},
    });
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the command reads it.
    std::ofstream(dir + "/t.xar", std::ios::binary) << xar;
    ASSERT_EQ(mkdir((dir + "/out").c_str(), 0755), 0);
    const std::string cmd = std::string(ostrel) + " -xf " + dir + "/t.xar -C " + dir + "/out";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir + "/out/top/a", std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_TRUE(got.str() == data);
    struct stat sa{}, sb{};
    EXPECT_EQ(stat((dir + "/out/top/a").c_str(), &sa), 0);
    EXPECT_EQ(stat((dir + "/out/top/b").c_str(), &sb), 0);
    // Equal inode numbers show that b was made as a link to a, not as a second copy of the data.
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    // The mask drops the file type bits: 0100640 becomes 0640.
    EXPECT_EQ(sa.st_mode & 07777, 0640u);
    char target[16] = {};
    // readlink writes no terminator. The zeroed array and the one byte held back supply it, and
    // the result 1 is the length of "a".
    EXPECT_EQ(readlink((dir + "/out/top/l").c_str(), target, sizeof target - 1), 1);
    EXPECT_STREQ(target, "a");
}

}  // namespace
