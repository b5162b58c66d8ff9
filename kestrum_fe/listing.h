// The columns of the long ("verbose") listing line that both programs print.  They agree on
// what each column holds; each lays the columns out its own way (widths, escaping, owners).
#ifndef KESTRUM_FE_LISTING_H_INCLUDED
#define KESTRUM_FE_LISTING_H_INCLUDED

#include <ctime>

struct archive_entry;

struct fenn_long_fields {
    const char *mode = "";         // "drwxr-xr-x" and the like; lives as long as the entry
    unsigned int nlink = 0;
    char size[48] = "";            // "major,minor" for character and block devices, else the size
    char date[64] = "";            // modification time; empty when it cannot be shown
    const char *link_text = "";    // " link to " (hard link), " -> " (symbolic link) or ""
    const char *link_target = "";  // what link_text announces, "" when there is no link
};

// The clock read at the first call, kept for the rest of the run, so that every line of a
// listing agrees on which dates are recent.
std::time_t fenn_listing_now() noexcept;

// The columns of one entry.  The date is local time as "%b %e %H:%M" when the
// modification time lies at most `recent` seconds before or after `now`, else "%b %e  %Y".
fenn_long_fields fenn_long_fields_of(struct archive_entry *entry, std::time_t now,
                                     std::time_t recent) noexcept;

#endif
