// Small regular files restored by worker threads: making a file is the costly part of restoring
// one, so the caller's thread goes on with the next entries while workers create, fill and
// finish the files handed to them.
//
// The caller's thread keeps every decision: path checks, parent directories, every other kind
// of entry and every overwrite.  A file goes to a worker only where its creation can have no
// other outcome than a new file or a failure of the system: under secure symlinks, without
// "..", in a directory this handle made and under a name the handle has not given in it yet.
// A worker then makes it relative to a descriptor of that directory, opened by the caller, so
// later changes of the current directory or of the path cannot move it.  Any other entry that
// could meet a pending file waits for the files first.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "archive_worker_pool.h"
#include "archive_write_disk_private.h"

namespace kestrum::write_disk {

namespace {

// Files in one directory are made one at a time by the system anyway: more workers than this
// only wait on each other.
constexpr int max_file_workers = 4;
// Larger files cost their writing more than their making, and would hold much memory.
constexpr std::int64_t max_deferred_size = std::int64_t{1} << 20;
// A worker takes files in batches, so that handing over costs little per file, and a batch
// of some length ends where the directory changes: the system makes the files of one
// directory one at a time, so two workers do best in two directories.
constexpr std::size_t batch_files = 512;
constexpr std::size_t batch_run = 16;
constexpr std::size_t batch_bytes = 256 * 1024;
// Directories remembered, in sets of a few places chosen by the hash of the name (a directory
// pushed out of its set only makes its files as they come): enough for archives that give all
// directories first and then the files.  Only the latest few keep a descriptor open.
constexpr std::size_t fresh_dirs = 1024;
constexpr std::size_t fresh_ways = 4;
constexpr std::size_t open_fresh_dirs = 16;
constexpr std::size_t report_limit = 8192;

int lower(int a, int b) noexcept { return a < b ? a : b; }

// The caller's thread mostly waits for the workers, but workers beyond the processors the
// process may use would only take turns.
int worker_count(int threads) noexcept {
    const int n = lower(lower(threads - 1, online_processors()), max_file_workers);
    return n < 1 ? 1 : n;
}

// A directory descriptor shared by the files pending in it; the last one out closes it.
struct dir_ref {
    std::atomic<int> refs{1};
    owned_fd fd;
};

void retain(dir_ref *d) noexcept { d->refs.fetch_add(1, std::memory_order_relaxed); }

void release(dir_ref *d) noexcept {
    if (d != nullptr && d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) std::unique_ptr<dir_ref> owner(d);
}

// Room for `more` bytes after what the string holds, without ending the process when memory
// runs short: the file is then made on the caller's thread instead.
bool reserve_bytes(archive_string &s, std::size_t more) noexcept {
    return __archive_string_ensure(&s, static_cast<std::size_t>(s.length) + more + 1) != nullptr;
}

// What the finish step of one file needs, taken from the handle when it was handed over.
struct pending_file {
    dir_ref *dir = nullptr;
    std::size_t path_at = 0;  // the cleaned name, in the batch's names
    std::size_t base_at = 0;  // its last element
    std::size_t data_at = 0;
    std::int64_t data_end = 0;
    mode_t create_mode = 0;
    entry_ptr entry;
    int todo = 0;
    int flags = 0;
    mode_t mode = 0;
    mode_t user_umask = 0;
    uid_t uid = 0;
    uid_t user_uid = 0;
    gid_t gid = 0;
    std::int64_t filesize = 0;
    std::int64_t start_time = 0;
    bool data_failed = false;
    bool data_streamed = false;
    bool data_placed = false;
    // The outcome, for the caller to report.
    int status = ARCHIVE_OK;
    int error_number = 0;
    owned_string message;
};

// What the finish steps of a file read from the handle: taken from it at hand-over, and put
// into the worker's handle (both have these members).
template <class From, class To>
void copy_file_state(const From &from, To &to) noexcept {
    to.todo = from.todo;
    to.flags = from.flags;
    to.mode = from.mode;
    to.user_umask = from.user_umask;
    to.uid = from.uid;
    to.gid = from.gid;
    to.user_uid = from.user_uid;
    to.filesize = from.filesize;
    to.start_time = from.start_time;
    to.data_streamed = from.data_streamed;
    to.data_placed = from.data_placed;
}

class file_batch final : public pool_task {
public:
    std::array<pending_file, batch_files> files;
    std::size_t count = 0;
    // Names and data of the batch's files, at the offsets the files record.
    archive_string names{};
    archive_string data{};
    // The worker's private handle: the finish steps run on it as on the caller's.
    std::unique_ptr<archive_write_disk> shadow = make_nothrow<archive_write_disk>();

    ~file_batch() override {
        for (pending_file &f : files) release(std::exchange(f.dir, nullptr));
        if (shadow) __archive_string_free(&shadow->archive.error_text);  // a plain string in the handle
        __archive_string_free(&names);
        __archive_string_free(&data);
    }

    const char *path(const pending_file &f) const noexcept { return names.text + f.path_at; }

    void clear() noexcept {
        count = 0;
        names.length = 0;
        data.length = 0;
    }

    void run() noexcept override {
        for (std::size_t i = 0; i < count; ++i) restore(files[i]);
    }

private:
    void restore(pending_file &f) noexcept {
        archive_write_disk &w = *shadow;
        archive_clear_error(&w.archive);
        w.entry = std::move(f.entry);
        copy_file_state(f, w);
        w.offset = 0;
        w.fd_offset = 0;
        w.pst = nullptr;
        w.deferred_file = false;
        w.data_failed = false;
        w.name = names.text + f.base_at;
        w.name_dirfd.reset(f.dir->fd.get());  // borrowed: given back below
        w.fd.reset(create_regular_file(f.dir->fd.get(), w.name, f.create_mode));
        int r = ARCHIVE_OK;
        if (!w.fd.is_open()) {
            archive_set_error(&w.archive, errno, "Can't create '%s'", path(f));
            r = ARCHIVE_FAILED;
        } else {
            if (f.data_end > 0) {
                const ssize_t n = write_data_block(&w, data.text + f.data_at, static_cast<std::size_t>(f.data_end));
                if (n < 0) r = static_cast<int>(n);
            }
            w.data_failed = w.data_failed || f.data_failed;
            r = lower(r, finish_object(&w));
        }
        (void)w.name_dirfd.release();
        w.fd.reset();
        w.entry.reset();
        release(std::exchange(f.dir, nullptr));
        f.status = r;
        f.error_number = w.archive.error_number;
        if (r != ARCHIVE_OK) __archive_string_copy(&f.message, &w.archive.error_text);
    }
};

std::uint64_t name_hash(const char *p, std::size_t length) noexcept {
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < length; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
    return h;
}

// A directory the handle made, with the names it has given in it since (a filter: a name it
// has not given always reads as new, one it has given may read as new only never).
struct fresh_dir {
    static constexpr std::size_t bits = 1 << 12;
    owned_string path;
    bool used = false;
    std::uint64_t stamp = 0;  // when last made or used, for its set to push out the oldest
    dir_ref *dir = nullptr;  // opened when a file goes to a worker
    std::array<std::uint64_t, bits / 64> names{};

    ~fresh_dir() { release(dir); }

    void reset() noexcept {
        used = false;
        release(std::exchange(dir, nullptr));
        names.fill(0);
    }

    // Whether the name may have been given before; it counts as given from now on.
    bool test_and_set(const char *base) noexcept {
        const std::uint64_t h = name_hash(base, std::strlen(base));
        bool seen = true;
        for (int probe = 0; probe < 3; ++probe) {
            const std::size_t bit = (h >> (probe * 20)) & (bits - 1);
            std::uint64_t &word = names[bit / 64];
            const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
            if (!(word & mask)) seen = false;
            word |= mask;
        }
        return seen;
    }
};

bool has_dotdot(const char *name) noexcept {
    for (const char *p = name; (p = std::strstr(p, "..")) != nullptr; p += 2)
        if ((p == name || p[-1] == '/') && (p[2] == '\0' || p[2] == '/')) return true;
    return false;
}

// `prefix` names `name` or a directory above it.
bool covers(const char *prefix, const char *name) noexcept {
    const std::size_t n = std::strlen(prefix);
    return std::strncmp(prefix, name, n) == 0 && (name[n] == '\0' || name[n] == '/');
}

}  // namespace

class file_workers {
public:
    bool start(int threads) noexcept {
        const int wanted = worker_count(threads);
        if (!fresh) return false;
        slot_count = static_cast<std::size_t>(wanted) + 2;
        for (std::size_t i = 0; i < slot_count; ++i) {
            slots[i] = make_nothrow<file_batch>();
            if (!slots[i] || !slots[i]->shadow) return false;
        }
        return pool.start(wanted) > 0;
    }

    // ---- Batches ----

    file_batch &current() noexcept { return *slots[(head + in_flight) % slot_count]; }

    void submit_current() noexcept {
        file_batch &b = current();
        if (b.count == 0) return;
        pool.submit(b);
        ++in_flight;
        if (in_flight == slot_count) harvest_oldest();
    }

    void harvest_oldest() noexcept {
        file_batch &b = *slots[head];
        pool.wait(b);
        for (std::size_t i = 0; i < b.count; ++i) note_outcome(b.path(b.files[i]), b.files[i]);
        b.clear();
        head = (head + 1) % slot_count;
        --in_flight;
    }

    void wait_all() noexcept {
        submit_current();
        while (in_flight > 0) harvest_oldest();
    }

    // Whether a pending file has the name, or stands where a directory above it must go, or
    // (with `below`) lies inside what has the name.
    bool pending_meets(const char *name, bool below) noexcept {
        for (std::size_t k = 0; k <= in_flight; ++k) {
            const file_batch &b = *slots[(head + k) % slot_count];
            for (std::size_t i = 0; i < b.count; ++i) {
                const char *path = b.path(b.files[i]);
                if (covers(path, name) || (below && covers(name, path))) return true;
            }
        }
        return false;
    }

    // ---- Reports ----

    void note_outcome(const char *path, pending_file &f) noexcept {
        if (f.status == ARCHIVE_OK) return;
        report_status = lower(report_status, f.status);
        if (report.length >= report_limit) {
            ++reports_dropped;
            return;
        }
        if (report.length > 0) archive_string_append_text(&report, "; ");
        archive_string_append_text(&report, path);
        archive_string_append_text(&report, ": ");
        archive_string_append_text(&report, f.message.text != nullptr ? f.message.text : "");
        if (f.error_number > 0) {
            archive_string_append_text(&report, ": ");
            archive_string_append_text(&report, std::strerror(f.error_number));
        }
        f.status = ARCHIVE_OK;
    }

    int take_reports(archive_write_disk *a, int ret) noexcept {
        if (report_status == ARCHIVE_OK) return ret;
        if (reports_dropped > 0)
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "%s; and %zu more files failed", report.text,
                              reports_dropped);
        else
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "%s", report.text);
        ret = lower(ret, report_status);
        archive_string_truncate(&report);
        report_status = ARCHIVE_OK;
        reports_dropped = 0;
        return ret;
    }

    // ---- Directories the handle made ----

    fresh_dir *fresh_set(const char *path, std::size_t length) noexcept {
        return &(*fresh)[name_hash(path, length) % (fresh_dirs / fresh_ways) * fresh_ways];
    }

    fresh_dir *find_fresh(const char *path, std::size_t length) noexcept {
        fresh_dir *set = fresh_set(path, length);
        for (std::size_t i = 0; i < fresh_ways; ++i) {
            fresh_dir &d = set[i];
            if (d.used && d.path.length == length && std::memcmp(d.path.text, path, length) == 0) {
                d.stamp = ++clock;
                return &d;
            }
        }
        return nullptr;
    }

    void add_fresh(const char *path) noexcept {
        const std::size_t length = std::strlen(path);
        fresh_dir *slot_p = find_fresh(path, length);
        if (slot_p == nullptr) {
            fresh_dir *set = fresh_set(path, length);
            slot_p = &set[0];
            for (std::size_t i = 0; i < fresh_ways; ++i) {
                if (!set[i].used) {
                    slot_p = &set[i];
                    break;
                }
                if (set[i].stamp < slot_p->stamp) slot_p = &set[i];
            }
        }
        fresh_dir &slot = *slot_p;
        if (slot.used) --fresh_used;
        slot.reset();
        archive_strncpy(&slot.path, path, length);
        if (slot.path.text == nullptr) return;
        slot.used = true;
        slot.stamp = ++clock;
        ++fresh_used;
    }

    // The object `name` replaces may be one of them, or hold them.
    void forget_fresh_at(const char *name) noexcept {
        if (fresh_used == 0) return;
        for (fresh_dir &d : *fresh)
            if (d.used && covers(name, d.path.text)) {
                d.reset();
                --fresh_used;
            }
    }

    void forget_all_fresh() noexcept {
        if (fresh_used == 0) return;
        for (fresh_dir &d : *fresh) d.reset();
        fresh_used = 0;
    }

    // A descriptor for the directory, kept for the latest few; pending files hold their own.
    bool open_dir(fresh_dir *dir) noexcept {
        if (dir->dir != nullptr) return true;
        auto ref = make_nothrow<dir_ref>();
        if (!ref) return false;
        ref->fd.reset(::open(dir->path.text, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!ref->fd.is_open()) return false;
        fresh_dir *&oldest = with_open_dir[next_open % open_fresh_dirs];
        if (oldest != nullptr && oldest->dir != nullptr) release(std::exchange(oldest->dir, nullptr));
        oldest = dir;
        ++next_open;
        dir->dir = ref.release();
        return true;
    }

    // The parent's record, with whether the last element may be a name given there before.
    fresh_dir *parent_of(const char *name, bool *seen) noexcept {
        *seen = true;
        const char *slash = std::strrchr(name, '/');
        if (slash == nullptr || slash == name) return nullptr;
        fresh_dir *d = find_fresh(name, static_cast<std::size_t>(slash - name));
        if (d != nullptr) *seen = d->test_and_set(slash + 1);
        return d;
    }

    bool reserve(archive_write_disk *a, fresh_dir *dir) noexcept {
        if (!open_dir(dir)) return false;
        file_batch *b = &current();
        const auto size = static_cast<std::size_t>(a->filesize);
        if (b->count == batch_files ||
            (b->count > 0 && b->data.length + size > batch_bytes) ||
            (b->count >= batch_run && b->files[b->count - 1].dir != dir->dir)) {
            submit_current();
            b = &current();
        }
        const char *name = a->name_data.text;
        const std::size_t name_length = std::strlen(name) + 1;
        if (!reserve_bytes(b->names, name_length) || !reserve_bytes(b->data, size)) return false;
        pending_file &f = b->files[b->count++];
        f.dir = dir->dir;
        retain(f.dir);
        f.path_at = static_cast<std::size_t>(b->names.length);
        f.base_at = f.path_at + static_cast<std::size_t>(std::strrchr(name, '/') + 1 - name);
        std::memcpy(b->names.text + f.path_at, name, name_length);
        b->names.length += name_length;
        f.data_at = static_cast<std::size_t>(b->data.length);
        b->data.length += size;
        b->data.text[b->data.length] = '\0';
        f.data_end = 0;
        f.status = ARCHIVE_OK;
        f.create_mode = regular_file_mode(a);
        return true;
    }

    pending_file &open_file() noexcept {
        file_batch &b = current();
        return b.files[b.count - 1];
    }

    // Takes the reserved file back: its name and data were the last ones in the batch. The
    // bytes stay where they are, for the caller that writes them itself.
    void unreserve() noexcept {
        file_batch &b = current();
        pending_file &f = b.files[--b.count];
        release(std::exchange(f.dir, nullptr));
        b.names.length = f.path_at;
        b.data.length = f.data_at;
    }

    char *data_of(const pending_file &f) noexcept { return current().data.text + f.data_at; }

    // Whether the names are absolute (1), relative (0), or none was seen yet (-1): the same
    // object can have one name of each kind, so a change of kind waits for every pending file.
    int name_kind = -1;

private:
    std::array<std::unique_ptr<file_batch>, max_file_workers + 2> slots;
    std::size_t slot_count = 0;
    std::size_t head = 0;
    std::size_t in_flight = 0;

    std::unique_ptr<std::array<fresh_dir, fresh_dirs>> fresh = make_nothrow<std::array<fresh_dir, fresh_dirs>>();
    std::size_t fresh_used = 0;
    std::uint64_t clock = 0;
    std::array<fresh_dir *, open_fresh_dirs> with_open_dir{};
    std::size_t next_open = 0;

    owned_string report;
    int report_status = ARCHIVE_OK;
    std::size_t reports_dropped = 0;

    // Last: joined first, before the batches it may still be running go.
    worker_pool pool;
};

void file_workers_deleter::operator()(file_workers *w) const noexcept {
    if (w == nullptr) return;
    w->wait_all();
    std::unique_ptr<file_workers> owner(w);
}

namespace {

bool can_defer(const archive_write_disk *a) noexcept {
    if (!(a->flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS) || (a->flags & ARCHIVE_EXTRACT_SPARSE)) return false;
    if (a->has_link_target || archive_entry_symlink(a->entry.get()) != nullptr) return false;
    if ((a->mode & AE_IFMT) != AE_IFREG || a->filesize < 0 || a->filesize > max_deferred_size) return false;
    const char *name = a->name_data.text;
    const char *slash = std::strrchr(name, '/');
    return std::strlen(name) <= deep_path_limit && slash != nullptr && std::strlen(slash + 1) <= NAME_MAX &&
           !has_dotdot(name);
}

}  // namespace

bool plan_entry(archive_write_disk *a) noexcept {
    file_workers &w = *a->workers;
    const char *name = a->name_data.text;
    const int kind = name[0] == '/' ? 1 : 0;
    if (w.name_kind != kind) {
        w.wait_all();
        w.forget_all_fresh();
        w.name_kind = kind;
    }
    bool seen = true;
    fresh_dir *parent = w.parent_of(name, &seen);
    if (parent != nullptr && !seen && can_defer(a) && w.reserve(a, parent)) {
        a->deferred_file = true;
        return true;
    }
    // Made here and now.  What it does to the disk is at its own name and the directories above
    // it: a directory meets only files pending at its name or above it (an existing directory
    // is kept as it is), another object also those inside what it may remove.  A link may be
    // followed to anything, and a hard link needs its target whole.
    if (entry_is_dir(a)) {
        if (w.pending_meets(name, false)) w.wait_all();
        return false;
    }
    const bool link = a->has_link_target || archive_entry_symlink(a->entry.get()) != nullptr ||
                      (a->mode & AE_IFMT) == AE_IFLNK;
    if (link || w.pending_meets(name, true)) w.wait_all();
    w.forget_fresh_at(name);
    return false;
}

void note_dir_made(archive_write_disk *a, const char *path) noexcept {
    // Inside a deep path the name is relative to a directory entered for a while.
    if (a->restore_pwd.is_open()) return;
    file_workers &w = *a->workers;
    if (w.name_kind != (path[0] == '/' ? 1 : 0)) return;
    bool seen = true;
    (void)w.parent_of(path, &seen);
    w.add_fresh(path);
}

ssize_t deferred_data(archive_write_disk *a, const char *buff, std::size_t size) noexcept {
    file_workers &w = *a->workers;
    pending_file &f = w.open_file();
    if (a->offset != f.data_end) {
        // A gap: the file is made now, and what came before goes in first.
        const std::int64_t offset = a->offset;
        const char *held = w.data_of(f);
        const std::int64_t held_size = f.data_end;
        w.unreserve();
        a->deferred_file = false;
        const int r = restore_entry(a);
        if (r != ARCHIVE_OK) return r;
        if (held_size > 0) {
            a->offset = 0;
            const ssize_t n = write_data_block(a, held, static_cast<std::size_t>(held_size));
            if (n < 0) return n;
        }
        a->offset = offset;
        return write_data_block(a, buff, size);
    }
    if (a->offset >= a->filesize) return 0;
    if (static_cast<std::uint64_t>(a->filesize - a->offset) < size)
        size = static_cast<std::size_t>(a->filesize - a->offset);
    std::memcpy(w.data_of(f) + a->offset, buff, size);
    a->offset += static_cast<std::int64_t>(size);
    f.data_end = a->offset;
    a->archive.compressed_position = a->offset;
    a->archive.uncompressed_position = a->offset;
    return static_cast<ssize_t>(size);
}

int hand_over(archive_write_disk *a) noexcept {
    file_workers &w = *a->workers;
    pending_file &f = w.open_file();
    f.entry = std::move(a->entry);
    copy_file_state(*a, f);
    f.data_failed = a->data_failed;
    a->deferred_file = false;
    file_batch &b = w.current();
    if (b.count == batch_files || b.data.length >= batch_bytes) w.submit_current();
    return ARCHIVE_OK;
}

void wait_all_files(archive_write_disk *a) noexcept { a->workers->wait_all(); }

int take_file_reports(archive_write_disk *a, int ret) noexcept { return a->workers->take_reports(a, ret); }

}  // namespace kestrum::write_disk

using namespace kestrum::write_disk;

int archive_write_disk_set_threads(struct archive *_a, int threads) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER, "archive_write_disk_set_threads");
    archive_write_disk *a = as_disk(_a);
    // What the old workers reported is still reported.
    if (a->workers != nullptr) {
        a->workers->wait_all();
        const int r = take_file_reports(a, ARCHIVE_OK);
        a->workers.reset();
        if (r != ARCHIVE_OK) return r;
    }
    if (threads <= 1) return ARCHIVE_OK;
    file_workers_ptr w(kestrum::make_nothrow<file_workers>().release());
    // Without them every file is made as it comes, which is no failure.
    if (w && w->start(threads)) a->workers = std::move(w);
    return ARCHIVE_OK;
}
