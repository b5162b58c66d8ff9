// The mtree reader: lines and their continuations, /set and /unset, relative and full names,
// escapes, keyword values, data from the files named (relative to the current directory only),
// and damaged descriptions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read_fakes.h"
#include "read_test_util.h"
#include "tar_test_util.h"
#include "test_kit.h"

namespace {

using namespace std::string_literals;

// Feeds mtree descriptions from memory to the reader and checks the entries, statuses and messages
// that come back. Most tests go through read_spec, whose default block of 7 bytes makes names,
// keywords and escapes straddle block ends. A described file is also looked up on disk, so a test
// that wants data, size or mode from there must create the file before it reads. The fixture moves
// the process into a scratch directory for this, and since the current directory belongs to the
// whole process, it has to be put back after each test. The two bid tests ask a different
// question: which input is taken for mtree at all.
read_test::read_log read_spec(const std::string &text, std::size_t block = 7) {
    return read_test::read_memory(archive_read_support_format_mtree, text, block);
}

// Runs each test in a scratch directory of its own, since data comes from the current directory.
class MtreeReader : public ::testing::Test {
protected:
    void SetUp() override {
        // The starting directory is kept as a descriptor, not a path, so the way back works
        // wherever a test has gone since, such as the further chdir into "sub". It must be opened
        // before the chdir.
        old = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override {
        // Leaving the scratch directory here means that the process no longer stands in it when
        // the member dir is destroyed after TearDown.
        EXPECT_EQ(fchdir(old), 0);
        close(old);
    }
    static void write_file(const std::string &path, const std::string &data, mode_t mode = 0644) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the chmod and before a reader can open it.
        std::ofstream(path, std::ios::binary) << data;
        // The mode is set explicitly because the one given at creation is cut down by the umask; a
        // test that expects 0640 back needs it exact.
        chmod(path.c_str(), mode);
    }
    test_kit::scratch_dir dir{"kestrum-mtree"};
    int old = -1;
};

std::vector<std::string> paths(const read_test::read_log &r) {
    std::vector<std::string> p;
    for (const auto &e : r.entries) p.push_back(e.path);
    return p;
}

TEST_F(MtreeReader, RelativeNamesFollowDirectories) {
    // A name without a slash is placed in the directory entered last. "d type=dir" enters d, so f1
    // becomes d/f1; ".." leaves it again and yields no entry, so f2 is back at the top.
    const auto r = read_spec("#mtree\nd type=dir\nf1 type=file\n..\nf2 type=file\n");
    EXPECT_EQ(r.final_status, ARCHIVE_EOF);
    EXPECT_EQ(paths(r), (std::vector<std::string>{"d", "d/f1", "f2"}));
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].type, AE_IFDIR);
}

TEST_F(MtreeReader, SetAndUnset) {
    // Values on the entry's own line win over /set: a gets uid 5 from its line, but gid 0 and the
    // file type from /set. After "/unset all" nothing is inherited, so b has to state its type.
    const auto r = read_spec("#mtree\n/set uid=0 gid=0 type=file\na uid=5\n/unset all\nb type=file\n");
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].uid, 5);
    EXPECT_EQ(r.entries[0].gid, 0);
    EXPECT_EQ(r.entries[0].type, AE_IFREG);
    // Here one key is dropped and the others stay: uid falls back to 0, while gid 8 and mode 600,
    // read as octal, still reach x.
    const auto u = read_spec("#mtree\n/set uid=7 gid=8 mode=600\n/unset uid\nx type=file\n");
    ASSERT_EQ(u.entries.size(), 1u);
    EXPECT_EQ(u.entries[0].uid, 0);
    EXPECT_EQ(u.entries[0].gid, 8);
    EXPECT_EQ(u.entries[0].mode & 07777, 0600u);
}

TEST_F(MtreeReader, NamesAndValues) {
    // Eight entry lines give seven entries, since the second ./full adds its gid to the first.
    // None of these files exists in the scratch directory, so the values checked come from the
    // text alone. In names, \040 and \s both become a space, and the zero byte from \0 ends the
    // name, leaving e\q.
    const auto r = read_spec(
        "#mtree\n"
        "  # a comment, then a blank line\n\n"
        "a\\040b type=file\n"
        "c\\sd type=file size=12 time=5.25\n"
        "e\\q\\0 type=file\n"               // unknown escape stays; \0 alone is a zero byte
        "l type=link link=t\\040u\n"
        "dev type=char device=native,0x1f,0x2\n"
        "m type=file mode=4755 \\\n  uid=3\n"  // continued line
        "./full type=file\n"
        "./full gid=9\n");                    // merged into the first
    EXPECT_EQ(r.final_status, ARCHIVE_EOF) << r.final_message;
    EXPECT_EQ(paths(r), (std::vector<std::string>{"a b", "c d", "e\\q", "l", "dev", "m", "./full"}));
    ASSERT_EQ(r.entries.size(), 7u);
    EXPECT_EQ(r.entries[1].size, 12);
    EXPECT_EQ(r.entries[3].symlink, "t u");
    EXPECT_EQ(r.entries[4].type, AE_IFCHR);
    EXPECT_EQ(r.entries[5].mode & 07777, 04755u);
    EXPECT_EQ(r.entries[5].uid, 3);
    EXPECT_EQ(r.entries[6].gid, 9);
}

TEST_F(MtreeReader, DeviceNumbers) {
    struct archive *a = archive_read_new();
    archive_read_support_format_mtree(a);
    // Each number carries its own base by prefix: 0x1f is 31, 010 is octal and gives 8, and a
    // plain 9 stays decimal. The two entries also cover two device formats, native and bsd.
    readfakes::memory_source src{.bytes = "#mtree\nd type=block device=native,0x1f,0x2\ne type=block device=bsd,010,9\n", .block = 64};
    readfakes::open_memory(a, src);
    archive_entry *e = nullptr;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_rdevmajor(e), 31u);
    EXPECT_EQ(archive_entry_rdevminor(e), 2u);
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_rdevmajor(e), 8u);
    EXPECT_EQ(archive_entry_rdevminor(e), 9u);
    archive_read_finish(a);
}

TEST_F(MtreeReader, DataAndStatusFromDisk) {
    write_file("f", "hello", 0640);
    ASSERT_EQ(symlink("f", "sl"), 0);
    // f and h are now one file on disk. The reader notices this although the description does not
    // say so, and reports h as a hard link to f.
    ASSERT_EQ(link("f", "h"), 0);
    write_file("other", "other data");
    // Eight lines give seven entries: "gone" is absent from the disk and marked optional, so it is
    // left out and the later indexes move up by one. The order is f, h, c, missing, sl, f2, after.
    const auto r = read_spec("#mtree\nf type=file size=99\nh type=file\nc type=file contents=other\n"
                             "gone type=file optional\nmissing type=file size=4\nsl type=link mode=u+rw\n"
                             "f2 type=file contents=f\nafter type=file\n");
    ASSERT_EQ(r.entries.size(), 7u);
    EXPECT_EQ(r.entries[0].flat(), "hello");
    EXPECT_EQ(r.entries[0].size, 5);  // the disk's size wins
    // The description gives no mode for f, so this is the 0640 that write_file set on disk.
    EXPECT_EQ(r.entries[0].mode & 07777, 0640u);
    EXPECT_EQ(r.entries[1].hardlink, "f");
    EXPECT_EQ(r.entries[2].flat(), "other data");
    EXPECT_EQ(r.entries[3].path, "missing");  // no "optional": returned without data
    EXPECT_EQ(r.entries[3].size, 4);
    EXPECT_EQ(r.entries[3].flat(), "");
    EXPECT_EQ(r.entries[4].status, ARCHIVE_WARN);
    EXPECT_EQ(r.entries[4].message, "Symbolic mode \"u+rw\" unsupported");
    // The symbolic mode is refused with a warning, and the entry keeps the mode of the symbolic
    // link itself, 0777, not the 0640 of the file it points to.
    EXPECT_EQ(r.entries[4].mode & 07777, 0777u);
    EXPECT_EQ(r.entries[5].flat(), "hello");
    EXPECT_EQ(r.entries[6].path, "after");  // the contents path was this entry's only
    EXPECT_EQ(r.entries[6].flat(), "");
}

TEST_F(MtreeReader, TypeDisagreement) {
    write_file("f", "x");
    // Opening a FIFO for reading normally waits for a writer. This one never gets a writer, so a
    // reader that opened it in the plain way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo("p", 0644), 0);
    // Relative directories would nest: full names keep both lines on the files made above.
    EXPECT_TRUE(read_spec("#mtree\n./f type=dir optional\n").entries.empty());
    // Without "optional" a type that disagrees with the disk still yields the entry, with a
    // warning; with it, as in the read before, the entry is dropped without a word.
    const auto r = read_spec("#mtree\n./f type=dir\n./p type=file\n");
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].status, ARCHIVE_WARN);
    EXPECT_EQ(r.entries[0].message, "mtree specification has different type for ./f");
    // A FIFO where a file was described neither blocks the open nor delivers data.
    EXPECT_EQ(r.entries[1].message, "mtree specification has different type for ./p");
    EXPECT_EQ(r.entries[1].flat(), "");
}

// Data comes only from below the current directory, whatever the description names.
TEST_F(MtreeReader, DataPathsStayBelowTheCurrentDirectory) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    write_file("secret", "do not read");
    // From inside sub, "../secret" names a file that really exists and is readable. Empty data
    // below therefore shows a refusal, not a failed lookup.
    ASSERT_EQ(chdir("sub"), 0);
    // The four lines cover the ways out: a parent step in the entry's name, one in contents=, an
    // absolute path, and a name that starts downwards but climbs further than it went down
    // (d/../../secret amounts to ../secret).
    const auto r = read_spec("#mtree\n../secret type=file\nx type=file contents=../secret\n"
                             "y type=file contents=/etc/passwd\nd/../../secret type=file\n");
    ASSERT_EQ(r.entries.size(), 4u);
    for (const auto &e : r.entries) {
        EXPECT_EQ(e.flat(), "") << e.path;
        EXPECT_EQ(e.status, ARCHIVE_WARN) << e.path;
        EXPECT_NE(e.message.find("is not below the current directory"), std::string::npos) << e.message;
    }
}

// Damage: one row per fault, with what must still be returned before it.
TEST_F(MtreeReader, DamagedDescriptions) {
    // The last two members have defaults, so a row that expects a clean first entry, or none, can
    // stop after the entry count.
    struct damage_case {
        std::string text;
        int end;
        std::string message;
        std::size_t entries;
        int first_status = ARCHIVE_OK;
        std::string first_message = "";
    };
    const damage_case cases[] = {
        {"#mtree\n" + std::string(300, 'a') + "\n", ARCHIVE_FATAL, "Line too long", 0},
        {"#mtree\n" + std::string(100000, 'a'), ARCHIVE_FATAL, "Line too long", 0},  // never ends
        {"#mtree\na type=file \\\n" + std::string(250, 'b') + "\n", ARCHIVE_FATAL, "Line too long", 0},
        {"#mtree\n/unset uid=0\n", ARCHIVE_FATAL, "/unset shall not contain `='", 0},
        {"#mtree\na type=file\n/bogus x\n", ARCHIVE_FATAL, "Can't parse line 3", 0},
        {"#mtree\na type=file\nb type=file", ARCHIVE_EOF, "", 1},  // a last line without newline
        {"#mtree\na\n", ARCHIVE_EOF, "", 1, ARCHIVE_WARN, "Missing type keyword in mtree specification"},
        {"#mtree\na type=sock\n", ARCHIVE_EOF, "", 1, ARCHIVE_WARN, "Unrecognized file type \"sock\""},
        {"#mtree\na type=file colour=red\n", ARCHIVE_EOF, "", 1, ARCHIVE_WARN, "Unrecognized key colour=red"},
        {"#mtree\na type=file bare\n", ARCHIVE_EOF, "", 1, ARCHIVE_WARN, "Malformed attribute \"bare\" (98)"},
        {"#mtree\na type=char device=native,8\n", ARCHIVE_EOF, "", 1, ARCHIVE_WARN, "Malformed device attribute"},
        {"#mtree\na type=file size=99999999999999999999999 uid=-99999999999999999999\n", ARCHIVE_EOF, "", 1},
    };
    for (const auto &c : cases) {
        // The outcome must not depend on where a block ends, so each text is read a byte at a
        // time, in 7-byte pieces, and in blocks larger than most of the rows.
        for (std::size_t block : {1u, 7u, 4096u}) {
            const auto r = read_spec(c.text, block);
            EXPECT_EQ(r.final_status, c.end) << c.text.substr(0, 40) << " block " << block;
            EXPECT_EQ(r.final_message, c.message) << c.text.substr(0, 40);
            // This has to stop the test on a mismatch, because entries[0] is read next.
            ASSERT_EQ(r.entries.size(), c.entries) << c.text.substr(0, 40);
            if (c.entries > 0) {
                EXPECT_EQ(r.entries[0].status, c.first_status) << c.text.substr(0, 40);
                EXPECT_EQ(r.entries[0].message, c.first_message);
            }
        }
    }
    const auto big = read_spec("#mtree\na type=file size=99999999999999999999999 uid=-99999999999999999999\n");
    // A number too large for 64 bits is held at the limit instead of wrapping round, and the
    // matching row above shows that this raises no warning.
    EXPECT_EQ(big.entries[0].size, INT64_MAX);
}

TEST(MtreeBid, Signature) {
    for (const auto &[text, want] : {std::pair{"#mtree\n"s, ARCHIVE_OK}, std::pair{"#mtre\n"s, ARCHIVE_FATAL}}) {
        struct archive *a = archive_read_new();
        archive_read_support_format_mtree(a);
        // Blocks of 3 bytes are shorter than the signature, so the bid has to gather several of
        // them before it can decide.
        readfakes::memory_source src{.bytes = text, .block = 3};
        readfakes::open_memory(a, src);
        archive_entry *e = nullptr;
        // A bare signature is a valid description of nothing and ends at once. One letter short,
        // no reader claims the input and the first header fails.
        EXPECT_EQ(archive_read_next_header(a, &e), want == ARCHIVE_OK ? ARCHIVE_EOF : ARCHIVE_FATAL) << text;
        archive_read_finish(a);
    }
}

// Descriptions written without the signature are known by their text; anything else that merely
// starts with '#' or looks like words is left alone, and no other reader loses its input.
TEST_F(MtreeReader, BidWithoutSignature) {
    const std::string peer =
        "#\t   user: root\n#\tmachine: vm\n#\t   tree: /tmp/d\n#\t   date: Mon Dec 21 04:45:30 2026\n\n"
        "# .\n/set type=file uid=0 gid=0 mode=0644 nlink=1 flags=none\n"
        ".               type=dir mode=0755 nlink=2 time=1797828330.432430500\n"
        "    a           size=3 time=1797828330.431501807\n";
    // The member name puts '#' at the very start of the tar archive, and its data looks like an
    // entry line. The mtree reader must decline it, so that the tar reader still gets it when both
    // are present.
    tar_test::header notes;
    notes.name = "#notes";
    const std::string tar = tar_test::member(notes, "a type=file\n") + tar_test::end_mark();
    struct row {
        const char *what;
        std::string bytes;
        int alone;  // the format chosen with only this reader, 0 for none
        int all;    // the format chosen among all readers
    };
    // The refused rows mostly differ from a good description in one point, such as an unknown
    // keyword, a keyword without a value, or a missing line end. Without the signature one such
    // doubt is enough to decline, though the parser accepts some of them with a warning once
    // "#mtree" is there.
    const row rows[] = {
        {"signature", "#mtree\nf type=file\n", ARCHIVE_FORMAT_MTREE, ARCHIVE_FORMAT_MTREE},
        {"peer's description", peer, ARCHIVE_FORMAT_MTREE, ARCHIVE_FORMAT_MTREE},
        {"entry first, continued", "# .\n\n  . type=dir \\\n    mode=0755\n", ARCHIVE_FORMAT_MTREE,
         ARCHIVE_FORMAT_MTREE},
        {"comments beyond the look", std::string(5000, '#') + "\n. type=dir\n", 0, 0},
        {"plain text", "hello world, type=file\n", 0, 0},
        {"shell script", "#!/bin/sh\nexport type=dir\n", 0, 0},
        {"comment and prose", "# notes\nThe quick brown fox jumps.\n", 0, 0},
        {"entry without a type", "# x\nf mode=0644 size=3\n", 0, 0},
        {"unknown keyword", "# x\nf type=file colour=red\n", 0, 0},
        {"unknown type", "# x\nf type=socket\n", 0, 0},
        {"bare word", "# x\nf type=file optional\n", 0, 0},
        {"other slash line", "# x\n/usr type=dir\n", 0, 0},
        {"set of prose", "# x\n/set the table\n", 0, 0},
        {"control byte", "# x\001\n. type=dir\n", 0, 0},
        {"no line end", "# x\n. type=dir", 0, 0},
        {"tar archive", tar, 0, ARCHIVE_FORMAT_TAR},
        {"empty input", "", 0, ARCHIVE_FORMAT_EMPTY},
    };
    for (const row &c : rows) {
        for (const std::size_t block : {std::size_t{3}, std::size_t{10240}}) {
            SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(block));
            const auto alone = read_test::read_memory(archive_read_support_format_mtree, c.bytes, block);
            // The mask strips the variant bits from the format code and leaves the family, which
            // is what the rows name.
            EXPECT_EQ(alone.format_code & ARCHIVE_FORMAT_BASE_MASK, c.alone);
            if (c.alone == 0) {
                EXPECT_EQ(alone.final_message, "Unrecognized archive format");
            }
            const auto all = read_test::read_memory(archive_read_support_format_all, c.bytes, block);
            EXPECT_EQ(all.format_code & ARCHIVE_FORMAT_BASE_MASK, c.all);
        }
    }
    const auto r = read_spec(peer, 3);
    EXPECT_EQ(r.final_status, ARCHIVE_EOF);
    // The indentation is not part of the name, and entering "." adds no prefix, so the second
    // entry is "a" and not "./a".
    EXPECT_EQ(paths(r), (std::vector<std::string>{".", "a"}));
}

}  // namespace
