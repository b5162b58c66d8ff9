// Child processes joined to the library by two pipes, for external (de)compression programs.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "archive_read_private.h"

extern char **environ;

namespace {

// Pipe ends that happen to be 0, 1 or 2 would be clobbered when the child's standard input and
// output are put in place, so they are moved above them first.
bool move_above_stdio(int &fd) {
    if (fd > STDERR_FILENO) return true;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return false;
    close(fd);
    fd = moved;
    return true;
}

void close_all(int *fds, int count) {
    for (int i = 0; i < count; ++i)
        if (fds[i] >= 0) close(fds[i]);
}

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// The command runs under /bin/sh so that it may carry arguments, as in "gzip -dc".
pid_t __archive_create_child(const char *command, int *child_stdin, int *child_stdout) noexcept {
    // ends[0], ends[1]: the child's input pipe (read, write); ends[2], ends[3]: its output pipe.
    int ends[4] = {-1, -1, -1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    if (pipe2(ends + 2, O_CLOEXEC) != 0) {
        close_all(ends, 4);
        return -1;
    }
    for (int &fd : ends) {
        if (!move_above_stdio(fd)) {
            close_all(ends, 4);
            return -1;
        }
    }

    // Every pipe end is close-on-exec; only the two copies made here survive into the child.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        close_all(ends, 4);
        return -1;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        close_all(ends, 4);
        return -1;
    }
    // A caller that ignores SIGPIPE must not pass that on: the child should die quietly when the
    // library stops reading from it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    int rc = posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, ends[3], STDOUT_FILENO);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    if (rc == 0) {
        char shell[] = "/bin/sh", dash_c[] = "-c";
        char *argv[] = {shell, dash_c, const_cast<char *>(command), nullptr};
        rc = posix_spawn(&child, shell, &actions, &attributes, argv, environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);

    close(ends[0]);
    close(ends[3]);
    if (rc != 0 || !set_nonblocking(ends[1]) || !set_nonblocking(ends[2])) {
        close(ends[1]);
        close(ends[2]);
        if (rc == 0) {  // the child runs but cannot be driven: take it down
            int status;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        return -1;
    }
    *child_stdin = ends[1];
    *child_stdout = ends[2];
    return child;
}

void __archive_check_child(int in, int out) noexcept {
    pollfd fds[2];
    nfds_t count = 0;
    if (in != -1) fds[count++] = {in, POLLOUT, 0};
    if (out != -1) fds[count++] = {out, POLLIN, 0};
    if (count == 0) return;
    poll(fds, count, -1);  // an interruption just returns; callers retry their I/O
}

ssize_t __archive_child_write(int fd, const void *bytes, std::size_t length) noexcept {
    sigset_t pipe_only, pending, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // A SIGPIPE the caller already holds back is its own, and stays; only the one this write
    // raises is taken off again.
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t r;
    do {
        r = write(fd, bytes, length);
    } while (r < 0 && errno == EINTR);
    const int saved = errno;
    if (r < 0 && saved == EPIPE && !was_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return r;
}
