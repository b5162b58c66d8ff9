// The disk writer: a write handle whose "archive" is the file system.  Each entry becomes a file,
// directory, link, device node or FIFO under the current directory, with its data and metadata;
// directory permissions and times wait on a fixup list until close, deepest paths first.
//
// Safety rules kept throughout: nothing is written through a symbolic link when the caller asked
// for secure symlinks (hard-link targets included), a path checked once is only trusted again
// while nothing on it can have been turned into a link, and the close-time fixups never follow a
// link that a later entry put where a directory was.
#include <atomic>
#include <cerrno>
#include <climits>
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
#include "kestrum_support.h"

namespace {

// Work bits: the owner, time, ACL, flag and attribute bits share the values of their options.
constexpr int TODO_OWNER = ARCHIVE_EXTRACT_OWNER;
constexpr int TODO_TIMES = ARCHIVE_EXTRACT_TIME;
constexpr int TODO_ACLS = ARCHIVE_EXTRACT_ACL;
constexpr int TODO_FFLAGS = ARCHIVE_EXTRACT_FFLAGS;
constexpr int TODO_XATTR = ARCHIVE_EXTRACT_XATTR;
constexpr int TODO_SGID_CHECK = 0x02000000;
constexpr int TODO_SGID = 0x04000000;
constexpr int TODO_SUID_CHECK = 0x08000000;
constexpr int TODO_SUID = 0x10000000;
constexpr int TODO_MODE_BASE = 0x20000000;
constexpr int TODO_MODE_FORCE = 0x40000000;
constexpr int TODO_MODE = TODO_MODE_BASE | TODO_SUID | TODO_SGID;
static_assert(TODO_MODE == 0x34000000);

// Longer paths are entered a piece at a time (edit_deep_directories); the pieces stay well
// below what the system accepts in one call.
constexpr std::size_t deep_path_limit = 1024;
constexpr std::size_t deep_path_step = 1016;

using kestrum::malloc_text;

struct entry_deleter {
    void operator()(archive_entry *e) const noexcept { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

// One object whose permissions or times are applied at close.
struct fixup_entry {
    fixup_entry *next = nullptr;
    std::uint32_t mode = 0;
    std::int64_t atime = 0;
    long atime_nanos = 0;
    std::int64_t mtime = 0;
    long mtime_nanos = 0;
    int fixup = 0;              // TODO_MODE_BASE, TODO_TIMES
    bool follow_links = false;  // made without secure symlinks: links above it may be followed
    // The record also covers this many directories above it, each made by the same entry
    // inside the one above: so a path of n new directories costs one copy and one walk.
    std::size_t levels_above = 0;
    malloc_text name;
};

using lookup_fn = std::int64_t (*)(void *, const char *, std::int64_t);
using cleanup_fn = void (*)(void *);

struct archive_write_disk {
    struct archive archive;

    mode_t user_umask;
    fixup_entry *fixup_list;
    fixup_entry *current_fixup_rec;
    uid_t user_uid;
    std::int64_t skip_file_dev;
    std::int64_t skip_file_ino;
    std::int64_t start_time;

    lookup_fn lookup_gid;
    cleanup_fn cleanup_gid;
    void *lookup_gid_data;
    lookup_fn lookup_uid;
    cleanup_fn cleanup_uid;
    void *lookup_uid_data;

    kestrum::owned_string path_safe;  // the last name that passed the symlink check

    struct stat st;
    struct stat *pst;  // null while the cached status is stale

    entry_ptr entry;
    char *name;  // into name_data, past any prefix a deep path has entered
    kestrum::owned_string name_data;
    kestrum::owned_string link_target;  // the cleaned hard-link target, when the entry has one
    bool has_link_target;

    int todo;
    int deferred;
    int flags;
    int fd;
    std::int64_t offset;
    std::int64_t fd_offset;
    std::int64_t filesize;
    int restore_pwd;
    // The run of directories the current entry has made one inside the other and whose
    // permissions wait for close: the deepest one's length in the name buffer, how many.
    std::size_t implied_run_length;
    std::size_t implied_run_count;
    mode_t implied_run_mode;
    // Directory that `name` is relative to once a deep path was left again; AT_FDCWD otherwise.
    int name_dirfd;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

archive_write_disk *as_disk(struct archive *a) noexcept { return reinterpret_cast<archive_write_disk *>(a); }

int lower(int a, int b) noexcept { return a < b ? a : b; }

// Shared by every handle of the process, as the warning it guards is about the platform.
std::atomic<bool> xattr_warning_given{false};

std::int64_t trivial_lookup(void *, const char *, std::int64_t id) noexcept { return id; }

// ---- Walking a path element by element ----

// A directory reached one element at a time through descriptors, never through a link.  Each
// look at the next element costs the same at any depth (a look by the whole prefix would cost
// its length, and a deep tree would take time growing with the square of its depth), and no
// path is ever too long for one system call.
class dir_cursor {
public:
    dir_cursor() noexcept = default;
    dir_cursor(const dir_cursor &) = delete;
    dir_cursor &operator=(const dir_cursor &) = delete;
    ~dir_cursor() { reset(-1); }

    // Back to where `path` starts: the current directory, or the root for an absolute path.
    bool start(const char *path) noexcept {
        reset(-1);
        return path[0] != '/' || replace(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    // Moves to the directory `prefix` names, however long, following links on it: only for a
    // prefix whose every element was looked at before.
    bool enter_checked(const char *prefix) noexcept {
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
            if (!replace(::openat(at(), piece, O_PATH | O_DIRECTORY | O_CLOEXEC))) return false;
            rest = next;
        }
        return true;
    }
    int lstat(const char *element, struct stat *st) const noexcept {
        return ::fstatat(at(), element, st, AT_SYMLINK_NOFOLLOW);
    }
    int unlink(const char *element) const noexcept { return ::unlinkat(at(), element, 0); }
    // Steps into the directory `element`; anything else, a link included, fails.
    bool enter(const char *element) noexcept {
        return replace(::openat(at(), element, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }

private:
    int at() const noexcept { return fd_ >= 0 ? fd_ : AT_FDCWD; }
    bool replace(int fd) noexcept {
        if (fd < 0) return false;
        reset(fd);
        return true;
    }
    void reset(int fd) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int fd_ = -1;
};

// ---- Fixup list ----

fixup_entry *new_fixup(archive_write_disk *a, const char *path, std::size_t length) noexcept {
    auto fe = kestrum::make_nothrow<fixup_entry>();
    if (!fe) return nullptr;
    fe->name.reset(static_cast<char *>(std::malloc(length + 1)));
    if (!fe->name) return nullptr;
    // Parent creation cuts the name buffer at slashes for a while: each cut is a slash.
    for (std::size_t i = 0; i < length; ++i) fe->name.get()[i] = path[i] != '\0' ? path[i] : '/';
    fe->name.get()[length] = '\0';
    fe->follow_links = (a->flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS) == 0;
    fe->next = a->fixup_list;
    a->fixup_list = fe.release();
    return a->fixup_list;
}

fixup_entry *current_fixup(archive_write_disk *a, const char *path) noexcept {
    if (a->current_fixup_rec == nullptr) a->current_fixup_rec = new_fixup(a, path, std::strlen(path));
    return a->current_fixup_rec;
}

void fixup_oom(archive_write_disk *a) noexcept {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate memory for a fixup");
}

// Puts the pending run of made directories on the fixup list as one record.
int flush_implied_run(archive_write_disk *a) noexcept {
    if (a->implied_run_count == 0) return ARCHIVE_OK;
    fixup_entry *fe = new_fixup(a, a->name_data.text, a->implied_run_length);
    const std::size_t count = a->implied_run_count;
    a->implied_run_count = 0;
    if (fe == nullptr) {
        fixup_oom(a);
        return ARCHIVE_FATAL;
    }
    fe->fixup |= TODO_MODE_BASE;
    fe->mode = a->implied_run_mode;
    fe->levels_above = count - 1;
    return ARCHIVE_OK;
}

// A directory made on the way to an entry (`path` points into the name buffer) gets its mode
// at close.  One made one element below the previous one joins its run: every directory of a
// long new path holding a copy of it, and being walked to from the top at close, would take
// memory and time growing with the square of the path's length.  A run is applied from the
// deepest directory upwards, ahead of its turn for the directories above; that is safe only
// while they stay open to their owner.
int add_implied_fixup(archive_write_disk *a, const char *path, mode_t mode) noexcept {
    const char *start = a->name_data.text;
    const std::size_t length = static_cast<std::size_t>(path - start) + std::strlen(path);
    const std::size_t run = a->implied_run_length;
    if (a->implied_run_count > 0 && mode == a->implied_run_mode && (mode & S_IXUSR) && length > run + 1 &&
        start[run] == '/' && std::memchr(start + run + 1, '/', length - run - 1) == nullptr) {
        a->implied_run_length = length;
        ++a->implied_run_count;
        return ARCHIVE_OK;
    }
    const int r = flush_implied_run(a);
    if (r != ARCHIVE_OK) return r;
    a->implied_run_length = length;
    a->implied_run_count = 1;
    a->implied_run_mode = mode;
    return ARCHIVE_OK;
}

// Descending byte order, so that a directory comes after everything inside it.  Equal names keep
// the order in which they were made (the list is newest first, the newest ends last).
fixup_entry *sort_dir_list(fixup_entry *p) noexcept {
    if (p == nullptr || p->next == nullptr) return p;
    std::size_t n = 0;
    for (fixup_entry *q = p; q != nullptr; q = q->next) ++n;
    fixup_entry *tail = p;
    for (std::size_t i = 1; i < (n + 1) / 2; ++i) tail = tail->next;
    fixup_entry *second = tail->next;
    tail->next = nullptr;
    fixup_entry *a = sort_dir_list(p);
    fixup_entry *b = sort_dir_list(second);
    fixup_entry head;
    fixup_entry *t = &head;
    while (a != nullptr && b != nullptr) {
        if (std::strcmp(a->name.get(), b->name.get()) > 0) {
            t->next = a;
            a = a->next;
        } else {
            t->next = b;
            b = b->next;
        }
        t = t->next;
    }
    t->next = a != nullptr ? a : b;
    fixup_entry *sorted = head.next;
    head.next = nullptr;
    return sorted;
}

struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) noexcept : fd(f) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() { reset(-1); }
    void reset(int f) noexcept {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    int at() const noexcept { return fd >= 0 ? fd : AT_FDCWD; }
};

// One directory of a record: `target` inside `dirfd`, never through a link.
void apply_fixup_to(const fixup_entry *p, int dirfd, const char *target, const struct timespec times[2],
                    mode_t mode) noexcept {
    fd_owner obj(::openat(dirfd, target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (obj.fd >= 0) {
        if (p->fixup & TODO_TIMES) (void)::futimens(obj.fd, times);
        if (p->fixup & TODO_MODE_BASE) (void)::fchmod(obj.fd, mode);
    } else if (errno == EACCES) {
        // A directory we may not read: change it by name, once it is known to be no link.
        struct stat st;
        if (::fstatat(dirfd, target, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            if (p->fixup & TODO_TIMES) (void)::utimensat(dirfd, target, times, AT_SYMLINK_NOFOLLOW);
            if (p->fixup & TODO_MODE_BASE) (void)::fchmodat(dirfd, target, mode, 0);
        }
    }
}

// Applies one record to the directory it names.  The directory is reached element by element:
// its own last element never through a link (a later entry may have put one where it was), the
// ones above it only when the record was made without secure symlinks.  Failures are silent.
void apply_fixup(fixup_entry *p) noexcept {
    char *path = p->name.get();
    fd_owner dir;
    if (path[0] == '/') {
        dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0) return;
    }
    char *element = path;
    const char *target = ".";
    char *cut = nullptr;  // a trailing slash cut off, put back before returning
    for (;;) {
        while (*element == '/') ++element;
        if (*element == '\0') break;
        char *end = std::strchr(element, '/');
        if (end == nullptr) {
            target = element;
            break;
        }
        char *after = end;
        while (*after == '/') ++after;
        if (*after == '\0') {
            *end = '\0';
            cut = end;
            target = element;
            break;
        }
        *end = '\0';
        const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (p->follow_links ? 0 : O_NOFOLLOW);
        const int next = ::openat(dir.at(), element, flags);
        *end = '/';
        if (next < 0) return;
        dir.reset(next);
        element = after;
    }

    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(p->atime);
    times[0].tv_nsec = p->atime_nanos;
    times[1].tv_sec = static_cast<time_t>(p->mtime);
    times[1].tv_nsec = p->mtime_nanos;
    const mode_t mode = static_cast<mode_t>(p->mode & 07777);

    apply_fixup_to(p, dir.at(), target, times, mode);
    if (cut != nullptr) *cut = '/';

    // The directories of a run were made one inside the other, so each one's parent is the
    // one above it in the name, also when links above the run were followed on the way.
    char *above_end = element;  // where the target's name starts
    for (std::size_t level = 0; level < p->levels_above && dir.fd >= 0; ++level) {
        char *end = above_end;
        while (end > path && end[-1] == '/') --end;
        char *begin = end;
        while (begin > path && begin[-1] != '/') --begin;
        if (begin == end) break;
        fd_owner parent(::openat(dir.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (parent.fd < 0) break;
        const char saved = *end;
        *end = '\0';
        apply_fixup_to(p, parent.fd, begin, times, mode);
        *end = saved;
        dir.reset(parent.fd);
        parent.fd = -1;
        above_end = begin;
    }
}

void free_fixups(fixup_entry *p) noexcept {
    while (p != nullptr) {
        std::unique_ptr<fixup_entry> owner(p);
        p = p->next;
    }
}

// ---- Stat cache ----

int lazy_stat(archive_write_disk *a) noexcept {
    if (a->pst != nullptr) return ARCHIVE_OK;
    if (a->fd >= 0 && ::fstat(a->fd, &a->st) == 0) {
        a->pst = &a->st;
        return ARCHIVE_OK;
    }
    if (::fstatat(a->name_dirfd, a->name, &a->st, AT_SYMLINK_NOFOLLOW) == 0) {
        a->pst = &a->st;
        return ARCHIVE_OK;
    }
    archive_set_error(&a->archive, errno, "Couldn't stat file");
    return ARCHIVE_WARN;
}

// ---- Path clean-up ----

struct cleanup_words {
    const char *empty;
    const char *dotdot;
};
constexpr cleanup_words name_words{"Invalid empty pathname", "Path contains '..'"};
constexpr cleanup_words link_words{"Invalid empty hard-link target", "Hard-link target contains '..'"};

// Drops repeated slashes, "." elements and a trailing slash in place.  ".." is never resolved:
// refused under secure-nodotdot, kept otherwise.
int cleanup_pathname(archive_write_disk *a, archive_string *path, const cleanup_words &words) noexcept {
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

// ---- Symlink checks ----

bool entry_is_dir(const archive_write_disk *a) noexcept {
    return !a->has_link_target && archive_entry_symlink(a->entry.get()) == nullptr &&
           (a->mode & AE_IFMT) == AE_IFDIR;
}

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

// ---- Directories ----

int create_dir(archive_write_disk *a, char *path) noexcept;
bool is_skip_file(const archive_write_disk *a, const struct stat &st) noexcept;
int refuse_skip_file(archive_write_disk *a) noexcept;

// Creates every directory above `path` (which points into the name buffer).
int create_parent_dir(archive_write_disk *a, char *path) noexcept {
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return ARCHIVE_OK;
    *slash = '\0';
    const int r = create_dir(a, path);
    *slash = '/';
    return r;
}

int create_dir(archive_write_disk *a, char *path) noexcept {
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
    if (::mkdir(path, mode) == 0) return mode != mode_final ? add_implied_fixup(a, path, mode_final) : ARCHIVE_OK;
    const int e = errno;
    // Made meanwhile, or reached again through "..".
    if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return ARCHIVE_OK;
    archive_set_error(&a->archive, e, "Failed to create dir '%s'", path);
    return ARCHIVE_FAILED;
}

// Enters the leading directories of a name too long for one system call, so that what is left
// is short enough.  Any failure stops quietly; the restore then reports its own error.
void edit_deep_directories(archive_write_disk *a) noexcept {
    a->restore_pwd = -1;
    if (std::strlen(a->name) <= deep_path_limit) return;
    a->restore_pwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (a->restore_pwd < 0) return;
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

// Returns 0 or the system error number.
int create_filesystem_object(archive_write_disk *a) noexcept {
    if (a->has_link_target) {
        const char *target = a->link_target.text;
        // A relative target names a file from where extraction started, also after a deep path.
        const int from = (a->restore_pwd >= 0 && target[0] != '/') ? a->restore_pwd : AT_FDCWD;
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
        a->fd = ::open(a->name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (a->fd < 0) return errno;
        if (::fstat(a->fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(a->fd, 0) != 0) {
            const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
            ::close(a->fd);
            a->fd = -1;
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
            // Times at close, after the contents are in; permissions there too when they
            // differ from what mkdir gave or are restored in full.
            a->deferred |= a->todo & TODO_TIMES;
            a->todo &= ~TODO_TIMES;
            if (mode != final_mode || (a->flags & ARCHIVE_EXTRACT_PERM)) a->deferred |= a->todo & TODO_MODE;
            a->todo &= ~TODO_MODE;
        }
        break;
    default:  // regular files, and anything else (a socket comes back as an empty file)
        a->fd = ::open(a->name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        r = a->fd < 0 ? -1 : 0;
        break;
    }
    if (r != 0) return errno;
    if (final_mode == mode) a->todo &= ~TODO_MODE;
    return 0;
}

bool is_skip_file(const archive_write_disk *a, const struct stat &st) noexcept {
    return a->skip_file_dev != 0 && a->skip_file_ino != 0 &&
           static_cast<std::int64_t>(st.st_dev) == a->skip_file_dev &&
           static_cast<std::int64_t>(st.st_ino) == a->skip_file_ino;
}


int refuse_skip_file(archive_write_disk *a) noexcept {
    archive_set_error(&a->archive, 0, "Refusing to overwrite archive");
    return ARCHIVE_FAILED;
}

int restore_entry(archive_write_disk *a) noexcept {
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
            const int from = (a->restore_pwd >= 0 && target[0] != '/') ? a->restore_pwd : AT_FDCWD;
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

// ---- Metadata ----

int set_ownership(archive_write_disk *a) noexcept {
    if (a->user_uid != 0 && a->user_uid != a->uid) {
        archive_set_error(&a->archive, errno, "Can't set UID=%d", static_cast<int>(a->uid));
        return ARCHIVE_WARN;
    }
    bool done = a->fd >= 0 && ::fchown(a->fd, a->uid, a->gid) == 0;
    if (!done) done = ::fchownat(a->name_dirfd, a->name, a->uid, a->gid, AT_SYMLINK_NOFOLLOW) == 0;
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
    bool done = a->fd >= 0 ? ::fchmod(a->fd, mode) == 0 : ::fchmodat(a->name_dirfd, a->name, mode, 0) == 0;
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
    const int r = a->fd >= 0 ? ::futimens(a->fd, times)
                             : ::utimensat(a->name_dirfd, a->name, times, AT_SYMLINK_NOFOLLOW);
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
    return set_fflags_platform(a, a->fd, a->name, a->mode, set, clear);
}

// ACLs are not restored on this platform.
int set_acls(archive_write_disk *) noexcept { return ARCHIVE_OK; }

int set_xattrs(archive_write_disk *a) noexcept {
    if (archive_entry_xattr_count(a->entry.get()) == 0) return ARCHIVE_OK;
    if (xattr_warning_given.exchange(true)) return ARCHIVE_OK;
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Cannot restore extended attributes on this system");
    return ARCHIVE_WARN;
}

// ---- Data ----

ssize_t write_data_block(archive_write_disk *a, const char *buff, std::size_t size) noexcept {
    if (size == 0) return ARCHIVE_OK;
    if (a->filesize == 0 || a->fd < 0) {
        archive_set_error(&a->archive, 0, "Attempt to write to an empty file");
        return ARCHIVE_WARN;
    }
    std::int64_t block_size = 0;
    if (a->flags & ARCHIVE_EXTRACT_SPARSE) {
        const int r = lazy_stat(a);
        if (r != ARCHIVE_OK) return r;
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
            if (::lseek(a->fd, a->offset, SEEK_SET) < 0) {
                archive_set_error(&a->archive, errno, "Seek failed");
                return ARCHIVE_FATAL;
            }
            a->fd_offset = a->offset;
            a->archive.compressed_position = a->offset;
            a->archive.uncompressed_position = a->offset;
        }
        ssize_t written;
        do {
            written = ::write(a->fd, buff, bytes_to_write);
        } while (written < 0 && errno == EINTR);
        if (written < 0) {
            archive_set_error(&a->archive, errno, "Write failed");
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

// ---- Operations ----

int _archive_write_finish_entry(struct archive *_a) noexcept;

int _archive_write_header(struct archive *_a, struct archive_entry *entry) noexcept {
    archive_write_disk *a = as_disk(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_disk_header");
    archive_clear_error(_a);
    if (a->archive.state & ARCHIVE_STATE_DATA) {
        const int r = _archive_write_finish_entry(_a);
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
    a->fd = -1;
    if (a->name_dirfd >= 0) ::close(a->name_dirfd);
    a->name_dirfd = AT_FDCWD;
    a->offset = 0;
    a->fd_offset = 0;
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

    int ret = cleanup_pathname(a, &a->name_data, name_words);
    if (ret != ARCHIVE_OK) return ret;
    a->name = a->name_data.text;
    // A hard link gets the checks its own name gets: a target outside is as bad as a name
    // outside, and a relative name says the caller keeps extraction inside.
    if (a->has_link_target) {
        ret = cleanup_pathname(a, &a->link_target, link_words);
        if (ret != ARCHIVE_OK) return ret;
        if ((a->flags & ARCHIVE_EXTRACT_SECURE_NODOTDOT) && a->link_target.text[0] == '/' && a->name[0] != '/') {
            archive_set_error(_a, ARCHIVE_ERRNO_MISC, "Hard-link target '%s' is an absolute path",
                              a->link_target.text);
            return ARCHIVE_FAILED;
        }
    }

    // With the umask at 0 every object gets exactly the mode asked for; every exit puts it back.
    struct umask_guard {
        mode_t old;
        ~umask_guard() { ::umask(old); }
    } guard{::umask(0)};
    a->user_umask = guard.old;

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

    edit_deep_directories(a);

    ret = restore_entry(a);
    ret = lower(ret, flush_implied_run(a));
    // Only a symbolic link, or a hard link (which may name one), can turn a checked directory
    // into a way out: a later entry below such a name gets a full look.  Files, directories
    // and special files made here cannot be gone through.
    if (a->has_link_target || archive_entry_symlink(a->entry.get()) != nullptr ||
        archive_entry_filetype(a->entry.get()) == AE_IFLNK)
        archive_string_truncate(&a->path_safe);

    if (a->restore_pwd >= 0) {
        // Later steps of this entry reach the object from the directory it was made in.
        a->name_dirfd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (a->name_dirfd < 0) {
            a->name_dirfd = AT_FDCWD;
            a->name = a->name_data.text;
        }
        if (::fchdir(a->restore_pwd) != 0) {
            archive_set_error(_a, errno, "chdir() failure");
            ret = ARCHIVE_FATAL;
        }
        ::close(a->restore_pwd);
        a->restore_pwd = -1;
    }

    if (a->deferred & TODO_MODE) {
        fixup_entry *fe = current_fixup(a, a->name_data.text);
        if (fe == nullptr) {
            fixup_oom(a);
            ret = ARCHIVE_FATAL;
        } else {
            fe->fixup |= TODO_MODE_BASE;
            fe->mode = a->mode;
        }
    }
    if ((a->deferred & TODO_TIMES) && has_times(a->entry.get())) {
        fixup_entry *fe = current_fixup(a, a->name_data.text);
        if (fe == nullptr) {
            fixup_oom(a);
            ret = ARCHIVE_FATAL;
        } else {
            struct timespec times[2];
            entry_times(a, times);
            fe->fixup |= TODO_TIMES;
            fe->atime = times[0].tv_sec;
            fe->atime_nanos = times[0].tv_nsec;
            fe->mtime = times[1].tv_sec;
            fe->mtime_nanos = times[1].tv_nsec;
        }
    }

    if (ret >= ARCHIVE_WARN) {
        a->archive.state = ARCHIVE_STATE_DATA;
    } else {
        // A refused entry keeps no descriptor.
        if (a->fd >= 0) ::close(a->fd);
        a->fd = -1;
        if (a->name_dirfd >= 0) ::close(a->name_dirfd);
        a->name_dirfd = AT_FDCWD;
    }
    if (a->fd < 0) {
        archive_entry_set_size(entry, 0);
        a->filesize = 0;
    }
    return ret;
}

int _archive_write_finish_entry(struct archive *_a) noexcept {
    archive_write_disk *a = as_disk(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_finish_entry");
    if (a->archive.state & ARCHIVE_STATE_HEADER) return ARCHIVE_OK;
    archive_clear_error(_a);
    int ret = ARCHIVE_OK;

    // The data may have ended in a hole (or never reached the end): the file gets its full size.
    // Every descriptor here was opened on an empty file, so data written up to the size leaves
    // nothing to check.
    if (a->fd >= 0 && a->filesize >= 0 && a->fd_offset != a->filesize) {
        a->pst = nullptr;
        if (::fstat(a->fd, &a->st) == 0 && a->st.st_size == a->filesize) {
            a->pst = &a->st;  // already whole: this status serves the steps below
        } else if (::ftruncate(a->fd, a->filesize) != 0 && a->filesize == 0) {
            archive_set_error(_a, errno, "File size could not be restored");
            ret = ARCHIVE_FAILED;
        }
        const int r = lazy_stat(a);
        if (r != ARCHIVE_OK) {
            ret = lower(ret, r);
        } else if (a->pst->st_size < a->filesize) {
            static const char zero = '\0';
            if (::lseek(a->fd, a->filesize - 1, SEEK_SET) < 0) {
                archive_set_error(_a, errno, "Seek failed");
                ret = ARCHIVE_FATAL;
            } else if (::write(a->fd, &zero, 1) < 0) {
                archive_set_error(_a, errno, "Write to restore size failed");
                ret = ARCHIVE_FATAL;
            }
            a->pst = nullptr;
        }
    }

    if (a->todo & (TODO_OWNER | TODO_SUID | TODO_SGID)) {
        archive_entry *e = a->entry.get();
        const lookup_fn uid_of = a->lookup_uid != nullptr ? a->lookup_uid : trivial_lookup;
        const lookup_fn gid_of = a->lookup_gid != nullptr ? a->lookup_gid : trivial_lookup;
        a->uid = static_cast<uid_t>(uid_of(a->lookup_uid_data, archive_entry_uname(e), archive_entry_uid(e)));
        a->gid = static_cast<gid_t>(gid_of(a->lookup_gid_data, archive_entry_gname(e), archive_entry_gid(e)));
    }
    if (a->todo & TODO_OWNER) ret = lower(ret, set_ownership(a));
    if (a->todo & TODO_MODE) ret = lower(ret, set_mode(a, a->mode));
    if (a->todo & TODO_ACLS) ret = lower(ret, set_acls(a));
    if (a->todo & TODO_XATTR) ret = lower(ret, set_xattrs(a));
    if (a->todo & TODO_FFLAGS) ret = lower(ret, set_fflags(a));
    if (a->todo & TODO_TIMES) ret = lower(ret, set_times(a));

    if (a->fd >= 0) ::close(a->fd);
    a->fd = -1;
    if (a->name_dirfd >= 0) ::close(a->name_dirfd);
    a->name_dirfd = AT_FDCWD;
    a->name = a->name_data.text;
    a->entry.reset();
    a->archive.state = ARCHIVE_STATE_HEADER;
    return ret;
}

ssize_t _archive_write_data(struct archive *_a, const void *buff, std::size_t size) noexcept {
    archive_write_disk *a = as_disk(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_DATA, "archive_write_data");
    return write_data_block(a, static_cast<const char *>(buff), size);
}

ssize_t _archive_write_data_block(struct archive *_a, const void *buff, std::size_t size,
                                  std::int64_t offset) noexcept {
    archive_write_disk *a = as_disk(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_DATA, "archive_write_disk_block");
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
    const int ret = _archive_write_finish_entry(_a);
    fixup_entry *p = sort_dir_list(a->fixup_list);
    a->fixup_list = nullptr;
    for (fixup_entry *q = p; q != nullptr; q = q->next) {
        a->pst = nullptr;
        apply_fixup(q);
    }
    free_fixups(p);
    return ret;
}

int _archive_write_finish(struct archive *_a) noexcept {
    archive_write_disk *a = as_disk(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_write_finish");
    const int ret = _archive_write_close(_a);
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
    a->fd = -1;
    a->restore_pwd = -1;
    a->name_dirfd = AT_FDCWD;
    if (__archive_string_ensure(&a->path_safe, 512) == nullptr) return nullptr;
    return &a.release()->archive;
}

int archive_write_disk_set_options(struct archive *_a, int flags) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_write_disk_set_options");
    as_disk(_a)->flags = flags;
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
