// The cpio reader: every header form built field by field, resynchronisation after garbage, hard
// links and symbolic links, and damaged archives with the status and message each one gets.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read_fakes.h"
#include "read_test_util.h"

namespace {

using namespace std::string_literals;

// ---- fixtures ----

std::string octal(std::int64_t v, int width) {
    // A 64-bit value takes at most 22 octal digits, so the buffer suffices. The width pads with
    // zeros but never cuts: octal(7, 6) gives "000007", while a value too big for its field would
    // lengthen it and shift all the fields after it.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", width, static_cast<unsigned long long>(v));
    return buf;
}
// Eight digits hold any 32-bit value, up to 0xffffffff. As with octal, a larger value would widen
// the field.
std::string hex(std::int64_t v, int width = 8) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(v));
    return buf;
}

// The defaults describe a regular file with mode 0644 and one link. Tests override single members
// with designated initialisers, which must follow the declaration order. The values are not tied
// to one form; each builder encodes them in its own field widths.
struct fields {
    std::int64_t dev = 3, ino = 7, mode = 0100644, uid = 1000, gid = 100, nlink = 1, rdev = 0, mtime = 1600000000;
    std::int64_t namesize = -1;  // -1: the name's length with its NUL
    std::int64_t filesize = -1;  // -1: the data's length
};

// Lets a test declare a size that disagrees with the bytes really present, which is how the damage
// cases are made. Any negative value counts as not given.
std::int64_t or_default(std::int64_t given, std::size_t actual) {
    return given >= 0 ? given : static_cast<std::int64_t>(actual);
}

// The header is 76 characters: eight fields of 6, then 11, 6 and 11. Name and data follow with no
// padding, so the next header may start at any offset.
std::string odc(const std::string &name, const std::string &data, fields f = {}) {
    return "070707" + octal(f.dev, 6) + octal(f.ino, 6) + octal(f.mode, 6)  // magic dev ino mode
           + octal(f.uid, 6) + octal(f.gid, 6) + octal(f.nlink, 6)           // uid gid nlink
           + octal(f.rdev, 6) + octal(f.mtime, 11)                           // rdev mtime
           + octal(or_default(f.namesize, name.size() + 1), 6)               // namesize
           + octal(or_default(f.filesize, data.size()), 11)                  // filesize
           + name + '\0' + data;
}

// The outer remainder turns a pad of 4 into 0: n = 112 gives 0 bytes, n = 113 gives 3.
std::string pad4(std::size_t n) { return std::string((4 - n % 4) % 4, '\0'); }

// The header is 110 characters: a magic of 6 and thirteen fields of 8. The "070702" form differs
// only in its magic; its check field stays zero as well, and the tests expect such members to read
// without a warning.
std::string newc(const std::string &name, const std::string &data, fields f = {}, const char *magic = "070701") {
    const std::string h = magic + hex(f.ino) + hex(f.mode)                    // magic ino mode
                          + hex(f.uid) + hex(f.gid) + hex(f.nlink)            // uid gid nlink
                          + hex(f.mtime) + hex(or_default(f.filesize, data.size()))  // mtime filesize
                          + hex(f.dev >> 8) + hex(f.dev & 0xff)               // devmajor devminor
                          + hex(f.rdev >> 8) + hex(f.rdev & 0xff)             // rdevmajor rdevminor
                          + hex(or_default(f.namesize, name.size() + 1))      // namesize
                          + hex(0);                                           // check
    // Padding is counted from the start of the header and from the bytes really written, so a
    // false namesize changes the header field but not the layout. The data then starts on a
    // multiple of four and can be padded by its own length.
    const std::string named = h + name + '\0';
    return named + pad4(named.size()) + data + pad4(data.size());
}

// Binary words in the chosen order; 32-bit values go high word first in both orders.
std::string word(std::uint32_t v, bool big) {
    // Bits above the low 16 are dropped, so a field wider than a word is silently cut.
    const char lo = static_cast<char>(v & 0xff), hi = static_cast<char>((v >> 8) & 0xff);
    return big ? std::string{hi, lo} : std::string{lo, hi};
}
// Byte order applies within each word only: 0x5f5e1000 becomes 5e 5f 00 10 in the little-endian
// form and 5f 5e 10 00 in the big-endian one.
std::string long_word(std::uint32_t v, bool big) { return word(v >> 16, big) + word(v & 0xffff, big); }

// The header is 13 words, 26 bytes, so name and data each need at most one byte to return to an
// even offset.
std::string bin(const std::string &name, const std::string &data, bool big, fields f = {}) {
    const auto namesize = or_default(f.namesize, name.size() + 1);
    const auto filesize = or_default(f.filesize, data.size());
    // The magic is an octal number here, not text: 070707 is 0x71c7, stored as c7 71 or 71 c7.
    std::string h = word(070707, big) + word(f.dev, big) + word(f.ino, big)  // magic dev ino
                    + word(f.mode, big) + word(f.uid, big) + word(f.gid, big)  // mode uid gid
                    + word(f.nlink, big) + word(f.rdev, big)                  // nlink rdev
                    + long_word(f.mtime, big) + word(namesize, big)           // mtime namesize
                    + long_word(static_cast<std::uint32_t>(filesize), big);   // filesize
    // Unlike in newc, the padding follows the declared sizes. With "b" the name size is 2 and
    // nothing is added; with "kept" it is 5 and one NUL follows.
    h += name + '\0' + std::string(namesize % 2, '\0');
    return h + data + std::string(filesize % 2, '\0');
}

// Device 3, inode 7 and link count 1 keep their defaults, so a trailer built from this is marked
// by its name and not by an all-zero header.
fields no_fields() { return {.mode = 0, .uid = 0, .gid = 0, .mtime = 0}; }
std::string odc_trailer() { return odc("TRAILER!!!", "", no_fields()); }
std::string newc_trailer() { return newc("TRAILER!!!", "", no_fields()); }
std::string bin_trailer(bool big) { return bin("TRAILER!!!", "", big, no_fields()); }

// ---- reading ----

using read_test::read_log;

// Registers the cpio reader alone. A small block splits headers, names and data across reads, so
// that the reader has to reassemble them.
read_log read_cpio(const std::string &bytes, std::size_t block = 4096) {
    return read_test::read_memory(archive_read_support_format_cpio, bytes, block);
}

// The message of every header call that asked to be called again: what a lister shows for a
// result that carries no entry.
std::vector<std::string> retry_messages(const std::string &bytes) {
    struct archive *a = archive_read_new();
    archive_read_support_format_cpio(a);
    std::vector<std::string> messages;
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
        // The bound keeps a reader that never reaches an end or a fatal error from hanging the
        // test.
        for (int guard = 0; guard < 100; ++guard) {
            struct archive_entry *e = nullptr;
            const int r = archive_read_next_header(a, &e);
            // The text is copied at once, since a later call on the handle can replace it.
            if (r == ARCHIVE_RETRY) messages.push_back(read_test::text_or_empty(archive_error_string(a)));
            // Any other status goes straight to the next header call, so the data of an entry is
            // left for the reader to skip.
            if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) break;
        }
    }
    archive_read_finish(a);
    return messages;
}

// ---- every form ----

struct form_case {
    const char *what;
    // A plain function pointer, so the rows use lambdas without captures to fix the magic or byte
    // order that newc and bin take as extra arguments. Default arguments do not pass through a
    // pointer, so callers must always give the fields.
    std::string (*member)(const std::string &, const std::string &, fields);
    std::string (*trailer)();
    int format;
    const char *format_name;
};

// The tests that loop over this table cover each row, so a new form needs only a new row. Trailers
// use the same magic or byte order as their members; the crc row therefore builds its own and does
// not borrow newc_trailer.
const form_case forms[] = {
    {"odc", [](const std::string &n, const std::string &d, fields f) { return odc(n, d, f); }, odc_trailer,
     ARCHIVE_FORMAT_CPIO_POSIX, "POSIX octet-oriented cpio"},
    {"newc", [](const std::string &n, const std::string &d, fields f) { return newc(n, d, f); }, newc_trailer,
     ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, "ASCII cpio (SVR4 with no CRC)"},
    {"crc", [](const std::string &n, const std::string &d, fields f) { return newc(n, d, f, "070702"); },
     [] { return newc("TRAILER!!!", "", no_fields(), "070702"); }, ARCHIVE_FORMAT_CPIO_SVR4_CRC,
     "ASCII cpio (SVR4 with CRC)"},
    {"bin-le", [](const std::string &n, const std::string &d, fields f) { return bin(n, d, false, f); },
     [] { return bin_trailer(false); }, ARCHIVE_FORMAT_CPIO_BIN_LE, "cpio (little-endian binary)"},
    {"bin-be", [](const std::string &n, const std::string &d, fields f) { return bin(n, d, true, f); },
     [] { return bin_trailer(true); }, ARCHIVE_FORMAT_CPIO_BIN_BE, "cpio (big-endian binary)"},
};

TEST(CpioReader, EveryFormReadsItsFieldsNameAndData) {
    for (const form_case &form : forms) {
        // One byte splits every field, seven falls out of step with the field widths, and 4096
        // holds the whole archive in one block.
        for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(form.what) + " in blocks of " + std::to_string(block));
            // Both members share device and inode, and the link count of 1 is what keeps "b" from
            // becoming a hard link to "dir/a". The two halves of mtime differ, 0x5f5e and 0x1000,
            // so swapped words would show.
            fields f{.dev = 0x0102, .ino = 0123, .mode = 0100640, .uid = 501, .gid = 20, .nlink = 1, .mtime = 0x5f5e1000};
            const std::string archive = form.member("dir/a", "hello", f) + form.member("b", "", f) + form.trailer();
            const read_log r = read_cpio(archive, block);
            ASSERT_EQ(r.final_status, ARCHIVE_EOF) << r.final_message;
            EXPECT_EQ(r.format_code, form.format);
            EXPECT_EQ(r.format_name, form.format_name);
            ASSERT_EQ(r.entries.size(), 2u);
            const read_test::entry_seen &e = r.entries[0];
            EXPECT_EQ(e.path, "dir/a");
            EXPECT_EQ(e.flat(), "hello");
            EXPECT_EQ(e.size, 5);
            EXPECT_EQ(e.mode, 0100640u);
            EXPECT_EQ(e.uid, 501);
            EXPECT_EQ(e.gid, 20);
            EXPECT_EQ(e.ino, 0123);
            EXPECT_EQ(e.mtime, 0x5f5e1000);
            EXPECT_EQ(e.status, ARCHIVE_OK);
            EXPECT_EQ(r.entries[1].path, "b");
            EXPECT_EQ(r.entries[1].flat(), "");
        }
    }
}

TEST(CpioReader, DevicesKeepTheirNumbers) {
    // odc stores each device as one number, so 0x0405 is written as "002005" and must be split
    // into 4 and 5 by the reader. newc stores major and minor in separate fields.
    const fields chr{.dev = 0x0801, .mode = 020644, .rdev = 0x0405};
    const read_log o = read_cpio(odc("c", "", chr) + odc_trailer());
    ASSERT_EQ(o.entries.size(), 1u);
    EXPECT_EQ(o.entries[0].dev, 0x0801);
    EXPECT_EQ(o.entries[0].rdevmajor, 4);
    EXPECT_EQ(o.entries[0].rdevminor, 5);
    const read_log n = read_cpio(newc("c", "", chr) + newc_trailer());
    ASSERT_EQ(n.entries.size(), 1u);
    // The reader has to join the 8 and 1 of the header, so the expected value comes from makedev
    // and not from the raw number.
    EXPECT_EQ(n.entries[0].dev, static_cast<std::int64_t>(makedev(8, 1)));
    EXPECT_EQ(n.entries[0].rdevmajor, 4);
    EXPECT_EQ(n.entries[0].rdevminor, 5);
}

TEST(CpioReader, NewcPadsHeaderAndNameAndDataToFourBytes) {
    // Name lengths with the NUL of 2, 3, 4 and 5 give 0, 3, 2 and 1 bytes of padding.
    for (const char *name : {"a", "ab", "abc", "abcd"}) {
        // Data lengths 0, 1, 5 and 4 need 0, 3, 3 and 0 bytes of padding. A wrong count would make
        // the reader miss the header of "next", which is why that member follows.
        for (const std::string &data : {""s, "x"s, "hello"s, "four"s}) {
            SCOPED_TRACE(std::string(name) + " with " + std::to_string(data.size()) + " data bytes");
            const read_log r = read_cpio(newc(name, data) + newc("next", "z") + newc_trailer());
            ASSERT_EQ(r.final_status, ARCHIVE_EOF) << r.final_message;
            ASSERT_EQ(r.entries.size(), 2u);
            EXPECT_EQ(r.entries[0].path, name);
            EXPECT_EQ(r.entries[0].flat(), data);
            EXPECT_EQ(r.entries[1].path, "next");
        }
    }
    EXPECT_EQ(newc("ab", "").size(), 110u + 3 + 3);  // the fixture pads as the form says
}

TEST(CpioReader, BinaryLongWordsPutTheHighWordFirst) {
    // filesize bytes 01 00 02 00 in the little-endian form: high word 1, low word 2.
    std::string archive = bin("f", std::string(65538, 'd'), false) + bin_trailer(false);
    // The file size is the last long word of the 26-byte header, hence offset 22. The s suffix
    // keeps the NUL bytes, at which a plain C string would end.
    EXPECT_EQ(archive.substr(22, 4), "\x01\x00\x02\x00"s);
    const read_log r = read_cpio(archive);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].size, 65538);
    EXPECT_EQ(r.entries[0].flat().size(), 65538u);
    EXPECT_EQ(r.final_status, ARCHIVE_EOF);
}

TEST(CpioReader, LaterNamesOfALinkedFileComeBackAsHardLinks) {
    for (const form_case &form : forms) {
        SCOPED_TRACE(form.what);
        // "other" has another inode and stands between the two names, so the match must be
        // remembered across entries and not just compared with the previous one.
        const fields linked{.ino = 42, .nlink = 2};
        // newc keeps the data with the last name; a third name of the pair is a new file.
        const std::string archive = form.member("first", "", linked) + form.member("other", "x", fields{.ino = 43}) +
                                    form.member("second", "data", linked) + form.member("third", "3", linked) +
                                    form.trailer();
        const read_log r = read_cpio(archive);
        ASSERT_EQ(r.final_status, ARCHIVE_EOF) << r.final_message;
        ASSERT_EQ(r.entries.size(), 4u);
        EXPECT_EQ(r.entries[0].hardlink, "");
        EXPECT_EQ(r.entries[1].hardlink, "");
        EXPECT_EQ(r.entries[2].hardlink, "first");
        EXPECT_EQ(r.entries[2].flat(), "data");
        // "second" used up the link count of 2, so the same inode seen again starts afresh
        // although device, inode and count are equal.
        EXPECT_EQ(r.entries[3].hardlink, "");
    }
}

// A newc link count holds 32 bits: counts past what a signed count can hold still link every
// later name to the first.
TEST(CpioReader, LinkCountsAtTheTopOfTheField) {
    // Read as signed 32-bit numbers these are -2147483647 and -1, so a signed countdown would
    // already look finished after the first name.
    for (const std::int64_t nlink : {std::int64_t{0x80000001}, std::int64_t{0xffffffff}}) {
        SCOPED_TRACE(nlink);
        const fields linked{.ino = 42, .nlink = nlink};
        const read_log r = read_cpio(newc("first", "", linked) + newc("second", "", linked) +
                                     newc("third", "3", linked) + newc_trailer());
        ASSERT_EQ(r.final_status, ARCHIVE_EOF) << r.final_message;
        ASSERT_EQ(r.entries.size(), 3u);
        EXPECT_EQ(r.entries[1].hardlink, "first");
        EXPECT_EQ(r.entries[2].hardlink, "first");
    }
}

TEST(CpioReader, SameInodeOnAnotherDeviceIsAnotherFile) {
    // Inode and link count agree and the devices differ only in the minor number, 1 against 2, so
    // the reader must compare the full device.
    const std::string archive = newc("a", "", {.dev = 0x0101, .ino = 9, .nlink = 2}) +
                                newc("b", "", {.dev = 0x0102, .ino = 9, .nlink = 2}) + newc_trailer();
    const read_log r = read_cpio(archive);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].hardlink, "");
}

TEST(CpioReader, DirectoriesWithManyLinksAreNotHardLinks) {
    // A directory normally has several links, from its own "." and the ".." of its subdirectories,
    // so a count above 1 must not be taken for a hard link here. Inode and device are the same for
    // both names.
    const fields dir{.ino = 5, .mode = 040755, .nlink = 3};
    const read_log r = read_cpio(odc("d", "", dir) + odc("d2", "", dir) + odc_trailer());
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].hardlink, "");
}

TEST(CpioReader, SymbolicLinkTargetsComeFromTheDataArea) {
    for (const form_case &form : forms) {
        SCOPED_TRACE(form.what);
        // The target is the member's data, with its length taken from the file size and no NUL at
        // its end.
        const fields link{.mode = 0120777};
        // A target spelled like the trailer ends nothing.
        const std::string archive = form.member("l", "b", link) + form.member("t", "TRAILER!!!", link) +
                                    form.member("f", "after", {}) + form.trailer();
        // Blocks of three bytes split the ten-byte target, so it has to be gathered over several
        // reads.
        const read_log r = read_cpio(archive, 3);
        ASSERT_EQ(r.final_status, ARCHIVE_EOF) << r.final_message;
        ASSERT_EQ(r.entries.size(), 3u);
        EXPECT_EQ(r.entries[0].symlink, "b");
        // The target was consumed with the header, so no data may remain for the caller.
        EXPECT_EQ(r.entries[0].flat(), "");
        EXPECT_EQ(r.entries[1].symlink, "TRAILER!!!");
        EXPECT_EQ(r.entries[2].flat(), "after");
    }
}

TEST(CpioReader, TheTrailerEndsTheArchiveWhateverFollows) {
    // The trailing bytes are no valid header; reading on would end in a truncation error and not
    // in ARCHIVE_EOF.
    const read_log r = read_cpio(odc("a", "12345") + odc_trailer() + std::string(1000, 'j'));
    EXPECT_EQ(r.final_status, ARCHIVE_EOF);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].flat(), "12345");
    // The trailer's name followed by more name bytes is an ordinary entry.
    const read_log longer = read_cpio(odc("TRAILER!!!\0y"s, "x") + odc_trailer());
    // The name size is 13 here against 11 for a real trailer. A comparison that stops at the first
    // NUL would see "TRAILER!!!" in both and lose this entry.
    ASSERT_EQ(longer.entries.size(), 1u);
    EXPECT_EQ(longer.entries[0].flat(), "x");
}

// ---- resynchronisation ----

TEST(CpioReader, GarbageBeforeAHeaderIsSkippedWithAWarning) {
    // The binary forms are left out because a bad magic there is fatal and starts no scan.
    struct text_form {
        const char *what;
        std::string (*member)(const std::string &, const std::string &, fields);
        std::string (*trailer)();
    };
    const text_form text_forms[] = {
        {"odc", [](const std::string &n, const std::string &d, fields f) { return odc(n, d, f); }, odc_trailer},
        {"newc", [](const std::string &n, const std::string &d, fields f) { return newc(n, d, f); }, newc_trailer},
    };
    // Garbage of every length up to two magics' worth, made of bytes that are and are not in the
    // magics: a scan that steps too far on a "7" or "0" passes over the real header.
    const char fillers[] = {'x', '7', '0', '1'};
    for (const text_form &form : text_forms) {
        // For example, a single "0" before an odc header gives "0070707": the first six bytes are
        // no magic, and the real one starts just one byte later.
        for (char filler : fillers) {
            for (std::size_t length = 1; length <= 12; ++length) {
                SCOPED_TRACE(std::string(form.what) + ": " + std::to_string(length) + " x '" + filler + "'");
                // Four data bytes need no padding in newc, so the bytes skipped are exactly the
                // filler. The filler also moves "second" off a multiple of four, which works only
                // if its padding is counted from its own header and not from the start of the
                // archive.
                const std::string archive = form.member("first", "abcd", {}) + std::string(length, filler) +
                                            form.member("second", "data", {}) + form.trailer();
                const read_log r = read_cpio(archive);
                ASSERT_EQ(r.final_status, ARCHIVE_EOF) << r.final_message;
                ASSERT_EQ(r.entries.size(), 2u);
                EXPECT_EQ(r.entries[0].status, ARCHIVE_OK);
                EXPECT_EQ(r.entries[1].path, "second");
                EXPECT_EQ(r.entries[1].flat(), "data");
                // The skip is reported together with the entry that follows it: the entry is valid
                // and its data can be read, and the status is only a warning.
                EXPECT_EQ(r.entries[1].status, ARCHIVE_WARN);
                const std::string skipped =
                    "Skipped " + std::to_string(length) + " bytes before finding valid header";
                EXPECT_EQ(r.entries[1].message, skipped);
                // Garbage right before the trailer: no entry comes of it, but the skip is
                // reported before the end.
                const std::string to_trailer = form.member("first", "abcd", {}) + std::string(length, filler) +
                                               form.trailer();
                const read_log t = read_cpio(to_trailer);
                // The trailer yields no entry that could carry the warning, so the skip gets a
                // call of its own with ARCHIVE_RETRY, and the next call returns the end.
                EXPECT_EQ(t.header_statuses, (std::vector<int>{ARCHIVE_OK, ARCHIVE_RETRY, ARCHIVE_EOF}));
                EXPECT_EQ(t.entries.size(), 1u);
                EXPECT_EQ(retry_messages(to_trailer), std::vector<std::string>{skipped});
            }
        }
    }
}

TEST(CpioReader, ScanCrossesReadAheadWindowsAndFalseMagics) {
    // A damaged header (its magic right, a digit wrong) counts as garbage too.
    std::string damaged = newc("bad", "");
    // Byte 20 is the seventh digit of the mode: the magic takes 6 bytes and the inode 8, so the
    // mode covers bytes 14 to 21.
    damaged[20] = 'z';
    // The ten digits run into the "070701" of the next header, which makes "070707" appear at
    // offsets 0, 2, 4, 6 and 8, while the real magic starts at offset 10. The scan must reject
    // each false match and move on only a little.
    const std::string garbage = std::string(100000, 'q') + damaged + "0707070707";
    // The garbage is longer than even the largest block, so the count of skipped bytes must be
    // carried from one read to the next. It is 100000 + 116 + 10 = 100126 in total.
    for (std::size_t block : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
        SCOPED_TRACE(block);
        const read_log r = read_cpio(newc("a", "") + garbage + newc("b", "ok") + newc_trailer(), block);
        ASSERT_EQ(r.final_status, ARCHIVE_EOF) << r.final_message;
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_EQ(r.entries[1].flat(), "ok");
        EXPECT_EQ(r.entries[1].message,
                  "Skipped " + std::to_string(garbage.size()) + " bytes before finding valid header");
    }
}

// ---- damage ----

TEST(CpioReader, DamagedArchivesStopWithTheirMessage) {
    const std::string good = newc("kept", "before");
    // Each row puts an intact member before the damage. The padding row keeps 118 of 120 bytes:
    // header and name take 112, the data 5, and one of the three padding bytes is left. The odc
    // row uses 8589934591, the largest value that eleven octal digits hold.
    const struct {
        const char *what;
        std::string archive;
        int status;
        std::string message;
    } cases[] = {
        {"garbage until the end", good + std::string(300, 'g'), ARCHIVE_FATAL, "Truncated cpio archive"},
        {"no trailer", good, ARCHIVE_FATAL, "Truncated cpio archive"},
        {"header cut short", good + newc("x", "").substr(0, 60), ARCHIVE_FATAL, "Truncated cpio archive"},
        {"name size beyond the data", good + newc("x", "", {.namesize = 5000}).substr(0, 200), ARCHIVE_FATAL,
         "Truncated cpio archive"},
        {"absurd name size", good + newc("x", "", {.namesize = 0xffffffff}), ARCHIVE_FATAL,
         "Name size 4294967295 in cpio header is too large"},
        {"absurd file size", good + newc("x", "abc", {.filesize = 0xffffffff}), ARCHIVE_FATAL,
         "Truncated cpio archive"},
        {"odc file size beyond the data", odc("kept", "before") + odc("x", "a", {.filesize = 077777777777}),
         ARCHIVE_FATAL, "Truncated cpio archive"},
        {"absurd symlink target", good + newc("l", "", {.mode = 0120777, .filesize = 0x7fffffff}), ARCHIVE_FATAL,
         "Symlink target of 2147483647 bytes in cpio header is too large"},
        {"symlink target cut short", good + newc("l", "", {.mode = 0120777, .filesize = 50}), ARCHIVE_FATAL,
         "Truncated cpio archive"},
        {"data padding cut short", good + newc("x", "abcde").substr(0, 110 + 2 + 5 + 1), ARCHIVE_FATAL,
         "Truncated cpio archive"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // With blocks of five bytes, the data runs out in the middle of a field or a name and not
        // at a convenient boundary.
        const read_log r = read_cpio(c.archive, 5);
        EXPECT_EQ(r.final_status, c.status);
        EXPECT_EQ(r.final_message, c.message);
        // At least one, not exactly one: when the damage lies in a member's data or padding, its
        // header is still sound and can yield a second entry.
        ASSERT_GE(r.entries.size(), 1u);  // what came before the damage was read
        EXPECT_EQ(r.entries[0].flat(), "before");
    }
}

TEST(CpioReader, BinaryDamageStopsWithItsMessage) {
    // The intact member comes first so that the format is already chosen when the damage is met.
    const std::string good = bin("kept", "before", false);
    std::string bad_magic = bin("b", "", false);
    // In the little-endian form byte 1 is the high half of the magic, 0x71.
    bad_magic[1] = 0x55;
    // The binary form does not search for the next header: a bad magic ends the reading. A file
    // size of 0x80000000 is taken as a signed 32-bit number, hence the negative value in the
    // message.
    const struct {
        const char *what;
        std::string archive;
        std::string message;
    } cases[] = {
        {"bad magic", good + bad_magic, "Bad magic in binary cpio header"},
        {"negative file size", good + bin("n", "", false, {.filesize = 0x80000000}),
         "Invalid file size -2147483648 in cpio header"},
        {"header cut short", good + bin("x", "", false).substr(0, 20), "Truncated cpio archive"},
        {"name cut short", good + bin("x", "", false, {.namesize = 600}), "Truncated cpio archive"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const read_log r = read_cpio(c.archive);
        EXPECT_EQ(r.final_status, ARCHIVE_FATAL);
        EXPECT_EQ(r.final_message, c.message);
        ASSERT_GE(r.entries.size(), 1u);
        EXPECT_EQ(r.entries[0].flat(), "before");
    }
}

TEST(CpioReader, BidsOnTheMagicsOnly) {
    struct archive *a = archive_read_new();
    ASSERT_EQ(archive_read_support_format_cpio(a), ARCHIVE_OK);
    EXPECT_EQ(archive_read_support_format_cpio(a), ARCHIVE_OK);  // a second registration is harmless
    // The magic is one digit away from the two newc ones, and 200 more digits are enough for a
    // full header, so the refusal can only come from the magic and not from too little data.
    readfakes::memory_source src{.bytes = "070703" + std::string(200, '0')};
    ASSERT_EQ(readfakes::open_memory(a, src), ARCHIVE_OK);
    archive_entry *e = nullptr;
    // Opening succeeds; the format is decided, and refused, at the first header call.
    EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a), "Unrecognized archive format");
    archive_read_finish(a);
}

TEST(CpioReader, FormatAllFindsEveryForm) {
    for (const form_case &form : forms) {
        SCOPED_TRACE(form.what);
        struct archive *a = archive_read_new();
        // Every reader now competes for the same bytes, so the format code below shows that cpio
        // won and recognised the right form.
        archive_read_support_format_all(a);
        readfakes::memory_source src{.bytes = form.member("a", "x", {}) + form.trailer()};
        ASSERT_EQ(readfakes::open_memory(a, src), ARCHIVE_OK);
        archive_entry *e = nullptr;
        ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
        EXPECT_EQ(archive_format(a), form.format);
        // The data byte of "a" was not read, so this call must skip it and its padding before it
        // can find the trailer.
        EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
        archive_read_finish(a);
    }
}

}  // namespace
