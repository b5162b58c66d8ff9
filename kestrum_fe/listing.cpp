// Columns of the long listing line shared by both programs.

#include "listing.h"

#include <cstdio>

#include "archive_entry.h"
#include "report_text.h"

std::time_t fenn_listing_now() noexcept {
    // Zero stands for "not read yet"; after the first call the stored value is returned unchanged.
    static std::time_t now = 0;
    if (now == 0) std::time(&now);
    return now;
}

fenn_long_fields fenn_long_fields_of(struct archive_entry *entry, std::time_t now,
                                     std::time_t recent) noexcept {
    fenn_long_fields fields;
    fields.mode = archive_entry_strmode(entry);
    fields.nlink = archive_entry_nlink(entry);

    const mode_t type = archive_entry_filetype(entry);
    // A device node has no meaningful size, so its numbers take the column: major 8 and minor 1
    // give "8,1".
    if (type == AE_IFCHR || type == AE_IFBLK) {
        std::snprintf(fields.size, sizeof(fields.size), "%lu,%lu",
                      static_cast<unsigned long>(archive_entry_rdevmajor(entry)),
                      static_cast<unsigned long>(archive_entry_rdevminor(entry)));
    } else {
        // The text is copied out because fenn_i64toa returns a static buffer that its next call
        // overwrites.
        std::snprintf(fields.size, sizeof(fields.size), "%s", fenn_i64toa(archive_entry_size(entry)));
    }

    const std::time_t when = archive_entry_mtime(entry);
    const char *format =
        (when < now - recent || when > now + recent) ? "%b %e  %Y" : "%b %e %H:%M";
    struct tm local {};
    // When strftime returns 0 the buffer's contents are unspecified, so the date is emptied
    // explicitly.
    if (localtime_r(&when, &local) == nullptr ||
        std::strftime(fields.date, sizeof(fields.date), format, &local) == 0)
        fields.date[0] = '\0';

    if (const char *hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
        fields.link_text = " link to ";
        fields.link_target = hardlink;
    } else if (const char *symlink = archive_entry_symlink(entry); symlink != nullptr) {
        fields.link_text = " -> ";
        fields.link_target = symlink;
    }
    return fields;
}
