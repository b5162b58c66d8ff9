// ostrel -c, -r and -u: walk the named trees (and copy the entries of @archive operands) into
// a write handle.  Append and update first read the existing archive to find where its
// end-of-archive marker starts, and write from there.

#include "ostrel.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "archive_entry.h"
#include "err.h"
#include "help_text.h"
#include "kestrum_support.h"
#include "line_reader.h"
#include "matching.h"
#include "prompt.h"
#include "read_ahead.h"
#include "report_text.h"
#include "safe_print.h"
#include "tree.h"

namespace {

constexpr std::size_t copy_buffer_size = 64 * 1024;
constexpr std::size_t default_block_bytes = 10240;

struct entry_deleter {
    void operator()(struct archive_entry *e) const noexcept { archive_entry_free(e); }
};
using entry_owner = std::unique_ptr<struct archive_entry, entry_deleter>;

struct read_handle_deleter {
    void operator()(struct archive *a) const noexcept { archive_read_finish(a); }
};
using read_handle = std::unique_ptr<struct archive, read_handle_deleter>;

// A fatal write leaves the archive cut short; closing it still ends it with a trailer, so the
// entries that made it in stay readable.
[[noreturn]] void abandon_archive(struct archive *a) {
    archive_write_close(a);
    std::exit(1);
}

bool earlier(std::int64_t sec, std::int64_t nsec, std::int64_t than_sec, std::int64_t than_nsec) {
    if (sec != than_sec) return sec < than_sec;
    return nsec < than_nsec;
}

// ---- Update list ----

// Lookups into settings->update_dirs: by exact name (to replace a time), and by the name
// without a leading "./", so that the names pathcmp calls equal are found without walking the
// whole list for every file.
struct update_index {
    std::unordered_map<std::string, std::size_t> exact;
    std::unordered_map<std::string, std::vector<std::size_t>> by_key;
};
update_index update_lookup;

std::string_view update_key(std::string_view name) {
    if (name.size() > 2 && name[0] == '.' && name[1] == '/') name.remove_prefix(2);
    return name;
}

void add_dir_list(ostrel *t, const char *name, std::int64_t sec, std::int64_t nsec) {
    try {
        if (auto found = update_lookup.exact.find(name); found != update_lookup.exact.end()) {
            update_dir &node = t->update_dirs[found->second];
            node.mtime_sec = sec;
            node.mtime_nsec = nsec;
            return;
        }
        const std::size_t index = t->update_dirs.size();
        t->update_dirs.push_back(update_dir{name, sec, nsec});
        update_lookup.exact.emplace(name, index);
        update_lookup.by_key[std::string(update_key(name))].push_back(index);
    } catch (const std::bad_alloc &) {
        fenn_errc(1, ENOMEM, "Can't read archive directory");
    }
}

void clear_dir_list(ostrel *t) {
    t->update_dirs.clear();
    update_lookup.exact.clear();
    update_lookup.by_key.clear();
}

// The newest archived copy of path among all the names pathcmp calls equal to it (a leading
// "./" and one trailing "/" do not count), or null.  The newest, not the first: the same file
// archived once as "./a" and later updated as "a" must not be added again on every update.
const update_dir *find_dir_list(ostrel *t, const char *path) {
    const std::string key(update_key(path));
    const update_dir *newest = nullptr;
    auto consider = [&](const std::string &candidate) {
        auto found = update_lookup.by_key.find(candidate);
        if (found == update_lookup.by_key.end()) return;
        for (const std::size_t index : found->second) {
            const update_dir &node = t->update_dirs[index];
            if (pathcmp(node.name.c_str(), path) != 0) continue;
            if (newest == nullptr ||
                earlier(newest->mtime_sec, newest->mtime_nsec, node.mtime_sec, node.mtime_nsec))
                newest = &node;
        }
    };
    consider(key);
    consider(key + "/");
    if (key.size() > 1 && key.back() == '/') consider(key.substr(0, key.size() - 1));
    return newest;
}

bool new_enough(ostrel *t, const char *path, const struct stat *st) {
    if (t->newer_ctime_sec > 0 &&
        !earlier(t->newer_ctime_sec, t->newer_ctime_nsec, st->st_ctim.tv_sec, st->st_ctim.tv_nsec))
        return false;
    if (t->newer_mtime_sec > 0 &&
        !earlier(t->newer_mtime_sec, t->newer_mtime_nsec, st->st_mtim.tv_sec, st->st_mtim.tv_nsec))
        return false;
    if (t->mode == 'u') {
        try {
            if (const update_dir *node = find_dir_list(t, path); node != nullptr)
                return earlier(node->mtime_sec, node->mtime_nsec, st->st_mtim.tv_sec,
                               st->st_mtim.tv_nsec);
        } catch (const std::bad_alloc &) {
            fenn_errc(1, ENOMEM, "Can't read archive directory");
        }
    }
    return true;
}

// ---- Progress and file data ----

void report_write(ostrel *t, struct archive *a, struct archive_entry *entry, std::int64_t progress) {
    if (t->verbose) std::fprintf(stderr, "\n");
    const std::int64_t uncompressed = archive_position_uncompressed(a);
    const std::int64_t compressed = archive_position_compressed(a);
    // Nothing written yet says nothing about the ratio.
    const std::int64_t ratio = uncompressed > 0 ? (uncompressed - compressed) * 100 / uncompressed : 0;
    std::fprintf(stderr, "In: %d files, %s bytes;", archive_file_count(a), fenn_i64toa(uncompressed));
    std::fprintf(stderr, " Out: %s bytes, compression %d%%\n", fenn_i64toa(compressed),
                 static_cast<int>(ratio));
    fenn_safe_fprintf(stderr, "Current: %s", fenn_entry_name(entry));
    std::fprintf(stderr, " (%s", fenn_i64toa(progress));
    std::fprintf(stderr, "/%s bytes)\n", fenn_i64toa(archive_entry_size(entry)));
}

void report_short_file(ostrel *t, struct archive_entry *entry, std::int64_t copied) {
    if (copied < archive_entry_size(entry)) {
        fenn_warnc(0, "%s: File shrank while being archived; its missing end is stored as zeros",
                   fenn_entry_name(entry));
        t->exit_status = 1;
    }
}

// 0 when the entry's data went in (completed with zeros if the file came up short); -1 when the
// archive could not take it.
int write_file_data(ostrel *t, struct archive *a, struct archive_entry *entry, int fd) {
    const std::int64_t size = archive_entry_size(entry);
    std::int64_t copied = 0;
    // Reads stop at the size the entry announced: one more read only to meet the end would
    // cost a system call per file. The last read asks for one byte beyond that size, so a file
    // that grew shows it in that read, and the archive taking less tells it below.
    while (copied < size) {
        const std::uint64_t rest = static_cast<std::uint64_t>(size - copied) + 1;
        // Read straight into the archive's output where it offers room, else into our buffer.
        std::span<unsigned char> into = kestrum::write_data_space(
            a, static_cast<std::size_t>(std::min<std::uint64_t>(rest, SIZE_MAX)));
        if (into.empty()) into = std::span(t->copy_buffer);
        unsigned char *buffer = into.data();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(rest, into.size()));
        const ssize_t got = read(fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            // What could not be read is stored as zeros; the archive must not pass for complete.
            fenn_warnc(errno, "%s: Read error", fenn_entry_name(entry));
            t->exit_status = 1;
            return 0;
        }
        if (got == 0) break;
        if (need_report()) report_write(t, a, entry, copied);
        const ssize_t written = archive_write_data(a, buffer, static_cast<std::size_t>(got));
        if (written < 0) {
            fenn_warnc(fenn_system_errno(a), "%s", fenn_error_text(a));
            return -1;
        }
        if (written < got) {
            fenn_warnc(0, "%s: Truncated write; file may have grown while being archived.",
                       fenn_entry_name(entry));
            return 0;
        }
        copied += written;
    }
    report_short_file(t, entry, copied);
    return 0;
}

// As write_file_data, for a file whose reads the walker made ahead: the same outcome, reported
// the same way.
int write_read_ahead_data(ostrel *t, struct archive *a, struct archive_entry *entry,
                          const tree_file_data &ahead) {
    std::int64_t copied = 0;
    if (!ahead.data.empty()) {
        if (need_report()) report_write(t, a, entry, 0);
        const ssize_t written = archive_write_data(a, ahead.data.data(), ahead.data.size());
        if (written < 0) {
            fenn_warnc(fenn_system_errno(a), "%s", fenn_error_text(a));
            return -1;
        }
        if (static_cast<std::size_t>(written) < ahead.data.size()) {
            fenn_warnc(0, "%s: Truncated write; file may have grown while being archived.",
                       fenn_entry_name(entry));
            return 0;
        }
        copied = written;
    }
    if (ahead.read_errno != 0) {
        fenn_warnc(ahead.read_errno, "%s: Read error", fenn_entry_name(entry));
        t->exit_status = 1;
        return 0;
    }
    report_short_file(t, entry, copied);
    return 0;
}

void report_open_failure(ostrel *t, struct archive_entry *entry, int error) {
    if (t->verbose)
        std::fprintf(stderr, ": %s", std::strerror(error));
    else
        fenn_warnc(error, "%s: could not open file", fenn_entry_name(entry));
    // The entry is left out: the run did not archive what it was asked to.
    t->exit_status = 1;
}

// true when the entry went into the archive, data included.  `ahead` is what the walker read
// of this entry's file, if it did.
bool write_entry_backend(ostrel *t, struct archive *a, struct archive_entry *entry,
                         const tree_file_data *ahead = nullptr) {
    int fd = -1;
    if (archive_entry_size(entry) <= 0) {
        ahead = nullptr;
    } else if (ahead != nullptr) {
        if (ahead->open_errno != 0) {
            report_open_failure(t, entry, ahead->open_errno);
            return false;
        }
    } else {
        const char *source = archive_entry_sourcepath(entry);
        if (source == nullptr) source = fenn_entry_name(entry);
        fd = open(source, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            report_open_failure(t, entry, errno);
            return false;
        }
    }

    const int r = archive_write_header(a, entry);
    if (r != ARCHIVE_OK) {
        if (t->verbose)
            fenn_print_error(stderr, a);
        else
            fenn_warnc(fenn_system_errno(a), "%s: %s", fenn_entry_name(entry), fenn_error_text(a));
        // A warning still stores the entry; worse leaves it out.
        if (r < ARCHIVE_WARN) t->exit_status = 1;
    }
    if (r == ARCHIVE_FATAL) {
        if (fd >= 0) close(fd);
        abandon_archive(a);
    }
    if ((r == ARCHIVE_OK || r == ARCHIVE_WARN) && fd >= 0 && archive_entry_size(entry) > 0 &&
        write_file_data(t, a, entry, fd) != 0) {
        close(fd);
        abandon_archive(a);
    }
    if ((r == ARCHIVE_OK || r == ARCHIVE_WARN) && ahead != nullptr &&
        write_read_ahead_data(t, a, entry, *ahead) != 0)
        abandon_archive(a);
    if (fd >= 0) close(fd);
    return r == ARCHIVE_OK || r == ARCHIVE_WARN;
}

// Hard links whose first name could not be stored (too long for the format, unreadable): the
// resolver still points the later names at it, which would leave them linked to nothing.  The
// first later name that can be stored takes the data instead, and the rest link to it.
// Keyed by the name that failed; the value is the name that took its place, empty until one did.
std::unordered_map<std::string, std::string> failed_link_targets;

bool carries_link_data(struct archive_entry *entry) {
    return archive_entry_filetype(entry) == AE_IFREG && archive_entry_nlink(entry) > 1 &&
           archive_entry_hardlink(entry) == nullptr;
}

void write_tar_link(ostrel *t, struct archive *a, struct archive_entry *entry, std::int64_t size,
                    const tree_file_data *ahead) {
    const char *target = archive_entry_hardlink(entry);
    if (target != nullptr && !failed_link_targets.empty()) {
        if (auto failed = failed_link_targets.find(target); failed != failed_link_targets.end()) {
            if (!failed->second.empty()) {
                archive_entry_copy_hardlink(entry, failed->second.c_str());
            } else {
                archive_entry_copy_hardlink(entry, nullptr);
                archive_entry_set_size(entry, size);
                if (write_entry_backend(t, a, entry, ahead)) failed->second = fenn_entry_name(entry);
                return;
            }
        }
    }
    const bool first_name = carries_link_data(entry);
    if (!write_entry_backend(t, a, entry, ahead) && first_name)
        failed_link_targets.emplace(fenn_entry_name(entry), std::string());
}

// The entry of the last file written, emptied for the next one: its buffers already fit most
// names, so the walk allocates nothing per file.
entry_owner recycled_entry;

entry_owner fresh_entry() {
    if (recycled_entry) {
        archive_entry_clear(recycled_entry.get());
        return std::move(recycled_entry);
    }
    entry_owner entry(archive_entry_new());
    if (!entry) fenn_errc(1, ENOMEM, "Can't allocate entry");
    return entry;
}

// Writes what the link resolver hands back for entry (which it may keep, or return together
// with an earlier entry it held back); everything returned is ours to free.  `ahead` belongs to
// the entry given, not to the earlier one.
void write_linkified(ostrel *t, struct archive *a, entry_owner entry, const tree_file_data *ahead) {
    struct archive_entry *given = entry.get();
    const std::int64_t size = archive_entry_size(given);
    struct archive_entry *first = entry.release();
    struct archive_entry *spare = nullptr;
    archive_entry_linkify(t->link_resolver, &first, &spare);
    for (struct archive_entry *e : {first, spare}) {
        if (e == nullptr) continue;
        entry_owner owner(e);
        // In tar archives the resolver hands back the entry it was given, at most turned into
        // a link; other families hold entries back and pair them differently.
        if (e == given && (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR)
            write_tar_link(t, a, e, size, ahead);
        else
            write_entry_backend(t, a, e, e == given ? ahead : nullptr);
        if (e == given) recycled_entry = std::move(owner);
    }
}

// The new-cpio link strategy holds names back until the end of the walk, when the working
// directory is no longer the one the access name is relative to; give such entries a path that
// stays valid.
void keep_source_reachable(struct archive *a, struct archive_entry *entry) {
    const int format = archive_format(a);
    if (format != ARCHIVE_FORMAT_CPIO_SVR4_NOCRC && format != ARCHIVE_FORMAT_CPIO_SVR4_CRC) return;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_nlink(entry) < 2) return;
    const char *source = archive_entry_sourcepath(entry);
    if (source == nullptr || source[0] == '/') return;
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return;
    std::string absolute = std::string(cwd) + "/" + source;
    std::free(cwd);
    archive_entry_copy_sourcepath(entry, absolute.c_str());
}

// ---- Walking the operands ----

// Workers reading files ahead of the walk, when this run may use them.
std::unique_ptr<read_ahead> walk_ahead;
kestrum::malloc_buffer copy_storage;  // behind ostrel::copy_buffer

// Reading ahead only changes who makes the calls, so it is kept to runs that make the same
// calls for every name they meet: whatever a pattern, a date or a question leaves out must not
// be read.
void start_read_ahead(const ostrel *t) {
    walk_ahead.reset();
    if (t->read_ahead_threads <= 0 || t->mode == 'u' || t->interactive || t->matching != nullptr ||
        t->newer_ctime_sec > 0 || t->newer_mtime_sec > 0)
        return;
    walk_ahead = kestrum::make_nothrow<read_ahead>(t->read_ahead_threads, t->follow_mode == 'L');
}

void write_hierarchy(ostrel *t, struct archive *a, const char *path) {
    struct tree *tree = tree_open(path);
    if (tree == nullptr) {
        fenn_warnc(errno, "%s: Cannot open", path);
        t->exit_status = 1;
        return;
    }
    tree_set_read_ahead(tree, walk_ahead.get());

    char follow = t->follow_mode;
    bool first_item = true;
    dev_t first_dev = 0;

    for (int visit; (visit = tree_next(tree)) != 0;) {
        if (visit == TREE_ERROR_FATAL)
            fenn_errc(1, tree_errno(tree), "%s: Unable to continue traversing directory tree",
                      path);
        if (visit == TREE_ERROR_DIR) {
            fenn_warnc(tree_errno(tree), "%s: Couldn't visit directory", tree_current_path(tree));
            t->exit_status = 1;
            continue;
        }
        if (visit != TREE_REGULAR) continue;

        // -H follows links named on the command line only: the start of each walk.
        char mode = follow;
        if (follow == 'H') {
            mode = 'L';
            follow = 'P';
        }

        const char *name = tree_current_path(tree);
        if (fenn_excluded(&t->matching, name)) continue;

        const struct stat *lst = tree_current_lstat(tree);
        if (lst == nullptr) {
            fenn_warnc(tree_errno(tree), "%s: Cannot stat", name);
            t->exit_status = 1;
            continue;
        }

        const struct stat *st = nullptr;
        bool descend = false;
        if (mode == 'L') {
            st = tree_current_stat(tree);
            if (st != nullptr) {
                descend = tree_current_is_dir(tree) != 0;
                archive_read_disk_set_symlink_logical(t->disk_reader);
            }
            // A dangling link is stored as the link itself.
        }
        if (st == nullptr) {
            st = lst;
            descend = tree_current_is_physical_dir(tree) != 0;
            archive_read_disk_set_symlink_physical(t->disk_reader);
        }

        if (first_item) {
            first_dev = st->st_dev;
            first_item = false;
        } else if (t->same_filesystem && st->st_dev != first_dev) {
            descend = false;  // the mount point itself is still stored
        }

        if (!new_enough(t, name, st)) {
            // A directory's own time says nothing about the files in it: a file changed in
            // place leaves its directory's time alone, so an old directory is still searched.
            if (descend && !t->no_subdirs) tree_descend(tree);
            continue;
        }

        entry_owner entry = fresh_entry();
        archive_entry_copy_pathname(entry.get(), name);
        archive_entry_copy_sourcepath(entry.get(), tree_current_access_path(tree));
        const int r = archive_read_disk_entry_from_file(t->disk_reader, entry.get(), -1, st);
        if (r != ARCHIVE_OK) {
            fenn_warnc(fenn_system_errno(t->disk_reader), "%s", fenn_error_text(t->disk_reader));
            t->exit_status = 1;
        }
        if (r < ARCHIVE_WARN) continue;

        if (t->interactive && !fenn_yes("add '%s'", fenn_printable_name(name).c_str())) continue;

        if (descend && !t->no_subdirs) tree_descend(tree);

        if (edit_pathname(t, entry.get()) != 0) continue;

        if (t->verbose) fenn_safe_fprintf(stderr, "a %s", fenn_entry_name(entry.get()));

        if (archive_entry_filetype(entry.get()) != AE_IFREG) archive_entry_set_size(entry.get(), 0);

        keep_source_reachable(a, entry.get());
        write_linkified(t, a, std::move(entry), tree_current_file_data(tree));

        if (t->verbose) std::fprintf(stderr, "\n");
    }
    tree_close(tree);
}

void archive_names_from_file(ostrel *t, struct archive *a) {
    struct fenn_line_reader *reader = fenn_line_reader(t->names_file, t->null_names);
    t->next_name_is_dir = false;
    while (const char *line = fenn_line_reader_next(reader)) {
        if (t->next_name_is_dir) {
            set_chdir(t, line);
            t->next_name_is_dir = false;
        } else if (!t->null_names && std::strcmp(line, "-C") == 0) {
            t->next_name_is_dir = true;
        } else if (line[0] != '\0') {  // an empty name names no file
            if (line[0] != '/') do_chdir(t);
            write_hierarchy(t, a, line);
        }
    }
    fenn_line_reader_free(reader);
    if (t->next_name_is_dir)
        fenn_errc(1, 0, "Unexpected end of filename list; directory expected after -C");
}

// ---- Copying other archives ----

// 0 when the data went in; -1 when the output failed (fatal); -2 when the source could not be
// read any further.
int copy_file_data(ostrel *t, struct archive *a, struct archive *source, struct archive_entry *entry) {
    unsigned char *buffer = t->copy_buffer.data();
    std::int64_t progress = 0;
    for (;;) {
        const ssize_t got = archive_read_data(source, buffer, t->copy_buffer.size());
        if (got == 0) return 0;
        if (got < 0) {
            fenn_warnc(fenn_system_errno(source), "%s", fenn_error_text(source));
            t->exit_status = 1;
            return -2;
        }
        if (need_report()) report_write(t, a, entry, progress);
        const ssize_t written = archive_write_data(a, buffer, static_cast<std::size_t>(got));
        if (written < got) {
            fenn_warnc(fenn_system_errno(a), "%s", fenn_error_text(a));
            return -1;
        }
        progress += written;
    }
}

int append_archive(ostrel *t, struct archive *a, struct archive *source) {
    for (;;) {
        struct archive_entry *in = nullptr;
        const int got = archive_read_next_header(source, &in);
        if (got == ARCHIVE_EOF) break;
        if (got != ARCHIVE_OK) {
            // A source that cannot be read to its end was not copied whole.
            fenn_warnc(fenn_system_errno(source), "%s", fenn_error_text(source));
            t->exit_status = 1;
            if (got == ARCHIVE_RETRY) continue;
            if (got != ARCHIVE_WARN) break;
        }

        if (!new_enough(t, fenn_entry_name(in), archive_entry_stat(in))) continue;
        if (fenn_excluded(&t->matching, fenn_entry_name(in))) continue;
        if (t->interactive && !fenn_yes("copy '%s'", fenn_printable_name(fenn_entry_name(in)).c_str())) continue;
        if (t->verbose) fenn_safe_fprintf(stderr, "a %s", fenn_entry_name(in));
        if (need_report()) report_write(t, a, in, 0);

        const int r = archive_write_header(a, in);
        if (r != ARCHIVE_OK) {
            if (t->verbose)
                fenn_print_error(stderr, a);
            else
                fenn_warnc(fenn_system_errno(a), "%s: %s", fenn_entry_name(in), fenn_error_text(a));
            if (r < ARCHIVE_WARN) t->exit_status = 1;
        }
        if (r == ARCHIVE_FATAL) abandon_archive(a);
        if (r == ARCHIVE_OK || r == ARCHIVE_WARN) {
            if (archive_entry_size(in) == 0) {
                archive_read_data_skip(source);
            } else {
                const int copied = copy_file_data(t, a, source, in);
                if (copied == -1) abandon_archive(a);
                if (copied == -2) {
                    if (t->verbose) std::fprintf(stderr, "\n");
                    break;
                }
            }
        }
        if (t->verbose) std::fprintf(stderr, "\n");
    }
    return 0;
}

int append_archive_filename(ostrel *t, struct archive *a, const char *filename) {
    read_handle source(archive_read_new());
    if (!source) fenn_errc(1, ENOMEM, "Cannot allocate archive read handle");
    archive_read_support_compression_all(source.get());
    archive_read_support_format_all(source.get());
    const char *name = std::strcmp(filename, "-") == 0 ? nullptr : filename;
    if (archive_read_open_file(source.get(), name, default_block_bytes) != ARCHIVE_OK) {
        fenn_warnc(fenn_system_errno(source.get()), "%s", fenn_error_text(source.get()));
        t->exit_status = 1;
        return 0;
    }
    return append_archive(t, a, source.get());
}

// ---- The common body ----

void write_archive(struct archive *a, ostrel *t) {
    // Aligned, since where a buffer starts within a page can slow the kernel's copy into it by a
    // third.
    copy_storage = kestrum::make_io_buffer(copy_buffer_size);
    if (!copy_storage) fenn_errc(1, ENOMEM, "cannot allocate memory");
    t->copy_buffer = std::span(reinterpret_cast<unsigned char *>(copy_storage.get()), copy_buffer_size);
    t->link_resolver = archive_entry_linkresolver_new();
    if (t->link_resolver == nullptr) fenn_errc(1, ENOMEM, "cannot create link resolver");
    archive_entry_linkresolver_set_strategy(t->link_resolver, archive_format(a));
    t->disk_reader = archive_read_disk_new();
    if (t->disk_reader == nullptr) fenn_errc(1, ENOMEM, "Cannot create read_disk object");
    archive_read_disk_set_standard_lookup(t->disk_reader);

    failed_link_targets.clear();
    start_read_ahead(t);
    if (t->names_file != nullptr) archive_names_from_file(t, a);

    bool complete = true;
    for (; t->argc > 0 && *t->argv != nullptr; ++t->argv, --t->argc) {
        const char *arg = *t->argv;
        if (std::strncmp(arg, "-C", 2) == 0) {
            if (arg[2] != '\0') {
                set_chdir(t, arg + 2);
                continue;
            }
            if (t->argc < 2 || t->argv[1] == nullptr) {
                fenn_warnc(0, "%s", "Missing argument for -C");
                t->exit_status = 1;
                complete = false;
                break;
            }
            ++t->argv;
            --t->argc;
            set_chdir(t, *t->argv);
            continue;
        }
        if (arg[0] != '/' && !(arg[0] == '@' && arg[1] == '/')) do_chdir(t);
        if (arg[0] == '@') {
            if (append_archive_filename(t, a, arg + 1) != 0) break;
        } else {
            write_hierarchy(t, a, arg);
        }
    }

    if (complete) {
        for (;;) {
            struct archive_entry *deferred = nullptr;
            struct archive_entry *spare = nullptr;
            archive_entry_linkify(t->link_resolver, &deferred, &spare);
            if (deferred == nullptr) break;
            entry_owner owner(deferred);
            write_entry_backend(t, a, deferred);
        }
        if (archive_write_close(a) != ARCHIVE_OK) {
            fenn_warnc(fenn_system_errno(a), "%s", fenn_error_text(a));
            t->exit_status = 1;
        }
    }

    t->copy_buffer = {};
    copy_storage.reset();
    walk_ahead.reset();
    recycled_entry.reset();
    failed_link_targets.clear();
    archive_entry_linkresolver_free(t->link_resolver);
    t->link_resolver = nullptr;
    archive_read_finish(t->disk_reader);
    t->disk_reader = nullptr;
    if (t->totals)
        std::fprintf(stderr, "Total bytes written: %s\n", fenn_i64toa(archive_position_compressed(a)));
    archive_write_finish(a);
}

// ---- Mode set-up ----

struct archive *new_write_handle() {
    struct archive *a = archive_write_new();
    if (a == nullptr) fenn_errc(1, ENOMEM, "Cannot allocate archive write handle");
    return a;
}

void select_format_by_name(struct archive *a, const char *name) {
    if (archive_write_set_format_by_name(a, name) != ARCHIVE_OK) {
        std::fprintf(stderr, "Can't use format %s: %s\n", name, fenn_error_text(a));
        usage();
    }
}

void set_block_size(struct archive *a, const ostrel *t) {
    if (t->block_bytes > 0) {
        archive_write_set_bytes_per_block(a, t->block_bytes);
        archive_write_set_bytes_in_last_block(a, t->block_bytes);
    } else {
        archive_write_set_bytes_per_block(a, static_cast<int>(default_block_bytes));
    }
}

// Compression takes every online processor unless the user's --options, applied after this,
// say otherwise; compressors without threads refuse the option, which is no fault.
void set_options(struct archive *a, const ostrel *t) {
    fenn_compress_on_all_processors(a);
    if (archive_write_set_options(a, t->module_options) != ARCHIVE_OK)
        fenn_errc(1, 0, "%s", fenn_error_text(a));
}

bool has_names(const ostrel *t) {
    return (t->argc > 0 && t->argv != nullptr && *t->argv != nullptr) || t->names_file != nullptr;
}

void test_for_append(const ostrel *t) {
    if (!has_names(t)) fenn_errc(1, 0, "no files or directories specified");
    if (t->archive_path == nullptr) fenn_errc(1, 0, "Cannot append to stdout.");
    if (t->compression_letter != 0)
        fenn_errc(1, 0, "Cannot append to %s with compression", t->archive_path);
    struct stat st;
    if (stat(t->archive_path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        fenn_errc(1, 0, "Cannot append to %s: not a regular file.", t->archive_path);
}

struct existing_archive {
    int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;  // what an empty archive becomes
    std::int64_t end = 0;                             // where the new entries go
};

// Reads the archive on t->archive_fd to its end-of-archive marker.  Nothing is written unless
// every header up to that marker could be read: writing at the first unreadable header would
// overwrite whatever follows it.
existing_archive scan_existing_archive(ostrel *t, std::size_t block_size, bool record_names) {
    existing_archive found;
    struct stat st;
    if (fstat(t->archive_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        return found;  // a new (or empty) archive has no headers to read

    read_handle reader(archive_read_new());
    if (!reader) fenn_errc(1, ENOMEM, "Cannot allocate archive read handle");
    archive_read_support_compression_all(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    if (archive_read_open_fd(reader.get(), t->archive_fd, block_size) != ARCHIVE_OK) {
        if (t->mode == 'u') fenn_errc(1, fenn_system_errno(reader.get()), "Can't open %s: %s", t->archive_path, fenn_error_text(reader.get()));
        fenn_errc(1, fenn_system_errno(reader.get()), "Can't read archive %s: %s", t->archive_path, fenn_error_text(reader.get()));
    }

    int r;
    for (;;) {
        struct archive_entry *entry = nullptr;
        r = archive_read_next_header(reader.get(), &entry);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
        found.format = archive_format(reader.get());
        if (record_names)
            add_dir_list(t, fenn_entry_name(entry), archive_entry_mtime(entry),
                         archive_entry_mtime_nsec(entry));
    }
    // Checked whatever the headers said: a compressed archive that does not hold a readable
    // tar archive must still be refused as compressed.
    if (archive_compression(reader.get()) != ARCHIVE_COMPRESSION_NONE) {
        reader.reset();
        close(t->archive_fd);
        t->archive_fd = -1;
        fenn_errc(1, 0, "Cannot append to compressed archive.");
    }
    if (r != ARCHIVE_EOF) {
        const std::string why = fenn_error_text(reader.get());
        reader.reset();
        close(t->archive_fd);
        t->archive_fd = -1;
        fenn_errc(1, 0, "Can't read archive %s: %s", t->archive_path, why.c_str());
    }
    found.end = archive_read_header_position(reader.get());
    return found;
}

void select_archive_format(struct archive *a, int format) {
    // The GNU variant has no writer: its archives take ustar entries.
    if (format == ARCHIVE_FORMAT_TAR_GNUTAR) format = ARCHIVE_FORMAT_TAR_USTAR;
    if (archive_write_set_format(a, format) != ARCHIVE_OK) fenn_errc(1, 0, "%s", fenn_error_text(a));
}

void open_at_end(ostrel *t, struct archive *a, std::int64_t end) {
    if (lseek(t->archive_fd, static_cast<off_t>(end), SEEK_SET) < 0)
        fenn_errc(1, errno, "Could not seek to archive end");
    set_options(a, t);
    if (t->read_ahead_threads > 1) archive_write_set_write_behind(a, 1);
    if (archive_write_open_fd(a, t->archive_fd) != ARCHIVE_OK)
        fenn_errc(1, fenn_system_errno(a), "%s", fenn_error_text(a));
}

void finish_append(ostrel *t) {
    if (close(t->archive_fd) != 0) {
        fenn_warnc(errno, "%s", t->archive_path);
        t->exit_status = 1;
    }
    t->archive_fd = -1;
}

}  // namespace

char compression_for_name(const char *archive_name) {
    struct suffix_choice {
        std::string_view suffix;
        char compression;
    };
    static constexpr suffix_choice choices[] = {
        {".gz", 'z'},  {".tgz", 'z'},  {".taz", 'z'},  {".bz2", 'j'},         {".tbz", 'j'},
        {".tbz2", 'j'}, {".xz", 'J'},  {".txz", 'J'},  {".lzma", OPTION_LZMA}, {".tlz", OPTION_LZMA},
        {".Z", 'Z'},   {".taZ", 'Z'},  {".zst", OPTION_ZSTD}, {".tzst", OPTION_ZSTD},
    };
    const std::string_view name(archive_name);
    for (const auto &c : choices)
        if (name.size() > c.suffix.size() && name.ends_with(c.suffix)) return c.compression;
    return 0;
}

namespace {

void create_mode(ostrel *t) {
    if (!has_names(t)) fenn_errc(1, 0, "no files or directories specified");

    struct archive *a = new_write_handle();
    if (t->create_format != nullptr) {
        select_format_by_name(a, t->create_format);
    } else {
        if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK) {
            std::fprintf(stderr, "Can't use format %s: %s\n", "pax restricted", fenn_error_text(a));
            usage();
        }
        t->create_format = "pax restricted";
    }
    set_block_size(a, t);

    if (t->auto_compress && t->compression_letter == 0 && t->compress_program == nullptr && t->archive_path != nullptr)
        t->compression_letter = compression_for_name(t->archive_path);
    if (t->compress_program != nullptr) {
        archive_write_set_compression_program(a, t->compress_program);
    } else {
        const fenn_compression_setter compress = fenn_compression_for(t->compression_letter, OPTION_LZMA, OPTION_ZSTD);
        if (compress == nullptr)
            fenn_errc(1, 0, "Unrecognized compression option -%c", t->compression_letter);
        if (compress(a) != ARCHIVE_OK)
            fenn_errc(1, 0, "Unsupported compression option -%c", t->compression_letter);
    }

    set_options(a, t);
    // With processors to spare, the archive is written on a thread of its own.
    if (t->read_ahead_threads > 1) archive_write_set_write_behind(a, 1);
    if (archive_write_open_file(a, t->archive_path) != ARCHIVE_OK)
        fenn_errc(1, fenn_system_errno(a), "%s", fenn_error_text(a));
    write_archive(a, t);
}

void append_mode(ostrel *t) {
    test_for_append(t);
    t->archive_fd = open(t->archive_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (t->archive_fd < 0) fenn_errc(1, errno, "Cannot open %s", t->archive_path);

    const existing_archive found = scan_existing_archive(t, default_block_bytes, false);

    struct archive *a = new_write_handle();
    archive_write_set_compression_none(a);
    if (t->create_format != nullptr) {
        select_format_by_name(a, t->create_format);
        if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != (found.format & ARCHIVE_FORMAT_BASE_MASK))
            fenn_errc(1, 0, "Format %s is incompatible with the archive %s.", t->create_format,
                      t->archive_path);
    } else {
        select_archive_format(a, found.format);
    }
    open_at_end(t, a, found.end);
    write_archive(a, t);
    finish_append(t);
}

void update_mode(ostrel *t) {
    clear_dir_list(t);
    test_for_append(t);
    t->archive_fd = open(t->archive_path, O_RDWR | O_CLOEXEC);
    if (t->archive_fd < 0) fenn_errc(1, errno, "Cannot open %s", t->archive_path);

    const std::size_t block_size =
        t->block_bytes > 0 ? static_cast<std::size_t>(t->block_bytes) : default_block_bytes;
    const existing_archive found = scan_existing_archive(t, block_size, true);

    struct archive *a = new_write_handle();
    archive_write_set_compression_none(a);
    select_archive_format(a, found.format);
    set_block_size(a, t);
    open_at_end(t, a, found.end);
    write_archive(a, t);
    finish_append(t);
    clear_dir_list(t);
}

// The names, lists and buffers of these modes come from the standard containers; running out
// of memory for them ends the run like any other lack of memory.
void run_mode(void (*mode)(ostrel *), ostrel *t) {
    try {
        mode(t);
    } catch (const std::bad_alloc &) {
        fenn_errc(1, ENOMEM, "cannot allocate memory");
    }
}

}  // namespace

void tar_mode_c(struct ostrel *t) { run_mode(create_mode, t); }

void tar_mode_r(struct ostrel *t) { run_mode(append_mode, t); }

void tar_mode_u(struct ostrel *t) { run_mode(update_mode, t); }
