// The mode as a long directory listing prints it.
#include <cstring>

#include "archive_entry.h"
#include "archive_entry_private.h"

namespace {
// In printing order, owner, group, others, so that bit i belongs to column i + 1.
constexpr unsigned permission_bits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
}  // namespace

// Starts from a string with every permission granted and dashes out what the mode lacks. The text
// lives in the entry, so the next call overwrites it.
const char *archive_entry_strmode(struct archive_entry *entry) noexcept {
    char *bp = entry->strmode_buf;
    static_assert(sizeof(entry->strmode_buf) == sizeof("?rwxrwxrwx "));
    std::memcpy(bp, "?rwxrwxrwx ", sizeof("?rwxrwxrwx "));

    const mode_t mode = archive_entry_mode(entry);
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG: bp[0] = '-'; break;
    case AE_IFBLK: bp[0] = 'b'; break;
    case AE_IFCHR: bp[0] = 'c'; break;
    case AE_IFDIR: bp[0] = 'd'; break;
    case AE_IFLNK: bp[0] = 'l'; break;
    case AE_IFSOCK: bp[0] = 's'; break;
    case AE_IFIFO: bp[0] = 'p'; break;
    default:
        // A tar hard link carries no type of its own.
        if (archive_entry_hardlink(entry) != nullptr) bp[0] = 'h';
        break;
    }

    for (int i = 0; i < 9; ++i)
        if ((mode & permission_bits[i]) == 0) bp[i + 1] = '-';

    // Runs after the loop because it replaces the execute column; a capital shows that execute
    // itself is off. Mode 04755 gives rwsr-xr-x, 04644 gives rwSr--r--.
    if (mode & 04000) bp[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000) bp[6] = (mode & 010) ? 's' : 'S';
    if (mode & 01000) bp[9] = (mode & 01) ? 't' : 'T';
    if (archive_entry_acl_count(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) != 0) bp[10] = '+';
    return bp;
}
