// Path safety for the disk writer: names are cleaned before anything is made, and under secure
// symlinks nothing is made through a symbolic link on the way (a hard link's target included).
// A path checked once is trusted again only in whole elements and only while nothing on it can
// have been turned into a link; names too long for one system call are entered piecewise.
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_write_disk_private.h"

namespace kestrum::write_disk {

// ---- Walking a path element by element ----

bool dir_cursor::replace(int fd) noexcept {
    if (fd < 0) return false;
    fd_.reset(fd);
    return true;
}

bool dir_cursor::start(const char *path) noexcept {
    fd_.reset();
    return path[0] != '/' || replace(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool dir_cursor::enter_checked(const char *prefix) noexcept {
    const char *rest = prefix;
    while (*rest != '\0') {
        std::size_t n = std::strlen(rest);
        const char *next = rest + n;
        if (n >= PATH_MAX) {
            const char *cut = nullptr;
            for (const char *p = rest + PATH_MAX - 1; p > rest; --p)
                if (*p == '/') {
                    cut = p;
                    break;
                }
            if (cut == nullptr) return false;
            n = static_cast<std::size_t>(cut - rest);
            next = cut + 1;
        }
        char piece[PATH_MAX];
        std::memcpy(piece, rest, n);
        piece[n] = '\0';
        if (!replace(::openat(dir(), piece, O_PATH | O_DIRECTORY | O_CLOEXEC))) return false;
        rest = next;
    }
    return true;
}

bool dir_cursor::enter(const char *element, bool follow_links) noexcept {
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    return replace(::openat(dir(), element, flags));
}

int dir_cursor::lstat(const char *element, struct stat *st) const noexcept {
    return ::fstatat(dir(), element, st, AT_SYMLINK_NOFOLLOW);
}

int dir_cursor::unlink(const char *element) const noexcept { return ::unlinkat(dir(), element, 0); }

// ---- Clean-up ----

namespace {
struct cleanup_words {
    const char *empty;
    const char *dotdot;
};
constexpr cleanup_words name_words{"Invalid empty pathname", "Path contains '..'"};
constexpr cleanup_words link_words{"Invalid empty hard-link target", "Hard-link target contains '..'"};
}  // namespace

int cleanup_pathname(archive_write_disk *a, archive_string *path, path_role role) noexcept {
    const cleanup_words &words = role == path_role::entry_name ? name_words : link_words;
    char *const start = path->text;
    if (start == nullptr || *start == '\0') {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "%s", words.empty);
        return ARCHIVE_FAILED;
    }
    const char *src = start;
    char *dest = start;
    const bool absolute = *src == '/';
    if (absolute) ++src;
    bool kept = false;
    for (;;) {
        while (*src == '/') ++src;
        if (*src == '\0') break;
        const char *end = std::strchr(src, '/');
        const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - src) : std::strlen(src);
        if (len == 1 && src[0] == '.') {
            src += len;
            continue;
        }
        if (len == 2 && src[0] == '.' && src[1] == '.' && (a->flags & ARCHIVE_EXTRACT_SECURE_NODOTDOT)) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "%s", words.dotdot);
            return ARCHIVE_FAILED;
        }
        if (absolute || kept) *dest++ = '/';
        std::memmove(dest, src, len);
        dest += len;
        src += len;
        kept = true;
    }
    if (!kept) *dest++ = absolute ? '/' : '.';
    *dest = '\0';
    path->length = static_cast<std::uint64_t>(dest - start);
    return ARCHIVE_OK;
}

int cleanup_entry_paths(archive_write_disk *a) noexcept {
    int ret = cleanup_pathname(a, &a->name_data, path_role::entry_name);
    if (ret != ARCHIVE_OK) return ret;
    a->name = a->name_data.text;
    // A hard link gets the checks its own name gets: a target outside is as bad as a name
    // outside, and a relative name says the caller keeps extraction inside.
    if (!a->has_link_target) return ARCHIVE_OK;
    ret = cleanup_pathname(a, &a->link_target, path_role::link_target);
    if (ret != ARCHIVE_OK) return ret;
    if ((a->flags & ARCHIVE_EXTRACT_SECURE_NODOTDOT) && a->link_target.text[0] == '/' && a->name[0] != '/') {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Hard-link target '%s' is an absolute path",
                          a->link_target.text);
        return ARCHIVE_FAILED;
    }
    return ARCHIVE_OK;
}

// ---- Symlink checks ----

// Walks the working name element by element and refuses to go through a symbolic link.  Only
// whole elements that an earlier check passed are skipped, and the last element is looked at
// every time: the entry that passed may have changed it.
int check_symlinks(archive_write_disk *a) noexcept {
    char *const name = a->name;
    // A truncated string keeps its old bytes: only its length says what is checked.
    const char *safe = archive_string_text(&a->path_safe);
    const std::size_t safe_length = static_cast<std::size_t>(a->path_safe.length);
    std::size_t n = 0;
    while (n < safe_length && name[n] != '\0' && name[n] == safe[n]) ++n;
    const bool whole = (name[n] == '\0' || name[n] == '/') && (n == safe_length || safe[n] == '/');
    if (!whole || name[n] == '\0') {
        while (n > 0 && name[n - 1] != '/') --n;
        if (n > 0) --n;  // onto the slash before the element
    }

    dir_cursor dir;
    // The common case: everything up to the last element passed and nothing since could have
    // changed it, so the last element is looked at by its whole name, without opening the
    // directories above it.
    const char *rest = name + n;
    while (*rest == '/') ++rest;
    const char *slash = std::strchr(rest, '/');
    const bool last_only = n > 0 && *rest != '\0' && (slash == nullptr || slash[1] == '\0') &&
                           std::strlen(name) < PATH_MAX;
    if (n > 0 && !last_only) {
        name[n] = '\0';
        const bool entered = dir.enter_checked(name);
        name[n] = '/';
        if (!entered) n = 0;  // no longer there as it was: look at all of it
    }
    if (n == 0 && !dir.start(name)) {
        archive_set_error(&a->archive, errno, "Can't check path %s", name);
        return ARCHIVE_FAILED;
    }

    char *p = name + n;
    while (*p != '\0') {
        while (*p == '/') ++p;
        if (*p == '\0') break;
        char *end = p;
        while (*end != '\0' && *end != '/') ++end;
        const bool last = *end == '\0' || (end[0] == '/' && end[1] == '\0');
        const char saved = *end;
        *end = '\0';
        if (last && !entry_is_dir(a)) {
            // Making a non-directory never follows a link at its own name: an object there,
            // a link included, makes the creation fail and the overwrite rules then replace it
            // (or keep it).  So the last element needs no look of its own, and only what was
            // looked at is remembered as checked.
            *end = saved;
            std::size_t checked = static_cast<std::size_t>(p - name);
            while (checked > 0 && name[checked - 1] == '/') --checked;
            archive_strncpy(&a->path_safe, name, checked);
            return ARCHIVE_OK;
        }
        struct stat st;
        // With last_only the cursor stands at the working directory and the element is named
        // from the start of the name.
        const char *look = last_only ? name : p;
        if (dir.lstat(look, &st) != 0) {
            // Nothing further exists, or nothing below can be looked at (nor then made through
            // a link): what follows is made as real directories, or fails.
            *end = saved;
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!last) {
                // Removing the link would replace an existing object: not with no-overwrite.
                if ((a->flags & ARCHIVE_EXTRACT_UNLINK) && !(a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE)) {
                    if (dir.unlink(look) != 0) {
                        archive_set_error(&a->archive, 0, "Cannot remove intervening symlink %s", name);
                        *end = saved;
                        return ARCHIVE_FAILED;
                    }
                    a->pst = nullptr;
                    *end = saved;
                    break;  // nothing below it exists any more
                }
                archive_set_error(&a->archive, 0, "Cannot extract through symlink %s", name);
                *end = saved;
                return ARCHIVE_FAILED;
            }
            if (a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE) {
                // Kept like any existing object; the restore reports it.  Nothing on this
                // path may be trusted later without a new look.
                *end = saved;
                archive_string_truncate(&a->path_safe);
                return ARCHIVE_OK;
            }
            if (dir.unlink(look) != 0) {
                archive_set_error(&a->archive, errno, "Could not remove symlink %s", name);
                *end = saved;
                return ARCHIVE_FAILED;
            }
            a->pst = nullptr;
            if (archive_entry_symlink(a->entry.get()) == nullptr)
                archive_set_error(&a->archive, 0, "Removing symlink %s", name);
            *end = saved;
            return ARCHIVE_OK;
        }
        // Nothing can stand below what is no directory.
        const bool descended = last || (S_ISDIR(st.st_mode) && dir.enter(p));
        *end = saved;
        if (!descended) break;
        p = end;
    }
    archive_strncpy(&a->path_safe, name, std::strlen(name));
    return ARCHIVE_OK;
}

// A hard link reaches its target through the target's path: no link may stand on it.  The
// target's own last element may be a link; linking never follows it.
int check_link_target(archive_write_disk *a) noexcept {
    char *const target = a->link_target.text;
    dir_cursor dir;
    if (!dir.start(target)) {
        archive_set_error(&a->archive, errno, "Can't check path %s", target);
        return ARCHIVE_FAILED;
    }
    char *p = target;
    for (;;) {
        while (*p == '/') ++p;
        char *end = std::strchr(p, '/');
        if (end == nullptr) return ARCHIVE_OK;
        *end = '\0';
        struct stat st;
        const int r = dir.lstat(p, &st);
        if (r == 0 && S_ISLNK(st.st_mode)) {
            archive_set_error(&a->archive, 0, "Cannot extract through symlink %s", target);
            *end = '/';
            return ARCHIVE_FAILED;
        }
        const bool descended = r == 0 && S_ISDIR(st.st_mode) && dir.enter(p);
        *end = '/';
        if (!descended) return ARCHIVE_OK;  // nothing further exists: the link itself will fail
        p = end + 1;
    }
}

void note_restored(archive_write_disk *a) noexcept {
    // Only a symbolic link, or a hard link (which may name one), can turn a checked directory
    // into a way out: a later entry below such a name gets a full look.  Files, directories
    // and special files made here cannot be gone through.
    if (a->has_link_target || archive_entry_symlink(a->entry.get()) != nullptr ||
        archive_entry_filetype(a->entry.get()) == AE_IFLNK)
        archive_string_truncate(&a->path_safe);
}

// ---- Deep paths ----

void edit_deep_directories(archive_write_disk *a) noexcept {
    a->restore_pwd.reset();
    if (std::strlen(a->name) <= deep_path_limit) return;
    a->restore_pwd.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!a->restore_pwd.is_open()) return;
    char *tail = a->name;
    while (std::strlen(tail) > deep_path_limit) {
        char *p = tail + deep_path_step;
        while (p > tail && *p != '/') --p;
        if (p <= tail) break;  // a single element too long
        *p = '\0';
        int r = create_dir(a, tail);
        if (r == ARCHIVE_OK && ::chdir(tail) != 0) r = ARCHIVE_FAILED;
        *p = '/';
        if (r != ARCHIVE_OK) break;
        tail = p + 1;
        a->name = tail;
    }
}

int leave_deep_directories(archive_write_disk *a) noexcept {
    if (!a->restore_pwd.is_open()) return ARCHIVE_OK;
    // Later steps of this entry reach the object from the directory it was made in.
    a->name_dirfd.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a->name_dirfd.is_open()) a->name = a->name_data.text;
    int ret = ARCHIVE_OK;
    if (::fchdir(a->restore_pwd.get()) != 0) {
        archive_set_error(&a->archive, errno, "chdir() failure");
        ret = ARCHIVE_FATAL;
    }
    a->restore_pwd.reset();
    return ret;
}

}  // namespace kestrum::write_disk
