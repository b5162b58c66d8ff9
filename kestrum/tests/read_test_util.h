// Reading an archive held in memory through one registered reader and recording everything it
// reports (entries, data blocks, statuses, messages), for the tests of every format reader. A
// reader's test file adds one line:
//   read_log read_memory(const std::string &b, std::size_t bs = 10240) {
//       return read_test::read_memory(archive_read_support_format_cpio, b, bs); }
#ifndef KESTRUM_TESTS_READ_TEST_UTIL_H_INCLUDED
#define KESTRUM_TESTS_READ_TEST_UTIL_H_INCLUDED

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read_fakes.h"

namespace read_test {

// What registers the reader (or filter) under test: archive_read_support_format_tar and the like.
using register_fn = int (*)(struct archive *);

using namespace std::string_literals;

struct block_seen {
    std::int64_t offset;
    std::string bytes;
};

struct entry_seen {
    int status = 0;
    std::string message;
    std::string path, hardlink, symlink, uname, gname;
    bool has_hardlink = false, has_symlink = false;
    std::int64_t size = 0;
    unsigned type = 0, mode = 0;
    std::int64_t uid = 0, gid = 0;
    std::int64_t mtime = 0;
    long mtime_ns = 0;
    std::int64_t atime = 0, ctime = 0;
    bool atime_set = false, ctime_set = false;
    std::int64_t ino = 0, dev = 0;
    std::int64_t rdevmajor = 0, rdevminor = 0, rdev = 0;
    unsigned nlink = 0;
    std::int64_t birthtime = 0;
    bool birthtime_set = false;
    std::vector<block_seen> blocks;
    int data_status = 0;
    std::string data_message;
    std::int64_t end_offset = -1;  // offset reported with ARCHIVE_EOF

    // The entry's bytes with holes as zeros (only for small entries).
    std::string flat() const {
        std::string out;
        for (const auto &b : blocks) {
            if (out.size() < static_cast<std::size_t>(b.offset)) out.resize(static_cast<std::size_t>(b.offset), '\0');
            out.replace(static_cast<std::size_t>(b.offset), b.bytes.size(), b.bytes);
        }
        if (end_offset > 0 && out.size() < static_cast<std::size_t>(end_offset))
            out.resize(static_cast<std::size_t>(end_offset), '\0');
        return out;
    }
};

struct read_log {
    std::vector<entry_seen> entries;
    std::vector<int> header_statuses;  // every next_header result, in order
    int final_status = 0;              // the result that ended the walk
    std::string final_message;
    std::string format_name;
    int format_code = 0;
};

inline const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

inline entry_seen describe(struct archive_entry *e) {
    entry_seen s;
    s.path = text_or_empty(archive_entry_pathname(e));
    s.has_hardlink = archive_entry_hardlink(e) != nullptr;
    s.hardlink = text_or_empty(archive_entry_hardlink(e));
    s.has_symlink = archive_entry_symlink(e) != nullptr;
    s.symlink = text_or_empty(archive_entry_symlink(e));
    s.uname = text_or_empty(archive_entry_uname(e));
    s.gname = text_or_empty(archive_entry_gname(e));
    s.size = archive_entry_size(e);
    s.type = archive_entry_filetype(e);
    s.mode = archive_entry_mode(e);
    s.uid = archive_entry_uid(e);
    s.gid = archive_entry_gid(e);
    s.mtime = archive_entry_mtime(e);
    s.mtime_ns = archive_entry_mtime_nsec(e);
    s.atime = archive_entry_atime(e);
    s.ctime = archive_entry_ctime(e);
    s.atime_set = archive_entry_atime_is_set(e) != 0;
    s.ctime_set = archive_entry_ctime_is_set(e) != 0;
    s.ino = archive_entry_ino(e);
    s.dev = static_cast<std::int64_t>(archive_entry_dev(e));
    s.rdevmajor = static_cast<std::int64_t>(archive_entry_rdevmajor(e));
    s.rdevminor = static_cast<std::int64_t>(archive_entry_rdevminor(e));
    s.rdev = static_cast<std::int64_t>(archive_entry_rdev(e));
    s.nlink = archive_entry_nlink(e);
    s.birthtime = archive_entry_birthtime(e);
    s.birthtime_set = archive_entry_birthtime_is_set(e) != 0;
    return s;
}

// Reads every block of the current entry's data; stops at the first non-OK result.
inline void read_blocks(struct archive *a, entry_seen *s, bool keep_bytes = true) {
    for (int guard = 0; guard < 1000000; ++guard) {
        const void *buf = nullptr;
        std::size_t size = 0;
        std::int64_t offset = 0;
        const int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) {
            s->data_status = r;
            s->end_offset = offset;
            return;
        }
        if (r != ARCHIVE_OK) {
            s->data_status = r;
            s->data_message = archive_error_string(a);
            return;
        }
        if (keep_bytes) s->blocks.push_back({offset, std::string(static_cast<const char *>(buf), size)});
        else s->blocks.push_back({offset, std::string()});
    }
    s->data_status = -9999;  // never ended: the reader loops
}

// Walks a whole archive the way a lister would, giving up after a bounded number of calls
// so that a reader that loops shows as a failure instead of a hang.
inline read_log walk(struct archive *a) {
    read_log log;
    for (int guard = 0; guard < 100000; ++guard) {
        struct archive_entry *e = nullptr;
        const int r = archive_read_next_header(a, &e);
        log.header_statuses.push_back(r);
        if (r == ARCHIVE_RETRY) continue;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            log.final_status = r;
            log.final_message = r == ARCHIVE_EOF ? "" : text_or_empty(archive_error_string(a));
            break;
        }
        entry_seen s = describe(e);
        s.status = r;
        if (r == ARCHIVE_WARN) s.message = text_or_empty(archive_error_string(a));
        read_blocks(a, &s);
        const bool fatal = s.data_status == ARCHIVE_FATAL;
        log.entries.push_back(std::move(s));
        if (fatal) {
            log.final_status = ARCHIVE_FATAL;
            log.final_message = log.entries.back().data_message;
            break;
        }
    }
    log.format_name = text_or_empty(archive_format_name(a));
    log.format_code = archive_format(a);
    return log;
}

// The data of an entry as runs of contiguous bytes: clients that cut the input differently
// hand out differently cut blocks, and holes stay holes without being filled in.
inline std::vector<block_seen> data_runs(const entry_seen &e) {
    std::vector<block_seen> runs;
    for (const auto &b : e.blocks) {
        if (b.bytes.empty()) continue;
        if (!runs.empty() && runs.back().offset + static_cast<std::int64_t>(runs.back().bytes.size()) == b.offset)
            runs.back().bytes += b.bytes;
        else
            runs.push_back(b);
    }
    return runs;
}

// Walks `bytes` through a fresh handle with every function in `regs` registered, opened by
// `open`; what fails before the walk is the log's final status and message.
template <class Open>
read_log read_with(std::initializer_list<register_fn> regs, Open open) {
    struct archive *a = archive_read_new();
    read_log log;
    for (const register_fn reg : regs) {
        if (reg(a) < ARCHIVE_WARN) {
            log.final_status = ARCHIVE_FATAL;
            log.final_message = "registration failed: "s + text_or_empty(archive_error_string(a));
            archive_read_finish(a);
            return log;
        }
    }
    if (open(a) != ARCHIVE_OK) {
        log.final_status = ARCHIVE_FATAL;
        log.final_message = text_or_empty(archive_error_string(a));
    } else {
        log = walk(a);
    }
    archive_read_finish(a);
    return log;
}

// The same bytes read from a file, through the file client with its large reads and seeks,
// must give what the memory client gave: the entries, their data and every status. What is
// compared is the clients, so the file's offer of reading at any offset is withdrawn: a reader
// that would consult an index at the end reads the stream in order, as from memory.
inline void expect_same_from_file(std::initializer_list<register_fn> regs, const std::string &bytes,
                                  const read_log &from_memory) {
    const int fd = ::memfd_create("read_test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    const read_log from_file =
        read_with(regs, [&](struct archive *a) {
            const int r = archive_read_open_filename(a, name.c_str(), 10240);
            readfakes::as_read(a)->random_access_fd = -1;
            return r;
        });
    ::close(fd);
    EXPECT_EQ(from_file.header_statuses, from_memory.header_statuses);
    EXPECT_EQ(from_file.final_status, from_memory.final_status);
    ASSERT_EQ(from_file.entries.size(), from_memory.entries.size());
    for (std::size_t i = 0; i < from_file.entries.size(); ++i) {
        const entry_seen &f = from_file.entries[i], &m = from_memory.entries[i];
        EXPECT_EQ(f.path, m.path) << "entry " << i;
        EXPECT_EQ(f.size, m.size) << m.path;
        EXPECT_EQ(f.type, m.type) << m.path;
        EXPECT_EQ(f.mode, m.mode) << m.path;
        EXPECT_EQ(f.status, m.status) << m.path;
        EXPECT_EQ(f.data_status, m.data_status) << m.path;
        EXPECT_EQ(f.end_offset, m.end_offset) << m.path;
        // Before a fault in the data, how much came out depends on where the reads were cut.
        if (m.data_status != ARCHIVE_EOF) continue;
        const auto fr = data_runs(f), mr = data_runs(m);
        ASSERT_EQ(fr.size(), mr.size()) << m.path;
        for (std::size_t k = 0; k < fr.size(); ++k) {
            EXPECT_EQ(fr[k].offset, mr[k].offset) << m.path;
            EXPECT_TRUE(fr[k].bytes == mr[k].bytes) << m.path << ": data differs";
        }
    }
}

// Reads `bytes` through the library's memory client handing them out `block_size` bytes at a
// time (so headers and records straddle block edges), and checks that the file client reads
// the same. Every function in `regs` is called on the fresh handle, in order: a filter and a
// reader, or a reader alone.
inline read_log read_memory(std::initializer_list<register_fn> regs, const std::string &bytes,
                            std::size_t block_size = 10240) {
    const read_log log = read_with(regs, [&](struct archive *a) {
        return archive_read_open_memory2(a, bytes.data(), bytes.size(), block_size);
    });
    expect_same_from_file(regs, bytes, log);
    return log;
}

inline read_log read_memory(register_fn reg, const std::string &bytes, std::size_t block_size = 10240) {
    return read_memory({reg}, bytes, block_size);
}

}  // namespace read_test

#endif
