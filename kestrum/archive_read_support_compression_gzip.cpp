// gzip members decoded with a raw inflater (ISA-L's where it is built in, else zlib's); the
// member framing is parsed here.
#include <zlib.h>
#if KESTRUM_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive.h"
#include "archive_endian.h"
#include "archive_private.h"
#include "archive_read_private.h"

namespace {

constexpr std::size_t gzip_block_size = 65536;
constexpr std::size_t fixed_header_size = 10;  // ID1 ID2 CM FLG MTIME(4) XFL OS
constexpr std::size_t trailer_size = 8;        // CRC-32, ISIZE
constexpr std::size_t xlen_size = 2;
constexpr std::size_t header_crc_size = 2;

constexpr unsigned char gzip_id1 = 0x1F, gzip_id2 = 0x8B, method_deflate = 8;
constexpr unsigned char flag_hcrc = 0x02, flag_extra = 0x04, flag_name = 0x08, flag_comment = 0x10;
constexpr unsigned char flag_reserved = 0xE0;
constexpr int gzip_bid_bits = 27;  // ID1, ID2, CM and the three reserved flag bits
// Names and comments are short; a field running past this is damage, and looking further for
// its end would hold ever more of the input in the read-ahead.
constexpr std::size_t max_text_field = 256 * 1024;

// Damage found while decoding. When it turns up after some output was already made in the same
// call, that output is handed out first and the failure is reported by the next call.
enum class gzip_fault { none, truncated, crc, length, data, header };

// What one run of the inflater came to.
enum class inflate_result { more, member_end, damaged };

#if KESTRUM_HAVE_ISAL
// ISA-L's inflater, with the CRC-32 of the output kept as it decodes.
struct raw_inflater {
    inflate_state stream;
    std::uint32_t crc = 0;

    int start(bool) noexcept {
        isal_inflate_init(&stream);
        stream.crc_flag = ISAL_GZIP_NO_HDR;
        crc = 0;
        return Z_OK;
    }
    void end() noexcept {}
    inflate_result run(const unsigned char *in, std::size_t *in_len, unsigned char *out, std::size_t *out_len) noexcept {
        stream.next_in = const_cast<std::uint8_t *>(in);
        stream.avail_in = static_cast<std::uint32_t>(std::min<std::size_t>(*in_len, UINT32_MAX));
        stream.next_out = out;
        stream.avail_out = static_cast<std::uint32_t>(*out_len);
        const std::uint32_t offered = stream.avail_in;
        const int ret = isal_inflate(&stream);
        *in_len = offered - stream.avail_in;
        *out_len -= stream.avail_out;
        crc = stream.crc;
        if (ret != ISAL_DECOMP_OK) return inflate_result::damaged;
        return stream.block_state == ISAL_BLOCK_FINISH ? inflate_result::member_end : inflate_result::more;
    }
    // At a member's end the inflater has read up to seven bytes past the deflate data into its
    // bit buffer: they are the start of the trailer, and come back from there (low bits first,
    // after the rest of the last byte used).
    std::size_t spill(unsigned char *bytes) noexcept {
        const auto whole = static_cast<std::size_t>(stream.read_in_length / 8);
        std::uint64_t bits = stream.read_in >> (stream.read_in_length % 8);
        for (std::size_t i = 0; i < whole; ++i, bits >>= 8) bytes[i] = static_cast<unsigned char>(bits);
        return whole;
    }
};
#else
// zlib's inflater; the CRC-32 of the output is taken as it comes.
struct raw_inflater {
    z_stream stream{};
    std::uint32_t crc = 0;

    int start(bool again) noexcept {
        crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
        if (again) return inflateReset(&stream);
        return inflateInit2(&stream, -15);  // raw deflate: the member framing is ours
    }
    void end() noexcept { inflateEnd(&stream); }
    inflate_result run(const unsigned char *in, std::size_t *in_len, unsigned char *out, std::size_t *out_len) noexcept {
        const auto offered = static_cast<uInt>(std::min<std::size_t>(*in_len, UINT_MAX));
        const auto room = static_cast<uInt>(*out_len);
        stream.next_in = const_cast<Bytef *>(in);
        stream.avail_in = offered;
        stream.next_out = out;
        stream.avail_out = room;
        const int ret = inflate(&stream, Z_NO_FLUSH);
        *in_len = offered - stream.avail_in;
        *out_len = room - stream.avail_out;
        crc = static_cast<std::uint32_t>(crc32(crc, out, static_cast<uInt>(*out_len)));
        if (ret == Z_STREAM_END) return inflate_result::member_end;
        // No progress without input is no damage: the caller tells a cut stream apart.
        return ret == Z_OK || (ret == Z_BUF_ERROR && offered == 0) ? inflate_result::more : inflate_result::damaged;
    }
    std::size_t spill(unsigned char *) noexcept { return 0; }  // zlib reads no further than it needs
};
#endif

struct gzip_state {
    raw_inflater inflater;
    bool inflater_live = false;  // set up once; reset for every later member
    bool in_member = false;
    bool member_done = false;    // deflate data ended, trailer not yet checked
    // The trailer's first bytes when the inflater took them in with the deflate data.
    std::array<unsigned char, trailer_size> spill{};
    std::size_t spill_length = 0;
    bool eof = false;
    std::uint32_t size = 0;      // of this member's output, mod 2^32 like ISIZE
    gzip_fault pending = gzip_fault::none;
    std::array<unsigned char, gzip_block_size> block;
};

const unsigned char *upstream_ahead(archive_read_filter *f, std::size_t min, ssize_t *avail) {
    return static_cast<const unsigned char *>(__archive_read_filter_ahead(f, min, avail));
}

constexpr std::int64_t no_header = 0;
constexpr std::int64_t damaged_header = -1;  // a name or comment without end
static_assert(damaged_header != ARCHIVE_FATAL);

// Length of the member header at the front of the stream, no_header when none is there,
// damaged_header when it starts as one but a text field never ends, or ARCHIVE_FATAL when the
// stage below failed.
std::int64_t gzip_header_length(archive_read_filter *upstream) {
    ssize_t avail = 0;
    auto ahead = [&](std::size_t min) { return upstream_ahead(upstream, min, &avail); };
    const unsigned char *p = ahead(fixed_header_size);
    if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : no_header;
    if (p[0] != gzip_id1 || p[1] != gzip_id2 || p[2] != method_deflate || (p[3] & flag_reserved) != 0)
        return no_header;
    const unsigned char flags = p[3];
    std::size_t length = fixed_header_size;
    if (flags & flag_extra) {
        p = ahead(length + xlen_size);
        if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : no_header;
        length += xlen_size + archive_le16dec(p + length);
    }
    for (unsigned char text_flag : {flag_name, flag_comment}) {
        if ((flags & text_flag) == 0) continue;
        // Zero-terminated; grow the look-ahead only when what is visible holds no terminator yet.
        const std::size_t field_start = length;
        for (;;) {
            if (length - field_start > max_text_field) return damaged_header;
            p = ahead(length + 1);
            if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : no_header;
            const auto visible = static_cast<std::size_t>(avail);
            const std::size_t searched = std::min(visible, field_start + max_text_field + 1);
            const void *zero = std::memchr(p + length, 0, searched - length);
            if (zero != nullptr) {
                length = static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - p) + 1;
                break;
            }
            length = searched;
        }
    }
    if (flags & flag_hcrc) length += header_crc_size;
    if (ahead(length) == nullptr) return avail < 0 ? ARCHIVE_FATAL : no_header;
    return static_cast<std::int64_t>(length);
}

// A header whose name or comment runs on is still gzip: its damage is reported by the read.
int gzip_bidder_bid(archive_read_filter_bidder *, archive_read_filter *upstream) {
    const std::int64_t header = gzip_header_length(upstream);
    return header > no_header || header == damaged_header ? gzip_bid_bits : 0;
}

ssize_t report_gzip_fault(archive_read_filter *self, gzip_fault fault) {
    archive *a = &self->archive->archive;
    switch (fault) {
    case gzip_fault::truncated:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Truncated gzip input");
        break;
    case gzip_fault::crc:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Damaged gzip member: CRC-32 mismatch");
        break;
    case gzip_fault::length:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Damaged gzip member: length mismatch");
        break;
    case gzip_fault::header:
        archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Damaged gzip header");
        break;
    case gzip_fault::data:
    case gzip_fault::none:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "gzip decompression failed");
        break;
    }
    return ARCHIVE_FATAL;
}

int start_member_inflater(archive_read_filter *self, gzip_state *state) {
    const int ret = state->inflater.start(state->inflater_live);
    archive *a = &self->archive->archive;
    switch (ret) {
    case Z_OK:
        state->inflater_live = true;
        state->size = 0;
        return ARCHIVE_OK;
    case Z_VERSION_ERROR:
        archive_set_error(a, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: invalid library version");
        break;
    case Z_MEM_ERROR:
        archive_set_error(a, ENOMEM, "Internal error initializing compression library: out of memory");
        break;
    case Z_STREAM_ERROR:
        archive_set_error(a, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: invalid setup parameter");
        break;
    default:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library:  Zlib error %d",
                          ret);
        break;
    }
    return ARCHIVE_FATAL;
}

ssize_t gzip_filter_read(archive_read_filter *self, const void **block) {
    auto *state = static_cast<gzip_state *>(self->data);
    *block = nullptr;
    if (state->pending != gzip_fault::none) return report_gzip_fault(self, state->pending);

    std::size_t produced = 0;
    gzip_fault fault = gzip_fault::none;
    while (produced < gzip_block_size && !state->eof) {
        if (!state->in_member) {
            const std::int64_t header = gzip_header_length(self->upstream);
            if (header == damaged_header) {
                fault = gzip_fault::header;
                break;
            }
            if (header < no_header) return ARCHIVE_FATAL;
            if (header == no_header) {  // no further member: whatever follows is not ours
                state->eof = true;
                break;
            }
            __archive_read_filter_consume(self->upstream, header);
            if (start_member_inflater(self, state) != ARCHIVE_OK) return ARCHIVE_FATAL;
            state->in_member = true;
            state->member_done = false;
        }
        ssize_t avail = 0;
        if (state->member_done) {
            const std::size_t rest = trailer_size - state->spill_length;
            const unsigned char *tail = rest == 0 ? state->spill.data() : upstream_ahead(self->upstream, rest, &avail);
            if (tail == nullptr) {
                if (avail < 0) return ARCHIVE_FATAL;
                fault = gzip_fault::truncated;
                break;
            }
            unsigned char t[trailer_size];
            std::memcpy(t, state->spill.data(), state->spill_length);
            std::memcpy(t + state->spill_length, tail, rest);
            if (archive_le32dec(t) != state->inflater.crc) {
                fault = gzip_fault::crc;
                break;
            }
            if (archive_le32dec(t + 4) != state->size) {
                fault = gzip_fault::length;
                break;
            }
            __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(rest));
            state->spill_length = 0;
            state->in_member = false;
            state->member_done = false;
            continue;
        }

        const unsigned char *in = upstream_ahead(self->upstream, 1, &avail);
        if (in == nullptr) {
            if (avail < 0) return ARCHIVE_FATAL;
            avail = 0;  // the inflater may still hold output for bytes it has taken in
        }
        std::size_t taken = static_cast<std::size_t>(avail);
        std::size_t made = gzip_block_size - produced;
        const inflate_result ret = state->inflater.run(in, &taken, state->block.data() + produced, &made);
        __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(taken));
        state->size += static_cast<std::uint32_t>(made);
        produced += made;
        if (in == nullptr && made == 0 && ret == inflate_result::more) {
            fault = gzip_fault::truncated;
            break;
        }
        if (ret == inflate_result::member_end) {
            state->member_done = true;
            state->spill_length = state->inflater.spill(state->spill.data());
        } else if (ret == inflate_result::damaged) {
            fault = gzip_fault::data;
            break;
        }
    }

    return kestrum::hand_out(block, state->block.data(), produced, fault, state->pending,
                             [self](gzip_fault f) { return report_gzip_fault(self, f); });
}

int gzip_filter_close(archive_read_filter *self) {
    const auto state = kestrum::take_filter_state<gzip_state>(self);
    if (state && state->inflater_live) state->inflater.end();
    return ARCHIVE_OK;
}

int gzip_bidder_init(archive_read_filter *self) {
    return kestrum::start_filter<gzip_state>(self, ARCHIVE_COMPRESSION_GZIP, "gzip",
                                             "Can't allocate data for gzip decompression", gzip_filter_read,
                                             gzip_filter_close);
}

}  // namespace

extern "C" int archive_read_support_compression_gzip(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_compression_gzip");
    return kestrum::register_filter(_a, {.bid = gzip_bidder_bid, .init = gzip_bidder_init});
}
