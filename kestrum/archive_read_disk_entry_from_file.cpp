// Fills an entry from a file on disk: its status, owner and group names and link target.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_read_disk_private.h"

namespace {

constexpr std::size_t initial_link_buffer = 1024;

// This platform offers no access control lists or extended attributes: there is nothing to
// collect, yet the steps stay so an entry is built the same way everywhere.
int setup_acls(archive_read_disk *, struct archive_entry *, int) noexcept { return ARCHIVE_OK; }
int setup_xattrs(archive_read_disk *, struct archive_entry *, int) noexcept { return ARCHIVE_OK; }

// A target is stored whole, however long: the buffer grows until readlink leaves room to spare,
// since a full buffer cannot tell a target that fits exactly from one that was cut.
// The status's size is no guide: the link may have changed since the status was taken.
int read_link_target(archive_read_disk *a, struct archive_entry *entry, const char *path) noexcept {
    // Most targets fit on the stack, which spares a link its allocation.
    char usual[initial_link_buffer];
    if (const ssize_t length = ::readlink(path, usual, sizeof usual);
        length >= 0 && static_cast<std::size_t>(length) < sizeof usual) {
        usual[length] = '\0';
        archive_entry_copy_symlink(entry, usual);
        return ARCHIVE_OK;
    }
    std::size_t size = initial_link_buffer;
    for (;;) {
        kestrum::malloc_buffer buffer = kestrum::make_malloc_buffer(size);
        if (!buffer) {
            archive_set_error(&a->archive, ENOMEM, "Couldn't read link data");
            return ARCHIVE_FAILED;
        }
        const ssize_t length = ::readlink(path, buffer.get(), size);
        if (length < 0) {
            archive_set_error(&a->archive, errno, "Couldn't read link data");
            return ARCHIVE_FAILED;
        }
        if (static_cast<std::size_t>(length) < size) {
            buffer[static_cast<std::size_t>(length)] = '\0';
            archive_entry_copy_symlink(entry, buffer.get());
            return ARCHIVE_OK;
        }
        if (size > SIZE_MAX / 2) {
            archive_set_error(&a->archive, ENAMETOOLONG, "Couldn't read link data");
            return ARCHIVE_FAILED;
        }
        size *= 2;
    }
}

}  // namespace

int archive_read_disk_entry_from_file(struct archive *_a, struct archive_entry *entry, int fd,
                                      const struct stat *status) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_read_disk_entry_from_file");
    auto *a = reinterpret_cast<archive_read_disk *>(_a);
    archive_clear_error(_a);

    const char *path = archive_entry_sourcepath(entry);
    if (path == nullptr) path = archive_entry_pathname(entry);

    struct stat st;
    if (status == nullptr) {
        if (fd >= 0) {
            if (::fstat(fd, &st) != 0) {
                archive_set_error(_a, errno, "Can't fstat");
                return ARCHIVE_FAILED;
            }
        } else {
            // An entry without any name names no file; asking the system would be undefined.
            const int r = path == nullptr ? (errno = EINVAL, -1)
                          : a->follow_symlinks ? ::stat(path, &st)
                                               : ::lstat(path, &st);
            if (r != 0) {
                archive_set_error(_a, errno, "Can't lstat %s", path);
                return ARCHIVE_FAILED;
            }
        }
        status = &st;
    }
    archive_entry_copy_stat(entry, status);

    if (const char *name = archive_read_disk_uname(_a, status->st_uid); name != nullptr)
        archive_entry_copy_uname(entry, name);
    if (const char *name = archive_read_disk_gname(_a, status->st_gid); name != nullptr)
        archive_entry_copy_gname(entry, name);

    if (S_ISLNK(status->st_mode)) {
        if (path == nullptr) {
            archive_set_error(_a, EINVAL, "Couldn't read link data");
            return ARCHIVE_FAILED;
        }
        const int r = read_link_target(a, entry, path);
        if (r != ARCHIVE_OK) return r;
    }

    int ret = setup_acls(a, entry, fd);
    const int r = setup_xattrs(a, entry, fd);
    if (r < ret) ret = r;
    return ret;
}
