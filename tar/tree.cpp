// Directory tree walker, depth first: a subdirectory the caller asks for is entered at once and
// walked whole before the next name of its parent, so that a reader restoring a directory's
// time after its last member finds nothing created in it later.  A directory's names are read
// in one pass when it is entered and wait in its stack entry, so only one directory stream is
// ever open however deep the walk goes.  The way back up is ".." for a real directory and a
// saved descriptor for one entered through a link (or the start), whose ".." would lead
// somewhere else.
#include "tree.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrum_support.h"
#include "ostrel.h"
#include "read_ahead.h"

namespace {

// Entry flags.
constexpr std::uint32_t isDir = 0x01;            // entered through a real directory
constexpr std::uint32_t isDirLink = 0x02;        // entered through a link, or the start
constexpr std::uint32_t needsFirstVisit = 0x04;
constexpr std::uint32_t needsDescent = 0x08;
constexpr std::uint32_t needsOpen = 0x10;
constexpr std::uint32_t needsAscent = 0x20;

// Walker flags.
constexpr std::uint32_t hasStat = 0x10;
constexpr std::uint32_t hasLstat = 0x20;

constexpr std::size_t minimum_path_capacity = 1024;
constexpr std::size_t listing_bytes = 32 * 1024;  // what a directory stream reads at once

// Directories whose names are read ahead each keep a descriptor until they are left; past this
// many at once (a very deep walk) the deeper ones are walked without reading ahead.
constexpr int most_read_ahead_directories = 64;
constexpr std::size_t no_entry = SIZE_MAX;

[[noreturn]] void die(std::string_view message) noexcept {
    (void)!::write(2, message.data(), message.size());
    std::abort();
}

}  // namespace

struct tree_entry {
    int depth = 0;
    std::unique_ptr<tree_entry> next;  // the rest of the stack
    tree_entry *parent = nullptr;
    ostrel_owned_text name;
    std::size_t name_capacity = 0;
    std::size_t dirname_length = 0;
    std::uint32_t flags = 0;
    int fd = -1;  // where to return to when leaving an entry entered through a link
    // The directory's names, each after the byte of its type as the listing gave it and ending
    // in a NUL, as read when it was entered; those before next_name have been visited.
    ostrel_owned_text names;
    std::size_t names_length = 0;
    std::size_t names_capacity = 0;
    std::size_t next_name = 0;
    // Reading ahead: the directory as the workers reach its names, and the first name not yet
    // handed to them.
    int ahead_fd = -1;
    std::size_t next_offer = 0;
    std::size_t offered_entry = no_entry;  // a name offered that the walk may enter
    // The directory's identity, to refuse entering one of its own ancestors and to check that
    // ".." really led back.
    bool has_id = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct tree {
    std::unique_ptr<tree_entry> stack;
    // Entries of directories already left, each with its buffers, for the next ones entered:
    // past the first few directories the walk allocates nothing.
    std::unique_ptr<tree_entry> spare;
    tree_entry *current = nullptr;
    int listing_fd = -1;  // the directory being listed
    ostrel_owned_text listing;  // its records as the system hands them out
    std::size_t listing_capacity = 0;
    std::uint32_t flags = 0;
    int visit_type = 0;
    int tree_errno = 0;
    ostrel_owned_text path;
    std::size_t path_capacity = 0;
    std::size_t access_name = 0;  // offset of the current entry's last element in path
    std::size_t dirname_length = 0;
    std::size_t path_length = 0;
    int depth = 0;
    int open_count = 0;
    struct stat lst {};
    struct stat st {};
    bool may_descend = false;  // a regular visit not yet descended into
    read_ahead *ahead = nullptr;
    read_ahead_slot *ahead_current = nullptr;  // what was read ahead of the current entry
    int ahead_directories = 0;                 // entries holding an ahead_fd
};

namespace {

void forget_status(tree *t) noexcept { t->flags &= ~(hasStat | hasLstat); }

// The descriptor that leads back here.  Reading is not needed to return, so a directory we
// may only search still gives one.
int open_working_directory() noexcept {
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

// Grows `text` to hold at least `needed` bytes: to 1024 first, then by doubling.  Running out of
// memory ends the process with `failure`.
void grow_text(ostrel_owned_text &text, std::size_t &capacity, std::size_t needed, std::string_view failure) noexcept {
    std::size_t grown_capacity = capacity < minimum_path_capacity ? minimum_path_capacity : capacity;
    while (grown_capacity < needed) {
        if (grown_capacity > SIZE_MAX / 2) die(failure);
        grown_capacity *= 2;
    }
    char *grown = static_cast<char *>(std::realloc(text.get(), grown_capacity));
    if (grown == nullptr) die(failure);
    (void)text.release();
    text.reset(grown);
    capacity = grown_capacity;
}

void tree_append(tree *t, const char *name, std::size_t length) noexcept {
    forget_status(t);
    if (t->path) t->path.get()[t->dirname_length] = '\0';
    t->path_length = t->dirname_length;
    while (length > 1 && name[length - 1] == '/') --length;

    const std::size_t needed = t->dirname_length + 1 + length + 1;
    if (needed > t->path_capacity) {
        grow_text(t->path, t->path_capacity, needed, "Unable to allocate path buffer\n");
        if (t->path_length == 0) t->path.get()[0] = '\0';
    }
    char *p = t->path.get();
    if (t->dirname_length > 0 && p[t->dirname_length - 1] != '/') p[t->path_length++] = '/';
    t->access_name = t->path_length;
    std::memcpy(p + t->path_length, name, length);
    t->path_length += length;
    p[t->path_length] = '\0';
}

void tree_push(tree *t, const char *name) noexcept {
    std::unique_ptr<tree_entry> te;
    if (t->spare) {
        te = std::move(t->spare);
        t->spare = std::move(te->next);
    } else {
        te = kestrum::make_nothrow<tree_entry>();
        if (!te) die("Unable to allocate directory walker entry\n");
    }
    const std::size_t length = std::strlen(name) + 1;
    if (length > te->name_capacity)
        grow_text(te->name, te->name_capacity, length, "Unable to allocate directory walker entry\n");
    std::memcpy(te->name.get(), name, length);
    te->next = std::move(t->stack);
    te->parent = t->current;
    te->depth = te->parent != nullptr ? te->parent->depth + 1 : 0;
    te->flags = needsDescent | needsOpen | needsAscent;
    te->dirname_length = t->dirname_length;
    t->stack = std::move(te);
}

void tree_pop(tree *t) noexcept {
    std::unique_ptr<tree_entry> te = std::move(t->stack);
    if (te == nullptr) return;
    forget_status(t);
    if (t->path) t->path.get()[t->dirname_length] = '\0';
    t->path_length = t->dirname_length;
    if (te.get() == t->current) t->current = te->parent;
    t->dirname_length = te->dirname_length;
    t->access_name = t->dirname_length;
    if (t->path)
        while (t->access_name < t->path_length && t->path.get()[t->access_name] == '/') ++t->access_name;
    if (te->fd >= 0) {  // only when the walk gave up on this entry before leaving it
        ::close(te->fd);
        --t->open_count;
    }
    if (te->ahead_fd >= 0) {
        t->ahead->forget(te.get());
        ::close(te->ahead_fd);
        --t->ahead_directories;
    }
    t->stack = std::move(te->next);
    // Emptied for reuse; its name and listing buffers stay.
    tree_entry kept;
    kept.name = std::move(te->name);
    kept.name_capacity = te->name_capacity;
    kept.names = std::move(te->names);
    kept.names_capacity = te->names_capacity;
    *te = std::move(kept);
    te->next = std::move(t->spare);
    t->spare = std::move(te);
}

bool same_directory(const tree_entry *te, const struct stat &st) noexcept {
    return te->has_id && te->dev == st.st_dev && te->ino == st.st_ino;
}

// 0, or TREE_ERROR_FATAL when the way back up is lost.
int tree_ascend(tree *t) noexcept {
    tree_entry *te = t->stack.get();
    --t->depth;
    if (te->flags & isDirLink) {
        const int r = ::fchdir(te->fd);
        const int saved = errno;
        ::close(te->fd);
        te->fd = -1;
        --t->open_count;
        if (r != 0) {
            t->tree_errno = saved;
            return TREE_ERROR_FATAL;
        }
        return 0;
    }
    if (::chdir("..") != 0) {
        t->tree_errno = errno;
        return TREE_ERROR_FATAL;
    }
    // A directory moved away while it was walked has a different "..": carrying on there would
    // read another directory's names under this one's path.
    const tree_entry *parent = te->parent;
    if (parent != nullptr && parent->has_id) {
        struct stat here;
        if (::stat(".", &here) != 0) {
            t->tree_errno = errno;
            return TREE_ERROR_FATAL;
        }
        if (!same_directory(parent, here)) {
            t->tree_errno = ESTALE;
            return TREE_ERROR_FATAL;
        }
    }
    return 0;
}

// A real directory is entered without following a link that may have replaced it since it
// was looked at; a linked one is entered through its link.
int change_into(tree_entry *te) noexcept {
    struct stat st;
    if (te->flags & isDirLink) {
        if (::chdir(te->name.get()) != 0) return -1;
        if (::stat(".", &st) == 0) {
            te->has_id = true;
            te->dev = st.st_dev;
            te->ino = st.st_ino;
        }
        return 0;
    }
    const int fd = ::open(te->name.get(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fchdir(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    if (::fstat(fd, &st) == 0) {
        te->has_id = true;
        te->dev = st.st_dev;
        te->ino = st.st_ino;
    }
    ::close(fd);
    return 0;
}

bool is_ancestor_directory(const tree_entry *te) noexcept {
    if (!te->has_id) return false;
    for (const tree_entry *p = te->parent; p != nullptr; p = p->parent)
        if (p->has_id && p->dev == te->dev && p->ino == te->ino) return true;
    return false;
}

// TREE_POSTDESCENT, or an error after giving up on the entry.
int tree_enter(tree *t, tree_entry *te) noexcept {
    t->current = te;
    tree_append(t, te->name.get(), std::strlen(te->name.get()));
    te->flags &= ~needsDescent;
    t->dirname_length = t->path_length;
    if (is_ancestor_directory(te)) {
        tree_pop(t);
        t->tree_errno = ELOOP;
        return TREE_ERROR_DIR;
    }
    if (te->flags & isDirLink) {
        te->fd = open_working_directory();
        if (te->fd < 0) {
            t->tree_errno = errno;
            tree_pop(t);
            return TREE_ERROR_DIR;
        }
        ++t->open_count;
    }
    if (change_into(te) != 0) {
        t->tree_errno = errno;
        tree_pop(t);
        return TREE_ERROR_DIR;
    }
    ++t->depth;
    return TREE_POSTDESCENT;
}

void keep_name(tree_entry *te, const char *name, unsigned char type) noexcept {
    const std::size_t length = std::strlen(name) + 1;
    if (te->names_capacity - te->names_length < length + 1)
        grow_text(te->names, te->names_capacity, te->names_length + length + 1, "Unable to allocate directory names\n");
    te->names.get()[te->names_length] = static_cast<char>(type);
    std::memcpy(te->names.get() + te->names_length + 1, name, length);
    te->names_length += length + 1;
}

// Opens the directory just entered for listing; with reading ahead, it also keeps a descriptor
// of it for the workers, who reach its names while the working directory moves on.  Listed
// through the system's records into the walker's own buffer, a directory costs no allocation
// (a directory stream allocates its buffer each time).
int open_listing(tree *t, tree_entry *te) noexcept {
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (t->ahead == nullptr || !t->ahead->running() ||
        t->ahead_directories >= most_read_ahead_directories)
        return fd;
    te->ahead_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (te->ahead_fd >= 0) ++t->ahead_directories;
    return fd;
}

// A name the walk may enter: what is read ahead past it might be needed only after its whole
// subtree, holding slots the subtree could use.
bool may_enter(unsigned char type, bool follow_links) noexcept {
    return type == DT_DIR || type == DT_UNKNOWN || (follow_links && type == DT_LNK);
}

// Hands the workers the names the walk visits next, as far as it can tell: the rest of the
// present directory up to the next name it may enter, and when there is none, on into the
// directories it returns to.
void offer_names(tree *t) noexcept {
    for (tree_entry *te = t->stack.get(); te != nullptr; te = te->next.get()) {
        if ((te->flags & (needsFirstVisit | needsDescent | needsOpen)) != 0 || te->ahead_fd < 0) return;
        // Past a name it may enter, the walk's next names are known only once it was visited
        // (and, if entered, its names are offered first, from the top of the stack).
        if (te->offered_entry != no_entry) {
            if (te->next_name <= te->offered_entry) return;
            te->offered_entry = no_entry;
        }
        std::size_t at = te->next_offer > te->next_name ? te->next_offer : te->next_name;
        while (at < te->names_length) {
            const char *entry = te->names.get() + at;
            if (!t->ahead->offer(te->ahead_fd, te, at, entry + 1)) {
                te->next_offer = at;
                return;
            }
            const auto type = static_cast<unsigned char>(entry[0]);
            const std::size_t offered = at;
            at += std::strlen(entry + 1) + 2;
            te->next_offer = at;
            if (may_enter(type, t->ahead->follow_links())) {
                te->offered_entry = offered;
                return;
            }
        }
    }
}

void offer_ahead(tree *t) noexcept {
    offer_names(t);
    t->ahead->flush();
}

// The current entry was read ahead: its status comes from the slot instead of new calls.
void adopt_ahead(tree *t, tree_entry *te, std::size_t position) noexcept {
    read_ahead_slot *slot = t->ahead->take(te, position);
    if (slot == nullptr) return;
    t->ahead_current = slot;
    if (slot->lstat_errno != 0) return;  // asked again when wanted, failing as it did
    t->lst = slot->lst;
    t->flags |= hasLstat;
    if (slot->has_stat) {
        t->st = slot->st;
        t->flags |= hasStat;
    }
}

void release_ahead(tree *t) noexcept {
    if (t->ahead_current == nullptr) return;
    t->ahead->release(t->ahead_current);
    t->ahead_current = nullptr;
}

// Reads the names of the directory just entered (the top entry) into that entry: 0, or an
// error.  A directory that cannot be listed is left at once; one whose listing breaks off
// keeps the names read so far, which are still walked before it is left in the usual way.
int tree_read_directory(tree *t, tree_entry *te) noexcept {
    if (t->listing_capacity < listing_bytes)
        grow_text(t->listing, t->listing_capacity, listing_bytes, "Unable to allocate directory listing\n");
    t->listing_fd = open_listing(t, te);
    if (t->listing_fd < 0) {
        // Nothing was pushed above this directory's entry yet, so it is the one to leave.
        const int saved = errno;
        const int r = tree_ascend(t);
        tree_pop(t);
        if (r != 0) return r;
        t->tree_errno = saved;
        return TREE_ERROR_DIR;
    }
    int saved = 0;
    char *records = t->listing.get();
    for (;;) {
        const ssize_t got = ::getdents64(t->listing_fd, records, t->listing_capacity);
        if (got <= 0) {
            if (got < 0) saved = errno;
            break;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const auto *record = reinterpret_cast<const struct dirent64 *>(records + at);
            at += record->d_reclen;
            const char *name = record->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            keep_name(te, name, record->d_type);
        }
    }
    ::close(t->listing_fd);
    t->listing_fd = -1;
    if (saved != 0) {
        t->tree_errno = saved;
        return TREE_ERROR_DIR;
    }
    return 0;
}

int tree_step(tree *t) noexcept {
    while (t->stack != nullptr) {
        tree_entry *te = t->stack.get();
        if (te->flags & needsFirstVisit) {
            t->current = te;
            tree_append(t, te->name.get(), std::strlen(te->name.get()));
            te->flags &= ~needsFirstVisit;
            return TREE_REGULAR;
        }
        if (te->flags & needsDescent) return tree_enter(t, te);
        if (te->flags & needsOpen) {
            te->flags &= ~needsOpen;
            const int r = tree_read_directory(t, te);
            if (r != 0) return r;
            if (te->ahead_fd >= 0) offer_ahead(t);
            continue;
        }
        if (te->next_name < te->names_length) {
            const std::size_t position = te->next_name;
            const char *name = te->names.get() + position + 1;  // past its type
            const std::size_t length = std::strlen(name);
            te->next_name += length + 2;
            t->current = te;
            tree_append(t, name, length);
            if (te->ahead_fd >= 0) adopt_ahead(t, te, position);
            return TREE_REGULAR;
        }
        if (te->flags & needsAscent) {
            const int r = tree_ascend(t);
            tree_pop(t);
            return r != 0 ? r : TREE_POSTASCENT;
        }
        tree_pop(t);
    }
    return 0;
}

}  // namespace

struct tree *tree_open(const char *path) {
    auto t = kestrum::make_nothrow<tree>();
    if (!t) {
        errno = ENOMEM;
        return nullptr;
    }
    tree_push(t.get(), path);
    tree_entry *te = t->stack.get();
    te->flags = needsFirstVisit | needsAscent | isDirLink;
    te->fd = open_working_directory();
    if (te->fd < 0) {
        const int saved = errno;
        tree_close(t.release());
        errno = saved;
        return nullptr;
    }
    ++t->open_count;
    return t.release();
}

int tree_next(struct tree *t) {
    if (t->visit_type == TREE_ERROR_FATAL)
        die("Unable to continue traversing directory heirarchy after a fatal error.\n");
    release_ahead(t);
    // Only now is it known whether the caller entered the directory it was shown last.
    if (t->ahead != nullptr) offer_ahead(t);
    t->visit_type = tree_step(t);
    t->may_descend = t->visit_type == TREE_REGULAR;
    return t->visit_type;
}

void tree_set_read_ahead(struct tree *t, read_ahead *ahead) {
    if (ahead != nullptr && ahead->running()) t->ahead = ahead;
}

const tree_file_data *tree_current_file_data(struct tree *t) {
    const read_ahead_slot *slot = t->ahead_current;
    return slot != nullptr && slot->has_data ? &slot->data : nullptr;
}

int tree_errno(struct tree *t) { return t->tree_errno; }

void tree_descend(struct tree *t) {
    if (!t->may_descend) return;
    t->may_descend = false;
    const char *name = tree_current_access_path(t);
    std::uint32_t kind;
    const struct stat *s = tree_current_lstat(t);
    if (s != nullptr && S_ISDIR(s->st_mode)) {
        kind = isDir;
    } else if ((s = tree_current_stat(t)) != nullptr && S_ISDIR(s->st_mode)) {
        kind = isDirLink;
    } else {
        return;
    }
    const dev_t dev = s->st_dev;
    const ino_t ino = s->st_ino;
    tree_push(t, name);
    tree_entry *te = t->stack.get();
    te->flags |= kind;
    te->has_id = true;
    te->dev = dev;
    te->ino = ino;
}

const char *tree_current_path(struct tree *t) { return t->path ? t->path.get() : ""; }
std::size_t tree_current_pathlen(struct tree *t) { return t->path_length; }
const char *tree_current_access_path(struct tree *t) { return tree_current_path(t) + t->access_name; }
int tree_current_depth(struct tree *t) { return t->depth; }

const struct stat *tree_current_stat(struct tree *t) {
    if (!(t->flags & hasStat)) {
        if (::stat(tree_current_access_path(t), &t->st) != 0) {
            t->tree_errno = errno;
            return nullptr;
        }
        t->flags |= hasStat;
    }
    return &t->st;
}

const struct stat *tree_current_lstat(struct tree *t) {
    if (!(t->flags & hasLstat)) {
        if (::lstat(tree_current_access_path(t), &t->lst) != 0) {
            t->tree_errno = errno;
            return nullptr;
        }
        t->flags |= hasLstat;
    }
    return &t->lst;
}

int tree_current_is_dir(struct tree *t) {
    if (t->flags & hasLstat) {
        if (S_ISDIR(t->lst.st_mode)) return 1;
        if (!S_ISLNK(t->lst.st_mode)) return 0;
    }
    const struct stat *st = tree_current_stat(t);
    return st != nullptr && S_ISDIR(st->st_mode) ? 1 : 0;
}

int tree_current_is_physical_dir(struct tree *t) {
    if ((t->flags & hasStat) && !S_ISDIR(t->st.st_mode)) return 0;
    const struct stat *st = tree_current_lstat(t);
    return st != nullptr && S_ISDIR(st->st_mode) ? 1 : 0;
}

int tree_current_is_physical_link(struct tree *t) {
    const struct stat *st = tree_current_lstat(t);
    return st != nullptr && S_ISLNK(st->st_mode) ? 1 : 0;
}

void tree_close(struct tree *t) {
    if (t == nullptr) return;
    std::unique_ptr<tree> owner(t);
    release_ahead(t);
    if (t->listing_fd >= 0) {
        ::close(t->listing_fd);
        t->listing_fd = -1;
    }
    // A walk given up part-way still leaves the caller where it started, whose later relative
    // names depend on it.
    tree_entry *bottom = t->stack.get();
    while (bottom != nullptr && bottom->next != nullptr) bottom = bottom->next.get();
    if (bottom != nullptr && bottom->fd >= 0) (void)!::fchdir(bottom->fd);
    while (t->stack != nullptr) tree_pop(t);
}
