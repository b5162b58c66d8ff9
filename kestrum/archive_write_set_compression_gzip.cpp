// The gzip compressor: one gzip member through zlib's raw deflate, cut into output blocks.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include <zlib.h>

#include "archive.h"
#include "archive_deflate_blocks.h"
#include "archive_endian.h"
#include "archive_private.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

constexpr std::size_t gzip_header_size = 10;
constexpr std::size_t gzip_trailer_size = 8;
// zlib counts in 32 bits; larger writes go in pieces of this size.
constexpr std::size_t zlib_chunk = 1U << 30;

constexpr kestrum::library_failure deflate_init_failures[] = {
    {Z_STREAM_ERROR, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library: invalid setup parameter"},
    {Z_MEM_ERROR, ENOMEM, "Internal error initializing compression library"},
    {Z_VERSION_ERROR, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library: invalid library version"},
};

struct gzip_config : kestrum::compressor_config {
    int compression_level = Z_DEFAULT_COMPRESSION;
    int threads = 1;
};

// With more than one thread the input goes through a ring of blocks deflated in parallel (see
// archive_deflate_blocks.h): one ordinary deflate stream, the same whatever the number of threads.

struct gzip_state {
    z_stream stream{};  // in parallel, only its output cursor is used
    bool stream_valid = false;
    kestrum::byte_buffer compressed;
    std::size_t compressed_buffer_size = 0;
    std::int64_t total_in = 0;
    uLong crc = 0;

    std::unique_ptr<kestrum::deflate_block_ring> pool;  // set when compressing in parallel
    bool started = false;                               // a block has begun

    ~gzip_state() {
        if (stream_valid) deflateEnd(&stream);
    }
};

std::size_t output_free(const gzip_state &s) noexcept { return s.stream.avail_out; }

// Runs deflate until it has taken all pending input (or, finishing, until the stream ends),
// handing each full output buffer to the client.
int drive_compressor(archive_write *a, gzip_state &s, bool finishing) noexcept {
    return kestrum::drive_stream(a, s.stream, s.compressed.get(), s.compressed_buffer_size, finishing, [&] {
        const int ret = deflate(&s.stream, finishing ? Z_FINISH : Z_NO_FLUSH);
        switch (ret) {
        case Z_OK:
            return kestrum::stream_step::progress;
        case Z_STREAM_END:
            return kestrum::stream_step::end;
        default:
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                              "GZip compression failed: deflate() call returned status %d", ret);
            return kestrum::stream_step::failed;
        }
    });
}

// Takes uncompressed bytes into the CRC, the count and the stream.
int feed(archive_write *a, gzip_state &s, const unsigned char *bytes, std::size_t length) noexcept {
    s.total_in += static_cast<std::int64_t>(length);
    while (length > 0) {
        const std::size_t n = std::min(length, zlib_chunk);
        s.crc = crc32(s.crc, bytes, static_cast<uInt>(n));
        s.stream.next_in = const_cast<Bytef *>(bytes);
        s.stream.avail_in = static_cast<uInt>(n);
        if (drive_compressor(a, s, false) != ARCHIVE_OK) return ARCHIVE_FATAL;
        bytes += n;
        length -= n;
    }
    return ARCHIVE_OK;
}

int archive_compressor_gzip_write(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    return kestrum::feed_compressor<gzip_state, feed>(a, buffer, length);
}

// Copies compressed bytes into the output buffer, handing each full one to the client.
int emit(archive_write *a, gzip_state &s, const unsigned char *bytes, std::size_t length) noexcept {
    while (length > 0) {
        if (s.stream.avail_out == 0 &&
            kestrum::flush_stream_output(a, s.stream, s.compressed.get(), s.compressed_buffer_size) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        const std::size_t n = std::min<std::size_t>(length, s.stream.avail_out);
        std::memcpy(s.stream.next_out, bytes, n);
        s.stream.next_out += n;
        s.stream.avail_out -= static_cast<uInt>(n);
        bytes += n;
        length -= n;
    }
    return ARCHIVE_OK;
}

// Writes the oldest block out once its worker is done, and frees its slot.
int write_oldest_block(archive_write *a, gzip_state &s) noexcept {
    const kestrum::deflate_block &block = s.pool->oldest();
    if (!block.ok) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "GZip compression failed: deflate() of a block failed");
        return ARCHIVE_FATAL;
    }
    const kestrum::deflate_piece &piece = block.pieces[0];
    s.crc = crc32_combine(s.crc, piece.crc, static_cast<z_off_t>(piece.input_length));
    const std::span<const unsigned char> out = block.output_of(piece);
    if (emit(a, s, out.data(), out.size()) != ARCHIVE_OK) return ARCHIVE_FATAL;
    s.pool->release_oldest();
    return ARCHIVE_OK;
}

// The block being filled, each a piece of the one stream (every one but the first primed);
// when the ring is full the oldest block is written first.
kestrum::deflate_block *block_to_fill(archive_write *a, gzip_state &s) noexcept {
    if (kestrum::deflate_block *block = s.pool->filling()) return block;
    if (s.pool->full() && write_oldest_block(a, s) != ARCHIVE_OK) return nullptr;
    kestrum::deflate_block *block = s.pool->begin_block();
    if (block == nullptr) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
        return nullptr;
    }
    block->open_piece(nullptr, s.started, true);
    s.started = true;
    return block;
}

int feed_parallel(archive_write *a, gzip_state &s, const unsigned char *bytes, std::size_t length) noexcept {
    s.total_in += static_cast<std::int64_t>(length);
    while (length > 0) {
        kestrum::deflate_block *block = block_to_fill(a, s);
        if (block == nullptr) return ARCHIVE_FATAL;
        const std::size_t n = block->take({bytes, length});
        bytes += n;
        length -= n;
        if (block->room() == 0) s.pool->queue();
    }
    return ARCHIVE_OK;
}

int archive_compressor_gzip_write_parallel(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    return kestrum::feed_compressor<gzip_state, feed_parallel>(a, buffer, length);
}

// The last block (perhaps empty) finishes the stream; then every block still out is written.
int finish_parallel(archive_write *a, gzip_state &s) noexcept {
    kestrum::deflate_block *block = block_to_fill(a, s);
    if (block == nullptr) return ARCHIVE_FATAL;
    block->pieces[0].last = true;
    s.pool->queue();
    while (s.pool->holds_queued())
        if (write_oldest_block(a, s) != ARCHIVE_OK) return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}

// Appends the CRC and length; a full buffer goes out in between.
int write_trailer(archive_write *a, gzip_state &s) noexcept {
    unsigned char trailer[gzip_trailer_size];
    archive_le32enc(trailer, static_cast<std::uint32_t>(s.crc));
    archive_le32enc(trailer + 4, static_cast<std::uint32_t>(s.total_in & 0xffffffff));
    std::size_t free_space = output_free(s);
    const std::size_t first = std::min(free_space, gzip_trailer_size);
    std::memcpy(s.stream.next_out, trailer, first);
    s.stream.next_out += first;
    s.stream.avail_out -= static_cast<uInt>(first);
    if (first < gzip_trailer_size) {
        if (__archive_write_client_all(a, s.compressed.get(), s.compressed_buffer_size) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        std::memcpy(s.compressed.get(), trailer + first, gzip_trailer_size - first);
        s.stream.next_out = s.compressed.get() + (gzip_trailer_size - first);
        s.stream.avail_out = static_cast<uInt>(s.compressed_buffer_size - (gzip_trailer_size - first));
    }
    return ARCHIVE_OK;
}

int archive_compressor_gzip_finish(struct archive_write *a) noexcept {
    const auto state = kestrum::take_compressor_state<gzip_state>(a);
    if (!state) return ARCHIVE_OK;
    gzip_state &s = *state;

    int ret = __archive_write_check_client(a);
    if (s.pool) {
        if (ret == ARCHIVE_OK) ret = kestrum::pad_uncompressed(a, s, s.total_in, feed_parallel);
        if (ret == ARCHIVE_OK) ret = finish_parallel(a, s);
    } else {
        if (ret == ARCHIVE_OK) ret = kestrum::pad_uncompressed(a, s, s.total_in, feed);
        if (ret == ARCHIVE_OK) ret = drive_compressor(a, s, true);
    }
    if (ret == ARCHIVE_OK) ret = write_trailer(a, s);
    if (ret == ARCHIVE_OK)
        ret = __archive_write_compressed_last_block(a, s.compressed.get(),
                                                    s.compressed_buffer_size - output_free(s));

    if (!s.stream_valid) return ret;  // the pool's owner stops its workers
    s.stream_valid = false;
    // After an earlier failure zlib reports the half-done stream; that is no news.
    if (deflateEnd(&s.stream) != Z_OK && ret == ARCHIVE_OK) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up compressor");
        ret = ARCHIVE_FATAL;
    }
    return ret;
}

int archive_compressor_gzip_init(struct archive_write *a) noexcept {
    const int opened = __archive_write_open_client(a);
    if (opened != ARCHIVE_OK) return opened;
    if (a->bytes_per_block < 10) {
        archive_set_error(&a->archive, EINVAL, "GZip compressor requires a minimum 10 byte block size");
        return ARCHIVE_FATAL;
    }
    auto state = kestrum::make_compressor_state<gzip_state>(a);
    if (!state || __archive_write_output_buffer(a, &state->compressed, &state->compressed_buffer_size) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    state->crc = crc32(0L, Z_NULL, 0);

    unsigned char *header = state->compressed.get();
    header[0] = 0x1f;
    header[1] = 0x8b;
    header[2] = 0x08;  // deflate
    header[3] = 0;     // no name, comment or extra field
    archive_le32enc(header + 4, static_cast<std::uint32_t>(std::time(nullptr)));
    header[8] = 0;
    header[9] = 3;  // Unix
    state->stream.next_out = header + gzip_header_size;
    state->stream.avail_out = static_cast<uInt>(state->compressed_buffer_size - gzip_header_size);

    const auto *config = kestrum::compressor_config_of<gzip_config>(a);
    const int level = config != nullptr ? config->compression_level : Z_DEFAULT_COMPRESSION;
    const int threads = config != nullptr ? config->threads : 1;
    if (threads > 1) {
        state->pool = kestrum::make_nothrow<kestrum::deflate_block_ring>();
        if (!state->pool || !state->pool->start(level, threads)) {
            archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
            return ARCHIVE_FATAL;
        }
        a->compressor_data = state.release();
        a->compressor_write = archive_compressor_gzip_write_parallel;
        return ARCHIVE_OK;
    }
    // A negative window asks for raw deflate: the gzip framing is ours.
    const int ret = deflateInit2(&state->stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) return __archive_write_library_failure(a, ret, deflate_init_failures);
    state->stream_valid = true;
    a->compressor_data = state.release();
    a->compressor_write = archive_compressor_gzip_write;
    return ARCHIVE_OK;
}

int archive_compressor_gzip_options(struct archive_write *a, const char *key, const char *value) noexcept {
    auto *config = kestrum::compressor_config_of<gzip_config>(a);
    if (__archive_write_threads_option(key, value, &config->threads) == ARCHIVE_OK) return ARCHIVE_OK;
    return __archive_write_level_option(key, value, 0, 9, &config->compression_level);
}

}  // namespace

int archive_write_set_compression_gzip(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_compression_gzip");
    return kestrum::select_compressor<gzip_config>(reinterpret_cast<archive_write *>(_a),
                                                   {.init = archive_compressor_gzip_init,
                                                    .options = archive_compressor_gzip_options,
                                                    .finish = archive_compressor_gzip_finish,
                                                    .code = ARCHIVE_COMPRESSION_GZIP,
                                                    .name = "gzip"});
}
