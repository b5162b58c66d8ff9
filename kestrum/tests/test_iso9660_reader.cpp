// The ISO9660 reader on images built here block by block: volume descriptors and bids, directory
// records, read order and hard links, Rock Ridge entries and relocation, continuation areas,
// Joliet names, zisofs bodies, and one table of damaged images.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read_fakes.h"
#include "read_test_util.h"

namespace {

using namespace std::string_literals;
using read_test::entry_seen;
using read_test::read_log;

// Runs during static initialization, before any test body, and changes the locale of the whole
// process. The Joliet test asserts the result because it expects names as UTF-8 bytes.
const bool utf8_locale = [] { return std::setlocale(LC_ALL, "C.UTF-8") != nullptr; }();

// The logical block size. Block numbers in the builders are turned into byte offsets with it, so
// block 16 starts at byte 32768.
constexpr std::size_t B = 2048;

// Byte i takes bits 8*i and up, and the cast drops the rest: 0x01020304 becomes 04 03 02 01.
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
// The same shifts stored from the far end, so 0x01020304 becomes 01 02 03 04.
std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[3 - i] = static_cast<char>(v >> (8 * i));
    return s;
}
// ISO9660 stores many numbers twice, little-endian and then big-endian. The value 5 becomes 05 00
// 00 00 00 00 00 05, eight bytes in all.
std::string both32(std::uint32_t v) { return le32(v) + be32(v); }
std::string both16(std::uint16_t v) {
    // The braces build the string from four characters, so zero bytes are kept: 2048 gives 00 08
    // 08 00.
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8), static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// 2001-02-03 04:05:06 at UTC+1 (offset 4 quarter hours) is 03:05:06 UTC.
const std::string date7 = "\x65\x02\x03\x04\x05\x06\x04"s;
// The local time read as UTC would be 981173106; one hour less gives this value.
constexpr std::int64_t date7_utc = 981169506;

// One directory record; `sua` is its system use area.
std::string record(const std::string &name, std::uint32_t lba, std::uint32_t size, unsigned char flags,
                   const std::string &sua = "", const std::string &date = date7) {
    // The fixed part is 33 bytes, with the extent at offset 2, the size at 10 and the name length
    // at 32. The damage table patches records at exactly these offsets, so the order of the
    // appends must not change.
    std::string r;
    r += '\0';  // length, set below
    r += '\0';  // extended attribute length
    r += both32(lba);
    r += both32(size);
    r += date;
    r += static_cast<char>(flags);
    r += "\0\0"s;          // unit size, gap
    r += both16(1);        // volume sequence number
    // A single byte, as is the record length, so name, padding and system use area together have
    // to keep the record within 255 bytes.
    r += static_cast<char>(name.size());
    r += name;
    // 33 plus an even name length is odd, and the pad byte makes it even so the system use area
    // starts at an even offset. "FILE.TXT;1" has 10 characters and gives 33 + 10 + 1 = 44 bytes;
    // "README.;1" has 9 and gives 42 without a pad.
    if (name.size() % 2 == 0) r += '\0';
    r += sua;
    // The length is only known here, after the optional parts were appended.
    r[0] = static_cast<char>(r.size());
    return r;
}

// A system use entry.
std::string su(const char *sig, const std::string &data, unsigned version = 1) {
    // The length byte includes the four header bytes: NM("born") carries a flag byte and four
    // letters, so it says 9. The data can be 251 bytes at most.
    return std::string(sig, 2) + static_cast<char>(4 + data.size()) + static_cast<char>(version) + data;
}
// Placed in the "." record of the root, this is what makes the reader honour the other Rock Ridge
// entries. The `s` suffix keeps the final zero, so the string really has the 7 bytes its length
// byte states.
const std::string SP = "SP\x07\x01\xBE\xEF\x00"s;
// The link count is fixed at 1. The tests still expect other counts, such as 3 for a root
// directory, so the expected values do not come from this field.
std::string PX(std::uint32_t mode, std::uint32_t uid = 0, std::uint32_t gid = 0) {
    return su("PX", both32(mode) + both32(1) + both32(uid) + both32(gid));
}
// The flag byte precedes the text. With flag 1 the name goes on in a later NM entry, and the
// pieces are joined.
std::string NM(const std::string &name, unsigned flag = 0) { return su("NM", std::string(1, static_cast<char>(flag)) + name); }
// Points to further system use entries in another block. The entry itself is 4 + 24 = 28 bytes
// long, the length used by the damaged image whose area continues into itself.
std::string CE(std::uint32_t lba, std::uint32_t offset, std::uint32_t length) {
    return su("CE", both32(lba) + both32(offset) + both32(length));
}

// The second flag marks a record whose file goes on in the next record; the last extent of the
// file has it clear.
constexpr unsigned char DIR_FLAG = 0x02, MULTI_FLAG = 0x80;

// A medium held in memory and patched block by block. Later writes replace earlier ones, so a test
// can start from a good image and damage or rebuild single parts of it.
struct image {
    std::string bytes;
    // The size the descriptors claim. It does not follow when `bytes` grows or is cut, which lets
    // the tests build media shorter than their stated volume. Descriptors copy it when they are
    // written.
    std::uint32_t volume_blocks;

    explicit image(std::uint32_t blocks = 40) : bytes(blocks * B, '\0'), volume_blocks(blocks) {}
    void put(std::size_t block, const std::string &data, std::size_t at = 0) {
        // Writing past the end extends the image with zeros instead of failing.
        if (bytes.size() < block * B + at + data.size()) bytes.resize(block * B + at + data.size(), '\0');
        // As many bytes are replaced as are inserted, so nothing behind them moves.
        bytes.replace(block * B + at, data.size(), data);
    }
    void descriptor(std::size_t block, unsigned char type, std::uint32_t root_lba, std::uint32_t root_size,
                    const std::string &escape = "") {
        // Starts from a zeroed block and fills only the fields set below; the tests that corrupt a
        // descriptor rely on the same offsets, 140 for the path table and 156 for the root record.
        std::string d(B, '\0');
        d[0] = static_cast<char>(type);
        d.replace(1, 5, "CD001");
        d[6] = 1;
        d.replace(80, 8, both32(volume_blocks));
        // Empty by default, and then the field stays zero. The Joliet image passes the sequence
        // that marks its second descriptor.
        d.replace(88, escape.size(), escape);
        d.replace(128, 4, both16(B));
        // Locations of the little-endian and big-endian path tables. No tables are written there,
        // but the numbers must lie behind the system area: a bid case sets 10 here and the image
        // is refused.
        d.replace(140, 4, le32(19));
        d.replace(148, 4, be32(20));
        // With the one-byte name "\0" the record takes 33 + 1 = 34 bytes, just the space reserved
        // for it.
        d.replace(156, 34, record("\0"s, root_lba, root_size, DIR_FLAG));
        d[881] = 1;
        put(block, d);
    }
    void terminator(std::size_t block) {
        std::string d(B, '\0');
        d[0] = '\xff';
        d.replace(1, 5, "CD001");
        d[6] = 1;
        put(block, d);
    }
    // A directory: its "." and ".." records then the children, packed into its blocks.
    void directory(std::size_t block, std::uint32_t self_size, const std::vector<std::string> &children,
                   const std::string &dot_sua = "", std::uint32_t parent_lba = 21) {
        // The system use area goes on the "." record only. `self_size` is recorded as given and
        // not computed, so a directory of several blocks needs the matching size from the caller,
        // here and in the parent's record.
        std::string out = record("\0"s, static_cast<std::uint32_t>(block), self_size, DIR_FLAG, dot_sua) +
                          record("\1"s, parent_lba, B, DIR_FLAG);
        std::size_t used = out.size();
        for (const std::string &r : children) {
            // A record must not cross a block boundary. With 2000 bytes used and a record of 60,
            // 48 zeros are added and the record opens the next block. At an exact boundary the
            // remainder is 0 and no filler is needed.
            if (used % B + r.size() > B) {
                out.append(B - used % B, '\0');
                used = out.size();
            }
            out += r;
            used = out.size();
        }
        // Rounds up to whole blocks: two 34-byte records alone still make 2048 bytes.
        out.resize((out.size() + B - 1) / B * B, '\0');  // whatever was there before goes
        put(block, out);
    }
};

// Primary descriptor at 16, terminator at 17, root directory at block 21.
image basic(std::uint32_t blocks = 40) {
    image im(blocks);
    // The root block itself is left as zeros; a test has to write directory 21 before the image
    // can be listed.
    im.descriptor(16, 1, 21, B);
    im.terminator(17);
    return im;
}

// The reader alone; `options` are given before the image is opened.
read_log read_iso(const std::string &bytes, const char *options = nullptr, std::size_t block_size = 10240) {
    // Without options the shared helper does the whole run; the code below repeats its steps only
    // to get the options in between.
    if (options == nullptr) return read_test::read_memory(archive_read_support_format_iso9660, bytes, block_size);
    readfakes::memory_source source{bytes, block_size};
    struct archive *a = archive_read_new();
    archive_read_support_format_iso9660(a);
    // The options name the iso9660 reader, so it has to be registered already, and they must be
    // set before opening.
    EXPECT_EQ(archive_read_set_options(a, options), ARCHIVE_OK);
    read_log log;
    if (readfakes::open_memory(a, source) == ARCHIVE_OK) {
        log = read_test::walk(a);
    } else {
        // No walk takes place after a failed open, so the log is filled by hand to let callers
        // check failures the same way on both paths.
        log.final_status = ARCHIVE_FATAL;
        // The message belongs to the handle and has to be fetched before archive_read_finish
        // releases it.
        log.final_message = archive_error_string(a);
    }
    archive_read_finish(a);
    return log;
}

// Keeps the order in which the reader returned the entries, which many tests check as part of the
// result.
std::vector<std::string> paths(const read_log &log) {
    std::vector<std::string> out;
    for (const auto &e : log.entries) out.push_back(e.path);
    return out;
}

// The result points into `log`, so the log must be a named object that outlives it. A null result
// means the path was not listed; tests assert on that before following the pointer where a missing
// entry is a likely failure.
const entry_seen *find(const read_log &log, const std::string &path) {
    for (const auto &e : log.entries)
        if (e.path == path) return &e;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Plain ISO9660

// Root at 26 and SUB at 27, past the blocks the bid looks at.
image plain_image() {
    image im(40);
    im.descriptor(16, 1, 26, B);
    im.terminator(17);
    // The damage table counts on this layout: after the two 34-byte records, FILE.TXT starts at
    // offset 68, README at 68 + 44 and SUB at 68 + 44 + 42. Reordering or renaming children means
    // updating those offsets.
    im.directory(26, B, {record("FILE.TXT;1", 30, 5, 0), record("README.;1", 31, 3, 0), record("SUB", 27, B, DIR_FLAG)});
    // 4000 bytes fill block 32 and part of 33, so this file is the one that crosses a block
    // boundary.
    im.directory(27, B, {record("A.DAT;1", 32, 4000, 0)}, "", 26);
    im.put(30, "hello");
    im.put(31, "abc");
    im.put(32, std::string(4000, 'a'));
    return im;
}

TEST(Iso9660Plain, ListsInDataOrderWithVersionSuffixesRemoved) {
    // The chunk size of the source must not matter: one byte at a time splits each field, and 777
    // never lines up with the 2048-byte blocks.
    for (std::size_t block_size : {std::size_t{10240}, std::size_t{1}, std::size_t{777}}) {
        SCOPED_TRACE(block_size);
        const read_log log = read_iso(plain_image().bytes, nullptr, block_size);
        EXPECT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
        // Entries come by block number, not by name or tree: root 26, SUB 27, then files at 30, 31
        // and 32. "README.;1" loses its version and also the dot left at the end.
        EXPECT_EQ(paths(log), (std::vector<std::string>{".", "SUB", "FILE.TXT", "README", "SUB/A.DAT"}));
        EXPECT_EQ(log.format_name, "ISO9660");
        EXPECT_EQ(log.format_code, ARCHIVE_FORMAT_ISO9660);
        const entry_seen *file = find(log, "FILE.TXT");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->flat(), "hello");
        // Plain ISO9660 records carry no permissions, so a file is given 0400 and a directory
        // 0700.
        EXPECT_EQ(file->mode, AE_IFREG | 0400u);
        EXPECT_EQ(file->mtime, date7_utc);
        EXPECT_EQ(find(log, "SUB/A.DAT")->flat(), std::string(4000, 'a'));
        EXPECT_EQ(log.entries[0].mode, AE_IFDIR | 0700u);
        EXPECT_EQ(log.entries[0].nlink, 3u);  // ".", its own entry, and SUB's ".."
    }
}

TEST(Iso9660Plain, HardLinksByExtentButEmptyFilesNever) {
    image im = basic();
    // A and B name the same block and size, which makes them one file. E1 and E2 also agree in
    // both, but with size 0 that says nothing about identity.
    im.directory(21, B, {record("A;1", 30, 5, 0), record("B;1", 30, 5, 0), record("E1;1", 0, 0, 0),
                         record("E2;1", 0, 0, 0)});
    im.put(30, "hello");
    const read_log log = read_iso(im.bytes);
    ASSERT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    const entry_seen *a = find(log, "A"), *b = find(log, "B");
    ASSERT_TRUE(a && b);
    // The test does not fix which of the two is returned first; whichever has no link must carry
    // the data.
    const entry_seen *first = a->has_hardlink ? b : a, *second = a->has_hardlink ? a : b;
    EXPECT_FALSE(first->has_hardlink);
    EXPECT_EQ(first->flat(), "hello");
    EXPECT_EQ(second->hardlink, first->path);
    EXPECT_EQ(first->nlink, 2u);
    EXPECT_EQ(second->nlink, 2u);
    EXPECT_FALSE(find(log, "E1")->has_hardlink);
    EXPECT_FALSE(find(log, "E2")->has_hardlink);
}

TEST(Iso9660Plain, MultiExtentFileReadsAsOneEntry) {
    image im = basic();
    // Three records with one name form one file. The first extent uses 3000 of the 4096 bytes in
    // its two blocks, and the 1096 bytes left over must not turn up in the body.
    im.directory(21, B, {record("BIG;1", 30, 3000, MULTI_FLAG), record("BIG;1", 32, 2048, MULTI_FLAG), record("BIG;1", 34, 10, 0),
                         record("AFTER;1", 35, 2, 0)});
    im.put(30, std::string(3000, 'x'));
    im.put(32, std::string(2048, 'y'));
    im.put(34, std::string(10, 'z'));
    im.put(35, "ok");
    const read_log log = read_iso(im.bytes);
    ASSERT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    EXPECT_EQ(paths(log), (std::vector<std::string>{".", "BIG", "AFTER"}));
    const entry_seen *big = find(log, "BIG");
    EXPECT_EQ(big->size, 3000 + 2048 + 10);
    EXPECT_EQ(big->flat(), std::string(3000, 'x') + std::string(2048, 'y') + std::string(10, 'z'));
    // Shows that the reader is positioned correctly for the next file after the last extent.
    EXPECT_EQ(find(log, "AFTER")->flat(), "ok");
}

TEST(Iso9660Plain, DirectoryAfterFileDataIsListedWithoutItsChildren) {
    image im = basic();
    // LATE lies at block 30, behind the data of F at 25. Its own record is still listed, but LOST
    // inside it is not, and the walk ends normally. The other images with files therefore keep
    // their directories in front of the file data.
    im.directory(21, B, {record("F;1", 25, 1, 0), record("LATE", 30, B, DIR_FLAG)});
    im.directory(30, B, {record("LOST;1", 31, 1, 0)});
    im.put(25, "f");
    const read_log log = read_iso(im.bytes);
    EXPECT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    EXPECT_EQ(paths(log), (std::vector<std::string>{".", "F", "LATE"}));
}

TEST(Iso9660Plain, DatesWithImplausibleOffsetsAreTakenAsUtc) {
    struct date_case {
        signed char offset;
        std::int64_t want;
    } cases[] = {
        {0, 981173106}, {4, 981169506}, {-8, 981180306}, {51, 981173106 - 12 * 3600 - 45 * 60},
        {52, 981173106}, {-48, 981173106}, {-47, 981173106 + 11 * 3600 + 45 * 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.offset));
        image im = basic();
        std::string d = date7;
        // The last of the seven date bytes is the signed offset.
        d[6] = static_cast<char>(c.offset);
        im.directory(21, B, {record("F;1", 30, 1, 0, "", d)});
        const read_log log = read_iso(im.bytes);
        ASSERT_NE(find(log, "F"), nullptr);
        EXPECT_EQ(find(log, "F")->mtime, c.want);
    }
}

// ---------------------------------------------------------------------------------------------
// Bids

TEST(Iso9660Bid, DescriptorSets) {
    struct bid_case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing; each gets a
        // finished image and changes it in place.
        void (*build)(image &);
        bool readable;
    };
    // The short rows patch single fields: type 7 is not a known descriptor, 0x30 makes the root
    // record 48 bytes long where 34 is required, and path table block 10 lies below block 16. In
    // "\x07""CD001" the literal is split because the hex escape would otherwise take in the
    // letters and digits after it.
    const bid_case cases[] = {
        {"primary and terminator", [](image &) {}, true},
        {"no terminator among the first seven", [](image &im) {
             // Blocks 17 to 23 all become supplementary descriptors, so the terminator at 24 is
             // only the ninth in the row. This also overwrites the root at 21, which does not
             // matter as the image is refused before that.
             for (std::size_t b = 17; b < 24; ++b) im.descriptor(b, 2, 21, B);
             im.terminator(24);
         }, false},
        {"no primary", [](image &im) { im.descriptor(16, 2, 21, B); }, false},
        {"boot record and partition do not disturb", [](image &im) {
             // Takes the place of the terminator that basic() put at 17; the new one goes to 19,
             // after the partition descriptor.
             std::string boot(B, '\0');
             boot[0] = 0;
             boot.replace(1, 5, "CD001");
             boot[6] = 1;
             im.put(17, boot);
             std::string part(B, '\0');
             part[0] = 3;
             part.replace(1, 5, "CD001");
             part[6] = 1;
             part.replace(72, 8, le32(25) + be32(25));
             im.put(18, part);
             im.terminator(19);
         }, true},
        {"unknown descriptor type", [](image &im) { im.put(17, "\x07""CD001\x01"); }, false},
        {"root record of the wrong length", [](image &im) { im.put(16, "\x30", 156); }, false},
        {"path table inside the system area", [](image &im) { im.put(16, le32(10), 140); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        image im = basic();
        im.directory(21, B, {record("F;1", 30, 1, 0)});
        // Runs after the directory is written, so a case may overwrite any block.
        c.build(im);
        const read_log log = read_iso(im.bytes);
        if (c.readable) {
            EXPECT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
            EXPECT_EQ(paths(log), (std::vector<std::string>{".", "F"}));
        } else {
            EXPECT_EQ(log.final_status, ARCHIVE_FATAL);
            // A refused bid leaves no reader for the data, so the message is the general one and
            // not one from the ISO9660 reader.
            EXPECT_EQ(log.final_message, "Unrecognized archive format");
        }
    }
}

// With every reader registered, a cut image must not pass for an empty tar archive (its first
// 32 KiB are zeros, which tar takes for an end mark).
TEST(Iso9660Bid, ImageCutInsideItsDescriptorsIsDamageNotAnEmptyArchive) {
    // Block 16 starts at 32768, so the first two cuts fall inside the primary descriptor and the
    // third one byte into the terminator. The last cut is one byte short of block 24; there the
    // message asks for 53248 bytes, which is 26 * 2048, the start of the root directory.
    const std::string cut_descriptors = "Truncated ISO9660 image: it ends inside its volume descriptors";
    const struct {
        std::size_t cut;
        std::string message;
    } cases[] = {
        {32768 + 6, cut_descriptors},
        {32768 + 100, cut_descriptors},
        {32768 + 2048 + 1, cut_descriptors},  // the primary whole, the terminator not
        // every descriptor there: the image is read until the missing root directory
        {49151, "Truncated input file (needed 53248 bytes, only 49151 available)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cut);
        // All readers and filters take part, since the point is which one claims the data.
        const read_log log = read_test::read_memory(
            {archive_read_support_compression_all, archive_read_support_format_all}, plain_image().bytes.substr(0, c.cut));
        EXPECT_EQ(log.final_status, ARCHIVE_FATAL);
        EXPECT_EQ(log.final_message, c.message);
        EXPECT_TRUE(log.entries.empty());
    }
}

TEST(Iso9660Bid, WholeImageShorterThanTheDescriptorWindow) {
    image im = basic(23);  // 47104 bytes: the descriptors, the root at 21 and one file at 22
    im.directory(21, B, {record("F;1", 22, 3, 0)});
    im.put(22, "abc");
    // Guards the premise: if the image grew to 24 blocks, the test would pass without covering the
    // short case.
    ASSERT_LT(im.bytes.size(), 49152u);
    const read_log log = read_iso(im.bytes);
    EXPECT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    EXPECT_EQ(paths(log), (std::vector<std::string>{".", "F"}));
    EXPECT_EQ(log.entries.back().flat(), "abc");
}

TEST(Iso9660Bid, WholeImageWinsOverTarWithEveryReader) {
    const read_log log = read_test::read_memory(archive_read_support_format_all, plain_image().bytes);
    EXPECT_EQ(log.format_name, "ISO9660");
    EXPECT_EQ(log.entries.size(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Rock Ridge

// A Rock Ridge root whose "." record carries SP; children given with their system use areas.
image rock_ridge(const std::vector<std::string> &children, const std::string &root_extra = "") {
    image im = basic();
    // SP comes first in the root's "." record. Children only need their own entries, as the
    // indicator applies to the whole tree.
    im.directory(21, B, children, SP + PX(AE_IFDIR | 0755) + root_extra);
    return im;
}

TEST(Iso9660RockRidge, NamesModesOwnersTimesAndDevices) {
    // The flag byte tells which times follow: 0x06 is modify (0x02) plus access (0x04), stored in
    // that order as 7-byte dates.
    const std::string tf = su("TF", "\x06"s + date7 + "\x65\x02\x03\x04\x05\x07\x00"s);  // modify, access
    // 0x81 is creation (0x01) plus the long form (0x80): 16 digits and one offset byte.
    const std::string tf_long = su("TF", "\x81"s + "2001020304050600\x00"s);          // creation, 17-char form
    const std::string pn = su("PN", both32(1) + both32(0x0203));
    const read_log log = read_iso(
        rock_ridge({record("LONGNAME.;1", 30, 2, 0, PX(AE_IFREG | 0640, 1000, 100) + NM("a long name.txt") + tf),
                    record("BORN;1", 31, 1, 0, PX(AE_IFREG | 0600) + NM("born") + tf_long),
                    record("DEV;1", 0, 0, 0, PX(AE_IFCHR | 0600) + NM("dev") + pn)})
            .bytes);
    ASSERT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    EXPECT_EQ(log.format_name, "ISO9660 with Rockridge extensions");
    EXPECT_EQ(log.format_code, ARCHIVE_FORMAT_ISO9660_ROCKRIDGE);
    const entry_seen *f = find(log, "a long name.txt");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->mode, AE_IFREG | 0640u);
    EXPECT_EQ(f->uid, 1000);
    EXPECT_EQ(f->gid, 100);
    EXPECT_EQ(f->mtime, date7_utc);
    // The access time is one second later on the clock, and its offset is 0 where the other has
    // one hour, hence 1 + 3600.
    EXPECT_EQ(f->atime, date7_utc + 1 + 3600);  // that one is at UTC
    // Its TF entry has no creation time, so none may be reported, not even one taken from the
    // other dates.
    EXPECT_FALSE(f->birthtime_set);
    const entry_seen *born = find(log, "born");
    ASSERT_NE(born, nullptr);
    EXPECT_TRUE(born->birthtime_set);
    EXPECT_EQ(born->birthtime, 981173106);
    const entry_seen *dev = find(log, "dev");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->type, static_cast<unsigned>(AE_IFCHR));
    // The first PN number goes to the upper 32 bits and the second to the lower.
    EXPECT_EQ(dev->rdev, (std::int64_t{1} << 32) | 0x0203);
}

TEST(Iso9660RockRidge, SymbolicLinkTargets) {
    struct link_case {
        const char *what;
        std::string sl;
        std::string want;
    };
    // An SL entry starts with its own flag byte, where 1 means that another SL follows. Then come
    // components of flag, length and text: flag 4 is "..", 8 the root, 2 ".", and 1 a component
    // whose text goes on in the next one without a slash. No slash is added across two entries
    // either, giving "onetwo". In the last row a component claims 9 bytes but has 5; it is dropped
    // and "ok" stays without a trailing slash.
    const link_case cases[] = {
        {"parent, lib, x", su("SL", "\0"s "\x04\0"s "\0\x03lib"s "\0\x01x"s), "../lib/x"},
        {"root then usr", su("SL", "\0"s "\x08\0"s "\0\x03usr"s), "/usr"},
        {"current directory", su("SL", "\0"s "\x02\0"s "\0\x01y"s), "./y"},
        {"a component in two pieces", su("SL", "\0"s "\x01\x03" "abc"s "\0\x03" "def"s), "abcdef"},
        {"split over two entries", su("SL", "\x01"s "\0\x03" "one"s) + su("SL", "\0"s "\0\x03" "two"s), "onetwo"},
        {"component longer than the entry", su("SL", "\0"s "\0\x02" "ok"s "\0\x09" "short"s), "ok"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const read_log log = read_iso(rock_ridge({record("L;1", 0, 0, 0, PX(AE_IFLNK | 0777) + NM("l") + c.sl)}).bytes);
        const entry_seen *l = find(log, "l");
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->type, static_cast<unsigned>(AE_IFLNK));
        EXPECT_EQ(l->symlink, c.want);
    }
}

TEST(Iso9660RockRidge, NameContinuedInAContinuationArea) {
    // The name is left open by flag 1 and CE sends the reader to byte 100 of block 22. That block
    // lies after the directory and before the file data, so it is reached in order.
    image im = rock_ridge({record("N;1", 30, 1, 0, PX(AE_IFREG | 0644) + NM("first-", 1) + CE(22, 100, 64))});
    // The two entries take 11 + 6 = 17 of the 64 bytes announced; the zeros behind them end the
    // walk without an error.
    im.put(22, NM("second") + su("PD", "xx"), 100);
    im.put(30, "n");
    const read_log log = read_iso(im.bytes);
    ASSERT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    EXPECT_EQ(paths(log), (std::vector<std::string>{".", "first-second"}));
}

TEST(Iso9660RockRidge, ContinuationAreaStaysInsideItsBlock) {
    // Offset and length run past the block: the walk sees only what the block holds.
    image im = rock_ridge({record("N;1", 30, 1, 0, PX(AE_IFREG | 0644) + NM("a", 1) + CE(22, B - 7, 4096))});
    // NM("b") is 6 bytes and fits into the last 7 of the block.
    im.put(22, NM("b"), B - 7);
    // Fills the block that a walk following the claimed length of 4096 would run into.
    im.put(23, std::string(B, 'Q'));
    const read_log log = read_iso(im.bytes);
    EXPECT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    EXPECT_EQ(paths(log), (std::vector<std::string>{".", "ab"}));
}

TEST(Iso9660RockRidge, StopEntryAndMissingSuspIndicator) {
    // "ST" in one record turns Rock Ridge off for every record parsed after it.
    read_log log = read_iso(rock_ridge({record("A;1", 30, 1, 0, NM("first") + su("ST", "")),
                                        record("B;1", 31, 1, 0, NM("second"))})
                                .bytes);
    // The name of the first record stands before its ST entry and still counts; B falls back to
    // its ISO name.
    EXPECT_EQ(paths(log), (std::vector<std::string>{".", "first", "B"}));
    // Without "SP" in the root nothing counts as Rock Ridge.
    image im = basic();
    // PX is present but SP is not, so the NM entry of the child is ignored as well.
    im.directory(21, B, {record("A;1", 30, 1, 0, NM("first"))}, PX(AE_IFDIR | 0755));
    log = read_iso(im.bytes);
    EXPECT_EQ(paths(log), (std::vector<std::string>{".", "A"}));
    EXPECT_EQ(log.format_name, "ISO9660");
}

// rr_moved at 23 holds DEEP (24, relocated); SUB (22) holds the placeholder.
image relocation_image(std::uint32_t placeholder_target = 24) {
    // On disk DEEP is a child of RR_MOVED, and only the CL and RE entries tie it to SUB.
    image im = rock_ridge({record("RR_MOVED", 23, B, DIR_FLAG, PX(AE_IFDIR | 0755) + NM("rr_moved")),
                           record("SUB", 22, B, DIR_FLAG, PX(AE_IFDIR | 0755) + NM("sub"))});
    // The placeholder is an ordinary record without the directory flag or data. Its CL entry names
    // the block of the real directory, 24.
    im.directory(22, B, {record("DEEP", 0, 0, 0, PX(AE_IFDIR | 0755) + NM("deep") + su("CL", both32(placeholder_target)))});
    im.directory(23, B, {record("DEEP", 24, B, DIR_FLAG, PX(AE_IFDIR | 0755) + NM("deep") + su("RE", ""))});
    // The ".." record gives the physical parent 23, not the logical parent SUB.
    im.directory(24, B, {record("F;1", 30, 4, 0, PX(AE_IFREG | 0644) + NM("f"))}, "", 23);
    im.put(30, "data");
    return im;
}

TEST(Iso9660RockRidge, RelocatedDirectoryAppearsAtItsPlaceholder) {
    const read_log log = read_iso(relocation_image().bytes);
    ASSERT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    // The placeholder and the moved directory merge into one entry, and rr_moved disappears
    // because nothing is left in it.
    EXPECT_EQ(paths(log), (std::vector<std::string>{".", "sub", "sub/deep", "sub/deep/f"}));
    EXPECT_EQ(find(log, "sub/deep/f")->flat(), "data");
    EXPECT_EQ(find(log, ".")->nlink, 3u);  // rr_moved, once empty, no longer counts
}

// Writers that leave no padding aim records without data just past the last block.
TEST(Iso9660RockRidge, RecordsWithoutDataMayPointPastTheVolume) {
    image im = relocation_image();
    // Block 40 is the first one outside a volume of blocks 0 to 39. This is accepted only because
    // the size is 0; the damage table has a file with data past the volume that is refused.
    im.directory(22, B, {record("DEEP", im.volume_blocks, 0, 0,
                                PX(AE_IFDIR | 0755) + NM("deep") + su("CL", both32(24))),
                         record("EMPTY;1", im.volume_blocks, 0, 0, PX(AE_IFREG | 0644) + NM("empty"))});
    const read_log log = read_iso(im.bytes);
    ASSERT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    EXPECT_EQ(paths(log), (std::vector<std::string>{".", "sub", "sub/deep", "sub/deep/f", "sub/empty"}));
}

TEST(Iso9660RockRidge, RelocationIntoItselfIsRefused) {
    // The placeholder lives inside the directory it names: following it would make that
    // directory its own parent.
    image im = relocation_image();
    im.directory(24, B, {record("F;1", 30, 4, 0, PX(AE_IFREG | 0644) + NM("f")),
                         record("LOOP", 0, 0, 0, PX(AE_IFDIR | 0755) + NM("loop") + su("CL", both32(24)))},
                 "", 23);
    // Empties SUB so that LOOP is the only placeholder naming block 24.
    im.directory(22, B, {});
    const read_log log = read_iso(im.bytes);
    EXPECT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    ASSERT_FALSE(log.entries.empty());
    // The refusal is reported as a warning on the first entry returned, and the walk goes on to
    // its regular end.
    EXPECT_EQ(log.entries[0].status, ARCHIVE_WARN);
    EXPECT_EQ(log.entries[0].message, "Refusing to relocate directory deep into itself");
    // LOOP itself is not listed. DEEP stays where it is on disk, so rr_moved is not empty and
    // shows up too.
    EXPECT_EQ(paths(log), (std::vector<std::string>{".", "sub", "rr_moved", "rr_moved/deep", "rr_moved/deep/f"}));
}

// ---------------------------------------------------------------------------------------------
// Joliet and the options

std::string ucs2(const std::u16string &s) {
    std::string out;
    // Works on UTF-16 units, high byte first. A character beyond 16 bits is already a surrogate
    // pair in the source string, so U+1F600 is written as D8 3D DE 00.
    for (char16_t c : s) {
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xff);
    }
    return out;
}

// ISO tree at 21 (with Rock Ridge), Joliet tree at 25.
image joliet_image(bool with_rock_ridge) {
    image im(40);
    im.descriptor(16, 1, 21, B);
    // The escape sequence is what tells a Joliet descriptor from any other supplementary one.
    im.descriptor(17, 2, 25, B, "\x25\x2F\x45");
    im.terminator(18);
    // Without Rock Ridge both the child's entries and the root's SP are left out, so the tree is
    // plain ISO9660.
    const std::string rr = with_rock_ridge ? PX(AE_IFREG | 0644) + NM("rock name") : "";
    im.directory(21, B, {record("CAFE.TXT;1", 30, 2, 0, rr)}, with_rock_ridge ? SP + PX(AE_IFDIR | 0755) : "");
    // The second tree is complete in itself: its root is its own parent, and its file record
    // points to the same block 30, so the content is "hi" whichever tree is read.
    im.directory(25, B, {record(ucs2(u"caf\u00e9 \U0001F600.txt"), 30, 2, 0)}, "", 25);
    im.put(30, "hi");
    return im;
}

TEST(Iso9660Joliet, NamesAndWhichTreeWins) {
    ASSERT_TRUE(utf8_locale);
    struct joliet_case {
        bool rock_ridge;
        const char *options;
        const char *want;
    };
    // By default Rock Ridge names win over Joliet, and Joliet wins over plain names. The rows
    // switch one or both off to uncover the next choice, using "!name" and several words for off.
    const joliet_case cases[] = {
        {false, nullptr, "caf\xc3\xa9 \xf0\x9f\x98\x80.txt"},
        {true, nullptr, "rock name"},
        {true, "iso9660:!rockridge", "caf\xc3\xa9 \xf0\x9f\x98\x80.txt"},
        {true, "iso9660:rockridge=off", "caf\xc3\xa9 \xf0\x9f\x98\x80.txt"},
        {true, "iso9660:rockridge=0", "caf\xc3\xa9 \xf0\x9f\x98\x80.txt"},
        {true, "iso9660:rockridge=yes", "rock name"},
        {false, "iso9660:!joliet", "CAFE.TXT"},
        {false, "iso9660:joliet=disable", "CAFE.TXT"},
        {false, "iso9660:joliet=ignore", "CAFE.TXT"},
        {true, "iso9660:!joliet,!rockridge", "CAFE.TXT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options != nullptr ? c.options : "defaults");
        const read_log log = read_iso(joliet_image(c.rock_ridge).bytes, c.options);
        ASSERT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
        EXPECT_EQ(paths(log), (std::vector<std::string>{".", c.want}));
        EXPECT_EQ(log.entries.back().flat(), "hi");
    }
}

// ---------------------------------------------------------------------------------------------
// zisofs

struct zisofs_body {
    // The stored form of one compressed file. The offsets are kept apart so that a test can check
    // them without decoding `bytes`.
    std::string bytes;
    std::vector<std::uint32_t> pointers;
};

// The body of `data` in blocks of 2^log2 bytes; `empty_blocks` are stored as zero-length blocks.
zisofs_body zisofs(const std::string &data, unsigned log2 = 15, std::vector<std::size_t> empty_blocks = {},
                   std::uint32_t header_size_field = 0) {
    const std::size_t bs = std::size_t{1} << log2;
    // Rounds up, so a partial last block counts: 100000 bytes in blocks of 32768 make 4.
    const std::size_t n = (data.size() + bs - 1) / bs;
    // 8 identifying bytes, the size, two one-byte fields and two zeros make the 16-byte header.
    // `header_size_field` replaces the true size when it is not 0, which gives a body that
    // contradicts its ZF entry.
    std::string header = "\x37\xE4\x53\x96\xC9\xDB\xD6\x07"s + le32(header_size_field ? header_size_field
                                                                                     : static_cast<std::uint32_t>(data.size()));
    header += '\x04';
    header += static_cast<char>(log2);
    header += "\0\0"s;
    std::string blocks;
    zisofs_body body;
    // Block data starts behind the header and the pointer table. The table has one pointer more
    // than there are blocks, so that the end of the last is known: for 4 blocks, 16 + 4 * 5 = 36.
    std::uint32_t at = static_cast<std::uint32_t>(16 + 4 * (n + 1));
    body.pointers.push_back(at);
    for (std::size_t i = 0; i < n; ++i) {
        std::string chunk = data.substr(i * bs, bs);
        std::string packed;
        // For a listed block nothing is stored; its two pointers are equal, which stands for a
        // block of zeros.
        if (std::find(empty_blocks.begin(), empty_blocks.end(), i) == empty_blocks.end()) {
            // The buffer must have the worst-case size before compressing; compress2 then sets
            // `len` to the bytes used, and the string is cut to that.
            uLongf len = compressBound(chunk.size());
            packed.resize(len);
            compress2(reinterpret_cast<Bytef *>(packed.data()), &len, reinterpret_cast<const Bytef *>(chunk.data()),
                      chunk.size(), 9);
            packed.resize(len);
        }
        blocks += packed;
        at += static_cast<std::uint32_t>(packed.size());
        body.pointers.push_back(at);
    }
    body.bytes = header;
    for (std::uint32_t p : body.pointers) body.bytes += le32(p);
    body.bytes += blocks;
    return body;
}

// Carries the uncompressed size, which the body's own header repeats, and the block size as a
// power of two.
std::string ZF(std::uint32_t size, unsigned log2 = 15) {
    return su("ZF", "pz\x04"s + static_cast<char>(log2) + both32(size));
}

image zisofs_image(const std::string &body, std::uint32_t size, unsigned log2 = 15) {
    // The record's size is that of the compressed body on the medium; only ZF gives the size the
    // reader is to report.
    image im = rock_ridge({record("Z;1", 30, static_cast<std::uint32_t>(body.size()), 0,
                                  PX(AE_IFREG | 0644) + NM("z") + ZF(size, log2))});
    im.put(30, body);
    return im;
}

std::string text_of(std::size_t n) {
    std::string s;
    // The running number makes the blocks differ, so swapped or repeated blocks would show in a
    // comparison.
    for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of zisofs text\n";
    s.resize(n);
    return s;
}

TEST(Iso9660Zisofs, InflatesBlocksAndZeroBlocks) {
    std::string data = text_of(100000);
    // Clears exactly the second block, since that one is stored with length zero and can only come
    // back as zeros.
    std::fill(data.begin() + 32768, data.begin() + 65536, '\0');
    const zisofs_body body = zisofs(data, 15, {1});
    ASSERT_EQ(body.pointers.size(), 5u);  // 4 blocks
    EXPECT_EQ(body.pointers[1], body.pointers[2]);
    // With 3 bytes per read, the header, the pointers and the deflate data all arrive in pieces.
    for (std::size_t block_size : {std::size_t{10240}, std::size_t{3}}) {
        SCOPED_TRACE(block_size);
        const read_log log = read_iso(zisofs_image(body.bytes, 100000).bytes, nullptr, block_size);
        ASSERT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
        const entry_seen *z = find(log, "z");
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(z->size, 100000);
        EXPECT_EQ(z->flat(), data);
    }
}

TEST(Iso9660Zisofs, DamagedBodies) {
    const std::string data = text_of(70000);
    struct zisofs_case {
        const char *what;
        std::string body;
        std::uint32_t zf_size;
        unsigned zf_log2;
        const char *message;
    };
    std::string wrong_pointer = zisofs(data).bytes;
    // 70000 bytes make 3 blocks, so the table occupies bytes 16 to 31 and the first pointer must
    // be 32. The value 40 would leave a gap.
    wrong_pointer.replace(16, 4, le32(40));  // first block claimed somewhere else
    std::string backwards = zisofs(data).bytes;
    // The second pointer becomes 10, which is less than the first, 32.
    backwards.replace(20, 4, le32(10));
    std::string bad_deflate = zisofs(data).bytes;
    // Byte 32 is where the first compressed block begins, so the header and pointers stay valid
    // and only inflating fails, with zlib's Z_DATA_ERROR, -3.
    bad_deflate.replace(32, 8, "garbage!");
    const zisofs_case cases[] = {
        {"other uncompressed size in the body", zisofs(data, 15, {}, 12345).bytes, 70000, 15,
         "Illegal zisofs file body"},
        {"block size exponent out of range", zisofs(data).bytes, 70000, 40, "Illegal zisofs file body"},
        {"block pointer elsewhere", wrong_pointer, 70000, 15, "Illegal zisofs block pointers(cannot seek)"},
        {"block pointer running backwards", backwards, 70000, 15, "Illegal zisofs block pointers"},
        {"deflate data damaged", bad_deflate, 70000, 15, "zisofs decompression failed (-3)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const read_log log = read_iso(zisofs_image(c.body, c.zf_size, c.zf_log2).bytes);
        EXPECT_EQ(log.final_status, ARCHIVE_FATAL);
        EXPECT_EQ(log.final_message, c.message);
    }
}

// ---------------------------------------------------------------------------------------------
// Damage

TEST(Iso9660Damage, Table) {
    struct damage_case {
        const char *what;
        // Applied to a fresh plain_image() for each row, so damage does not add up.
        void (*build)(image &);
        int status;  // of the walk's end, or of the entry when ARCHIVE_WARN
        const char *message;
    };
    // Offsets in block 26 are those of the records listed in plain_image(): +2 is the extent, +10
    // the size, +32 the name length. 0x20 is a record of 32 bytes, too short for the fixed part,
    // and 0x40 a name of 64 in a record of 44. The cut at block 29 leaves only block 28 after the
    // directories, while the file at 30 needs two blocks skipped, hence 4096 needed and 2048
    // available.
    const damage_case cases[] = {
        {"record shorter than its fixed part", [](image &im) { im.put(26, "\x20", 2 * 34); },
         ARCHIVE_FATAL, "Invalid length of directory record"},
        {"identifier of length 0", [](image &im) { im.put(26, "\x00"s, 2 * 34 + 32); },
         ARCHIVE_FATAL, "Invalid length of file identifier"},
        {"identifier longer than the record", [](image &im) { im.put(26, "\x40"s, 2 * 34 + 32); },
         ARCHIVE_FATAL, "Invalid length of file identifier"},
        {"extent past the volume", [](image &im) { im.put(26, both32(5000), 2 * 34 + 2); },
         ARCHIVE_FATAL, "Invalid location of extent of file"},
        {"file past the end of the medium", [](image &im) { im.put(26, both32(0x7fffffff), 2 * 34 + 10); },
         ARCHIVE_WARN, "File is beyond end-of-media: FILE.TXT"},
        {"directory past the end of the medium", [](image &im) { im.put(26, both32(0x7fffffff), 2 * 34 + 44 + 42 + 10); },
         ARCHIVE_WARN, "Directory is beyond end-of-media: SUB"},
        {"image cut inside a directory", [](image &im) { im.bytes.resize(27 * B + 100); },
         ARCHIVE_FATAL, "Failed to read full block when scanning ISO9660 directory list"},
        {"image cut inside a file", [](image &im) { im.bytes.resize(32 * B + 10); },
         ARCHIVE_FATAL, "Truncated input file"},
        {"image cut before a file", [](image &im) { im.bytes.resize(29 * B); },
         ARCHIVE_FATAL, "Truncated input file (needed 4096 bytes, only 2048 available)"},
        {"continuation area behind the directory", [](image &im) {
             // Block 20 lies before the directory at 26, which has been read by then, and the
             // reader does not go back.
             im.directory(26, B, {record("F;1", 30, 1, 0, NM("f") + CE(20, 0, 10))}, SP);
         }, ARCHIVE_FATAL, "Invalid location in SUSP \"CE\" extension"},
        {"continuation area past the image", [](image &im) {
             im.directory(26, B, {record("F;1", 30, 1, 0, NM("f") + CE(0x7fffff, 0, 10))}, SP);
         }, ARCHIVE_FATAL, "Invalid location in SUSP \"CE\" extension"},
        {"continuation area inside the file's own data", [](image &im) {
             im.directory(26, B, {record("F;1", 30, 1, 0, NM("f") + CE(30, 0, 10))}, SP);
         }, ARCHIVE_FATAL, "Invalid location in SUSP \"CE\" extension"},
        {"continuation area that continues into itself", [](image &im) {
             im.directory(26, B, {record("F;1", 30, 1, 0, NM("f") + CE(27, 0, 28))}, SP);
             // The area is exactly one 28-byte CE entry that names itself; following it would
             // never end.
             im.put(27, CE(27, 0, 28));
         }, ARCHIVE_FATAL, "Invalid location in SUSP \"CE\" extension"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        image im = plain_image();
        c.build(im);
        const read_log log = read_iso(im.bytes);
        if (c.status == ARCHIVE_WARN) {
            // Without this flag a run with no warning at all would pass, as the checks in the loop
            // would never be reached.
            bool seen = false;
            for (const auto &e : log.entries)
                if (e.status == ARCHIVE_WARN) {
                    EXPECT_EQ(e.message, c.message);
                    // The entry is still listed, but no data may be delivered for it.
                    EXPECT_TRUE(e.blocks.empty());
                    seen = true;
                }
            EXPECT_TRUE(seen);
            EXPECT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
        } else {
            EXPECT_EQ(log.final_status, c.status);
            EXPECT_EQ(log.final_message, c.message);
        }
    }
}

// Each level of a chain of directories with long names lengthens every path below it: a few
// hundred kilobytes of image would otherwise give paths of megabytes and a listing hundreds of
// times the image.  The entries whose paths fit come out; the first that does not ends the walk.
TEST(Iso9660Damage, DirectoryChainTooDeepForItsPaths) {
    const std::string name(200, 'D');
    // Each level adds 200 letters and a slash. 163 levels give 163 * 201 - 1 = 32762 characters;
    // one more would be 32963, above 32768.
    constexpr std::uint32_t levels = 200, first = 21;  // 163 names and their slashes fit in 32 KiB
    image im(first + levels + 1);
    im.descriptor(16, 1, first, B);
    im.terminator(17);
    for (std::uint32_t i = 0; i < levels; ++i) {
        const std::uint32_t at = first + i;
        // Every directory has one child in the following block, so the chain is read front to
        // back. The root is its own parent.
        im.directory(at, B, {record(name, at + 1, B, DIR_FLAG)}, "", i == 0 ? at : at - 1);
    }
    im.directory(first + levels, B, {}, "", first + levels - 1);
    const read_log log = read_iso(im.bytes);
    // The root "." and the 163 levels that fit; the remaining levels are not listed.
    ASSERT_EQ(log.entries.size(), 1u + 163u);
    EXPECT_EQ(log.entries.back().path.size(), 163u * 201u - 1u);
    EXPECT_EQ(log.final_status, ARCHIVE_FATAL);
    EXPECT_EQ(log.final_message, "Pathname in directory tree is too long");
}

// System use areas full of nonsense are not errors: the walk stops or skips, nothing breaks.
TEST(Iso9660Damage, MalformedSystemUseEntriesAreIgnored) {
    // The rows break the entry header, the version or the data length in turn. The TF row
    // announces four dates and holds none.
    const std::string junk[] = {
        "PX\x03\x01"s,                       // length below 4
        "NM\xff\x01\x00name"s,               // length past the area
        "nm\x06\x01\x00x"s,                  // signature not upper case
        su("NM", "\x00wrong-version"s, 2),  // skipped
        su("TF", "\x0f\x01"s),               // dates cut short
        su("SL", "\x00\x00\xff"s),           // component longer than the entry
        su("ZF", "pz"s),                     // wrong length
        su("PN", "\x01"s),                   // wrong length
        su("CE", "\x01"s),                   // wrong length
    };
    for (const std::string &j : junk) {
        SCOPED_TRACE(j);
        const read_log log = read_iso(rock_ridge({record("F;1", 30, 1, 0, j)}).bytes);
        EXPECT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
        // Only the number of entries is checked, the root and the file: damaged extras must not
        // cost the file its listing.
        EXPECT_EQ(log.entries.size(), 2u);
    }
}

}  // namespace
