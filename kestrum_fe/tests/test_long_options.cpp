// The option scanner: long-option lookup (prefixes, exact names, arguments), runs of short
// letters, the bundled first word, where the operands begin, and the scanner's messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "err.h"
#include "fe_test_support.h"
#include "long_options.h"

namespace {

constexpr fenn_long_option options[] = {
    {"file", true, 'f'},
    {"files-from", true, 'T'},
    {"verbose", false, 'v'},
    {"version", false, 1},
};

struct scan_case {
    std::vector<std::string> words;  // the option's own text first, then the words after it
    int code;
    const char *optarg;              // null: none expected
    int consumed;                    // following words taken
    std::string err;
};

TEST(LongOptions, LookupArgumentsAndMessages) {
    const scan_case cases[] = {
        {{"verb"}, 'v', nullptr, 0, ""},
        {{"file", "a"}, 'f', "a", 1, ""},           // exact name beats the longer one
        {{"file=b", "a"}, 'f', "b", 0, ""},
        {{"files", "a"}, 'T', "a", 1, ""},
        {{"fil"}, '?', nullptr, 0, "t: Ambiguous option --fil (matches --files-from and --file)\n"},
        {{"ver"}, '?', nullptr, 0, "t: Ambiguous option --ver (matches --version and --verbose)\n"},
        {{"bogus=1"}, '?', "1", 0, "t: Option --bogus=1 is not supported\n"},
        {{"fi"}, '?', nullptr, 0, "t: Ambiguous option --fi (matches --files-from and --file)\n"},
        {{"file"}, '?', nullptr, 0, "t: Option --file requires an argument\n"},
        {{"verbose=2"}, '?', "2", 0, "t: Option --verbose does not allow an argument\n"},
    };
    fenn_progname = "t";
    for (const scan_case &c : cases) {
        SCOPED_TRACE(c.words[0]);
        std::vector<char *> rest;
        std::vector<std::string> storage(c.words.begin() + 1, c.words.end());
        for (std::string &s : storage) rest.push_back(s.data());
        rest.push_back(nullptr);
        int argc = static_cast<int>(storage.size());
        char **argv = rest.data();
        const char *optarg = nullptr;
        stderr_capture capture;
        const int code = fenn_long_option_scan(options, "--", c.words[0].c_str(), &optarg, &argc, &argv);
        EXPECT_EQ(capture.text(), c.err);
        EXPECT_EQ(code, c.code);
        if (c.optarg == nullptr)
            EXPECT_EQ(optarg, nullptr);
        else
            EXPECT_STREQ(optarg, c.optarg);
        EXPECT_EQ(argv - rest.data(), c.consumed);
    }
    fenn_progname = nullptr;
}

struct getopt_case {
    bool bundled_first_word;
    std::vector<std::string> words;  // the program name first
    std::string scan;                // each code (with "=argument"), then "|" and the operands
    std::string err;
};

// What the programs' command-line tables cannot see: which code and argument each call yields
// and which words are left as operands.
TEST(LongOptions, ScannerCodesArgumentsAndOperands) {
    const getopt_case cases[] = {
        {true, {"p", "cbf", "20", "a.tar", "-v", "x"}, "c b=20 f=a.tar v | x", ""},
        {true, {"p", "cW", "verbose"}, "c W=verbose |", ""},  // no long option in the bundle
        {false, {"p", "cf", "-v"}, "| cf -v", ""},
        {true, {"p", "-c", "vf"}, "c | vf", ""},              // only the first word bundles
        {false, {"p", "-vfa.tar", "-Wverb", "--", "-c"}, "v f=a.tar v | -c", ""},
        {false, {"p", "-W", "file=x", "y"}, "f=x | y", ""},
        {false, {"p", "-v:c"}, "v ? c |", ""},
        {false, {"p", "-vf"}, "v ? |", "t: Option -f requires an argument\n"},
        {true, {"p", "vf"}, "v ? |", "t: Option f requires an argument\n"},
        {false, {"p", "-", "x"}, "| x", ""},                // a lone dash is an empty run
        {false, {"p"}, "|", ""},
    };
    fenn_progname = "t";
    for (const getopt_case &c : cases) {
        SCOPED_TRACE(c.scan);
        std::vector<std::string> storage(c.words);
        std::vector<char *> words;
        for (std::string &s : storage) words.push_back(s.data());
        words.push_back(nullptr);
        int argc = static_cast<int>(storage.size());
        char **argv = words.data();
        fenn_option_scanner scanner{.short_options = "b:cf:vW:",
                                    .long_options = options,
                                    .bundled_first_word = c.bundled_first_word};
        std::string scan;
        stderr_capture capture;
        const char *optarg = nullptr;
        for (int calls = 0; calls < 16; ++calls) {  // bounded, so a scanner that loops fails
            const int code = fenn_getopt(scanner, &argc, &argv, &optarg);
            if (code == -1) break;
            scan += static_cast<char>(code);
            if (optarg != nullptr) scan += std::string("=") + optarg;
            scan += ' ';
        }
        scan += '|';
        for (; argc > 0; --argc, ++argv) scan += std::string(" ") + *argv;
        EXPECT_EQ(capture.text(), c.err);
        EXPECT_EQ(scan, c.scan);
    }
    fenn_progname = nullptr;
}

}  // namespace
