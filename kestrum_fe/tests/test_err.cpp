#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "err.h"
#include "fe_test_support.h"

namespace {

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override { fenn_progname = "ostrel"; }
    void TearDown() override { fenn_progname = nullptr; }
};

TEST_F(Diagnostics, WarningShape) {
    {
        stderr_capture cap;
        fenn_warnc(0, "Skipping %s (%d)", "a/b", 3);
        EXPECT_EQ(cap.text(), "ostrel: Skipping a/b (3)\n");
    }
    {
        stderr_capture cap;
        fenn_warnc(2, "Couldn't open %s", "f");
        EXPECT_EQ(cap.text(), std::string("ostrel: Couldn't open f: ") + std::strerror(2) + "\n");
    }
    {
        // Programs set the name first thing; a message before that still comes out whole.
        fenn_progname = nullptr;
        stderr_capture cap;
        fenn_warnc(0, "early");
        EXPECT_EQ(cap.text(), "early\n");
    }
}

TEST_F(Diagnostics, ErrorEndsTheProgramWithItsStatus) {
    EXPECT_EXIT(fenn_errc(3, 0, "bad %s", "thing"), ::testing::ExitedWithCode(3),
                "^ostrel: bad thing\n$");
    EXPECT_EXIT(fenn_errc(1, 2, "Can't open %s", "x"), ::testing::ExitedWithCode(1),
                "^ostrel: Can't open x: No such file or directory\n$");
}

// Output lost on its way out is a failure the program must see, whether the write failed while
// printing or only when the rest was pushed out.
TEST_F(Diagnostics, StandardOutputThatCannotBeWrittenIsReported) {
    const auto write_to_full_device = [](std::size_t bytes) {
        if (std::freopen("/dev/full", "w", stdout) == nullptr) std::exit(9);
        for (std::size_t i = 0; i < bytes; ++i) std::fputc('x', stdout);
        std::exit(fenn_flush_stdout() ? 0 : 7);
    };
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    EXPECT_EXIT(write_to_full_device(10), ::testing::ExitedWithCode(7),
                "^ostrel: Write error on standard output: No space left on device\n$");
    EXPECT_EXIT(write_to_full_device(100000), ::testing::ExitedWithCode(7),
                "^ostrel: Write error on standard output: No space left on device\n$");
    EXPECT_EXIT(std::exit(fenn_flush_stdout() ? 0 : 7), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
