// The compress writer: the LZW ".Z" stream in block mode with codes of up to 16 bits, written
// without an outside library and cut into output blocks like every other compressor.
#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "archive.h"
#include "archive_private.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

constexpr int hash_size = 69001;  // prime, about 95% full once every 16-bit code is in use
// With 8-bit bytes and 16-bit codes the first probe, (c << 8) ^ code, is at most 65535, so it lies
// inside the table without a modulo.
constexpr int hash_shift = 8;
constexpr int first_width = 9;
constexpr int max_width = 16;
constexpr int dictionary_limit = 1 << max_width;
constexpr int clear_code = 256;
constexpr int first_free_code = 257;
constexpr std::int64_t check_gap = 10000;
constexpr unsigned char stream_header[3] = {0x1f, 0x9d, 0x90};  // block mode, 16-bit codes

struct compress_state {
    // Zero also means that no code is pending yet, which both feed and finish test.
    std::int64_t in_count = 0;
    // Includes the three header bytes, so check_ratio never divides by zero in its first formula.
    std::int64_t out_count = 0;
    std::int64_t checkpoint = check_gap;

    int code_len = first_width;
    // Once first_free exceeds this value the codes get wider: 511 while they have 9 bits.
    int cur_maxcode = (1 << first_width) - 1;
    int max_maxcode = dictionary_limit;

    // Holds the combined key of byte and prefix code, or -1 for an empty slot. The same index in
    // codetab gives the string's code and means nothing while the slot here is empty.
    std::array<int, hash_size> hashtab;
    std::array<std::uint16_t, hash_size> codetab;

    int first_free = first_free_code;
    int compress_ratio = 0;

    // Code of the longest string matched so far. It is not written until the next byte fails to
    // extend it, or at the end.
    int cur_code = 0;
    int cur_fcode = 0;

    // Bit position within the current group of eight codes, from 0 up to code_len * 8 - 1.
    int bit_offset = 0;
    unsigned bit_buf = 0;

    kestrum::byte_buffer compressed;
    std::size_t compressed_buffer_size = 0;
    std::size_t compressed_offset = 0;
};

int output_byte(archive_write *a, compress_state &s, unsigned char c) noexcept {
    // A buffer still full is one the client refused: the output has failed for good.
    if (s.compressed_offset == s.compressed_buffer_size) return ARCHIVE_FATAL;
    s.compressed[s.compressed_offset++] = c;
    ++s.out_count;
    // A full buffer is sent at once, so after success there is always room for a byte. After a
    // refusal the offset stays at the end, which makes later calls fail too.
    if (s.compressed_offset == s.compressed_buffer_size) {
        if (__archive_write_client_all(a, s.compressed.get(), s.compressed_buffer_size) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        s.compressed_offset = 0;
    }
    return ARCHIVE_OK;
}

// Codes go out least-significant bit first, in groups of eight codes (code_len bytes).  A
// reader learns of a width change only at a group's end, so the group is finished with zeros
// whenever the width changes.
int output_code(archive_write *a, compress_state &s, int ocode) noexcept {
    // The low bits of the code fill up the byte begun by the previous one. With 9-bit codes at
    // bit_offset 9, shift is 1: seven bits go out with the one left over, and two stay in bit_buf.
    const int shift = s.bit_offset % 8;
    unsigned code = static_cast<unsigned>(ocode);
    s.bit_buf |= (code << shift) & 0xff;
    if (output_byte(a, s, static_cast<unsigned char>(s.bit_buf)) != ARCHIVE_OK) return ARCHIVE_FATAL;
    code >>= 8 - shift;
    int bits = s.code_len - (8 - shift);
    // At most 15 bits can remain here, a 16-bit code at shift 7, so one more whole byte is enough.
    if (bits >= 8) {
        if (output_byte(a, s, static_cast<unsigned char>(code & 0xff)) != ARCHIVE_OK) return ARCHIVE_FATAL;
        code >>= 8;
        bits -= 8;
    }
    s.bit_buf = code & ((1U << bits) - 1);

    s.bit_offset += s.code_len;
    if (s.bit_offset == s.code_len * 8) s.bit_offset = 0;

    // The code just written still had the old width; the change applies from the next one. At 16
    // bits the limit is 65536, which first_free never exceeds, so the width stops growing there.
    if (ocode == clear_code || s.first_free > s.cur_maxcode) {
        // Three 9-bit codes, for instance, end at bit 27: three whole bytes are out, the partial
        // one makes four, and five zero bytes complete the nine-byte group.
        if (s.bit_offset > 0) {
            int done = s.bit_offset / 8;
            if (s.bit_offset % 8 != 0) {
                if (output_byte(a, s, static_cast<unsigned char>(s.bit_buf)) != ARCHIVE_OK) return ARCHIVE_FATAL;
                ++done;
            }
            for (; done < s.code_len; ++done)
                if (output_byte(a, s, 0) != ARCHIVE_OK) return ARCHIVE_FATAL;
        }
        s.bit_offset = 0;
        s.bit_buf = 0;
        if (ocode == clear_code) {
            s.code_len = first_width;
            s.cur_maxcode = (1 << first_width) - 1;
        } else {
            ++s.code_len;
            s.cur_maxcode = s.code_len == max_width ? s.max_maxcode : (1 << s.code_len) - 1;
        }
    }
    return ARCHIVE_OK;
}

// The final code, and the bits of a partly filled byte.
int output_flush(archive_write *a, compress_state &s) noexcept {
    if (output_code(a, s, s.cur_code) != ARCHIVE_OK) return ARCHIVE_FATAL;
    // If the last code triggered a width change, the group is already complete and bit_offset is
    // 0, so nothing is added.
    if (s.bit_offset % 8 != 0)
        return output_byte(a, s, static_cast<unsigned char>(s.bit_buf));
    return ARCHIVE_OK;
}

// Once the dictionary is full, a falling compression ratio means the input has changed
// character: start a fresh dictionary.
int check_ratio(archive_write *a, compress_state &s) noexcept {
    if (s.in_count < s.checkpoint) return ARCHIVE_OK;
    s.checkpoint = s.in_count + check_gap;
    std::int64_t ratio;
    // The ratio is input over output times 256: 20000 bytes in and 8000 out give 640. Above
    // 0x7fffff input bytes the output is scaled down instead of the input up, which keeps the
    // product within 31 bits.
    if (s.in_count <= 0x7fffff) {
        ratio = s.in_count * 256 / s.out_count;
    } else {
        const std::int64_t scaled_out = s.out_count / 256;
        ratio = scaled_out == 0 ? 0x7fffffff : s.in_count / scaled_out;
    }
    // An equal ratio does not count as an improvement and also leads to a reset.
    if (ratio > s.compress_ratio) {
        s.compress_ratio = static_cast<int>(std::min<std::int64_t>(ratio, 0x7fffffff));
        return ARCHIVE_OK;
    }
    s.compress_ratio = 0;
    // Emptying hashtab is enough, since codetab is read only for occupied slots. The clear code
    // then goes out at the current width, and output_code returns to 9 bits after it.
    s.hashtab.fill(-1);
    s.first_free = first_free_code;
    return output_code(a, s, clear_code);
}

int feed(archive_write *a, compress_state &s, const unsigned char *bytes, std::size_t length) noexcept {
    // Must come first, because the next step reads a byte without checking the length.
    if (length == 0) return ARCHIVE_OK;
    // The very first byte has no prefix to extend, so it just becomes the pending code.
    if (s.in_count == 0) {
        s.cur_code = *bytes++;
        ++s.in_count;
        --length;
    }
    for (; length > 0; --length) {
        const int c = *bytes++;
        ++s.in_count;
        // Byte 65 after code 300 gives 65 * 65536 + 300 = 4260140. Keys are never negative, so
        // none can be mistaken for the -1 of an empty slot.
        s.cur_fcode = (c << max_width) + s.cur_code;
        int i = (c << hash_shift) ^ s.cur_code;

        if (s.hashtab[i] == s.cur_fcode) {
            s.cur_code = s.codetab[i];
            continue;
        }
        if (s.hashtab[i] >= 0) {
            // The probe step depends on the first slot. As the table size is prime, any step from
            // 1 to hash_size - 1 reaches every slot; slot 0 would give a step of the full size and
            // stay in place, hence the 1.
            const int disp = i == 0 ? 1 : hash_size - i;
            bool found = false;
            for (;;) {
                if ((i -= disp) < 0) i += hash_size;
                if (s.hashtab[i] == s.cur_fcode) {
                    found = true;
                    break;
                }
                // At most 65279 strings are stored in 69001 slots, so an empty one is always met.
                // The index stays on it, and the new string is stored there.
                if (s.hashtab[i] < 0) break;
            }
            if (found) {
                s.cur_code = s.codetab[i];
                continue;
            }
        }

        // The string plus c is unknown: its code goes out and c starts the next string. Writing
        // comes before the new entry is added, so output_code judges the width by the dictionary
        // without it.
        if (output_code(a, s, s.cur_code) != ARCHIVE_OK) return ARCHIVE_FATAL;
        s.cur_code = c;
        if (s.first_free < s.max_maxcode) {
            s.codetab[i] = static_cast<std::uint16_t>(s.first_free++);
            s.hashtab[i] = s.cur_fcode;
            continue;
        }
        // Reached only with a full dictionary. If it is cleared, the pending code is the single
        // byte c, which fits the 9-bit width.
        if (check_ratio(a, s) != ARCHIVE_OK) return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

int archive_compressor_compress_write(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    return kestrum::feed_compressor<compress_state, feed>(a, buffer, length);
}

int archive_compressor_compress_finish(struct archive_write *a) noexcept {
    const auto state = kestrum::take_compressor_state<compress_state>(a);
    if (!state) return ARCHIVE_OK;
    compress_state &s = *state;

    if (__archive_write_check_client(a) != ARCHIVE_OK) return ARCHIVE_FATAL;
    // Padding goes through feed and can extend the pending string, so the final code may be
    // flushed only afterwards.
    if (kestrum::pad_uncompressed(a, s, s.in_count, feed) != ARCHIVE_OK) return ARCHIVE_FATAL;
    // An empty input has no pending code: the bare header is the empty stream.
    if (s.in_count > 0 && output_flush(a, s) != ARCHIVE_OK) return ARCHIVE_FATAL;
    return __archive_write_compressed_last_block(a, s.compressed.get(), s.compressed_offset);
}

int archive_compressor_compress_init(struct archive_write *a) noexcept {
    a->archive.compression_code = ARCHIVE_COMPRESSION_COMPRESS;
    a->archive.compression_name = "compress";
    if (a->bytes_per_block < 4) {
        archive_set_error(&a->archive, EINVAL, "Can't write Compress header as single block");
        return ARCHIVE_FATAL;
    }
    const int opened = __archive_write_open_client(a);
    if (opened != ARCHIVE_OK) return opened;

    auto state = kestrum::make_compressor_state<compress_state>(a);
    if (!state || __archive_write_output_buffer(a, &state->compressed, &state->compressed_buffer_size) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    // Zero would count as an occupied slot, so the table must be filled with -1 before the first
    // lookup.
    state->hashtab.fill(-1);
    // The header goes straight into the buffer and must leave it short of full, because
    // output_byte takes a full buffer for a failed output.
    std::copy(std::begin(stream_header), std::end(stream_header), state->compressed.get());
    state->compressed_offset = sizeof stream_header;
    state->out_count = sizeof stream_header;

    a->compressor_data = state.release();
    a->compressor_write = archive_compressor_compress_write;
    a->compressor_finish = archive_compressor_compress_finish;
    return ARCHIVE_OK;
}

}  // namespace

// No options hook is registered; the code width and block mode are fixed by the constants above.
int archive_write_set_compression_compress(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_compression_compress");
    return kestrum::select_compressor(reinterpret_cast<archive_write *>(_a),
                                      {.init = archive_compressor_compress_init,
                                       .code = ARCHIVE_COMPRESSION_COMPRESS,
                                       .name = "compress"});
}
