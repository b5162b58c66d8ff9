// The tar reader: hand-built headers one field per line, damaged archives, and archives made by
// independent writers (GNU tar, Python's tarfile) compared entry by entry with what Python's
// tarfile reports for the same file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "tar_test_util.h"
#include "test_kit.h"

namespace {

using namespace std::string_literals;
using namespace tar_test;

// Names in pax headers are UTF-8 and are converted into the current locale.
const bool utf8_locale = [] { return std::setlocale(LC_ALL, "C.UTF-8") != nullptr; }();

// The limits that out-of-range times clamp to. A base-256 field wider than 64 bits and a pax time
// of twenty nines are expected to read as these values, not to wrap around to some other date.
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// Fields that a test leaves alone keep the defaults of `header`, and several tests rely on them:
// with nothing overriding them, an entry is expected to show user alice, group staff, uid and gid
// 01750 and mtime 012345670123.
header file_header(const std::string &name) {
    header h;
    h.name = name;
    return h;
}

// Gives a complete member: one header block, then the data padded to whole 512-byte blocks. With
// 700 bytes of data that is 512 + 1024 = 1536 bytes, which is the first boundary noted in
// `sample_archive`.
std::string ustar_file(const std::string &name, const std::string &data) { return member(file_header(name), data); }

// ---------------------------------------------------------------------------------------------
// Numbers, checksums and the format names

struct number_case {
    const char *what;
    std::size_t offset;
    // Held as a std::string because the stored bytes may contain NULs. The `s` suffix on the
    // literals keeps them, where a plain C string would end at the first one.
    std::string raw;  // stored bytes of the field
    // A pointer to member selects which decoded value a row is about, so one loop can check uid,
    // gid and mtime without a branch for each field.
    std::int64_t entry_seen::*field;
    std::int64_t want;
};

// Overwrites one numeric field at a time and compares the decoded value. In base-256 the top bit
// of the first byte marks the encoding and the next bit is the sign, so 0x80 opens a positive
// number and 0xc0 or 0xff a negative one. The bytes 2d c6 c0 are 0x2dc6c0 = 3000000. The
// twelve-byte value 80 ff ... ff is positive and too large for 64 bits, hence the clamp to
// `int64_max`.
TEST(TarNumbers, FieldsReadAsOctalOrBase256) {
    const number_case cases[] = {
        {"octal with trailing space", 108, "0000764 "s, &entry_seen::uid, 0764},
        {"leading blanks", 108, "   764 \0"s, &entry_seen::uid, 0764},
        {"tab then digits", 116, "\t17\0\0\0\0\0"s, &entry_seen::gid, 017},
        {"no digit reads as zero", 108, std::string(8, '\0'), &entry_seen::uid, 0},
        {"blanks alone read as zero", 116, "       \0"s, &entry_seen::gid, 0},
        {"base-256 one", 108, "\x80\0\0\0\0\0\0\x01"s, &entry_seen::uid, 1},
        {"base-256 id above the octal range", 108, "\x80\0\0\0\0\x2d\xc6\xc0"s, &entry_seen::uid, 3000000},
        {"base-256 minus one", 136, std::string(12, '\xff'), &entry_seen::mtime, -1},
        {"base-256 before 1970", 136, "\xff\xff\xff\xff\xff\xff\xff\xff\xfa\x0a\x1f\x00"s, &entry_seen::mtime,
         -100000000},
        {"base-256 beyond 64 bits clamps high", 136, "\x80" + std::string(11, '\xff'), &entry_seen::mtime, int64_max},
        {"base-256 below 64 bits clamps low", 136, "\xc0" + std::string(11, '\0'), &entry_seen::mtime, int64_min},
        {"twelve digits, no terminator", 136, "777777777777"s, &entry_seen::mtime, 0777777777777LL},
        {"negative octal", 136, "-0000000017\0"s, &entry_seen::mtime, -017},
    };
    for (const auto &c : cases) {
        header h = file_header("n");
        // The patch replaces raw bytes at a header offset, so a row can store forms that an
        // ordinary field setter would not produce. The header must still pass the checksum test,
        // or there would be no entry to compare.
        h.patches.push_back({c.offset, c.raw});
        const read_log log = read_memory(member(h, "") + end_mark());
        // Must be an ASSERT: the next line indexes the first entry, which does not exist if the
        // header was refused.
        ASSERT_EQ(log.entries.size(), 1u) << c.what;
        EXPECT_EQ(log.entries[0].*c.field, c.want) << c.what;
    }
}

struct field_case {
    const char *what;
    std::size_t offset;
    std::string raw;
    // Tells whether the member "n" must be listed. When false, the reader must drop that one
    // header and still find the member behind it.
    bool valid;
    char type = '0';
    // Selects the GNU layout, which has access time, real size and sparse descriptors at offsets
    // where a ustar header keeps its path prefix and padding. The same bytes would have another
    // meaning in a ustar header.
    bool gnu = false;
};

// Digits may be followed by spaces and NULs only; any other byte makes the whole header damaged,
// and the reader goes on with the next block as after a bad checksum.
TEST(TarNumbers, JunkAfterTheDigitsMakesTheHeaderDamaged) {
    // The verdict depends on which fields a type uses. Junk at offset 329 damages a character
    // device, type '3', but is ignored for a regular file, whose device fields have no meaning.
    // The sparse descriptor at 386 is likewise tried with type 'S'.
    const field_case cases[] = {
        {"size ended by a space", 124, "00000000000 "s, true},
        {"size ended by NULs", 124, "0000000\0\0\0\0\0"s, true},
        {"digits, a space, then NULs", 100, "644 \0\0\0\0"s, true},
        {"leading spaces", 100, "   644 \0"s, true},
        {"base-256 size", 124, "\x80"s + std::string(11, '\0'), true},
        {"size with junk after its digits", 124, "00000002000x"s, false},
        {"a digit after the padding", 124, "0000000 0001"s, false},
        {"a digit the base lacks", 108, "00001239"s, false},
        {"no digit, only junk", 108, "xyz\0\0\0\0\0"s, false},
        {"mtime with junk", 136, "1234567012\0z"s, false},
        {"device numbers of a device", 329, "00000x7\0"s, false, '3'},
        {"device fields of a file are not numbers", 329, "junk"s, true},
        {"GNU access time", 345, "0000000012x\0"s, false, '0', true},
        {"GNU real size", 483, "00000000012x"s, false, '0', true},
        {"GNU sparse descriptor", 386, "0000000000x\0"s, false, 'S', true},
    };
    for (const auto &c : cases) {
        header h = c.gnu ? gnu_header() : header{};
        h.name = "n";
        h.type = c.type;
        // The header claims no body, so a misread size would swallow "hidden" as data.
        h.patches.push_back({c.offset, c.raw});
        // The header under test sits between two good members, so the list of names shows both
        // outcomes. The size `00000002000x` shows why: read up to the junk it is octal 2000 = 1024
        // bytes, exactly the header and data block of "hidden", which would then vanish without an
        // error.
        const std::string archive =
            ustar_file("first", "1") + h.bytes() + ustar_file("hidden", "h") + end_mark();
        // Runs with one-byte pieces and with large ones. At one byte, a header or a number never
        // arrives in one piece, so the result must not depend on how the input happens to be cut.
        for (std::size_t block_size : {std::size_t{1}, std::size_t{10240}}) {
            const read_log log = read_memory(archive, block_size);
            std::vector<std::string> names;
            for (const auto &e : log.entries) names.push_back(e.path);
            if (c.valid) {
                EXPECT_EQ(names, (std::vector<std::string>{"first", "n", "hidden"})) << c.what;
                continue;
            }
            // The damaged header yields no entry, but it does take one call. The statuses
            // therefore run OK for "first", RETRY for the bad block, then OK for "hidden", which
            // is why index 1 is looked at below.
            EXPECT_EQ(names, (std::vector<std::string>{"first", "hidden"})) << c.what;
            ASSERT_GE(log.header_statuses.size(), 2u) << c.what;
            EXPECT_EQ(log.header_statuses[1], ARCHIVE_RETRY) << c.what;
            EXPECT_EQ(log.final_status, ARCHIVE_EOF) << c.what;
        }
    }
    // The message of a damaged header.
    header bad = file_header("n");
    bad.patches.push_back({124, "00000002000x"s});
    // The reader gets a pointer to this source and reads from it on later calls, so the source has
    // to stay in scope until `archive_read_finish`.
    memory_source source{ustar_file("first", "1") + bad.bytes() + end_mark(), 10240};
    struct archive *a = open_memory(&source);
    ASSERT_NE(a, nullptr);
    struct archive_entry *e = nullptr;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_RETRY);
    EXPECT_STREQ(archive_error_string(a), "Damaged tar archive");
    EXPECT_EQ(archive_errno(a), EINVAL);
    archive_read_finish(a);
}

// The mode field here holds permission bits alone, with no file type in it. The regular-file bits
// in the result must therefore come from the type flag. Compare the multi-volume test, where the
// mode does supply the type.
TEST(TarNumbers, ModeFieldGivesPermissionsAndFileTypeIsFromFlag) {
    header h = file_header("m");
    h.mode = "0000644 "s;
    const read_log log = read_memory(member(h, "") + end_mark());
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].mode, static_cast<unsigned>(AE_IFREG | 0644));
}

TEST(TarChecksum, UnsignedOrSignedSumIsAcceptedAnythingElseIsDamage) {
    // The two sums differ by 256 for each byte of 0x80 or more. As unsigned values c3 and a9 add
    // 195 + 169 = 364, as signed ones -61 - 87 = -148, so the sums are 512 apart and a reader that
    // computes just one of them would refuse the other writer's archives.
    header signed_only = file_header("caf\xc3\xa9");  // high bytes make the two sums differ
    signed_only.signed_checksum = true;
    header damaged = file_header("bad");
    // Moves the stored sum off by one, the smallest damage possible. Neither the signed nor the
    // unsigned sum can match, because this name has no high bytes and both sums are the same.
    damaged.checksum_delta = 1;

    const read_log ok = read_memory(member(signed_only, "x") + end_mark());
    ASSERT_EQ(ok.entries.size(), 1u);
    EXPECT_EQ(ok.entries[0].path, "caf\xc3\xa9");

    // A damaged header asks the caller to try again; the next block is then a header.
    const read_log log =
        read_memory(ustar_file("first", "1") + damaged.bytes() + ustar_file("next", "data") + end_mark());
    // Three calls matter here: OK for "first", RETRY for the damaged header, OK for "next". No
    // data is skipped after the damaged block, since its size field cannot be relied on.
    ASSERT_GE(log.header_statuses.size(), 3u);
    EXPECT_EQ(log.header_statuses[1], ARCHIVE_RETRY);
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[1].path, "next");
    EXPECT_EQ(log.entries[1].flat(), "data");
    EXPECT_EQ(log.final_status, ARCHIVE_EOF);
}

// The counterpart of the test above. Damage in a later header can be retried, because the format
// is already chosen, while damage in the first one stops the format from being recognised at all
// and is fatal.
TEST(TarChecksum, DamagedFirstHeaderIsNotRecognised) {
    header damaged = file_header("bad");
    damaged.checksum_delta = -3;
    memory_source source{damaged.bytes() + end_mark(), 10240};
    struct archive *a = archive_read_new();
    archive_read_support_format_tar(a);
    // Opening succeeds even though the content is unusable. The format is chosen when the first
    // header is asked for, so the error is expected from that call and not from this one.
    ASSERT_EQ(open_memory(a, source), ARCHIVE_OK);
    struct archive_entry *e = nullptr;
    // The bid already refuses a header whose sum is wrong, so the format cannot be chosen.
    EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a), "Unrecognized archive format");
    archive_read_finish(a);
}

struct format_case {
    const char *what;
    std::string archive;
    // Code and name are compared separately because several names share one code: plain and
    // "non-POSIX" tar have the same one, and so do the two pax variants.
    int code;
    const char *name;
};

// The format is looked at after the whole archive has been walked, so these rows show what the
// sequence of headers adds up to. A plain ustar member after a pax one leaves the archive pax, but
// a GNU header switches it to GNU. A lone zero block contains no header to refine the format, so
// the general name "tar" remains.
TEST(TarFormats, NamesAndCodesFollowTheHeaders) {
    header old = old_header();
    old.name = "o";
    header gnu = gnu_header();
    gnu.name = "g";
    header ustar = file_header("u");
    const format_case cases[] = {
        {"a lone zero block", std::string(block, '\0'), ARCHIVE_FORMAT_TAR, "tar"},
        {"old header", member(old, "") + end_mark(), ARCHIVE_FORMAT_TAR, "tar (non-POSIX)"},
        {"ustar header", member(ustar, "") + end_mark(), ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar format"},
        {"GNU header", member(gnu, "") + end_mark(), ARCHIVE_FORMAT_TAR_GNUTAR, "GNU tar format"},
        {"pax then ustar", pax_member(pax_record("path", "p")) + member(ustar, "") + member(ustar, "") + end_mark(),
         ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format"},
        {"Sun variant", pax_member(pax_record("path", "p"), 'X') + member(ustar, "") + end_mark(),
         ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format (Sun variant)"},
        {"global header", pax_member(pax_record("comment", "c"), 'g') + member(ustar, "") + end_mark(),
         ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format"},
        {"a GNU header after pax resets the name", pax_member(pax_record("path", "p")) + member(ustar, "") +
                                                       member(gnu, "") + end_mark(),
         ARCHIVE_FORMAT_TAR_GNUTAR, "GNU tar format"},
    };
    for (const auto &c : cases) {
        const read_log log = read_memory(c.archive);
        EXPECT_EQ(log.final_status, ARCHIVE_EOF) << c.what << ": " << log.final_message;
        EXPECT_EQ(log.format_code, c.code) << c.what;
        EXPECT_EQ(log.format_name, c.name) << c.what;
    }
}

// GNU tar fills the access and change time fields only when it records them; empty fields
// carry no time (extracting them as 1970 would be wrong), written ones are kept, zero included.
TEST(TarFormats, GnuTimeFieldsCountOnlyWhenWritten) {
    // The default GNU header leaves the bytes at 345 and 357 unwritten, which is the state that
    // must read as "no time recorded".
    header empty = gnu_header();
    empty.name = "empty";
    header written = gnu_header();
    written.name = "written";
    // Both fields are written, the second with the digits of zero. Octal 1750 is 1000 seconds. The
    // zero shows that presence is decided by the digits in the field and not by the value, so a
    // change time of 0 must be reported as set.
    written.patches = {{345, "00000001750"s}, {357, "00000000000"s}};
    const read_log log = read_memory(member(empty, "") + member(written, "") + end_mark());
    ASSERT_EQ(log.entries.size(), 2U) << log.final_message;
    EXPECT_FALSE(log.entries[0].atime_set);
    EXPECT_FALSE(log.entries[0].ctime_set);
    EXPECT_TRUE(log.entries[1].atime_set);
    EXPECT_EQ(log.entries[1].atime, 01750);
    EXPECT_TRUE(log.entries[1].ctime_set);
    EXPECT_EQ(log.entries[1].ctime, 0);
}

// The bid looks at more than the checksum. Each row spoils one byte of the first header, 0x01 as
// type flag at offset 156 or the non-octal digit 9 at the start of the mode at offset 100, and
// each must be enough to refuse the format.
TEST(TarFormats, BidRefusesBadTypeFlagOrMode) {
    for (const auto &[offset, raw] : std::vector<std::pair<std::size_t, std::string>>{{156, "\x01"}, {100, "9"}}) {
        header h = file_header("x");
        h.patches.push_back({offset, raw});
        const read_log log = read_memory(member(h, "") + end_mark());
        EXPECT_EQ(log.final_status, ARCHIVE_FATAL) << offset;
        EXPECT_EQ(log.final_message, "Unrecognized archive format") << offset;
    }
}

// ---------------------------------------------------------------------------------------------
// Header variants

TEST(TarHeaders, PathsFromPrefixNameAndTrailingSlash) {
    // The reader joins prefix and name with a slash, but not with a second one when the prefix
    // already ends in it. Both this header and the next must give "a/b/c".
    header joined = file_header("c");
    joined.prefix = "a/b";
    header slash = file_header("c");
    slash.prefix = "a/b/";
    header full = file_header(std::string(100, 'f'));  // no NUL: the field is full
    header old_dir = old_header();
    // Old headers are expected to mark a directory by the slash at the end of its name. The slash
    // stays in the path and the entry type becomes a directory.
    old_dir.name = "dir/";
    header gnu_no_prefix = gnu_header();
    gnu_no_prefix.name = "g";
    gnu_no_prefix.patches.push_back({345, "\0\0\0\0"s});  // GNU has no prefix, only times there

    const read_log log = read_memory(member(joined, "") + member(slash, "") + member(full, "") +
                                     member(old_dir, "") + member(gnu_no_prefix, "") + end_mark());
    ASSERT_EQ(log.entries.size(), 5u) << log.final_message;
    EXPECT_EQ(log.entries[0].path, "a/b/c");
    EXPECT_EQ(log.entries[1].path, "a/b/c");
    EXPECT_EQ(log.entries[2].path, std::string(100, 'f'));
    EXPECT_EQ(log.entries[3].path, "dir/");
    EXPECT_EQ(log.entries[3].type, static_cast<unsigned>(AE_IFDIR));
    EXPECT_EQ(log.entries[4].path, "g");
}

struct type_case {
    char flag;
    unsigned type;
    // Whether the test stores a body after the header. The size field says ten bytes in each row,
    // so for types without a body the field and the archive disagree on purpose.
    bool body_kept;
    bool body_is_data = true;  // false: the body is stored but is no content of the member
};

// The trailing member "after" is what proves the body rule. If the reader obeyed the size of a
// link or directory, it would skip one block and lose that header; if it ignored the size of a
// stored body, it would take the digits for a header.
TEST(TarHeaders, TypeFlagsSetTypeAndDecideWhetherABodyFollows) {
    const type_case cases[] = {
        {'0', AE_IFREG, true}, {'\0', AE_IFREG, true}, {'7', AE_IFREG, true}, {'N', AE_IFREG, true},
        {'E', AE_IFREG, true},  // unknown flags read as regular files
        {'2', AE_IFLNK, false}, {'3', AE_IFCHR, false}, {'4', AE_IFBLK, false}, {'5', AE_IFDIR, false},
        {'6', AE_IFIFO, false},
        {'D', AE_IFDIR, true, false},  // an incremental dump's listing of the directory's names
    };
    for (const auto &c : cases) {
        header h = file_header("t");
        h.type = c.flag;
        h.linkname = "target";
        h.devmajor = "0000003";
        h.devminor = "0000007";
        const std::string body = "0123456789";
        // Ten bytes in eleven octal digits, "00000000012". The field is set for bodyless types
        // too, because real writers may leave a size there.
        h.size = octal(body.size(), 11);
        // A type without a body still has the size field set; the next header must be found.
        const std::string archive =
            h.bytes() + (c.body_kept ? pad_to_block(body) : "") + ustar_file("after", "z") + end_mark();
        const read_log log = read_memory(archive);
        ASSERT_EQ(log.entries.size(), 2u) << c.flag << " " << log.final_message;
        const entry_seen &e = log.entries[0];
        EXPECT_EQ(e.type, c.type) << c.flag;
        // Type 'D' makes this distinction necessary. Its body is stored and has to be passed over,
        // yet the entry must report size 0 and deliver no bytes.
        const bool data = c.body_kept && c.body_is_data;
        EXPECT_EQ(e.size, data ? 10 : 0) << c.flag;
        EXPECT_EQ(e.flat(), data ? body : "") << c.flag;
        if (c.flag == '2') { EXPECT_EQ(e.symlink, "target"); }
        if (c.flag == '3') {
            EXPECT_EQ(e.rdevmajor, 3);
            EXPECT_EQ(e.rdevminor, 7);
        }
        EXPECT_EQ(log.entries[1].path, "after") << c.flag;
    }
}

// The flag 'M' says that this is the continuation of a file from another volume and not what kind
// of file it is. The mode 0100600 carries the kind in its high bits, 0100000 for a regular file,
// next to the permissions 0600.
TEST(TarHeaders, MultiVolumePartTakesItsTypeFromTheMode) {
    header h = gnu_header();
    h.name = "part";
    h.type = 'M';
    h.mode = "0100600";
    const read_log log = read_memory(member(h, "tail of a file") + end_mark());
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].type, static_cast<unsigned>(AE_IFREG));
    EXPECT_EQ(log.entries[0].flat(), "tail of a file");
}

// Times in the GNU layout come straight from the header, with no pax record involved. The decimal
// value 1111 is stored as octal 2127 and has to come back as 1111. The user and group names are
// the defaults of the GNU header.
TEST(TarHeaders, GnuHeaderTimesAndRealSize) {
    header h = gnu_header();
    h.name = "g";
    h.patches.push_back({345, octal(1111, 11)});  // atime
    h.patches.push_back({357, octal(2222, 11)});  // ctime
    const read_log log = read_memory(member(h, "abc") + end_mark());
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].atime, 1111);
    EXPECT_EQ(log.entries[0].ctime, 2222);
    EXPECT_EQ(log.entries[0].uname, "alice");
    EXPECT_EQ(log.entries[0].gname, "staff");
}

struct hardlink_case {
    const char *what;
    // Bytes placed before the link, used to put the reader into pax mode by means of a global
    // header.
    std::string lead;  // headers before the link
    header link;
    // When true, the next header comes directly after the link although the link claims 100 bytes.
    // When false, those 100 bytes are really there, padded to one block.
    bool header_follows;
    std::int64_t want_size;
};

// Writers disagree about a size on a hard link, so the reader decides by format. GNU and old
// headers are taken to have no body, and pax archives are taken at their word. Plain ustar is
// ambiguous: the reader has to look at the following block and treats the link as bodyless when
// that block is itself a header.
TEST(TarHeaders, HardLinkSizeDependsOnTheFormat) {
    header ustar_link = file_header("link");
    ustar_link.type = '1';
    ustar_link.linkname = "target";
    ustar_link.size = octal(100, 11);
    // The copies differ from the ustar link just in magic and version, so the format is the sole
    // cause of a different result. GNU spells the eight bytes as "ustar", two spaces and a NUL,
    // while an old header has none of it.
    header gnu_link = ustar_link;
    gnu_link.magic = "ustar "s;
    gnu_link.version = " \0"s;
    header old_link = ustar_link;
    old_link.magic.clear();
    old_link.version.clear();
    const hardlink_case cases[] = {
        {"GNU never stores a body", "", gnu_link, true, 0},
        {"old never stores a body", "", old_link, true, 0},
        {"pax obeys the size", pax_member(pax_record("comment", "c"), 'g'), ustar_link, false, 100},
        {"ustar: a header right after means no body", "", ustar_link, true, 0},
        {"ustar: otherwise the body is read", "", ustar_link, false, 100},
    };
    const std::string body(100, 'b');
    for (const auto &c : cases) {
        // A wrong decision shows up in two ways. Reading a body that is not there swallows the
        // header of "after", and missing one that is there makes the reader take the block of 'b'
        // bytes for a header.
        const std::string archive = c.lead + c.link.bytes() + (c.header_follows ? "" : pad_to_block(body)) +
                                    ustar_file("after", "z") + end_mark();
        const read_log log = read_memory(archive);
        ASSERT_EQ(log.entries.size(), 2u) << c.what << ": " << log.final_message;
        const entry_seen &e = log.entries[0];
        EXPECT_EQ(e.hardlink, "target") << c.what;
        EXPECT_EQ(e.size, c.want_size) << c.what;
        EXPECT_EQ(e.flat(), c.want_size > 0 ? body : "") << c.what;
        EXPECT_EQ(log.entries[1].path, "after") << c.what;
    }
}

// A tar header has no inode number, so the reader makes up a device and inode pair for each entry.
// Neighbours are compared instead of fixed values because the test does not assume where the count
// starts. Inode numbers go up to 65535, and the step after that moves to the next device and
// begins again at 1.
TEST(TarHeaders, EntriesAreNumberedOneAfterAnother) {
    const read_log log = read_memory(ustar_file("a", "") + ustar_file("b", "") + ustar_file("c", "") + end_mark());
    ASSERT_EQ(log.entries.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        const entry_seen &prev = log.entries[i - 1], &cur = log.entries[i];
        EXPECT_GE(cur.dev, 1);
        EXPECT_LE(cur.ino, 65535);
        if (cur.dev == prev.dev) { EXPECT_EQ(cur.ino, prev.ino + 1); }
        else EXPECT_EQ(cur.ino, 1);  // the 16-bit inode space rolled over to the next device
    }
}

// ---------------------------------------------------------------------------------------------
// Special headers

std::string special(char type, const std::string &body, const char *name = "././@LongLink") {
    // Builds a GNU special member, whose body describes what follows it. The body is stored
    // exactly as given, so a caller that wants the NUL that ends a long name has to append it. The
    // default name is the one GNU tar writes for long names and links.
    header h = gnu_header();
    h.name = name;
    h.type = type;
    return member(h, body);
}

// Special headers nest: each one wraps the headers after it. The reader applies the innermost
// first and the outermost last, so when two set the same field, the one that stands first in the
// archive wins. Reversing that order would swap the first two expected paths.
TEST(TarSpecialHeaders, ApplyFromTheInnermostOutward) {
    header sym = gnu_header();
    sym.name = "short";
    sym.type = '2';
    sym.linkname = "short-target";
    // Both strings are longer than the 100 bytes of the header's name and link fields, so they
    // cannot have come from the header itself, which holds the short ones.
    const std::string long_name(300, 'n');
    const std::string long_link(200, 'k');

    const read_log log = read_memory(
        // L, x, ustar: the long name is applied last.
        special('L', "from-L" + "\0"s) + pax_member(pax_record("path", "from-pax")) + ustar_file("u", "") +
        // x, L, ustar: the pax path is applied last.
        pax_member(pax_record("path", "from-pax")) + special('L', "from-L" + "\0"s) + ustar_file("u", "") +
        // GNU long names and link targets on a symbolic link.
        special('L', long_name + '\0') + special('K', long_link + '\0') + member(sym, "") + end_mark());
    ASSERT_EQ(log.entries.size(), 3u) << log.final_message;
    EXPECT_EQ(log.entries[0].path, "from-L");
    EXPECT_EQ(log.entries[1].path, "from-pax");
    EXPECT_EQ(log.entries[2].path, long_name);
    EXPECT_EQ(log.entries[2].symlink, long_link);
    // The last member has a GNU header, so the pax format noted for the earlier members is
    // replaced by GNU.
    EXPECT_EQ(log.format_name, "GNU tar format");
}

// The same outermost-wins rule between two pax headers. The path is in both and comes from the
// first; the user name and the group name are in one each, so both survive. The second header must
// add to the pending records and not discard them.
TEST(TarSpecialHeaders, TwoPaxHeadersInARowEachApplyTheirOwnRecords) {
    const read_log log = read_memory(pax_member(pax_record("path", "outer") + pax_record("uname", "outer-user")) +
                                     pax_member(pax_record("path", "inner") + pax_record("gname", "inner-group")) +
                                     ustar_file("u", "") + end_mark());
    ASSERT_EQ(log.entries.size(), 1u) << log.final_message;
    EXPECT_EQ(log.entries[0].path, "outer");
    EXPECT_EQ(log.entries[0].uname, "outer-user");
    EXPECT_EQ(log.entries[0].gname, "inner-group");
}

// The limit counts the member's own header as well: 31 special headers plus the file make 32
// levels, which is accepted, and one more special header makes 33. The bound keeps an archive made
// of nothing but special headers from nesting without end.
TEST(TarSpecialHeaders, NestingIsBoundedAt32Headers) {
    std::string ok, too_deep;
    // The names count up from "name0" to "name30". As the first header is applied last, "name0" is
    // the expected path.
    for (int i = 0; i < 31; ++i) ok += special('L', "name" + std::to_string(i) + '\0');
    too_deep = ok + special('L', "one more"s + '\0');
    const read_log accepted = read_memory(ok + ustar_file("f", "") + end_mark());
    ASSERT_EQ(accepted.entries.size(), 1u) << accepted.final_message;
    EXPECT_EQ(accepted.entries[0].status, ARCHIVE_OK);
    EXPECT_EQ(accepted.entries[0].path, "name0");

    const read_log refused = read_memory(too_deep + ustar_file("f", "") + ustar_file("g", "") + end_mark());
    // How many entries come out of the refused chain is left open. The test pins the warning on
    // the first one and that the last one is "g", read as an ordinary member.
    ASSERT_FALSE(refused.entries.empty());
    EXPECT_EQ(refused.entries[0].status, ARCHIVE_WARN);
    EXPECT_EQ(refused.entries[0].message, "Too many special headers");
    // The depth is back at zero: the next member is read normally.
    EXPECT_EQ(refused.entries.back().path, "g");
    EXPECT_EQ(refused.final_status, ARCHIVE_EOF);
}

// A label names the archive and is no member, so it must not be listed. The second label has 700
// bytes of body, two blocks after padding, which must be skipped; otherwise those bytes would be
// taken for headers.
TEST(TarSpecialHeaders, VolumeLabelIsPassedOverEvenWithABody) {
    const read_log log = read_memory(special('V', "", "label") + special('V', std::string(700, 'v'), "label2") +
                                     ustar_file("f", "data") + end_mark());
    ASSERT_EQ(log.entries.size(), 1u) << log.final_message;
    EXPECT_EQ(log.entries[0].path, "f");
    EXPECT_EQ(log.entries[0].flat(), "data");
}

// Labels and global headers stand for themselves, so the archive may end right after them. A long
// name is different: it is a promise about the next member, and an end mark in that place is an
// error.
TEST(TarSpecialHeaders, ArchiveHoldingOnlyALabelOrGlobalHeaderEndsCleanly) {
    for (const std::string &lead : {special('V', "", "label"), pax_member(pax_record("comment", "c"), 'g')}) {
        const read_log log = read_memory(lead + end_mark());
        EXPECT_TRUE(log.entries.empty());
        EXPECT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    }
    // A header that names the next member, with no member after it, is damage.
    const read_log dangling = read_memory(special('L', "name"s + '\0') + end_mark());
    EXPECT_EQ(dangling.final_status, ARCHIVE_FATAL);
    EXPECT_EQ(dangling.final_message, "Damaged tar archive");
}

struct acl_case {
    const char *what;
    std::string body;
    int status;
    // Null when no warning is expected, in which case the message is not compared.
    const char *message;
};

// The body is an octal number, a NUL and the ACL text. The high digits of the number give the
// kind, 01000000 for POSIX.1e and 03000000 for NFSv4, and the rest is a count. In the unknown
// kind, 02000001 appears in the message as octal without its leading zero. Each bad ACL costs a
// warning on the next member and nothing else.
TEST(TarSpecialHeaders, SolarisAclHeaders) {
    const acl_case cases[] = {
        {"POSIX.1e access ACL", "01000003\0user::rw-,user:bob:r--:1001,mask::r--,group::r--,other::---"s, ARCHIVE_OK,
         nullptr},
        {"non-octal count", "0100000x\0user::rw-"s, ARCHIVE_WARN, "Malformed Solaris ACL attribute (invalid digit)"},
        {"count too large", "0777777777\0user::rw-"s, ARCHIVE_WARN,
         "Malformed Solaris ACL attribute (count too large)"},
        {"NFSv4", "03000001\0owner@:rw"s, ARCHIVE_WARN, "Solaris NFSv4 ACLs not supported"},
        {"unknown kind", "02000001\0user::rw-"s, ARCHIVE_WARN,
         "Malformed Solaris ACL attribute (unsupported type 2000001)"},
        {"no text after the count", "01000001"s, ARCHIVE_WARN, "Malformed Solaris ACL attribute (body overflow)"},
        {"NUL is the last byte", "01000001\0"s, ARCHIVE_WARN, "Malformed Solaris ACL attribute (body overflow)"},
        {"unparsable text", "01000001\0bogus::rwx"s, ARCHIVE_WARN, "Malformed Solaris ACL attribute (unparsable)"},
    };
    for (const auto &c : cases) {
        header acl = file_header("acl");
        acl.type = 'A';
        const read_log log = read_memory(member(acl, c.body) + ustar_file("f", "x") + ustar_file("g", "y") + end_mark());
        // Two entries, not three: the ACL header is folded into "f" and not listed. That "g" is
        // still found shows that a bad ACL body was passed over by its full length.
        ASSERT_EQ(log.entries.size(), 2u) << c.what << ": " << log.final_message;
        EXPECT_EQ(log.entries[0].status, c.status) << c.what;
        if (c.message != nullptr) { EXPECT_EQ(log.entries[0].message, c.message) << c.what; }
        EXPECT_EQ(log.entries[0].path, "f") << c.what;
        EXPECT_EQ(log.entries[0].flat(), "x") << c.what;
        EXPECT_EQ(log.format_name, "Solaris tar") << c.what;
    }
}

// Checks the parsed ACL on the entry itself. The count of 3 in the number is smaller than the five
// entries in the text, and all five are expected on the entry.
TEST(TarSpecialHeaders, SolarisAclReachesTheEntry) {
    header acl = file_header("acl");
    acl.type = 'A';
    header f = file_header("f");
    // Mode 0777 differs from the ACL in each of the three digits, so the result shows where they
    // come from: `user::rw-` gives 6, `group::r--` gives 4 and `other::---` gives 0, hence 0640.
    f.mode = "0000777";
    memory_source source{member(acl, "01000003\0user::rw-,user:bob:r--:1001,mask::r--,group::r--,other::---"s) +
                             member(f, "") + end_mark(),
                         10240};
    struct archive *a = archive_read_new();
    archive_read_support_format_tar(a);
    ASSERT_EQ(open_memory(a, source), ARCHIVE_OK);
    struct archive_entry *e = nullptr;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK) << archive_error_string(a);
    EXPECT_EQ(archive_entry_mode(e) & 0777, 0640u);  // owner, group and other come from the ACL
    EXPECT_EQ(archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS), 5);
    archive_read_finish(a);
}

// ---------------------------------------------------------------------------------------------
// pax records

struct pax_case {
    const char *what;
    std::string body;
    int status;
    const char *message;
    // Null where the path is not compared, as for a name that cannot be converted to the current
    // locale.
    const char *path;   // expected pathname
    const char *uname;  // expected user name
};

// A pax record is "length keyword=value" and a newline, where the length counts the whole record,
// its own digits included. "13 path=abc" with its newline has 12 bytes, so its length points one
// byte too far, while "9 pathxx" is exactly 9 and fails for want of an equals sign. The message
// has the plural "attributes" when the length itself cannot be read and the singular when the
// record it describes is bad.
TEST(TarPax, RecordsAndMalformedRecords) {
    const pax_case cases[] = {
        {"valid", pax_record("path", "abc") + pax_record("uname", "bob"), ARCHIVE_OK, nullptr, "abc", "bob"},
        {"length beyond the text", "13 path=abc\n", ARCHIVE_WARN, "Ignoring malformed pax extended attribute",
         "hdr", "alice"},
        {"huge length", "9999 path=x\n", ARCHIVE_WARN, "Ignoring malformed pax extended attribute", "hdr", "alice"},
        {"zero length", "0 x\n", ARCHIVE_WARN, "Ignoring malformed pax extended attribute", "hdr", "alice"},
        {"no newline at the end", "11 path=abc", ARCHIVE_WARN, "Ignoring malformed pax extended attribute", "hdr",
         "alice"},
        {"negative length", "-5 path=x\n", ARCHIVE_WARN, "Ignoring malformed pax extended attributes", "hdr", "alice"},
        {"length never ends", "12", ARCHIVE_WARN, "Ignoring malformed pax extended attributes", "hdr", "alice"},
        {"length over 1MB", "1000000 path=x\n", ARCHIVE_WARN, "Rejecting pax extended attribute > 1MB", "hdr",
         "alice"},
        {"no equals sign", "9 pathxx\n", ARCHIVE_WARN, "Invalid pax extended attributes", "hdr", "alice"},
        {"empty keyword: that record alone is lost", "9 =value\n" + pax_record("uname", "bob"), ARCHIVE_WARN,
         "Invalid pax extended attributes", "hdr", "bob"},
        {"earlier records stay applied", pax_record("uname", "bob") + "9999 path=x\n", ARCHIVE_WARN,
         "Ignoring malformed pax extended attribute", "hdr", "bob"},
        {"a NUL ends the value", pax_record("path", "ab\0cd"s), ARCHIVE_OK, nullptr, "ab", "alice"},
        {"GNU.sparse.name wins over path", pax_record("GNU.sparse.name", "sparse") + pax_record("path", "p"),
         ARCHIVE_OK, nullptr, "sparse", "alice"},
        {"whatever the order", pax_record("path", "p") + pax_record("GNU.sparse.name", "sparse"), ARCHIVE_OK,
         nullptr, "sparse", "alice"},
        {"unknown keywords are ignored", pax_record("SOME.vendor.key", "v") + pax_record("comment", "c"), ARCHIVE_OK,
         nullptr, "hdr", "alice"},
        {"binary charset keeps bytes", pax_record("hdrcharset", "BINARY") + pax_record("path", "\xff\xfe"),
         ARCHIVE_OK, nullptr, "\xff\xfe", "alice"},
        {"invalid UTF-8", pax_record("path", "\xff\xfe"), ARCHIVE_WARN,
         "Pathname in pax header can't be converted to current locale.", nullptr, "alice"},
    };
    for (std::size_t block_size : {std::size_t{1}, std::size_t{10240}}) {
        for (const auto &c : cases) {
            // The bad records sit in front of a member with data and another one after it. Where
            // the pax body ends is told by its header and not by the records, so even an absurd
            // record length must leave "payload" and "next" intact.
            const read_log log =
                read_memory(pax_member(c.body) + ustar_file("hdr", "payload") + ustar_file("next", "n") + end_mark(),
                            block_size);
            ASSERT_EQ(log.entries.size(), 2u) << c.what << ": " << log.final_message;
            const entry_seen &e = log.entries[0];
            EXPECT_EQ(e.status, c.status) << c.what;
            if (c.message != nullptr) { EXPECT_EQ(e.message, c.message) << c.what; }
            if (c.path != nullptr) { EXPECT_EQ(e.path, c.path) << c.what; }
            EXPECT_EQ(e.uname, c.uname) << c.what;
            EXPECT_EQ(e.flat(), "payload") << c.what;
            EXPECT_EQ(log.entries[1].path, "next") << c.what;
        }
    }
}

// "8 =abcd" with its newline is exactly 8 bytes long, so the record is well framed and only its
// keyword is missing. The warning must land on the member that the pax header belongs to, and all
// three members must still come out.
TEST(TarPax, EmptyKeywordLosesNoMember) {
    const read_log log = read_memory(ustar_file("first", "1") + pax_member("8 =abcd\n") + ustar_file("hdr", "") +
                                     ustar_file("last", "2") + end_mark());
    ASSERT_EQ(log.entries.size(), 3u) << log.final_message;
    EXPECT_EQ(log.entries[1].path, "hdr");
    EXPECT_EQ(log.entries[1].status, ARCHIVE_WARN);
    EXPECT_EQ(log.entries[1].message, "Invalid pax extended attributes");
    EXPECT_EQ(log.entries[2].flat(), "2");
    EXPECT_EQ(log.final_status, ARCHIVE_EOF);
}

// A global header's records stand for every member after it, under the member's own records,
// until the next global header; names and data layout stay each member's own.
TEST(TarPax, GlobalHeadersApplyToTheMembersThatFollow) {
    // The global header mixes records that may be shared with ones that may not. If its size of 3
    // were applied, "payload" would be cut to three bytes; if its path or sparse map were applied,
    // all members would share one name or one layout.
    const std::string first_global =
        pax_record("mtime", "1000.5") + pax_record("uname", "guser") + pax_record("uid", "77") +
        pax_record("path", "global-path") + pax_record("linkpath", "global-link") + pax_record("size", "3") +
        pax_record("GNU.sparse.map", "0,1") + pax_record("comment", "c");
    // The link's own target "a" must survive the global `linkpath`.
    header link = file_header("link");
    link.type = '1';
    link.linkname = "a";
    // The order gives one situation per member: "a" has global records alone, "b" has its own on
    // top, "link" follows "b" to show that those own records did not stick, and "c" comes after a
    // second global header.
    const std::string archive = pax_member(first_global, 'g') + ustar_file("a", "payload") +
                                pax_member(pax_record("uname", "own") + pax_record("uid", "5")) +
                                ustar_file("b", "bb") + member(link, "") +
                                pax_member(pax_record("gid", "55"), 'g') + ustar_file("c", "c") + end_mark();
    for (std::size_t block_size : {std::size_t{1}, std::size_t{10240}}) {
        const read_log log = read_memory(archive, block_size);
        ASSERT_EQ(log.entries.size(), 4u) << log.final_message;
        const entry_seen &a = log.entries[0], &b = log.entries[1], &l = log.entries[2], &c = log.entries[3];
        EXPECT_EQ(a.status, ARCHIVE_OK) << a.message;
        EXPECT_EQ(a.path, "a");
        EXPECT_EQ(a.flat(), "payload");
        // The seven bytes of "payload", although the global header says 3.
        EXPECT_EQ(a.size, 7);
        EXPECT_EQ(a.mtime, 1000);
        EXPECT_EQ(a.mtime_ns, 500000000);
        EXPECT_EQ(a.uname, "guser");
        EXPECT_EQ(a.uid, 77);
        EXPECT_EQ(a.gid, 01750);
        EXPECT_EQ(b.path, "b");
        EXPECT_EQ(b.uname, "own");  // the member's own records win
        EXPECT_EQ(b.uid, 5);
        EXPECT_EQ(b.mtime, 1000);
        EXPECT_EQ(b.flat(), "bb");
        EXPECT_EQ(l.path, "link");
        EXPECT_EQ(l.hardlink, "a");
        EXPECT_EQ(l.uname, "guser");
        // The second global header replaces the first.
        EXPECT_EQ(c.gid, 55);
        EXPECT_EQ(c.uname, "alice");
        EXPECT_EQ(c.uid, 01750);
        EXPECT_EQ(c.mtime, 012345670123);
        EXPECT_EQ(c.flat(), "c");
    }
}

// The damage belongs to the global header, but a warning can be handed out just with an entry, so
// the first member carries it. The user name read before the bad record must reach both members,
// and the second must not warn again.
TEST(TarPax, DamagedGlobalHeaderIsReportedOnceAndItsGoodRecordsStand) {
    const read_log log = read_memory(pax_member(pax_record("uname", "guser") + "9999 x\n", 'g') +
                                     ustar_file("a", "1") + ustar_file("b", "2") + end_mark());
    ASSERT_EQ(log.entries.size(), 2u) << log.final_message;
    EXPECT_EQ(log.entries[0].status, ARCHIVE_WARN);
    EXPECT_EQ(log.entries[0].message, "Ignoring malformed pax extended attribute");
    EXPECT_EQ(log.entries[1].status, ARCHIVE_OK);
    for (const auto &e : log.entries) EXPECT_EQ(e.uname, "guser") << e.path;
}

struct time_case {
    std::string value;
    // Seconds are rounded down and not towards zero, so that the nanoseconds beside them are never
    // negative.
    std::int64_t seconds;
    long nanoseconds;
};

// The same text goes into three records to show that mtime, atime and ctime are parsed alike. For
// -0.25 the second before is -1, and 750000000 ns are added to it. Parsing stops at the first
// character that does not fit, so "12x" is 12, and a number beyond 64 bits clamps to `int64_max`.
TEST(TarPax, TimesWithFractions) {
    const time_case cases[] = {
        {"1234567890.123456789", 1234567890, 123456789},
        {"1234.5", 1234, 500000000},
        {"1.1234567899", 1, 123456789},  // digits past nanoseconds are dropped
        {"-1.5", -2, 500000000},         // half a second after -2, i.e. 1.5 s before the epoch
        {"-0.25", -1, 750000000},
        {"-7", -7, 0},
        {"12x", 12, 0},
        {"99999999999999999999", int64_max, 0},
    };
    for (const auto &c : cases) {
        const read_log log = read_memory(pax_member(pax_record("mtime", c.value) + pax_record("atime", c.value) +
                                                    pax_record("ctime", c.value)) +
                                         ustar_file("t", "") + end_mark());
        ASSERT_EQ(log.entries.size(), 1u) << c.value;
        EXPECT_EQ(log.entries[0].mtime, c.seconds) << c.value;
        EXPECT_EQ(log.entries[0].mtime_ns, c.nanoseconds) << c.value;
        EXPECT_EQ(log.entries[0].atime, c.seconds) << c.value;
        EXPECT_EQ(log.entries[0].ctime, c.seconds) << c.value;
    }
}

// The record has to replace the header's size both for reporting and for finding the next member.
// With the header's 0, the two blocks of data would be read as headers and "next" would be missed.
TEST(TarPax, SizeRecordSetsTheEntrySizeUnlessASparseSizeWasGiven) {
    const std::string data(600, 'd');
    header zero = file_header("big");  // writers leave 0 here when the size does not fit
    zero.size = octal(0, 11);
    const read_log log = read_memory(pax_member(pax_record("size", "600")) + zero.bytes() + pad_to_block(data) +
                                     ustar_file("next", "n") + end_mark());
    ASSERT_EQ(log.entries.size(), 2u) << log.final_message;
    EXPECT_EQ(log.entries[0].size, 600);
    EXPECT_EQ(log.entries[0].flat(), data);
    EXPECT_EQ(log.entries[1].path, "next");

    // Both orders of the records must give the same result. The real size of 5000 is what the
    // entry reports, while the 600 tells how many bytes are stored. The difference, 5000 - 600 =
    // 4400, reads as zeros at the end.
    for (const std::string &records : {pax_record("GNU.sparse.realsize", "5000") + pax_record("size", "600"),
                                       pax_record("size", "600") + pax_record("GNU.sparse.realsize", "5000")}) {
        const read_log sparse = read_memory(pax_member(records) + zero.bytes() + pad_to_block(data) + end_mark());
        ASSERT_EQ(sparse.entries.size(), 1u) << sparse.final_message;
        EXPECT_EQ(sparse.entries[0].size, 5000) << records;
        EXPECT_EQ(sparse.entries[0].flat(), data + std::string(4400, '\0')) << records;
    }
}

// The values are out of reach for the plain header: seven octal digits end at 2097151, below the
// ids used here, and 300 bytes do not fit the link field. The inode and device records must also
// replace the numbers that the reader would otherwise make up.
TEST(TarPax, NumbersNamesAndDevices) {
    header dev = file_header("hdr");
    dev.type = '3';
    const read_log log = read_memory(
        pax_member(pax_record("uid", "3000000") + pax_record("gid", "3000001") + pax_record("uname", "caf\xc3\xa9") +
                   pax_record("gname", "grp") + pax_record("SCHILY.devmajor", "8") +
                   pax_record("SCHILY.devminor", "17") + pax_record("SCHILY.ino", "77") +
                   pax_record("SCHILY.dev", "99") + pax_record("path", "d\xc3\xa9v")) +
        member(dev, "") +
        pax_member(pax_record("linkpath", std::string(300, 'L'))) +
        [] {
            // Built in place as a lambda so that it can stand inside the concatenation. Its short
            // target is expected to be replaced by the 300 bytes of the `linkpath` record.
            header h = file_header("s");
            h.type = '2';
            h.linkname = "short";
            return member(h, "");
        }() +
        end_mark());
    ASSERT_EQ(log.entries.size(), 2u) << log.final_message;
    const entry_seen &d = log.entries[0];
    EXPECT_EQ(d.uid, 3000000);
    EXPECT_EQ(d.gid, 3000001);
    EXPECT_EQ(d.uname, "caf\xc3\xa9");
    EXPECT_EQ(d.gname, "grp");
    EXPECT_EQ(d.rdevmajor, 8);
    EXPECT_EQ(d.rdevminor, 17);
    EXPECT_EQ(d.ino, 77);
    EXPECT_EQ(d.dev, 99);
    EXPECT_EQ(d.path, "d\xc3\xa9v");
    EXPECT_EQ(log.entries[1].symlink, std::string(300, 'L'));
}

// The attribute name follows the keyword's prefix with percent escapes, and the value is base64.
// `%2E` decodes to a dot, while `%zz` is no hex escape and stays as it is. Both "aGVsbG8=" and the
// form with a newline inside and no padding decode to "hello". The record without a name must not
// be counted.
TEST(TarPax, ExtendedAttributesAndAcls) {
    memory_source source{
        pax_member(pax_record("KESTRUM.xattr.user%2Etest", "aGVsbG8=") +
                   pax_record("KESTRUM.xattr.user.raw%zz", "aGVs\nbG8") +  // noise skipped, no padding
                   pax_record("KESTRUM.xattr.", "aGVsbG8=") +              // no name: ignored
                   pax_record("SCHILY.acl.access", "user::rwx,user:bob:r--:1001,mask::r-x,other::r--") +
                   pax_record("SCHILY.acl.default", "user::rwx,group::r-x,other::---") +
                   pax_record("KESTRUM.creationtime", "1000.25")) +
            ustar_file("f", "") + end_mark(),
        10240};
    struct archive *a = archive_read_new();
    archive_read_support_format_tar(a);
    ASSERT_EQ(open_memory(a, source), ARCHIVE_OK);
    struct archive_entry *e = nullptr;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK) << archive_error_string(a);

    std::map<std::string, std::string> xattrs;
    // The reset puts the iterator at the first attribute and returns how many there are. It has to
    // come before the loop, which then ends at the first status other than ARCHIVE_OK.
    ASSERT_EQ(archive_entry_xattr_reset(e), 2);
    const char *name;
    const void *value;
    std::size_t size;
    while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK)
        xattrs[name] = std::string(static_cast<const char *>(value), size);
    EXPECT_EQ(xattrs["user.test"], "hello");
    EXPECT_EQ(xattrs["user.raw%zz"], "hello");

    // The access ACL has an owner entry, rwx = 7, and an entry for others, r-- = 4, but none for
    // the owning group. That digit therefore keeps the 4 of the header's mode, which gives 0744.
    EXPECT_EQ(archive_entry_mode(e) & 0777, 0744u);  // group bits stay from the header
    EXPECT_EQ(archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS), 5);
    // The default ACL is kept apart from the access ACL and has its three entries: user, group and
    // other.
    EXPECT_EQ(archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT), 3);
    EXPECT_TRUE(archive_entry_birthtime_is_set(e));
    EXPECT_EQ(archive_entry_birthtime(e), 1000);
    EXPECT_EQ(archive_entry_birthtime_nsec(e), 250000000);
    archive_read_finish(a);
}

// ---------------------------------------------------------------------------------------------
// GNU sparse files

// Two stretches of ten bytes at 0 and 100 in a file of 200 bytes, in every encoding.
const std::string stretch_a = "AAAAAAAAAA", stretch_b = "BBBBBBBBBB";
// Ten bytes, ninety zeros, ten bytes, ninety zeros: 200 in all. The file ends in a hole, so a
// reader that stops after the last stretch would come out 90 bytes short.
const std::string expected_sparse = stretch_a + std::string(90, '\0') + stretch_b + std::string(90, '\0');

// The size in the header is that of the stored bytes, 20 for the two stretches, and not the 200 of
// the rebuilt file. It returns the header alone; the caller appends the body.
std::string sparse_data_header(const std::string &name, std::size_t stored) {
    header h = file_header(name);
    h.size = octal(stored, 11);
    return h.bytes();
}

// Version 0.0 spreads the map over repeated records, an offset followed by its byte count for each
// stretch. The pairs belong together by position alone, so the order of the records is part of the
// data.
std::string sparse_00() {
    return pax_member(pax_record("GNU.sparse.size", "200") + pax_record("GNU.sparse.numblocks", "2") +
                      pax_record("GNU.sparse.offset", "0") + pax_record("GNU.sparse.numbytes", "10") +
                      pax_record("GNU.sparse.offset", "100") + pax_record("GNU.sparse.numbytes", "10")) +
           sparse_data_header("s00", 20) + pad_to_block(stretch_a + stretch_b);
}

// Version 0.1 puts the map into one record of alternating offsets and lengths. The header's path
// is a placeholder, and `GNU.sparse.name` gives the real one. Passing other `data` lets a test
// store fewer bytes than the map promises.
std::string sparse_01(const std::string &map, const std::string &data = stretch_a + stretch_b) {
    return pax_member(pax_record("GNU.sparse.size", "200") + pax_record("GNU.sparse.name", "s01") +
                      pax_record("GNU.sparse.map", map)) +
           sparse_data_header("GNUSparseFile.0/s01", data.size()) + pad_to_block(data);
}

// Version 1.0 puts the map at the start of the member's body: decimal lines with the number of
// stretches, then offset and length for each, padded to a block. The header's size covers both
// parts, so a short map and 20 bytes of data give 512 + 20 = 532. The `major` argument lets a test
// claim a version that does not exist.
std::string sparse_10(const std::string &map_text, const std::string &data = stretch_a + stretch_b,
                      const std::string &major = "1") {
    const std::string stored = pad_to_block(map_text) + data;
    return pax_member(pax_record("GNU.sparse.major", major) + pax_record("GNU.sparse.minor", "0") +
                      pax_record("GNU.sparse.name", "s10") + pax_record("GNU.sparse.realsize", "200")) +
           sparse_data_header("GNUSparseFile.0/s10", stored.size()) + pad_to_block(stored);
}

// Old GNU: descriptors in the header, then `extensions` blocks of 21 descriptors each.
std::string sparse_old(const std::vector<std::pair<std::int64_t, std::int64_t>> &map, std::size_t stored,
                       const std::string &data, std::size_t extension_blocks_kept = SIZE_MAX) {
    // The old layout has room for four descriptors of 24 bytes from offset 386. They end at 386 +
    // 4 * 24 = 482, where a flag says whether extension blocks follow, and the real size starts at
    // 483. The header's size counts the data alone, not the extension blocks.
    header h = gnu_header();
    h.name = "sold";
    h.type = 'S';
    h.size = octal(stored, 11);
    h.patches.push_back({483, octal(200, 11)});  // realsize
    std::vector<std::string> extensions;
    for (std::size_t i = 0; i < map.size(); ++i) {
        // One descriptor: offset and length, each as eleven octal digits and a NUL, which makes
        // the 24 bytes that the slot arithmetic below relies on.
        const std::string d = octal(map[i].first, 11) + '\0' + octal(map[i].second, 11) + '\0';
        if (i < 4) {
            h.patches.push_back({386 + i * 24, d});
            continue;
        }
        // Stretches from the fifth on go into extension blocks, 21 to a block. Index 4 gives slot
        // 0 and opens the first block, index 24 gives slot 20 and fills it, and index 25 gives
        // slot 0 again and opens the second.
        const std::size_t slot = (i - 4) % 21;
        if (slot == 0) extensions.emplace_back(block, '\0');
        extensions.back().replace(slot * 24, 24, d);
    }
    if (!extensions.empty()) h.patches.push_back({482, "\x01"});
    std::string out = h.bytes();
    for (std::size_t i = 0; i < extensions.size() && i < extension_blocks_kept; ++i) {
        // The byte at 504, right after 21 * 24 bytes of descriptors, says that another extension
        // block follows. It is set in each block but the last. It is set before the cut below
        // takes effect, so a shortened chain still announces the block that is not there.
        if (i + 1 < extensions.size()) extensions[i][504] = 1;
        out += extensions[i];
    }
    // With blocks left out, the archive has to end at this point. Adding the data would let the
    // reader take it for the next extension block and hide the truncation.
    if (extension_blocks_kept < extensions.size()) return out;
    return out + pad_to_block(data);
}

// The five encodings describe the same file, so a single set of expectations serves for all. Each
// is followed by a plain member, which is found just when the stored bytes were counted correctly.
TEST(TarSparse, EveryEncodingDeliversStretchesAtTheirOffsets) {
    const std::pair<const char *, std::string> cases[] = {
        {"0.0", sparse_00()},
        {"0.1", sparse_01("0,10,100,10")},
        {"1.0", sparse_10("2\n0\n10\n100\n10\n")},
        {"1.0 with a comment line", sparse_10("# map\n2\n0\n10\n100\n10\n")},
        {"old GNU", sparse_old({{0, 10}, {100, 10}}, 20, stretch_a + stretch_b)},
    };
    for (std::size_t block_size : {std::size_t{1}, std::size_t{512}, std::size_t{10240}}) {
        for (const auto &[what, archive] : cases) {
            const read_log log = read_memory(archive + ustar_file("after", "z") + end_mark(), block_size);
            ASSERT_EQ(log.entries.size(), 2u) << what << ": " << log.final_message;
            const entry_seen &e = log.entries[0];
            EXPECT_EQ(e.status, ARCHIVE_OK) << what << ": " << e.message;
            EXPECT_EQ(e.size, 200) << what;
            // The names all start with "s", while the placeholder paths of 0.1 and 1.0 start with
            // "GNUSparseFile". The first letter is enough to show that the real name was used.
            EXPECT_EQ(e.path.substr(0, 1), "s") << what;
            ASSERT_FALSE(e.blocks.empty()) << what << ": " << e.data_message;
            EXPECT_EQ(e.blocks.front().offset, 0) << what;
            // The last stretch starts at 100 and has ten bytes, so the last block handed out must
            // end at 110. The hole behind it is not delivered as data; it shows in the end offset
            // of 200.
            EXPECT_EQ(e.blocks.back().offset + static_cast<std::int64_t>(e.blocks.back().bytes.size()), 110) << what;
            EXPECT_EQ(e.end_offset, 200) << what;
            EXPECT_EQ(e.flat(), expected_sparse) << what;
            EXPECT_EQ(log.entries[1].path, "after") << what;
        }
    }
}

// A file that ends in a hole has its whole size read through archive_read_data, and written
// through archive_read_data_into_fd once: the hole is not added a second time.
TEST(TarSparse, TheTrailingHoleReadsAsZerosUpToTheSize) {
    const std::pair<const char *, std::string> cases[] = {
        {"0.1", sparse_01("0,10,100,10")},
        {"1.0", sparse_10("2\n0\n10\n100\n10\n")},
        {"old GNU", sparse_old({{0, 10}, {100, 10}}, 20, stretch_a + stretch_b)},
    };
    // Opens the archive and moves to its first entry, ready for data. It takes a pointer because
    // the reader goes on using the caller's source after the lambda has returned.
    const auto open = [](memory_source *source) {
        struct archive *a = open_memory(source);
        struct archive_entry *e = nullptr;
        if (a != nullptr) { EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK); }
        return a;
    };
    for (const auto &[what, fixture] : cases) {
        const std::string archive = fixture + ustar_file("after", "z") + end_mark();
        // Seven does not divide the stretches or the holes, so reads begin and end in the middle
        // of both. 4096 is more than the whole file, so data and holes have to be joined within a
        // single call.
        for (std::size_t chunk : {std::size_t{7}, std::size_t{4096}}) {
            memory_source source{archive, 512};
            struct archive *a = open(&source);
            ASSERT_NE(a, nullptr);
            std::string got;
            std::vector<char> buf(chunk);
            ssize_t n;
            while ((n = archive_read_data(a, buf.data(), chunk)) > 0) got.append(buf.data(), static_cast<std::size_t>(n));
            // The loop also ends on a negative result, so this separates a proper end from an
            // error.
            EXPECT_EQ(n, 0) << what;
            EXPECT_EQ(got, expected_sparse) << what << " in pieces of " << chunk;
            EXPECT_EQ(archive_read_data(a, buf.data(), chunk), 0) << what << ": the end stays the end";
            struct archive_entry *e = nullptr;
            ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK) << what;
            EXPECT_STREQ(archive_entry_pathname(e), "after");
            // Reads the single byte of "after". State left over from the hole of the previous
            // entry, such as zeros still owed, would show up here as a wrong count.
            EXPECT_EQ(archive_read_data(a, buf.data(), chunk), 1) << what;
            archive_read_finish(a);
        }
        // The data of an entry can be read once, so writing it to a file starts over with a new
        // source and a new reader.
        memory_source source{archive, 512};
        struct archive *a = open(&source);
        ASSERT_NE(a, nullptr);
        const char *tmp = std::getenv("TMPDIR");
        // `mkstemp` replaces the X characters in place, so the path has to be a writable string,
        // and it holds the real file name afterwards.
        std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/tar-hole-XXXXXX";
        const int fd = ::mkstemp(path.data());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(archive_read_data_into_fd(a, fd), ARCHIVE_OK) << what;
        ::close(fd);
        std::ifstream in(path, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, expected_sparse) << what;
        ::unlink(path.c_str());
        archive_read_finish(a);
    }
}

// Stretches of three bytes every six bytes, the last at 29 * 6 = 174, well inside the 200. Of the
// 30 descriptors, 26 go into extension blocks, 21 in the first and 5 in the second. Pieces of 7
// bytes make descriptors and stretches straddle the reads.
TEST(TarSparse, OldGnuExtensionBlocks) {
    std::vector<std::pair<std::int64_t, std::int64_t>> map;
    std::string data, expect(200, '\0');
    for (int i = 0; i < 30; ++i) {  // four in the header, then two extension blocks
        // Each stretch has its own letter, with the alphabet starting over after 26, so data put
        // at the wrong offset shows up in the comparison.
        map.push_back({i * 6, 3});
        data += std::string(3, static_cast<char>('a' + i % 26));
        expect.replace(static_cast<std::size_t>(i) * 6, 3, std::string(3, static_cast<char>('a' + i % 26)));
    }
    const read_log log = read_memory(sparse_old(map, data.size(), data) + ustar_file("after", "z") + end_mark(), 7);
    ASSERT_EQ(log.entries.size(), 2u) << log.final_message;
    EXPECT_EQ(log.entries[0].flat(), expect);
    EXPECT_EQ(log.entries[1].path, "after");
}

struct sparse_damage {
    const char *what;
    std::string archive;
    // Header and data status are kept apart because the place of the map decides where the damage
    // shows. Maps held in headers are judged before the entry is handed out; a 1.0 map lies in the
    // body and is judged when the data is read.
    int header_status;
    int data_status;
    const char *message;
    // Compared when the data ends normally. For the rows that fail while reading data it is left
    // empty and not looked at.
    std::string delivered;  // the entry's bytes as reconstructed from what was handed out
};

// The stretches before the first bad one stay in use and the rest are dropped. In "0,10,5,10" the
// second begins at 5, inside the first; in "0,10,195,10" it would end at 205, past the 200. For
// version 1.0, a map that can be read but makes no sense is a warning, while one that cannot be
// read at all is fatal, since it is then unknown where the data begins.
TEST(TarSparse, DamagedMapsAreReportedAndNeverMisplaceData) {
    const std::string first_only = stretch_a + std::string(190, '\0');
    const sparse_damage cases[] = {
        {"0.1 overlapping stretches", sparse_01("0,10,5,10"), ARCHIVE_WARN, ARCHIVE_EOF, "Malformed sparse map",
         first_only},
        {"0.1 stretches out of order", sparse_01("100,10,0,10"), ARCHIVE_WARN, ARCHIVE_EOF, "Malformed sparse map",
         std::string(100, '\0') + stretch_a + std::string(90, '\0')},
        {"0.1 past the end of the file", sparse_01("0,10,195,10"), ARCHIVE_WARN, ARCHIVE_EOF, "Malformed sparse map",
         first_only},
        {"0.1 more bytes than stored", sparse_01("0,10,100,10", stretch_a), ARCHIVE_WARN, ARCHIVE_EOF,
         "Malformed sparse map", first_only},
        {"0.1 non-digit", sparse_01("0,1x"), ARCHIVE_WARN, ARCHIVE_EOF, "Malformed sparse map", std::string(200, '\0')},
        {"0.0 negative count", [] {
             return pax_member(pax_record("GNU.sparse.size", "200") + pax_record("GNU.sparse.numblocks", "1") +
                               pax_record("GNU.sparse.offset", "0") + pax_record("GNU.sparse.numbytes", "-10")) +
                    sparse_data_header("s00", 10) + pad_to_block(stretch_a);
         }(),
         ARCHIVE_WARN, ARCHIVE_EOF, "Malformed sparse map", std::string(200, '\0')},
        {"negative real size is ignored", [] {
             // The size of -5 is dropped, so the file has no declared size to reach and just the
             // ten bytes of the stretch are delivered, without zeros after them.
             return pax_member(pax_record("GNU.sparse.size", "-5") + pax_record("GNU.sparse.map", "0,10")) +
                    sparse_data_header("s01", 10) + pad_to_block(stretch_a);
         }(),
         ARCHIVE_WARN, ARCHIVE_EOF, "Malformed sparse map", stretch_a},
        {"old GNU overlapping", sparse_old({{0, 10}, {5, 10}}, 20, stretch_a + stretch_b), ARCHIVE_WARN, ARCHIVE_EOF,
         "Malformed sparse map", first_only},
        {"1.0 overlapping", sparse_10("2\n0\n10\n5\n10\n"), ARCHIVE_OK, ARCHIVE_WARN, "Malformed sparse map", ""},
        {"1.0 non-digit", sparse_10("2\n0\n1x\n100\n10\n"), ARCHIVE_OK, ARCHIVE_FATAL, "Malformed sparse map", ""},
        {"1.0 negative", sparse_10("2\n-1\n10\n100\n10\n"), ARCHIVE_OK, ARCHIVE_FATAL, "Malformed sparse map", ""},
        {"1.0 absurd count", sparse_10("99999999999\n0\n10\n"), ARCHIVE_OK, ARCHIVE_FATAL, "Malformed sparse map",
         ""},
        {"1.0 line too long", sparse_10(std::string(120, '1') + "\n"), ARCHIVE_OK, ARCHIVE_FATAL, "Line too long",
         ""},
        {"1.0 unknown version", sparse_10("2\n0\n10\n100\n10\n", stretch_a + stretch_b, "2"), ARCHIVE_OK,
         ARCHIVE_WARN, "Unrecognized GNU sparse file format", ""},
    };
    for (const auto &c : cases) {
        const read_log log = read_memory(c.archive + ustar_file("after", "z") + end_mark(), 3);
        ASSERT_GE(log.entries.size(), 1u) << c.what << ": " << log.final_message;
        const entry_seen &e = log.entries[0];
        EXPECT_EQ(e.status, c.header_status) << c.what;
        EXPECT_EQ(e.data_status, c.data_status) << c.what;
        // The message is stored with the step that failed: with the entry for a header warning,
        // otherwise with its data.
        const std::string &message = c.header_status == ARCHIVE_WARN ? e.message : e.data_message;
        EXPECT_EQ(message, c.message) << c.what;
        if (c.data_status == ARCHIVE_EOF) { EXPECT_EQ(e.flat(), c.delivered) << c.what; }
        if (c.data_status == ARCHIVE_FATAL) {
            EXPECT_EQ(log.final_status, ARCHIVE_FATAL) << c.what;
        } else {
            // The archive stays readable after the damaged member.
            ASSERT_EQ(log.entries.size(), 2u) << c.what << ": " << log.final_message;
            EXPECT_EQ(log.entries[1].path, "after") << c.what;
        }
    }
}

// A map can end too early or not at all. For old GNU sparse files the map is read along with the
// header, so a cut there means the entry is not delivered; for version 1.0 the entry comes first
// and the failure follows with its data.
TEST(TarSparse, TruncatedOrEndlessMaps) {
    std::vector<std::pair<std::int64_t, std::int64_t>> map;
    for (int i = 0; i < 30; ++i) map.push_back({i * 6, 3});
    // The chain needs two extension blocks, and one is kept. That one announces a successor, and
    // the archive ends instead. The 90 is the 30 stretches of three bytes.
    const read_log cut = read_memory(ustar_file("before", "b") + sparse_old(map, 90, "", 1));
    ASSERT_EQ(cut.entries.size(), 1u);
    EXPECT_EQ(cut.entries[0].path, "before");
    EXPECT_EQ(cut.final_status, ARCHIVE_FATAL);
    EXPECT_EQ(cut.final_message, "Truncated tar archive detected while reading sparse file data");

    // A 1.0 map opens the entry's data: the entry is delivered, then reading its data fails.
    const struct {
        std::size_t kept;  // bytes of the map's block left after the entry's header
        const char *message;
    } cuts_10[] = {
        {5, "Truncated tar archive detected while reading sparse file data"},  // inside a line
        {300, "Truncated input file (needed 498 bytes, only 286 available)"},  // inside its padding
    };
    // Three blocks come before the map: the pax header, its body and the member's header. The map
    // text has 14 bytes, so 498 bytes of padding follow. Keeping 300 bytes leaves 300 - 14 = 286
    // of them, which are the two numbers in the expected message. Keeping 5 bytes ends inside the
    // line "10".
    const std::string whole_10 = sparse_10("2\n0\n10\n100\n10\n");
    for (const auto &c : cuts_10) {
        const read_log log = read_memory(ustar_file("before", "b") + whole_10.substr(0, 3 * block + c.kept), 1);
        ASSERT_EQ(log.entries.size(), 2u) << c.kept << ": " << log.final_message;
        EXPECT_EQ(log.entries[0].flat(), "b") << c.kept;
        EXPECT_EQ(log.entries[1].path, "s10") << c.kept;
        EXPECT_EQ(log.entries[1].data_status, ARCHIVE_FATAL) << c.kept;
        EXPECT_EQ(log.final_message, c.message) << c.kept;
    }

    // A chain of extension blocks that never ends would grow the map without bound.
    header h = gnu_header();
    h.name = "endless";
    h.type = 'S';
    h.patches.push_back({386, octal(0, 11) + '\0' + octal(1, 11) + '\0'});
    h.patches.push_back({482, "\x01"});
    std::string ext(block, '\0');
    for (int i = 0; i < 21; ++i) ext.replace(static_cast<std::size_t>(i) * 24, 24, octal(0, 11) + '\0' + octal(0, 11) + '\0');
    ext[504] = 1;
    std::string endless = h.bytes();
    // 50000 blocks of 21 descriptors make over a million. The input does end at some point, so the
    // expected message also shows that the reader gave up on the count before it ran out of bytes,
    // which would have been reported as truncation.
    for (int i = 0; i < 50000; ++i) endless += ext;
    const read_log log = read_memory(endless);
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(log.final_status, ARCHIVE_FATAL);
    EXPECT_EQ(log.final_message, "Sparse file map has too many entries");
}

// ---------------------------------------------------------------------------------------------
// Damaged and truncated archives

std::string sample_archive() {
    // The offsets on the right are the boundaries that the truncation test cuts at. Each header
    // takes 512 bytes and each body is rounded up to 512, so the 300 bytes of "b" take 1024
    // together with the header. Changing a body so that it needs another number of blocks shifts
    // the later offsets and the table with them.
    return ustar_file("a", std::string(700, 'a')) +         // 0 .. 1536
           pax_member(pax_record("path", "b-from-pax")) +    // 1536 .. 2560
           ustar_file("b", std::string(300, 'b')) +         // 2560 .. 3584
           special('L', std::string(150, 'c') + '\0') +     // 3584 .. 4608
           ustar_file("c", "c") +                           // 4608 .. 5632
           end_mark();                                       // 5632 .. 6656
}

struct cut_case {
    std::size_t length;
    std::size_t entries;  // delivered in full before the damage
    int final_status;
    const char *message;
};

// Three outcomes are told apart. A cut exactly between members is a normal end, even with no end
// mark. A cut inside a header or body is a truncation. A cut after a special header, at 2560 or
// 4608, ends on a block boundary but leaves the announced member out, which counts as damage.
TEST(TarDamage, TruncationAtEveryInterestingOffset) {
    const std::string full = sample_archive();
    const cut_case cases[] = {
        {0, 0, ARCHIVE_FATAL, "Unrecognized archive format"},  // too short to bid on
        {100, 0, ARCHIVE_FATAL, "Unrecognized archive format"},
        {512 + 300, 0, ARCHIVE_FATAL, "Truncated tar archive"},
        {1536, 1, ARCHIVE_EOF, ""},  // stops exactly after a member's padding
        {1536 + 100, 1, ARCHIVE_FATAL, "Truncated tar archive"},
        {2048 + 50, 1, ARCHIVE_FATAL, "Truncated tar archive"},  // inside the pax body
        {2560, 1, ARCHIVE_FATAL, "Damaged tar archive"},         // ends inside a chain of special headers
        {2560 + 511, 1, ARCHIVE_FATAL, "Truncated tar archive"},
        {3072 + 100, 1, ARCHIVE_FATAL, "Truncated tar archive"},  // inside b's data
        {3584 + 512 + 10, 2, ARCHIVE_FATAL, "Truncated tar archive"},
        {4608, 2, ARCHIVE_FATAL, "Damaged tar archive"},
        {4608 + 300, 2, ARCHIVE_FATAL, "Truncated tar archive"},
        {5120, 2, ARCHIVE_FATAL, "Truncated tar archive"},  // c's data is missing
        {5632, 3, ARCHIVE_EOF, ""},
        {5632 + 512, 3, ARCHIVE_EOF, ""},  // a single end block is enough
    };
    for (std::size_t block_size : {std::size_t{1}, std::size_t{10240}}) {
        for (const auto &c : cases) {
            const read_log log = read_memory(full.substr(0, c.length), block_size);
            // An entry may be listed although its data is cut off, as at 512 + 300. Counting the
            // entries whose data reached its end gives the number that was delivered in full.
            std::size_t complete = 0;
            for (const auto &e : log.entries)
                if (e.data_status == ARCHIVE_EOF) ++complete;
            EXPECT_EQ(complete, c.entries) << c.length;
            EXPECT_EQ(log.final_status, c.final_status) << c.length;
            EXPECT_EQ(log.final_message, c.message) << c.length;
            if (complete >= 2) { EXPECT_EQ(log.entries[1].path, "b-from-pax"); }
            if (complete >= 3) { EXPECT_EQ(log.entries[2].path, std::string(150, 'c')); }
        }
    }
}

struct bad_header_case {
    const char *what;
    std::string archive;
    const char *message;
};

// Sizes that are negative, too large or beyond the input. All of them must end in a fatal error
// after the first member has come through whole, unlike a bad checksum, which can be retried.
TEST(TarDamage, HostileSizesAndLengths) {
    // Writes the size field as raw bytes at offset 124, so that encodings and signs can be stored
    // that a length taken from real data would not give.
    const auto with_size = [](const std::string &raw) {
        header h = file_header("x");
        h.patches.push_back({124, raw});
        return h.bytes();
    };
    // The same for a long-name header, whose body has to be held in memory. Its size is bounded at
    // 1 MiB, and 2000000 is above that. The refusal must come from the size alone, as no such body
    // is there.
    const auto long_name_of_size = [](const std::string &raw) {
        header h = gnu_header();
        h.name = "././@LongLink";
        h.type = 'L';
        h.patches.push_back({124, raw});
        return h.bytes();
    };
    const bad_header_case cases[] = {
        {"negative octal size", with_size("-0000000001\0"s), "Negative size in tar header"},
        {"negative base-256 size", with_size(std::string(12, '\xff')), "Negative size in tar header"},
        {"base-256 size beyond 64 bits", with_size("\x80" + std::string(11, '\xff')), "Truncated tar archive"},
        {"size beyond the file", with_size(octal(1 << 20, 11)), "Truncated tar archive"},
        {"negative pax size", pax_member(pax_record("size", "-5")) + ustar_file("x", ""),
         "Negative size in pax header"},
        {"pax size beyond the file", pax_member(pax_record("size", "4611686018427387904")) + ustar_file("x", "abc"),
         "Truncated tar archive"},
        {"long name over 1 MiB", long_name_of_size(octal(2000000, 11)), "Special header too large"},
        {"negative long name size", long_name_of_size(std::string(12, '\xff')), "Special header too large"},
    };
    for (const auto &c : cases) {
        // The 4096 trailing bytes give the reader something to read after the header, so a wrong
        // size meets real input. They are far fewer than the large sizes claim, hence the
        // truncation messages.
        const read_log log = read_memory(ustar_file("first", "1") + c.archive + std::string(4096, 'z'));
        ASSERT_GE(log.entries.size(), 1u) << c.what;
        EXPECT_EQ(log.entries[0].path, "first") << c.what;
        EXPECT_EQ(log.entries[0].flat(), "1") << c.what;
        EXPECT_EQ(log.final_status, ARCHIVE_FATAL) << c.what;
        EXPECT_EQ(log.final_message, c.message) << c.what;
    }
}

// Takes the path on which the caller does not read an entry's data. The third call then has to
// skip 1 << 20 = 1048576 bytes, and the 5 bytes of "short" are all there is. The message is the
// one for skipping, different from the one that reading the data gives.
TEST(TarDamage, SkippingPastTheEndIsFatal) {
    header h = file_header("x");
    h.size = octal(1 << 20, 11);
    memory_source source{ustar_file("first", "1") + h.bytes() + "short", 10240};
    struct archive *a = archive_read_new();
    archive_read_support_format_tar(a);
    ASSERT_EQ(open_memory(a, source), ARCHIVE_OK);
    struct archive_entry *e = nullptr;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a), "Truncated input file (needed 1048576 bytes, only 5 available)");
    archive_read_finish(a);
}

// ---------------------------------------------------------------------------------------------
// Archives made by independent writers

bool shell(const std::string &command) { return std::system(command.c_str()) == 0; }

using test_kit::slurp;
using test_kit::spit;

// Lists an archive the way Python's tarfile sees it, one member a line, text fields in hex; the
// data of every regular member up to 4 MiB goes to <dir>/<index>.
constexpr const char *python_lister = R"PY(
import decimal, sys, tarfile
def hx(s):
    return s.encode('utf-8', 'surrogateescape').hex() if s else '-'
archive, datadir = sys.argv[1], sys.argv[2]
with tarfile.open(archive, encoding='utf-8') as t:
    for i, m in enumerate(t):
        if m.type == b'V':
            continue
        text = m.pax_headers.get('mtime')
        d = decimal.Decimal(text) if text is not None else decimal.Decimal(int(m.mtime))
        sec = int(d.to_integral_value(rounding=decimal.ROUND_FLOOR))
        ns = int((d - sec) * 1000000000)
        data = '-'
        if m.isreg() and m.size <= 4 << 20:
            with open('%s/%d' % (datadir, i), 'wb') as out:
                out.write(t.extractfile(m).read())
            data = str(i)
        print('\t'.join([hx(m.name), m.type.hex() or '-', str(m.size), str(m.mode & 0o7777), str(m.uid),
                         str(m.gid), hx(m.uname), hx(m.gname), str(sec), str(ns), hx(m.linkname), data]))
)PY";

// One line of the Python listing. The members are filled by position, so their order has to match
// the fields that the lister prints. `type` is the type flag as two hex digits, "30" for '0', and
// `data_file` is empty when the lister wrote no data.
struct peer_member {
    std::string name, type;
    std::int64_t size, mode, uid, gid;
    std::string uname, gname;
    std::int64_t mtime;
    long mtime_ns;
    std::string linkname, data_file;
};

// Turns pairs of hex digits back into bytes, "636166" into "caf". Text travels in hex so that a
// tab or newline in a name cannot break the lines and fields of the listing. A dash stands for
// empty text, which would otherwise be an empty field.
std::string unhex(const std::string &h) {
    if (h == "-") return "";
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Runs the lister and reads its output back. The returned paths point to files inside `dir`, so
// the scratch directory has to outlive the comparison.
std::vector<peer_member> python_listing(const test_kit::scratch_dir &dir, const std::string &archive) {
    const std::string script = dir.path() + "/lister.py", data = dir.path() + "/peer-data", out = dir.path() + "/listing";
    spit(script, python_lister);
    std::filesystem::create_directories(data);
    EXPECT_TRUE(shell("LC_ALL=C.UTF-8 python3 " + script + " " + archive + " " + data + " > " + out))
        << "tarfile could not list " << archive;
    std::vector<peer_member> members;
    std::istringstream lines(slurp(out));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string x;
        while (std::getline(fields, x, '\t')) f.push_back(x);
        // Each good line has twelve fields. Anything else is reported as a failure and left out,
        // because the indexing below needs all twelve.
        if (f.size() != 12) {
            ADD_FAILURE() << "bad listing line " << line;
            continue;
        }
        // A dash for the type is taken as the NUL flag "00", and the number in the last field is
        // turned into the path of the file that holds the member's data.
        members.push_back({unhex(f[0]), f[1] == "-" ? "00" : f[1], std::stoll(f[2]), std::stoll(f[3]),
                           std::stoll(f[4]), std::stoll(f[5]), unhex(f[6]), unhex(f[7]), std::stoll(f[8]),
                           std::stol(f[9]), unhex(f[10]), f[11] == "-" ? "" : data + "/" + f[11]});
    }
    return members;
}

// Reads an archive from disk into the same kind of log as the in-memory tests. With `keep_data`
// false it visits the headers alone and the reader skips each body on the way to the next one.
// That is needed for members of several GiB, whose bytes would otherwise be collected in memory.
read_log read_file(const std::string &path, bool keep_data = true) {
    struct archive *a = archive_read_new();
    archive_read_support_format_tar(a);
    read_log log;
    if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
        log.final_status = ARCHIVE_FATAL;
        log.final_message = archive_error_string(a);
        archive_read_finish(a);
        return log;
    }
    if (keep_data) {
        log = walk(a);
    } else {
        for (;;) {
            struct archive_entry *e = nullptr;
            const int r = archive_read_next_header(a, &e);
            log.header_statuses.push_back(r);
            // A header that comes with a warning still has an entry to record. Any other status
            // ends the walk, RETRY included, and is kept as the final one.
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                log.final_status = r;
                if (r != ARCHIVE_EOF) log.final_message = archive_error_string(a);
                break;
            }
            log.entries.push_back(describe(e));
        }
        // Taken after the walk, because later headers may change the format, and before the reader
        // is released.
        log.format_name = text_or_empty(archive_format_name(a));
    }
    archive_read_finish(a);
    return log;
}

// Maps the hex type flags to entry types: "00", "30" and "37" are regular files, and so is "53",
// an old GNU sparse file. Hard links, "31", are missing because the caller compares their target
// instead. An unknown flag gives 0, which is none of the types in the table and so makes the
// comparison fail.
unsigned type_for(const std::string &tarfile_type) {
    static const std::map<std::string, unsigned> types = {
        {"00", AE_IFREG}, {"30", AE_IFREG}, {"37", AE_IFREG}, {"53", AE_IFREG}, {"32", AE_IFLNK},
        {"33", AE_IFCHR}, {"34", AE_IFBLK}, {"35", AE_IFDIR}, {"36", AE_IFIFO},
    };
    const auto it = types.find(tarfile_type);
    return it != types.end() ? it->second : 0;
}

// The reader keeps the slash at the end of a directory's name and tarfile drops it, so both sides
// are stripped before they are compared. A lone "/" is left as it is.
std::string strip_slash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Every member the peer sees, we see the same.
void expect_same_as_peer(const read_log &ours, const std::vector<peer_member> &theirs, const std::string &label) {
    EXPECT_EQ(ours.final_status, ARCHIVE_EOF) << label << ": " << ours.final_message;
    // An ASSERT, because the loop below walks both lists by one index. After a missing entry, each
    // later comparison would be off by one.
    ASSERT_EQ(ours.entries.size(), theirs.size()) << label;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        const entry_seen &e = ours.entries[i];
        const peer_member &p = theirs[i];
        const std::string where = label + " member " + std::to_string(i) + " " + p.name;
        EXPECT_NE(e.status, ARCHIVE_WARN) << where << ": " << e.message;
        EXPECT_EQ(strip_slash(e.path), strip_slash(p.name)) << where;
        // For a hard link the target is compared and not the type, as tarfile reports a link where
        // the reader reports an entry with a hard link target.
        if (p.type == "31") {
            EXPECT_EQ(e.hardlink, p.linkname) << where;
        } else {
            EXPECT_EQ(e.type, type_for(p.type)) << where << " tarfile type " << p.type;
        }
        if (p.type == "32") { EXPECT_EQ(e.symlink, p.linkname) << where; }
        EXPECT_EQ(e.size, p.size) << where;
        EXPECT_EQ(e.mode & 07777, static_cast<unsigned>(p.mode)) << where;
        EXPECT_EQ(e.uid, p.uid) << where;
        EXPECT_EQ(e.gid, p.gid) << where;
        EXPECT_EQ(e.uname, p.uname) << where;
        EXPECT_EQ(e.gname, p.gname) << where;
        EXPECT_EQ(e.mtime, p.mtime) << where;
        EXPECT_EQ(e.mtime_ns, p.mtime_ns) << where;
        // The lister writes data for regular members up to 4 MiB. For the others there is nothing
        // to compare, and the check stops at the metadata.
        if (!p.data_file.empty()) {
            EXPECT_EQ(e.data_status, ARCHIVE_EOF) << where << ": " << e.data_message;
            EXPECT_EQ(e.end_offset, p.size) << where;
            const std::string want = slurp(p.data_file);
            const std::string got = e.flat();
            EXPECT_EQ(got.size(), want.size()) << where;
            // Compared as a truth value so that a mismatch does not print the whole contents. The
            // sizes are compared just above and appear in the output when they differ.
            EXPECT_TRUE(got == want) << where << ": data differs";
        }
    }
}

// A tree with what every dialect can hold, and more for those that can hold more.
enum class tree_kind { v7, ustar, full };

// Writes a shell script and runs it, leaving a directory "t" to be archived. The kind limits the
// tree to what a format can store: v7 gets the common files, ustar also a long path, and full also
// long link targets and times outside the octal range.
void make_tree(const std::string &root, tree_kind kind) {
    const std::string t = root + "/t";
    // The common files cover the usual edges: 250 lines of 12 bytes make 3000, which needs
    // padding, "exact512" fills its block with none, and "empty" has no data block. The time of
    // file.txt is set last, and its hard link shares it.
    std::string script = "set -e; umask 022; mkdir -p " + t + "/sub/deep; cd " + t +
                         "; for i in $(seq 250); do echo 'hello world'; done > file.txt"
                         "; : > empty; head -c 512 /dev/urandom > exact512; ln -s file.txt link; ln file.txt hard"
                         "; echo deep > sub/deep/x; echo utf8 > 'caf\xc3\xa9-\xe5\x90\x8d'; chmod 751 sub"
                         "; touch -d '2020-02-29 12:34:56' file.txt";
    if (kind == tree_kind::full) {
        // A file name of 120 bytes fits no ustar name field, and a link target of 150 does not fit
        // either, so the formats need long-name members or pax records. 1960 gives a negative
        // time, and 2500 is beyond what eleven octal digits can hold.
        const std::string d(120, 'd'), n(120, 'n'), l(150, 'l');
        script += "; mkfifo fifo; mkdir " + d + "; echo long > " + d + "/" + n + "; ln -s " + l +
                  " longsym; echo old > old; touch -d '1960-05-01 12:00:00' old"
                  "; echo future > future; touch -d '2500-01-01 00:00:00' future";
    } else if (kind == tree_kind::ustar) {
        // Over 100 bytes, but every path splits into a ustar prefix and name.
        const std::string d = std::string(90, 'd') + "/" + std::string(50, 'e'), n(90, 'n');
        // The path is "t/", 90 bytes, a slash, 50 bytes, a slash and 90 bytes. Split at the last
        // slash, it has a prefix of 143 bytes and a name of 90, within the limits of 155 and 100.
        script += "; mkdir -p " + d + "; echo long > " + d + "/" + n;
    }
    spit(root + "/make-tree.sh", script);
    ASSERT_TRUE(shell("bash " + root + "/make-tree.sh")) << script;
}

struct gnu_format {
    const char *format;
    tree_kind tree;
    const char *options;
};

// GNU tar writes the same kind of tree in five formats, and the reader must agree with tarfile on
// each. The listing comes from a second implementation, so an error would have to be shared by
// both to go unnoticed.
TEST(TarPeers, GnuTarEveryFormat) {
    REQUIRE_PEER("tar", "python3");
    // The owner ids of 3000000 and 3000001 are above 2097151, the largest number in seven octal
    // digits. They are used with the formats that have another way to store them, and v7 and ustar
    // keep the ordinary owner.
    const gnu_format formats[] = {
        {"v7", tree_kind::v7, ""},
        {"ustar", tree_kind::ustar, ""},
        {"oldgnu", tree_kind::full, "--owner=bigowner:3000000 --group=biggroup:3000001"},
        {"gnu", tree_kind::full, "--owner=bigowner:3000000 --group=biggroup:3000001"},
        {"posix", tree_kind::full, "--owner=bigowner:3000000 --group=biggroup:3000001"},
    };
    for (const auto &f : formats) {
        test_kit::scratch_dir dir;
        make_tree(dir.path(), f.tree);
        const std::string archive = dir.path() + "/out.tar";
        const std::string command = "cd " + dir.path() + " && LC_ALL=C.UTF-8 tar --format=" + f.format + " " +
                                    f.options + " -cf " + archive + " t 2>" + dir.path() + "/tar.err";
        ASSERT_TRUE(shell(command)) << command << "\n" << slurp(dir.path() + "/tar.err");
        const read_log ours = read_file(archive);
        expect_same_as_peer(ours, python_listing(dir, archive), f.format);
        // Five formats give four names: "gnu" and "oldgnu" share the GNU one.
        EXPECT_EQ(ours.format_name, std::string(f.format) == "posix"   ? "POSIX pax interchange format"
                                    : std::string(f.format) == "ustar" ? "POSIX ustar format"
                                    : std::string(f.format) == "v7"    ? "tar (non-POSIX)"
                                                                       : "GNU tar format")
            << f.format;
    }
}

// A 9 GiB file with data at a few places; never more than a few blocks of it are on disk.
constexpr std::int64_t big_size = 9LL << 30;
// The offsets are chosen for their size: the start, one mebibyte, five gibibytes, which needs more
// than 32 bits, and the last four bytes. The final island ends exactly at the end of the file, so
// this file has no trailing hole.
const std::vector<std::pair<std::int64_t, std::string>> big_islands = {
    {0, "start of the file"}, {1 << 20, "one mebibyte in"}, {5LL << 30, "five gibibytes in"},
    {big_size - 4, "tail"}};

void make_sparse_tree(const std::string &root) {
    const std::string t = root + "/t";
    std::filesystem::create_directories(t);
    {
        const int fd = ::open((t + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without writing anything, so the whole file starts as one hole and the
        // writes below fill in the islands.
        ASSERT_EQ(::ftruncate(fd, big_size), 0);
        for (const auto &[offset, text] : big_islands)
            ASSERT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    {
        // Many small islands: enough stretches to need old-GNU extension blocks.
        const int fd = ::open((t + "/holes").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The last island starts at 39 * 65536 + 100 and the file goes on to 40 * 65536 + 1000, so
        // this file does end in a hole, unlike "big".
        ASSERT_EQ(::ftruncate(fd, 40 * 65536 + 1000), 0);
        for (int i = 0; i < 40; ++i) {
            const std::string text = "island " + std::to_string(i);
            ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(i) * 65536 + 100),
                      static_cast<ssize_t>(text.size()));
        }
        ::close(fd);
    }
    spit(t + "/plain", "not sparse at all\n");
}

// What was handed out for the big file matches the file at each offset, and covers every island.
void expect_big_file(const entry_seen &e, const std::string &source, const std::string &label) {
    // Works on the blocks as they were handed out and does not rebuild the file, since a flat copy
    // would need 9 GiB of memory.
    EXPECT_EQ(e.size, big_size) << label;
    EXPECT_EQ(e.end_offset, big_size) << label;
    const int fd = ::open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::int64_t last_end = 0;
    // Each block must start at or after the end of the one before, and its bytes must equal the
    // source file at that offset. The test does not ask for particular block boundaries, because
    // the writer decides how much zero space around an island it stores.
    for (const auto &b : e.blocks) {
        EXPECT_GE(b.offset, last_end) << label << ": blocks out of order";
        last_end = b.offset + static_cast<std::int64_t>(b.bytes.size());
        std::string on_disk(b.bytes.size(), '\0');
        ASSERT_EQ(::pread(fd, on_disk.data(), on_disk.size(), b.offset), static_cast<ssize_t>(on_disk.size()));
        EXPECT_TRUE(on_disk == b.bytes) << label << ": bytes differ at " << b.offset;
    }
    ::close(fd);
    for (const auto &[offset, text] : big_islands) {
        // Matching bytes alone would also hold for a reader that handed out too little. So each
        // island has to lie wholly inside one of the blocks.
        bool covered = false;
        for (const auto &b : e.blocks)
            covered = covered || (b.offset <= offset &&
                                  offset + static_cast<std::int64_t>(text.size()) <=
                                      b.offset + static_cast<std::int64_t>(b.bytes.size()));
        EXPECT_TRUE(covered) << label << ": island at " << offset << " never handed out";
    }
}

// One tree archived in five ways, with the same checks for each. "big" is too large for the lister
// to write out and is checked against the source file, while "holes", 2622440 bytes long, is below
// 4 MiB and is compared with tarfile's data.
TEST(TarPeers, GnuTarSparseEveryVersion) {
    REQUIRE_PEER("tar", "python3");
    test_kit::scratch_dir dir;
    make_sparse_tree(dir.path());
    const std::pair<const char *, const char *> variants[] = {
        {"posix 0.0", "--format=posix --sparse-version=0.0"},
        {"posix 0.1", "--format=posix --sparse-version=0.1"},
        {"posix 1.0", "--format=posix --sparse-version=1.0"},
        {"gnu", "--format=gnu"},
        {"oldgnu", "--format=oldgnu"},
    };
    for (const auto &[label, options] : variants) {
        const std::string archive = dir.path() + "/sparse.tar";
        const std::string command =
            "cd " + dir.path() + " && tar --sparse " + options + " -cf " + archive + " t 2>" + dir.path() + "/tar.err";
        ASSERT_TRUE(shell(command)) << command << "\n" << slurp(dir.path() + "/tar.err");
        // If the holes had been stored as zeros, the archive would have gigabytes of them.
        // Stopping here keeps the test from reading all that and shows that the sparse path is
        // really being tried.
        ASSERT_LT(std::filesystem::file_size(archive), 1u << 20) << label << ": the archive should stay small";
        const read_log ours = read_file(archive);
        // tarfile would read all of the big file to extract it; it only gives the listing here.
        const std::vector<peer_member> theirs = python_listing(dir, archive);
        expect_same_as_peer(ours, theirs, label);
        bool seen_big = false;
        for (const auto &e : ours.entries)
            if (e.path == "t/big") {
                seen_big = true;
                expect_big_file(e, dir.path() + "/t/big", label);
            }
        EXPECT_TRUE(seen_big) << label;
    }
}

// The text has 28890 bytes and a volume takes 20 KiB, so "t/f" has to be split. The first volume
// ends in the middle of it, and the second goes on with a type 'M' member. The label is not listed
// in either.
TEST(TarPeers, GnuTarMultiVolume) {
    REQUIRE_PEER("tar");
    test_kit::scratch_dir dir;
    std::filesystem::create_directories(dir.path() + "/t");
    std::string content;
    for (int i = 0; i < 3000; ++i) content += "line " + std::to_string(i) + "\n";
    spit(dir.path() + "/t/f", content);
    const std::string command = "cd " + dir.path() + " && tar -c -M -L 20 --format=gnu -V label -f v1.tar -f v2.tar t "
                                "2>" + dir.path() + "/tar.err";
    ASSERT_TRUE(shell(command)) << slurp(dir.path() + "/tar.err");

    // The first volume stops inside the file: what is there is delivered, then the cut is fatal.
    const read_log first = read_file(dir.path() + "/v1.tar");
    // The directory "t" and the file. The entry still reports the size of the whole file, although
    // part of it lies in the other volume.
    ASSERT_EQ(first.entries.size(), 2u) << first.final_message;
    EXPECT_EQ(first.entries[1].path, "t/f");
    EXPECT_EQ(first.entries[1].size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(first.final_status, ARCHIVE_FATAL);
    EXPECT_EQ(first.final_message, "Truncated tar archive");
    // Where the split falls is up to tar, so the head is compared with as much of the content as
    // arrived.
    const std::string head = first.entries[1].flat();
    EXPECT_EQ(head, content.substr(0, head.size()));

    // The second begins with its label and the rest of the file.
    const read_log second = read_file(dir.path() + "/v2.tar");
    ASSERT_EQ(second.entries.size(), 1u) << second.final_message;
    EXPECT_EQ(second.entries[0].path, "t/f");
    // The second part must report just its own length. Together the parts have to give the whole
    // content with no gap and no overlap, which the sum and the comparison with the end of the
    // text establish.
    const std::string tail = second.entries[0].flat();
    EXPECT_EQ(static_cast<std::int64_t>(tail.size()), second.entries[0].size);
    EXPECT_EQ(head.size() + tail.size(), content.size());
    EXPECT_EQ(tail, content.substr(content.size() - tail.size()));

    // A labelled archive with no members.
    ASSERT_TRUE(shell("cd " + dir.path() + " && tar -c -V label -f empty.tar --files-from /dev/null"));
    const read_log empty = read_file(dir.path() + "/empty.tar");
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_EQ(empty.final_status, ARCHIVE_EOF) << empty.final_message;
}

// Writes one set of members through tarfile in the format named on the command line. What ustar
// cannot hold, such as long names, large ids and times outside the octal range, is added for the
// other two. Fractional times are added for pax alone, which stores times as text, one of them
// before 1970.
constexpr const char *python_writer = R"PY(
import io, sys, tarfile
out, fmt = sys.argv[1], sys.argv[2]
F = {'ustar': tarfile.USTAR_FORMAT, 'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}[fmt]
full = fmt != 'ustar'
kw = {'pax_headers': {'comment': 'global header for the reader test'}} if fmt == 'pax' else {}
with tarfile.open(out, 'w', format=F, encoding='utf-8', **kw) as t:
    def add(name, type=tarfile.REGTYPE, data=b'', **attrs):
        ti = tarfile.TarInfo(name)
        ti.type, ti.size, ti.mtime, ti.mode = type, len(data), 1700000000, 0o644
        ti.uid, ti.gid, ti.uname, ti.gname = 1000, 1001, 'alice', 'staff'
        for k, v in attrs.items():
            setattr(ti, k, v)
        t.addfile(ti, io.BytesIO(data) if data else None)
    add('p', tarfile.DIRTYPE, mode=0o755)
    add('p/a.txt', data=b'alpha\n' * 300)
    add('p/empty')
    add('p/sym', tarfile.SYMTYPE, linkname='a.txt')
    add('p/hard', tarfile.LNKTYPE, linkname='p/a.txt')
    add('p/' + 'd' * 120 + '/' + 'n' * 90, data=b'split between prefix and name')
    add('p/caf\u00e9-\u540d', data=b'utf8')
    add('p/fifo', tarfile.FIFOTYPE)
    add('p/chr', tarfile.CHRTYPE, devmajor=5, devminor=1)
    if full:
        add('p/' + 'x' * 200, data=b'longer than any header field')
        add('p/longsym', tarfile.SYMTYPE, linkname='t' * 150)
        add('p/bigid', data=b'id', uid=3000000, gid=3000001)
        add('p/old', data=b'old', mtime=-100000000)
        add('p/future', data=b'future', mtime=20000000000)
    if fmt == 'pax':
        add('p/frac-before-epoch', data=b'f', mtime=-1.5)
        add('p/frac', data=b'g', mtime=1234567890.25)
        add('p/wide-\u00fcml\u00e4ut', tarfile.SYMTYPE, linkname='t\u00e4rget')
)PY";

// Here tarfile is both the writer and the one to compare with, so the expected values follow from
// what it reads back from its own archive.
TEST(TarPeers, PythonTarfileEveryFormat) {
    REQUIRE_PEER("python3");
    for (const char *format : {"ustar", "gnu", "pax"}) {
        test_kit::scratch_dir dir;
        const std::string script = dir.path() + "/writer.py", archive = dir.path() + "/out.tar";
        spit(script, python_writer);
        ASSERT_TRUE(shell("LC_ALL=C.UTF-8 python3 " + script + " " + archive + " " + format)) << format;
        const read_log ours = read_file(archive);
        expect_same_as_peer(ours, python_listing(dir, archive), format);
        // Device numbers are not part of the listing, so they are checked here against the 5 and 1
        // that the script gives to "p/chr".
        for (const auto &e : ours.entries)
            if (e.path == "p/chr") {
                EXPECT_EQ(e.rdevmajor, 5) << format;
                EXPECT_EQ(e.rdevminor, 1) << format;
            }
    }
}

// Members over 8 GiB: the size goes to base-256 (GNU) or to a pax "size" record with 0 in the
// header.  The archive itself is made sparse on disk: the member's data is a hole.
constexpr const char *python_big_writer = R"PY(
import os, sys, tarfile
out, fmt = sys.argv[1], sys.argv[2]
F = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}[fmt]
size = 9 << 30
big = tarfile.TarInfo('huge.bin')
big.size, big.mtime, big.mode = size, 1700000000, 0o600
small = tarfile.TarInfo('after.txt')
small.size, small.mtime = 5, 1700000001
with open(out, 'wb') as f:
    f.write(big.tobuf(F, 'utf-8', 'surrogateescape'))
    f.seek(size + (-size % 512), os.SEEK_CUR)
    f.write(small.tobuf(F, 'utf-8', 'surrogateescape'))
    f.write(b'after'.ljust(512, b'\0'))
    f.write(b'\0' * 1024)
)PY";

// Two members are enough: a huge one, and a small one that is found just when the full size was
// skipped. The fields are compared by hand because the shared comparison also expects the data of
// "after.txt", and no data is read here.
TEST(TarPeers, PythonTarfileMembersOver8GiB) {
    REQUIRE_PEER("python3");
    for (const char *format : {"gnu", "pax"}) {
        test_kit::scratch_dir dir;
        const std::string script = dir.path() + "/writer.py", archive = dir.path() + "/big.tar";
        spit(script, python_big_writer);
        ASSERT_TRUE(shell("python3 " + script + " " + archive + " " + format)) << format;
        // Reads the headers alone. Keeping the data would put 9 GiB of zeros into memory.
        const read_log ours = read_file(archive, false);
        const std::vector<peer_member> theirs = python_listing(dir, archive);
        ASSERT_EQ(ours.entries.size(), 2u) << format << ": " << ours.final_message;
        ASSERT_EQ(theirs.size(), 2u) << format;
        EXPECT_EQ(ours.final_status, ARCHIVE_EOF) << format << ": " << ours.final_message;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(ours.entries[i].path, theirs[i].name) << format;
            EXPECT_EQ(ours.entries[i].size, theirs[i].size) << format;
            EXPECT_EQ(ours.entries[i].mtime, theirs[i].mtime) << format;
            EXPECT_EQ(ours.entries[i].mode & 07777, static_cast<unsigned>(theirs[i].mode)) << format;
        }
        // Compared with the known size as well, so the check does not rest on tarfile alone. 9 GiB
        // is above the 8 GiB limit of eleven octal digits.
        EXPECT_EQ(ours.entries[0].size, big_size) << format;
    }
}

}  // namespace
