// The odc and newc writers: the bytes of each field, padding, synthetic inode numbers, the
// values they cannot hold, the trailer, and what our reader makes of their output.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read_fakes.h"
#include "test_kit.h"
#include "write_fakes.h"

namespace {

using namespace std::string_literals;

using setter_fn = int (*)(struct archive *) noexcept;

// One archive entry as write_members hands it to the writer. The defaults make an empty regular
// file, mode 0644, owned by 1000:100, so a test spells out just the values it is about. The tests
// fill it with designated initializers, which C++ accepts only in declaration order: moving a
// field here can stop them compiling.
struct member {
    std::string path{};
    std::string data{};
    unsigned mode = 0100644;
    std::int64_t ino = 1;
    unsigned nlink = 1;
    std::string symlink{};
    std::int64_t uid = 1000, gid = 100;
    // Any negative value selects the data's length. A value that differs from it lets a test
    // announce a size without supplying that many bytes, as the zero-fill and too-large cases do.
    std::int64_t size = -1;  // -1: the data's length
    dev_t rdev = 0;
    std::string hardlink{};
};

// What one run of the writer produced. header_status and header_message get one element per
// member, refused ones included, so index i in them belongs to members[i]; bytes holds just what
// the writer let through.
struct written {
    std::string bytes;
    std::vector<int> header_status;
    std::vector<std::string> header_message;
    int close_status = ARCHIVE_OK;
};

// Runs a whole archive through a writer into memory: choose the format, open, then header and data
// for each member, then close. A failing header does not stop the loop, which is how the tests see
// whether entries after a refused one are still accepted. The statuses are recorded rather than
// checked, because some callers expect warnings or failures.
written write_members(setter_fn setter, const std::vector<member> &members) {
    writefakes::handle h;
    writefakes::memory_client client;
    written out;
    EXPECT_EQ(setter(h.a), ARCHIVE_OK);
    archive_write_set_bytes_per_block(h.a, 0);  // unblocked: exactly the format's bytes
    EXPECT_EQ(archive_write_open(h.a, &client, writefakes::memory_open, writefakes::memory_write,
                                 writefakes::memory_close),
              ARCHIVE_OK);
    for (const member &m : members) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        archive_entry_set_mode(e, m.mode);
        archive_entry_set_ino64(e, m.ino);
        archive_entry_set_nlink(e, m.nlink);
        archive_entry_set_uid(e, m.uid);
        archive_entry_set_gid(e, m.gid);
        archive_entry_set_mtime(e, 1600000000, 0);
        archive_entry_set_size(e, m.size >= 0 ? m.size : static_cast<std::int64_t>(m.data.size()));
        archive_entry_set_rdev(e, m.rdev);
        // An empty string means "no link" in member, so the setter is not called at all and an
        // ordinary file reaches the writer without any link text.
        if (!m.symlink.empty()) archive_entry_set_symlink(e, m.symlink.c_str());
        if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
        out.header_status.push_back(archive_write_header(h.a, e));
        // Read directly after the header call, so that the message belongs to this member. The
        // null check is needed because building a std::string from a null pointer is undefined; no
        // message becomes "".
        out.header_message.push_back(archive_error_string(h.a) ? archive_error_string(h.a) : "");
        // Offered even if the header was refused. The over-long name in the size test comes with
        // the byte "m", and the archive must still read as if neither its header nor that byte had
        // been sent.
        if (!m.data.empty()) archive_write_data(h.a, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    out.close_status = archive_write_close(h.a);
    // Copied after the close, so that the trailer the tests look for is included.
    out.bytes = client.bytes;
    return out;
}

// Cuts one header field out of the archive: at is where the entry's header starts, offset the
// field's place within that header. For an odc header at byte 78, the inode is field(bytes, 78,
// 12, 6), bytes 90 to 95. A start beyond the end makes substr throw, while a field cut off by the
// end comes back short and fails the comparison.
std::string field(const std::string &bytes, std::size_t at, std::size_t offset, std::size_t width) {
    return bytes.substr(at + offset, width);
}

// ---- odc ----

TEST(CpioOdcWriter, FieldsNameDataAndTrailerAreWhereReadersLook) {
    const written w = write_members(archive_write_set_format_cpio, {{.path = "a", .data = "hello", .ino = 555}});
    ASSERT_EQ(w.header_status[0], ARCHIVE_OK);
    // Numbers are octal text: uid 1000 is 001750, gid 100 is 000144, and namesize 2 counts "a" and
    // its NUL. Inode 555 does not appear, since the writer numbers files itself from 1. The s
    // suffix covers the whole run of joined literals and keeps the embedded NUL, at which a plain
    // C string would end.
    const std::string want =
        "070707" "000000" "000001" "100644"   // magic dev ino mode
        "001750" "000144" "000001" "000000"   // uid gid nlink rdev
        "13727410000" "000002" "00000000005"  // mtime namesize filesize
        "a\0" "hello"s;
    // Must hold before the trailer is compared, because substr(want.size()) throws on a shorter
    // archive.
    ASSERT_GE(w.bytes.size(), want.size());
    EXPECT_EQ(w.bytes.substr(0, want.size()), want);
    // The trailer: zero fields, namesize 11, and nothing after the name.
    const std::string trailer =
        "070707" "000000" "000000" "000000" "000000" "000000" "000001" "000000"
        "00000000000" "000013" "00000000000" "TRAILER!!!\0"s;
    EXPECT_EQ(w.bytes.substr(want.size()), trailer);
    EXPECT_EQ(w.close_status, ARCHIVE_OK);
}

// Only a link count above 1 makes names share a number. Here a and c both carry inode 9000 but
// have nlink 1, so they become 1 and 3; l1 and l2 have nlink 2 and the same inode, so both become
// 4. The last 000000 is the trailer's.
TEST(CpioOdcWriter, InodesAreNumberedAndLinkedNamesShareOne) {
    const written w = write_members(archive_write_set_format_cpio,
                                    {{.path = "a", .ino = 9000}, {.path = "b", .ino = 17}, {.path = "c", .ino = 9000},
                                     {.path = "l1", .ino = 123456789, .nlink = 2},
                                     {.path = "l2", .ino = 123456789, .nlink = 2}});
    std::vector<std::string> inos;
    // Steps from header to header: 76 header bytes, then the name with its NUL, then the data,
    // with no padding between them in odc. For "l1" that is 76 + 3 + 0 = 79. The trailer is walked
    // like any entry and takes the position to the end of the archive, where fewer than 76 bytes
    // remain and the loop stops.
    for (std::size_t at = 0; at + 76 <= w.bytes.size();) {
        inos.push_back(field(w.bytes, at, 12, 6));
        const auto namesize = std::stoll(field(w.bytes, at, 59, 6), nullptr, 8);
        const auto filesize = std::stoll(field(w.bytes, at, 65, 11), nullptr, 8);
        at += 76 + namesize + filesize;
    }
    const std::vector<std::string> want = {"000001", "000002", "000003", "000004", "000004", "000000"};
    EXPECT_EQ(inos, want);
}

// Enough linked files that the table of their numbers grows several times while earlier ones
// are met again: each second name still gets its first name's number.  Inodes that differ
// only in high bits or by a power of two must not be confused.
TEST(CpioOdcWriter, LinkedNamesFindTheirNumberAsTheTableGrows) {
    std::vector<member> members;
    constexpr int files = 1000;
    // File 20, for example, gets (2 << 40) + 1 + 20, and file 19 gets (1 << 40) + 524288 + 19. The
    // 1000 results are all different, which the test depends on: two equal inodes would rightly
    // share one number and upset the expected sequence.
    const auto ino_of = [](int i) { return (static_cast<std::int64_t>(i % 3) << 40) + (std::int64_t{1} << (i % 20)) + i; };
    // All first names go in before any second name, so each lookup in the second pass happens with
    // all 1000 numbers already entered.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < files; ++i)
            members.push_back({.path = "f" + std::to_string(pass) + "-" + std::to_string(i), .ino = ino_of(i), .nlink = 2});
    const written w = write_members(archive_write_set_format_cpio, members);
    std::vector<long long> inos;
    for (std::size_t at = 0; at + 76 <= w.bytes.size();) {
        inos.push_back(std::stoll(field(w.bytes, at, 12, 6), nullptr, 8));
        const auto namesize = std::stoll(field(w.bytes, at, 59, 6), nullptr, 8);
        const auto filesize = std::stoll(field(w.bytes, at, 65, 11), nullptr, 8);
        at += 76 + namesize + filesize;
    }
    ASSERT_EQ(inos.size(), 2 * files + 1U);  // and the trailer
    // Numbers are handed out in order of first appearance, from 1. File i therefore has i + 1 both
    // at index i and, for its second name, at index 1000 + i.
    for (int i = 0; i < files; ++i) {
        EXPECT_EQ(inos[static_cast<std::size_t>(i)], i + 1);
        EXPECT_EQ(inos[static_cast<std::size_t>(files + i)], i + 1) << i;
    }
}

// Six octal digits hold at most 0777777, which is 262143, so uid 300000 does not fit. The clamping
// is silent: the header call still returns ARCHIVE_OK, unlike newc's cut inode, which gives a
// warning.
TEST(CpioOdcWriter, ValuesTooLargeForAFieldAreClamped) {
    const written w = write_members(archive_write_set_format_cpio, {{.path = "u", .uid = 300000, .gid = -1}});
    EXPECT_EQ(w.header_status[0], ARCHIVE_OK);
    EXPECT_EQ(field(w.bytes, 0, 24, 6), "777777");
    EXPECT_EQ(field(w.bytes, 0, 30, 6), "777777");  // a negative value is clamped the same way
}

// The directory announces 4096 bytes, but the header must say zero, or a reader would skip over
// the entries that follow. A symbolic link's target is stored as its data, six bytes for "target"
// without a NUL.
TEST(CpioOdcWriter, ANonRegularFileHasNoData) {
    const written w = write_members(
        archive_write_set_format_cpio,
        {{.path = "d", .mode = 040755, .size = 4096}, {.path = "l", .mode = 0120777, .symlink = "target"},
         {.path = "c", .mode = 020600, .rdev = 0x0105}, {.path = "f", .mode = 0100644, .rdev = 0x0105}});
    EXPECT_EQ(field(w.bytes, 0, 65, 11), "00000000000");
    // The directory takes 76 + 2 = 78 bytes, so the link starts there and its target at 156. The
    // device then starts at 162 and the regular file 78 bytes later, at 240.
    const std::size_t link_at = 76 + 2;
    EXPECT_EQ(field(w.bytes, link_at, 65, 11), "00000000006");
    EXPECT_EQ(w.bytes.substr(link_at + 76 + 2, 6), "target");
    const std::size_t dev_at = link_at + 76 + 2 + 6;
    // The device number is written whole as one octal value: 0x0105 is 261, or 405 in octal.
    EXPECT_EQ(field(w.bytes, dev_at, 42, 6), "000405");
    EXPECT_EQ(field(w.bytes, dev_at + 78, 42, 6), "000000");  // only devices keep an rdev
}

// The six-digit inode field has room for 262143 files. The next one ends the archive with
// ARCHIVE_FATAL instead of reusing a number, which would make two unrelated files look like links
// to each other.
TEST(CpioOdcWriter, TooManyFilesForTheInodeField) {
    writefakes::handle h;
    ASSERT_EQ(archive_write_set_format_cpio(h.a), ARCHIVE_OK);
    // Reports every block as fully written and keeps none of it; the archive would otherwise pile
    // up about 20 MB, at 78 bytes for each of 262143 entries.
    struct discard {
        static ssize_t write(struct archive *, void *, const void *, std::size_t n) { return static_cast<ssize_t>(n); }
    };
    ASSERT_EQ(archive_write_open(h.a, nullptr, nullptr, discard::write, nullptr), ARCHIVE_OK);
    archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, "f");
    archive_entry_set_mode(e, 0100644);
    archive_entry_set_ino64(e, 5);
    // With a link count of 1 the same entry can be sent again and again, and each time it takes a
    // fresh number although its inode stays 5.
    archive_entry_set_nlink(e, 1);
    int status = ARCHIVE_OK;
    // Stops at the first refusal, so the assertion after it fails if the limit comes too early.
    for (int i = 1; i <= 0777777 && status == ARCHIVE_OK; ++i) status = archive_write_header(h.a, e);
    ASSERT_EQ(status, ARCHIVE_OK);
    EXPECT_EQ(archive_write_header(h.a, e), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(h.a), ERANGE);
    EXPECT_STREQ(archive_error_string(h.a), "Too many files for this cpio format");
    archive_entry_free(e);
}

// ---- newc ----

TEST(CpioNewcWriter, FieldsAndPaddingToFourBytes) {
    const written w = write_members(archive_write_set_format_cpio_newc,
                                    {{.path = "ab", .data = "0123456789", .ino = 0x1234}});
    ASSERT_EQ(w.header_status[0], ARCHIVE_OK);
    // Here numbers are hexadecimal and the inode is the entry's own. The 110-byte header and
    // 3-byte name end at 113, so 3 zeros reach 116; 10 data bytes end at 126, so 2 zeros reach
    // 128. The literals must stay split: "\0" run together with "0123456789" would be read as the
    // octal escape \001.
    const std::string want =
        "070701" "00001234" "000081a4" "000003e8"  // magic ino mode uid
        "00000064" "00000001" "5f5e1000"           // gid nlink mtime
        "0000000a" "00000000" "00000000"           // filesize devmajor devminor
        "00000000" "00000000" "00000003"           // rdevmajor rdevminor namesize
        "00000000"                                 // check
        "ab\0" "\0\0\0" "0123456789" "\0\0"s;      // name, 3 zeros, data, 2 zeros
    ASSERT_GE(w.bytes.size(), want.size());
    EXPECT_EQ(w.bytes.substr(0, want.size()), want);
    // The trailer's namesize is 0x0b, or 11 with the NUL. Header and name make 121 bytes, so 3
    // more zeros bring it to 124.
    const std::string trailer = w.bytes.substr(want.size());
    EXPECT_EQ(trailer.substr(0, 6), "070701");
    EXPECT_EQ(field(trailer, 0, 94, 8), "0000000b");
    EXPECT_EQ(trailer.substr(110), "TRAILER!!!\0\0\0\0"s);  // header and name end on a 4-byte boundary
}

// Header and name "l" end at 112, already a multiple of 4. The 6-byte target gets 2 zeros, which
// puts the next magic at 120.
TEST(CpioNewcWriter, SymbolicLinkTargetIsTheDataPadded) {
    const written w = write_members(archive_write_set_format_cpio_newc,
                                    {{.path = "l", .mode = 0120777, .symlink = "target"}, {.path = "next", .data = "z"}});
    EXPECT_EQ(field(w.bytes, 0, 54, 8), "00000006");
    EXPECT_EQ(w.bytes.substr(112, 8), "target\0\0"s);
    EXPECT_EQ(w.bytes.substr(120, 6), "070701");
}

// The inode keeps its low 32 bits, so 0x100000001 becomes 1. ARCHIVE_WARN still means the entry
// was written, as the field read from the output shows.
TEST(CpioNewcWriter, InodesBeyondThirtyTwoBitsAreTruncatedWithAWarning) {
    const written w = write_members(archive_write_set_format_cpio_newc, {{.path = "i", .ino = 0x100000001}});
    EXPECT_EQ(w.header_status[0], ARCHIVE_WARN);
    EXPECT_EQ(w.header_message[0], "large inode number truncated");
    EXPECT_EQ(field(w.bytes, 0, 6, 8), "00000001");
}

// The directory's announced 512 bytes are written as 0, so the device's header follows at 112.
// Unlike odc, newc splits the device number into a major and a minor field.
TEST(CpioNewcWriter, DevicesAndDirectories) {
    const written w = write_members(archive_write_set_format_cpio_newc,
                                    {{.path = "d", .mode = 040755, .size = 512},
                                     {.path = "c", .mode = 020600, .rdev = makedev(4, 5)}});
    EXPECT_EQ(field(w.bytes, 0, 54, 8), "00000000");
    EXPECT_EQ(field(w.bytes, 112, 78, 8), "00000004");
    EXPECT_EQ(field(w.bytes, 112, 86, 8), "00000005");
    EXPECT_EQ(field(w.bytes, 112, 94, 8), "00000002");
}

// The header promises 7 bytes and 2 arrive. The writer adds 5 zeros to keep that promise and 1
// more as padding, so the next header still lands at 120.
TEST(CpioNewcWriter, DataShortOfTheSizeIsFilledWithZeros) {
    const written w = write_members(archive_write_set_format_cpio_newc, {{.path = "a", .data = "ab", .size = 7}});
    EXPECT_EQ(w.bytes.substr(112, 8), "ab\0\0\0\0\0\0"s);
    EXPECT_EQ(w.bytes.substr(120, 6), "070701");
}

// The name and data sizes tell a reader how far to step: one that does not fit its field is
// refused, the entry left out whole, and the archive after it still reads.
TEST(CpioWriters, SizesThatDoNotFitTheirFieldRefuseTheEntry) {
    // The size limits are the field widths: eleven octal digits for odc, eight hexadecimal digits
    // for newc. A longest_name of 0 means that no name-length case is run for that format. For
    // odc, 262142 characters and the NUL just fill the field, and one character more is refused.
    const struct {
        const char *form;
        setter_fn setter;
        std::int64_t largest_size;
        std::size_t longest_name;  // namesize counts the NUL
    } forms[] = {{"odc", archive_write_set_format_cpio, 077777777777, 0777777 - 1},
                 {"newc", archive_write_set_format_cpio_newc, 0xffffffff, 0}};
    for (const auto &form : forms) {
        SCOPED_TRACE(form.form);
        // (An entry at the size limit is not written here: its body would be that many zeros.)
        std::vector<member> members = {{.path = "before", .data = "first"},
                                       {.path = "too-large", .size = form.largest_size + 1},
                                       {.path = "after", .data = "still here"}};
        if (form.longest_name != 0) {
            members.push_back({.path = std::string(form.longest_name, 'n'), .data = "n"});
            members.push_back({.path = std::string(form.longest_name + 1, 'm'), .data = "m"});
        }
        const written w = write_members(form.setter, members);
        EXPECT_EQ(w.header_status[0], ARCHIVE_OK);
        // ARCHIVE_FAILED concerns this entry alone, so the same handle must accept "after" next.
        EXPECT_EQ(w.header_status[1], ARCHIVE_FAILED);
        EXPECT_EQ(w.header_message[1], "File is too large for this cpio format");
        EXPECT_EQ(w.header_status[2], ARCHIVE_OK);
        if (form.longest_name != 0) {
            EXPECT_EQ(w.header_status[3], ARCHIVE_OK);
            EXPECT_EQ(w.header_status[4], ARCHIVE_FAILED);
            EXPECT_EQ(w.header_message[4], "Pathname too long for this cpio format");
        }
        // Neither refused entry left anything behind: the archive reads as the others alone.
        std::vector<std::string> want = {"before", "after"}, names;
        if (form.longest_name != 0) want.push_back(std::string(form.longest_name, 'n'));
        struct archive *a = archive_read_new();
        archive_read_support_format_all(a);
        readfakes::memory_source src{.bytes = w.bytes, .block = 4096};
        ASSERT_EQ(readfakes::open_memory(a, src), ARCHIVE_OK);
        archive_entry *e = nullptr;
        int r = ARCHIVE_OK;
        while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) names.push_back(archive_entry_pathname(e));
        // The loop ends on any status but ARCHIVE_OK. Checking for ARCHIVE_EOF tells an archive
        // read to its trailer from one that broke off in the middle.
        EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
        EXPECT_EQ(names, want);
        archive_read_finish(a);
    }
}

// GNU cpio's verbose listing of what the writers make of numbers at their fields' limits: the
// largest that fit, those that are clamped to them (a newc field holds any 32-bit owner), and an
// inode cut to what newc holds.
TEST(CpioWriters, GnuCpioReadsNumbersAtTheFieldLimits) {
    REQUIRE_PEER("cpio");
    // A member and the columns cpio should print for it, kept as text because they are compared
    // with words of its output. In the odc rows, 262143 is 0777777; uid 01000000 is one above that
    // and gid -1 below zero, and both are clamped to it.
    struct row {
        member m;
        std::string mode, nlink, uid, gid, size;
    };
    const struct {
        const char *form;
        setter_fn setter;
        std::vector<row> rows;
    } forms[] = {
        {"odc",
         archive_write_set_format_cpio,
         {{{.path = "fits", .data = "abc", .mode = 0107777, .uid = 0777777, .gid = 0777777},
           "-rwsrwsrwt", "1", "262143", "262143", "3"},
          {{.path = "clamped", .data = "x", .uid = 01000000, .gid = -1}, "-rw-r--r--", "1", "262143", "262143", "1"},
          {{.path = "links", .data = "z", .nlink = 0777777}, "-rw-r--r--", "262143", "1000", "100", "1"}}},
        {"newc",
         archive_write_set_format_cpio_newc,
         {{{.path = "fits", .data = "abc", .mode = 0107777, .uid = 0xffffffff, .gid = 0xffffffff},
           "-rwsrwsrwt", "1", "4294967295", "4294967295", "3"},
          {{.path = "wide-ino", .data = "w", .ino = 0x100000002}, "-rw-r--r--", "1", "1000", "100", "1"}}},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.form);
        std::vector<member> members;
        for (const row &r : form.rows) members.push_back(r.m);
        const written w = write_members(form.setter, members);
        test_kit::scratch_dir dir("cpio-limits");
        const std::string archive = dir.file("a.cpio", w.bytes);
        // The form's name doubles as cpio's -H argument, and -n keeps owners as numbers. With
        // standard error joined to the output, a complaint from cpio turns up as an unexpected
        // line or in the failure message.
        FILE *p = popen(("cpio --quiet -itvn -H " + std::string(form.form) + " < '" + archive + "' 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << out;
        std::istringstream lines(out);
        std::string line;
        for (const row &r : form.rows) {
            SCOPED_TRACE(r.m.path);
            ASSERT_TRUE(std::getline(lines, line)) << out;
            std::istringstream words(line);
            std::string mode, nlink, uid, gid, size, month, day, year, name;
            // Splitting at white space works because each path in the table is a single word; the
            // three date words are read only to get past them to the name.
            words >> mode >> nlink >> uid >> gid >> size >> month >> day >> year >> name;
            EXPECT_EQ(mode, r.mode);
            EXPECT_EQ(nlink, r.nlink);
            EXPECT_EQ(uid, r.uid);
            EXPECT_EQ(gid, r.gid);
            EXPECT_EQ(size, r.size);
            EXPECT_EQ(name, r.m.path);
        }
        // The listing must end with the last row; a further line would be an extra entry or a
        // message from cpio.
        EXPECT_FALSE(std::getline(lines, line)) << line;
    }
}

// ---- selection and round trips ----

TEST(CpioWriters, SelectedByNameAndCode) {
    const struct {
        const char *name;
        int code;
        const char *format_name;
    } rows[] = {{"cpio", ARCHIVE_FORMAT_CPIO_POSIX, "POSIX cpio"},
                {"odc", ARCHIVE_FORMAT_CPIO_POSIX, "POSIX cpio"},
                {"newc", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, "SVR4 cpio nocrc"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        writefakes::handle h;
        ASSERT_EQ(archive_write_set_format_by_name(h.a, row.name), ARCHIVE_OK);
        EXPECT_EQ(archive_format(h.a), row.code);
        EXPECT_STREQ(archive_format_name(h.a), row.format_name);
    }
    // The general cpio code names a family rather than one layout, and it selects the POSIX form.
    // The two specific codes come back unchanged.
    for (int code : {ARCHIVE_FORMAT_CPIO, ARCHIVE_FORMAT_CPIO_POSIX, ARCHIVE_FORMAT_CPIO_SVR4_NOCRC}) {
        writefakes::handle h;
        ASSERT_EQ(archive_write_set_format(h.a, code), ARCHIVE_OK);
        EXPECT_EQ(archive_format(h.a), code == ARCHIVE_FORMAT_CPIO ? ARCHIVE_FORMAT_CPIO_POSIX : code);
    }
}

TEST(CpioWriters, OurReaderReadsBackWhatTheyWrite) {
    // No member gives a hard-link text. h1 and h2 are tied together just by inode 14 and a link
    // count of 2, from which the reader must work out that h2 is a link to h1.
    const std::vector<member> members = {
        {.path = "dir", .mode = 040755, .ino = 10, .nlink = 2},
        {.path = "dir/file", .data = std::string(1000, 'q'), .ino = 11},
        {.path = "dir/link", .mode = 0120777, .ino = 12, .symlink = "file"},
        {.path = "odd", .data = "x", .ino = 13},
        {.path = "h1", .data = "", .ino = 14, .nlink = 2},  // newc carries the data with the last name
        {.path = "h2", .data = "linked", .ino = 14, .nlink = 2},
    };
    for (setter_fn setter : {archive_write_set_format_cpio, archive_write_set_format_cpio_newc}) {
        const written w = write_members(setter, members);
        struct archive *a = archive_read_new();
        archive_read_support_format_all(a);
        // Blocks of 13 bytes are shorter than either format's header (76 and 110 bytes), so the
        // reader has to join headers across block borders.
        readfakes::memory_source src{.bytes = w.bytes, .block = 13};
        ASSERT_EQ(readfakes::open_memory(a, src), ARCHIVE_OK);
        archive_entry *e = nullptr;
        for (const member &m : members) {
            SCOPED_TRACE(m.path);
            ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK) << archive_error_string(a);
            EXPECT_EQ(archive_entry_pathname(e), m.path);
            EXPECT_EQ(archive_entry_mode(e), m.mode);
            if (!m.symlink.empty()) {
                EXPECT_STREQ(archive_entry_symlink(e), m.symlink.c_str());
            }
            if (m.path == "h2") {
                EXPECT_STREQ(archive_entry_hardlink(e), "h1");
            }
            // Larger than the biggest body, 1000 bytes, so that one read can return it whole. If
            // the read fails, the negative count becomes a huge length, the whole zero-filled
            // buffer is compared, and the test fails as it should.
            std::string data(64 * 1024, '\0');
            const auto n = archive_read_data(a, data.data(), data.size());
            EXPECT_EQ(data.substr(0, static_cast<std::size_t>(n)), m.data);
        }
        EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
        archive_read_finish(a);
    }
}

}  // namespace
