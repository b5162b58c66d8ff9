// Interactive questions: where they are written, where the answer comes from, and how a yes/no
// answer is judged.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "prompt.h"

namespace {

// fenn_yes reads the answer from descriptor 2; a socket pair stands in for the terminal.
int ask_with_answer(const std::string &answer, std::string *question) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    const int saved = dup(2);
    dup2(sv[0], 2);
    if (!answer.empty()) {
        EXPECT_EQ(write(sv[1], answer.data(), answer.size()),
                  static_cast<ssize_t>(answer.size()));
    }
    shutdown(sv[1], SHUT_WR);
    const int r = fenn_yes("extract '%s'", "f");
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(sv[0]);
    char buf[128];
    const ssize_t n = read(sv[1], buf, sizeof(buf));
    close(sv[1]);
    *question = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    return r;
}

TEST(Yes, FirstNonBlankDecides) {
    const std::pair<std::string, int> answers[] = {
        {"  yes\n", 1}, {"Y\n", 1}, {"\n", 0}, {"", 0}, {"  \t\n", 0}, {"no\n", 0}, {"ja\n", 0},
    };
    for (const auto &[answer, want] : answers) {
        SCOPED_TRACE(answer);
        std::string question;
        EXPECT_EQ(ask_with_answer(answer, &question), want);
        EXPECT_EQ(question, "extract 'f' (y/N)? ");
    }
}

TEST(Ask, OneReadIntoTheAnswer) {
    struct ask_case {
        std::string typed;
        std::size_t room;
        std::ptrdiff_t want_result;
        std::string want_answer;
    };
    const ask_case cases[] = {
        {"new name\n", 64, 9, "new name\n"},
        {"\n", 64, 1, "\n"},
        {"", 64, 0, ""},                     // end of input
        {"abcdefgh\n", 5, 4, "abcd"},        // never more than the room less the terminator
    };
    for (const ask_case &c : cases) {
        SCOPED_TRACE(c.typed);
        int answer_pipe[2];
        ASSERT_EQ(pipe(answer_pipe), 0);
        ASSERT_EQ(write(answer_pipe[1], c.typed.data(), c.typed.size()),
                  static_cast<ssize_t>(c.typed.size()));
        close(answer_pipe[1]);
        char *question = nullptr;
        std::size_t question_size = 0;
        FILE *out = open_memstream(&question, &question_size);
        ASSERT_NE(out, nullptr);
        std::string answer(c.room, 'x');
        const std::ptrdiff_t got =
            fenn_ask(out, answer_pipe[0], std::span<char>(answer.data(), answer.size()),
                     "%s (Enter/./(new name))? ", "a/b");
        std::fclose(out);
        close(answer_pipe[0]);
        EXPECT_EQ(std::string(question, question_size), "a/b (Enter/./(new name))? ");
        std::free(question);
        EXPECT_EQ(got, c.want_result);
        EXPECT_STREQ(answer.c_str(), c.want_answer.c_str());
    }
}

TEST(Ask, ReadErrorLeavesAnEmptyAnswer) {
    char answer[8] = "junk";
    FILE *out = std::fopen("/dev/null", "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(fenn_ask(out, -1, answer, "?"), -1);
    std::fclose(out);
    EXPECT_STREQ(answer, "");
}

// Runs fenn_ask_terminal in a child of its own session; with a pseudo-terminal the child makes
// it its controlling terminal.  Returns what the child's answer was and what it asked.
struct terminal_result {
    std::ptrdiff_t got = -100;
    std::string answer;
    std::string question;
};

terminal_result ask_in_new_session(bool with_terminal, const std::string &typed) {
    terminal_result result;
    int master = -1;
    std::string slave_name;
    if (with_terminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
        slave_name = ptsname(master);
    }
    // Reading the master while no descriptor of the slave is open fails with EIO; until the child
    // has opened its own, this one keeps the reads below waiting for the question.
    const int parent_slave = with_terminal ? open(slave_name.c_str(), O_RDWR | O_NOCTTY) : -1;
    if (with_terminal) {
        EXPECT_GE(parent_slave, 0);
    }
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        if (parent_slave >= 0) close(parent_slave);
        setsid();
        if (with_terminal) {
            const int slave = open(slave_name.c_str(), O_RDWR);
            if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(2);
            struct termios mode {};
            tcgetattr(slave, &mode);
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // the parent reads back only the question
            tcsetattr(slave, TCSANOW, &mode);
            close(slave);
        }
        char answer[64];
        const std::ptrdiff_t got = fenn_ask_terminal(answer, "%s? ", "rename a");
        const std::string line = std::to_string(got) + " " + (got > 0 ? answer : "");
        if (write(report[1], line.data(), line.size()) < 0) _exit(3);
        _exit(0);
    }
    close(report[1]);
    if (with_terminal) {
        // Wait for the question, then type the answer.
        char buf[256];
        while (result.question.find("? ") == std::string::npos) {
            const ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0) break;
            result.question.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
    std::string line;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof(buf))) > 0;)
        line.append(buf, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (parent_slave >= 0) close(parent_slave);
    if (master >= 0) close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return result;
    result.got = std::stol(line.substr(0, space));
    result.answer = line.substr(space + 1);
    return result;
}

TEST(AskTerminal, QuestionAndAnswerOnTheControllingTerminal) {
    const terminal_result r = ask_in_new_session(true, "b\n");
    EXPECT_EQ(r.question, "rename a? ");
    EXPECT_EQ(r.got, 2);
    EXPECT_EQ(r.answer, "b\n");
}

TEST(AskTerminal, NoTerminalIsToldApart) {
    const terminal_result r = ask_in_new_session(false, "");
    EXPECT_EQ(r.got, fenn_no_terminal);
}

}  // namespace
