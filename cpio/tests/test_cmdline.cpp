// Command lines run against the built pumet: options, mode conflicts, the scanner's and the
// owner parser's messages, and the usage, help and version texts.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kestrum_version.h"
#include "run_program.h"
#include "test_kit.h"

namespace {

// Checks the program from the outside, by its exit status and by what it writes to standard output
// and standard error. Every run goes through run_pumet; small builders supply the expected texts,
// and expect_cases compares whole tables of command lines against them. Tests that need a real
// archive use a fixture with a scratch directory: one run creates the archive on its standard
// output, and the captured bytes become the standard input of later listing runs.
run_result run_pumet(const std::vector<std::string> &args, const run_options &options = {},
                     const std::string &argv0 = "pumet") {
    return run_program("PUMET", argv0, args, options);
}

// The name is a parameter because the program prints the last element of its own argv[0] here. The
// text is compared whole, so any change to the usage summary must be made here too.
std::string usage_text(const std::string &name) {
    return "Brief Usage:\n"
           "  List:    " + name + " -it < archive\n"
           "  Extract: " + name + " -i < archive\n"
           "  Create:  " + name + " -o < filenames > archive\n"
           "  Help:    " + name + " --help\n";
}

// Starts with "pumet" under whatever name the program runs, so it is a constant and not a function
// of the name. Both numbers agree because PUMET_VERSION_STRING is defined as KESTRUM_VERSION.
const std::string version_line = "pumet " KESTRUM_VERSION " -- kestrum " KESTRUM_VERSION "\n";

// Under another name the real one follows in brackets: "mycpio" gives "mycpio(pumet): manipulate
// archive files", while "pumet" gives "pumet: manipulate archive files". The version line closes
// the text because long_help ends through version().
std::string help_text(const std::string &name) {
    return name + (name == "pumet" ? "" : "(pumet)") + ": manipulate archive files\n" +
           "First option must be a mode specifier:\n"
           "  -i Input  -o Output  -p Pass\n"
           "Common Options:\n"
           "  -v    Verbose\n"
           "Create: " + name + " -o [options]  < [list of files] > [archive]\n"
           "  -J,-y,-z,--lzma  Compress archive with xz/bzip2/gzip/lzma\n"
           "  --format {odc|newc|ustar}  Select archive format\n"
           "List: " + name + " -it < [archive]\n"
           "Extract: " + name + " -i [options] < [archive]\n" +
           version_line;
}

// The prefix is fixed, so this fits only runs that keep the default argv0; the "mycpio" case
// spells out its message instead.
std::string fatal(const std::string &message) { return "pumet: " + message + "\n"; }
// Scanner and owner complaints are followed by the usage summary.
std::string refused(const std::string &message) { return fatal(message) + usage_text("pumet"); }

// One command line, without argv[0], and its full result. Both streams are compared whole, so an
// empty out or err demands silence on that stream.
struct cmdline_case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Uses EXPECT checks, so one wrong row does not hide the rows after it. The trace quotes each
// argument to keep an empty one visible: {"-p", ""} is shown as pumet '-p' ''.
void expect_cases(std::initializer_list<cmdline_case> cases) {
    for (const cmdline_case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += " '" + a + "'";
        SCOPED_TRACE("pumet" + shown);
        const run_result r = run_pumet(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// "--vers" is accepted because "--verbose" shares only its first three letters; "--ver" is refused
// as ambiguous in a later test. Without the early exit for help, the last row would end in the
// conflict between -o and -i.
TEST(PumetCmdline, HelpAndVersion) {
    expect_cases({
        {{"--version"}, 0, version_line, ""},
        {{"--vers"}, 0, version_line, ""},  // unique abbreviation
        {{"-W", "version"}, 0, version_line, ""},
        {{"--help"}, 0, help_text("pumet"), ""},
        {{"-h"}, 0, help_text("pumet"), ""},
        {{"--he"}, 0, help_text("pumet"), ""},
        {{"-i", "-h", "-o"}, 0, help_text("pumet"), ""},  // help ends the run at once
    });
}

// Covers an absolute path, a relative path and a bare name, across the three texts that carry the
// name: help, usage and an error message.
TEST(PumetCmdline, ProgramNameIsLastPathElement) {
    const run_result help = run_pumet({"--help"}, {}, "/usr/local/bin/mycpio");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, help_text("mycpio"));
    const run_result usage = run_pumet({"-Q"}, {}, "bin/mycpio");
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, usage_text("mycpio"));
    const run_result none = run_pumet({}, {}, "mycpio");
    EXPECT_EQ(none.err, "mycpio: Must specify at least one of -i, -o, or -p\n");
}

// These messages come without the usage summary, hence fatal and not refused. Giving the same mode
// twice is a conflict too, and an empty operand counts as no target directory. In "-tH ustar" the
// -t alone selects copy-in, so the complaint is about --format and not about a missing mode.
TEST(PumetCmdline, ModesAndConflicts) {
    expect_cases({
        {{}, 1, "", fatal("Must specify at least one of -i, -o, or -p")},
        {{"-v"}, 1, "", fatal("Must specify at least one of -i, -o, or -p")},
        // The message names the new option first, then the mode already chosen.
        {{"-io"}, 1, "", fatal("Cannot use both -o and -i")},
        {{"-o", "-i"}, 1, "", fatal("Cannot use both -i and -o")},
        {{"-p", "--create"}, 1, "", fatal("Cannot use both -o and -p")},
        {{"--extract", "-p"}, 1, "", fatal("Cannot use both -p and -i")},
        {{"-i", "-i"}, 1, "", fatal("Cannot use both -i and -i")},
        {{"-ot"}, 1, "", fatal("Option -t requires -i")},
        {{"-p", "--list", "d"}, 1, "", fatal("Option -t requires -i")},
        {{"-on"}, 1, "", fatal("Option -n requires -it")},
        {{"-i", "--numeric-uid-gid"}, 1, "", fatal("Option -n requires -it")},
        {{"-i", "--format", "newc"}, 1, "", fatal("Option --format requires -o")},
        {{"-tH", "ustar"}, 1, "", fatal("Option --format requires -o")},
        {{"-pc", "d"}, 1, "", fatal("Option --format requires -o")},  // -c picks a format
        {{"-il"}, 1, "", fatal("Option -l requires -p")},
        {{"-o", "--link"}, 1, "", fatal("Option -l requires -p")},
        {{"-p"}, 1, "", fatal("-p mode requires a target directory")},
        {{"-p", ""}, 1, "", fatal("-p mode requires a target directory")},
        {{"-", "-p"}, 1, "", fatal("-p mode requires a target directory")},  // lone "-" skipped
        {{"--", "-o"}, 1, "", fatal("Must specify at least one of -i, -o, or -p")},  // operand
        {{"-A", "-o"}, 1, "", fatal("Append mode not yet supported.")},
    });
}

// An unknown letter yields only the usage summary, while long options get a message first. An
// unknown one is echoed as typed, value included ("--foo=1"); a recognised one is named in full
// without its value, so "--own" is reported as "--owner" and "--verbose=1" as "--verbose".
// Ambiguity messages are compared with their two candidates in a fixed order.
TEST(PumetCmdline, UnknownAndAmbiguousOptions) {
    expect_cases({
        {{"-Q"}, 1, "", usage_text("pumet")},
        {{"-i:"}, 1, "", usage_text("pumet")},  // ":" is no option letter
        {{"-iQ"}, 1, "", usage_text("pumet")},
        {{"--foo"}, 1, "", refused("Option --foo is not supported")},
        {{"--foo=1"}, 1, "", refused("Option --foo=1 is not supported")},
        {{"-W", "bogus"}, 1, "", refused("Option -W bogus is not supported")},
        {{"--pre"}, 1, "",
         refused("Ambiguous option --pre (matches --preserve-owner and --preserve-modification-time)")},
        {{"--nu"}, 1, "", refused("Ambiguous option --nu (matches --numeric-uid-gid and --null)")},
        {{"--ver"}, 1, "", refused("Ambiguous option --ver (matches --version and --verbose)")},
        {{"--verbose=1"}, 1, "", refused("Option --verbose does not allow an argument")},
        {{"-Wquiet=1"}, 1, "", refused("Option -W quiet does not allow an argument")},
        {{"-F"}, 1, "", refused("Option -F requires an argument")},
        {{"-iE"}, 1, "", refused("Option -E requires an argument")},
        {{"--file"}, 1, "", refused("Option --file requires an argument")},
        {{"--own"}, 1, "", refused("Option --owner requires an argument")},
        {{"-W", "format"}, 1, "", refused("Option -W format requires an argument")},
        {{"-W"}, 1, "", refused("Option -W requires an argument")},
    });
}

// A bad block size ends with the message alone, a bad owner with the usage summary as well. In
// "-iC-5" the rest of the word is the argument of -C, so "-5" is not scanned as an option. "12x"
// is looked up as a name because it is not wholly digits, and 99999999999, which does not fit in
// 32 bits, is refused instead of wrapping to some other id.
TEST(PumetCmdline, BlockSizeAndOwnerArguments) {
    expect_cases({
        {{"-i", "-C", "0"}, 1, "", fatal("Invalid blocksize 0")},
        {{"-iC-5"}, 1, "", fatal("Invalid blocksize -5")},
        {{"-i", "-C", "x"}, 1, "", fatal("Invalid blocksize x")},
        {{"-i", "-R", ""}, 1, "", refused("Invalid empty user/group spec")},
        {{"-i", "-R", "nosuchuser"}, 1, "", refused("Couldn't lookup user ``nosuchuser''")},
        {{"-i", "--owner=12x"}, 1, "", refused("Couldn't lookup user ``12x''")},
        {{"-i", "-R", "nosuchuser:0"}, 1, "", refused("Couldn't lookup user ``nosuchuser''")},
        {{"-i", "-R", ":nosuchgroup"}, 1, "", refused("Couldn't lookup group ``nosuchgroup''")},
        {{"-i", "-R", "0.9x"}, 1, "", refused("Couldn't lookup group ``9x''")},  // "." splits too
        {{"-i", "-R", "99999999999"}, 1, "", refused("Couldn't lookup user ``99999999999''")},
    });
}

// A small tree to archive and list, removed afterwards.
class PumetCmdlineTree : public ::testing::Test {
protected:
    // Both files are shorter than 512 bytes, so each takes one data block in a ustar archive; the
    // block counts and archive sizes expected below depend on that.
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        scratch_.file("a", "contents\n");
        scratch_.file("b", "more\n");
    }
    // Runs pumet in the tree's directory with the given standard input.
    run_result in_tree(const std::vector<std::string> &args, const std::string &input = {}) {
        return run_pumet(args, run_options{{}, input, dir_});
    }
    // The result is handed to -E by runs that are not started in the tree's directory, so it has
    // to be a path that works from elsewhere.
    std::string write_file(const std::string &name, const std::string &contents) {
        return scratch_.file(name, contents);
    }
    test_kit::scratch_dir scratch_{"pumet-cmdline"};
    // Initialised from scratch_, so it must stay declared after it.
    std::string dir_ = scratch_.path();
};

// Sends the ids through an archive: the first run stores them in the ustar header, the second
// lists them as numbers with -n. Each id is padded to 8 columns and followed by a space, so 1000
// and 2000 stand five spaces apart. When the spec names only a user or only a group, the other id
// stays that of the file, which this process created.
TEST_F(PumetCmdlineTree, OwnerOverrideShowsInTheListing) {
    const struct {
        std::string spec, owner;  // "uid gid" as -itvn shows them
    } cases[] = {
        {"1000:2000", "1000     2000    "},
        {"1000", "1000     " + std::to_string(getgid()) + std::string(8 - std::to_string(getgid()).size(), ' ')},
        {":2000", std::to_string(getuid()) + std::string(8 - std::to_string(getuid()).size(), ' ') + " 2000    "},
        {"root:", "0        0       "},   // a separator after a known user brings its group
        {"root.7", "0        7       "},  // a group after it wins over the login group
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        const run_result out = in_tree({"-o", "--quiet", "-H", "ustar", "-R", c.spec}, "a\n");
        // Stops the test here, since the listing below would have no usable archive to read.
        ASSERT_EQ(out.status, 0) << out.err;
        const run_result list = run_pumet({"-itvn", "--quiet"}, run_options{{}, out.out, {}});
        EXPECT_EQ(list.status, 0) << list.err;
        // Searches for the two columns only, because a verbose line also holds fields that vary
        // from run to run.
        EXPECT_NE(list.out.find(c.owner), std::string::npos) << list.out;
    }
}

TEST_F(PumetCmdlineTree, ListAloneImpliesCopyIn) {
    const run_result out = in_tree({"-o", "-H", "ustar"}, "a\nb\n");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "6 blocks\n");  // two headers, two data blocks, two trailer blocks
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-t"},
                                                 std::vector<std::string>{"-it"},
                                                 std::vector<std::string>{"--list"}}) {
        const run_result list = run_pumet(args, run_options{{}, out.out, {}});
        EXPECT_EQ(list.status, 0) << args[0] << list.err;
        EXPECT_EQ(list.out, "a\nb\n");
        EXPECT_EQ(list.err, "6 blocks\n");
    }
    // The operand acts as a pattern that selects one member, and --quiet removes the block count
    // from standard error.
    const run_result quiet = run_pumet({"-it", "--quiet", "b"}, run_options{{}, out.out, {}});
    EXPECT_EQ(quiet.out, "b\n");
    EXPECT_EQ(quiet.err, "");
}

// The position of --null matters: it affects only a pattern file named after it on the command
// line, so the same two options in the other order select fewer members.
TEST_F(PumetCmdlineTree, NullBeforePatternFileSplitsItAtNul) {
    const run_result out = in_tree({"-o", "--quiet", "-H", "ustar"}, "a\nb\n");
    ASSERT_EQ(out.status, 0) << out.err;
    // The explicit length 3 is needed; built from the bare literal, the string would end at the
    // NUL and hold only "a".
    const std::string patterns = write_file("patterns", std::string("a\0b", 3));
    const run_options archive{{}, out.out, {}};
    const run_result before = run_pumet({"-it", "--quiet", "--null", "-E", patterns}, archive);
    EXPECT_EQ(before.out, "a\nb\n");
    // Read as lines, the file holds one pattern, which ends at the NUL.
    const run_result after = run_pumet({"-it", "--quiet", "-E", patterns, "--null"}, archive);
    EXPECT_EQ(after.out, "a\n");
    // -f turns the pattern round: members matching "a" are left out and the rest are listed.
    const run_result excluded = run_pumet({"-it", "--quiet", "-f", "a"}, archive);
    EXPECT_EQ(excluded.out, "b\n");
}

// One small file makes 2048 bytes of archive, which the output block size then pads. By default
// nothing is added; -B fills up to 5120, and -C 3000 adds 952 bytes, so the size need not be a
// multiple of 512.
TEST_F(PumetCmdlineTree, BlockSizes) {
    const run_result small = in_tree({"-o", "--quiet", "-H", "ustar"}, "a\n");
    EXPECT_EQ(small.out.size(), 4u * 512);  // header, data, two trailer blocks
    const run_result big = in_tree({"-o", "--quiet", "-B", "-H", "ustar"}, "a\n");
    EXPECT_EQ(big.out.size(), 5120u);
    const run_result chosen = in_tree({"-o", "--quiet", "-C", "3000", "-H", "ustar"}, "a\n");
    EXPECT_EQ(chosen.out.size(), 3000u);
    // The format name is checked by the run itself and not by the option scanner, so the message
    // comes without the usage summary.
    const run_result bogus = in_tree({"-o", "-H", "bogus"}, "a\n");
    EXPECT_EQ(bogus.status, 1);
    EXPECT_EQ(bogus.err, fatal("No such format 'bogus'"));
}

}  // namespace
