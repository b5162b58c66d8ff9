// The gzip compressor: one gzip member through zlib's raw deflate, cut into output blocks.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include <zlib.h>

#include "archive.h"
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
};

struct gzip_state {
    z_stream stream{};
    bool stream_valid = false;
    kestrum::byte_buffer compressed;
    std::size_t compressed_buffer_size = 0;
    std::int64_t total_in = 0;
    uLong crc = 0;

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
    if (ret == ARCHIVE_OK) ret = kestrum::pad_uncompressed(a, s, s.total_in, feed);
    if (ret == ARCHIVE_OK) ret = drive_compressor(a, s, true);
    if (ret == ARCHIVE_OK) ret = write_trailer(a, s);
    if (ret == ARCHIVE_OK)
        ret = __archive_write_compressed_last_block(a, s.compressed.get(),
                                                    s.compressed_buffer_size - output_free(s));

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
    // A negative window asks for raw deflate: the gzip framing is ours.
    const int ret = deflateInit2(&state->stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) return __archive_write_library_failure(a, ret, deflate_init_failures);
    state->stream_valid = true;
    a->compressor_data = state.release();
    a->compressor_write = archive_compressor_gzip_write;
    return ARCHIVE_OK;
}

int archive_compressor_gzip_options(struct archive_write *a, const char *key, const char *value) noexcept {
    return __archive_write_level_option(key, value, 0, 9,
                                        &kestrum::compressor_config_of<gzip_config>(a)->compression_level);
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
