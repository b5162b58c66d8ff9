// Helpers shared by the front-end support tests: stderr capture, and the test kit's scratch
// directories.
#ifndef KESTRUM_FE_TEST_SUPPORT_H_INCLUDED
#define KESTRUM_FE_TEST_SUPPORT_H_INCLUDED

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "test_kit.h"

// Redirects descriptor 2 into a scratch file until text() is called.
class stderr_capture {
public:
    stderr_capture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    ~stderr_capture() { restore(); }

    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::FILE *file_ = nullptr;
    int saved_ = -1;
};

#endif
