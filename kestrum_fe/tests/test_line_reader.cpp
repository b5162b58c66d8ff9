/*
 * Feeds the line reader scratch files, standard input and unreadable paths, and compares what it
 * yields with the names expected. The tests that read names go through read_all, which opens a
 * reader, drains it to the end and frees it, so a case is only file content, a separator mode and
 * the wanted list. Reader failures end the process, so they run as exit tests that match both
 * status and message.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "err.h"
#include "fe_test_support.h"
#include "line_reader.h"

using namespace std::string_literals;

namespace {

std::vector<std::string> read_all(const std::string &path, int null_separated) {
    // The struct keyword is needed here: the function of the same name hides the type.
    struct fenn_line_reader *lr = fenn_line_reader(path.c_str(), null_separated);
    std::vector<std::string> names;
    while (const char *name = fenn_line_reader_next(lr)) names.emplace_back(name);
    // The end stays the end.
    EXPECT_EQ(fenn_line_reader_next(lr), nullptr);
    fenn_line_reader_free(lr);
    return names;
}

struct reader_case {
    std::string input;
    int null_separated;
    std::vector<std::string> want;
};

TEST(LineReader, SplitsNames) {
    test_kit::scratch_dir dir("kestrum_fe");
    // The s suffix keeps embedded NULs: "a\0\0b\0"s is five bytes, where a plain literal converted
    // to std::string would stop at "a".
    const reader_case cases[] = {
        {"a\n\n\nb", 0, {"a", "b"}},        // blank lines vanish; last line needs no end
        {"a\r\nb\r\n", 0, {"a", "b"}},      // CR LF gives no empty names
        {"a\rb", 0, {"a", "b"}},
        {"\n\r\n\n", 0, {}},
        {"", 0, {}},
        {" spaced name \n", 0, {" spaced name "}},
        {"a\0\0b\0"s, 1, {"a", "", "b"}},   // NUL mode keeps empty names
        {"a\nb\0c"s, 1, {"a\nb", "c"}},     // line ends are ordinary there
        {"\0"s, 1, {""}},
        {"", 1, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read_all(dir.new_file(c.input), c.null_separated), c.want)
            << "input of " << c.input.size() << " bytes, null " << c.null_separated;
}

TEST(LineReader, LinesAroundAndBeyondTheBufferSize) {
    test_kit::scratch_dir dir("kestrum_fe");
    // The buffer starts at 8192 bytes, one of which is kept for the terminator.
    for (std::size_t len : {8190u, 8191u, 8192u, 8193u, 20000u, 70000u}) {
        const std::string long_line(len, 'x');
        EXPECT_EQ(read_all(dir.new_file(long_line), 0), std::vector<std::string>{long_line})
            << len;
        EXPECT_EQ(read_all(dir.new_file("ab\n" + long_line + "\ncd\n"), 0),
                  (std::vector<std::string>{"ab", long_line, "cd"}))
            << len;
    }
    // Many short lines: partial lines straddle every refill.
    std::string input;
    std::vector<std::string> want;
    // The product modulo 100003 varies the name lengths, as in name-0, name-7919 and, for i = 13,
    // name-2944, so line ends drift against the buffer's edge.
    for (int i = 0; i < 5000; ++i) {
        want.push_back("name-" + std::to_string(i * 7919 % 100003));
        input += want.back() + (i % 3 == 0 ? "\r\n" : "\n");
    }
    EXPECT_EQ(read_all(dir.new_file(input), 0), want);
}

TEST(LineReader, StandardInputIsReadAndLeftOpen) {
    test_kit::scratch_dir dir("kestrum_fe");
    const std::string path = dir.new_file("one\ntwo");
    const int saved = dup(0);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dup2(fd, 0);
    close(fd);
    // End-of-file and error flags stick to stdin, not to the descriptor, so they are cleared at
    // each swap.
    clearerr(stdin);
    EXPECT_EQ(read_all("-", 0), (std::vector<std::string>{"one", "two"}));
    EXPECT_NE(fcntl(0, F_GETFD), -1);  // not closed behind the caller's back
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

TEST(LineReader, FailuresAreFatal) {
    fenn_progname = "pumet";
    EXPECT_EXIT(fenn_line_reader("/nonexistent/list", 0), ::testing::ExitedWithCode(1),
                "^pumet: Couldn't open /nonexistent/list: No such file or directory\n$");
    // A directory opens for reading but fails on the first read, which reaches the read error and
    // not the open error.
    const std::string dir = ::testing::TempDir();
    EXPECT_EXIT(read_all(dir, 0), ::testing::ExitedWithCode(1),
                "^pumet: Can't read " + dir + ": Is a directory\n$");
    fenn_progname = nullptr;
}

}  // namespace
