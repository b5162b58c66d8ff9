#include "pathmatch.h"

namespace {
using uchar = unsigned char;

// Slashes and "." components carry no meaning for matching: "a/./b//" and "a/b" are one path.
const char *pm_slashskip(const char *s) noexcept {
    while (*s == '/' || (s[0] == '.' && (s[1] == '/' || s[1] == '\0'))) ++s;
    return s;
}

// Bracket expression between '[' and ']' (exclusive): list, ranges, "!" negation.
bool pm_list(const char *start, const char *end, uchar c) noexcept {
    bool match = true, nomatch = false;
    if (start < end && *start == '!') {
        match = false;
        nomatch = true;
        ++start;
    }
    uchar range_start = 0;  // the character a following "-" would extend; 0: none
    for (const char *p = start; p < end; ++p) {
        uchar next_range_start = 0;
        if (*p == '-' && range_start != 0 && p + 1 < end) {
            uchar range_end = static_cast<uchar>(*++p);
            if (range_end == '\\' && p + 1 < end) range_end = static_cast<uchar>(*++p);
            if (range_start <= c && c <= range_end) return match;
        } else {
            // A '-' first, last or right after a range is itself a member.
            if (*p == '\\' && p + 1 < end) ++p;
            if (static_cast<uchar>(*p) == c) return match;
            next_range_start = static_cast<uchar>(*p);
        }
        range_start = next_range_start;
    }
    return nomatch;
}

int pm(const char *p, const char *s, int flags) noexcept {
    if (s[0] == '.' && s[1] == '/') s = pm_slashskip(s);
    if (p[0] == '.' && p[1] == '/') p = pm_slashskip(p);
    for (;;) {
        switch (*p) {
        case '\0':
            if (*s == '/') {
                if (flags & PATHMATCH_UNANCHORED_END) return 1;
                s = pm_slashskip(s);
            }
            return *s == '\0';
        case '?':
            if (*s == '\0') return 0;
            break;
        case '*':
            while (*p == '*') ++p;
            if (*p == '\0') return 1;  // a trailing star crosses "/" too
            if ((flags & PATHMATCH_UNANCHORED_START) && *p != '^' && *p != '/') {
                // Retrying the rest unanchored at every position would retry each component
                // start once per earlier position, quadratic in a long name.  Together those
                // trials are every position not at a "/" plus every position just after one,
                // so each of them is tried once, which gives the same answer.
                for (const char *t = s; *t != '\0' || (t > s && t[-1] == '/'); ++t) {
                    if (*t == '/' && !(t > s && t[-1] == '/')) continue;
                    if (pm(p, t, flags)) return 1;
                    if (*t == '\0') break;
                }
                return 0;
            }
            for (; *s != '\0'; ++s)
                if (fenn_pathmatch(p, s, flags)) return 1;
            return 0;
        case '[': {
            const char *end = p + 1;
            while (*end != '\0' && *end != ']') {
                if (*end == '\\' && end[1] != '\0') ++end;
                ++end;
            }
            if (*end == ']') {
                // The end of the path is no character, not even for a negated list.
                if (*s == '\0' || !pm_list(p + 1, end, static_cast<uchar>(*s))) return 0;
                p = end;
            } else if (*s != '[') {
                return 0;  // unterminated: an ordinary '['
            }
            break;
        }
        case '\\':
            if (p[1] != '\0') ++p;  // a backslash ending the pattern stands for itself
            if (*p != *s) return 0;
            break;
        case '/':
            if (*s != '/' && *s != '\0') return 0;
            p = pm_slashskip(p);
            s = pm_slashskip(s);
            if (*p == '\0' && (flags & PATHMATCH_UNANCHORED_END)) return 1;
            continue;
        case '$':
            if (p[1] == '\0' && (flags & PATHMATCH_UNANCHORED_END)) {
                s = pm_slashskip(s);
                return *s == '\0';
            }
            if (*s != '$') return 0;
            break;
        default:
            if (*p != *s) return 0;
            break;
        }
        ++p;
        ++s;
    }
}
}  // namespace

int fenn_pathmatch(const char *p, const char *s, int flags) noexcept {
    if (s == nullptr) s = "";
    if (p == nullptr || *p == '\0') return *s == '\0';
    if (*p == '^') {
        ++p;
        flags &= ~PATHMATCH_UNANCHORED_START;
    }
    if (*p == '/' && *s != '/') return 0;
    if (*p == '*' || *p == '/') {
        while (*p == '/') ++p;
        while (*s == '/') ++s;
        return pm(p, s, flags);
    }
    if (!(flags & PATHMATCH_UNANCHORED_START)) return pm(p, s, flags);
    // Try from the start of every path component.
    for (const char *trial = s; trial != nullptr;) {
        if (*trial == '/') ++trial;
        if (pm(p, trial, flags)) return 1;
        while (*trial != '\0' && *trial != '/') ++trial;
        if (*trial == '\0') trial = nullptr;
    }
    return 0;
}
