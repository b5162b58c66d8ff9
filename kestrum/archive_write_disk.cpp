// The disk writer: a write handle whose "archive" is the file system.  Each entry becomes a file,
// directory, link, device node or FIFO under the current directory, with its data and metadata.
// This unit holds the handle's operations and makes the objects; the path rules it applies
// first live in archive_write_disk_path.cpp, and the directory permissions and times that wait
// for close in archive_write_disk_fixup.cpp.
//
// Safety rules kept throughout: nothing is written through a symbolic link when the caller asked
// for secure symlinks (hard-link targets included), a path checked once is only trusted again
// while nothing on it can have been turned into a link, and the close-time fixups never follow a
// link that a later entry put where a directory was.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include "archive.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_disk_private.h"
#include "kestrum_support.h"

using namespace kestrum::write_disk;

namespace {

// The process umask, which can only be read by setting it: done once per handle, not per entry.
mode_t read_umask() noexcept {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Objects are made under the caller's umask, which takes its bits off the mode asked for.
mode_t on_disk(const archive_write_disk *a, mode_t mode) noexcept { return mode & ~a->user_umask; }

int lower(int a, int b) noexcept { return a < b ? a : b; }

// Shared by every handle of the process, as the warning it guards is about the platform.
std::atomic<bool> xattr_warning_given{false};

std::int64_t trivial_lookup(void *, const char *, std::int64_t id) noexcept { return id; }

// ---- Stat cache ----

int lazy_stat(archive_write_disk *a) noexcept {
    if (a->pst != nullptr) return ARCHIVE_OK;
    if (a->fd.is_open() && ::fstat(a->fd.get(), &a->st) == 0) {
        a->pst = &a->st;
        return ARCHIVE_OK;
    }
    if (::fstatat(a->name_dirfd.dir_or_cwd(), a->name, &a->st, AT_SYMLINK_NOFOLLOW) == 0) {
        a->pst = &a->st;
        return ARCHIVE_OK;
    }
    archive_set_error(&a->archive, errno, "Couldn't stat file");
    return ARCHIVE_WARN;
}

// ---- Directories ----

bool is_skip_file(const archive_write_disk *a, const struct stat &st) noexcept {
    return a->skip_file_dev != 0 && a->skip_file_ino != 0 &&
           static_cast<std::int64_t>(st.st_dev) == a->skip_file_dev &&
           static_cast<std::int64_t>(st.st_ino) == a->skip_file_ino;
}

int refuse_skip_file(archive_write_disk *a) noexcept {
    archive_set_error(&a->archive, 0, "Refusing to overwrite archive");
    return ARCHIVE_FAILED;
}

}  // namespace

int kestrum::write_disk::create_dir(archive_write_disk *a, char *path) noexcept {
    char *slash = std::strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    if (base[0] == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) {
        if (slash == nullptr) return ARCHIVE_OK;
        *slash = '\0';
        const int r = create_dir(a, path);
        *slash = '/';
        return r;
    }

    struct stat st;
    if (::stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ARCHIVE_OK;
        if (a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE) {
            archive_set_error(&a->archive, EEXIST, "Can't create directory '%s'", path);
            return ARCHIVE_FAILED;
        }
        // A member below the archive's own name would put a directory where the archive is.
        if (struct stat own; ::lstat(path, &own) == 0 && is_skip_file(a, own)) return refuse_skip_file(a);
        if (::unlink(path) != 0) {
            archive_set_error(&a->archive, errno,
                              "Can't create directory '%s': Conflicting file cannot be removed", path);
            return ARCHIVE_FAILED;
        }
    } else if (errno != ENOENT && errno != ENOTDIR) {
        archive_set_error(&a->archive, errno, "Can't test directory '%s'", path);
        return ARCHIVE_FAILED;
    } else if (slash != nullptr) {
        *slash = '\0';
        const int r = create_dir(a, path);
        *slash = '/';
        if (r != ARCHIVE_OK) return r;
    }

    // Implied directories always follow the umask, and stay open to us until close.
    const mode_t mode_final = 0777 & ~a->user_umask;
    const mode_t mode = (mode_final | 0700) & 0775;
    if (::mkdir(path, mode) == 0) {
        if (a->workers != nullptr) note_dir_made(a, path);
        return on_disk(a, mode) != mode_final ? add_implied_fixup(a, path, mode_final) : ARCHIVE_OK;
    }
    const int e = errno;
    // Made meanwhile, or reached again through "..".
    if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return ARCHIVE_OK;
    archive_set_error(&a->archive, e, "Failed to create dir '%s'", path);
    return ARCHIVE_FAILED;
}

namespace {

// Creates every directory above `path` (which points into the name buffer).
int create_parent_dir(archive_write_disk *a, char *path) noexcept {
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return ARCHIVE_OK;
    *slash = '\0';
    const int r = create_dir(a, path);
    *slash = '/';
    return r;
}

// ---- Object creation ----

bool same_object(int dirfd1, const char *path1, const char *path2) noexcept {
    struct stat s1, s2;
    return ::fstatat(dirfd1, path1, &s1, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::lstat(path2, &s2) == 0 && s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino;
}

bool older(const struct stat &st, archive_entry *entry) noexcept {
    if (st.st_mtim.tv_sec != archive_entry_mtime(entry)) return st.st_mtim.tv_sec < archive_entry_mtime(entry);
    return st.st_mtim.tv_nsec < archive_entry_mtime_nsec(entry);
}

// A relative hard-link target names a file from where extraction started, also after a deep
// path has been entered.
int link_target_dir(const archive_write_disk *a) noexcept {
    return a->link_target.text[0] != '/' ? a->restore_pwd.dir_or_cwd() : AT_FDCWD;
}

// Returns 0 or the system error number.
int create_filesystem_object(archive_write_disk *a) noexcept {
    if (a->has_link_target) {
        const char *target = a->link_target.text;
        const int from = link_target_dir(a);
        if (::linkat(from, target, AT_FDCWD, a->name, 0) != 0) {
            const int e = errno;
            // An archive that stored a file twice links the name to itself: it is already done,
            // and removing the name first would lose the file.  Data for it still obeys the
            // overwrite rules (the restore then reports them, and removes nothing).
            if (e != EEXIST || !same_object(from, target, a->name)) return e;
            if (a->filesize > 0) {
                if (a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE) return e;
                struct stat st;
                if ((a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER) && ::lstat(a->name, &st) == 0 &&
                    !older(st, a->entry.get()))
                    return e;
            }
        }
        if (a->filesize <= 0) {
            a->todo = 0;
            a->deferred = 0;
            return 0;
        }
        // Data goes into a regular file only, and never through a link: opening a FIFO would
        // wait for a reader forever, and a device node the archive made may be a disk.  Nothing
        // else is even opened, and the open cannot block should the name change meanwhile.
        struct stat st;
        if (::lstat(a->name, &st) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return EINVAL;
        a->fd.reset(::open(a->name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!a->fd.is_open()) return errno;
        if (::fstat(a->fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(a->fd.get(), 0) != 0) {
            const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
            a->fd.reset();
            return e;
        }
        return 0;
    }
    if (const char *target = archive_entry_symlink(a->entry.get()); target != nullptr)
        return ::symlink(target, a->name) != 0 ? errno : 0;

    const mode_t final_mode = a->mode & 07777;
    mode_t mode = a->mode & 0777;
    int r = 0;
    switch (a->mode & AE_IFMT) {
    case AE_IFIFO:
        r = ::mkfifo(a->name, mode);
        break;
    case AE_IFCHR:
        r = ::mknod(a->name, mode | S_IFCHR, archive_entry_rdev(a->entry.get()));
        break;
    case AE_IFBLK:
        r = ::mknod(a->name, mode | S_IFBLK, archive_entry_rdev(a->entry.get()));
        break;
    case AE_IFDIR:
        mode = (mode | 0700) & 0775;
        r = ::mkdir(a->name, mode);
        if (r == 0) {
            if (a->workers != nullptr) note_dir_made(a, a->name);
            // Times at close, after the contents are in; permissions there too when they
            // differ from what mkdir gave or are restored in full.
            a->deferred |= a->todo & TODO_TIMES;
            a->todo &= ~TODO_TIMES;
            if (on_disk(a, mode) != final_mode || (a->flags & ARCHIVE_EXTRACT_PERM))
                a->deferred |= a->todo & TODO_MODE;
            a->todo &= ~TODO_MODE;
        }
        break;
    default:  // regular files, and anything else (a socket comes back as an empty file)
        mode = regular_file_mode(a);
        a->fd.reset(create_regular_file(AT_FDCWD, a->name, mode));
        r = a->fd.is_open() ? 0 : -1;
        break;
    }
    if (r != 0) return errno;
    if (final_mode == on_disk(a, mode)) a->todo &= ~TODO_MODE;
    return 0;
}

}  // namespace

int kestrum::write_disk::create_regular_file(int dirfd, const char *name, mode_t mode) noexcept {
    return ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

mode_t kestrum::write_disk::regular_file_mode(archive_write_disk *a) noexcept {
    const mode_t mode = a->mode & 0777;
    if ((a->mode & 07777) == on_disk(a, mode)) a->todo &= ~TODO_MODE;
    return mode;
}

int kestrum::write_disk::restore_entry(archive_write_disk *a) noexcept {
    const bool is_dir = entry_is_dir(a);

    // The archive being read is never replaced: neither by name (removing it first is
    // replacing it too) nor by refilling a hard link to it.
    if (a->skip_file_dev != 0 && a->skip_file_ino != 0) {
        struct stat st;
        if ((a->flags & ARCHIVE_EXTRACT_UNLINK) && !(a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE) &&
            ::lstat(a->name, &st) == 0 && !S_ISDIR(st.st_mode) && is_skip_file(a, st))
            return refuse_skip_file(a);
        if (a->has_link_target && a->filesize > 0) {
            const char *target = a->link_target.text;
            const int from = link_target_dir(a);
            if (::fstatat(from, target, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_skip_file(a, st))
                return refuse_skip_file(a);
        }
    }

    if ((a->flags & ARCHIVE_EXTRACT_UNLINK) && !(a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE) && !is_dir) {
        if (::unlink(a->name) == 0) {
            a->pst = nullptr;
        } else if (errno != ENOENT) {
            if (::rmdir(a->name) == 0) {
                a->pst = nullptr;
            } else {
                archive_set_error(&a->archive, errno, "Could not unlink");
                return ARCHIVE_FAILED;
            }
        }
    }

    int en = create_filesystem_object(a);
    if ((en == ENOTDIR || en == ENOENT) && !(a->flags & ARCHIVE_EXTRACT_NO_AUTODIR)) {
        // A parent that could not be made has said why; trying again would only fail with a
        // second message run into the first.
        if (const int r = create_parent_dir(a, a->name); r != ARCHIVE_OK) return r;
        en = create_filesystem_object(a);
    }
    if ((en == EISDIR || en == EEXIST) && (a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE)) {
        archive_set_error(&a->archive, en, "Already exists");
        return ARCHIVE_FAILED;
    }
    if (en == EISDIR) {
        if (::rmdir(a->name) != 0) {
            archive_set_error(&a->archive, errno, "Can't remove already-existing dir");
            return ARCHIVE_FAILED;
        }
        a->pst = nullptr;
        en = create_filesystem_object(a);
    } else if (en == EEXIST) {
        struct stat st;
        int r = -1;
        if (is_dir) r = ::stat(a->name, &st);  // an existing link to a directory serves
        if (r != 0) r = ::lstat(a->name, &st);
        if (r != 0) {
            archive_set_error(&a->archive, errno, "Can't stat existing object");
            return ARCHIVE_FAILED;
        }
        if ((a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER) && !S_ISDIR(st.st_mode) &&
            !older(st, a->entry.get())) {
            archive_set_error(&a->archive, 0, "File on disk is not older; skipping.");
            return ARCHIVE_FAILED;
        }
        if (is_skip_file(a, st)) return refuse_skip_file(a);
        if (!S_ISDIR(st.st_mode)) {
            if (::unlink(a->name) != 0) {
                archive_set_error(&a->archive, errno, "Can't unlink already-existing object");
                return ARCHIVE_FAILED;
            }
            a->pst = nullptr;
            en = create_filesystem_object(a);
        } else if (!is_dir) {
            if (::rmdir(a->name) != 0) {
                archive_set_error(&a->archive, errno, "Can't remove already-existing dir");
                return ARCHIVE_FAILED;
            }
            en = create_filesystem_object(a);
        } else {
            // Kept.  Its times wait for close like a new directory's, or the contents still to
            // come would change them again.
            if (st.st_mode != a->mode && (a->todo & TODO_MODE_FORCE))
                a->deferred |= a->todo & TODO_MODE;
            a->deferred |= a->todo & TODO_TIMES;
            a->todo &= ~TODO_TIMES;
            en = 0;
        }
    }
    if (en != 0) {
        archive_set_error(&a->archive, en, "Can't create '%s'", a->name);
        return ARCHIVE_FAILED;
    }
    a->pst = nullptr;
    return ARCHIVE_OK;
}

namespace {

// ---- Metadata ----

int set_ownership(archive_write_disk *a) noexcept {
    if (a->user_uid != 0 && a->user_uid != a->uid) {
        archive_set_error(&a->archive, errno, "Can't set UID=%d", static_cast<int>(a->uid));
        return ARCHIVE_WARN;
    }
    // A file just made is mostly ours already: reading its status is far cheaper than a change
    // of owner, which the file system must write out even when nothing changes.
    if (a->fd.is_open() && lazy_stat(a) == ARCHIVE_OK && a->pst->st_uid == a->uid && a->pst->st_gid == a->gid) {
        a->todo &= ~(TODO_OWNER | TODO_SGID_CHECK | TODO_SUID_CHECK);
        return ARCHIVE_OK;
    }
    bool done = a->fd.is_open() && ::fchown(a->fd.get(), a->uid, a->gid) == 0;
    if (!done) done = ::fchownat(a->name_dirfd.dir_or_cwd(), a->name, a->uid, a->gid, AT_SYMLINK_NOFOLLOW) == 0;
    if (done) {
        a->todo &= ~(TODO_OWNER | TODO_SGID_CHECK | TODO_SUID_CHECK);
        return ARCHIVE_OK;
    }
    archive_set_error(&a->archive, errno, "Can't set user=%d/group=%d for %s", static_cast<int>(a->uid),
                      static_cast<int>(a->gid), a->name);
    return ARCHIVE_WARN;
}

int set_mode(archive_write_disk *a, mode_t mode) noexcept {
    int ret = ARCHIVE_OK;
    mode &= 07777;
    if (a->todo & TODO_SGID_CHECK) {
        const int r = lazy_stat(a);
        if (r != ARCHIVE_OK) return r;
        if (a->pst->st_gid != a->gid) {
            mode &= ~static_cast<mode_t>(S_ISGID);
            if (a->flags & ARCHIVE_EXTRACT_OWNER) {
                archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Can't restore SGID bit");
                ret = ARCHIVE_WARN;
            }
        }
        if (a->pst->st_uid != a->uid && (a->todo & TODO_SUID)) {
            mode &= ~static_cast<mode_t>(S_ISUID);
            if (a->flags & ARCHIVE_EXTRACT_OWNER) {
                archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Can't restore SUID bit");
                ret = ARCHIVE_WARN;
            }
        }
        a->todo &= ~(TODO_SGID_CHECK | TODO_SUID_CHECK);
    } else if (a->todo & TODO_SUID_CHECK) {
        if (a->user_uid != a->uid) {
            mode &= ~static_cast<mode_t>(S_ISUID);
            if (a->flags & ARCHIVE_EXTRACT_OWNER) {
                archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Can't make file SUID");
                ret = ARCHIVE_WARN;
            }
        }
        a->todo &= ~TODO_SUID_CHECK;
    }

    const mode_t type = a->mode & AE_IFMT;
    if (archive_entry_symlink(a->entry.get()) != nullptr || type == AE_IFLNK || type == AE_IFDIR) return ret;
    bool done = a->fd.is_open() ? ::fchmod(a->fd.get(), mode) == 0
                                : ::fchmodat(a->name_dirfd.dir_or_cwd(), a->name, mode, 0) == 0;
    if (!done) {
        archive_set_error(&a->archive, errno, "Can't set permissions to 0%o", static_cast<unsigned>(mode));
        ret = ARCHIVE_WARN;
    }
    return ret;
}

// An entry with neither time keeps what the system gave; a missing one stands in as the
// moment the handle was made.
void entry_times(archive_write_disk *a, struct timespec times[2]) noexcept {
    archive_entry *e = a->entry.get();
    if (archive_entry_atime_is_set(e)) {
        times[0].tv_sec = archive_entry_atime(e);
        times[0].tv_nsec = archive_entry_atime_nsec(e);
    } else {
        times[0].tv_sec = static_cast<time_t>(a->start_time);
        times[0].tv_nsec = 0;
    }
    if (archive_entry_mtime_is_set(e)) {
        times[1].tv_sec = archive_entry_mtime(e);
        times[1].tv_nsec = archive_entry_mtime_nsec(e);
    } else {
        times[1].tv_sec = static_cast<time_t>(a->start_time);
        times[1].tv_nsec = 0;
    }
}

bool has_times(archive_entry *e) noexcept {
    return archive_entry_atime_is_set(e) || archive_entry_mtime_is_set(e);
}

int set_times(archive_write_disk *a) noexcept {
    if (!has_times(a->entry.get())) return ARCHIVE_OK;
    struct timespec times[2];
    entry_times(a, times);
    const int r = a->fd.is_open() ? ::futimens(a->fd.get(), times)
                                  : ::utimensat(a->name_dirfd.dir_or_cwd(), a->name, times, AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
        archive_set_error(&a->archive, errno, "Can't update time for %s", a->name);
        return ARCHIVE_WARN;
    }
    return ARCHIVE_OK;
}

// This platform has no file-flag service.
int set_fflags_platform(archive_write_disk *, int, const char *, mode_t, unsigned long, unsigned long) noexcept {
    return ARCHIVE_OK;
}

int set_fflags(archive_write_disk *a) noexcept {
    unsigned long set = 0, clear = 0;
    archive_entry_fflags(a->entry.get(), &set, &clear);
    return set_fflags_platform(a, a->fd.get(), a->name, a->mode, set, clear);
}

// ACLs are not restored on this platform.
int set_acls(archive_write_disk *) noexcept { return ARCHIVE_OK; }

int set_xattrs(archive_write_disk *a) noexcept {
    if (archive_entry_xattr_count(a->entry.get()) == 0) return ARCHIVE_OK;
    if (xattr_warning_given.exchange(true)) return ARCHIVE_OK;
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Cannot restore extended attributes on this system");
    return ARCHIVE_WARN;
}

}  // namespace

// ---- Data ----

ssize_t kestrum::write_disk::write_data_block(archive_write_disk *a, const char *buff, std::size_t size) noexcept {
    if (size == 0) return ARCHIVE_OK;
    if (a->filesize == 0 || (!a->fd.is_open() && !a->deferred_file)) {
        archive_set_error(&a->archive, 0, "Attempt to write to an empty file");
        return ARCHIVE_WARN;
    }
    if (a->deferred_file) return deferred_data(a, buff, size);
    // After a failed write a stream would go on at the wrong place: what follows would be shifted.
    if (a->data_failed) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Data after a failed write is not written");
        return ARCHIVE_WARN;
    }
    std::int64_t block_size = 0;
    if (a->flags & ARCHIVE_EXTRACT_SPARSE) {
        const int r = lazy_stat(a);
        if (r != ARCHIVE_OK) {
            a->data_failed = true;
            return r;
        }
        block_size = a->pst->st_blksize > 0 ? a->pst->st_blksize : 4096;
    }
    if (a->filesize >= 0) {
        if (a->offset >= a->filesize) return 0;
        if (static_cast<std::uint64_t>(a->filesize - a->offset) < size)
            size = static_cast<std::size_t>(a->filesize - a->offset);
    }
    const std::size_t start_size = size;

    while (size > 0) {
        std::size_t bytes_to_write = size;
        if (block_size > 0) {
            // Whole runs of zeros stay holes; the last one is made good when the entry ends.
            while (size > 0 && *buff == '\0') {
                ++buff;
                --size;
                ++a->offset;
            }
            if (size == 0) break;
            const std::int64_t block_end = (a->offset / block_size + 1) * block_size;
            bytes_to_write = size;
            if (a->offset + static_cast<std::int64_t>(bytes_to_write) > block_end)
                bytes_to_write = static_cast<std::size_t>(block_end - a->offset);
        }
        if (a->offset != a->fd_offset) {
            if (::lseek(a->fd.get(), a->offset, SEEK_SET) < 0) {
                archive_set_error(&a->archive, errno, "Seek failed");
                a->data_failed = true;
                return ARCHIVE_FATAL;
            }
            a->fd_offset = a->offset;
            a->archive.compressed_position = a->offset;
            a->archive.uncompressed_position = a->offset;
        }
        ssize_t written;
        do {
            written = ::write(a->fd.get(), buff, bytes_to_write);
        } while (written < 0 && errno == EINTR);
        if (written < 0) {
            archive_set_error(&a->archive, errno, "Write failed");
            a->data_failed = true;
            return ARCHIVE_WARN;
        }
        buff += written;
        size -= static_cast<std::size_t>(written);
        a->offset += written;
        a->fd_offset += written;
        a->archive.compressed_position += written;
        a->archive.uncompressed_position += written;
    }
    return static_cast<ssize_t>(start_size - size);
}

void kestrum::write_disk::look_up_owner(archive_write_disk *a) noexcept {
    if (!(a->todo & (TODO_OWNER | TODO_SUID | TODO_SGID))) return;
    archive_entry *e = a->entry.get();
    const lookup_fn uid_of = a->lookup_uid != nullptr ? a->lookup_uid : trivial_lookup;
    const lookup_fn gid_of = a->lookup_gid != nullptr ? a->lookup_gid : trivial_lookup;
    a->uid = static_cast<uid_t>(uid_of(a->lookup_uid_data, archive_entry_uname(e), archive_entry_uid(e)));
    a->gid = static_cast<gid_t>(gid_of(a->lookup_gid_data, archive_entry_gname(e), archive_entry_gid(e)));
}

int kestrum::write_disk::finish_object(archive_write_disk *a) noexcept {
    int ret = ARCHIVE_OK;
    struct archive *_a = &a->archive;

    // Data that stopped early leaves the file as long as what was written, with no mode or
    // times from the archive: a damaged file at its full size and date passes for a whole one.
    // A stream of data ends early when it stops before the size; placed blocks may end in a
    // hole, so only their source can tell (mark_data_incomplete).
    const bool short_stream = a->data_streamed && !a->data_placed && a->filesize >= 0 && a->offset < a->filesize;
    const bool incomplete = a->fd.is_open() && (a->data_failed || short_stream);
    if (incomplete) {
        a->todo &= ~(TODO_MODE | TODO_TIMES);
        // It was made with the archive's permission bits: private to its owner instead.
        if (::fchmod(a->fd.get(), 0600) != 0) {
            archive_set_error(_a, errno, "Can't set permissions to 0600");
            ret = ARCHIVE_WARN;
        }
    }

    // The data may have ended in a hole: the file gets its full size.  Every descriptor here was
    // opened on an empty file, so data written up to the size leaves nothing to check.
    if (!incomplete && a->fd.is_open() && a->filesize >= 0 && a->fd_offset != a->filesize) {
        a->pst = nullptr;
        if (::fstat(a->fd.get(), &a->st) == 0 && a->st.st_size == a->filesize) {
            a->pst = &a->st;  // already whole: this status serves the steps below
        } else if (::ftruncate(a->fd.get(), a->filesize) != 0 && a->filesize == 0) {
            archive_set_error(_a, errno, "File size could not be restored");
            ret = ARCHIVE_FAILED;
        }
        const int r = lazy_stat(a);
        if (r != ARCHIVE_OK) {
            ret = lower(ret, r);
        } else if (a->pst->st_size < a->filesize) {
            static const char zero = '\0';
            if (::lseek(a->fd.get(), a->filesize - 1, SEEK_SET) < 0) {
                archive_set_error(_a, errno, "Seek failed");
                ret = ARCHIVE_FATAL;
            } else if (::write(a->fd.get(), &zero, 1) < 0) {
                archive_set_error(_a, errno, "Write to restore size failed");
                ret = ARCHIVE_FATAL;
            }
            a->pst = nullptr;
        }
    }

    if (a->todo & TODO_OWNER) ret = lower(ret, set_ownership(a));
    if (a->todo & TODO_MODE) ret = lower(ret, set_mode(a, a->mode));
    if (a->todo & TODO_ACLS) ret = lower(ret, set_acls(a));
    if (a->todo & TODO_XATTR) ret = lower(ret, set_xattrs(a));
    if (a->todo & TODO_FFLAGS) ret = lower(ret, set_fflags(a));
    if (a->todo & TODO_TIMES) ret = lower(ret, set_times(a));
    return ret;
}

namespace {

// ---- Operations ----

int finish_entry_step(archive_write_disk *a) noexcept;

int _archive_write_header(struct archive *_a, struct archive_entry *entry) noexcept {
    archive_write_disk *a = as_disk(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_disk_header");
    archive_clear_error(_a);
    if (a->archive.state & ARCHIVE_STATE_DATA) {
        const int r = finish_entry_step(a);
        if (r == ARCHIVE_FATAL) return r;
    }

    a->pst = nullptr;
    a->current_fixup_rec = nullptr;
    a->implied_run_count = 0;
    a->deferred = 0;
    a->entry.reset(archive_entry_clone(entry));
    if (!a->entry) {
        archive_set_error(_a, ENOMEM, "Can't allocate memory for the entry");
        return ARCHIVE_FATAL;
    }
    a->fd.reset();
    a->name_dirfd.reset();
    a->deferred_file = false;
    a->offset = 0;
    a->fd_offset = 0;
    a->data_failed = false;
    a->data_streamed = false;
    a->data_placed = false;
    a->uid = a->user_uid;
    a->mode = archive_entry_mode(a->entry.get());
    a->filesize = archive_entry_size_is_set(a->entry.get()) ? archive_entry_size(a->entry.get()) : -1;
    const char *pathname = archive_entry_pathname(a->entry.get());
    archive_string_assign_text(&a->name_data, pathname != nullptr ? pathname : "");
    a->name = a->name_data.text;
    const char *hardlink = archive_entry_hardlink(a->entry.get());
    a->has_link_target = hardlink != nullptr;
    if (a->has_link_target) archive_string_assign_text(&a->link_target, hardlink);
    archive_clear_error(_a);

    int ret = cleanup_entry_paths(a);
    if (ret != ARCHIVE_OK) return ret;

    a->todo = TODO_MODE_BASE;
    if (a->flags & ARCHIVE_EXTRACT_PERM) {
        a->todo |= TODO_MODE_FORCE;
        if (a->mode & S_ISGID) a->todo |= TODO_SGID | TODO_SGID_CHECK;
        if (a->mode & S_ISUID) a->todo |= TODO_SUID | TODO_SUID_CHECK;
    } else {
        a->mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
        a->mode &= ~a->user_umask;
    }
    if (a->flags & ARCHIVE_EXTRACT_OWNER) a->todo |= TODO_OWNER;
    if (a->flags & ARCHIVE_EXTRACT_TIME) a->todo |= TODO_TIMES;
    if (a->flags & ARCHIVE_EXTRACT_ACL) a->todo |= TODO_ACLS;
    if (a->flags & ARCHIVE_EXTRACT_XATTR) a->todo |= TODO_XATTR;
    if (a->flags & ARCHIVE_EXTRACT_FFLAGS) a->todo |= TODO_FFLAGS;

    if (a->flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS) {
        ret = check_symlinks(a);
        if (ret != ARCHIVE_OK) return ret;
        if (a->has_link_target) {
            ret = check_link_target(a);
            if (ret != ARCHIVE_OK) return ret;
        }
    }

    const bool deferred = a->workers != nullptr && plan_entry(a);
    edit_deep_directories(a);

    ret = deferred ? ARCHIVE_OK : restore_entry(a);
    ret = lower(ret, flush_implied_run(a));
    note_restored(a);
    ret = lower(ret, leave_deep_directories(a));

    if (a->deferred & TODO_MODE) ret = lower(ret, defer_mode(a));
    if ((a->deferred & TODO_TIMES) && has_times(a->entry.get())) {
        struct timespec times[2];
        entry_times(a, times);
        ret = lower(ret, defer_times(a, times));
    }

    if (ret >= ARCHIVE_WARN) {
        a->archive.state = ARCHIVE_STATE_DATA;
    } else {
        // A refused entry keeps no descriptor.
        a->fd.reset();
        a->name_dirfd.reset();
    }
    if (!a->fd.is_open() && !a->deferred_file) {
        archive_entry_set_size(entry, 0);
        a->filesize = 0;
    }
    return ret;
}

// Finishes the current entry; what workers reported meanwhile waits for the caller's own
// finish or close, as a header step only speaks of its own entry.
int finish_entry_step(archive_write_disk *a) noexcept {
    if (a->archive.state & ARCHIVE_STATE_HEADER) return ARCHIVE_OK;
    look_up_owner(a);
    const int ret = a->deferred_file ? hand_over(a) : finish_object(a);
    a->deferred_file = false;
    a->fd.reset();
    a->name_dirfd.reset();
    a->name = a->name_data.text;
    a->entry.reset();
    a->archive.state = ARCHIVE_STATE_HEADER;
    return ret;
}

int _archive_write_finish_entry(struct archive *_a) noexcept {
    archive_write_disk *a = as_disk(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_finish_entry");
    if (a->archive.state & ARCHIVE_STATE_HEADER && a->workers == nullptr) return ARCHIVE_OK;
    archive_clear_error(_a);
    const int ret = finish_entry_step(a);
    return a->workers != nullptr ? take_file_reports(a, ret) : ret;
}

ssize_t _archive_write_data(struct archive *_a, const void *buff, std::size_t size) noexcept {
    archive_write_disk *a = as_disk(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_DATA, "archive_write_data");
    a->data_streamed = true;
    return write_data_block(a, static_cast<const char *>(buff), size);
}

ssize_t _archive_write_data_block(struct archive *_a, const void *buff, std::size_t size,
                                  std::int64_t offset) noexcept {
    archive_write_disk *a = as_disk(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_DATA, "archive_write_disk_block");
    a->data_placed = true;
    a->offset = offset;
    const ssize_t r = write_data_block(a, static_cast<const char *>(buff), size);
    if (r < ARCHIVE_OK) return r;
    if (static_cast<std::size_t>(r) < size) {
        archive_set_error(_a, 0, "Write request too large");
        return ARCHIVE_WARN;
    }
    return ARCHIVE_OK;
}

int _archive_write_close(struct archive *_a) noexcept {
    archive_write_disk *a = as_disk(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_disk_close");
    if ((a->archive.state & ARCHIVE_STATE_DATA) || a->workers != nullptr) archive_clear_error(_a);
    int ret = finish_entry_step(a);
    // Directory times and permissions go on only once everything inside has landed.
    if (a->workers != nullptr) {
        wait_all_files(a);
        ret = take_file_reports(a, ret);
    }
    apply_fixups(a);
    return ret;
}

int _archive_write_finish(struct archive *_a) noexcept {
    archive_write_disk *a = as_disk(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_write_finish");
    const int ret = _archive_write_close(_a);
    a->workers.reset();
    if (a->cleanup_gid != nullptr && a->lookup_gid_data != nullptr) a->cleanup_gid(a->lookup_gid_data);
    if (a->cleanup_uid != nullptr && a->lookup_uid_data != nullptr) a->cleanup_uid(a->lookup_uid_data);
    __archive_string_free(&a->archive.error_text);
    a->archive.magic = 0;
    std::unique_ptr<archive_write_disk> owner(a);
    return ret;
}

struct archive_vtable *archive_write_disk_vtable() noexcept {
    static struct archive_vtable av = {
        _archive_write_close,
        _archive_write_finish,
        _archive_write_header,
        _archive_write_finish_entry,
        _archive_write_data,
        _archive_write_data_block,
    };
    return &av;
}

}  // namespace

void kestrum::write_disk::mark_data_incomplete(struct archive *a) noexcept {
    if (a->magic == ARCHIVE_WRITE_DISK_MAGIC && (a->state & ARCHIVE_STATE_DATA)) as_disk(a)->data_failed = true;
}

struct archive *archive_write_disk_new(void) noexcept {
    auto a = kestrum::make_nothrow<archive_write_disk>();
    if (!a) return nullptr;
    a->archive.magic = ARCHIVE_WRITE_DISK_MAGIC;
    a->archive.state = ARCHIVE_STATE_HEADER;
    a->archive.vtable = archive_write_disk_vtable();
    a->lookup_uid = trivial_lookup;
    a->lookup_gid = trivial_lookup;
    a->start_time = static_cast<std::int64_t>(std::time(nullptr));
    a->user_uid = ::geteuid();
    a->user_umask = read_umask();
    if (__archive_string_ensure(&a->path_safe, 512) == nullptr) return nullptr;
    return &a.release()->archive;
}

int archive_write_disk_set_options(struct archive *_a, int flags) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_write_disk_set_options");
    as_disk(_a)->flags = flags;
    return ARCHIVE_OK;
}

int archive_write_disk_set_umask(struct archive *_a, mode_t mask) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_write_disk_set_umask");
    as_disk(_a)->user_umask = mask & 0777;
    return ARCHIVE_OK;
}

int archive_write_disk_set_skip_file(struct archive *_a, int64_t dev, int64_t ino) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_write_disk_set_skip_file");
    archive_write_disk *a = as_disk(_a);
    a->skip_file_dev = dev;
    a->skip_file_ino = ino;
    return ARCHIVE_OK;
}

int archive_write_disk_set_group_lookup(struct archive *_a, void *data,
                                        int64_t (*lookup)(void *data, const char *name, int64_t gid),
                                        void (*cleanup)(void *data)) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_write_disk_set_group_lookup");
    archive_write_disk *a = as_disk(_a);
    a->lookup_gid = lookup;
    a->cleanup_gid = cleanup;
    a->lookup_gid_data = data;
    return ARCHIVE_OK;
}

int archive_write_disk_set_user_lookup(struct archive *_a, void *data,
                                       int64_t (*lookup)(void *data, const char *name, int64_t uid),
                                       void (*cleanup)(void *data)) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_write_disk_set_user_lookup");
    archive_write_disk *a = as_disk(_a);
    a->lookup_uid = lookup;
    a->cleanup_uid = cleanup;
    a->lookup_uid_data = data;
    return ARCHIVE_OK;
}
