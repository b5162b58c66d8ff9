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

gzip_state *state_of(archive_write *a) noexcept { return static_cast<gzip_state *>(a->compressor_data); }

std::size_t output_free(const gzip_state &s) noexcept { return s.stream.avail_out; }

// Runs deflate until it has taken all pending input (or, finishing, until the stream ends),
// handing each full output buffer to the client.
int drive_compressor(archive_write *a, gzip_state &s, bool finishing) noexcept {
    for (;;) {
        if (output_free(s) == 0) {
            std::size_t free_space = 0;
            if (__archive_write_flush_full(a, s.compressed.get(), s.compressed_buffer_size, &free_space) !=
                ARCHIVE_OK)
                return ARCHIVE_FATAL;
            s.stream.next_out = s.compressed.get() + s.compressed_buffer_size - free_space;
            s.stream.avail_out = static_cast<uInt>(free_space);
        }
        if (!finishing && s.stream.avail_in == 0) return ARCHIVE_OK;

        const int ret = deflate(&s.stream, finishing ? Z_FINISH : Z_NO_FLUSH);
        switch (ret) {
        case Z_OK:
            if (!finishing && s.stream.avail_in == 0) return ARCHIVE_OK;
            break;
        case Z_STREAM_END:
            return ARCHIVE_OK;
        default:
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                              "GZip compression failed: deflate() call returned status %d", ret);
            return ARCHIVE_FATAL;
        }
    }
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
    if (__archive_write_check_client(a) != ARCHIVE_OK) return ARCHIVE_FATAL;
    if (feed(a, *state_of(a), static_cast<const unsigned char *>(buffer), length) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    a->archive.uncompressed_position += static_cast<std::int64_t>(length);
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
    std::unique_ptr<gzip_state> state(state_of(a));
    a->compressor_data = nullptr;
    if (!state) return ARCHIVE_OK;
    gzip_state &s = *state;

    int ret = __archive_write_check_client(a);
    if (ret == ARCHIVE_OK && a->pad_uncompressed && a->bytes_per_block > 0) {
        const auto block = static_cast<std::int64_t>(a->bytes_per_block);
        while (ret == ARCHIVE_OK && s.total_in % block != 0) {
            const auto n = std::min(static_cast<std::size_t>(block - s.total_in % block), a->null_length);
            ret = feed(a, s, a->nulls, n);
        }
    }
    if (ret == ARCHIVE_OK) ret = drive_compressor(a, s, true);
    if (ret == ARCHIVE_OK) ret = write_trailer(a, s);
    if (ret == ARCHIVE_OK)
        ret = __archive_write_last_block(a, s.compressed.get(), s.compressed_buffer_size - output_free(s));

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
    auto state = kestrum::make_nothrow<gzip_state>();
    if (!state) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
        return ARCHIVE_FATAL;
    }
    state->compressed_buffer_size = static_cast<std::size_t>(a->bytes_per_block);
    state->compressed = kestrum::make_byte_buffer(state->compressed_buffer_size);
    if (!state->compressed) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
        return ARCHIVE_FATAL;
    }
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
    switch (ret) {
    case Z_OK:
        break;
    case Z_STREAM_ERROR:
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: invalid setup parameter");
        return ARCHIVE_FATAL;
    case Z_MEM_ERROR:
        archive_set_error(&a->archive, ENOMEM, "Internal error initializing compression library");
        return ARCHIVE_FATAL;
    case Z_VERSION_ERROR:
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: invalid library version");
        return ARCHIVE_FATAL;
    default:
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library");
        return ARCHIVE_FATAL;
    }
    state->stream_valid = true;
    a->compressor_data = state.release();
    a->compressor_write = archive_compressor_gzip_write;
    return ARCHIVE_OK;
}

int archive_compressor_gzip_options(struct archive_write *a, const char *key, const char *value) noexcept {
    auto *config = kestrum::compressor_config_of<gzip_config>(a);
    if (std::strcmp(key, "compression-level") == 0) {
        if (value == nullptr || !(value[0] >= '0' && value[0] <= '9') || value[1] != '\0') return ARCHIVE_WARN;
        config->compression_level = value[0] - '0';
        return ARCHIVE_OK;
    }
    return ARCHIVE_WARN;
}

}  // namespace

int archive_write_set_compression_gzip(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_compression_gzip");
    archive_write *a = reinterpret_cast<archive_write *>(_a);
    __archive_write_reset_compressor(a);
    auto config = kestrum::make_nothrow<gzip_config>();
    if (!config) {
        archive_set_error(_a, ENOMEM, "Out of memory");
        return ARCHIVE_FATAL;
    }
    kestrum::set_compressor_config(a, config.release());
    a->compressor_init = archive_compressor_gzip_init;
    a->compressor_options = archive_compressor_gzip_options;
    a->compressor_finish = archive_compressor_gzip_finish;
    a->archive.compression_code = ARCHIVE_COMPRESSION_GZIP;
    a->archive.compression_name = "gzip";
    return ARCHIVE_OK;
}
