// Filling an entry from the platform's file-status record.
#include <sys/stat.h>

#include "archive_entry.h"

// Each time goes over as a pair, because st_atime alone holds whole seconds: 5.25 s arrives as 5
// and 250000000. Birth time, path and owner names are not set here, since none of them is read
// from the record.
void archive_entry_copy_stat(struct archive_entry *entry, const struct stat *st) noexcept {
    archive_entry_set_atime(entry, st->st_atime, st->st_atim.tv_nsec);
    archive_entry_set_ctime(entry, st->st_ctime, st->st_ctim.tv_nsec);
    archive_entry_set_mtime(entry, st->st_mtime, st->st_mtim.tv_nsec);
    archive_entry_set_dev(entry, st->st_dev);
    archive_entry_set_gid(entry, st->st_gid);
    archive_entry_set_uid(entry, st->st_uid);
    archive_entry_set_ino(entry, static_cast<int64_t>(st->st_ino));
    archive_entry_set_nlink(entry, static_cast<unsigned int>(st->st_nlink));
    archive_entry_set_rdev(entry, st->st_rdev);
    archive_entry_set_size(entry, st->st_size);
    archive_entry_set_mode(entry, st->st_mode);
}
