// Test doubles for the read pipeline: a memory client with a chosen block size and an optional
// skipper, and a format reader that delivers one member as a script of (offset, bytes) blocks.
#ifndef KESTRUM_TESTS_READ_FAKES_H_INCLUDED
#define KESTRUM_TESTS_READ_FAKES_H_INCLUDED

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_read_private.h"

namespace readfakes {

struct memory_source {
    std::string bytes;
    std::size_t block = 4;            // bytes per read, the last one may be shorter
    bool skippable = false;           // install a skipper
    std::int64_t max_skip = INT64_MAX;  // the skipper moves at most this much per call
    std::size_t pos = 0;
    int reads = 0;
    int skip_calls = 0;
    int closes = 0;
    bool fail_reads = false;          // every read reports an error
};

inline ssize_t memory_read(struct archive *a, void *data, const void **block) {
    auto *s = static_cast<memory_source *>(data);
    ++s->reads;
    if (s->fail_reads) {
        archive_set_error(a, EIO, "memory read failed");
        return -1;
    }
    const std::size_t n = std::min(s->block, s->bytes.size() - s->pos);
    *block = s->bytes.data() + s->pos;
    s->pos += n;
    return static_cast<ssize_t>(n);
}

inline std::int64_t memory_skip(struct archive *, void *data, std::int64_t request) {
    auto *s = static_cast<memory_source *>(data);
    ++s->skip_calls;
    const auto left = static_cast<std::int64_t>(s->bytes.size() - s->pos);
    const std::int64_t n = std::min({request, left, s->max_skip});
    s->pos += static_cast<std::size_t>(n);
    return n;
}

inline int memory_close(struct archive *, void *data) {
    ++static_cast<memory_source *>(data)->closes;
    return ARCHIVE_OK;
}

inline int open_memory(struct archive *a, memory_source &s) {
    return archive_read_open2(a, &s, nullptr, memory_read, s.skippable ? memory_skip : nullptr,
                              memory_close);
}

inline archive_read *as_read(struct archive *a) { return reinterpret_cast<archive_read *>(a); }

// One member whose data arrives as these blocks, then ARCHIVE_EOF with `end` as offset.
struct scripted_member {
    std::vector<std::pair<std::int64_t, std::string>> blocks;
    std::int64_t end = 0;
    std::size_t next = 0;
    bool header_done = false;
};

inline int scripted_bid(struct archive_read *) { return 1; }

inline int scripted_read_header(struct archive_read *a, struct archive_entry *entry) {
    auto *m = static_cast<scripted_member *>(a->format->data);
    if (m->header_done) return ARCHIVE_EOF;
    m->header_done = true;
    archive_entry_set_pathname(entry, "member");
    archive_entry_set_size(entry, m->end);
    a->archive.format_name = "scripted";
    return ARCHIVE_OK;
}

inline int scripted_read_data(struct archive_read *a, const void **block, std::size_t *size,
                              std::int64_t *offset) {
    auto *m = static_cast<scripted_member *>(a->format->data);
    if (m->next == m->blocks.size()) {
        *block = nullptr;
        *size = 0;
        *offset = m->end;
        return ARCHIVE_EOF;
    }
    const auto &b = m->blocks[m->next++];
    *block = b.second.data();
    *size = b.second.size();
    *offset = b.first;
    return ARCHIVE_OK;
}

inline int register_scripted(struct archive *a, scripted_member &m) {
    return __archive_read_register_format(as_read(a), {.data = &m,
                                                       .name = "scripted",
                                                       .bid = scripted_bid,
                                                       .read_header = scripted_read_header,
                                                       .read_data = scripted_read_data});
}

inline ssize_t no_input(struct archive *, void *, const void **block) {
    *block = nullptr;
    return 0;
}

// A new handle positioned at the scripted member's data; the caller finishes it.
inline struct archive *open_scripted(scripted_member &m) {
    struct archive *a = archive_read_new();
    archive_entry *entry = nullptr;
    if (register_scripted(a, m) != ARCHIVE_OK ||
        archive_read_open(a, nullptr, nullptr, no_input, nullptr) != ARCHIVE_OK ||
        archive_read_next_header(a, &entry) != ARCHIVE_OK) {
        archive_read_finish(a);
        return nullptr;
    }
    return a;
}

}  // namespace readfakes

#endif
