// Deferred fixups of the disk writer: directory permissions and times wait until close, so that
// writing the contents does not change them again and a read-only directory can still be
// filled.  Close applies them deepest paths first; by then a later entry may have put a link
// where a directory was, so each directory is reached element by element and never through a
// link at its own name.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_write_disk_private.h"

namespace kestrum::write_disk {

namespace {
void fixup_oom(archive_write_disk *a) noexcept {
    archive_set_error(&a->archive, ENOMEM, "Can't allocate memory for a fixup");
}
}  // namespace

fixup_entry *new_fixup(archive_write_disk *a, const char *path, std::size_t length) noexcept {
    auto fe = make_nothrow<fixup_entry>();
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

int defer_mode(archive_write_disk *a) noexcept {
    fixup_entry *fe = current_fixup(a, a->name_data.text);
    if (fe == nullptr) {
        fixup_oom(a);
        return ARCHIVE_FATAL;
    }
    fe->fixup |= TODO_MODE_BASE;
    fe->mode = a->mode;
    return ARCHIVE_OK;
}

int defer_times(archive_write_disk *a, const struct timespec times[2]) noexcept {
    fixup_entry *fe = current_fixup(a, a->name_data.text);
    if (fe == nullptr) {
        fixup_oom(a);
        return ARCHIVE_FATAL;
    }
    fe->fixup |= TODO_TIMES;
    fe->atime = times[0].tv_sec;
    fe->atime_nanos = times[0].tv_nsec;
    fe->mtime = times[1].tv_sec;
    fe->mtime_nanos = times[1].tv_nsec;
    return ARCHIVE_OK;
}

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

// One made one element below the previous one joins its run: every directory of a long new
// path holding a copy of it, and being walked to from the top at close, would take memory and
// time growing with the square of the path's length.  A run is applied from the deepest
// directory upwards, ahead of its turn for the directories above; that is safe only while they
// stay open to their owner.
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

// So that a directory comes after everything inside it.  The list is newest first: of equal
// names the newest ends last.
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

namespace {
// One directory of a record: `target` inside `dirfd`, never through a link.
void apply_fixup_to(const fixup_entry *p, int dirfd, const char *target, const struct timespec times[2],
                    mode_t mode) noexcept {
    const owned_fd obj(::openat(dirfd, target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (obj.is_open()) {
        if (p->fixup & TODO_TIMES) (void)::futimens(obj.get(), times);
        if (p->fixup & TODO_MODE_BASE) (void)::fchmod(obj.get(), mode);
    } else if (errno == EACCES) {
        // A directory we may not read: change it by name, once it is known to be no link.
        struct stat st;
        if (::fstatat(dirfd, target, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            if (p->fixup & TODO_TIMES) (void)::utimensat(dirfd, target, times, AT_SYMLINK_NOFOLLOW);
            if (p->fixup & TODO_MODE_BASE) (void)::fchmodat(dirfd, target, mode, 0);
        }
    }
}
}  // namespace

// The directory is reached element by element: its own last element never through a link,
// the ones above it only when the record was made without secure symlinks.
void apply_fixup(fixup_entry *p) noexcept {
    char *path = p->name.get();
    dir_cursor dir;
    if (!dir.start(path)) return;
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
        const bool entered = dir.enter(element, p->follow_links);
        *end = '/';
        if (!entered) return;
        element = after;
    }

    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(p->atime);
    times[0].tv_nsec = p->atime_nanos;
    times[1].tv_sec = static_cast<time_t>(p->mtime);
    times[1].tv_nsec = p->mtime_nanos;
    const mode_t mode = static_cast<mode_t>(p->mode & 07777);

    apply_fixup_to(p, dir.dir(), target, times, mode);
    if (cut != nullptr) *cut = '/';

    // The directories of a run were made one inside the other, so each one's parent is the
    // one above it in the name, also when links above the run were followed on the way.
    char *above_end = element;  // where the target's name starts
    for (std::size_t level = 0; level < p->levels_above && !dir.at_start(); ++level) {
        char *end = above_end;
        while (end > path && end[-1] == '/') --end;
        char *begin = end;
        while (begin > path && begin[-1] != '/') --begin;
        if (begin == end) break;
        if (!dir.enter("..", true)) break;
        const char saved = *end;
        *end = '\0';
        apply_fixup_to(p, dir.dir(), begin, times, mode);
        *end = saved;
        above_end = begin;
    }
}

void free_fixups(fixup_entry *p) noexcept {
    while (p != nullptr) {
        std::unique_ptr<fixup_entry> owner(p);
        p = p->next;
    }
}

void apply_fixups(archive_write_disk *a) noexcept {
    fixup_entry *p = sort_dir_list(a->fixup_list);
    a->fixup_list = nullptr;
    a->current_fixup_rec = nullptr;
    for (fixup_entry *q = p; q != nullptr; q = q->next) {
        a->pst = nullptr;
        apply_fixup(q);
    }
    free_fixups(p);
}

}  // namespace kestrum::write_disk
