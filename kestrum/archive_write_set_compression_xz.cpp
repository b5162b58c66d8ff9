// The xz and lzma compressors, through liblzma, cut into output blocks.
#include <cerrno>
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
constexpr std::uint64_t mebibyte = 1024 * 1024;
constexpr std::uint64_t encoder_threading_memory = 1024 * mebibyte;

struct xz_config : kestrum::compressor_config {
    int compression_level = default_level;
    int threads = 1;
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

int drive_compressor(archive_write *a, xz_state &s, bool finishing) noexcept {
    return kestrum::drive_stream(a, s.stream, s.compressed.get(), s.compressed_buffer_size, finishing, [&] {
        const lzma_ret ret = lzma_code(&s.stream, finishing ? LZMA_FINISH : LZMA_RUN);
        switch (ret) {
        case LZMA_OK:
            return kestrum::stream_step::progress;
        case LZMA_STREAM_END:
            if (finishing) return kestrum::stream_step::end;
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "lzma compression data error");
            return kestrum::stream_step::failed;
        case LZMA_MEMLIMIT_ERROR:
            archive_set_error(&a->archive, ENOMEM, "lzma compression error: %ju MiB would have been needed",
                              static_cast<std::uintmax_t>((lzma_memusage(&s.stream) + mebibyte - 1) / mebibyte));
            return kestrum::stream_step::failed;
        default:
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                              "lzma compression failed: lzma_code() call returned status %d",
                              static_cast<int>(ret));
            return kestrum::stream_step::failed;
        }
    });
}

int feed(archive_write *a, xz_state &s, const unsigned char *bytes, std::size_t length) noexcept {
    s.total_in += static_cast<std::int64_t>(length);
    s.stream.next_in = bytes;
    s.stream.avail_in = length;
    return drive_compressor(a, s, false);
}

int archive_compressor_xz_write(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    return kestrum::feed_compressor<xz_state, feed>(a, buffer, length);
}

int archive_compressor_xz_finish(struct archive_write *a) noexcept {
    const auto state = kestrum::take_compressor_state<xz_state>(a);
    if (!state) return ARCHIVE_OK;
    xz_state &s = *state;

    int ret = __archive_write_check_client(a);
    if (ret == ARCHIVE_OK) ret = kestrum::pad_uncompressed(a, s, s.total_in, feed);
    if (ret == ARCHIVE_OK) ret = drive_compressor(a, s, true);
    if (ret == ARCHIVE_OK)
        ret = __archive_write_compressed_last_block(a, s.compressed.get(),
                                                    s.compressed_buffer_size - s.stream.avail_out);
    return ret;  // the state's owner ends the stream
}

// Shared by xz and lzma: the container is the only difference.
int start_encoder(archive_write *a, bool xz_container) noexcept {
    const int opened = __archive_write_open_client(a);
    if (opened != ARCHIVE_OK) return opened;
    auto state = kestrum::make_compressor_state<xz_state>(a);
    if (!state || __archive_write_output_buffer(a, &state->compressed, &state->compressed_buffer_size) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    state->stream.next_out = state->compressed.get();
    state->stream.avail_out = state->compressed_buffer_size;

    const auto *config = kestrum::compressor_config_of<xz_config>(a);
    const int level = config != nullptr ? config->compression_level : default_level;
    if (lzma_lzma_preset(&state->options, static_cast<std::uint32_t>(level))) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library");
        return ARCHIVE_FATAL;
    }
    lzma_ret ret;
    const int threads = config != nullptr ? config->threads : 1;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &state->options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (xz_container && threads > 1) {
        // Blocks of liblzma's default size (three dictionaries), each compressed by a worker: the
        // stream depends on the level alone, not on how many workers made it. Smaller blocks
        // would put more workers on a small archive, but every block starts with an empty
        // dictionary: 1 MiB blocks made a tree of headers and documents 31% larger, 4 MiB ones
        // 20%, against 5% for these.
        lzma_mt threading{};
        threading.threads = static_cast<std::uint32_t>(threads);
        threading.filters = filters;
        threading.check = LZMA_CHECK_CRC64;
        // Each worker holds an encoder and its blocks (some 165 MiB at level 6); fewer workers
        // make the same stream, so their number gives way to the memory bound.
        while (threading.threads > 1 && lzma_stream_encoder_mt_memusage(&threading) > encoder_threading_memory)
            --threading.threads;
        ret = lzma_stream_encoder_mt(&state->stream, &threading);
    } else if (xz_container) {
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
    if (__archive_write_threads_option(key, value, &config->threads) == ARCHIVE_OK) return ARCHIVE_OK;
    return __archive_write_level_option(key, value, 0, highest_level, &config->compression_level);
}

// xz and lzma differ only in the container their init starts.
int select_encoder(struct archive *_a, const char *function_name, bool xz_container) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, function_name);
    return kestrum::select_compressor<xz_config>(
        reinterpret_cast<archive_write *>(_a),
        {.init = xz_container ? archive_compressor_xz_init : archive_compressor_lzma_init,
         .options = archive_compressor_xz_options,
         .finish = archive_compressor_xz_finish,
         .code = xz_container ? ARCHIVE_COMPRESSION_XZ : ARCHIVE_COMPRESSION_LZMA,
         .name = xz_container ? "xz" : "lzma"});
}

}  // namespace

int archive_write_set_compression_xz(struct archive *a) noexcept {
    return select_encoder(a, "archive_write_set_compression_xz", true);
}

int archive_write_set_compression_lzma(struct archive *a) noexcept {
    return select_encoder(a, "archive_write_set_compression_lzma", false);
}
