// A write client on a descriptor the caller keeps.
#include <cerrno>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "archive_private.h"
#include "archive_write_behind.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

struct write_fd_data {
    int fd;
    std::unique_ptr<kestrum::fd_write_behind> behind;
};

// Tapes, pipes and terminals expect whole blocks; a plain file ends where the archive does.
void choose_last_block(struct archive *a, const struct stat &st, bool is_stdout) noexcept {
    if (archive_write_get_bytes_in_last_block(a) >= 0) return;
    const bool whole_blocks = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || is_stdout;
    archive_write_set_bytes_in_last_block(a, whole_blocks ? 0 : 1);
}

int file_open(struct archive *a, void *client_data) noexcept {
    auto *mine = static_cast<write_fd_data *>(client_data);
    struct stat st;
    if (fstat(mine->fd, &st) != 0) {
        archive_set_error(a, errno, "Couldn't stat fd %d", mine->fd);
        return ARCHIVE_FATAL;
    }
    if (S_ISREG(st.st_mode))
        archive_write_set_skip_file(a, static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino));
    choose_last_block(a, st, mine->fd == 1);
    reinterpret_cast<archive_write *>(a)->output_takes_runs =
        S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    reinterpret_cast<archive_write *>(a)->output_is_file = S_ISREG(st.st_mode);
    mine->behind = __archive_write_behind_for(a, mine->fd, st);
    return ARCHIVE_OK;
}

ssize_t file_write(struct archive *a, void *client_data, const void *buffer, std::size_t length) noexcept {
    auto *mine = static_cast<write_fd_data *>(client_data);
    if (mine->behind) return mine->behind->write(a, buffer, length);
    return __archive_write_to_fd(a, mine->fd, buffer, length);
}

int file_close(struct archive *a, void *client_data) noexcept {
    std::unique_ptr<write_fd_data> mine(static_cast<write_fd_data *>(client_data));
    return mine->behind ? mine->behind->drain(a) : ARCHIVE_OK;
}

}  // namespace

ssize_t __archive_write_to_fd(struct archive *a, int fd, const void *buffer, std::size_t length) noexcept {
    ssize_t written;
    // An interrupted write that moved nothing is not a failure of the archive.
    do written = write(fd, buffer, length);
    while (written < 0 && errno == EINTR);
    if (written <= 0) {
        archive_set_error(a, errno, "Write error");
        return -1;
    }
    return written;
}

// Only into a regular file, where the system's copying is slower than ours into the buffers: a
// pipe is as fast as its reader, and a device's writes are its records.
std::unique_ptr<kestrum::fd_write_behind> __archive_write_behind_for(struct archive *a, int fd,
                                                                     const struct stat &st) noexcept {
    if (!reinterpret_cast<archive_write *>(a)->write_behind || !S_ISREG(st.st_mode)) return nullptr;
    auto behind = kestrum::make_nothrow<kestrum::fd_write_behind>();
    if (!behind || !behind->start(fd)) return nullptr;  // written without it, as ever
    reinterpret_cast<archive_write *>(a)->output_behind = behind.get();
    return behind;
}

int archive_write_open_fd(struct archive *a, int fd) noexcept {
    auto mine = kestrum::make_nothrow<write_fd_data>(write_fd_data{fd, nullptr});
    if (!mine) {
        archive_set_error(a, ENOMEM, "No memory");
        return ARCHIVE_FATAL;
    }
    // The closer owns the state from here on, whatever the open's outcome.
    return archive_write_open(a, mine.release(), file_open, file_write, file_close);
}
