// The ar writers: member headers byte by byte in both dialects, refusals that must leave the
// archive sound, and archives read back by our reader and by binutils ar.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "format_writer_util.h"
#include "read_test_util.h"
#include "test_kit.h"

namespace {

using namespace std::string_literals;
using writer_test::member;
using writer_test::write_members;
using writer_test::written;

// Runs lists of members through the two ar writers and compares the output byte for byte with
// headers assembled here, then gives it to our reader and to binutils. write_members returns the
// archive bytes together with a step for each member, holding the statuses and messages of its
// header, data and finish. Most tests look at both, because a refusal or a warning must be
// reported and must also leave the bytes in order. The helpers below set the fixed field layout,
// and tests add the data and padding themselves.
std::string pad(std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
}

const std::string global = "!<arch>\n";

// Size is text here, so a test states the exact digits it expects. The time, uid and gid are the
// values that must appear for a member whose test sets none of them; if the member defaults
// change, these have to change too.
std::string header(const std::string &name, const std::string &size, const std::string &mode = "100644") {
    return pad(name, 16) + pad("1234567890", 12) + pad("1000", 6) + pad("100", 6) + pad(mode, 8) + pad(size, 10) +
           "`\n";
}

member file(const std::string &path, const std::string &data) { return member{.path = path, .data = data}; }

TEST(ArWriter, GnuHeadersAndPadding) {
    // The table has to come before the member that needs it, because the writer looks the long
    // name up there and stores its offset. The name stands at the very start, so its header reads
    // "/0".
    const std::string table = "averyveryverylongname.o/\n";
    const written w = write_members(archive_write_set_format_ar_svr4,
                                    {file("dir/short.o", "abc"), file("//", table), file("averyveryverylongname.o", "long"),
                                     member{.path = "/", .data = "syms"}});
    for (const auto &s : w.steps) EXPECT_EQ(s.header, ARCHIVE_OK) << s.header_message;
    // The directory part is dropped and a slash closes the name, so "dir/short.o" becomes
    // "short.o/". In the table's header the name, time, ids and mode take 16 + 12 + 6 + 6 + 8 = 48
    // bytes, blank after the "//". Members of 3 and 25 bytes get a newline; those of 4 do not.
    const std::string want = global + header("short.o/", "3") + "abc\n" +
                             pad("//", 48) + pad("25", 10) + "`\n" + table + "\n" +  // only its size is filled
                             header("/0", "4") + "long" + header("/", "4") + "syms";
    EXPECT_EQ(w.bytes, want);
    EXPECT_EQ(w.close, ARCHIVE_OK);
}

TEST(ArWriter, BsdHeaders) {
    const written w = write_members(archive_write_set_format_ar_bsd,
                                    {file("name with space.o", "data"), file("sixteen_bytes.oo", "x"),
                                     file("seventeen_bytes.o", ""), member{.path = "__.SYMDEF", .data = "s"}});
    for (const auto &s : w.steps) EXPECT_EQ(s.header, ARCHIVE_OK) << s.header_message;
    // A name goes in front of the data when it has a space or more than 16 bytes. "name with
    // space.o" has 17 bytes, so the size is 17 + 4 = 21, which is odd and needs a newline.
    // "sixteen_bytes.oo" fills the field exactly and stays in the header. The empty member still
    // has size 17, all of it name.
    const std::string want = global + header("#1/17", "21") + "name with space.o" + "data" + "\n" +
                             header("sixteen_bytes.oo", "1") + "x\n" + header("#1/17", "17") + "seventeen_bytes.o" +
                             "\n" + header("__.SYMDEF", "1") + "s\n";
    EXPECT_EQ(w.bytes, want);
}

// A refused member writes nothing, and the newline owed by the odd member before it is written
// once: the archive is byte for byte the one written without the refused member.
TEST(ArWriter, RefusedMembersLeaveTheArchiveSound) {
    struct refusal_case {
        writer_test::setter_fn setter;
        std::vector<member> before;  // after the odd-sized member
        member refused;
        const char *message;
    };
    const std::string table = "a_name_over_fifteen.o/\n";
    // Several cases sit right at a limit. "sixteen_bytes.oo" would need 17 bytes with its closing
    // slash, so the GNU form wants a table. "name_over_fifteen.o" is the tail of a table entry,
    // and a match inside an entry must not count. The ids have seven digits for a field of six,
    // and the huge size has eleven for a field of ten.
    const refusal_case cases[] = {
        {archive_write_set_format_ar_svr4, {}, file("", "x"), "Invalid filename"},
        {archive_write_set_format_ar_svr4, {}, file("dir/", "x"), "Invalid filename"},
        {archive_write_set_format_ar_svr4, {}, file("sixteen_bytes.oo", "x"), "Can't find string table"},
        {archive_write_set_format_ar_svr4, {file("//", table)}, file("not_in_the_table.o", "x"), "Invalid string table"},
        {archive_write_set_format_ar_svr4, {file("//", table)}, file("name_over_fifteen.o", "x"), "Invalid string table"},
        {archive_write_set_format_ar_svr4, {}, member{.path = "dir", .type = AE_IFDIR},
         "Regular file required for non-pseudo member"},
        {archive_write_set_format_ar_bsd, {}, member{.path = "link", .type = AE_IFLNK, .symlink = "odd.o"},
         "Regular file required for non-pseudo member"},
        {archive_write_set_format_ar_bsd, {}, member{.path = "big_uid", .uid = 1000000}, "Numeric user ID too large"},
        {archive_write_set_format_ar_bsd, {}, member{.path = "big_gid", .gid = 1000000}, "Numeric group ID too large"},
        {archive_write_set_format_ar_bsd, {}, member{.path = "old", .mtime = -5}, "File modification time too large"},
        {archive_write_set_format_ar_bsd, {}, member{.path = "huge", .size = 10000000000}, "File size out of range"},
    };
    for (const auto &c : cases) {
        // Both lists open with a 3-byte member, so a newline is still owed when the refused member
        // arrives. Writing it twice, or losing it, would make the two archives differ.
        std::vector<member> with{file("odd.o", "abc")}, without{file("odd.o", "abc")};
        with.insert(with.end(), c.before.begin(), c.before.end());
        without.insert(without.end(), c.before.begin(), c.before.end());
        with.push_back(c.refused);
        with.push_back(file("next.o", "xy"));
        without.push_back(file("next.o", "xy"));
        const written w = write_members(c.setter, with);
        const written want = write_members(c.setter, without);
        // One more member is added after the refused one, which puts the refused step second from
        // the end.
        const auto &refused = w.steps[w.steps.size() - 2];
        EXPECT_EQ(refused.header, ARCHIVE_FAILED) << c.message;
        EXPECT_EQ(refused.header_message, c.message);
        EXPECT_EQ(w.bytes, want.bytes) << c.message;
        // ARCHIVE_FAILED concerns a single member: the writer stays usable and accepts the next
        // one.
        EXPECT_EQ(w.steps.back().header, ARCHIVE_OK) << c.message;
    }
}

TEST(ArWriter, ShortDataIsFilledAndReported) {
    const written w = write_members(archive_write_set_format_ar_svr4,
                                    {member{.path = "short.o", .data = "ab", .size = 5}, file("next.o", "n")});
    // The header has already promised 5 bytes when the data stops after 2, so the gap can only be
    // closed with filler. The warning comes when the entry is finished.
    EXPECT_EQ(w.steps[0].finish, ARCHIVE_WARN);
    EXPECT_EQ(w.steps[0].finish_message, "Entry remaining bytes larger than 0");
    // Three NULs bring the data up to 5 bytes, and the newline then follows from that odd
    // announced size, not from the 2 bytes supplied. The next header therefore stands where a
    // reader looks for it.
    EXPECT_EQ(w.bytes, global + header("short.o/", "5") + "ab\0\0\0\n"s + header("next.o/", "1") + "n\n");
    // Data beyond the announced size is cut off.
    const written over = write_members(archive_write_set_format_ar_bsd, {member{.path = "a", .data = "abcd", .size = 2}});
    ASSERT_EQ(over.steps[0].data.size(), 1u);
    // The write reports the 2 bytes it took, not the 4 it was offered. Size 2 is even, so no
    // padding follows.
    EXPECT_EQ(over.steps[0].data[0], 2);
    EXPECT_EQ(over.bytes, global + header("a", "2") + "ab");
}

TEST(ArWriter, EmptyArchiveAndSelection) {
    // The global header is written even when no member ever arrives; without it the output would
    // be zero bytes long and not an ar archive.
    EXPECT_EQ(write_members(archive_write_set_format_ar_bsd, {}).bytes, global);
    EXPECT_EQ(write_members(archive_write_set_format_ar_svr4, {}).bytes, global);
    struct name_case {
        const char *name;
        int code;
        const char *format_name;
    };
    // Four names lead to two formats, and plain "ar" means the BSD one. A fresh handle for each
    // name keeps an earlier choice from showing through.
    for (const auto &c : {name_case{"ar", ARCHIVE_FORMAT_AR_BSD, "ar (BSD)"}, name_case{"arbsd", ARCHIVE_FORMAT_AR_BSD, "ar (BSD)"},
                          name_case{"argnu", ARCHIVE_FORMAT_AR_GNU, "ar (GNU/SVR4)"},
                          name_case{"arsvr4", ARCHIVE_FORMAT_AR_GNU, "ar (GNU/SVR4)"}}) {
        writefakes::handle h;
        ASSERT_EQ(archive_write_set_format_by_name(h.a, c.name), ARCHIVE_OK) << c.name;
        EXPECT_EQ(archive_format(h.a), c.code) << c.name;
        EXPECT_STREQ(archive_format_name(h.a), c.format_name) << c.name;
    }
    writefakes::handle h;
    EXPECT_EQ(archive_write_set_format(h.a, ARCHIVE_FORMAT_AR_BSD), ARCHIVE_FATAL);  // by name only
}

TEST(ArWriter, ReadsBackThroughOurReader) {
    // The three names take different routes: one loses its directory, one moves in front of the
    // data because of its spaces, and one does so because its 26 bytes exceed 16.
    const std::vector<member> members{file("dir/odd.o", "abc"), file("name with space.o", "data"),
                                      file("a_long_name_for_bsd_form.o", std::string(1000, 'z'))};
    const written w = write_members(archive_write_set_format_ar_bsd, members);
    // A block size of 7 splits headers and the names stored in front of the data, so this also
    // tests how the reader joins them.
    const auto log = read_test::read_memory(archive_read_support_format_ar, w.bytes, 7);
    ASSERT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    ASSERT_EQ(log.entries.size(), 3u);
    EXPECT_EQ(log.entries[0].path, "odd.o");
    EXPECT_EQ(log.entries[1].path, "name with space.o");
    EXPECT_EQ(log.entries[2].path, "a_long_name_for_bsd_form.o");
    for (std::size_t i = 0; i < 3; ++i) {
        // Contents are compared with the input list, but the paths above are spelled out, since
        // "dir/odd.o" comes back as "odd.o".
        EXPECT_EQ(log.entries[i].flat(), members[i].data);
        EXPECT_EQ(log.entries[i].mode, 0100644u);
        EXPECT_EQ(log.entries[i].uid, 1000);
        EXPECT_EQ(log.entries[i].mtime, 1234567890);
    }
}

// binutils ar lists and extracts what both writers produce, long names included.
TEST(ArWriter, BinutilsReadsBothDialects) {
    REQUIRE_PEER("ar");
    const std::string table = "a_name_over_fifteen_bytes.o/\n";
    struct dialect {
        writer_test::setter_fn setter;
        std::vector<member> members;
    };
    const dialect dialects[] = {
        {archive_write_set_format_ar_svr4,
         // binutils looks for the string table only before the first ordinary member
         {file("//", table), file("odd.o", "abc"), file("a_name_over_fifteen_bytes.o", "long\n")}},
        {archive_write_set_format_ar_bsd, {file("odd.o", "abc"), file("a_name_over_fifteen_bytes.o", "long\n")}},
    };
    for (const auto &d : dialects) {
        test_kit::scratch_dir dir("ar-writer");
        // The directory lives for one pass of the loop, so files of the first dialect cannot stand
        // in for those of the second.
        test_kit::spit(dir / "lib.a", write_members(d.setter, d.members).bytes);
        // Extraction runs in its own subdirectory, so what is checked there can only have come out
        // of the archive.
        const std::string cmd = "cd '" + dir.path() + "' && ar t lib.a > listing && mkdir x && cd x && ar x ../lib.a";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // One listing serves both dialects because ar does not show the string table as a member.
        EXPECT_EQ(test_kit::slurp(dir / "listing"), "odd.o\na_name_over_fifteen_bytes.o\n");
        EXPECT_EQ(test_kit::slurp(dir / "x/odd.o"), "abc");
        // This content is 5 bytes long and ends in a newline, and the writer adds another as
        // padding. Getting back a single newline shows that the size field, and not the padding,
        // decides where the data ends.
        EXPECT_EQ(test_kit::slurp(dir / "x/a_name_over_fifteen_bytes.o"), "long\n");
    }
}

}  // namespace
