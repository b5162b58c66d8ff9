// A write client on a file it creates by name, or on standard output.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "archive_private.h"
#include "archive_write_behind.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

// Creates or truncates a named file and feeds the archive to it through three callbacks registered
// with archive_write_open. The state allocated at the start passes to those callbacks: file_open
// fills in the descriptor and the optional writer-behind, file_write uses whichever applies, and
// file_close releases everything. A null or empty name goes to the descriptor client instead.
struct write_file_data {
    int fd = -1;
    std::unique_ptr<char, kestrum::free_deleter> filename;
    std::unique_ptr<kestrum::fd_write_behind> behind;
};

int file_open(struct archive *a, void *client_data) noexcept {
    auto *mine = static_cast<write_file_data *>(client_data);
    const char *name = mine->filename.get();
    // Close-on-exec: an external compressor must not hold the archive open behind our back.
    mine->fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (mine->fd < 0) {
        archive_set_error(a, errno, "Failed to open '%s'", name);
        return ARCHIVE_FATAL;
    }
    struct stat st;
    if (fstat(mine->fd, &st) != 0) {
        archive_set_error(a, errno, "Couldn't stat '%s'", name);
        return ARCHIVE_FATAL;
    }
    // Only an unset value (-1) is replaced; a caller's 0 or more stands. Here 0 asks for a full
    // last block and 1 for no padding.
    if (archive_write_get_bytes_in_last_block(a) < 0) {
        const bool whole_blocks = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode);
        archive_write_set_bytes_in_last_block(a, whole_blocks ? 0 : 1);
    }
    if (S_ISREG(st.st_mode))
        archive_write_set_skip_file(a, static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino));
    reinterpret_cast<archive_write *>(a)->output_takes_runs =
        S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    reinterpret_cast<archive_write *>(a)->output_is_file = S_ISREG(st.st_mode);
    // Null unless write-behind was requested, the output is a regular file and the writer started;
    // file_write then writes directly.
    mine->behind = __archive_write_behind_for(a, mine->fd, st);
    return ARCHIVE_OK;
}

ssize_t file_write(struct archive *a, void *client_data, const void *buffer, std::size_t length) noexcept {
    auto *mine = static_cast<write_file_data *>(client_data);
    if (mine->behind) return mine->behind->write(a, buffer, length);
    // May return less than length; the write core calls again with the rest.
    return __archive_write_to_fd(a, mine->fd, buffer, length);
}

// Some file systems report a failed write only when the file is closed; the archive is then lost.
int file_close(struct archive *a, void *client_data) noexcept {
    std::unique_ptr<write_file_data> mine(static_cast<write_file_data *>(client_data));
    if (mine->behind) {
        const int drained = mine->behind->drain(a);
        // The writer uses the descriptor, so it is destroyed before the descriptor is closed.
        mine->behind.reset();
        if (drained != ARCHIVE_OK) {
            // The drain's error is the one reported, so this close only releases the descriptor.
            if (mine->fd >= 0) close(mine->fd);
            return drained;
        }
    }
    // The descriptor is still -1 if open failed. An interrupted close counts as success.
    if (mine->fd >= 0 && close(mine->fd) != 0 && errno != EINTR) {
        archive_set_error(a, errno, "Failed to close '%s'", mine->filename.get());
        return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

}  // namespace

int archive_write_open_filename(struct archive *a, const char *filename) noexcept {
    // Descriptor 1 stays open afterwards, since that client never closes what it is given.
    if (filename == nullptr || filename[0] == '\0') return archive_write_open_fd(a, 1);
    auto mine = kestrum::make_nothrow<write_file_data>();
    // The copy keeps the name available for messages as late as file_close.
    if (mine) mine->filename.reset(strdup(filename));
    if (!mine || !mine->filename) {
        archive_set_error(a, ENOMEM, "No memory");
        return ARCHIVE_FATAL;
    }
    return archive_write_open(a, mine.release(), file_open, file_write, file_close);
}

int archive_write_open_file(struct archive *a, const char *filename) noexcept {
    return archive_write_open_filename(a, filename);
}
