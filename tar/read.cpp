// ostrel -t and -x: one pass over an archive, entries filtered by the command-line patterns,
// dates and exclusions, then either listed or restored to disk through the library.

#include "ostrel.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

#include "archive.h"
#include "archive_entry.h"
#include "err.h"
#include "help_text.h"
#include "listing.h"
#include "matching.h"
#include "member_index.h"
#include "prompt.h"
#include "report_text.h"
#include "safe_print.h"

namespace {

// What the extraction progress report needs; the entry changes with every header read.
struct progress_data {
    ostrel *settings = nullptr;
    struct archive *archive = nullptr;
    struct archive_entry *entry = nullptr;
};

// Dates further than this from now show their year instead of the time of day.
constexpr std::time_t half_year = 365 * 86400 / 2;

// True when (sec, nsec) is strictly later than the limit; equal times do not pass.
bool later_than(std::int64_t sec, long nsec, std::int64_t limit_sec, std::int64_t limit_nsec) {
    if (sec != limit_sec) return sec > limit_sec;
    return nsec > limit_nsec;
}

bool passes_date_filters(const ostrel *t, struct archive_entry *entry) {
    if (t->newer_ctime_sec > 0 &&
        !later_than(archive_entry_ctime(entry), archive_entry_ctime_nsec(entry), t->newer_ctime_sec,
                    t->newer_ctime_nsec))
        return false;
    if (t->newer_mtime_sec > 0 &&
        !later_than(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry), t->newer_mtime_sec,
                    t->newer_mtime_nsec))
        return false;
    return true;
}

void list_item_verbose(ostrel *t, FILE *out, struct archive_entry *entry) {
    if (t->user_width == 0) {
        t->user_width = 6;
        t->group_size_width = 13;
    }
    const fenn_long_fields fields = fenn_long_fields_of(entry, fenn_listing_now(), half_year);

    std::fprintf(out, "%s %u ", fields.mode, fields.nlink);

    char number[64];
    const char *user = archive_entry_uname(entry);
    if (user == nullptr || *user == '\0') {
        std::snprintf(number, sizeof(number), "%lu ",
                      static_cast<unsigned long>(static_cast<std::uint32_t>(archive_entry_uid(entry))));
        user = number;
    }
    if (const std::size_t w = std::strlen(user); w > t->user_width) t->user_width = w;
    // Owner names come from the archive: they are escaped like path names.
    fenn_safe_fprintf(out, "%-*s ", static_cast<int>(t->user_width), user);

    const char *group = archive_entry_gname(entry);
    if (group == nullptr || *group == '\0') {
        std::snprintf(number, sizeof(number), "%lu",
                      static_cast<unsigned long>(static_cast<std::uint32_t>(archive_entry_gid(entry))));
        group = number;
    }
    const std::size_t w = std::strlen(group);
    fenn_safe_fputs(group, out);

    // Group and size share one column that widens as the listing goes.
    const std::size_t size_width = std::strlen(fields.size);
    if (w + size_width >= t->group_size_width) t->group_size_width = w + size_width + 1;
    std::fprintf(out, "%*s", static_cast<int>(t->group_size_width - w), fields.size);

    std::fprintf(out, " %s ", fields.date);

    fenn_safe_fputs(fenn_entry_name(entry), out);
    if (*fields.link_text != '\0') fenn_safe_fprintf(out, "%s%s", fields.link_text, fields.link_target);
}

// Called by the extraction glue after every data block it restores.
void progress_func(void *cookie) {
    const auto *progress = static_cast<const progress_data *>(cookie);
    if (!need_report()) return;
    if (progress->settings->verbose) std::fprintf(stderr, "\n");
    if (struct archive *a = progress->archive; a != nullptr) {
        const std::int64_t compressed = archive_position_compressed(a);
        const std::int64_t uncompressed = archive_position_uncompressed(a);
        // Nothing decompressed yet says nothing about the ratio.
        const std::int64_t ratio =
            uncompressed > 0 ? (uncompressed - compressed) * 100 / uncompressed : 0;
        std::fprintf(stderr, "In: %s bytes, compression %d%%;", fenn_i64toa(compressed),
                     static_cast<int>(ratio));
        std::fprintf(stderr, "  Out: %d files, %s bytes\n", archive_file_count(a),
                     fenn_i64toa(uncompressed));
    }
    if (struct archive_entry *entry = progress->entry; entry != nullptr) {
        fenn_safe_fprintf(stderr, "Current: %s", fenn_entry_name(entry));
        std::fprintf(stderr, " (%s bytes)\n", fenn_i64toa(archive_entry_size(entry)));
    }
}

// Lists one entry and skips its data; false once the archive cannot be read further.
bool list_entry(ostrel *t, struct archive *a, struct archive_entry *entry) {
    FILE *out = t->to_stdout ? stderr : stdout;
    if (t->verbose < 2)
        fenn_safe_fputs(fenn_entry_name(entry), out);
    else
        list_item_verbose(t, out, entry);
    // On a terminal the name shows before a long skip of the data; into a pipe or file the
    // listing is buffered, since a flush per entry costs a system call per entry.
    static FILE *checked_stream = nullptr;
    static bool stream_is_terminal = false;
    if (out != checked_stream) {
        checked_stream = out;
        stream_is_terminal = isatty(fileno(out)) != 0;
    }
    if (stream_is_terminal) std::fflush(out);

    const int r = archive_read_data_skip(a);
    if (r == ARCHIVE_FATAL) {
        std::fputc('\n', out);
        fenn_warnc(fenn_system_errno(a), "%s", fenn_error_text(a));
        t->exit_status = 1;
        return false;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_EOF) {
        std::fputc('\n', out);
        fenn_warnc(fenn_system_errno(a), "%s", fenn_error_text(a));
        // A warning leaves the entry listed; a member that could not be passed over is a failure.
        if (r == ARCHIVE_FAILED) t->exit_status = 1;
    }
    std::fputc('\n', out);
    return true;
}

// Restores one entry (or writes its data to standard output); false after a fatal error.
bool extract_entry(ostrel *t, struct archive *a, struct archive_entry *entry) {
    if (edit_pathname(t, entry) != 0) return true;
    if (t->interactive && !fenn_yes("extract '%s'", fenn_printable_name(fenn_entry_name(entry)).c_str()))
        return true;
    if (t->verbose) {
        fenn_safe_fprintf(stderr, "x %s", fenn_entry_name(entry));
        std::fflush(stderr);
    }

    const int r = t->to_stdout ? archive_read_data_into_fd(a, STDOUT_FILENO)
                               : archive_read_extract(a, entry, t->extract_flags);
    if (r != ARCHIVE_OK) {
        if (!t->verbose) fenn_safe_fputs(fenn_entry_name(entry), stderr);
        fenn_print_error(stderr, a);
        if (!t->verbose) std::fprintf(stderr, "\n");
        t->exit_status = 1;
    }
    if (t->verbose) std::fprintf(stderr, "\n");
    return r != ARCHIVE_FATAL;
}

void read_archive(ostrel *t, char mode) {
    for (; t->argc > 0 && *t->argv != nullptr; ++t->argv, --t->argc)
        if (fenn_include(&t->matching, *t->argv) != 0)
            fenn_errc(1, 0, "Failed to add %s to inclusion list", *t->argv);
    if (t->names_file != nullptr &&
        fenn_include_from_file(&t->matching, t->names_file, t->null_names) != 0)
        fenn_errc(1, 0, "Failed to add patterns from %s to inclusion list", t->names_file);
    // Only operands and -T make "every pattern has matched" a reason to stop reading.
    const bool has_inclusions = t->matching != nullptr && t->matching->inclusion_count > 0;

    struct archive *a = archive_read_new();
    if (a == nullptr) fenn_errc(1, ENOMEM, "Cannot allocate archive read handle");
    if (t->compress_program != nullptr)
        archive_read_support_compression_program(a, t->compress_program);
    else
        archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    fenn_decompress_on_all_processors(a);  // --options may say otherwise

    if (archive_read_set_options(a, t->module_options) != ARCHIVE_OK)
        fenn_errc(1, 0, "%s", fenn_error_text(a));
    const std::size_t block_size = t->block_bytes > 0 ? static_cast<std::size_t>(t->block_bytes) : 10240;
    if (archive_read_open_file(a, t->archive_path, block_size) != ARCHIVE_OK)
        fenn_errc(1, fenn_system_errno(a), "Error opening archive: %s", fenn_error_text(a));

    do_chdir(t);

    progress_data progress{t, a, nullptr};
    if (mode == 'x') {
        archive_read_extract_set_progress_callback(a, progress_func, &progress);
        if (t->chroot_before && chroot(".") != 0) fenn_errc(1, errno, "Can't chroot to \".\"");
    }

    for (;;) {
        if (t->fast_read && has_inclusions && fenn_unmatched_inclusions(&t->matching) == 0) break;

        struct archive_entry *entry = nullptr;
        const std::int64_t position = archive_position_uncompressed(a);
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        progress.entry = entry;
        if (r < ARCHIVE_OK) fenn_warnc(fenn_system_errno(a), "%s", fenn_error_text(a));
        // A header the reader had to pass over (a damaged block) is lost data, so a retry
        // counts as a failure of the run just like a warning does.
        if (r <= ARCHIVE_WARN || r == ARCHIVE_RETRY) t->exit_status = 1;
        if (r == ARCHIVE_RETRY) {
            // A retry that consumed nothing would only give the same answer again.
            if (archive_position_uncompressed(a) == position) break;
            fenn_warnc(0, "Retrying...");
            continue;
        }
        if (r == ARCHIVE_FATAL) break;

        if (t->numeric_owner) {
            archive_entry_set_uname(entry, nullptr);
            archive_entry_set_gname(entry, nullptr);
        }
        if (!passes_date_filters(t, entry)) continue;
        if (fenn_excluded(&t->matching, fenn_entry_name(entry))) continue;
        if (mode == 'x' && fenn_is_member_index(a, entry)) continue;

        const bool go_on = mode == 't' ? list_entry(t, a, entry) : extract_entry(t, a, entry);
        if (!go_on) break;
    }
    progress.entry = nullptr;

    // The names belong to the filters and readers, which closing releases.
    const char *format_name = archive_format_name(a);
    const char *compression_name = archive_compression_name(a);
    const std::string format_text = format_name != nullptr ? format_name : "unknown";
    const std::string compression_text = compression_name != nullptr ? compression_name : "unknown";

    const int r = archive_read_close(a);
    if (r != ARCHIVE_OK) fenn_warnc(fenn_system_errno(a), "%s", fenn_error_text(a));
    if (r <= ARCHIVE_WARN) t->exit_status = 1;

    if (t->verbose > 2)
        std::fprintf(stdout, "Archive Format: %s,  Compression: %s\n", format_text.c_str(),
                     compression_text.c_str());
    archive_read_finish(a);
}

void finish_mode(ostrel *t, char mode) {
    read_archive(t, mode);
    if (fenn_unmatched_inclusions_warn(&t->matching, "Not found in archive") != 0)
        t->exit_status = 1;
}

}  // namespace

void tar_mode_t(struct ostrel *t) { finish_mode(t, 't'); }

void tar_mode_x(struct ostrel *t) { finish_mode(t, 'x'); }
