// The zip reader: members built field by field, read in blocks of several sizes so that records
// straddle block edges; damage one thing at a time; modes and links from the central directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "test_kit.h"
#include "zip_test_util.h"

namespace {

using namespace std::string_literals;
using namespace zip_test;
using read_test::read_log;

// One byte at a time splits every multi-byte field, 7 puts the edges at shifting places within
// records, and 10240 takes the small archives in a single read.
constexpr std::size_t block_sizes[] = {1, 7, 10240};

// The mask can only be read by setting it, so it is replaced by 022 and put back at once. It is
// process-wide: nothing else should create files between the two calls.
mode_t current_umask() {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

// Takes calendar values and converts them to the offsets of struct tm, so 2009 becomes 109 and
// January becomes 0. A tm_isdst of -1 lets mktime work out whether summer time applies on that
// date.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    struct tm ts {};
    ts.tm_year = year - 1900;
    ts.tm_mon = month - 1;
    ts.tm_mday = day;
    ts.tm_hour = hour;
    ts.tm_min = minute;
    ts.tm_sec = second;
    ts.tm_isdst = -1;
    return std::mktime(&ts);
}

// Method 0 is stored and 8 is deflate. In flags, bit 0 (value 1) marks encryption and bit 3 (value
// 8) says that CRC and sizes follow the data in a descriptor. The remaining fields keep their
// defaults, and tests overwrite single ones afterwards to build odd or damaged members.
member file(const std::string &name, const std::string &data, int method = 0, unsigned flags = 0) {
    member m;
    m.name = name;
    m.data = data;
    m.method = method;
    m.flags = flags;
    return m;
}

const std::string text = "the quick brown fox jumps over the lazy dog\n"s;
// 5000 lines without a repeat: 10007 is prime and i stays below it, so each remainder is
// different, starting 0, 7919, 5831. The largest product, 4999 * 7919, is under 40 million and
// fits an int.
const std::string long_text = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += std::to_string(i * 7919 % 10007) + "\n";
    return s;
}();

// ---------------------------------------------------------------------------------------------
// Members that read whole

struct good_case {
    const char *what;
    member m;
    // False where the sizes come only after the data; the header then cannot give one, and the
    // entry's size is expected to be 0.
    bool size_known;
};

// A one-byte member follows each case. It reads correctly only if the reader stopped exactly at
// the end of the case's data and its descriptor, with or without the four signature bytes.
TEST(ZipReader, StoredAndDeflatedMembersReadWholeAtEveryBlockSize) {
    member no_signature = file("n", long_text, 8, 8);
    no_signature.descriptor_signature = false;  // older writers leave the signature out
    const good_case cases[] = {
        {"stored, sizes in the header", file("a.txt", text), true},
        {"deflated, sizes in the header", file("b.txt", long_text, 8), true},
        {"deflated, descriptor after the data", file("c.txt", long_text, 8, 8), false},
        {"deflated, descriptor without its signature", no_signature, false},
        {"empty stored member", file("e", ""), true},
    };
    for (const auto &c : cases)
        for (const std::size_t block : block_sizes) {
            const read_log log = read_zip(archive_of({c.m, file("next", "x")}), block);
            ASSERT_EQ(log.entries.size(), 2u) << c.what << " block " << block;
            const auto &e = log.entries[0];
            EXPECT_EQ(e.path, c.m.name) << c.what;
            EXPECT_EQ(e.flat(), c.m.data) << c.what << " block " << block;
            EXPECT_EQ(e.data_status, ARCHIVE_EOF) << c.what << ": " << e.data_message;
            // The size is the one known when the header was returned; the data itself must be
            // complete in both cases.
            EXPECT_EQ(e.size, c.size_known ? static_cast<std::int64_t>(c.m.data.size()) : 0) << c.what;
            EXPECT_EQ(log.entries[1].flat(), "x") << c.what;
            EXPECT_EQ(log.final_status, ARCHIVE_EOF) << c.what << ": " << log.final_message;
            EXPECT_EQ(log.format_code, ARCHIVE_FORMAT_ZIP);
        }
}

// The version field holds ten times the version, so 20 shows as 2.0 and 10 as 1.0. The name in
// parentheses comes from the member's method.
TEST(ZipReader, FormatNameTellsVersionAndMethod) {
    EXPECT_EQ(read_zip(archive_of({file("a", text, 8)})).format_name, "ZIP 2.0 (deflation)");
    member old = file("a", text);
    old.version = 10;
    EXPECT_EQ(read_zip(archive_of({old})).format_name, "ZIP 1.0 (uncompressed)");
}

TEST(ZipReader, MembersWithoutAttributesGetDefaultModesLessTheUmask) {
    // Expected modes are worked out from the mask in force, so the test holds under any umask:
    // with 027 the directory gets 0750 and the file 0640. The trailing slash in the name is what
    // makes the first member a directory.
    const mode_t mask = current_umask();
    const read_log log = read_zip(archive_of({file("dir/", ""), file("dir/f", text)}));
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0].mode, AE_IFDIR | (0755 & ~mask));
    EXPECT_EQ(log.entries[0].size, 0);
    EXPECT_EQ(log.entries[1].mode, AE_IFREG | (0644 & ~mask));
}

TEST(ZipReader, TimesAndOwnersFromExtraFields) {
    member owners = file("a", text);
    // This block is two 16-bit numbers, user and then group.
    owners.extra = extra_block(0x7855, le(1000, 2) + le(100, 2));
    member sized_owners = file("b", text);
    // Here each id is preceded by its length: version 1, four bytes of user id, two bytes of group
    // id. 70000 does not fit in 16 bits, so a reader that took only two bytes would give 4464.
    sized_owners.extra = extra_block(0x7875, "\1\4"s + le(70000, 4) + "\2"s + le(300, 2));
    member times = file("c", text);
    // flags 7 asks for three times, but only two fit: mtime and atime, no ctime.
    times.extra = extra_block(0x5455, "\7"s + le(1234567890, 4) + le(1234567891, 4));
    member past_end = file("d", text);
    // A whole block is a four-byte head and four bytes of ids. Cut to six, the head still
    // announces four bytes but two are left, so no owner may be taken from it and the member must
    // still read.
    past_end.extra = extra_block(0x7855, le(5, 2) + le(6, 2)).substr(0, 6);  // runs past the field

    const read_log log = read_zip(archive_of({owners, sized_owners, times, past_end}));
    ASSERT_EQ(log.entries.size(), 4u);
    EXPECT_EQ(log.entries[0].uid, 1000);
    EXPECT_EQ(log.entries[0].gid, 100);
    EXPECT_EQ(log.entries[1].uid, 70000);
    EXPECT_EQ(log.entries[1].gid, 300);
    EXPECT_EQ(log.entries[2].mtime, 1234567890);
    EXPECT_TRUE(log.entries[2].atime_set);
    EXPECT_EQ(log.entries[2].atime, 1234567891);
    EXPECT_FALSE(log.entries[2].ctime_set);
    EXPECT_EQ(log.entries[3].uid, 0);
    EXPECT_EQ(log.entries[3].flat(), text);
}

// Zip stores a wall-clock time without a zone. The expected value goes through mktime as well, so
// the test passes in whichever zone it runs.
TEST(ZipReader, DosDateAndTimeAreLocalTime) {
    const read_log log = read_zip(archive_of({file("a", text)}));
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].mtime, local_time(2009, 1, 1, 12, 0, 0));
}

TEST(ZipReader, Zip64SizesReplaceTheFieldsThatHoldAllOnes) {
    member m = file("big", text);
    // All ones in a 32-bit size field means that the real value is in the 0x0001 block, as eight
    // bytes each, uncompressed before compressed. The member is stored, so both values are the
    // same here.
    m.compressed_size = 0xffffffffu;
    m.uncompressed_size = 0xffffffffu;
    m.extra = extra_block(0x0001, le(text.size(), 8) + le(text.size(), 8));
    const read_log log = read_zip(archive_of({m}));
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].size, static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(log.entries[0].flat(), text);
    EXPECT_EQ(log.entries[0].data_status, ARCHIVE_EOF) << log.entries[0].data_message;
}

TEST(ZipReader, SelfExtractingPrefixAndSplitMarkerArePassedOver) {
    // The first local header sits at offset 50000. With 4096-byte blocks that is in the thirteenth
    // block, so the search has to carry on over many reads.
    const std::string prefix = "MZ" + std::string(50000 - 2, 'x');
    const std::string zip = archive_of({file("a", long_text, 8), file("b", text)});
    // The second input puts only the four marker bytes in front of the first local header.
    for (const std::string &bytes : {prefix + zip, "PK00"s + zip}) {
        const read_log log = read_zip(bytes, 4096);
        ASSERT_EQ(log.entries.size(), 2u) << log.final_message;
        EXPECT_EQ(log.entries[0].flat(), long_text);
        EXPECT_EQ(log.entries[1].flat(), text);
    }
}

TEST(ZipReader, BidsOnEverySignatureAndSelfExtractors) {
    const std::string deflated = archive_of({file("a", long_text, 8)});
    // Checks the bid alone. "PKZ!" shares its first two bytes with real records, so matching on PK
    // is not enough, and an MZ start counts only if an archive follows.
    const struct {
        const char *what;
        std::string bytes;
        bool zip;
    } cases[] = {
        {"local header", deflated, true},
        {"end record alone", archive_of({}), true},
        {"split marker", "PK00"s + deflated, true},
        {"executable before a deflated member", "MZ" + std::string(3000, '\0') + deflated, true},
        {"executable without an archive", "MZ" + std::string(3000, '\0'), false},
        {"other bytes", "PKZ!" + std::string(100, '\0'), false},
    };
    for (const auto &c : cases) {
        const read_log log = read_zip(c.bytes);
        // For inputs that are not zip, any outcome other than a normal end of archive passes.
        if (c.zip) EXPECT_EQ(log.format_code, ARCHIVE_FORMAT_ZIP) << c.what << ": " << log.final_message;
        else EXPECT_NE(log.final_status, ARCHIVE_EOF) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Damage: members before it are kept; the message says what is wrong

struct damage_case {
    const char *what;
    member m;
    int status;  // of the damaged member's data, or of its header
    // Looked for anywhere in the reported message, so a row may give just the part that matters.
    std::string message;
    bool next_member_read;  // the member after it still reads
};

// Each damaged member sits between two good ones. Where its end is still known, the fault is a
// warning and the third member reads; an unsupported member whose sizes come after the data has no
// findable end, so it is fatal.
TEST(ZipReader, DamageGivesItsMessageAndKeepsWhatCameBefore) {
    member bad_crc = file("crc", text);
    bad_crc.crc32 = 0x12345678;
    member bad_crc_descriptor = file("crcd", long_text, 8, 8);
    bad_crc_descriptor.crc32 = 0x12345678;
    member short_size = file("size", long_text, 8, 8);
    short_size.compressed_size = 7;
    // The deflate stream is intact and only the header's figure is wrong, so the mismatch appears
    // once the data has been inflated.
    member wrong_uncompressed = file("usize", long_text, 8);
    wrong_uncompressed.uncompressed_size = 12;
    member unknown = file("m12", text);
    unknown.method = 12;
    member unknown_streamed = file("m12s", text, 0, 8);
    unknown_streamed.method = 12;
    member encrypted = file("enc", text, 0, 1);
    member encrypted_streamed = file("encs", long_text, 8, 1 | 8);
    member corrupt = file("corrupt", long_text, 8);
    // In the first 0xff byte the low three bits say "last block" and block type 3, which deflate
    // reserves. zlib rejects it at once with Z_DATA_ERROR, the -3 in the expected message.
    corrupt.stored_bytes = std::string(40, '\xff');

    const damage_case cases[] = {
        {"stored member with a wrong CRC", bad_crc, ARCHIVE_WARN,
         "ZIP bad CRC: 0x" + [] { char b[16]; std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(crc(text))); return std::string(b); }() + " should be 0x12345678", true},
        {"descriptor with a wrong CRC", bad_crc_descriptor, ARCHIVE_WARN, "should be 0x12345678", true},
        {"descriptor with a wrong compressed size", short_size, ARCHIVE_WARN, "ZIP compressed data is wrong size", true},
        {"header with a wrong uncompressed size", wrong_uncompressed, ARCHIVE_WARN,
         "ZIP uncompressed data is wrong size", true},
        {"unknown method, sizes known", unknown, ARCHIVE_WARN, "Unsupported ZIP compression method (?" "?)", true},
        {"unknown method, sizes after the data", unknown_streamed, ARCHIVE_FATAL,
         "Unsupported ZIP compression method (?" "?)", false},
        {"encrypted, sizes known", encrypted, ARCHIVE_WARN, "Encrypted ZIP member is not supported", true},
        {"encrypted, sizes after the data", encrypted_streamed, ARCHIVE_FATAL, "Encrypted ZIP member is not supported",
         false},
        {"deflate stream that is no stream", corrupt, ARCHIVE_FATAL, "ZIP decompression failed (-3)", false},
    };
    for (const auto &c : cases)
        for (const std::size_t block : {std::size_t{5}, std::size_t{10240}}) {
            const read_log log = read_zip(archive_of({file("first", text), c.m, file("after", "z")}), block);
            // At least two, because rows with a fatal fault stop there; the exact count of three
            // is asserted further down for the rows that go on.
            ASSERT_GE(log.entries.size(), 2u) << c.what << ": " << log.final_message;
            EXPECT_EQ(log.entries[0].flat(), text) << c.what;
            const auto &e = log.entries[1];
            EXPECT_EQ(e.data_status, c.status) << c.what;
            EXPECT_NE(e.data_message.find(c.message), std::string::npos) << c.what << ": " << e.data_message;
            if (c.next_member_read) {
                ASSERT_EQ(log.entries.size(), 3u) << c.what << ": " << log.final_message;
                EXPECT_EQ(log.entries[2].flat(), "z") << c.what;
            } else {
                EXPECT_EQ(log.final_status, ARCHIVE_FATAL) << c.what;
            }
        }
}

TEST(ZipReader, TruncationAnywhereIsFatalAndNeverHangs) {
    const std::string whole = archive_of({file("first", text), file("second", long_text, 8, 8)}, false);
    // The length of the first member's record, which is also the offset where the second begins.
    // Cuts start one byte later, so the first member is whole in every round and the second is
    // always broken.
    const std::size_t second = file("first", text).bytes().size();
    for (std::size_t cut = second + 1; cut < whole.size(); cut += 97) {
        const read_log log = read_zip(whole.substr(0, cut), 64);
        // A cut inside the second header leaves one entry, and a cut in its data or descriptor
        // leaves two, so only the first is counted on.
        ASSERT_GE(log.entries.size(), 1u) << cut;
        EXPECT_EQ(log.entries[0].flat(), text) << cut;
        EXPECT_EQ(log.final_status, ARCHIVE_FATAL) << cut;
        EXPECT_NE(log.final_message.find("Truncated ZIP"), std::string::npos) << cut << ": " << log.final_message;
    }
}

TEST(ZipReader, UnknownRecordsAreFatal) {
    // Each tail comes straight after a complete member, where the reader expects another record.
    // The first is a descriptor with no member to belong to, the second has an unknown type whose
    // two bytes are repeated in the message, and the third lacks even the PK.
    const struct {
        std::string after;
        std::string message;
    } cases[] = {
        {"PK\7\x08" + std::string(12, '\0'), "Bad ZIP file: Unexpected end-of-entry record"},
        {"PK\x09\x09" + std::string(30, '\0'), "Damaged ZIP file or unsupported format variant (9,9)"},
        {"XXXX" + std::string(30, '\0'), "Bad ZIP file"},
    };
    for (const auto &c : cases) {
        const read_log log = read_zip(archive_of({file("a", text)}, false) + c.after);
        ASSERT_EQ(log.entries.size(), 1u) << c.message;
        EXPECT_EQ(log.final_status, ARCHIVE_FATAL);
        EXPECT_EQ(log.final_message, c.message);
    }
}

// ---------------------------------------------------------------------------------------------
// The central directory, when the archive is a file

read_log read_zip_file(const std::string &path) {
    // Opening by file name gives the reader a source it can seek in, which it needs to reach the
    // directory at the end. If the open fails the log stays empty, and the callers' checks on the
    // entry count catch it.
    struct archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    read_log log;
    if (archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK) log = read_test::walk(a);
    archive_read_finish(a);
    return log;
}

TEST(ZipReader, ModesAndLinksComeFromTheCentralDirectoryOfAFile) {
    member secret = file("secret", text);
    // For a Unix host the upper 16 bits of the external attributes are the file's mode, type bits
    // included.
    secret.external = 0100600u << 16;
    member link = file("link", "secret");
    link.external = 0120777u << 16;
    // The target is compressed and its sizes follow the data, so the reader has to inflate it
    // before it can return the header with the link in it.
    member deflated_link = file("dlink", "some/where/else", 8, 8);
    deflated_link.external = 0120777u << 16;
    member tool = file("tool", text);
    tool.external = 0104755u << 16;  // kept: the disk writer decides about set-id bits
    member device = file("dev", text);
    device.external = 0020644u << 16;  // never a device from a zip
    member stored_streamed = file("ss", text, 0, 8);  // its end is only in the directory
    member dos = file("dosdir", "");
    // Host 0 is DOS, where the mode bits do not apply and 0x10 marks a directory. The name has no
    // trailing slash, so this attribute alone decides the type.
    dos.host = 0;
    dos.external = 0x10;
    const std::string bytes =
        archive_of({secret, link, deflated_link, tool, device, dos, stored_streamed, file("last", "z")});

    test_kit::scratch_dir dir("kestrum-zip");
    const read_log log = read_zip_file(dir.file("a.zip", bytes));
    ASSERT_EQ(log.entries.size(), 8u) << log.final_message;
    EXPECT_EQ(log.entries[0].mode, 0100600u);
    EXPECT_EQ(log.entries[0].flat(), text);
    EXPECT_EQ(log.entries[1].type, AE_IFLNK);
    EXPECT_EQ(log.entries[1].symlink, "secret");
    // The member's data has become the link target, so nothing is left to read as content.
    EXPECT_EQ(log.entries[1].size, 0);
    EXPECT_TRUE(log.entries[1].flat().empty());
    EXPECT_EQ(log.entries[2].symlink, "some/where/else");
    EXPECT_EQ(log.entries[3].mode, 0104755u);
    // The permission bits 0644 survive, while the character device type is replaced by that of a
    // regular file.
    EXPECT_EQ(log.entries[4].mode, 0100644u);
    EXPECT_EQ(log.entries[5].type, AE_IFDIR);
    EXPECT_EQ(log.entries[6].flat(), text);
    EXPECT_EQ(log.entries[6].data_status, ARCHIVE_EOF) << log.entries[6].data_message;
    EXPECT_EQ(log.entries[7].flat(), "z");
    EXPECT_EQ(log.final_status, ARCHIVE_EOF);

    // From a stream the directory is out of reach: defaults, and the link is a file.
    const read_log streamed = read_zip(bytes);
    // Six, not eight: the streamed stored member comes seventh, and without the directory its end
    // cannot be found.
    ASSERT_GE(streamed.entries.size(), 6u);
    EXPECT_EQ(streamed.entries[1].type, AE_IFREG);
    EXPECT_EQ(streamed.entries[1].flat(), "secret");
}

// The names are 101 to 104 characters long and a directory record has 46 fixed bytes, so 3000
// records take about 449000 bytes. Modes alternate between 0640 and 0600, so slipping by a single
// record gives a wrong mode at once.
TEST(ZipReader, ADirectoryLargerThanOneWindowStaysInStep) {
    std::vector<member> members;
    for (int i = 0; i < 3000; ++i) {
        member m = file(std::to_string(i) + std::string(100, 'n'), std::to_string(i));
        m.external = static_cast<std::uint32_t>(0100000 | (i % 2 ? 0600 : 0640)) << 16;
        members.push_back(m);
    }
    test_kit::scratch_dir dir("kestrum-zip");
    const read_log log = read_zip_file(dir.file("a.zip", archive_of(members)));
    ASSERT_EQ(log.entries.size(), members.size()) << log.final_message;
    for (std::size_t i = 0; i < members.size(); ++i)
        ASSERT_EQ(log.entries[i].mode, 0100000u | (i % 2 ? 0600u : 0640u)) << i;
}

TEST(ZipReader, ADirectoryThatDisagreesIsIgnored) {
    member a = file("a", text);
    a.external = 0100600u << 16;
    member b = file("b", text);
    b.external = 0100600u << 16;
    std::string bytes = archive_of({a, b});
    // Rename the first member in the directory only.
    const std::size_t at = bytes.rfind("PK\1\2"s + le(3 << 8 | 30, 2));
    const std::size_t first_dir = bytes.find("PK\1\2");
    ASSERT_NE(at, std::string::npos);
    // The fixed part of a directory record is 46 bytes and the name follows, so this turns "a"
    // into "x" while the local header keeps "a".
    bytes[first_dir + 46] = 'x';
    test_kit::scratch_dir dir("kestrum-zip");
    const read_log log = read_zip_file(dir.file("a.zip", bytes));
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0].mode, AE_IFREG | (0644 & ~current_umask()));
    // The second member's own record is untouched, yet its 0600 is not used either: one mismatch
    // puts the whole directory out of use, and both members fall back to the default mode.
    EXPECT_EQ(log.entries[1].mode, AE_IFREG | (0644 & ~current_umask()));
}

}  // namespace
