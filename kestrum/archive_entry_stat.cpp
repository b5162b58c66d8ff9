// The entry as the platform's file-status record, rebuilt only after a field changed.
#include <sys/stat.h>

#include <cstdlib>

#include "archive_entry.h"
#include "archive_entry_private.h"

// The record belongs to the entry, so callers must not free it, and a call after a change rewrites
// the same memory. Null means the allocation failed.
const struct stat *archive_entry_stat(struct archive_entry *entry) noexcept {
    if (entry->stat_cache == nullptr) {
        // Zeroed memory keeps the members not filled below, such as st_blocks, at 0.
        entry->stat_cache = static_cast<struct stat *>(std::calloc(1, sizeof(struct stat)));
        if (entry->stat_cache == nullptr) return nullptr;
        entry->stat_valid = 0;
    }
    // Code that changes a field must clear stat_valid, or the old values are returned here.
    if (entry->stat_valid) return entry->stat_cache;

    struct stat *st = entry->stat_cache;
    st->st_atime = archive_entry_atime(entry);
    st->st_atim.tv_nsec = archive_entry_atime_nsec(entry);
    st->st_ctime = archive_entry_ctime(entry);
    st->st_ctim.tv_nsec = archive_entry_ctime_nsec(entry);
    st->st_mtime = archive_entry_mtime(entry);
    st->st_mtim.tv_nsec = archive_entry_mtime_nsec(entry);
    st->st_dev = archive_entry_dev(entry);
    st->st_gid = archive_entry_gid(entry);
    st->st_uid = archive_entry_uid(entry);
    st->st_ino = static_cast<ino_t>(archive_entry_ino64(entry));
    st->st_nlink = archive_entry_nlink(entry);
    st->st_rdev = archive_entry_rdev(entry);
    st->st_size = static_cast<off_t>(archive_entry_size(entry));
    st->st_mode = archive_entry_mode(entry);
    entry->stat_valid = 1;
    return st;
}
