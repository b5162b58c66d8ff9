// Builds xar archives for the tests: a header, a zlib-compressed table of contents written from a
// list of members, and a heap with the TOC checksum first and each member's data in the encoding
// its row names. A new case is one more member (or one more option) in a table.
#ifndef KESTRUM_TESTS_XAR_BUILDER_H_INCLUDED
#define KESTRUM_TESTS_XAR_BUILDER_H_INCLUDED

#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xarbuild {

inline const char *const none = "application/octet-stream";
inline const char *const gzip = "application/x-gzip";
inline const char *const bzip2 = "application/x-bzip2";
inline const char *const lzma = "application/x-lzma";
inline const char *const xz = "application/x-xz";

struct member {
    std::uint64_t id = 0;
    std::string name;
    std::string type = "file";
    std::string data{};
    bool with_data = true;             // a <data> element (regular files)
    std::string encoding = none;       // the style written, and how the data is encoded
    std::string archived = "sha1";     // checksum styles; "" writes none
    std::string extracted = "sha1";
    bool spoil_extracted = false;      // store a wrong extracted checksum
    std::int64_t size_delta = 0;       // added to the size the TOC announces
    std::int64_t offset_delta = 0;     // added to the heap offset the TOC names
    std::string link{};                // the type element's link attribute
    std::string extra{};               // more XML inside <file>
    std::vector<member> children{};    // nested files
};

struct options {
    std::string toc_checksum = "sha1";  // "sha1", "md5" or "" (algorithm 0)
    bool spoil_toc_checksum = false;
    std::int64_t toc_length_delta = 0;        // added to the compressed TOC length in the header
    std::int64_t toc_uncompressed_delta = 0;  // and to the uncompressed one
    std::uint32_t header_alg_override = 0xffffffff;
    std::uint16_t version = 1;
};

inline std::string digest(std::string_view alg, std::string_view bytes) {
    const EVP_MD *md = alg == "md5" ? EVP_md5() : EVP_sha1();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char *>(out), n);
}

inline std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h.push_back(digits[c >> 4]);
        h.push_back(digits[c & 15]);
    }
    return h;
}

inline std::string zlib_compress(std::string_view in) {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(in.data()),
              static_cast<uLong>(in.size()), 9);
    out.resize(n);
    return out;
}

inline std::string encode(std::string_view style, std::string_view in) {
    if (style == gzip) return zlib_compress(in);
    if (style == bzip2) {
        unsigned int n = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
        std::string out(n, '\0');
        BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char *>(in.data()), static_cast<unsigned int>(in.size()),
                                 9, 0, 0);
        out.resize(n);
        return out;
    }
    if (style == xz || style == lzma) {
        lzma_stream s = LZMA_STREAM_INIT;
        lzma_options_lzma opt;
        lzma_lzma_preset(&opt, 6);
        const lzma_ret started = style == xz ? lzma_easy_encoder(&s, 6, LZMA_CHECK_CRC64) : lzma_alone_encoder(&s, &opt);
        if (started != LZMA_OK) return {};
        std::string out(in.size() + 1024, '\0');
        s.next_in = reinterpret_cast<const uint8_t *>(in.data());
        s.avail_in = in.size();
        s.next_out = reinterpret_cast<uint8_t *>(out.data());
        s.avail_out = out.size();
        while (lzma_code(&s, LZMA_FINISH) == LZMA_OK) {
        }
        out.resize(out.size() - s.avail_out);
        lzma_end(&s);
        return out;
    }
    return std::string(in);
}

inline void write_member(const member &m, std::string &toc, std::string &heap) {
    toc += "<file id=\"" + std::to_string(m.id) + "\">";
    toc += "<name>" + m.name + "</name>";
    toc += "<type" + (m.link.empty() ? "" : " link=\"" + m.link + "\"") + ">" + m.type + "</type>";
    toc += m.extra;
    if (m.with_data) {
        const std::string stored = encode(m.encoding, m.data);
        const auto offset = static_cast<std::int64_t>(heap.size()) + m.offset_delta;
        heap += stored;
        toc += "<data><length>" + std::to_string(stored.size()) + "</length><offset>" + std::to_string(offset) +
               "</offset><size>" + std::to_string(static_cast<std::int64_t>(m.data.size()) + m.size_delta) +
               "</size><encoding style=\"" + m.encoding + "\"/>";
        if (!m.archived.empty())
            toc += "<archived-checksum style=\"" + m.archived + "\">" + hex(digest(m.archived, stored)) +
                   "</archived-checksum>";
        if (!m.extracted.empty()) {
            std::string sum = digest(m.extracted, m.data);
            if (m.spoil_extracted) sum[0] = static_cast<char>(sum[0] ^ 1);
            toc += "<extracted-checksum style=\"" + m.extracted + "\">" + hex(sum) + "</extracted-checksum>";
        }
        toc += "</data>";
    }
    for (const member &c : m.children) write_member(c, toc, heap);
    toc += "</file>";
}

// The whole archive around a TOC text and the heap after the TOC checksum.
inline std::string assemble(const std::string &toc, const std::string &heap_after_sum, const options &o = {}) {
    const std::string compressed = zlib_compress(toc);
    std::string sum = o.toc_checksum.empty() ? "" : digest(o.toc_checksum, compressed);
    if (o.spoil_toc_checksum && !sum.empty()) sum[0] = static_cast<char>(sum[0] ^ 1);
    const std::uint32_t alg = o.header_alg_override != 0xffffffff ? o.header_alg_override
                              : o.toc_checksum == "sha1"         ? 1
                              : o.toc_checksum == "md5"          ? 2
                                                                 : 0;
    std::string h;
    const auto be = [&h](std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    h += "xar!";
    be(28, 2);
    be(o.version, 2);
    be(static_cast<std::uint64_t>(static_cast<std::int64_t>(compressed.size()) + o.toc_length_delta), 8);
    be(static_cast<std::uint64_t>(static_cast<std::int64_t>(toc.size()) + o.toc_uncompressed_delta), 8);
    be(alg, 4);
    return h + compressed + sum + heap_after_sum;
}

// The TOC text for the members, with data offsets counted after the TOC checksum.
inline std::string toc_for(const std::vector<member> &members, const options &o, std::string &heap) {
    const std::size_t sum_size = o.toc_checksum == "md5" ? 16 : o.toc_checksum == "sha1" ? 20 : 0;
    std::string files;
    std::string data(sum_size, '\0');  // offsets count from the heap start
    for (const member &m : members) write_member(m, files, data);
    heap = data.substr(sum_size);
    std::string toc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc>";
    toc += "<creation-time>2024-01-01T00:00:00Z</creation-time>";
    if (sum_size > 0)
        toc += "<checksum style=\"" + o.toc_checksum + "\"><offset>0</offset><size>" + std::to_string(sum_size) +
               "</size></checksum>";
    return toc + files + "</toc></xar>\n";
}

inline std::string build(const std::vector<member> &members, const options &o = {}) {
    std::string heap;
    const std::string toc = toc_for(members, o, heap);
    return assemble(toc, heap, o);
}

}  // namespace xarbuild

#endif
