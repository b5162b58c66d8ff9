// Writing a list of members through one format writer into memory, recording the status and
// message of every step, for the tests of the writers that need no block structure of their own.
#ifndef KESTRUM_TESTS_FORMAT_WRITER_UTIL_H_INCLUDED
#define KESTRUM_TESTS_FORMAT_WRITER_UTIL_H_INCLUDED

#include <cstdint>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "write_fakes.h"

namespace writer_test {

using setter_fn = int (*)(struct archive *) noexcept;

struct member {
    std::string path{};
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string data{};
    std::int64_t size = -1;  // -1: the data's length
    std::int64_t uid = 1000, gid = 100;
    std::int64_t mtime = 1700000000;
    const char *symlink = nullptr;
    const char *hardlink = nullptr;
    const char *uname = nullptr;
    const char *gname = nullptr;
    std::vector<std::size_t> chunks{};  // data in calls of these sizes (the rest in one more)
};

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
        archive_entry *e = archive_entry_new();
        archive_entry_copy_pathname(e, m.path.c_str());
        archive_entry_set_mode(e, m.type | m.perm);
        archive_entry_set_size(e, m.size >= 0 ? m.size : static_cast<std::int64_t>(m.data.size()));
        archive_entry_set_uid(e, m.uid);
        archive_entry_set_gid(e, m.gid);
        archive_entry_set_mtime(e, static_cast<time_t>(m.mtime), 0);
        if (m.symlink != nullptr) archive_entry_copy_symlink(e, m.symlink);
        if (m.hardlink != nullptr) archive_entry_copy_hardlink(e, m.hardlink);
        if (m.uname != nullptr) archive_entry_copy_uname(e, m.uname);
        if (m.gname != nullptr) archive_entry_copy_gname(e, m.gname);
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
        archive_entry_free(e);
    }
    out.close = archive_write_close(h.a);
    if (out.close != ARCHIVE_OK) out.close_message = message_of(h.a);
    out.bytes = client.bytes;
    return out;
}

}  // namespace writer_test

#endif
