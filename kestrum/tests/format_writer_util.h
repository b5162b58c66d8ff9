// Writing a list of members through one format writer into memory, recording the status and
// message of every step, for the tests of the writers that need no block structure of their own.
#ifndef KESTRUM_TESTS_FORMAT_WRITER_UTIL_H_INCLUDED
#define KESTRUM_TESTS_FORMAT_WRITER_UTIL_H_INCLUDED

#include <cstdint>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "kestrum_support.h"
#include "write_fakes.h"

namespace writer_test {

using setter_fn = int (*)(struct archive *) noexcept;

using entry_ptr = kestrum::entry_ptr;

// One member as a test describes it; make_entry turns it into an entry.
struct member {
    std::string path{};
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string data{};
    std::int64_t size = -1;  // -1: the data's length
    std::string symlink{}, hardlink{};  // empty: none
    std::uint32_t uid = 1000, gid = 100;
    std::string uname = "alice", gname = "staff";
    std::int64_t mtime = 1234567890;
    long mtime_nsec = 0;
    bool restricted_keeps_nsec = false;  // pax tests: something else brings an extended header
    unsigned rdevmajor = 0, rdevminor = 0;
    std::vector<std::size_t> chunks{};  // write_members: data in calls of these sizes, the rest in one more
};

inline entry_ptr make_entry(const member &m) {
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), m.path.c_str());
    archive_entry_set_mode(e.get(), m.type | m.perm);
    archive_entry_set_size(e.get(), m.size >= 0 ? m.size : static_cast<std::int64_t>(m.data.size()));
    if (!m.symlink.empty()) archive_entry_copy_symlink(e.get(), m.symlink.c_str());
    if (!m.hardlink.empty()) archive_entry_copy_hardlink(e.get(), m.hardlink.c_str());
    archive_entry_set_uid(e.get(), m.uid);
    archive_entry_set_gid(e.get(), m.gid);
    archive_entry_copy_uname(e.get(), m.uname.c_str());
    archive_entry_copy_gname(e.get(), m.gname.c_str());
    archive_entry_set_mtime(e.get(), static_cast<time_t>(m.mtime), m.mtime_nsec);
    archive_entry_set_nlink(e.get(), 1);
    if (m.type == AE_IFCHR || m.type == AE_IFBLK) {
        archive_entry_set_rdevmajor(e.get(), m.rdevmajor);
        archive_entry_set_rdevminor(e.get(), m.rdevminor);
    }
    return e;
}

struct step {
    int header = 0;
    std::string header_message{};
    std::vector<long> data{};  // what each data call returned
    int finish = 0;
    std::string finish_message{};
};

struct written {
    std::string bytes;
    std::vector<step> steps;
    int close = 0;
    std::string close_message;
};

inline std::string message_of(struct archive *a) {
    const char *m = archive_error_string(a);
    return m != nullptr ? m : "";
}

// Blocking is off unless `bytes_per_block` is given, so the bytes are the format's alone.
inline written write_members(setter_fn setter, const std::vector<member> &members, int bytes_per_block = 0) {
    writefakes::memory_client client;
    writefakes::handle h;
    written out;
    setter(h.a);
    archive_write_set_bytes_per_block(h.a, bytes_per_block);
    archive_write_open(h.a, &client, writefakes::memory_open, writefakes::memory_write, writefakes::memory_close);
    for (const member &m : members) {
        const entry_ptr owner = make_entry(m);
        archive_entry *e = owner.get();
        step s;
        s.header = archive_write_header(h.a, e);
        if (s.header != ARCHIVE_OK) s.header_message = message_of(h.a);
        std::size_t at = 0;
        for (const std::size_t n : m.chunks) {
            s.data.push_back(static_cast<long>(archive_write_data(h.a, m.data.data() + at, n)));
            at += n;
        }
        if (at < m.data.size())
            s.data.push_back(static_cast<long>(archive_write_data(h.a, m.data.data() + at, m.data.size() - at)));
        s.finish = archive_write_finish_entry(h.a);
        if (s.finish != ARCHIVE_OK) s.finish_message = message_of(h.a);
        out.steps.push_back(s);
    }
    out.close = archive_write_close(h.a);
    if (out.close != ARCHIVE_OK) out.close_message = message_of(h.a);
    out.bytes = client.bytes;
    return out;
}

}  // namespace writer_test

#endif
