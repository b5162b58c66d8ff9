/*
 * Recognises the bookkeeping members of ar archives by name, checking the base format first so
 * that equal names in other formats stay ordinary.
 */
#include "member_index.h"

#include <string_view>

#include "archive.h"
#include "archive_entry.h"

bool fenn_is_member_index(struct archive *a, struct archive_entry *entry) noexcept {
    if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_AR) return false;
    const char *p = archive_entry_pathname(entry);
    if (p == nullptr) return false;
    const std::string_view name(p);
    return name == "/" || name == "//" || name == "/SYM64/" || name.starts_with("__.SYMDEF");
}
