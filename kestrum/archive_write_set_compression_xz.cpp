// The xz and lzma compressors, through liblzma, cut into output blocks.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <lzma.h>

#include "archive.h"
#include "archive_private.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

constexpr int default_level = 6;
// Higher presets need far more memory to compress and to decompress; they are not offered.
constexpr int highest_level = 6;
// With no blocking asked for, output still collects somewhere before it goes out unpadded.
constexpr std::size_t unblocked_buffer_size = 65536;
constexpr std::uint64_t mebibyte = 1024 * 1024;

struct xz_config : kestrum::compressor_config {
    int compression_level = default_level;
};

struct xz_state {
    lzma_stream stream = LZMA_STREAM_INIT;
    bool stream_valid = false;
    lzma_options_lzma options{};
    kestrum::byte_buffer compressed;
    std::size_t compressed_buffer_size = 0;
    std::int64_t total_in = 0;

    ~xz_state() {
        if (stream_valid) lzma_end(&stream);
    }
};

xz_state *state_of(archive_write *a) noexcept { return static_cast<xz_state *>(a->compressor_data); }

int drive_compressor(archive_write *a, xz_state &s, bool finishing) noexcept {
    for (;;) {
        if (s.stream.avail_out == 0) {
            std::size_t free_space = 0;
            if (__archive_write_flush_full(a, s.compressed.get(), s.compressed_buffer_size, &free_space) !=
                ARCHIVE_OK)
                return ARCHIVE_FATAL;
            s.stream.next_out = s.compressed.get() + s.compressed_buffer_size - free_space;
            s.stream.avail_out = free_space;
        }
        if (!finishing && s.stream.avail_in == 0) return ARCHIVE_OK;

        const lzma_ret ret = lzma_code(&s.stream, finishing ? LZMA_FINISH : LZMA_RUN);
        switch (ret) {
        case LZMA_OK:
            if (!finishing && s.stream.avail_in == 0) return ARCHIVE_OK;
            break;
        case LZMA_STREAM_END:
            if (finishing) return ARCHIVE_OK;
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "lzma compression data error");
            return ARCHIVE_FATAL;
        case LZMA_MEMLIMIT_ERROR:
            archive_set_error(&a->archive, ENOMEM, "lzma compression error: %ju MiB would have been needed",
                              static_cast<std::uintmax_t>((lzma_memusage(&s.stream) + mebibyte - 1) / mebibyte));
            return ARCHIVE_FATAL;
        default:
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                              "lzma compression failed: lzma_code() call returned status %d",
                              static_cast<int>(ret));
            return ARCHIVE_FATAL;
        }
    }
}

int feed(archive_write *a, xz_state &s, const unsigned char *bytes, std::size_t length) noexcept {
    s.total_in += static_cast<std::int64_t>(length);
    s.stream.next_in = bytes;
    s.stream.avail_in = length;
    return drive_compressor(a, s, false);
}

int archive_compressor_xz_write(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    if (__archive_write_check_client(a) != ARCHIVE_OK) return ARCHIVE_FATAL;
    if (feed(a, *state_of(a), static_cast<const unsigned char *>(buffer), length) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    a->archive.uncompressed_position += static_cast<std::int64_t>(length);
    return ARCHIVE_OK;
}

int archive_compressor_xz_finish(struct archive_write *a) noexcept {
    std::unique_ptr<xz_state> state(state_of(a));
    a->compressor_data = nullptr;
    if (!state) return ARCHIVE_OK;
    xz_state &s = *state;

    int ret = __archive_write_check_client(a);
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
    return ret;  // the state's owner ends the stream
}

// Shared by xz and lzma: the container is the only difference.
int start_encoder(archive_write *a, bool xz_container) noexcept {
    const int opened = __archive_write_open_client(a);
    if (opened != ARCHIVE_OK) return opened;
    auto state = kestrum::make_nothrow<xz_state>();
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
    state->stream.next_out = state->compressed.get();
    state->stream.avail_out = state->compressed_buffer_size;

    const auto *config = kestrum::compressor_config_of<xz_config>(a);
    const int level = config != nullptr ? config->compression_level : default_level;
    if (lzma_lzma_preset(&state->options, static_cast<std::uint32_t>(level))) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library");
        return ARCHIVE_FATAL;
    }
    lzma_ret ret;
    if (xz_container) {
        const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &state->options}, {LZMA_VLI_UNKNOWN, nullptr}};
        ret = lzma_stream_encoder(&state->stream, filters, LZMA_CHECK_CRC64);
    } else {
        ret = lzma_alone_encoder(&state->stream, &state->options);
    }
    if (ret != LZMA_OK) {
        if (ret == LZMA_MEM_ERROR)
            archive_set_error(&a->archive, ENOMEM,
                              "Internal error initializing compression library: Cannot allocate memory");
        else
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                              "Internal error initializing compression library: It's a bug in liblzma");
        return ARCHIVE_FATAL;
    }
    state->stream_valid = true;
    a->compressor_data = state.release();
    a->compressor_write = archive_compressor_xz_write;
    return ARCHIVE_OK;
}

int archive_compressor_xz_init(struct archive_write *a) noexcept { return start_encoder(a, true); }
int archive_compressor_lzma_init(struct archive_write *a) noexcept { return start_encoder(a, false); }

int archive_compressor_xz_options(struct archive_write *a, const char *key, const char *value) noexcept {
    auto *config = kestrum::compressor_config_of<xz_config>(a);
    if (std::strcmp(key, "compression-level") == 0) {
        if (value == nullptr || !(value[0] >= '0' && value[0] <= '9') || value[1] != '\0') return ARCHIVE_WARN;
        config->compression_level = std::min(value[0] - '0', highest_level);
        return ARCHIVE_OK;
    }
    return ARCHIVE_WARN;
}

int select_encoder(struct archive *_a, const char *function_name) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, function_name);
    archive_write *a = reinterpret_cast<archive_write *>(_a);
    __archive_write_reset_compressor(a);
    auto config = kestrum::make_nothrow<xz_config>();
    if (!config) {
        archive_set_error(_a, ENOMEM, "Out of memory");
        return ARCHIVE_FATAL;
    }
    kestrum::set_compressor_config(a, config.release());
    a->compressor_init = archive_compressor_xz_init;
    a->compressor_options = archive_compressor_xz_options;
    a->compressor_finish = archive_compressor_xz_finish;
    a->archive.compression_code = ARCHIVE_COMPRESSION_XZ;
    a->archive.compression_name = "xz";
    return ARCHIVE_OK;
}

}  // namespace

int archive_write_set_compression_xz(struct archive *a) noexcept {
    return select_encoder(a, "archive_write_set_compression_xz");
}

int archive_write_set_compression_lzma(struct archive *_a) noexcept {
    const int ret = select_encoder(_a, "archive_write_set_compression_lzma");
    if (ret != ARCHIVE_OK) return ret;
    archive_write *a = reinterpret_cast<archive_write *>(_a);
    a->compressor_init = archive_compressor_lzma_init;
    a->archive.compression_code = ARCHIVE_COMPRESSION_LZMA;
    a->archive.compression_name = "lzma";
    return ARCHIVE_OK;
}
