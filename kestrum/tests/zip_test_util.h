// Building zip fixtures byte by byte for the zip reader's and writer's tests: one local member per
// row, each field as stored, with a central directory built from the same rows.
#ifndef KESTRUM_TESTS_ZIP_TEST_UTIL_H_INCLUDED
#define KESTRUM_TESTS_ZIP_TEST_UTIL_H_INCLUDED

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive.h"
#include "read_test_util.h"

namespace zip_test {

using namespace std::string_literals;

inline std::string le(std::uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i, v >>= 8) s.push_back(static_cast<char>(v & 0xff));
    return s;
}

inline std::uint32_t crc(const std::string &data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

inline std::string raw_deflate(const std::string &data) {
    z_stream s{};
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, data.size()) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

inline std::string extra_block(std::uint16_t id, const std::string &data) {
    return le(id, 2) + le(data.size(), 2) + data;
}

// One member.  Unset numbers take what the data gives; `stored_bytes` replaces the bytes that
// follow the header (to truncate or damage them).
struct member {
    std::string name;
    std::string data;
    int method = 0;
    unsigned flags = 0;
    int version = 20;
    std::uint16_t dos_time = 0x6000, dos_date = 0x3a21;  // 2009-01-01 12:00:00
    std::string extra;
    std::optional<std::uint32_t> crc32, compressed_size, uncompressed_size;
    std::optional<std::string> stored_bytes;
    bool descriptor_signature = true;
    // Central directory: the host (3 Unix) and the external attributes.
    unsigned host = 3;
    std::uint32_t external = 0100644u << 16;

    std::string compressed() const { return method == 8 ? raw_deflate(data) : data; }

    std::string bytes() const {
        const std::string body = stored_bytes ? *stored_bytes : compressed();
        const bool at_end = (flags & 8) != 0;
        const std::uint32_t c = crc32.value_or(crc(data));
        const std::uint32_t cs = compressed_size.value_or(static_cast<std::uint32_t>(compressed().size()));
        const std::uint32_t us = uncompressed_size.value_or(static_cast<std::uint32_t>(data.size()));
        std::string h = "PK\3\4"s + static_cast<char>(version) + '\0' + le(flags, 2) + le(method, 2) +
                        le(dos_time, 2) + le(dos_date, 2)              // when
                        + le(at_end ? 0 : c, 4)                        // CRC-32
                        + le(at_end ? 0 : cs, 4) + le(at_end ? 0 : us, 4)  // sizes
                        + le(name.size(), 2) + le(extra.size(), 2) + name + extra + body;
        if (at_end) h += (descriptor_signature ? "PK\7\x08"s : ""s) + le(c, 4) + le(cs, 4) + le(us, 4);
        return h;
    }

    std::string central(std::uint32_t offset) const {
        return "PK\1\2"s + le(host << 8 | 30, 2) + le(version, 2) + le(flags, 2) + le(method, 2) + le(dos_time, 2) +
               le(dos_date, 2) + le(crc32.value_or(crc(data)), 4) + le(compressed().size(), 4) +
               le(data.size(), 4) + le(name.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) +
               le(external, 4) + le(offset, 4) + name;
    }
};

// The members, then (unless left out) their central directory and its end record.
inline std::string archive_of(const std::vector<member> &members, bool directory = true) {
    std::string out, dir;
    for (const member &m : members) {
        dir += m.central(static_cast<std::uint32_t>(out.size()));
        out += m.bytes();
    }
    if (!directory) return out;
    const std::size_t at = out.size();
    return out + dir + "PK\5\6"s + le(0, 4) + le(members.size(), 2) + le(members.size(), 2) + le(dir.size(), 4) +
           le(at, 4) + le(0, 2);
}

// Reads an archive from memory (blocks of `block_size` bytes) with the zip reader alone.
inline read_test::read_log read_zip(const std::string &bytes, std::size_t block_size = 10240) {
    return read_test::read_memory(archive_read_support_format_zip, bytes, block_size);
}

}  // namespace zip_test

#endif
