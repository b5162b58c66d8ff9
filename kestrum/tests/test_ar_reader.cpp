// The ar reader: archives built field by field in both naming dialects, damaged ones, and
// libraries made by binutils ar compared member by member with what ar itself lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read_test_util.h"
#include "test_kit.h"

namespace {

using namespace std::string_literals;
using read_test::read_log;

// Checks an ar reader by giving it archives held in memory and comparing the log of entries,
// statuses and messages with values worked out by hand. Small builders produce the global header,
// member headers and padded data; a test joins them into one string, often with a deliberate
// defect, and passes it to read_memory. That wrapper picks the ar format and a block size, 10240
// unless a test asks for another. The last test replaces the builders with a library made by the
// system's ar and cc, and takes that tool's listing as the expected result.
read_log read_memory(const std::string &bytes, std::size_t block = 10240) {
    return read_test::read_memory(archive_read_support_format_ar, bytes, block);
}

// Header fields have fixed widths, so resize does two jobs: it fills short text with spaces and
// cuts text that is too long. "100" at width 6 gets three spaces; a 17-byte name in the 16-byte
// field would silently lose its last byte.
std::string pad(std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
}

const std::string global = "!<arch>\n";

// One member header, one field per argument; the data and its padding follow.
std::string header(const std::string &name, std::size_t size, const std::string &mode = "100644",
                   const std::string &fmag = "`\n") {
    // The widths add up to 16 + 12 + 6 + 6 + 8 + 10 + 2 = 60 bytes. A change to one of them shifts
    // the fields behind it, including the two closing bytes that mark a sound header.
    return pad(name, 16)                     // name
           + pad("1700000000", 12)           // mtime
           + pad("1000", 6) + pad("100", 6)  // uid gid
           + pad(mode, 8)                    // mode, octal
           + pad(std::to_string(size), 10)   // size
           + fmag;
}

// The size field counts the data without its padding: "abc" is announced as 3 but takes 4 bytes,
// so the header after it starts at an even offset.
std::string member(const std::string &name, const std::string &data) {
    return header(name, data.size()) + data + (data.size() % 2 ? "\n" : "");
}

const std::string long_name = "averyveryverylongname.o";
// A long name is referred to by its byte offset in this table. The first name has 23 bytes and its
// "/\n" ends at 25, so "/0" means the first name and "/25" the second. Renaming either one means
// working out the offsets again.
const std::string strtab = long_name + "/\n" + "second_long_name.o/\n";

TEST(ArReader, GnuNamesTablesAndPadding) {
    // The s suffix keeps the four NULs of the symbol table; a plain literal converted to a string
    // would end at the first. The table of names is 45 bytes long, so it also gets a padding byte
    // that the reader has to step over.
    const std::string archive = global + member("/", "\0\0\0\0"s) + member("//", strtab) +
                                member("/0", "long") + member("/25", "second") + member("foo.o/", "abc") +
                                member("next.o/", "x");
    // The archive is 434 bytes long. At 10240 it fits into one block, while at 1 and 7 headers,
    // names and data are split across block borders, and the log must come out the same.
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{10240}}) {
        const read_log log = read_memory(archive, block);
        ASSERT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
        EXPECT_EQ(log.format_name, "ar (GNU/SVR4)");
        EXPECT_EQ(log.format_code, ARCHIVE_FORMAT_AR_GNU);
        ASSERT_EQ(log.entries.size(), 6u);
        const auto &symtab = log.entries[0];
        EXPECT_EQ(symtab.path, "/");
        EXPECT_EQ(symtab.type, static_cast<unsigned>(AE_IFREG));
        // The symbol table is handed out as ordinary data, unlike the string table below.
        EXPECT_EQ(symtab.flat(), "\0\0\0\0"s);
        EXPECT_EQ(log.entries[1].path, "//");
        // The reader uses up the string table itself, so the entry reports size 0 and no data
        // although its header announced 45 bytes.
        EXPECT_EQ(log.entries[1].size, 0);
        EXPECT_EQ(log.entries[1].flat(), "");
        EXPECT_EQ(log.entries[2].path, long_name);
        EXPECT_EQ(log.entries[2].flat(), "long");
        EXPECT_EQ(log.entries[3].path, "second_long_name.o");
        const auto &foo = log.entries[4];
        EXPECT_EQ(foo.path, "foo.o");
        EXPECT_EQ(foo.flat(), "abc");  // its padding byte is not data, and the next header is found
        // The mode field is octal text while uid, gid and time are decimal, so "100644" must give
        // 0100644 and "1000" must give 1000.
        EXPECT_EQ(foo.mode, 0100644u);
        EXPECT_EQ(foo.uid, 1000);
        EXPECT_EQ(foo.gid, 100);
        EXPECT_EQ(foo.mtime, 1700000000);
        EXPECT_EQ(foo.mtime_ns, 0);
        EXPECT_EQ(log.entries[5].path, "next.o");
        for (const auto &e : log.entries) EXPECT_EQ(e.status, ARCHIVE_OK) << e.path << ": " << e.message;
    }
}

TEST(ArReader, BsdNames) {
    // In the "#1/20" form the name's 20 bytes stand in front of the data and count towards the
    // size: 20 + 100 = 120.
    std::string long_member = header("#1/20", 120) + pad("bsd name with spaces", 20) + std::string(100, 'd');
    // The last member has an 8-byte name, "nul" and five NULs, then 3 bytes of data. That makes
    // 11, an odd size, so a newline follows that belongs to neither.
    const std::string archive = global + member("__.SYMDEF", "symbols!") + long_member +
                                member("foo.o", "xyz") + header("#1/8", 11) + "nul\0\0\0\0\0"s + "abc\n";
    const read_log log = read_memory(archive, 3);
    ASSERT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    EXPECT_EQ(log.format_name, "ar (BSD)");
    ASSERT_EQ(log.entries.size(), 4u);
    EXPECT_EQ(log.entries[0].path, "__.SYMDEF");
    EXPECT_EQ(log.entries[1].path, "bsd name with spaces");
    // The name's bytes are taken off the announced size: 120 - 20 = 100.
    EXPECT_EQ(log.entries[1].size, 100);
    EXPECT_EQ(log.entries[1].flat(), std::string(100, 'd'));
    EXPECT_EQ(log.entries[2].path, "foo.o");  // trailing spaces go
    EXPECT_EQ(log.entries[3].path, "nul");    // a name padded with NULs ends at the first
    EXPECT_EQ(log.entries[3].flat(), "abc");
}

TEST(ArReader, DialectAndTypesFromTheFirstNames) {
    struct dialect_case {
        std::string first_name;
        const char *format_name;
    };
    const dialect_case cases[] = {
        {"plain.o", "ar"},  // nothing tells the dialect yet
        {"plain.o/", "ar (GNU/SVR4)"},
        {"#1/2", "ar (BSD)"},
        {"__.SYMDEF SORTED", "ar (BSD)"},
    };
    for (const auto &c : cases) {
        // "#1/2" says that the first two bytes of the member are its name, so it needs "ab" to be
        // readable. The other names are complete in the header and go with an empty member.
        const std::string data = c.first_name.starts_with("#1/") ? "ab" : "";
        const read_log log = read_memory(global + member(c.first_name, data));
        EXPECT_EQ(log.format_name, c.format_name) << c.first_name;
        ASSERT_EQ(log.entries.size(), 1u) << c.first_name;
    }
    // Deterministic writers store the permissions only; the member is still a regular file.
    const read_log log = read_memory(global + header("bare.o/", 0, "644"));
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].type, static_cast<unsigned>(AE_IFREG));
    EXPECT_EQ(log.entries[0].mode & 07777, 0644u);
    // An archive of the global header alone is empty.
    const read_log empty = read_memory(global);
    EXPECT_EQ(empty.final_status, ARCHIVE_EOF);
    EXPECT_TRUE(empty.entries.empty());
}

TEST(ArReader, StringTableDamage) {
    struct table_case {
        const char *why;
        std::string archive;
        const char *message;
        std::string path;  // the long-name member's name
    };
    // Each archive ends in a long-name member holding "x" whose reference cannot be resolved. The
    // valid table is 45 bytes long, so offset 999 lies outside it; the two damaged tables lack a
    // "/\n" at the place where the name should end.
    const table_case cases[] = {
        {"long name before any table", global + member("/5", "x"), "Can't find long filename for entry", "/5"},
        {"offset past the table's end", global + member("//", strtab) + member("/999", "x"),
         "Can't find long filename for entry", "/999"},
        {"offset far past the range", global + member("//", strtab) + member("/99999999999999", "x"),
         "Can't find long filename for entry", "/99999999999999"},
        {"a slash not followed by a newline", global + member("//", "name.o/x\n") + member("/0", "x"),
         "Can't find long filename for entry", "/0"},
        {"table ends inside a name", global + member("//", "name.o/\nrest") + member("/0", "x"),
         "Can't find long filename for entry", "/0"},
    };
    for (const auto &c : cases) {
        const read_log log = read_memory(c.archive);
        ASSERT_EQ(log.final_status, ARCHIVE_EOF) << c.why << ": " << log.final_message;
        // The member in question comes last; in most cases the string table has an entry before
        // it.
        const auto &last = log.entries.back();
        EXPECT_EQ(last.status, ARCHIVE_WARN) << c.why;
        EXPECT_EQ(last.message, c.message) << c.why;
        // An unresolved reference costs the name and nothing more: the entry keeps the raw text,
        // such as "/999", its data is still readable, and the archive goes on to a normal end.
        EXPECT_EQ(last.path, c.path) << c.why;
        EXPECT_EQ(last.flat(), "x") << c.why;
    }
    // A malformed table is refused when it is read.
    const read_log bad = read_memory(global + member("//", "name.o/x\n"));
    ASSERT_EQ(bad.entries.size(), 1u);
    EXPECT_EQ(bad.entries[0].status, ARCHIVE_WARN);
    EXPECT_EQ(bad.entries[0].message, "Invalid string table");
    // An empty table and a second one are refused, and what follows still reads.
    const read_log twice = read_memory(global + member("//", "") + member("//", strtab) + member("//", strtab) +
                                       member("/0", "x"));
    // A refused table does not take the place of a good one. The empty table leaves room for the
    // second, which is accepted; the third is refused because one is now loaded; "/0" then
    // resolves through the accepted table.
    ASSERT_EQ(twice.entries.size(), 4u);
    EXPECT_EQ(twice.entries[0].message, "Invalid string table");
    EXPECT_EQ(twice.entries[1].status, ARCHIVE_OK);
    EXPECT_EQ(twice.entries[2].message, "More than one string tables exist");
    EXPECT_EQ(twice.entries[3].path, long_name);
}

TEST(ArReader, TruncatedAndBadSizes) {
    struct damage_case {
        const char *why;
        std::string archive;
        std::size_t entries_before;  // entries handed out whole before the damage
        const char *message;
    };
    const std::string first = member("first.o/", "1234");
    // Every case starts with a sound member of even size, so the damage begins exactly at the
    // second header. In "data cut short", for example, 100 bytes are announced and 13 follow.
    const damage_case cases[] = {
        {"data cut short", global + first + header("cut.o/", 100) + "only a little", 1, "Truncated ar archive"},
        {"padding missing at the end", global + first + header("odd.o/", 3) + "abc", 1,
         "Truncated input file (needed 1 bytes, only 0 available)"},
        {"BSD name longer than the member", global + first + header("#1/50", 10) + std::string(10, 'n'), 1,
         "Bad input file size"},
        {"BSD name length beyond any number", global + first + header("#1/9999999999999", 10), 1,
         "Bad input file size"},
        {"BSD name cut short", global + first + header("#1/30", 40) + "short", 1, "Truncated input file"},
        {"string table cut short", global + first + header("//", 500) + "abc/\n", 1, "Truncated ar archive"},
    };
    for (const auto &c : cases) {
        // With one-byte blocks the input runs out at a different point of the reader's work than
        // with one large block, yet the status and the message must be the same.
        for (const std::size_t block : {std::size_t{1}, std::size_t{10240}}) {
            const read_log log = read_memory(c.archive, block);
            EXPECT_EQ(log.final_status, ARCHIVE_FATAL) << c.why;
            EXPECT_EQ(log.final_message, c.message) << c.why;
            // This is a lower bound because the damaged member may have its own entry before the
            // failure. As an assertion it also guards the access to entries[0] below.
            ASSERT_GE(log.entries.size(), c.entries_before) << c.why;
            EXPECT_EQ(log.entries[0].flat(), "1234") << c.why;
        }
    }
}

TEST(ArReader, DamagedHeaderSignature) {
    // The bad header is passed over with a warning; the size it claims cannot be trusted.
    const read_log log = read_memory(global + header("bad.o/", 0, "100644", "XX") + member("good.o/", "ok"));
    // Just the first entry is pinned down, along with the normal end of the archive. How the
    // reader gets from the bad header to what follows is left open.
    ASSERT_GE(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].status, ARCHIVE_WARN);
    EXPECT_EQ(log.entries[0].message, "Incorrect file header signature");
    EXPECT_EQ(log.final_status, ARCHIVE_EOF);
    // A partial header at the end is the end of the archive.
    const read_log tail = read_memory(global + member("a.o/", "ab") + "half a header");
    // The 13 bytes left over are fewer than the 60 of a header, so they yield neither an entry nor
    // an error.
    EXPECT_EQ(tail.final_status, ARCHIVE_EOF);
    EXPECT_EQ(tail.entries.size(), 1u);
}

TEST(ArReader, OnlyArInputWins) {
    // The signature is eight bytes long, and the last must be a newline. Here it is an x, followed
    // by enough spaces for a whole header, so the refusal must come from the signature and not
    // from a lack of input.
    const read_log log = read_memory("!<arch>x" + std::string(100, ' '));
    EXPECT_EQ(log.final_status, ARCHIVE_FATAL);
    EXPECT_TRUE(log.entries.empty());
}

// A library made by binutils with a symbol table and long names lists the same members through
// our reader (after its two tables) as through ar itself, with the same contents.
TEST(ArReader, BinutilsLibrary) {
    REQUIRE_PEER("ar", "cc");
    test_kit::scratch_dir dir("ar-reader");
    dir.file("a.c", "int short_fn(void) { return 1; }\n");
    dir.file("b.c", "int long_fn(void) { return 2; }\n");
    // Three bytes of data make an odd member, so the library also holds padding written by ar
    // itself.
    dir.file("odd.txt", "abc");
    // The second object's name has 27 bytes, too long for the 16-byte field, which makes ar write
    // a string table. The steps are joined with &&, so a zero result from system means that each
    // of them succeeded.
    const std::string cmd = "cd '" + dir.path() +
                            "' && cc -c a.c -o a.o && cc -c b.c -o a_name_over_fifteen_bytes.o && "
                            "ar rcs lib.a a.o a_name_over_fifteen_bytes.o odd.txt && ar t lib.a > listing";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const read_log log = read_memory(test_kit::slurp(dir / "lib.a"), 512);
    ASSERT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    EXPECT_EQ(log.format_name, "ar (GNU/SVR4)");
    std::string listed;
    // The listing from ar leaves out the symbol and string tables, so they are skipped here too.
    // Order matters, as the names are compared as one text.
    for (const auto &e : log.entries)
        if (e.path != "/" && e.path != "//") listed += e.path + "\n";
    EXPECT_EQ(listed, test_kit::slurp(dir / "listing"));
    ASSERT_GE(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0].path, "/");
    EXPECT_EQ(log.entries[1].path, "//");
    for (const auto &e : log.entries) {
        if (e.path != "/" && e.path != "//") {
            // Members carry the names of the files they were made from, so the originals in the
            // scratch directory serve as the expected contents.
            EXPECT_EQ(e.flat(), test_kit::slurp(dir / e.path)) << e.path;
        }
    }
}

}  // namespace
