// Long-option lookup shared by both programs' scanners.

#include "long_options.h"

#include <cstring>
#include <string_view>

#include "err.h"

const char *fenn_take_word(int *argc, char ***argv) noexcept {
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
    if (const auto eq = given.find('='); eq != std::string_view::npos) {
        *optarg = word + eq + 1;
        given = given.substr(0, eq);
    }

    const fenn_long_option *match = nullptr;
    const fenn_long_option *other = nullptr;
    for (const fenn_long_option &o : options) {
        // Comparing the first character first keeps the walk cheap; an empty name matches all.
        if (!given.empty() && o.name[0] != given[0]) continue;
        if (std::strncmp(o.name, given.data(), given.size()) != 0) continue;
        if (std::strlen(o.name) == given.size()) {
            match = &o;
            other = nullptr;
            break;
        }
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
