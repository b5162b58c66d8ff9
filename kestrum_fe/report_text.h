// Small texts the front-ends put into listings and messages.
#ifndef KESTRUM_FE_REPORT_TEXT_H_INCLUDED
#define KESTRUM_FE_REPORT_TEXT_H_INCLUDED

#include <cstdint>

struct archive;
struct archive_entry;

// Decimal text of n ("-" before negative values) in a static buffer that the next call
// overwrites.
const char *fenn_i64toa(std::int64_t n) noexcept;
// The handle's last message, "Unknown error" when it has none; never null.
const char *fenn_error_text(struct archive *a) noexcept;
// The handle's error number when it is a system error whose text adds something, else 0: the
// library's own numbers have no text, and a format fault's EILSEQ would only mislead.
int fenn_system_errno(struct archive *a) noexcept;
// The entry's path name, "" when it has none; never null.
const char *fenn_entry_name(struct archive_entry *entry) noexcept;

#endif
