// Long options ("--name", "--name=value", "-W name"), the way both programs' scanners take
// them: any unambiguous prefix of a name, an exact name winning over longer ones.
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

#endif
