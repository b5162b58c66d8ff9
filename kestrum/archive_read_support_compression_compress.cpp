// LZW ".Z" streams of the classic compress tool.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"

namespace {

constexpr std::size_t compress_block_size = 65536;
constexpr std::size_t header_size = 3;             // 1F 9D, flags
constexpr unsigned char flag_maxbits = 0x1F;
constexpr unsigned char flag_block_mode = 0x80;    // code 256 clears the dictionary
constexpr int widest_code = 16;                    // the tables and the bit reader stop here
constexpr int narrowest_code = 9;
constexpr int clear_code = 256;
constexpr std::size_t dictionary_size = std::size_t{1} << widest_code;
// Every entry adds one byte to its prefix's string, and one more byte is pushed for a code that
// names the entry being made; strings stay below 65536 - 256 + 2 bytes.
constexpr std::size_t stack_size = dictionary_size;
constexpr int end_of_input = -1;
constexpr int damaged_input = -2;  // the caller reports it, maybe only after handing out earlier output

struct compress_state {
    // Bit reader: bytes join the buffer above the bits already held.
    std::uint32_t bit_buffer = 0;
    int bits_held = 0;
    const unsigned char *next_in = nullptr;  // taken from upstream, already consumed there
    std::size_t avail_in = 0;
    std::size_t section_bytes = 0;            // bytes fetched since the last width change or clear

    bool started = false;
    bool block_mode = false;
    bool eof = false;
    bool damaged = false;  // reported by the call after the one that made output before it
    int maxbits = 0;
    int largest_code = 0;       // 2^maxbits: no entry is made at or above it
    int section_end_code = 0;   // the width grows once the next free entry passes it
    int width = narrowest_code;
    int previous_code = -1;     // -1 after the start or a clear
    int last_first_byte = 0;
    int next_free = 0;
    std::size_t stack_fill = 0;

    std::array<unsigned char, dictionary_size> suffix;
    std::array<std::uint16_t, dictionary_size> prefix;
    std::array<unsigned char, stack_size> stack;  // a string, last byte at the bottom
    std::array<unsigned char, compress_block_size> block;
};

int compress_bidder_bid(archive_read_filter_bidder *, archive_read_filter *upstream) {
    ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(upstream, 2, &avail));
    return p != nullptr && p[0] == 0x1F && p[1] == 0x9D ? 16 : 0;
}

// The low n bits of the stream (n <= 16), end_of_input, or ARCHIVE_FATAL after an upstream failure.
int take_bits(archive_read_filter *self, compress_state *s, int n) {
    while (s->bits_held < n) {
        if (s->avail_in == 0) {
            ssize_t avail = 0;
            const void *p = __archive_read_filter_ahead(self->upstream, 1, &avail);
            if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : end_of_input;
            // Consumed bytes stay readable until the next read-ahead on that stage.
            __archive_read_filter_consume(self->upstream, avail);
            s->next_in = static_cast<const unsigned char *>(p);
            s->avail_in = static_cast<std::size_t>(avail);
        }
        s->bit_buffer |= static_cast<std::uint32_t>(*s->next_in++) << s->bits_held;
        s->bits_held += 8;
        --s->avail_in;
        ++s->section_bytes;
    }
    const int code = static_cast<int>(s->bit_buffer & ((1U << n) - 1));
    s->bit_buffer >>= n;
    s->bits_held -= n;
    return code;
}

void start_section(compress_state *s) {
    s->section_bytes = 0;
    s->width = narrowest_code;
    s->section_end_code = (1 << narrowest_code) - 1;
    s->next_free = s->block_mode ? clear_code + 1 : clear_code;
    s->previous_code = -1;
}

int invalid_data(archive_read_filter *self) {
    archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC, "Invalid compressed data");
    return ARCHIVE_FATAL;
}

// Reads the 3-byte header; the magic was checked by the bid.
int read_stream_header(archive_read_filter *self, compress_state *s) {
    ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(self->upstream, header_size, &avail));
    if (p == nullptr) {
        if (avail < 0) return ARCHIVE_FATAL;
        archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC, "Truncated compress input");
        return ARCHIVE_FATAL;
    }
    s->maxbits = p[2] & flag_maxbits;
    s->block_mode = (p[2] & flag_block_mode) != 0;
    __archive_read_filter_consume(self->upstream, header_size);
    // Wider codes would overrun the tables; such streams are not decoded at all.
    if (s->maxbits > widest_code) return invalid_data(self);
    s->largest_code = 1 << s->maxbits;
    for (int i = 0; i < clear_code; ++i) {
        s->prefix[static_cast<std::size_t>(i)] = 0;
        s->suffix[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    }
    start_section(s);
    s->started = true;
    return ARCHIVE_OK;
}

// Expands the next code onto the stack: ARCHIVE_OK, end_of_input, damaged_input, or ARCHIVE_FATAL
// after an upstream failure.
int next_code(archive_read_filter *self, compress_state *s) {
    int code;
    for (;;) {
        code = take_bits(self, s, s->width);
        if (code < 0) return code;
        if (code != clear_code || !s->block_mode) break;
        // The writer pads a cleared section out to a whole group of `width` bytes.
        s->bits_held = 0;
        s->bit_buffer = 0;
        const auto group = static_cast<std::size_t>(s->width);
        std::size_t skip = (group - s->section_bytes % group) % group;
        while (skip-- > 0) {
            const int r = take_bits(self, s, 8);
            if (r < 0) return r;
        }
        start_section(s);
    }
    if (code > s->next_free) return damaged_input;

    int c = code;
    if (code == s->next_free) {
        // The string being defined right now: the previous one plus its own first byte.
        if (s->previous_code < 0) return damaged_input;
        s->stack[s->stack_fill++] = static_cast<unsigned char>(s->last_first_byte);
        c = s->previous_code;
    }
    while (c >= clear_code) {
        s->stack[s->stack_fill++] = s->suffix[static_cast<std::size_t>(c)];
        c = s->prefix[static_cast<std::size_t>(c)];
    }
    s->last_first_byte = c;
    s->stack[s->stack_fill++] = static_cast<unsigned char>(c);

    if (s->next_free < s->largest_code && s->previous_code >= 0) {
        s->prefix[static_cast<std::size_t>(s->next_free)] = static_cast<std::uint16_t>(s->previous_code);
        s->suffix[static_cast<std::size_t>(s->next_free)] = static_cast<unsigned char>(s->last_first_byte);
        ++s->next_free;
    }
    // Codes never get wider than the header allows, even when the dictionary fills at 9 bits.
    if (s->next_free > s->section_end_code) {
        ++s->width;
        s->section_bytes = 0;
        s->section_end_code = s->width == s->maxbits ? s->largest_code : (1 << s->width) - 1;
    }
    s->previous_code = code;
    return ARCHIVE_OK;
}

ssize_t compress_filter_read(archive_read_filter *self, const void **block) {
    auto *s = static_cast<compress_state *>(self->data);
    *block = nullptr;
    if (s->damaged) return invalid_data(self);
    if (s->eof) return 0;
    if (!s->started) {
        const int r = read_stream_header(self, s);
        if (r != ARCHIVE_OK) return r;
    }

    std::size_t produced = 0;
    bool damaged = false;
    unsigned char *out = s->block.data();
    while (produced < compress_block_size) {
        if (s->stack_fill > 0) {
            std::size_t n = std::min(s->stack_fill, compress_block_size - produced);
            while (n-- > 0) out[produced++] = s->stack[--s->stack_fill];
            continue;
        }
        const int r = next_code(self, s);
        if (r == end_of_input) {
            // The format has no end marker, and writers pad their last block: the input simply ends.
            s->eof = true;
            break;
        }
        if (r == damaged_input) {
            damaged = true;
            break;
        }
        if (r != ARCHIVE_OK) return ARCHIVE_FATAL;
    }
    return kestrum::hand_out(block, out, produced, damaged, s->damaged,
                             [self](bool) { return invalid_data(self); });
}

int compress_bidder_init(archive_read_filter *self) {
    return kestrum::start_filter<compress_state>(self, ARCHIVE_COMPRESSION_COMPRESS, "compress (.Z)",
                                                 "Can't allocate data for compress (.Z) decompression",
                                                 compress_filter_read, kestrum::free_filter_state<compress_state>);
}

}  // namespace

extern "C" int archive_read_support_compression_compress(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_compression_compress");
    return kestrum::register_filter(_a, {.bid = compress_bidder_bid, .init = compress_bidder_init});
}
