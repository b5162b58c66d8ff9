// The shar writers: the script line by line for both forms, and scripts run by sh in an empty
// directory, with names built to break a script that quotes them wrongly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "format_writer_util.h"
#include "test_kit.h"

namespace {

using namespace std::string_literals;
using writer_test::member;
using writer_test::write_members;
using writer_test::written;

// Checks shar scripts in two ways: most tests compare the generated text with an exact expected
// script, and the last one runs scripts through sh and inspects the files they leave. The helpers
// file and dir build members, and plain and dump pass a list of them to write_members with one of
// the two format setters. The device test drives the archive calls itself and collects the output
// in a memory client.
const std::string head = "#!/bin/sh\n# This is a shell archive\n";

// Without owner names, so that dump writes no chown for them.
member file(const std::string &path, const std::string &data) {
    return member{.path = path, .data = data, .uname = "", .gname = ""};
}
member dir(const std::string &path) { return member{.path = path, .type = AE_IFDIR, .perm = 0755, .uname = "", .gname = ""}; }

std::string plain(const std::vector<member> &members) {
    return write_members(archive_write_set_format_shar, members).bytes;
}
std::string dump(const std::vector<member> &members) {
    return write_members(archive_write_set_format_shar_dump, members).bytes;
}

// Each body line gets an X that sed strips again, and data without a final newline gains one, as
// "there" does here. The second case cuts the data after 4 bytes, inside the marker text, and
// after 9, just past its newline, so the X has to follow line starts and not the start of a data
// call.
TEST(SharWriter, PlainFileThroughSed) {
    EXPECT_EQ(plain({file("a/b.txt", "hi\nthere")}),
              head +
                  "echo x 'a/b.txt'\n"
                  "mkdir -p 'a' > /dev/null 2>&1\n"
                  "sed 's/^X//' > 'a/b.txt' << 'SHAR_END'\n"
                  "Xhi\n"
                  "Xthere\n"
                  "SHAR_END\n"
                  "exit\n");
    // A line that looks like the end marker is prefixed like every other, so it cannot end the body.
    EXPECT_EQ(plain({member{.path = "f", .data = "SHAR_END\n\nx\n", .chunks = {4, 5}}}),
              head + "echo x 'f'\nsed 's/^X//' > 'f' << 'SHAR_END'\nXSHAR_END\nX\nXx\nSHAR_END\nexit\n");
}

// A single quote inside a name closes the quoted word, adds an escaped quote and opens a new word,
// so it's becomes 'it'\''s'. A leading dash gets ./ in front, which names the same file but cannot
// be taken for an option.
TEST(SharWriter, EveryNameQuotedForTheShell) {
    struct name_case {
        std::string path;
        std::string word;  // how every command names it
    };
    const name_case cases[] = {
        {"my file", "'my file'"},
        {"it's", "'it'\\''s'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"$(touch x)`y`;&|<>*?[]{}~#!^\\", "'$(touch x)`y`;&|<>*?[]{}~#!^\\'"},
        {"line\nbreak", "'line\nbreak'"},  // kept as it is inside single quotes
        {"-n", "'./-n'"},                  // never read as an option
        {"--", "'./--'"},
    };
    for (const auto &c : cases) {
        // Empty files need no here-document. The test -e guard creates the file only when nothing
        // has that name, so existing contents are not truncated.
        EXPECT_EQ(plain({file(c.path, "")}), head + "echo x " + c.word + "\ntest -e " + c.word + " || :> " + c.word +
                                                 "\nexit\n")
            << c.path;
        EXPECT_EQ(plain({dir(c.path)}), head + "echo x " + c.word + "\nmkdir -p " + c.word + " > /dev/null 2>&1\nexit\n")
            << c.path;
    }
    // The symlink target is text stored in the link, so ./ in front would change the result; it is
    // only quoted, and the -- before it ends the options. The link's own name still gets ./.
    EXPECT_EQ(plain({member{.path = "-l", .type = AE_IFLNK, .symlink = "-target's"}}),
              head + "echo x './-l'\nln -fs -- '-target'\\''s' './-l'\nexit\n");
    // A hard link target is a path that ln looks up, so here ./ is added to it without changing
    // its meaning.
    EXPECT_EQ(plain({member{.path = "b c", .hardlink = "-a b"}}),
              head + "echo x 'b c'\nln -f -- './-a b' 'b c'\nexit\n");
}

// The expected script fits a writer that remembers only the last directory made. A parent is
// skipped when it equals that directory or is one of its leading components, while a directory
// entry gets its own mkdir regardless. Making ab replaces a/b as the remembered one, so a/h brings
// mkdir -p 'a' again, which does no harm to an existing directory.
TEST(SharWriter, DirectoriesMadeOnce) {
    EXPECT_EQ(plain({file("a/1", ""), file("a/2", ""), dir("a/b/c/"), file("a/b/c/f", ""), dir("a/b"), file("a/g", ""),
                     dir("ab"), file("a/h", "")}),
              head +
                  "echo x 'a/1'\nmkdir -p 'a' > /dev/null 2>&1\ntest -e 'a/1' || :> 'a/1'\n"
                  "echo x 'a/2'\ntest -e 'a/2' || :> 'a/2'\n"
                  "echo x 'a/b/c/'\nmkdir -p 'a/b/c/' > /dev/null 2>&1\n"
                  "echo x 'a/b/c/f'\ntest -e 'a/b/c/f' || :> 'a/b/c/f'\n"
                  "echo x 'a/b'\nmkdir -p 'a/b' > /dev/null 2>&1\n"
                  "echo x 'a/g'\ntest -e 'a/g' || :> 'a/g'\n"  // a was made with a/b
                  "echo x 'ab'\nmkdir -p 'ab' > /dev/null 2>&1\n"
                  // "ab" begins with "a" but did not make it
                  "echo x 'a/h'\nmkdir -p 'a' > /dev/null 2>&1\ntest -e 'a/h' || :> 'a/h'\n"
                  "exit\n");
}

TEST(SharWriter, SpecialFilesAndRefusals) {
    const written w = write_members(
        archive_write_set_format_shar,
        {member{.path = "fifo", .type = AE_IFIFO}, member{.path = "sock", .type = AE_IFSOCK}, dir("."), file("x", "")});
    // The socket is the second member, hence index 1. Its refusal is only a warning: the script
    // goes on with x and holds no line for the socket, nor for the "." directory.
    EXPECT_EQ(w.steps[1].header, ARCHIVE_WARN);
    EXPECT_EQ(w.steps[1].header_message, "shar format cannot archive this");
    EXPECT_EQ(w.bytes, head + "echo x 'fifo'\nmkfifo 'fifo'\necho x 'x'\ntest -e 'x' || :> 'x'\nexit\n");

    // Declared before the handle, so it is destroyed after it.
    writefakes::memory_client client;
    writefakes::handle h;
    archive_write_set_format_shar(h.a);
    archive_write_open(h.a, &client, writefakes::memory_open, writefakes::memory_write, writefakes::memory_close);
    archive_entry *e = archive_entry_new();
    archive_entry_copy_pathname(e, "dev");
    archive_entry_set_mode(e, AE_IFCHR | 0600);
    archive_entry_set_rdevmajor(e, 4);
    archive_entry_set_rdevminor(e, 64);
    archive_write_header(h.a, e);
    // Only the type changes; the device numbers stay on the entry, so the second mknod differs
    // from the first just in b for c.
    archive_entry_set_filetype(e, AE_IFBLK);
    archive_write_header(h.a, e);
    archive_entry_free(e);
    // The closing exit line is part of the expected bytes, so the archive is closed before they
    // are compared.
    archive_write_close(h.a);
    EXPECT_EQ(client.bytes, head + "echo x 'dev'\nmknod 'dev' c 4 64\necho x 'dev'\nmknod 'dev' b 4 64\nexit\n");
}

// The 100 bytes split into uuencoded lines of 45, 45 and 10. A length character is the count plus
// 32, so 45 gives M and 10 gives *. Three letters a make the 6-bit values 24, 22, 5 and 33, which
// plus 32 are 86%A; zero is written as a backquote instead of a space.
TEST(SharWriter, DumpUuencodesAndRestoresModeAndOwner) {
    const std::string data(100, 'a');
    const std::string script = dump({member{.path = "f", .perm = 0640, .data = data, .uname = "u", .gname = "g"}});
    std::vector<std::string> lines;
    // The split counts on every line, the last included, ending in a newline.
    for (std::size_t at = 0; at < script.size();) {
        const std::size_t nl = script.find('\n', at);
        lines.push_back(script.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 14u) << script;
    EXPECT_EQ(lines[2], "echo x 'f'");
    EXPECT_EQ(lines[3], "uudecode -o /dev/stdout > 'f' << 'SHAR_END'");
    EXPECT_EQ(lines[4], "begin 640 f");
    std::string aaa45 = "M";  // 45 bytes: a length character and 60 more
    for (int i = 0; i < 15; ++i) aaa45 += "86%A";
    EXPECT_EQ(lines[5], aaa45);
    EXPECT_EQ(lines[6], aaa45);
    EXPECT_EQ(lines[7], "*86%A86%A86%A80``");  // the last ten bytes, the last group filled with zeros
    EXPECT_EQ(lines[8], "`");
    EXPECT_EQ(lines[9], "end");
    EXPECT_EQ(lines[10], "SHAR_END");
    EXPECT_EQ(lines[11], "chmod 640 'f'");
    EXPECT_EQ(lines[12], "chown -- 'u':'g' 'f'");
    EXPECT_EQ(lines[13], "exit");
}

TEST(SharWriter, DumpLinesAcrossDataCalls) {
    const std::string data(45, 'z');
    const std::string one_call = dump({file("f", data)});
    // Calls of 10 and 35 bytes must fill one 45-byte line, so the encoder has to carry a partial
    // line from one call to the next instead of writing two short ones. At exactly 45 bytes, only
    // the zero-length line follows.
    EXPECT_EQ(dump({member{.path = "f", .data = data, .uname = "", .gname = "", .chunks = {10, 35}}}), one_call);
    std::string zzz45 = "M";
    for (int i = 0; i < 15; ++i) zzz45 += ">GIZ";
    EXPECT_EQ(one_call, head + "echo x 'f'\nuudecode -o /dev/stdout > 'f' << 'SHAR_END'\nbegin 644 f\n" + zzz45 +
                            "\n`\nend\nSHAR_END\nchmod 644 'f'\nexit\n");
}

TEST(SharWriter, DumpLeavesLinksAndTheirTargetsAlone) {
    // chmod would follow the link to its target; chown -h changes the link itself.
    EXPECT_EQ(dump({member{.path = "l", .type = AE_IFLNK, .perm = 0777, .symlink = "/etc/passwd", .uname = "u", .gname = ""}}),
              head + "echo x 'l'\nln -fs -- '/etc/passwd' 'l'\nchown -h -- 'u': 'l'\nexit\n");
    // "." makes nothing, but its mode and owner are restored at its end, on "." itself.
    const std::string s = dump({file("f", ""), member{.path = ".", .type = AE_IFDIR, .perm = 0700, .gname = "g"}});
    // The owner alice is not set in this test; it comes from the default uname of member.
    EXPECT_EQ(s, head + "echo x 'f'\ntest -e 'f' || :> 'f'\nchmod 644 'f'\nchmod 700 '.'\nchown -- 'alice':'g' '.'\nexit\n");
}

// Passing 10240 must give the same bytes as leaving that argument out, as padding would put extra
// bytes after exit.
TEST(SharWriter, OutputEndsAtExitUnpadded) {
    const written w = write_members(archive_write_set_format_shar, {file("f", "x\n")}, 10240);
    EXPECT_EQ(w.bytes, write_members(archive_write_set_format_shar, {file("f", "x\n")}).bytes);
    EXPECT_TRUE(w.bytes.ends_with("SHAR_END\nexit\n"));
    // With no members nothing is written, not even the opening lines or exit.
    EXPECT_EQ(write_members(archive_write_set_format_shar, {}, 10240).bytes, "");
}

// The scripts recreate every name exactly, whatever it holds, and dump restores contents byte for
// byte and the modes.
TEST(SharWriter, ShellRecreatesHostileNames) {
    REQUIRE_PEER("sh", "uudecode");
    // The names holding touch pwned would create a file called pwned if the shell ever ran them,
    // which the lstat checks below look for.
    const std::vector<std::string> names = {
        "plain", "my file", "it's", "say \"hi\"", "$(touch pwned)", "`touch pwned`", "a;touch pwned",
        "-n", "--help", "line\nbreak", "back\\slash", "star*", "tab\there", "~tilde", "#hash",
    };
    // Holds non-text bytes along with lines that resemble the here-document marker and the
    // uuencode ending. The space after \xfe also keeps the e of end from being read as another hex
    // digit.
    const std::string binary = "\x01\x02SHAR_END\n\xff\xfe end\n`\n"s;
    for (const bool is_dump : {false, true}) {
        std::vector<member> members{dir("d")};
        for (const auto &n : names) members.push_back(file("d/" + n, "text of " + n + "\n"));
        members.push_back(file("d/empty", ""));
        // Only the uuencoded form gets this member, since the plain form passes contents through
        // sed as text.
        if (is_dump) members.push_back(member{.path = "d/bin", .perm = 0600, .data = binary, .uname = "", .gname = ""});
        members.push_back(member{.path = "d/link", .type = AE_IFLNK, .perm = 0777, .symlink = "-n", .uname = "", .gname = ""});
        test_kit::scratch_dir scratch("shar");
        test_kit::spit(scratch / "s.sh", write_members(is_dump ? archive_write_set_format_shar_dump
                                                               : archive_write_set_format_shar,
                                                       members)
                                             .bytes);
        // The script sits beside out, not in it, so each pass starts in an empty directory.
        ASSERT_EQ(::mkdir((scratch / "out").c_str(), 0700), 0);
        const std::string cmd = "cd '" + scratch.path() + "/out' && sh ../s.sh > /dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << test_kit::slurp(scratch / "s.sh");
        for (const auto &n : names) EXPECT_EQ(test_kit::slurp(scratch / "out/d/" + n), "text of " + n + "\n") << n;
        EXPECT_EQ(test_kit::slurp(scratch / "out/d/empty"), "");
        struct stat st;
        // The script runs in out, so a stray touch would land there; d is checked as well. Success
        // from lstat would mean the file exists, hence the expected nonzero result.
        EXPECT_NE(::lstat((scratch / "out/pwned").c_str(), &st), 0);
        EXPECT_NE(::lstat((scratch / "out/d/pwned").c_str(), &st), 0);
        // lstat looks at the link itself, where stat would follow it to d/-n, a regular file.
        ASSERT_EQ(::lstat((scratch / "out/d/link").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        if (is_dump) {
            EXPECT_EQ(test_kit::slurp(scratch / "out/d/bin"), binary);
            ASSERT_EQ(::stat((scratch / "out/d/bin").c_str(), &st), 0);
            // The mask drops the file type bits. Only dump is checked, as it writes the chmod that
            // restores the mode.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
}

}  // namespace
