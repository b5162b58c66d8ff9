// Building tar fixtures byte by byte, and reading them back through the tar reader alone.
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
#include "read_test_util.h"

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

using read_test::block_seen;
using read_test::describe;
using read_test::entry_seen;
using read_test::read_blocks;
using read_test::read_log;
using read_test::text_or_empty;
using read_test::walk;
using readfakes::memory_source;
using readfakes::open_memory;

// A read handle with the tar reader open on the source, or null; the caller finishes it.
inline struct archive *open_memory(memory_source *source) {
    struct archive *a = archive_read_new();
    archive_read_support_format_tar(a);
    if (readfakes::open_memory(a, *source) == ARCHIVE_OK) return a;
    archive_read_finish(a);
    return nullptr;
}

inline read_log read_memory(const std::string &bytes, std::size_t block_size = 10240) {
    return read_test::read_memory(archive_read_support_format_tar, bytes, block_size);
}

}  // namespace tar_test

#endif
