// Building tar fixtures byte by byte, feeding them to a read handle from memory, and recording
// everything the reader reports, for the tar reader's tests.
#ifndef KESTRUM_TESTS_TAR_TEST_UTIL_H_INCLUDED
#define KESTRUM_TESTS_TAR_TEST_UTIL_H_INCLUDED

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_entry.h"

namespace tar_test {

using namespace std::string_literals;

constexpr std::size_t block = 512;

inline std::string octal(std::uint64_t value, std::size_t digits) {
    std::string s(digits, '0');
    for (std::size_t i = digits; i-- > 0; value >>= 3) s[i] = static_cast<char>('0' + (value & 7));
    return s;
}

inline std::string pad_to_block(std::string data) {
    data.resize((data.size() + block - 1) / block * block, '\0');
    return data;
}

inline std::string end_mark() { return std::string(2 * block, '\0'); }

// One header; every field is the exact text stored (NUL padding is added). Fields left empty
// stay zero. `patches` overwrite raw bytes at an offset before the checksum is computed.
struct header {
    std::string name;
    std::string mode = "0000644";
    std::string uid = "0001750";
    std::string gid = "0001750";
    std::string size = "00000000000";
    std::string mtime = "12345670123";
    char type = '0';
    std::string linkname;
    std::string magic = "ustar\0"s;
    std::string version = "00";
    std::string uname = "alice";
    std::string gname = "staff";
    std::string devmajor;
    std::string devminor;
    std::string prefix;
    std::vector<std::pair<std::size_t, std::string>> patches;
    int checksum_delta = 0;       // added to the correct sum, to damage it
    bool signed_checksum = false; // sum the bytes as signed, as some old writers did

    std::string bytes() const {
        std::string h(block, '\0');
        const auto put = [&](std::size_t offset, std::size_t width, const std::string &v) {
            std::memcpy(h.data() + offset, v.data(), std::min(width, v.size()));
        };
        put(0, 100, name);
        put(100, 8, mode);
        put(108, 8, uid);
        put(116, 8, gid);
        put(124, 12, size);
        put(136, 12, mtime);
        h[156] = type;
        put(157, 100, linkname);
        put(257, 6, magic);
        put(263, 2, version);
        put(265, 32, uname);
        put(297, 32, gname);
        put(329, 8, devmajor);
        put(337, 8, devminor);
        put(345, 155, prefix);
        for (const auto &[offset, raw] : patches) std::memcpy(h.data() + offset, raw.data(), raw.size());
        std::memset(h.data() + 148, ' ', 8);
        long sum = 0;
        for (const char c : h)
            sum += signed_checksum ? static_cast<long>(static_cast<signed char>(c))
                                   : static_cast<long>(static_cast<unsigned char>(c));
        sum += checksum_delta;
        const std::string digits = octal(static_cast<std::uint64_t>(sum), 6);
        std::memcpy(h.data() + 148, digits.data(), 6);
        h[154] = '\0';
        return h;
    }
};

inline header gnu_header() {
    header h;
    h.magic = "ustar "s;
    h.version = " \0"s;
    return h;
}

inline header old_header() {
    header h;
    h.magic.clear();
    h.version.clear();
    h.uname.clear();
    h.gname.clear();
    return h;
}

// One entry: header plus its data padded to a block.
inline std::string member(header h, const std::string &data) {
    if (h.size == "00000000000") h.size = octal(data.size(), 11);
    return h.bytes() + pad_to_block(data);
}

inline std::string pax_record(std::string_view key, std::string_view value) {
    const std::size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

inline std::string pax_member(const std::string &records, char type = 'x') {
    header h;
    h.name = "PaxHeader/x";
    h.type = type;
    return member(h, records);
}

// A client that hands out the bytes in blocks of a chosen size, so that headers and records
// straddle block edges; it cannot skip, so every skip reads through.
struct memory_source {
    std::string data;
    std::size_t block_size;
    std::size_t position = 0;

    static ssize_t read(struct archive *, void *self, const void **buffer) {
        auto *m = static_cast<memory_source *>(self);
        const std::size_t n = std::min(m->block_size, m->data.size() - m->position);
        *buffer = m->data.data() + m->position;
        m->position += n;
        return static_cast<ssize_t>(n);
    }
};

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
            log.final_message = r == ARCHIVE_EOF ? "" : archive_error_string(a);
            break;
        }
        entry_seen s = describe(e);
        s.status = r;
        if (r == ARCHIVE_WARN) s.message = archive_error_string(a);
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

inline read_log read_memory(const std::string &bytes, std::size_t block_size = 10240) {
    memory_source source{bytes, block_size};
    struct archive *a = archive_read_new();
    archive_read_support_format_tar(a);
    read_log log;
    if (archive_read_open2(a, &source, nullptr, memory_source::read, nullptr, nullptr) != ARCHIVE_OK) {
        log.final_status = ARCHIVE_FATAL;
        log.final_message = archive_error_string(a);
    } else {
        log = walk(a);
    }
    archive_read_finish(a);
    return log;
}

}  // namespace tar_test

#endif
