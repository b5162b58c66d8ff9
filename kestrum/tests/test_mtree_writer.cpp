// The mtree writer: the line each entry becomes, the sums over its data, /set factoring, the
// directory-only and indented forms.  What the program writes for a real tree is checked against
// an independent mtree in tar/tests/e2e_mtree.py.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "kestrum_support.h"
#include "write_fakes.h"

namespace {

using namespace std::string_literals;

// Writes small made-up entries through the mtree writer into memory and compares the resulting
// text byte for byte. An item's defaults describe an empty regular file owned by root, so a test
// names just what matters to it. For each item, describe sends header, data and end of entry in
// that order, and it takes the text only after closing the archive. Tests that need a misused call
// or a short write drive the handle themselves.
struct item {
    std::string path;
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string data{};
    std::int64_t uid = 0, gid = 0;
    std::string uname = "root", gname = "root";
    std::string symlink{};
    unsigned nlink = 1;
};

// Writes the items with the options given and returns the text.
std::string describe(const std::vector<item> &items, const char *options = nullptr) {
    writefakes::handle h;
    writefakes::memory_client client;
    EXPECT_EQ(archive_write_set_format_mtree(h.a), ARCHIVE_OK);
    if (options != nullptr) {
        EXPECT_EQ(archive_write_set_format_options(h.a, options), ARCHIVE_OK) << options;
    }
    EXPECT_EQ(archive_write_open(h.a, &client, writefakes::memory_open, writefakes::memory_write,
                                 writefakes::memory_close), ARCHIVE_OK);
    for (const item &it : items) {
        kestrum::entry_ptr e(archive_entry_new());
        archive_entry_copy_pathname(e.get(), it.path.c_str());
        archive_entry_set_mode(e.get(), it.type | it.perm);
        // The size is announced before the data and taken from it, so the write below is expected
        // to be accepted in full.
        archive_entry_set_size(e.get(), static_cast<std::int64_t>(it.data.size()));
        archive_entry_set_uid(e.get(), it.uid);
        archive_entry_set_gid(e.get(), it.gid);
        // An empty name leaves the entry without one instead of giving it an empty one; the /unset
        // case in SetFactorsCommonValues depends on that.
        if (!it.uname.empty()) archive_entry_copy_uname(e.get(), it.uname.c_str());
        if (!it.gname.empty()) archive_entry_copy_gname(e.get(), it.gname.c_str());
        if (!it.symlink.empty()) archive_entry_copy_symlink(e.get(), it.symlink.c_str());
        archive_entry_set_nlink(e.get(), it.nlink);
        // A fixed time keeps the text the same on each run. Five seconds and 7 nanoseconds appear
        // as time=5.7, the second part being a plain count without leading zeros.
        archive_entry_set_mtime(e.get(), 5, 7);
        EXPECT_EQ(archive_write_header(h.a, e.get()), ARCHIVE_OK);
        if (!it.data.empty()) {
            EXPECT_EQ(archive_write_data(h.a, it.data.data(), it.data.size()), static_cast<ssize_t>(it.data.size()));
        }
        EXPECT_EQ(archive_write_finish_entry(h.a), ARCHIVE_OK);
    }
    // The text is complete only after the close, so it must come before client.bytes is read.
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    return client.bytes;
}

// Not even the "#mtree" signature is written when there is no entry.
TEST(MtreeWriter, NoEntriesWriteNothing) { EXPECT_EQ(describe({}), ""); }

TEST(MtreeWriter, DefaultLineAndQuoting) {
    // Bytes with a meaning in the format are written as three octal digits: space as \040, '#' as
    // \043, and in the link target below '=' as \075.
    EXPECT_EQ(describe({{.path = "a b#c", .data = "abc"}}),
              "#mtree\na\\040b\\043c gname=root uname=root time=5.7 mode=644 gid=0 uid=0 type=file size=3\n");
    // Some keywords depend on the entry. The size appears for the file, even when it is 0, but not
    // for the link or the directory; nlink appears for the file with 2 links but not for the
    // directory with 3.
    EXPECT_EQ(describe({{.path = "l", .type = AE_IFLNK, .perm = 0777, .symlink = "t=x"},
                        {.path = "d", .type = AE_IFDIR, .perm = 0755, .nlink = 3},
                        {.path = "h", .nlink = 2}},
                       "!uname,!gname,!time"),
              "#mtree\nl mode=777 gid=0 uid=0 type=link link=t\\075x\n"
              "d mode=755 gid=0 uid=0 type=dir\n"
              "h nlink=2 mode=644 gid=0 uid=0 type=file size=0\n");
}

// The sums of "abc" as cksum, md5sum, openssl dgst -rmd160 and the sha*sum tools print them.
TEST(MtreeWriter, SumsOverTheData) {
    struct sum_case { const char *option; std::string_view want; };
    const sum_case cases[] = {
        {"cksum", " cksum=1219131554"},
        {"md5", " md5digest=900150983cd24fb0d6963f7d28e17f72"},
        {"rmd160", " rmd160digest=8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"sha1", " sha1digest=a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha256", " sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha384", " sha384digest=cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"sha512", " sha512digest=ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto &c : cases) {
        // "!all" turns off the default keywords and the option after it turns one back on, so the
        // line holds the name and a single sum.
        const std::string options = "!all,"s + c.option;
        EXPECT_EQ(describe({{.path = "f", .data = "abc"}}, options.c_str()), "#mtree\nf" + std::string(c.want) + "\n")
            << c.option;
    }
    // Bytes past the announced size do not count.
    writefakes::handle h;
    writefakes::memory_client client;
    archive_write_set_format_mtree(h.a);
    archive_write_set_format_options(h.a, "!all,cksum");
    archive_write_open(h.a, &client, writefakes::memory_open, writefakes::memory_write, writefakes::memory_close);
    kestrum::entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), "f");
    archive_entry_set_mode(e.get(), AE_IFREG | 0644);
    archive_entry_set_size(e.get(), 3);
    archive_write_header(h.a, e.get());
    // Six bytes are offered against an announced size of 3, so 3 are accepted. The sum then equals
    // the cksum row for "abc" above, which proves that "def" never reached it.
    EXPECT_EQ(archive_write_data(h.a, "abcdef", 6), 3);
    archive_write_finish_entry(h.a);
    archive_write_close(h.a);
    EXPECT_EQ(client.bytes, "#mtree\nf cksum=1219131554\n");
}

TEST(MtreeWriter, SetFactorsCommonValues) {
    // The first entry's values become the /set line, and later lines carry only what differs from
    // it: d/b needs nothing more, d/c repeats uname, mode and uid. The size is not factored and
    // stays on each line.
    EXPECT_EQ(describe({{.path = "d/a"}, {.path = "d/b"}, {.path = "d/c", .perm = 0600, .uid = 5, .uname = "bob"}},
                       "use-set,!time"),
              "#mtree\n/set type=file uname=root uid=0 gname=root gid=0 mode=644\n"
              "d/a size=0\nd/b size=0\nd/c uname=bob mode=600 uid=5 size=0\n");
    // A new directory gets a new /set with only what changed, and a name gone from it is unset.
    EXPECT_EQ(describe({{.path = "d/a"}, {.path = "e/b", .perm = 0600, .uname = ""}}, "use-set,!time"),
              "#mtree\n/set type=file uname=root uid=0 gname=root gid=0 mode=644\nd/a size=0\n"
              "/set mode=600\ne/b size=0\n");
    // The /unset line comes before the /set line, and that one holds the changed uid alone; type,
    // gname, gid and mode are carried over from the first /set.
    EXPECT_EQ(describe({{.path = "d/a"}, {.path = "e/b", .uid = 3, .uname = ""}}, "use-set,!time"),
              "#mtree\n/set type=file uname=root uid=0 gname=root gid=0 mode=644\nd/a size=0\n"
              "/unset uname\n/set uid=3\ne/b size=0\n");
}

TEST(MtreeWriter, DirectoriesOnly) {
    // The file d/a leaves no line, yet describe still expects its header and its one byte of data
    // to be accepted, so a caller need not filter entries. The /set line is built for directories,
    // and d/e matches it completely.
    EXPECT_EQ(describe({{.path = "d", .type = AE_IFDIR, .perm = 0755}, {.path = "d/a", .data = "x"},
                        {.path = "d/e", .type = AE_IFDIR, .perm = 0755}},
                       "dironly,use-set,!time"),
              "#mtree\n/set type=dir uname=root uid=0 gname=root gid=0 mode=755\nd\nd/e\n");
}

TEST(MtreeWriter, IndentedLines) {
    // Keywords start at column 16. A name of 20 characters does not fit before it and gets a line
    // of its own ending in a backslash, while "short" is padded with 11 spaces and shares its line
    // with the first keywords.
    const std::string name(20, 'n');
    const std::string text = describe({{.path = name}, {.path = "short"}}, "indent");
    EXPECT_EQ(text, "#mtree\n" + name + " \\\n" + std::string(16, ' ') +
                        "gname=root uname=root time=5.7 mode=644 gid=0 \\\n" + std::string(16, ' ') +
                        "uid=0 type=file size=0\n"
                        "short           gname=root uname=root time=5.7 mode=644 gid=0 \\\n" +
                        std::string(16, ' ') + "uid=0 type=file size=0\n");
}

TEST(MtreeWriter, UnknownOptionsAndMisuse) {
    writefakes::handle h;
    archive_write_set_format_mtree(h.a);
    // An unknown key is a warning, not a failure, so the handle stays usable for the next check.
    EXPECT_EQ(archive_write_set_format_options(h.a, "mtree:no-such-key"), ARCHIVE_WARN);
    // The write core never lets an entry be finished before its header; the slot still refuses.
    archive_clear_error(h.a);
    // The format's function is called directly, past the public call, to reach its own check. The
    // error was cleared first so that the text compared next can come only from here.
    EXPECT_EQ(h.w()->format_finish_entry(h.w()), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(h.a), "Finished entry without being open first.");
}

TEST(MtreeWriter, SelectedByNameAndCode) {
    // Each handle is chosen one way and checked the other: by name and then by its code, by code
    // and then by its name.
    writefakes::handle by_name, by_code;
    EXPECT_EQ(archive_write_set_format_by_name(by_name.a, "mtree"), ARCHIVE_OK);
    EXPECT_EQ(archive_format(by_name.a), ARCHIVE_FORMAT_MTREE);
    EXPECT_EQ(archive_write_set_format(by_code.a, ARCHIVE_FORMAT_MTREE), ARCHIVE_OK);
    EXPECT_STREQ(archive_format_name(by_code.a), "mtree");
}

}  // namespace
