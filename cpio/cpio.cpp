// pumet: the driver and its four modes.  Copy-out turns the names read on standard input into
// an archive; copy-in restores an archive's entries; list prints them; pass copies the named
// files into a directory.  Copy-out and pass share the per-file path: in pass mode the
// "archive" is a disk writer, so the same code writes the entries to disk.

#include "cpio.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "archive_entry.h"
#include "err.h"
#include "help_text.h"
#include "kestrum_support.h"
#include "line_reader.h"
#include "listing.h"
#include "matching.h"
#include "prompt.h"
#include "report_text.h"

// ---- Name caches of the verbose listing ----

struct name_cache {
    static constexpr std::size_t size = 101;
    struct bucket {
        unsigned int id = 0;
        kestrum::malloc_buffer name;
    };
    bucket buckets[size];
};

void name_cache_deleter::operator()(name_cache *cache) const noexcept {
    std::unique_ptr<name_cache> owner(cache);
}

namespace {

constexpr std::size_t copy_buffer_size = 16384;
// Aligned: where a buffer starts within a page can slow the kernel's copy into it by a third.
alignas(4096) unsigned char copy_buffer[copy_buffer_size];

// Dates further than this from now show their year instead of the time of day.
constexpr std::time_t half_year = 15724800;

// A terminal line of at most 1023 bytes answers the rename question.
char rename_answer[1024];

// "<n> block(s)" on standard error: the archive bytes before compression in 512-byte blocks.
void block_count_line(const pumet *cpio, struct archive *a) {
    if (cpio->quiet) return;
    const std::int64_t bytes = archive_position_uncompressed(a);
    const unsigned long blocks = static_cast<unsigned long>((bytes + 511) / 512);
    std::fprintf(stderr, "%lu %s\n", blocks, blocks == 1 ? "block" : "blocks");
}

const char *lookup_name(std::unique_ptr<name_cache, name_cache_deleter> &cache,
                        unsigned int id, bool user) {
    if (!cache) {
        auto made = kestrum::make_nothrow<name_cache>();
        if (!made) fenn_errc(1, ENOMEM, "No more memory");
        cache.reset(made.release());
    }
    name_cache::bucket &b = cache->buckets[id % name_cache::size];
    if (b.name && b.id == id) return b.name.get();
    b.name.reset();

    errno = 0;
    const char *found = nullptr;
    if (user) {
        const struct passwd *pw = getpwuid(id);
        if (pw != nullptr) {
            found = pw->pw_name;
        } else if (errno != 0 && errno != ENOENT) {
            fenn_warnc(errno, "getpwuid(%d) failed", static_cast<int>(id));
            return nullptr;
        }
    } else {
        const struct group *gr = getgrgid(id);
        if (gr != nullptr) {
            found = gr->gr_name;
        } else if (errno != 0) {
            fenn_warnc(errno, "getgrgid(%d) failed", static_cast<int>(id));
            return nullptr;
        }
    }
    char number[16];
    if (found == nullptr) {
        std::snprintf(number, sizeof(number), "%u", id);
        found = number;
    }
    b.name.reset(strdup(found));
    if (!b.name) fenn_errc(1, ENOMEM, "No more memory");
    b.id = id;
    return b.name.get();
}

const char *lookup_uname(pumet *cpio, unsigned int uid) {
    return lookup_name(cpio->uname_cache, uid, true);
}

const char *lookup_gname(pumet *cpio, unsigned int gid) {
    return lookup_name(cpio->gname_cache, gid, false);
}

void list_item_verbose(pumet *cpio, struct archive_entry *entry) {
    const unsigned int uid = static_cast<std::uint32_t>(archive_entry_uid(entry));
    const unsigned int gid = static_cast<std::uint32_t>(archive_entry_gid(entry));
    char uid_text[16], gid_text[16];
    const char *owner = nullptr;
    const char *group = nullptr;
    if (cpio->numeric_ids) {
        std::snprintf(uid_text, sizeof(uid_text), "%u", uid);
        std::snprintf(gid_text, sizeof(gid_text), "%u", gid);
        owner = uid_text;
        group = gid_text;
    } else {
        owner = archive_entry_uname(entry);
        if (owner == nullptr || *owner == '\0') owner = lookup_uname(cpio, uid);
        group = archive_entry_gname(entry);
        if (group == nullptr || *group == '\0') group = lookup_gname(cpio, gid);
    }
    // A lookup that failed has already said why; the id stands in for the name.
    if (owner == nullptr) {
        std::snprintf(uid_text, sizeof(uid_text), "%u", uid);
        owner = uid_text;
    }
    if (group == nullptr) {
        std::snprintf(gid_text, sizeof(gid_text), "%u", gid);
        group = gid_text;
    }

    const fenn_long_fields fields = fenn_long_fields_of(entry, fenn_listing_now(), half_year);
    std::printf("%s%3d %-8s %-8s %8s %12s %s", fields.mode, static_cast<int>(fields.nlink), owner,
                group, fields.size, fields.date, fenn_entry_name(entry));
    if (*fields.link_text != '\0') std::printf("%s%s", fields.link_text, fields.link_target);
    std::putchar('\n');
}

// The name to use for one entry after asking on the terminal, or null to skip the entry.
const char *cpio_rename(const char *name) {
    const std::ptrdiff_t got = fenn_ask_terminal(rename_answer, "%s (Enter/./(new name))? ", name);
    if (got == fenn_no_terminal) return name;
    if (got <= 0) return nullptr;
    char *answer = rename_answer;
    while (*answer == ' ' || *answer == '\t') ++answer;
    answer[std::strcspn(answer, "\r\n")] = '\0';
    if (*answer == '\0') return nullptr;
    if (std::strcmp(answer, ".") == 0) return name;
    return answer;
}

// ---- Copy-out and pass: one file ----

// Puts the source's access and modification times back after its data was read.
int restore_time(pumet *cpio, struct archive_entry *entry, const char *name, int fd) {
    if (!cpio->restore_atime) return fd;
    if (fd >= 0) close(fd);
    fd = -1;
    if (archive_entry_filetype(entry) == AE_IFLNK) return fd;
    // Whole nanoseconds: a coarser time would quietly change the source's modification time.
    const struct timespec times[2] = {
        {archive_entry_atime(entry), archive_entry_atime_nsec(entry)},
        {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)},
    };
    if (utimensat(AT_FDCWD, name, times, 0) != 0)
        fenn_warnc(errno, "Can't update time for %s", name);
    return fd;
}


int entry_to_archive(pumet *cpio, struct archive_entry *entry) {
    const char *destpath = fenn_entry_name(entry);
    const char *srcpath = archive_entry_sourcepath(entry);
    if (srcpath == nullptr) srcpath = destpath;

    // The name opens a line on standard error that whatever comes next (a warning, the end of
    // the copy) closes, once.
    bool line_open = cpio->verbose != 0;
    if (line_open) std::fprintf(stderr, "%s", destpath);
    auto end_verbose_line = [&line_open] {
        if (line_open) std::fprintf(stderr, "\n");
        line_open = false;
    };

    if (cpio->mode == 'p' && cpio->link_files && archive_entry_filetype(entry) == AE_IFREG) {
        kestrum::entry_ptr link(archive_entry_clone(entry));
        if (!link) fenn_errc(1, ENOMEM, "Can't create link");
        archive_entry_copy_hardlink(link.get(), srcpath);
        archive_entry_set_size(link.get(), 0);
        const int r = archive_write_header(cpio->archive, link.get());
        link.reset();
        if (r != ARCHIVE_OK) {
            end_verbose_line();
            fenn_warnc(fenn_system_errno(cpio->archive), "%s", fenn_error_text(cpio->archive));
        }
        if (r == ARCHIVE_FATAL) std::exit(1);
        if (r != ARCHIVE_OK && archive_errno(cpio->archive) == EXDEV) {
            // A link cannot cross file systems; the file is copied the ordinary way.
            fenn_warnc(0, "Copying file instead");
        } else {
            if (r == ARCHIVE_OK) end_verbose_line();
            return 0;
        }
    }

    int fd = -1;
    if (archive_entry_filetype(entry) != AE_IFREG) {
        archive_entry_set_size(entry, 0);
    } else if (archive_entry_size(entry) > 0) {
        fd = open(srcpath, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            end_verbose_line();
            fenn_warnc(errno, "%s: could not open file", srcpath);
            // The file is left out: the run did not do all it was asked to.
            cpio->exit_status = 1;
            return 0;
        }
    }

    const int r = archive_write_header(cpio->archive, entry);
    if (r != ARCHIVE_OK) {
        // In pass mode a refused entry (a newer file in the way, say) is reported, not counted as
        // a failure; an archive that leaves a file out did not do what it was asked.
        end_verbose_line();
        fenn_warnc(fenn_system_errno(cpio->archive), "%s: %s", srcpath, fenn_error_text(cpio->archive));
        if (cpio->mode == 'o' && r < ARCHIVE_WARN) cpio->exit_status = 1;
    }
    if (r == ARCHIVE_FATAL) std::exit(1);

    if ((r == ARCHIVE_OK || r == ARCHIVE_WARN) && fd >= 0) {
        // Each read asks for one byte more than the entry still lacks: a regular file's short
        // read is its end, so the usual file ends without a further read that returns 0, and a
        // file that grew shows by filling the request.
        std::int64_t remaining = archive_entry_size(entry);
        for (;;) {
            // Straight into the archive's output where it offers room, else into our buffer.
            const std::size_t rest = remaining >= 0 && static_cast<std::uint64_t>(remaining) < SIZE_MAX
                                         ? static_cast<std::size_t>(remaining) + 1
                                         : SIZE_MAX;
            std::span<unsigned char> into = kestrum::write_data_space(cpio->archive, rest);
            if (into.empty()) into = std::span(cpio->copy_buffer, cpio->copy_buffer_size);
            unsigned char *buffer = into.data();
            const std::size_t want = std::min(rest, into.size());
            const ssize_t got = read(fd, buffer, want);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                // What could not be read is missing from the copy; the run must not pass.
                end_verbose_line();
                fenn_warnc(errno, "%s: Read error", srcpath);
                cpio->exit_status = 1;
                break;
            }
            if (got == 0) break;
            const ssize_t written =
                archive_write_data(cpio->archive, buffer, static_cast<std::size_t>(got));
            if (written < 0)
                fenn_errc(1, fenn_system_errno(cpio->archive), "%s", fenn_error_text(cpio->archive));
            if (written < got) {
                // The entry is full: what the file gained since it was looked at stays out.
                end_verbose_line();
                fenn_warnc(0, "Truncated write; file may have grown while being archived.");
                break;
            }
            remaining -= got;
            if (static_cast<std::size_t>(got) < want) break;
        }
    }

    fd = restore_time(cpio, entry, srcpath, fd);
    // In pass mode this also brings what the disk writer's threads found about earlier files.
    if (cpio->mode == 'p' && (r == ARCHIVE_OK || r == ARCHIVE_WARN) &&
        archive_write_finish_entry(cpio->archive) != ARCHIVE_OK) {
        end_verbose_line();
        fenn_warnc(fenn_system_errno(cpio->archive), "%s", fenn_error_text(cpio->archive));
        cpio->exit_status = 1;
    }
    end_verbose_line();
    if (fd >= 0) close(fd);
    return 0;
}

// The pass-mode destination: dest_dir followed by the source without its leading slashes.
const char *pass_destination(pumet *cpio, const char *source) {
    while (*source == '/') ++source;
    const std::size_t dir_len = std::strlen(cpio->dest_dir.get());
    const std::size_t source_len = std::strlen(source);
    const std::size_t needed = dir_len + source_len + 8;
    if (needed >= cpio->dest_path_capacity) {
        std::size_t capacity = cpio->dest_path_capacity;
        while (capacity <= needed) capacity = (capacity + 512) * 2;
        cpio->dest_path = kestrum::make_malloc_buffer(capacity);
        if (!cpio->dest_path) fenn_errc(1, ENOMEM, "Can't allocate path buffer");
        cpio->dest_path_capacity = capacity;
    }
    std::memcpy(cpio->dest_path.get(), cpio->dest_dir.get(), dir_len);
    std::memcpy(cpio->dest_path.get() + dir_len, source, source_len + 1);
    return cpio->dest_path.get();
}

int file_to_archive(pumet *cpio, const char *srcpath) {
    // The entry's buffers already fit most names: the walk allocates nothing per file.
    kestrum::entry_ptr entry = std::move(cpio->recycled_entry);
    if (entry) archive_entry_clear(entry.get());
    else entry.reset(archive_entry_new());
    if (!entry) fenn_errc(1, ENOMEM, "Couldn't allocate entry");
    archive_entry_copy_sourcepath(entry.get(), srcpath);

    const int r = archive_read_disk_entry_from_file(cpio->disk_reader, entry.get(), -1, nullptr);
    if (r == ARCHIVE_FATAL)
        fenn_errc(1, fenn_system_errno(cpio->disk_reader), "%s", fenn_error_text(cpio->disk_reader));
    if (r < ARCHIVE_OK)
        fenn_warnc(fenn_system_errno(cpio->disk_reader), "%s", fenn_error_text(cpio->disk_reader));
    if (r == ARCHIVE_FAILED) {
        cpio->exit_status = 1;
        return r;
    }

    if (cpio->uid_override >= 0) archive_entry_set_uid(entry.get(), static_cast<uid_t>(cpio->uid_override));
    if (cpio->gid_override >= 0) archive_entry_set_gid(entry.get(), static_cast<gid_t>(cpio->gid_override));

    const char *destpath = cpio->mode == 'p' ? pass_destination(cpio, srcpath) : srcpath;
    if (cpio->rename) {
        destpath = cpio_rename(destpath);
        if (destpath == nullptr) return 0;
    }
    archive_entry_copy_pathname(entry.get(), destpath);

    struct archive_entry *given = entry.release();
    struct archive_entry *first = given;
    struct archive_entry *spare = nullptr;
    if (archive_entry_filetype(first) != AE_IFDIR)
        archive_entry_linkify(cpio->link_resolver, &first, &spare);
    // Whatever came back is ours; an entry the resolver kept is the resolver's.
    kestrum::entry_ptr first_owner(first), spare_owner(spare);
    int written = 0;
    if (first != nullptr) written = entry_to_archive(cpio, first);
    if (spare != nullptr && written == 0) entry_to_archive(cpio, spare);
    if (first == given) cpio->recycled_entry = std::move(first_owner);
    else if (spare == given) cpio->recycled_entry = std::move(spare_owner);
    return 0;
}

void read_names(pumet *cpio) {
    struct fenn_line_reader *names = fenn_line_reader("-", cpio->null_names);
    while (const char *name = fenn_line_reader_next(names)) file_to_archive(cpio, name);
    fenn_line_reader_free(names);
}

void open_disk_reader(pumet *cpio) {
    cpio->disk_reader = archive_read_disk_new();
    if (cpio->disk_reader == nullptr) fenn_errc(1, 0, "Failed to allocate archive object");
    if (cpio->follow_links)
        archive_read_disk_set_symlink_logical(cpio->disk_reader);
    else
        archive_read_disk_set_symlink_physical(cpio->disk_reader);
    archive_read_disk_set_standard_lookup(cpio->disk_reader);
}

// ---- Copy-in and list ----

// A read failure stops copy-in; closing the disk writer first still gives the directories
// restored so far their modes and times.
[[noreturn]] void stop_copy_in(struct archive *reader, struct archive *writer) {
    fenn_warnc(fenn_system_errno(reader), "%s", fenn_error_text(reader));
    if (writer != nullptr) archive_write_finish(writer);
    std::exit(1);
}

int extract_data(struct archive *reader, struct archive *writer) {
    for (;;) {
        const void *block = nullptr;
        std::size_t size = 0;
        std::int64_t offset = 0;
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return ARCHIVE_OK;
        if (r != ARCHIVE_OK) stop_copy_in(reader, writer);
        const ssize_t w = archive_write_data_block(writer, block, size, offset);
        if (w != ARCHIVE_OK) {
            fenn_warnc(fenn_system_errno(writer), "%s", fenn_error_text(writer));
            return static_cast<int>(w);
        }
    }
}

// Archive names are restored below the current directory: leading slashes of names and
// hard-link targets go (the disk writer refuses ".." and what goes through a symbolic link).
void keep_inside(struct archive_entry *entry) {
    if (const char *name = archive_entry_pathname(entry); name != nullptr && name[0] == '/') {
        while (*name == '/') ++name;
        archive_entry_copy_pathname(entry, std::string_view(name).empty() ? "." : name);
    }
    if (const char *target = archive_entry_hardlink(entry); target != nullptr && target[0] == '/') {
        while (*target == '/') ++target;
        archive_entry_copy_hardlink(entry, std::string_view(target).empty() ? "." : target);
    }
}

struct archive *open_archive_reader(pumet *cpio) {
    struct archive *a = archive_read_new();
    if (a == nullptr) fenn_errc(1, 0, "Couldn't allocate archive object");
    archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    fenn_decompress_on_all_processors(a);
    if (archive_read_open_file(a, cpio->archive_name, static_cast<std::size_t>(cpio->block_bytes)) !=
        ARCHIVE_OK)
        fenn_errc(1, fenn_system_errno(a), "%s", fenn_error_text(a));
    return a;
}

}  // namespace

// ---- Modes ----

void mode_out(pumet *cpio) {
    if (cpio->append) fenn_errc(1, 0, "Append mode not yet supported.");
    open_disk_reader(cpio);

    cpio->archive = archive_write_new();
    if (cpio->archive == nullptr) fenn_errc(1, 0, "Failed to allocate archive object");
    struct archive *a = cpio->archive;
    // The scanner only stores letters that name a compressor.
    const fenn_compression_setter compress = fenn_compression_for(cpio->compression, OPTION_LZMA, OPTION_ZSTD);
    if (compress(a) < ARCHIVE_WARN) fenn_errc(1, 0, "Requested compression not available");
    if (archive_write_set_format_by_name(a, cpio->format) != ARCHIVE_OK)
        fenn_errc(1, 0, "%s", fenn_error_text(a));
    fenn_compress_on_all_processors(a);
    archive_write_set_bytes_per_block(a, cpio->block_bytes);

    cpio->link_resolver = archive_entry_linkresolver_new();
    if (cpio->link_resolver == nullptr) fenn_errc(1, ENOMEM, "Couldn't allocate link resolver");
    archive_entry_linkresolver_set_strategy(cpio->link_resolver, archive_format(a));

    // With processors to spare, the archive is written on a thread of its own.
    if (kestrum::online_processors() > 1) archive_write_set_write_behind(a, 1);
    if (archive_write_open_file(a, cpio->archive_name) != ARCHIVE_OK)
        fenn_errc(1, 0, "%s", fenn_error_text(a));

    read_names(cpio);

    // Names the resolver held back (so that the last of a link set carries the data).
    for (;;) {
        struct archive_entry *held = nullptr;
        struct archive_entry *spare = nullptr;
        archive_entry_linkify(cpio->link_resolver, &held, &spare);
        if (held == nullptr) break;
        kestrum::entry_ptr owner(held), spare_owner(spare);
        entry_to_archive(cpio, held);
    }

    if (archive_write_close(a) != ARCHIVE_OK) fenn_errc(1, 0, "%s", fenn_error_text(a));
    block_count_line(cpio, a);
    archive_write_finish(a);
    cpio->archive = nullptr;
    archive_entry_linkresolver_free(cpio->link_resolver);
    cpio->link_resolver = nullptr;
    archive_read_finish(cpio->disk_reader);
    cpio->disk_reader = nullptr;
}

void mode_in(pumet *cpio) {
    struct archive *ext = archive_write_disk_new();
    if (ext == nullptr) fenn_errc(1, 0, "Couldn't allocate restore object");
    if (archive_write_disk_set_options(ext, cpio->extract_flags) != ARCHIVE_OK)
        fenn_errc(1, 0, "%s", fenn_error_text(ext));
    archive_write_disk_set_threads(ext, kestrum::online_processors());
    struct archive *a = open_archive_reader(cpio);
    const bool insecure = (cpio->extract_flags & ARCHIVE_EXTRACT_SECURE_NODOTDOT) == 0;

    for (;;) {
        struct archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) stop_copy_in(a, ext);
        if (fenn_excluded(&cpio->matching, fenn_entry_name(entry))) continue;
        if (!insecure) keep_inside(entry);
        if (cpio->rename) {
            const char *name = cpio_rename(fenn_entry_name(entry));
            if (name == nullptr) continue;
            archive_entry_copy_pathname(entry, name);
        }
        if (cpio->verbose) std::printf("%s\n", fenn_entry_name(entry));
        if (cpio->uid_override >= 0) archive_entry_set_uid(entry, static_cast<uid_t>(cpio->uid_override));
        if (cpio->gid_override >= 0) archive_entry_set_gid(entry, static_cast<gid_t>(cpio->gid_override));
        const int w = archive_write_header(ext, entry);
        if (w != ARCHIVE_OK) {
            // Refusals include the ordinary "newer file in the way", so the status stays.
            std::fprintf(stderr, "%s: %s\n", fenn_entry_name(entry), fenn_error_text(ext));
            continue;
        }
        if (archive_entry_size(entry) > 0 && extract_data(a, ext) != ARCHIVE_OK) cpio->exit_status = 1;
        // Also what the disk writer's threads found about earlier files.
        if (archive_write_finish_entry(ext) != ARCHIVE_OK) {
            fenn_warnc(fenn_system_errno(ext), "%s", fenn_error_text(ext));
            cpio->exit_status = 1;
        }
    }

    if (archive_read_close(a) != ARCHIVE_OK) fenn_errc(1, 0, "%s", fenn_error_text(a));
    if (archive_write_close(ext) != ARCHIVE_OK) fenn_errc(1, 0, "%s", fenn_error_text(ext));
    block_count_line(cpio, a);
    archive_read_finish(a);
    archive_write_finish(ext);
    // Names listed with -v on standard output that never got there make a failed run.
    if (!fenn_flush_stdout()) cpio->exit_status = 1;
    std::exit(cpio->exit_status);
}

void mode_list(pumet *cpio) {
    struct archive *a = open_archive_reader(cpio);
    for (;;) {
        struct archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) fenn_errc(1, fenn_system_errno(a), "%s", fenn_error_text(a));
        if (fenn_excluded(&cpio->matching, fenn_entry_name(entry))) continue;
        if (cpio->verbose)
            list_item_verbose(cpio, entry);
        else
            std::printf("%s\n", fenn_entry_name(entry));
    }
    if (archive_read_close(a) != ARCHIVE_OK) fenn_errc(1, 0, "%s", fenn_error_text(a));
    block_count_line(cpio, a);
    archive_read_finish(a);
    // A listing lost on the way to standard output is a failed run.
    std::exit(fenn_flush_stdout() ? 0 : 1);
}

void mode_pass(pumet *cpio, const char *target_dir) {
    const std::size_t len = std::strlen(target_dir);
    const bool has_slash = len > 0 && target_dir[len - 1] == '/';
    cpio->dest_dir = kestrum::make_malloc_buffer(len + 2);
    if (!cpio->dest_dir) fenn_errc(1, ENOMEM, "Can't allocate path buffer");
    std::memcpy(cpio->dest_dir.get(), target_dir, len);
    std::memcpy(cpio->dest_dir.get() + len, has_slash ? "" : "/", has_slash ? 1 : 2);

    cpio->archive = archive_write_disk_new();
    if (cpio->archive == nullptr) fenn_errc(1, 0, "Failed to allocate archive object");
    if (archive_write_disk_set_options(cpio->archive, cpio->extract_flags) != ARCHIVE_OK)
        fenn_errc(1, 0, "%s", fenn_error_text(cpio->archive));
    // Left at its default: the first name of a file is copied, later ones link to it.
    cpio->link_resolver = archive_entry_linkresolver_new();
    if (cpio->link_resolver == nullptr) fenn_errc(1, ENOMEM, "Couldn't allocate link resolver");
    archive_write_disk_set_standard_lookup(cpio->archive);
    archive_write_disk_set_threads(cpio->archive, kestrum::online_processors());
    open_disk_reader(cpio);

    read_names(cpio);

    archive_entry_linkresolver_free(cpio->link_resolver);
    cpio->link_resolver = nullptr;
    if (archive_write_close(cpio->archive) != ARCHIVE_OK)
        fenn_errc(1, 0, "%s", fenn_error_text(cpio->archive));
    block_count_line(cpio, cpio->archive);
    archive_write_finish(cpio->archive);
    cpio->archive = nullptr;
    archive_read_finish(cpio->disk_reader);
    cpio->disk_reader = nullptr;
}

// ---- Driver ----

namespace {

void set_mode(pumet *cpio, char letter) {
    if (cpio->mode != 0)
        fenn_errc(1, 0, "Cannot use both -%c and -%c", letter, cpio->mode);
    cpio->mode = letter;
}

int run(int argc, char **argv) {
    pumet settings{};
    pumet *cpio = &settings;
    cpio->copy_buffer = copy_buffer;
    cpio->copy_buffer_size = copy_buffer_size;
    fenn_progname = fenn_program_name(argc > 0 ? argv[0] : nullptr, "pumet");
    std::setlocale(LC_ALL, "");

    cpio->uid_override = -1;
    cpio->gid_override = -1;
    cpio->extract_flags = ARCHIVE_EXTRACT_NO_AUTODIR | ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER |
                          ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                          ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_ACL;
    if (geteuid() == 0) cpio->extract_flags |= ARCHIVE_EXTRACT_OWNER;
    cpio->block_bytes = 512;
    cpio->argc = argc;
    cpio->argv = argv;

    int opt;
    while ((opt = cpio_getopt(cpio)) != -1) {
        switch (opt) {
        case '0':
            cpio->null_names = 1;
            break;
        case 'A':
            cpio->append = 1;
            break;
        case 'a':
            cpio->restore_atime = 1;
            break;
        case 'B':
            cpio->block_bytes = 5120;
            break;
        case 'C': {
            const std::int64_t n = kestrum::parse_digits(
                std::string_view(cpio->optarg),
                {.base = 10, .skip_leading_blanks = true, .allow_sign = true});
            if (n <= 0) fenn_errc(1, 0, "Invalid blocksize %s", cpio->optarg);
            cpio->block_bytes = n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(n);
            break;
        }
        case 'c':
            cpio->format = "odc";
            break;
        case 'd':
            cpio->extract_flags &= ~ARCHIVE_EXTRACT_NO_AUTODIR;
            break;
        case 'E':
            fenn_include_from_file(&cpio->matching, cpio->optarg, cpio->null_names);
            break;
        case 'F':
        case 'I':
        case 'O':
            cpio->archive_name = cpio->optarg;
            break;
        case 'f':
            fenn_exclude(&cpio->matching, cpio->optarg);
            break;
        case 'H':
            cpio->format = cpio->optarg;
            break;
        case 'h':
            long_help();
        case 'i':
        case 'o':
            set_mode(cpio, static_cast<char>(opt));
            break;
        case 'p':
            set_mode(cpio, 'p');
            cpio->extract_flags &= ~ARCHIVE_EXTRACT_SECURE_NODOTDOT;
            break;
        case 'J':
        case 'j':
        case 'y':
        case 'Z':
        case 'z':
        case OPTION_LZMA:
        case OPTION_ZSTD:
            cpio->compression = static_cast<char>(opt);
            break;
        case 'L':
            cpio->follow_links = 1;
            break;
        case 'l':
            cpio->link_files = 1;
            break;
        case 'm':
            cpio->extract_flags |= ARCHIVE_EXTRACT_TIME;
            break;
        case 'n':
            cpio->numeric_ids = 1;
            break;
        case 'R': {
            int uid = -1, gid = -1;
            if (const char *problem = owner_parse(cpio->optarg, &uid, &gid); problem != nullptr) {
                fenn_warnc(0, "%s", problem);
                usage();
            }
            if (uid != -1) cpio->uid_override = uid;
            if (gid != -1) cpio->gid_override = gid;
            break;
        }
        case 'r':
            cpio->rename = 1;
            break;
        case 't':
            cpio->list = 1;
            break;
        case 'u':
            cpio->extract_flags &= ~ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER;
            break;
        case 'v':
            cpio->verbose++;
            break;
        case OPTION_INSECURE:
            cpio->extract_flags &= ~(ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
            break;
        case OPTION_NO_PRESERVE_OWNER:
            cpio->extract_flags &= ~ARCHIVE_EXTRACT_OWNER;
            break;
        case OPTION_PRESERVE_OWNER:
            cpio->extract_flags |= ARCHIVE_EXTRACT_OWNER;
            break;
        case OPTION_QUIET:
            cpio->quiet = 1;
            break;
        case OPTION_VERSION:
            version();
        default:
            usage();
        }
    }

    if (cpio->list && cpio->mode == 0) cpio->mode = 'i';
    if (cpio->list && cpio->mode != 'i') fenn_errc(1, 0, "Option -t requires -i");
    if (cpio->numeric_ids && !cpio->list) fenn_errc(1, 0, "Option -n requires -it");
    if (cpio->format != nullptr && cpio->mode != 'o') fenn_errc(1, 0, "Option --format requires -o");
    if (cpio->link_files && cpio->mode != 'p') fenn_errc(1, 0, "Option -l requires -p");

    switch (cpio->mode) {
    case 'i':
        for (; cpio->argc > 0 && *cpio->argv != nullptr; ++cpio->argv, --cpio->argc)
            fenn_include(&cpio->matching, *cpio->argv);
        if (cpio->list)
            mode_list(cpio);
        else
            mode_in(cpio);
    case 'o':
        if (cpio->format == nullptr) cpio->format = "odc";
        mode_out(cpio);
        break;
    case 'p':
        if (cpio->argc <= 0 || *cpio->argv == nullptr || **cpio->argv == '\0')
            fenn_errc(1, 0, "-p mode requires a target directory");
        mode_pass(cpio, *cpio->argv);
        break;
    default:
        fenn_errc(1, 0, "Must specify at least one of -i, -o, or -p");
    }

    cpio->uname_cache.reset();
    cpio->gname_cache.reset();
    fenn_cleanup_exclusions(&cpio->matching);
    if (!fenn_flush_stdout()) cpio->exit_status = 1;
    return cpio->exit_status;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        fenn_errc(1, ENOMEM, "Out of memory");
    }
}
