// -s /pattern/replacement/flags: rewriting member names with basic regular expressions.

#include "ostrel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include <regex.h>

#include "err.h"
#include "kestrum_support.h"
#include "safe_print.h"

namespace {

// Rewrites names by a list of rules hung on the ostrel object. add_substitution cuts one rule text
// into pattern, replacement and flags, and compiles the pattern where the rule stands in the list.
// apply_substitution walks the rules in the order they were added and builds the new name in an
// allocated text; after a match it goes on from the first character behind it, so replaced text is
// not matched again. The replacement is stored raw and its escapes are read at each match. A null
// list means there are no rules.
struct subst_rule {
    regex_t re{};
    ostrel_owned_text replacement;
    bool global = false;
    bool print = false;
    bool symlink = false;
    bool compiled = false;

    subst_rule() = default;
    subst_rule(const subst_rule &) = delete;
    subst_rule &operator=(const subst_rule &) = delete;
    ~subst_rule() {
        if (compiled) regfree(&re);
    }
};

// The bytes need no terminator of their own: add_substitution passes slices from the middle of the
// rule text.
ostrel_owned_text copy_text(const char *bytes, std::size_t n) {
    ostrel_owned_text copy(static_cast<char *>(std::malloc(n + 1)));
    if (!copy) fenn_errc(1, errno, "Out of memory");
    std::memcpy(copy.get(), bytes, n);
    copy.get()[n] = '\0';
    return copy;
}

// Grows an allocated text by n bytes; a null text counts as empty.
void realloc_strncat(ostrel_owned_text *text, const char *bytes, std::size_t n) {
    const std::size_t old_len = *text ? std::strlen(text->get()) : 0;
    // On a null text realloc acts as malloc, which makes the first append to an empty result work.
    // The bytes must not lie inside the text itself, since realloc may move it.
    char *grown = static_cast<char *>(std::realloc(text->get(), old_len + n + 1));
    if (grown == nullptr) fenn_errc(1, errno, "Out of memory");
    (void)text->release();  // realloc took it over
    text->reset(grown);
    std::memcpy(grown + old_len, bytes, n);
    grown[old_len + n] = '\0';
}

void realloc_strcat(ostrel_owned_text *text, const char *more) {
    realloc_strncat(text, more, more != nullptr ? std::strlen(more) : 0);
}

}  // namespace

struct substitution_list {
    // std::list keeps every rule (and its compiled pattern) at one address.
    std::list<subst_rule> rules;
};

// Deleting the list destroys its rules, and each compiled one frees its pattern on the way.
void substitution_list_deleter::operator()(substitution_list *list) const noexcept {
    std::unique_ptr<substitution_list> owner(list);
}

void init_substitution(ostrel *t) {
    auto list = kestrum::make_nothrow<substitution_list>();
    if (!list) fenn_errc(1, errno, "Out of memory");
    t->substitutions.reset(list.release());
}

void add_substitution(ostrel *t, const char *rule_text) {
    // The first rule creates the list, so later calls append to the same one.
    if (!t->substitutions) init_substitution(t);
    if (rule_text[0] == '\0') fenn_errc(1, 0, "Empty replacement string");
    const char delimiter = rule_text[0];

    // The first character is the delimiter, whatever it is. "/a/b/gp" gives pattern "a",
    // replacement "b" and flags "gp"; "/a/b" lacks the closing delimiter and is refused.
    const char *pattern_start = rule_text + 1;
    const char *pattern_end = std::strchr(pattern_start, delimiter);
    if (pattern_end == nullptr) fenn_errc(1, 0, "Invalid replacement string");
    const char *replacement_start = pattern_end + 1;
    const char *replacement_end = std::strchr(replacement_start, delimiter);
    if (replacement_end == nullptr) fenn_errc(1, 0, "Invalid replacement string");

    subst_rule &rule = t->substitutions->rules.emplace_back();
    const ostrel_owned_text pattern =
        copy_text(pattern_start, static_cast<std::size_t>(pattern_end - pattern_start));
    if (const int r = regcomp(&rule.re, pattern.get(), 0); r != 0) {
        char message[80];
        regerror(r, &rule.re, message, sizeof(message));
        fenn_errc(1, 0, "Invalid regular expression: %s", message);
    }
    // Set after regcomp succeeded, because the destructor may call regfree on a compiled pattern
    // only.
    rule.compiled = true;
    rule.replacement =
        copy_text(replacement_start, static_cast<std::size_t>(replacement_end - replacement_start));

    for (const char *f = replacement_end + 1; *f != '\0'; ++f) {
        switch (*f) {
        case 'g': case 'G': rule.global = true; break;
        case 'p': case 'P': rule.print = true; break;
        case 's': case 'S': rule.symlink = true; break;
        default: fenn_errc(1, 0, "Invalid replacement flag %c", *f);
        }
    }
}

// Returns 1 with the new name in result, 0 with a null result when no rule matched, or -1 with a
// null result when a replacement names a group its pattern lacks. With symlink_only set, rules
// without the s flag are passed over.
int apply_substitution(ostrel *t, const char *name, ostrel_owned_text *result, int symlink_only) {
    result->reset();
    if (!t->substitutions) return 0;

    const char *rest = name;
    bool matched = false;
    bool print = false;
    for (const subst_rule &rule : t->substitutions->rules) {
        if (symlink_only && !rule.symlink) continue;
        // Entry 0 is the whole match, 1 to 9 the groups a replacement can name.
        regmatch_t m[10];
        if (regexec(&rule.re, rest, 10, m, 0) != 0) continue;

        matched = true;
        print = print || rule.print;
        // With /foo/bar/ and "dir/foo.c", this adds "dir/", the loop below adds "bar", and the
        // tail after the match, ".c", follows at the end.
        realloc_strncat(result, rest, static_cast<std::size_t>(m[0].rm_so));

        for (const char *p = rule.replacement.get(); *p != '\0'; ++p) {
            if (*p == '~') {
                realloc_strncat(result, rest + m[0].rm_so,
                                static_cast<std::size_t>(m[0].rm_eo - m[0].rm_so));
            } else if (*p == '\\' && p[1] >= '1' && p[1] <= '9') {
                const std::size_t group = static_cast<std::size_t>(p[1] - '0');
                // Checked here and not when the rule is added, so a bad reference shows up at the
                // first name that matches.
                if (group > rule.re.re_nsub) {
                    result->reset();
                    return -1;
                }
                // A group that took no part in the match has offset -1 and adds nothing.
                if (m[group].rm_so != -1)
                    realloc_strncat(result, rest + m[group].rm_so,
                                    static_cast<std::size_t>(m[group].rm_eo - m[group].rm_so));
                ++p;
            } else if (*p == '\\' && (p[1] == '\\' || p[1] == '~')) {
                realloc_strncat(result, p + 1, 1);
                ++p;
            } else if (*p == '\\' && p[1] != '\0') {
                // An unknown escape keeps its backslash; a lone one at the end is copied by the
                // branch below.
                realloc_strncat(result, p, 2);
                ++p;
            } else {
                realloc_strncat(result, p, 1);
            }
        }

        // The offsets in m count from rest, not from name, so they must be used up before rest
        // moves.
        rest += m[0].rm_eo;
        if (!rule.global) break;
    }

    if (!matched) return 0;
    realloc_strcat(result, rest);
    if (print) {
        // Names come from archives: keep their control characters off the terminal.
        fenn_safe_fprintf(stderr, "%s >> %s", name, result->get());
        std::fputc('\n', stderr);
    }
    return 1;
}

// Resetting to null makes a later apply_substitution return 0.
void cleanup_substitution(ostrel *t) { t->substitutions.reset(); }
