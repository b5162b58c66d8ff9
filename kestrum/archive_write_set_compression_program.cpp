// The program compressor: the archive is piped through an external command whose output goes
// to the client as it arrives, neither blocked nor padded.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

constexpr char description_prefix[] = "Program: ";

// Both strings come from join, which uses malloc, so they are released with free. The handle takes
// the whole object over in archive_write_set_compression_program, and init only borrows from it.
struct program_config : kestrum::compressor_config {
    std::unique_ptr<char, kestrum::free_deleter> command;
    // Lives as long as the handle, so the compression name stays readable after close.
    std::unique_ptr<char, kestrum::free_deleter> description;
};

// A descriptor of -1 means closed or never opened. Code that closes one early goes through
// close_fd, which restores the -1, so the destructor does not close the same number twice.
struct program_state {
    pid_t child = -1;
    int child_stdin = -1;
    int child_stdout = -1;
    kestrum::byte_buffer buffer;
    std::size_t buffer_size = 0;
    // Bytes at the front of the buffer that the client has not been given yet. Each successful
    // read is followed by pass_output, so this is back to 0 before the next read.
    std::size_t buffer_count = 0;

    ~program_state() {
        if (child_stdin >= 0) close(child_stdin);
        if (child_stdout >= 0) close(child_stdout);
    }
};

// Used once only one of the two pipes still matters: with nothing to alternate with, a call that
// sleeps is better than a busy retry. A descriptor of -1 is ignored, so callers need not check
// whether that end is already closed.
void set_blocking(int fd) noexcept {
    if (fd < 0) return;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void close_fd(int &fd) noexcept {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Hands what the child produced so far to the client; -1 when the client fails.
int pass_output(archive_write *a, program_state &s) noexcept {
    if (s.buffer_count == 0) return 0;
    const int ret = __archive_write_client_all(a, s.buffer.get(), s.buffer_count);
    // Reset even when the client failed. The next read then has the full buffer to fill; a read of
    // zero bytes would return 0 and look like the end of the child's output.
    s.buffer_count = 0;
    return ret == ARCHIVE_OK ? 0 : -1;
}

// Gives bytes to the child without ever blocking while its output is full, so a child that
// writes much before it reads cannot deadlock us.  Returns the count taken, 0 when the child
// closed its input, -1 on failure.
ssize_t child_write(archive_write *a, program_state &s, const unsigned char *bytes, std::size_t length) noexcept {
    // An empty piece is refused because a return of 0 already means that the child closed its
    // input.
    if (length == 0 || s.child_stdin == -1) return -1;
    for (;;) {
        const ssize_t written = __archive_child_write(s.child_stdin, bytes, length);
        // The count may be less than length; the caller advances by it and calls again.
        if (written > 0) return written;
        if (written == 0) {
            close_fd(s.child_stdin);
            set_blocking(s.child_stdout);
            return 0;
        }
        // Only a full pipe goes on to the code below, which drains the child's output to let it
        // read again. Other errors end the write.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;

        // The child's output has ended, so there is nothing left to drain and the write may block.
        if (s.child_stdout == -1) {
            set_blocking(s.child_stdin);
            __archive_check_child(s.child_stdin, -1);
            continue;
        }
        ssize_t got;
        do got = read(s.child_stdout, s.buffer.get() + s.buffer_count, s.buffer_size - s.buffer_count);
        while (got < 0 && errno == EINTR);
        // The end of the output is not a failure here, since the child may still be reading. Its
        // exit status is judged in the finish.
        if (got == 0 || (got < 0 && errno == EPIPE)) {
            close_fd(s.child_stdout);
            set_blocking(s.child_stdin);
            continue;
        }
        // Neither pipe can move at the moment: the input is full and the output is empty. The
        // write is tried again afterwards.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            __archive_check_child(s.child_stdin, s.child_stdout);
            continue;
        }
        if (got < 0) return -1;
        s.buffer_count += static_cast<std::size_t>(got);
        // Once the output is passed on, the loop goes back to the write, as draining may have let
        // the child read more.
        if (pass_output(a, s) != 0) return -1;
    }
}

int archive_compressor_program_write(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    if (__archive_write_check_client(a) != ARCHIVE_OK) return ARCHIVE_FATAL;
    program_state &s = *kestrum::compressor_state_of<program_state>(a);
    auto *bytes = static_cast<const unsigned char *>(buffer);
    std::size_t remaining = length;
    while (remaining > 0) {
        const ssize_t taken = child_write(a, s, bytes, remaining);
        // Zero fails as well: the child closed its input while archive bytes were still left to
        // deliver.
        if (taken <= 0) {
            // The client's own failure has its message already.
            if (a->output_failed) return ARCHIVE_FATAL;
            archive_set_error(&a->archive, EIO, "Can't write to filter");
            return ARCHIVE_FATAL;
        }
        bytes += taken;
        remaining -= static_cast<std::size_t>(taken);
    }
    // Advanced by the full length only after the child took every byte; a failed write leaves the
    // position as it was.
    a->archive.uncompressed_position += static_cast<std::int64_t>(length);
    return ARCHIVE_OK;
}

// The child's end of input is the end of the archive: collect the rest of its output, then
// its exit status, which decides whether the archive is good.
int archive_compressor_program_finish(struct archive_write *a) noexcept {
    // Taking the state moves ownership here, so each return below frees the buffer and closes any
    // descriptor still open.
    const auto state = kestrum::take_compressor_state<program_state>(a);
    if (!state) return ARCHIVE_OK;
    program_state &s = *state;

    int ret = __archive_write_check_client(a);
    // This must come before the read loop. A child that reads until end of input would otherwise
    // keep waiting for more, and the loop would wait for output that never ends.
    close_fd(s.child_stdin);
    set_blocking(s.child_stdout);
    while (ret == ARCHIVE_OK && s.child_stdout != -1) {
        ssize_t got;
        do got = read(s.child_stdout, s.buffer.get() + s.buffer_count, s.buffer_size - s.buffer_count);
        while (got < 0 && errno == EINTR);
        if (got == 0 || (got < 0 && errno == EPIPE)) break;
        if (got < 0) {
            archive_set_error(&a->archive, errno, "Read from filter failed unexpectedly.");
            ret = ARCHIVE_FATAL;
            break;
        }
        s.buffer_count += static_cast<std::size_t>(got);
        if (pass_output(a, s) != 0) ret = ARCHIVE_FATAL;
    }
    // Closed before waiting: if the loop stopped early, a child still writing gets a broken pipe
    // instead of sleeping on a full one while waitpid waits for it.
    close_fd(s.child_stdout);

    // Done after a failure too, so that the child does not stay behind as a zombie.
    if (s.child > 0) {
        int status = 0;
        pid_t waited;
        do waited = waitpid(s.child, &status, 0);
        while (waited < 0 && errno == EINTR);
        s.child = -1;
        // A status we could not collect cannot vouch for the output either.
        if (waited < 0 || status != 0) {
            // A nonzero status covers both an error exit and death by a signal. An earlier failure
            // keeps its own message.
            if (ret == ARCHIVE_OK) archive_set_error(&a->archive, EIO, "Filter exited with failure.");
            ret = ARCHIVE_FATAL;
        }
    }
    return ret;
}

int archive_compressor_program_init(struct archive_write *a) noexcept {
    const int opened = __archive_write_open_client(a);
    if (opened != ARCHIVE_OK) return opened;
    auto *config = kestrum::compressor_config_of<program_config>(a);
    auto state = kestrum::make_compressor_state<program_state>(a);
    if (!state) return ARCHIVE_FATAL;
    a->archive.compression_code = ARCHIVE_COMPRESSION_PROGRAM;
    // The name points into the config rather than to a copy, so the config has to outlive this
    // state.
    a->archive.compression_name = config->description.get();

    if (__archive_write_output_buffer(a, &state->buffer, &state->buffer_size) != ARCHIVE_OK) return ARCHIVE_FATAL;
    state->child = __archive_create_child(config->command.get(), &state->child_stdin, &state->child_stdout);
    if (state->child == -1) {
        archive_set_error(&a->archive, EINVAL, "Can't initialise filter");
        return ARCHIVE_FATAL;
    }
    // Ownership passes to the handle only once the child has started; the earlier returns let the
    // local owner clean up.
    a->compressor_data = state.release();
    a->compressor_write = archive_compressor_program_write;
    a->compressor_finish = archive_compressor_program_finish;
    return ARCHIVE_OK;
}

// Returns a malloc'd string, or null when out of memory. Joining "Program: " and "cat" allocates 9
// + 3 + 1 = 13 bytes, and the second copy takes 4 bytes to bring the terminator along. An empty
// second string makes a plain copy.
char *join(const char *first, const char *second) noexcept {
    const std::size_t n1 = std::strlen(first), n2 = std::strlen(second);
    auto *joined = static_cast<char *>(std::malloc(n1 + n2 + 1));
    if (joined == nullptr) return nullptr;
    std::memcpy(joined, first, n1);
    std::memcpy(joined + n1, second, n2 + 1);
    return joined;
}

}  // namespace

int archive_write_set_compression_program(struct archive *_a, const char *command) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_compression_program");
    archive_write *a = reinterpret_cast<archive_write *>(_a);
    // The previous choice is dropped first, and a failed allocation below does not bring it back.
    __archive_write_reset_compressor(a);
    if (command == nullptr) command = "";
    auto config = kestrum::make_nothrow<program_config>();
    if (config) {
        config->command.reset(join(command, ""));
        config->description.reset(join(description_prefix, command));
    }
    // One check covers all three allocations; on failure the local owner frees whatever was
    // obtained.
    if (!config || !config->command || !config->description) {
        archive_set_error(_a, ENOMEM, "Out of memory");
        return ARCHIVE_FATAL;
    }
    kestrum::set_compressor_config(a, config.release());
    // Only init is installed here. It sets the write and finish functions itself once the child is
    // running, so a command that cannot be started is reported at open, not by this call.
    a->compressor_init = archive_compressor_program_init;
    return ARCHIVE_OK;
}
