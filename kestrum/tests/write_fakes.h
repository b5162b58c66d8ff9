// Test doubles for the write pipeline: a memory client that records every call (and may take less
// than it is offered) and a handle that releases itself.
#ifndef KESTRUM_TESTS_WRITE_FAKES_H_INCLUDED
#define KESTRUM_TESTS_WRITE_FAKES_H_INCLUDED

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "archive.h"
#include "archive_write_private.h"

namespace writefakes {

// Records every client call; a cap on the bytes taken per call imitates short writes.
struct memory_client {
    std::vector<std::size_t> write_sizes;
    std::string bytes;
    std::size_t max_per_call = 0;  // 0: take everything
    int open_result = ARCHIVE_OK;
    int opens = 0;
    int closes = 0;
};

inline int memory_open(struct archive *, void *data) {
    auto *c = static_cast<memory_client *>(data);
    ++c->opens;
    return c->open_result;
}

inline ssize_t memory_write(struct archive *, void *data, const void *buffer, std::size_t length) {
    auto *c = static_cast<memory_client *>(data);
    if (c->max_per_call != 0 && length > c->max_per_call) length = c->max_per_call;
    c->write_sizes.push_back(length);
    c->bytes.append(static_cast<const char *>(buffer), length);
    return static_cast<ssize_t>(length);
}

inline int memory_close(struct archive *, void *data) {
    ++static_cast<memory_client *>(data)->closes;
    return ARCHIVE_OK;
}

// A client that takes everything until its fail_at-th call, which fails as a full disk does.
struct failing_client {
    int calls = 0;
    int fail_at = 0;
};

inline ssize_t failing_write(struct archive *a, void *data, const void *, std::size_t length) {
    auto *c = static_cast<failing_client *>(data);
    if (++c->calls < c->fail_at) return static_cast<ssize_t>(length);
    archive_set_error(a, ENOSPC, "Write error");
    return -1;
}

struct handle {
    struct archive *a = archive_write_new();
    ~handle() { archive_write_finish(a); }
    archive_write *w() const { return reinterpret_cast<archive_write *>(a); }
};


}  // namespace writefakes

#endif
