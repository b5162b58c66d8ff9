/*
 * Decides whether a path is to be processed by testing it against two linked lists of patterns,
 * and tracks which inclusions have been used. The adding functions create the matcher on demand
 * and fill the lists, from single patterns or from files. fenn_excluded then takes one path at a
 * time, tests exclusions before inclusions and updates the use counts. The unmatched functions
 * only read those counts, so they are meaningful once the paths have gone through.
 */
#include "matching.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "line_reader.h"
#include "pathmatch.h"

namespace {
// Exclusions may match any trailing part of the path; inclusions name a path from its start.
constexpr int exclusion_flags = PATHMATCH_UNANCHORED_START | PATHMATCH_UNANCHORED_END;
// Inclusion "a/b" therefore selects "a/b/c" but not "x/a/b", whereas an exclusion "a/b" would
// match both.
constexpr int inclusion_flags = PATHMATCH_UNANCHORED_END;

// calloc zeroes the record, which makes both lists empty and the counts 0 with no further setup.
void initialize_matching(struct fenn_matching **matching) {
    if (*matching != nullptr) return;
    *matching = static_cast<struct fenn_matching *>(std::calloc(1, sizeof(struct fenn_matching)));
    if (*matching == nullptr) fenn_errc(1, errno, "No memory");
}

// The text is copied behind the record, terminator included, so the caller's string need not
// outlive the call and one free releases both.
void add_pattern(struct fenn_pattern **list, const char *pattern) {
    std::size_t len = std::strlen(pattern);
    auto *added = static_cast<struct fenn_pattern *>(
        std::malloc(sizeof(struct fenn_pattern) + len + 1));
    if (added == nullptr) fenn_errc(1, errno, "Out of memory");
    std::memcpy(added->pattern, pattern, len + 1);
    // "dir/" names the same thing as "dir"; strip one slash so both match its contents.
    if (len > 0 && added->pattern[len - 1] == '/') added->pattern[len - 1] = '\0';
    added->match_count = 0;
    added->next = *list;
    *list = added;
}

bool match_exclusion(const struct fenn_pattern *p, const char *path) {
    return fenn_pathmatch(p->pattern, path, exclusion_flags) != 0;
}

bool match_inclusion(const struct fenn_pattern *p, const char *path) {
    return fenn_pathmatch(p->pattern, path, inclusion_flags) != 0;
}

void free_list(struct fenn_pattern *p) {
    while (p != nullptr) {
        // The link must be read before the record holding it is freed.
        struct fenn_pattern *next = p->next;
        std::free(p);
        p = next;
    }
}
}  // namespace

int fenn_exclude(struct fenn_matching **matching, const char *pattern) {
    initialize_matching(matching);
    add_pattern(&(*matching)->exclusions, pattern);
    ++(*matching)->exclusion_count;
    return 0;
}

int fenn_include(struct fenn_matching **matching, const char *pattern) {
    initialize_matching(matching);
    add_pattern(&(*matching)->inclusions, pattern);
    ++(*matching)->inclusion_count;
    // This rises per added inclusion and falls at its first use in fenn_excluded, so a pattern
    // added twice needs two matching paths to bring it back down.
    ++(*matching)->unmatched_count;
    return 0;
}

int fenn_exclude_from_file(struct fenn_matching **matching, const char *pathname) {
    struct fenn_line_reader *lr = fenn_line_reader(pathname, 0);
    int ret = 0;
    while (const char *line = fenn_line_reader_next(lr))
        if (fenn_exclude(matching, line) != 0) ret = -1;
    fenn_line_reader_free(lr);
    return ret;
}

int fenn_include_from_file(struct fenn_matching **matching, const char *pathname,
                           int null_separated) {
    struct fenn_line_reader *lr = fenn_line_reader(pathname, null_separated);
    int ret = 0;
    while (const char *line = fenn_line_reader_next(lr))
        if (fenn_include(matching, line) != 0) ret = -1;
    fenn_line_reader_free(lr);
    return ret;
}

int fenn_excluded(struct fenn_matching **matching, const char *path) {
    struct fenn_matching *m = *matching;
    if (m == nullptr) return 0;
    // Exclusions return before any inclusion is looked at, so an excluded path leaves the
    // inclusion naming it unused.
    for (const struct fenn_pattern *p = m->exclusions; p != nullptr; p = p->next)
        if (match_exclusion(p, path)) return 1;
    // An unused inclusion takes the path first, so each inclusion is credited at most once
    // before repeats; among used ones the oldest carries the further count.
    struct fenn_pattern *used = nullptr;
    for (struct fenn_pattern *p = m->inclusions; p != nullptr; p = p->next) {
        if (!match_inclusion(p, path)) continue;
        if (p->match_count == 0) {
            p->match_count = 1;
            --m->unmatched_count;
            return 0;
        }
        // Later matches overwrite this, and since new patterns go to the head of the list, the
        // last one left is the oldest.
        used = p;
    }
    if (used != nullptr) {
        ++used->match_count;
        return 0;
    }
    // No inclusion matched: with an empty list everything not excluded is processed, otherwise the
    // path is skipped.
    return m->inclusions != nullptr ? 1 : 0;  // not named among the inclusions
}

int fenn_unmatched_inclusions(struct fenn_matching **matching) {
    return *matching == nullptr ? 0 : (*matching)->unmatched_count;
}

int fenn_unmatched_inclusions_warn(struct fenn_matching **matching, const char *message) {
    struct fenn_matching *m = *matching;
    if (m == nullptr) return 0;
    for (const struct fenn_pattern *p = m->inclusions; p != nullptr; p = p->next)
        if (p->match_count == 0) fenn_warnc(0, "%s: %s", p->pattern, message);
    return m->unmatched_count;
}

void fenn_cleanup_exclusions(struct fenn_matching **matching) {
    if (*matching == nullptr) return;
    // The list heads live in the matcher, so both lists go before it.
    free_list((*matching)->exclusions);
    free_list((*matching)->inclusions);
    std::free(*matching);
    *matching = nullptr;
}
