// The zstd compressor: one checksummed frame through libzstd, on worker threads when asked,
// cut into output blocks.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <zstd.h>

#include "archive.h"
#include "archive_private.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

constexpr int default_level = 3;
// Above 19 the levels need windows larger than decoders accept by default.
constexpr int lowest_level = 1, highest_level = 19;
constexpr int parallel_job_size = 1024 * 1024;
constexpr int whole_window_overlap = 9;

struct zstd_config : kestrum::compressor_config {
    int compression_level = default_level;
    int threads = 1;
};

struct cctx_deleter {
    void operator()(ZSTD_CCtx *c) const noexcept { ZSTD_freeCCtx(c); }
};

struct zstd_state {
    std::unique_ptr<ZSTD_CCtx, cctx_deleter> context;
    // The drive loop's view of the buffers; each library call is given them as its own pair.
    const unsigned char *next_in = nullptr;
    std::size_t avail_in = 0;
    unsigned char *next_out = nullptr;
    std::size_t avail_out = 0;
    kestrum::byte_buffer compressed;
    std::size_t compressed_buffer_size = 0;
    std::int64_t total_in = 0;
};

int drive_compressor(archive_write *a, zstd_state &s, bool finishing) noexcept {
    return kestrum::drive_stream(a, s, s.compressed.get(), s.compressed_buffer_size, finishing, [&] {
        ZSTD_inBuffer in{s.next_in, s.avail_in, 0};
        ZSTD_outBuffer out{s.next_out, s.avail_out, 0};
        const std::size_t ret =
            ZSTD_compressStream2(s.context.get(), &out, &in, finishing ? ZSTD_e_end : ZSTD_e_continue);
        s.next_in += in.pos;
        s.avail_in -= in.pos;
        s.next_out += out.pos;
        s.avail_out -= out.pos;
        if (ZSTD_isError(ret)) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "zstd compression failed: %s", ZSTD_getErrorName(ret));
            return kestrum::stream_step::failed;
        }
        if (!finishing) return kestrum::stream_step::progress;
        return ret == 0 ? kestrum::stream_step::end : kestrum::stream_step::more;
    });
}

int feed(archive_write *a, zstd_state &s, const unsigned char *bytes, std::size_t length) noexcept {
    s.total_in += static_cast<std::int64_t>(length);
    s.next_in = bytes;
    s.avail_in = length;
    return drive_compressor(a, s, false);
}

int archive_compressor_zstd_write(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    return kestrum::feed_compressor<zstd_state, feed>(a, buffer, length);
}

int archive_compressor_zstd_finish(struct archive_write *a) noexcept {
    const auto state = kestrum::take_compressor_state<zstd_state>(a);
    if (!state) return ARCHIVE_OK;
    zstd_state &s = *state;

    int ret = __archive_write_check_client(a);
    if (ret == ARCHIVE_OK) ret = kestrum::pad_uncompressed(a, s, s.total_in, feed);
    if (ret == ARCHIVE_OK) ret = drive_compressor(a, s, true);
    if (ret == ARCHIVE_OK)
        ret = __archive_write_compressed_last_block(a, s.compressed.get(), s.compressed_buffer_size - s.avail_out);
    return ret;  // the state's owner frees the context, and with it any workers
}

bool set_parameter(ZSTD_CCtx *context, ZSTD_cParameter parameter, int value) noexcept {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(context, parameter, value));
}

int archive_compressor_zstd_init(struct archive_write *a) noexcept {
    const int opened = __archive_write_open_client(a);
    if (opened != ARCHIVE_OK) return opened;
    auto state = kestrum::make_compressor_state<zstd_state>(a);
    if (!state || __archive_write_output_buffer(a, &state->compressed, &state->compressed_buffer_size) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    state->next_out = state->compressed.get();
    state->avail_out = state->compressed_buffer_size;

    state->context.reset(ZSTD_createCCtx());
    if (!state->context) {
        archive_set_error(&a->archive, ENOMEM, "Internal error initializing compression library");
        return ARCHIVE_FATAL;
    }
    const auto *config = kestrum::compressor_config_of<zstd_config>(a);
    ZSTD_CCtx *context = state->context.get();
    if (!set_parameter(context, ZSTD_c_compressionLevel, config->compression_level) ||
        !set_parameter(context, ZSTD_c_checksumFlag, 1)) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: invalid setup parameter");
        return ARCHIVE_FATAL;
    }
    // Workers write the same frame whatever their number; a library built without them
    // compresses on this thread instead. libzstd's own jobs (four windows, 8 MiB at the default
    // level) leave an archive of a few MiB to one worker; smaller jobs spread it, and each job
    // starting with a whole window of what came before keeps the size of one long run. No job
    // is smaller than what it starts with, so at the default level they are 2 MiB. 1 MiB jobs
    // on half a window cost 2% of the size (0.7% with a hash table twice the level's); they
    // finish an archive of a few MiB a tenth sooner and one of a hundred a tenth later.
    if (config->threads > 1 && set_parameter(context, ZSTD_c_nbWorkers, config->threads)) {
        (void)set_parameter(context, ZSTD_c_jobSize, parallel_job_size);
        (void)set_parameter(context, ZSTD_c_overlapLog, whole_window_overlap);
    }
    a->compressor_data = state.release();
    a->compressor_write = archive_compressor_zstd_write;
    return ARCHIVE_OK;
}

int archive_compressor_zstd_options(struct archive_write *a, const char *key, const char *value) noexcept {
    auto *config = kestrum::compressor_config_of<zstd_config>(a);
    if (__archive_write_threads_option(key, value, &config->threads) == ARCHIVE_OK) return ARCHIVE_OK;
    return __archive_write_number_option(key, value, "compression-level", lowest_level, highest_level,
                                         &config->compression_level);
}

}  // namespace

int archive_write_set_compression_zstd(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_compression_zstd");
    return kestrum::select_compressor<zstd_config>(reinterpret_cast<archive_write *>(_a),
                                                   {.init = archive_compressor_zstd_init,
                                                    .options = archive_compressor_zstd_options,
                                                    .finish = archive_compressor_zstd_finish,
                                                    .code = ARCHIVE_COMPRESSION_ZSTD,
                                                    .name = "zstd"});
}
