// Extraction straight from a read handle: each entry's header and data blocks are handed to a
// disk writer.  The read handle owns the disk writer it makes, and closing the read handle closes
// it, which is when directory permissions and times land.
#include <cerrno>
#include <cstdint>
#include <memory>

#include "archive.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_write_disk_private.h"
#include "kestrum_support.h"

namespace {

struct extract {
    struct archive *ad = nullptr;  // the disk writer, owned
    void (*extract_progress)(void *) = nullptr;
    void *extract_progress_user_data = nullptr;
};

archive_read *as_read(struct archive *a) noexcept { return reinterpret_cast<archive_read *>(a); }

int lower(int a, int b) noexcept { return a < b ? a : b; }

// Disk-side failures concern one entry only: the read handle goes on.
int at_worst_warn(int r) noexcept { return r < ARCHIVE_WARN ? ARCHIVE_WARN : r; }

int archive_read_extract_cleanup(struct archive_read *a) noexcept {
    std::unique_ptr<extract> state(static_cast<extract *>(a->extract));
    a->extract = nullptr;
    a->extract_cleanup = nullptr;
    if (!state) return ARCHIVE_OK;
    return archive_write_finish(state->ad);  // applies the deferred fixups
}

extract *get_extract(archive_read *a) noexcept {
    if (a->extract == nullptr) {
        auto state = kestrum::make_nothrow<extract>();
        if (state) state->ad = archive_write_disk_new();
        if (!state || state->ad == nullptr) {
            archive_set_error(&a->archive, ENOMEM, "Can't extract");
            return nullptr;
        }
        archive_write_disk_set_standard_lookup(state->ad);  // numeric ids serve if it fails
        a->extract = state.release();
        a->extract_cleanup = archive_read_extract_cleanup;
    }
    return static_cast<extract *>(a->extract);
}

int copy_data(struct archive *ar, struct archive *aw) noexcept {
    extract *state = static_cast<extract *>(as_read(ar)->extract);
    for (;;) {
        const void *buff = nullptr;
        std::size_t size = 0;
        std::int64_t offset = 0;
        int r = archive_read_data_block(ar, &buff, &size, &offset);
        if (r == ARCHIVE_EOF) return ARCHIVE_OK;
        if (r != ARCHIVE_OK) {
            kestrum::write_disk::mark_data_incomplete(aw);  // a part of a file is no file
            return r;  // the read handle holds its own message
        }
        r = at_worst_warn(static_cast<int>(archive_write_data_block(aw, buff, size, offset)));
        if (r != ARCHIVE_OK) {
            archive_set_error(ar, archive_errno(aw), "%s", archive_error_string(aw));
            return r;
        }
        if (state != nullptr && state->extract_progress != nullptr)
            state->extract_progress(state->extract_progress_user_data);
    }
}

}  // namespace

int archive_read_extract2(struct archive *_a, struct archive_entry *entry, struct archive *ad) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_extract2");
    archive_read *a = as_read(_a);
    archive_write_disk_set_skip_file(ad, a->skip_file_dev, a->skip_file_ino);

    const int header = archive_write_header(ad, entry);
    int r = at_worst_warn(header);
    if (r != ARCHIVE_OK) archive_copy_error(_a, ad);
    // A warning leaves the disk writer ready for the data: leaving it out would give a file of
    // zeros, so the data goes in and the warning stands.
    if (header >= ARCHIVE_WARN) r = lower(r, copy_data(_a, ad));

    const int finished = at_worst_warn(archive_write_finish_entry(ad));
    if (finished != ARCHIVE_OK && r == ARCHIVE_OK) archive_copy_error(_a, ad);  // the first message is kept
    return lower(r, finished);
}

int archive_read_extract(struct archive *_a, struct archive_entry *entry, int flags) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_extract");
    extract *state = get_extract(as_read(_a));
    if (state == nullptr) return ARCHIVE_FATAL;
    archive_write_disk_set_options(state->ad, flags);
    return archive_read_extract2(_a, entry, state->ad);
}

void archive_read_extract_set_progress_callback(struct archive *_a, void (*progress_func)(void *),
                                                void *user_data) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_extract_set_progress_callback");
    extract *state = get_extract(as_read(_a));
    if (state == nullptr) return;
    state->extract_progress = progress_func;
    state->extract_progress_user_data = user_data;
}
