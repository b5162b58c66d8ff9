// The command-line option scanner both programs use: runs of short letters ("-vf NAME",
// "-fNAME"), long options ("--name", "--name=value", "-W name") taken as any unambiguous prefix
// of a name with an exact name winning over longer ones, and "--" or the first word without a
// dash ending the options.
#ifndef KESTRUM_FE_LONG_OPTIONS_H_INCLUDED
#define KESTRUM_FE_LONG_OPTIONS_H_INCLUDED

#include <span>

struct fenn_long_option {
    const char *name;
    bool takes_argument;
    int code;  // what the scanner returns for it
};

// Takes the next of the unconsumed words (*argc of them at *argv), or null when none is left.
const char *fenn_take_word(int *argc, char ***argv) noexcept;

// Looks word (the text after the prefix, "name" or "name=value") up in options.  An argument
// comes after "=" or else, when the option needs one, from the next of the unconsumed words
// (*argc, *argv), which is then consumed.  Returns the option's code with *optarg set (null for
// none), or '?' after a warning naming prefix and word: not supported, ambiguous (naming the
// last two matches in table order), argument missing or not allowed.
int fenn_long_option_scan(std::span<const fenn_long_option> options, const char *prefix,
                          const char *word, const char **optarg, int *argc, char ***argv);

enum class fenn_scan_state { start, bundle, next_word, short_options, long_option };

// One command line's scan: the options it knows and where the scan stands between calls.
struct fenn_option_scanner {
    const char *short_options;  // the letters, each followed by ':' when it takes an argument
    std::span<const fenn_long_option> long_options;
    // "cvf a.tar dir": a first word without a dash is a run of letters whose arguments are the
    // following words, in letter order.
    bool bundled_first_word = false;
    fenn_scan_state state = fenn_scan_state::start;
    const char *cursor = nullptr;    // the next letter, or the long option's text
    const char *long_prefix = "--";  // how the long option was written, for messages
};

// Scans the next option from the unconsumed words (*argc of them at *argv, the first being the
// program name).  Returns its letter or long-option code with *optarg set (null for none), '?'
// after a warning for an unknown letter or a missing argument, or -1 when the options end; the
// unconsumed words are then the operands.
int fenn_getopt(fenn_option_scanner &scanner, int *argc, char ***argv, const char **optarg);

#endif
