// Runs one of the built programs as a child for command-line tests: given argv[0], arguments,
// environment additions, standard input and working directory, it collects standard output,
// standard error and the exit status.
#ifndef KESTRUM_FE_RUN_PROGRAM_H_INCLUDED
#define KESTRUM_FE_RUN_PROGRAM_H_INCLUDED

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

struct run_result {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out, err;
};

struct run_options {
    std::vector<std::string> extra_env;  // "NAME=value"; LC_ALL=C unless one sets LC_ALL
    std::string input;                   // standard input; empty reads as /dev/null
    std::string cwd;                     // empty: the test's own
};

// Where the program named by environment variable program_var is: that variable, or else the
// program of that name (in lower case) beside $OSTREL, since the test runner may hand a test
// only the first of the variables the build sets.
inline std::string program_path(const char *program_var) {
    if (const char *path = std::getenv(program_var); path != nullptr) return path;
    const char *ostrel = std::getenv("OSTREL");
    if (ostrel == nullptr) return {};
    std::string path(ostrel);
    path.erase(path.find_last_of('/') + 1);
    for (const char *c = program_var; *c != '\0'; ++c)
        path += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    return path;
}

// Runs the program named by environment variable program_var (set by the build) without TAPE
// and the locale variables of the test's environment.
inline run_result run_program(const char *program_var, const std::string &argv0,
                              const std::vector<std::string> &args, const run_options &options) {
    const std::string program_storage = program_path(program_var);
    const char *program = program_storage.c_str();
    run_result result;
    if (program_storage.empty()) {
        ADD_FAILURE() << program_var << " is not set";
        return result;
    }

    std::vector<std::string> env_storage(options.extra_env);
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("TAPE=") || entry.starts_with("LC_") || entry.starts_with("LANG="))
            continue;
        env_storage.emplace_back(entry);
    }
    if (std::none_of(options.extra_env.begin(), options.extra_env.end(),
                     [](const std::string &v) { return v.starts_with("LC_ALL="); }))
        env_storage.emplace_back("LC_ALL=C");
    std::vector<char *> envp;
    for (std::string &s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_storage{argv0};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : argv_storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Input goes through an unlinked scratch file, so the child may read it at its own pace.
    int in_fd = -1;
    if (!options.input.empty()) {
        std::FILE *in = std::tmpfile();
        if (in == nullptr) {
            ADD_FAILURE() << "tmpfile: " << std::strerror(errno);
            return result;
        }
        std::fwrite(options.input.data(), 1, options.input.size(), in);
        std::fflush(in);
        in_fd = dup(fileno(in));
        std::fclose(in);
        lseek(in_fd, 0, SEEK_SET);
    }

    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
        posix_spawn_file_actions_addclose(&actions, in_fd);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    pid_t pid;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (in_fd >= 0) close(in_fd);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn " << program << ": " << std::strerror(spawned);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }

    // Drain both pipes together so that neither side can fill up and stall the child.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

inline run_result run_program(const char *program_var, const std::string &argv0,
                              const std::vector<std::string> &args,
                              const std::vector<std::string> &extra_env = {}) {
    return run_program(program_var, argv0, args, run_options{extra_env, {}, {}});
}

#endif
