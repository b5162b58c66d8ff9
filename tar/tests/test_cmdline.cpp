// Command lines run against the built ostrel: options, mode conflicts, per-mode restrictions,
// the scanner's messages and the help and version texts.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "kestrum_version.h"
#include "run_program.h"
#include "test_kit.h"

namespace {

// Runs ostrel with the given argv[0] and arguments, without TAPE and in the C locale unless
// extra_env says otherwise.
run_result run_ostrel(const std::string &argv0, const std::vector<std::string> &args,
                      const std::vector<std::string> &extra_env = {}) {
    return run_program("OSTREL", argv0, args, extra_env);
}

// The name is a parameter because ostrel prints the name it was started under, which the tests
// vary.
std::string usage_text(const std::string &name) {
    return "Usage:\n"
           "  List:    " + name + " -tf <archive-filename>\n"
           "  Extract: " + name + " -xf <archive-filename>\n"
           "  Create:  " + name + " -cf <archive-filename> [filenames...]\n"
           "  Help:    " + name + " --help\n";
}

std::string help_text(const std::string &name) {
    // Under another name the real one follows in parentheses: "mytar" gives "mytar(ostrel):
    // manipulate archive files".
    return name + (name == "ostrel" ? "" : "(ostrel)") + ": manipulate archive files\n" +
           "First option must be a mode specifier:\n"
           "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract\n"
           "Common Options:\n"
           "  -b #  Use # 512-byte records per I/O block\n"
           "  -f <filename>  Location of archive (default /dev/tape)\n"
           "  -v    Verbose\n"
           "  -w    Interactive\n"
           "Create: " + name + " -c [options] [<file> | <dir> | @<archive> | -C <dir> ]\n"
           "  <file>, <dir>  add these items to archive\n"
           "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma\n"
           "  --format {ustar|pax|cpio|shar}  Select archive format\n"
           "  --exclude <pattern>  Skip files that match pattern\n"
           "  -C <dir>  Change to <dir> before processing remaining files\n"
           "  @<archive>  Add entries from <archive> to output\n"
           "List: " + name + " -t [options] [<patterns>]\n"
           "  <patterns>  If specified, list only entries that match\n"
           "Extract: " + name + " -x [options] [<patterns>]\n"
           "  <patterns>  If specified, extract only entries that match\n"
           "  -k    Keep (don't overwrite) existing files\n"
           "  -m    Don't restore modification times\n"
           "  -O    Write entries to stdout, don't restore to disk\n"
           "  -p    Restore permissions (including ACLs, owner, file flags)\n"
           "ostrel " KESTRUM_VERSION " - kestrum " KESTRUM_VERSION "\n";
}

// The help text ends with this same line, spelled out again in help_text, so a change of format
// has to be made in both places.
const std::string version_line = "ostrel " KESTRUM_VERSION " - kestrum " KESTRUM_VERSION "\n";
const std::string usage_ostrel = usage_text("ostrel");

// The prefix is fixed, so a case run under another argv[0] has to write its message out in full.
std::string fatal(const std::string &message) { return "ostrel: " + message + "\n"; }
// A scanner complaint is followed by the usage summary.
std::string refused(const std::string &message) { return fatal(message) + usage_ostrel; }

// Both output streams are compared whole. A test whose message ends in text from the system calls
// run_ostrel itself and checks a part.
struct cmdline_case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// The checks are EXPECTs, so a wrong status still lets both streams be compared and a failing case
// does not stop the rest of its table.
void expect_case(const cmdline_case &c, const std::string &argv0 = "ostrel") {
    std::string shown;
    // Quotes around each argument keep empty ones and ones with spaces visible: {"-W", ""} is
    // shown as ostrel '-W' ''.
    for (const std::string &a : c.args) shown += " '" + a + "'";
    SCOPED_TRACE("ostrel" + shown);
    const run_result r = run_ostrel(argv0, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// Help and version are results, not complaints: they go to stdout with status 0. "--vers" is the
// shortest form that works here, as "--ver" also fits --verbose and is refused in
// UnknownAndAmbiguousOptions.
TEST(OstrelCmdline, HelpAndVersion) {
    const cmdline_case cases[] = {
        {{"--version"}, 0, version_line, ""},
        {{"--vers"}, 0, version_line, ""},              // unique abbreviation
        {{"--help"}, 0, help_text("ostrel"), ""},
        {{"--help", "-c", "-x"}, 0, help_text("ostrel"), ""},  // help ends the run at once
        {{"-h"}, 0, help_text("ostrel"), ""},           // -h without a mode asks for help
        {{"--he"}, 0, help_text("ostrel"), ""},
    };
    for (const cmdline_case &c : cases) expect_case(c);
}

// The directory part of argv[0] is dropped in the help text, in the prefix of an error and in the
// usage summary, so there is one case for each of these.
TEST(OstrelCmdline, ProgramNameIsLastPathElement) {
    expect_case({{"--help"}, 0, help_text("mytar"), ""}, "/usr/local/bin/mytar");
    expect_case({{}, 1, "", "mytar: Must specify one of -c, -r, -t, -u, -x\n"}, "bin/mytar");
    expect_case({{"-Q"}, 1, "", usage_text("mytar")}, "/x/mytar");
}

// The message names the later option first: "-c -x" reports "-x and -c", while "--ext -c" reports
// "-c and -x". The same holds for two compression options, and a long mode name is reported by its
// short letter.
TEST(OstrelCmdline, ModesAndConflicts) {
    const cmdline_case cases[] = {
        {{}, 1, "", fatal("Must specify one of -c, -r, -t, -u, -x")},
        {{"-v", "-f", "a.tar"}, 1, "", fatal("Must specify one of -c, -r, -t, -u, -x")},
        {{"-c", "-x"}, 1, "", fatal("Can't specify both -x and -c")},
        {{"-cx"}, 1, "", fatal("Can't specify both -x and -c")},
        {{"cx"}, 1, "", fatal("Can't specify both -x and -c")},        // old-style first word
        {{"--ext", "-c"}, 1, "", fatal("Can't specify both -c and -x")},  // abbreviation
        {{"-W", "extract", "-c"}, 1, "", fatal("Can't specify both -c and -x")},
        {{"-czj"}, 1, "", fatal("Can't specify both -j and -z")},
        {{"-c", "-z", "--lzma"}, 1, "", fatal("Can't specify both --lzma and -z")},
        {{"-", "-c", "-x"}, 1, "", fatal("Can't specify both -x and -c")},  // lone "-" is skipped
        {{"--", "-c"}, 1, "", fatal("Must specify one of -c, -r, -t, -u, -x")},  // operand now
    };
    for (const cmdline_case &c : cases) expect_case(c);
}

// The message gives an option's listed name, not what was typed: -q appears as --fast-read, -l as
// --check-links and --posix as --format. The mode may come after the option, as in "--one -x", so
// the check has to wait until the whole command line has been read. No case names an archive, and
// the refusal is the whole of stderr, so it must come before any attempt to open one.
TEST(OstrelCmdline, OptionsRefusedByMode) {
    auto not_permitted = [](const std::string &option, char mode) {
        // The sum starts with a std::string, so adding the char appends the mode letter instead of
        // moving a pointer.
        return fatal("Option " + option + " is not permitted in mode -" + mode);
    };
    // In the last case -n stands first and would be refused by itself, yet --one-file-system is
    // reported: the order of the checks decides, not that of the arguments.
    const cmdline_case cases[] = {
        {{"-x", "--one-file-system"}, 1, "", not_permitted("--one-file-system", 'x')},
        {{"--one", "-x"}, 1, "", not_permitted("--one-file-system", 'x')},
        {{"-c", "-q"}, 1, "", not_permitted("--fast-read", 'c')},
        {{"-t", "--nodump"}, 1, "", not_permitted("--nodump", 't')},
        {{"-t", "-o"}, 1, "", not_permitted("-o", 't')},
        {{"-r", "-o"}, 1, "", not_permitted("-o", 'r')},
        {{"-x", "-n"}, 1, "", not_permitted("-n", 'x')},
        {{"-c", "-O"}, 1, "", not_permitted("-O", 'c')},
        {{"-t", "-U"}, 1, "", not_permitted("-U", 't')},
        {{"-x", "-l"}, 1, "", not_permitted("--check-links", 'x')},
        {{"-u", "--check-links"}, 1, "", not_permitted("--check-links", 'u')},
        {{"-r", "-j"}, 1, "", not_permitted("-j", 'r')},
        {{"-u", "--lzma"}, 1, "", not_permitted("--lzma", 'u')},
        {{"-t", "--format", "pax"}, 1, "", not_permitted("--format", 't')},
        {{"-x", "--posix"}, 1, "", not_permitted("--format", 'x')},
        {{"-x", "-H"}, 1, "", not_permitted("-H", 'x')},
        {{"-t", "-h"}, 1, "", not_permitted("-L", 't')},  // -h also follows links
        {{"tH"}, 1, "", not_permitted("-H", 't')},
        {{"-c", "--strip-components", "1"}, 1, "", not_permitted("--strip-components", 'c')},
        {{"--str=2", "-u"}, 1, "", not_permitted("--strip-components", 'u')},
        // The checks run in a fixed order; the first failure is the one reported.
        {{"-x", "-n", "--one-file-system"}, 1, "", not_permitted("--one-file-system", 'x')},
    };
    for (const cmdline_case &c : cases) expect_case(c);
}

// An unknown letter gives the bare usage summary, while a bad long or -W name gets a complaint
// line before it. An unknown name is echoed with its "=1", but --verbose=3 is reported without the
// value. An ambiguous name is reported with two of its matches. The name of 5000 letters must come
// back uncut, which a message buffer of fixed size would fail.
TEST(OstrelCmdline, UnknownAndAmbiguousOptions) {
    const cmdline_case cases[] = {
        {{"-Q"}, 1, "", usage_ostrel},
        {{"-tQ"}, 1, "", usage_ostrel},
        {{"tQ"}, 1, "", usage_ostrel},
        {{"--foo=1"}, 1, "", refused("Option --foo=1 is not supported")},
        {{"-W", "bogus"}, 1, "", refused("Option -W bogus is not supported")},
        {{"--new"}, 1, "",
         refused("Ambiguous option --new (matches --newer-than and --newer-mtime-than)")},
        {{"--newer-c", "x"}, 1, "",
         refused("Ambiguous option --newer-c (matches --newer-ctime-than and --newer-ctime)")},
        {{"--ver"}, 1, "", refused("Ambiguous option --ver (matches --version and --verbose)")},
        {{"--verbose=3"}, 1, "", refused("Option --verbose does not allow an argument")},
        {{"-Wverbose=1"}, 1, "", refused("Option -W verbose does not allow an argument")},
        // An empty name is a prefix of every name.
        {{"--="}, 1, "", refused("Ambiguous option --= (matches --xz and --version)")},
        {{"-W", ""}, 1, "", refused("Ambiguous option -W  (matches --xz and --version)")},
        {{"---"}, 1, "", refused("Option --- is not supported")},
        {{"--" + std::string(5000, 'x') + "=1"}, 1, "",
         refused("Option --" + std::string(5000, 'x') + "=1 is not supported")},
    };
    for (const cmdline_case &c : cases) expect_case(c);
}

// The complaint repeats the option in the form it was given: "-f", "f" without a dash in an
// old-style word, "--file" or "-W file". Old-style letters take the following words in turn, so in
// "tbf 20" the b uses up the only word and f is left with none.
TEST(OstrelCmdline, MissingArguments) {
    const cmdline_case cases[] = {
        {{"-f"}, 1, "", refused("Option -f requires an argument")},
        {{"-tC"}, 1, "", refused("Option -C requires an argument")},
        {{"cf"}, 1, "", refused("Option f requires an argument")},
        {{"tbf", "20"}, 1, "", refused("Option f requires an argument")},  // b took "20"
        {{"--file"}, 1, "", refused("Option --file requires an argument")},
        {{"--newer"}, 1, "", refused("Option --newer requires an argument")},  // exact, not ambiguous
        {{"-W", "file"}, 1, "", refused("Option -W file requires an argument")},
        {{"-W"}, 1, "", refused("Option -W requires an argument")},
    };
    for (const cmdline_case &c : cases) expect_case(c);
}

// These values are refused by the code that interprets them, so the message stands alone without
// the usage summary that follows a scanner complaint.
TEST(OstrelCmdline, OptionArguments) {
    const std::string out_of_range = fatal("Argument to -b is out of range (1..8192)");
    // 0 and 8193 lie just outside the range. The 20-digit number exceeds what 64 bits hold and
    // must still be reported as out of range rather than wrap round to a valid size. The long form
    // --block-size is reported as -b too. The three -s cases reach the error exits of
    // add_substitution: a bad flag, a missing last delimiter and an empty rule.
    const cmdline_case cases[] = {
        {{"-t", "-b", "0"}, 1, "", out_of_range},
        {{"-tb8193"}, 1, "", out_of_range},
        {{"tb", "0"}, 1, "", out_of_range},  // old style: the argument is the next word
        {{"-t", "--block-size=99999999999999999999"}, 1, "", out_of_range},
        {{"-t", "--newer-than", "/nonexistent/ostrel-test"}, 1, "",
         fatal("Can't open file /nonexistent/ostrel-test")},
        {{"-t", "--newer", "not a date at all"}, 1, "",
         fatal("Can't parse date 'not a date at all'")},
        {{"-t", "--newer-mtime=13/45/2020 99:99"}, 1, "",
         fatal("Can't parse date '13/45/2020 99:99'")},
        {{"-t", "-s", "/a/b/x"}, 1, "", fatal("Invalid replacement flag x")},
        {{"-t", "-s", "/a/b"}, 1, "", fatal("Invalid replacement string")},
        {{"-t", "-s", ""}, 1, "", fatal("Empty replacement string")},
    };
    for (const cmdline_case &c : cases) expect_case(c);

    // After C++ unescaping the rule is /a\{1/x/, whose pattern opens a repeat count and never
    // closes it.
    const run_result bad_regex = run_ostrel("ostrel", {"-t", "-s", "/a\\{1/x/"});
    EXPECT_EQ(bad_regex.status, 1);
    // The rest of the message is regerror's wording, which differs between C libraries, so the
    // prefix alone is compared.
    EXPECT_TRUE(bad_regex.err.starts_with("ostrel: Invalid regular expression: ")) << bad_regex.err;

    const run_result bad_exclusions = run_ostrel("ostrel", {"-t", "-X", "/nonexistent/ostrel-x"});
    EXPECT_EQ(bad_exclusions.status, 1);
    // Looking just for the file name leaves the wording of the error open.
    EXPECT_NE(bad_exclusions.err.find("/nonexistent/ostrel-x"), std::string::npos)
        << bad_exclusions.err;
}

// The message has the form of a fatal one, hence fatal() below, but the run goes on: the version
// is still printed and the status is 0.
TEST(OstrelCmdline, UnusableLocaleIsOnlyAWarning) {
    const run_result r = run_ostrel("ostrel", {"--version"}, {"LC_ALL=xx_XX.no-such-locale"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version_line);
    EXPECT_EQ(r.err, fatal("Failed to set default locale"));
}

// Without -f the archive is $TAPE, else /dev/tape; -f wins over both.
TEST(OstrelCmdline, ArchiveDefaultsToTape) {
    struct stat st;
    // The first case counts on the default archive being impossible to open; with a real device
    // there it could succeed or wait for a tape.
    if (stat("/dev/tape", &st) == 0) GTEST_SKIP() << "this machine has a /dev/tape";
    const struct {
        std::vector<std::string> args, env;
        std::string named;
    } cases[] = {
        {{"-t"}, {}, "'/dev/tape'"},
        {{"-t"}, {"TAPE=/nonexistent/ostrel-tape"}, "'/nonexistent/ostrel-tape'"},
        {{"-tf", "/nonexistent/ostrel-f"}, {"TAPE=/nonexistent/ostrel-tape"}, "'/nonexistent/ostrel-f'"},
    };
    for (const auto &c : cases) {
        const run_result r = run_ostrel("ostrel", c.args, c.env);
        EXPECT_EQ(r.status, 1) << c.named;
        // The quotes are part of the searched text, so a longer path that merely contains the
        // expected one does not pass.
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    }
}

// A small tree to archive, removed afterwards.
class OstrelCmdlineTree : public ::testing::Test {
protected:
    void SetUp() override {
        // With an empty path the next step would try to create /tree in the root directory.
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(mkdir((dir_ + "/tree").c_str(), 0755), 0);
        // The temporary stream is closed at the end of the statement, so the contents are on disk
        // before ostrel starts. Their 9 bytes fit into one 512-byte record, which
        // BlockSizeIsCountedInRecords relies on.
        std::ofstream(dir_ + "/tree/file") << "contents\n";
    }
    // The name starts with a slash, as it is joined straight onto dir_. A file that cannot be
    // opened gives an empty string, not a failure.
    std::string slurp(const std::string &name) const {
        std::ifstream in(dir_ + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Must stay declared before dir_, which is initialised from it.
    test_kit::scratch_dir scratch_{"ostrel-cmdline"};
    std::string dir_ = scratch_.path();
};

// The same options are given as one old-style word and as separate dashed ones; streams, status
// and archive must agree. The -C option makes the stored names start at "tree" instead of carrying
// the scratch path.
TEST_F(OstrelCmdlineTree, OldStyleFirstWordEqualsDashedOptions) {
    const run_result old_style = run_ostrel("ostrel", {"cvf", dir_ + "/a.tar", "-C", dir_, "tree"});
    const run_result dashed = run_ostrel("ostrel", {"-c", "-v", "-f", dir_ + "/b.tar", "-C", dir_, "tree"});
    EXPECT_EQ(old_style.status, 0) << old_style.err;
    EXPECT_EQ(old_style.err, "a tree\na tree/file\n");
    EXPECT_EQ(old_style.out, dashed.out);
    EXPECT_EQ(old_style.err, dashed.err);
    EXPECT_EQ(old_style.status, dashed.status);
    const std::string a = slurp("/a.tar");
    // Without this, two archives that were both never written would compare equal as empty
    // strings.
    EXPECT_FALSE(a.empty());
    // Compared byte for byte, so nothing in the archive may depend on whether it is called a.tar
    // or b.tar.
    EXPECT_EQ(a, slurp("/b.tar"));

    const run_result listed = run_ostrel("ostrel", {"tf", dir_ + "/a.tar"});
    EXPECT_EQ(listed.status, 0);
    // A directory is listed with a trailing slash, while the verbose lines above name it without
    // one; the list goes to stdout, those lines to stderr.
    EXPECT_EQ(listed.out, "tree/\ntree/file\n");
}

TEST_F(OstrelCmdlineTree, BlockSizeIsCountedInRecords) {
    // The tree needs 5 records: a header for the directory, a header and one data record for the
    // file, and two to end the archive. With -b 1 that is 5 blocks, 2560 bytes; with -b 20 it is
    // padded to 10240 and with -b 8192 to 4194304.
    const struct {
        int records;
        std::size_t size;
    } cases[] = {
        {1, 5 * 512},        // two headers, one data record, two end records, nothing padded
        {20, 20 * 512},      // all of it in one padded block
        {8192, 4u << 20},    // the largest block, 4 MiB
    };
    for (const auto &c : cases) {
        const run_result r =
            run_ostrel("ostrel", {"-cf", "-", "-b", std::to_string(c.records), "-C", dir_, "tree"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), c.size) << c.records;
    }
}

// Whatever the list mode can or cannot do, a missing archive is a failure with a message.
TEST(OstrelCmdline, ListingMissingArchiveFails) {
    // Covers the list and the extract mode, with the file option once joined to the mode letter
    // and once apart.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-tf", "/nonexistent/ostrel-missing.tar"},
          std::vector<std::string>{"-x", "-f", "/nonexistent/ostrel-missing.tar"}}) {
        const run_result r = run_ostrel("ostrel", args);
        EXPECT_EQ(r.status, 1) << args[0];
        // The prefix shows that ostrel itself reported the failure; what follows it is left open.
        EXPECT_TRUE(r.err.starts_with("ostrel: ")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
