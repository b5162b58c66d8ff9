// The bzip2 compressor, through libbz2, cut into output blocks.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <bzlib.h>

#include "archive.h"
#include "archive_private.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

// libbz2 counts in 32 bits; larger writes go in pieces of this size.
constexpr std::size_t bzlib_chunk = 1U << 30;
// With no blocking asked for, output still collects somewhere before it goes out unpadded.
constexpr std::size_t unblocked_buffer_size = 65536;

struct bzip2_config : kestrum::compressor_config {
    int compression_level = 9;
};

struct bzip2_state {
    bz_stream stream{};
    bool stream_valid = false;
    kestrum::byte_buffer compressed;
    std::size_t compressed_buffer_size = 0;
    std::int64_t total_in = 0;

    ~bzip2_state() {
        if (stream_valid) BZ2_bzCompressEnd(&stream);
    }
};

bzip2_state *state_of(archive_write *a) noexcept { return static_cast<bzip2_state *>(a->compressor_data); }

int drive_compressor(archive_write *a, bzip2_state &s, bool finishing) noexcept {
    for (;;) {
        if (s.stream.avail_out == 0) {
            std::size_t free_space = 0;
            if (__archive_write_flush_full(a, s.compressed.get(), s.compressed_buffer_size, &free_space) !=
                ARCHIVE_OK)
                return ARCHIVE_FATAL;
            unsigned char *free_start = s.compressed.get() + s.compressed_buffer_size - free_space;
            s.stream.next_out = reinterpret_cast<char *>(free_start);
            s.stream.avail_out = static_cast<unsigned>(free_space);
        }
        if (!finishing && s.stream.avail_in == 0) return ARCHIVE_OK;

        const int ret = BZ2_bzCompress(&s.stream, finishing ? BZ_FINISH : BZ_RUN);
        switch (ret) {
        case BZ_RUN_OK:
            if (!finishing && s.stream.avail_in == 0) return ARCHIVE_OK;
            break;
        case BZ_FINISH_OK:
            break;
        case BZ_STREAM_END:
            return ARCHIVE_OK;
        default:
            archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER,
                              "Bzip2 compression failed; BZ2_bzCompress() returned %d", ret);
            return ARCHIVE_FATAL;
        }
    }
}

int feed(archive_write *a, bzip2_state &s, const unsigned char *bytes, std::size_t length) noexcept {
    s.total_in += static_cast<std::int64_t>(length);
    while (length > 0) {
        const std::size_t n = std::min(length, bzlib_chunk);
        s.stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(bytes));
        s.stream.avail_in = static_cast<unsigned>(n);
        if (drive_compressor(a, s, false) != ARCHIVE_OK) return ARCHIVE_FATAL;
        bytes += n;
        length -= n;
    }
    return ARCHIVE_OK;
}

int archive_compressor_bzip2_write(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    if (__archive_write_check_client(a) != ARCHIVE_OK) return ARCHIVE_FATAL;
    if (feed(a, *state_of(a), static_cast<const unsigned char *>(buffer), length) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    a->archive.uncompressed_position += static_cast<std::int64_t>(length);
    return ARCHIVE_OK;
}

int archive_compressor_bzip2_finish(struct archive_write *a) noexcept {
    std::unique_ptr<bzip2_state> state(state_of(a));
    a->compressor_data = nullptr;
    if (!state) return ARCHIVE_OK;
    bzip2_state &s = *state;

    int ret = ARCHIVE_OK;
    if (a->client_writer == nullptr) {
        archive_set_error(&a->archive, EINVAL,
                          "No write callback is registered?\nThis is probably an internal programming error.");
        ret = ARCHIVE_FATAL;
    }
    if (ret == ARCHIVE_OK && a->pad_uncompressed && a->bytes_per_block > 0) {
        const auto block = static_cast<std::int64_t>(a->bytes_per_block);
        while (ret == ARCHIVE_OK && s.total_in % block != 0) {
            const auto n = std::min(static_cast<std::size_t>(block - s.total_in % block), a->null_length);
            ret = feed(a, s, a->nulls, n);
        }
    }
    if (ret == ARCHIVE_OK) ret = drive_compressor(a, s, true);
    if (ret == ARCHIVE_OK)
        ret = __archive_write_last_block(a, s.compressed.get(), s.compressed_buffer_size - s.stream.avail_out);

    s.stream_valid = false;
    if (BZ2_bzCompressEnd(&s.stream) != BZ_OK && ret == ARCHIVE_OK) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER, "Failed to clean up compressor");
        ret = ARCHIVE_FATAL;
    }
    return ret;
}

int archive_compressor_bzip2_init(struct archive_write *a) noexcept {
    const int opened = __archive_write_open_client(a);
    if (opened != ARCHIVE_OK) return opened;
    auto state = kestrum::make_nothrow<bzip2_state>();
    if (!state) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
        return ARCHIVE_FATAL;
    }
    state->compressed_buffer_size =
        a->bytes_per_block > 0 ? static_cast<std::size_t>(a->bytes_per_block) : unblocked_buffer_size;
    state->compressed = kestrum::make_byte_buffer(state->compressed_buffer_size);
    if (!state->compressed) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
        return ARCHIVE_FATAL;
    }
    state->stream.next_out = reinterpret_cast<char *>(state->compressed.get());
    state->stream.avail_out = static_cast<unsigned>(state->compressed_buffer_size);

    const auto *config = kestrum::compressor_config_of<bzip2_config>(a);
    const int level = config != nullptr ? config->compression_level : 9;
    const int ret = BZ2_bzCompressInit(&state->stream, level, 0, 30);
    switch (ret) {
    case BZ_OK:
        break;
    case BZ_PARAM_ERROR:
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: invalid setup parameter");
        return ARCHIVE_FATAL;
    case BZ_MEM_ERROR:
        archive_set_error(&a->archive, ENOMEM, "Internal error initializing compression library: out of memory");
        return ARCHIVE_FATAL;
    case BZ_CONFIG_ERROR:
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: mis-compiled library");
        return ARCHIVE_FATAL;
    default:
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library");
        return ARCHIVE_FATAL;
    }
    state->stream_valid = true;
    a->compressor_data = state.release();
    a->compressor_write = archive_compressor_bzip2_write;
    return ARCHIVE_OK;
}

int archive_compressor_bzip2_options(struct archive_write *a, const char *key, const char *value) noexcept {
    auto *config = kestrum::compressor_config_of<bzip2_config>(a);
    if (std::strcmp(key, "compression-level") == 0) {
        if (value == nullptr || !(value[0] >= '0' && value[0] <= '9') || value[1] != '\0') return ARCHIVE_WARN;
        // bzip2's block sizes start at 1.
        config->compression_level = std::max(value[0] - '0', 1);
        return ARCHIVE_OK;
    }
    return ARCHIVE_WARN;
}

}  // namespace

int archive_write_set_compression_bzip2(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_compression_bzip2");
    archive_write *a = reinterpret_cast<archive_write *>(_a);
    __archive_write_reset_compressor(a);
    auto config = kestrum::make_nothrow<bzip2_config>();
    if (!config) {
        archive_set_error(_a, ENOMEM, "Out of memory");
        return ARCHIVE_FATAL;
    }
    kestrum::set_compressor_config(a, config.release());
    a->compressor_init = archive_compressor_bzip2_init;
    a->compressor_options = archive_compressor_bzip2_options;
    a->compressor_finish = archive_compressor_bzip2_finish;
    a->archive.compression_code = ARCHIVE_COMPRESSION_BZIP2;
    a->archive.compression_name = "bzip2";
    return ARCHIVE_OK;
}
