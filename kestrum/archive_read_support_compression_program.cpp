// Pipes the stream through an external program and delivers what the program writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"
#include "kestrum_support.h"

namespace {

constexpr std::size_t program_block_size = 65536;
constexpr std::string_view description_prefix = "Program: ";

struct program_bidder {
    kestrum::owned_string command;
    kestrum::owned_string signature;  // raw bytes; empty when the program claims any stream once
    // The command with its NUL, then the signature: one program filter per pair, so that the
    // same command can be offered for several signatures.
    kestrum::owned_string identity;
    bool used_once = false;
};

struct program_state {
    kestrum::owned_string description;
    pid_t child = -1;
    int child_stdin = -1;   // we write the upstream bytes here
    int child_stdout = -1;  // and read the program's output here
    bool waited = false;
    pid_t wait_result = 0;
    int wait_status = 0;
    bool outcome_reported = false;  // a failed exit was already told through a read
    std::array<unsigned char, program_block_size> block;
};

// Copies the parts into the string; false when memory runs out.
bool assign_bytes(archive_string *as, std::string_view first, std::string_view second = {}) {
    if (__archive_string_ensure(as, first.size() + second.size() + 1) == nullptr) return false;
    if (!first.empty()) std::memcpy(as->text, first.data(), first.size());
    if (!second.empty()) std::memcpy(as->text + first.size(), second.data(), second.size());
    as->length = first.size() + second.size();
    as->text[as->length] = '\0';
    return true;
}

int program_bidder_bid(archive_read_filter_bidder *bidder, archive_read_filter *upstream) {
    auto *d = static_cast<program_bidder *>(bidder->data);
    const std::size_t length = d->signature.length;
    if (length > 0) {
        ssize_t avail = 0;
        const void *p = __archive_read_filter_ahead(upstream, length, &avail);
        if (p == nullptr || std::memcmp(p, d->signature.text, length) != 0) return 0;
        return length > INT_MAX / 8 ? INT_MAX : static_cast<int>(length * 8);
    }
    // Without a signature the program is applied once, to the raw stream.
    if (d->used_once) return 0;
    d->used_once = true;
    return INT_MAX;
}

int program_bidder_init(archive_read_filter *self) {
    auto *d = static_cast<program_bidder *>(self->bidder->data);
    return __archive_read_program(self, d->command.text);
}

int program_bidder_free(archive_read_filter_bidder *bidder) {
    std::unique_ptr<program_bidder> d(static_cast<program_bidder *>(bidder->data));
    bidder->data = nullptr;
    return ARCHIVE_OK;
}

void close_pipe(int &fd) {
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

void set_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The child's input is closed: it sees the end of its input, and its output may block from now on.
void end_child_input(program_state *s) {
    close_pipe(s->child_stdin);
    if (s->child_stdout != -1) set_blocking(s->child_stdout);
}

// How the child ended: ARCHIVE_OK, or ARCHIVE_WARN for a failure. Kept, so asking again gives the
// same answer; the message is set only where the failure is handed out, and only once.
int child_outcome(const program_state *s) {
    if (!s->waited) return ARCHIVE_OK;
    if (s->wait_result < 0) return ARCHIVE_WARN;
    const int status = s->wait_status;
    // Killed by SIGPIPE: we stopped listening, which is no failure of the program.
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGPIPE ? ARCHIVE_OK : ARCHIVE_WARN;
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? ARCHIVE_OK : ARCHIVE_WARN;
    return ARCHIVE_WARN;
}

int report_child_outcome(archive_read_filter *self, program_state *s) {
    const int r = child_outcome(s);
    if (r == ARCHIVE_OK || s->outcome_reported) return r;
    s->outcome_reported = true;
    archive *a = &self->archive->archive;
    const int status = s->wait_status;
    if (s->wait_result < 0)
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Child process exited badly");
    else if (WIFSIGNALED(status))
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Child process exited with signal %d", WTERMSIG(status));
    else if (WIFEXITED(status))
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Child process exited with status %d", WEXITSTATUS(status));
    return r;
}

int stop_child(program_state *s) {
    close_pipe(s->child_stdin);
    close_pipe(s->child_stdout);
    if (s->child > 0) {
        int status = 0;
        pid_t r;
        do {
            r = waitpid(s->child, &status, 0);
        } while (r < 0 && errno == EINTR);
        s->wait_result = r;
        s->wait_status = status;
        s->waited = true;
        s->child = -1;
    }
    return child_outcome(s);
}

// Up to `length` bytes of the child's output, feeding it upstream bytes while it waits for them.
// 0 or ARCHIVE_WARN when its output ends (by how it exited, no message yet), -1 or an upstream
// status on failure.
ssize_t child_read(archive_read_filter *self, program_state *s, unsigned char *buf, std::size_t length) {
    archive *a = &self->archive->archive;
    for (;;) {
        ssize_t r;
        do {
            r = read(s->child_stdout, buf, length);
        } while (r < 0 && errno == EINTR);
        if (r > 0) return r;
        if (r == 0 || errno == EPIPE) return stop_child(s);
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            archive_set_error(a, errno, "Can't read from filter program");
            return -1;
        }
        if (s->child_stdin == -1) {
            __archive_check_child(-1, s->child_stdout);
            continue;
        }
        ssize_t avail = 0;
        const void *p = __archive_read_filter_ahead(self->upstream, 1, &avail);
        if (p == nullptr) {
            end_child_input(s);
            if (avail < 0) return avail;
            continue;
        }
        const ssize_t w = __archive_child_write(s->child_stdin, p, static_cast<std::size_t>(avail));
        if (w > 0) {
            __archive_read_filter_consume(self->upstream, w);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            __archive_check_child(s->child_stdin, s->child_stdout);
            continue;
        }
        if (w == 0 || errno == EPIPE) {  // the program wants no more input
            end_child_input(s);
            continue;
        }
        const int saved = errno;
        end_child_input(s);
        archive_set_error(a, saved, "Can't write to filter program");
        return -1;
    }
}

ssize_t program_filter_read(archive_read_filter *self, const void **block) {
    auto *s = static_cast<program_state *>(self->data);
    *block = nullptr;
    // Output over: how the program ended may have been held back behind its last output.
    if (s->child_stdout == -1) {
        if (stop_child(s) == ARCHIVE_OK) return 0;
        report_child_outcome(self, s);
        return ARCHIVE_FATAL;
    }

    std::size_t produced = 0;
    while (s->child_stdout != -1 && produced < program_block_size) {
        const ssize_t n = child_read(self, s, s->block.data() + produced, program_block_size - produced);
        if (n == 0) break;
        if (n == ARCHIVE_WARN) {
            if (produced > 0) break;  // the next call reports the exit
            report_child_outcome(self, s);
            return ARCHIVE_FATAL;
        }
        if (n < 0) return ARCHIVE_FATAL;
        produced += static_cast<std::size_t>(n);
    }
    return kestrum::hand_out(block, s->block.data(), produced);
}

int program_filter_close(archive_read_filter *self) {
    const auto s = kestrum::take_filter_state<program_state>(self);
    if (!s) return ARCHIVE_OK;
    stop_child(s.get());
    return report_child_outcome(self, s.get());
}

}  // namespace

int __archive_read_program(struct archive_read_filter *self, const char *command) noexcept {
    archive *a = &self->archive->archive;
    auto s = kestrum::make_nothrow<program_state>();
    if (!s || !assign_bytes(&s->description, description_prefix, command)) {
        archive_set_error(a, ENOMEM, "Can't allocate input data");
        return ARCHIVE_FATAL;
    }
    s->child = __archive_create_child(command, &s->child_stdin, &s->child_stdout);
    if (s->child == -1) {
        archive_set_error(a, EINVAL, "Can't initialise filter");
        return ARCHIVE_FATAL;
    }
    self->code = ARCHIVE_COMPRESSION_PROGRAM;
    self->name = s->description.text;
    return kestrum::install_filter(self, std::move(s), program_filter_read, program_filter_close);
}

extern "C" int archive_read_support_compression_program(struct archive *a, const char *command) noexcept {
    return archive_read_support_compression_program_signature(a, command, nullptr, 0);
}

extern "C" int archive_read_support_compression_program_signature(struct archive *_a, const char *command,
                                                                  const void *signature,
                                                                  size_t signature_length) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW,
                        "archive_read_support_compression_program_signature");
    if (command == nullptr) {
        archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER, "No program given for the program filter");
        return ARCHIVE_FATAL;
    }
    auto d = kestrum::make_nothrow<program_bidder>();
    const std::string_view sig(static_cast<const char *>(signature), signature != nullptr ? signature_length : 0);
    const std::string_view program(command, std::strlen(command) + 1);
    if (!d || !assign_bytes(&d->command, command) || (!sig.empty() && !assign_bytes(&d->signature, sig)) ||
        !assign_bytes(&d->identity, program, sig)) {
        archive_set_error(_a, ENOMEM, "Can't allocate memory for the program filter");
        return ARCHIVE_FATAL;
    }
    const int registered = __archive_read_register_bidder(
        reinterpret_cast<archive_read *>(_a),
        {.data = d.get(), .identity = std::string_view(d->identity.text, d->identity.length),
         .bid = program_bidder_bid, .init = program_bidder_init, .free = program_bidder_free});
    return kestrum::keep_if_registered(d, registered);  // a slot that took it frees it at close
}
