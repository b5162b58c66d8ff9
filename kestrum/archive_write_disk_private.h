// The disk writer's handle and what its three units offer one another (and their tests):
//   archive_write_disk_path.cpp   path safety: clean-up of names, the walk that refuses to go
//                                 through symbolic links, deep paths;
//   archive_write_disk_fixup.cpp  directory permissions and times kept until close, then
//                                 applied deepest first without following a link put in the way;
//   archive_write_disk.cpp        the handle's operations: objects, data and metadata.
#ifndef KESTRUM_ARCHIVE_WRITE_DISK_PRIVATE_H_INCLUDED
#define KESTRUM_ARCHIVE_WRITE_DISK_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "archive.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_string.h"
#include "kestrum_support.h"

// Work bits of the current entry, in `todo` (left for finish time) and `deferred` (moved to the
// fixup list): the owner, time, ACL, flag and attribute bits share the values of their options.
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
    kestrum::malloc_text name;
};

namespace kestrum::write_disk {
using kestrum::entry_ptr;
using lookup_fn = std::int64_t (*)(void *, const char *, std::int64_t);
using cleanup_fn = void (*)(void *);
// The workers that restore small regular files while the caller goes on with the next entries
// (archive_write_disk_threads.cpp); none unless the caller asked for threads.
class file_workers;
struct file_workers_deleter {
    void operator()(file_workers *w) const noexcept;
};
using file_workers_ptr = std::unique_ptr<file_workers, file_workers_deleter>;
}  // namespace kestrum::write_disk

struct archive_write_disk {
    struct archive archive;

    mode_t user_umask;
    fixup_entry *fixup_list;  // newest first; applied and freed at close
    fixup_entry *current_fixup_rec;
    uid_t user_uid;
    std::int64_t skip_file_dev;
    std::int64_t skip_file_ino;
    std::int64_t start_time;

    kestrum::write_disk::lookup_fn lookup_gid;
    kestrum::write_disk::cleanup_fn cleanup_gid;
    void *lookup_gid_data;
    kestrum::write_disk::lookup_fn lookup_uid;
    kestrum::write_disk::cleanup_fn cleanup_uid;
    void *lookup_uid_data;

    kestrum::owned_string path_safe;  // the last name that passed the symlink check

    struct stat st;
    struct stat *pst;  // null while the cached status is stale

    kestrum::write_disk::entry_ptr entry;
    char *name;  // into name_data, past any prefix a deep path has entered
    kestrum::owned_string name_data;
    kestrum::owned_string link_target;  // the cleaned hard-link target, when the entry has one
    bool has_link_target;

    int todo;
    int deferred;
    int flags;
    kestrum::owned_fd fd;  // the regular file being filled
    std::int64_t offset;
    std::int64_t fd_offset;
    std::int64_t filesize;
    // Whether the entry's data can be whole: a failed write, or a caller whose source failed,
    // leaves it short.  Data that came as one stream (and never as placed blocks, which may end
    // in a hole) is short too when it stopped before the size.
    bool data_failed;
    bool data_streamed;
    bool data_placed;
    kestrum::owned_fd restore_pwd;  // the starting directory while a deep path is entered
    // The run of directories the current entry has made one inside the other and whose
    // permissions wait for close: the deepest one's length in the name buffer, how many.
    std::size_t implied_run_length;
    std::size_t implied_run_count;
    mode_t implied_run_mode;
    // Directory that `name` is relative to once a deep path was left again; none otherwise.
    kestrum::owned_fd name_dirfd;
    mode_t mode;
    uid_t uid;
    gid_t gid;

    kestrum::write_disk::file_workers_ptr workers;
    // The current entry is a regular file that a worker makes at finish time: its data waits in
    // the worker's buffer meanwhile, and no descriptor is open.
    bool deferred_file;
};

namespace kestrum::write_disk {

inline archive_write_disk *as_disk(struct archive *a) noexcept { return reinterpret_cast<archive_write_disk *>(a); }

// Whether the entry makes a directory (a link entry never does, whatever its mode says).
inline bool entry_is_dir(const archive_write_disk *a) noexcept {
    return !a->has_link_target && archive_entry_symlink(a->entry.get()) == nullptr &&
           (a->mode & AE_IFMT) == AE_IFDIR;
}

// Tells a disk writer (any other handle ignores it) that the current entry's data stopped
// before its end: the file then keeps the length written and none of the entry's mode or
// times, so that nothing takes it for a whole one.
void mark_data_incomplete(struct archive *a) noexcept;

// ---- Path safety (archive_write_disk_path.cpp) ----

// Longer names are entered a piece at a time (edit_deep_directories); the pieces stay well
// below what the system accepts in one call.
constexpr std::size_t deep_path_limit = 1024;
constexpr std::size_t deep_path_step = 1016;

// A directory reached one element at a time through descriptors.  Each look at the next
// element costs the same at any depth (a look by the whole prefix would cost its length, and
// a deep tree would take time growing with the square of its depth), and no path is ever too
// long for one system call.  Starts at the current directory, holding no descriptor.
class dir_cursor {
public:
    // Back to where `path` starts: the current directory, or the root for an absolute path.
    bool start(const char *path) noexcept;
    // Moves to the directory `prefix` names, however long, following links on it: only for a
    // prefix whose every element was looked at before.
    bool enter_checked(const char *prefix) noexcept;
    // Steps into the directory `element`; a link there fails unless `follow_links`.
    bool enter(const char *element, bool follow_links = false) noexcept;
    int lstat(const char *element, struct stat *st) const noexcept;
    int unlink(const char *element) const noexcept;
    bool at_start() const noexcept { return !fd_.is_open(); }
    // For the *at() calls on what lies in this directory.
    int dir() const noexcept { return fd_.dir_or_cwd(); }

private:
    bool replace(int fd) noexcept;
    owned_fd fd_;
};

// Which name is cleaned: the two say so in their messages.
enum class path_role { entry_name, link_target };

// Drops repeated slashes, "." elements and a trailing slash in place.  ".." is never resolved:
// refused under secure-nodotdot, kept otherwise.  ARCHIVE_FAILED with the message set.
int cleanup_pathname(archive_write_disk *a, archive_string *path, path_role role) noexcept;
// Cleans the entry's name and hard-link target (and refuses an absolute target for a relative
// name under secure-nodotdot); points `name` at the cleaned name.
int cleanup_entry_paths(archive_write_disk *a) noexcept;
// Under secure symlinks: refuses to make the entry, or its hard link, through a symbolic link.
// Remembers what passed in `path_safe`, so the next entry in the same directory looks only at
// its own last elements.
int check_symlinks(archive_write_disk *a) noexcept;
int check_link_target(archive_write_disk *a) noexcept;
// Tells the checked-path memory what the entry has made: a link can lead a later entry out.
void note_restored(archive_write_disk *a) noexcept;
// Enters the leading directories of a name too long for one system call (making them as
// implied directories), keeping the starting directory in `restore_pwd`.  Failures are quiet:
// the restore then reports its own error.
void edit_deep_directories(archive_write_disk *a) noexcept;
// Back to the starting directory after a deep path, keeping the one the object was made in as
// `name_dirfd` for the entry's later steps.  ARCHIVE_FATAL ("chdir() failure") when the way
// back is lost.
int leave_deep_directories(archive_write_disk *a) noexcept;

// ---- Deferred fixups (archive_write_disk_fixup.cpp) ----

// Pushes a record for the first `length` bytes of `path` (a cut slash in them reads as a
// slash), with no work bits yet; null when out of memory.
fixup_entry *new_fixup(archive_write_disk *a, const char *path, std::size_t length) noexcept;
// The current entry's record, made on first use.
fixup_entry *current_fixup(archive_write_disk *a, const char *path) noexcept;
// Queues the mode or the times of the current entry (its name as the caller spelt it); an
// allocation failure is ARCHIVE_FATAL with the message set.
int defer_mode(archive_write_disk *a) noexcept;
int defer_times(archive_write_disk *a, const struct timespec times[2]) noexcept;
// A directory made on the way to an entry (`path` points into the name buffer) gets `mode` at
// close.  Runs of them, each inside the one before, share one record.
int add_implied_fixup(archive_write_disk *a, const char *path, mode_t mode) noexcept;
// Puts the pending run on the list; called once the entry has made its directories.
int flush_implied_run(archive_write_disk *a) noexcept;
// Descending byte order of the names, equal names in the order they were made.
fixup_entry *sort_dir_list(fixup_entry *list) noexcept;
// Applies one record; failures are silent.
void apply_fixup(fixup_entry *p) noexcept;
// Applies the whole list, deepest paths first, and frees it.
void apply_fixups(archive_write_disk *a) noexcept;
void free_fixups(fixup_entry *list) noexcept;

// ---- Objects (archive_write_disk.cpp) ----

// Opens a new regular file for writing, never following or replacing what has the name.
int create_regular_file(int dirfd, const char *name, mode_t mode) noexcept;
// The mode a new regular file is made with; drops the permission work when that is final.
mode_t regular_file_mode(archive_write_disk *a) noexcept;
// The steps of the header and data that make an object and fill it (the handle's own, or a
// worker's private copy of one).
int restore_entry(archive_write_disk *a) noexcept;
ssize_t write_data_block(archive_write_disk *a, const char *buff, std::size_t size) noexcept;
// The owner lookups of the finish step: on the caller's thread, as lookups need not be safe
// to call from others.
void look_up_owner(archive_write_disk *a) noexcept;
// The rest of the finish step on an open file (size, owner, permissions, times); the caller
// closes it.
int finish_object(archive_write_disk *a) noexcept;

// ---- Files restored by workers (archive_write_disk_threads.cpp) ----

// Before the current entry is made: decides whether a worker makes it (true), and otherwise
// waits for every pending file the entry could meet.
bool plan_entry(archive_write_disk *a) noexcept;
// Each directory the handle makes: what is in it, only the handle can have put there.
void note_dir_made(archive_write_disk *a, const char *path) noexcept;
// Data for the deferred current file; a block that leaves a gap makes the file at once, so
// that the gap stays a hole as it would without workers.
ssize_t deferred_data(archive_write_disk *a, const char *buff, std::size_t size) noexcept;
// Finish step of a deferred file: hands it to a worker.
int hand_over(archive_write_disk *a) noexcept;
// Waits for every pending file.
void wait_all_files(archive_write_disk *a) noexcept;
// Puts what workers reported since the last call into the handle's message; the worse status.
int take_file_reports(archive_write_disk *a, int ret) noexcept;

// Makes the directory `path` (inside the name buffer) and any missing above it, as implied
// directories under the umask; ARCHIVE_FAILED with the message set.
int create_dir(archive_write_disk *a, char *path) noexcept;

}  // namespace kestrum::write_disk

#endif
