// A test that runs inside a scratch directory of its own: the walker and the create mode work
// on names relative to the working directory, which is given back afterwards.
#ifndef OSTREL_TESTS_SCRATCH_CWD_H_INCLUDED
#define OSTREL_TESTS_SCRATCH_CWD_H_INCLUDED

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_kit.h"

class scratch_cwd_test : public ::testing::Test {
protected:
    explicit scratch_cwd_test(const char *prefix) : scratch_(prefix) {}

    void SetUp() override {
        ASSERT_FALSE(base_.empty());
        ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);  // reachable by an unprivileged run too
        saved_cwd_ = ::open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(saved_cwd_, 0);
        ASSERT_EQ(::chdir(base_.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(::fchdir(saved_cwd_), 0);
        ::close(saved_cwd_);
    }

    test_kit::scratch_dir scratch_;  // removed after TearDown has left it
    std::string base_ = scratch_.path();
    int saved_cwd_ = -1;
};

#endif
