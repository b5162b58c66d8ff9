// Include/exclude pattern lists shared by the front-ends.
#ifndef KESTRUM_FE_MATCHING_H_INCLUDED
#define KESTRUM_FE_MATCHING_H_INCLUDED

#include <cstdint>

// One stored pattern; the text lives in the same allocation, right behind the record.
struct fenn_pattern {
    struct fenn_pattern *next;
    std::int32_t match_count;  // times this inclusion selected a path
    char pattern[];            // NUL-terminated, allocated with the record
};

struct fenn_matching {
    struct fenn_pattern *exclusions;  // newest first
    std::int32_t exclusion_count;
    struct fenn_pattern *inclusions;  // newest first
    std::int32_t inclusion_count;
    std::int32_t unmatched_count;     // inclusions not yet used by any path
};

// Every operation takes the address of the caller's pointer; a null pointer is an empty
// matcher, created on the first added pattern. Lack of memory is fatal (status 1).
int fenn_exclude(struct fenn_matching **matching, const char *pattern);
int fenn_include(struct fenn_matching **matching, const char *pattern);
// Pattern files are read line by line ("-" is standard input); 0, or -1 if a line could not
// be added. A file that cannot be opened or read is fatal.
int fenn_exclude_from_file(struct fenn_matching **matching, const char *pathname);
int fenn_include_from_file(struct fenn_matching **matching, const char *pathname,
                           int null_separated);
// 1: skip this path; 0: process it. Counts the use of the inclusion that selected it.
int fenn_excluded(struct fenn_matching **matching, const char *path);
int fenn_unmatched_inclusions(struct fenn_matching **matching);
// Warns "<pattern>: <message>" for every unused inclusion, newest first; returns their number.
int fenn_unmatched_inclusions_warn(struct fenn_matching **matching, const char *message);
// Frees both lists and the matcher and sets *matching to null.
void fenn_cleanup_exclusions(struct fenn_matching **matching);

#endif
