// Small texts the front-ends put into listings and messages.
#ifndef KESTRUM_FE_REPORT_TEXT_H_INCLUDED
#define KESTRUM_FE_REPORT_TEXT_H_INCLUDED

#include <cstdint>
#include <cstdio>

struct archive;
struct archive_entry;

// Decimal text of n ("-" before negative values) in a static buffer that the next call
// overwrites.
const char *fenn_i64toa(std::int64_t n) noexcept;
// The handle's last message, "Unknown error" when it has none; never null.
const char *fenn_error_text(struct archive *a) noexcept;
// The handle's error number when it is one of the system's, else 0: the library's own codes
// (ARCHIVE_ERRNO_MISC, ARCHIVE_ERRNO_FILE_FORMAT, ARCHIVE_ERRNO_PROGRAMMER, and ERANGE for a
// number that does not fit) say nothing the message does not.  For the diagnostics' `code`, which adds the system's text.
int fenn_system_errno(struct archive *a) noexcept;
// Writes ": ", the handle's last message (escaped like a path name, as it may quote one) and,
// for a system error number, ": " and its text: the tail of a line that began with a name.
void fenn_print_error(FILE *out, struct archive *a) noexcept;
// The entry's path name, "" when it has none; never null.
const char *fenn_entry_name(struct archive_entry *entry) noexcept;

#endif
