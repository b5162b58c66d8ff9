// The option scanner and long-option lookup shared by both programs.

#include "long_options.h"

#include <cstring>
#include <string_view>

#include "err.h"

const char *fenn_take_word(int *argc, char ***argv) noexcept {
    // Either a zero count or a null word ends the list, and then neither *argc nor *argv moves.
    if (*argc <= 0 || **argv == nullptr) return nullptr;
    const char *word = **argv;
    ++*argv;
    --*argc;
    return word;
}

int fenn_long_option_scan(std::span<const fenn_long_option> options, const char *prefix,
                          const char *word, const char **optarg, int *argc, char ***argv) {
    *optarg = nullptr;
    std::string_view given(word);
    // Only the first "=" splits: "name=a=b" gives the argument "a=b". "name=" gives an empty
    // argument, which is not null and so still counts as one below.
    if (const auto eq = given.find('='); eq != std::string_view::npos) {
        *optarg = word + eq + 1;
        given = given.substr(0, eq);
    }

    const fenn_long_option *match = nullptr;
    const fenn_long_option *other = nullptr;
    for (const fenn_long_option &o : options) {
        // Comparing the first character first keeps the walk cheap; an empty name matches all.
        if (!given.empty() && o.name[0] != given[0]) continue;
        // The length limit matters: given.data() is not terminated at the "=", so an unbounded
        // comparison would run on into the value.
        if (std::strncmp(o.name, given.data(), given.size()) != 0) continue;
        // Equal length after an equal prefix means the exact name. Clearing other drops an earlier
        // longer hit, so "list" is not ambiguous even if "list-all" stands before it in the table.
        if (std::strlen(o.name) == given.size()) {
            match = &o;
            other = nullptr;
            break;
        }
        // The previous hit moves to other, so a non-null other after the loop means at least two
        // names share the prefix.
        other = match;
        match = &o;
    }
    if (match == nullptr) {
        fenn_warnc(0, "Option %s%s is not supported", prefix, word);
        return '?';
    }
    if (other != nullptr) {
        fenn_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)", prefix, word, match->name,
                   other->name);
        return '?';
    }
    if (match->takes_argument) {
        // An argument given after "=" wins, and the next word stays unconsumed.
        if (*optarg == nullptr) {
            *optarg = fenn_take_word(argc, argv);
            if (*optarg == nullptr) {
                fenn_warnc(0, "Option %s%s requires an argument", prefix, match->name);
                return '?';
            }
        }
    } else if (*optarg != nullptr) {
        fenn_warnc(0, "Option %s%s does not allow an argument", prefix, match->name);
        return '?';
    }
    return match->code;
}

namespace {

// What scan_short_letter returns when it yielded no option and the scan goes on; no option
// letter or long-option code is zero.
constexpr int scan_on = 0;

// One letter of a run of short options. The bundled first word ("cvf") takes each argument
// from the following words; a dashed run may also carry it attached ("-fNAME"), and ends there.
int scan_short_letter(fenn_option_scanner &scanner, bool dashed, int *argc, char ***argv,
                      const char **optarg) {
    const char letter = *scanner.cursor;
    // The run is used up. Both kinds of run continue with next_word, so dashed options may still
    // follow a bundle and its arguments.
    if (letter == '\0') {
        scanner.state = fenn_scan_state::next_word;
        return scan_on;
    }
    // Stepping on before any return lets the call after an unknown letter resume with the letter
    // behind it.
    ++scanner.cursor;
    // A ':' in short_options is only a marker, yet strchr would find it, so it is ruled out as a
    // letter first.
    const char *known = letter == ':' ? nullptr : std::strchr(scanner.short_options, letter);
    if (known == nullptr) return '?';
    // The cast keeps the code from being negative, so no letter can be mistaken for the -1 that
    // ends the options.
    if (known[1] != ':') return static_cast<unsigned char>(letter);
    // A dashed run ends at its first letter with an argument, while a bundle keeps its state and
    // reads on. With "cb:f:", the words "cbf 20 a.tar" give c, then b with "20", then f with
    // "a.tar".
    if (dashed) scanner.state = fenn_scan_state::next_word;
    if (dashed && *scanner.cursor != '\0') {
        *optarg = scanner.cursor;
    } else {
        *optarg = fenn_take_word(argc, argv);
        if (*optarg == nullptr) {
            if (dashed)
                fenn_warnc(0, "Option -%c requires an argument", letter);
            else
                fenn_warnc(0, "Option %c requires an argument", letter);
            return '?';
        }
    }
    // This is reached only if short_options lists W with an argument. Returning scan_on makes the
    // loop in fenn_getopt handle the long_option state within the same call, so the caller sees
    // just the long option's code.
    if (dashed && letter == 'W') {
        // -W name[=value] is a long option in disguise.
        scanner.cursor = *optarg;
        *optarg = nullptr;
        scanner.long_prefix = "-W ";
        scanner.state = fenn_scan_state::long_option;
        return scan_on;
    }
    return static_cast<unsigned char>(letter);
}

}  // namespace

// Runs the state machine until a step yields a result. All progress lives in scanner, *argc and
// *argv, so the same three must be passed on each call.
int fenn_getopt(fenn_option_scanner &scanner, int *argc, char ***argv, const char **optarg) {
    *optarg = nullptr;
    for (;;) {
        switch (scanner.state) {
        case fenn_scan_state::start:
            fenn_take_word(argc, argv);  // the program name is not an option
            if (scanner.bundled_first_word && *argc > 0 && **argv != nullptr &&
                (**argv)[0] != '-') {
                scanner.cursor = fenn_take_word(argc, argv);
                scanner.state = fenn_scan_state::bundle;
            } else {
                scanner.state = fenn_scan_state::next_word;
            }
            break;
        case fenn_scan_state::bundle:
        case fenn_scan_state::short_options: {
            const bool dashed = scanner.state == fenn_scan_state::short_options;
            const int code = scan_short_letter(scanner, dashed, argc, argv, optarg);
            if (code != scan_on) return code;
            break;
        }
        case fenn_scan_state::next_word: {
            // The word is only looked at here, so one without a dash remains as the first operand;
            // "--" below has already been taken and does not.
            if (*argc <= 0 || **argv == nullptr || (**argv)[0] != '-') return -1;
            const char *word = fenn_take_word(argc, argv);
            if (std::strcmp(word, "--") == 0) return -1;
            if (word[1] == '-') {
                scanner.cursor = word + 2;
                scanner.long_prefix = "--";
                scanner.state = fenn_scan_state::long_option;
            } else {
                scanner.cursor = word + 1;
                scanner.state = fenn_scan_state::short_options;
            }
            break;
        }
        case fenn_scan_state::long_option: {
            const char *prefix = scanner.long_prefix;
            // State and prefix are reset before the lookup, whose result is returned whatever it
            // is; a '?' therefore does not lead to the same text being scanned again. The old
            // prefix was saved above for the messages.
            scanner.state = fenn_scan_state::next_word;
            scanner.long_prefix = "--";
            return fenn_long_option_scan(scanner.long_options, prefix, scanner.cursor, optarg, argc,
                                         argv);
        }
        }
    }
}
