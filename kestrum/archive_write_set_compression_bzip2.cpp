// The bzip2 compressor, through libbz2, cut into output blocks.
#include <algorithm>
#include <cerrno>
#include <memory>

#include <bzlib.h>

#include "archive.h"
#include "archive_private.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

// libbz2 counts in 32 bits; larger writes go in pieces of this size.
constexpr std::size_t bzlib_chunk = 1U << 30;

// Rows pair a BZ2_bzCompressInit result with the error number and message to report; the table is
// consulted only when that call fails.
constexpr kestrum::library_failure bzip2_init_failures[] = {
    {BZ_PARAM_ERROR, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library: invalid setup parameter"},
    {BZ_MEM_ERROR, ENOMEM, "Internal error initializing compression library: out of memory"},
    {BZ_CONFIG_ERROR, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library: mis-compiled library"},
};

struct bzip2_config : kestrum::compressor_config {
    // The level is the bzip2 block size in units of 100 kB, so 9 asks for 900 kB blocks, the
    // largest the library offers.
    int compression_level = 9;
};

struct bzip2_state {
    bz_stream stream{};
    // True from a successful BZ2_bzCompressInit until finish takes over the clean-up; the
    // destructor relies on it to avoid ending a stream that was never started or has already been
    // ended.
    bool stream_valid = false;
    // stream.next_out points into this buffer, so it has to live as long as the stream does.
    kestrum::byte_buffer compressed;
    std::size_t compressed_buffer_size = 0;
    // Uncompressed bytes fed so far, which the padding step in finish works from.
    std::int64_t total_in = 0;

    // Covers the paths where the state is dropped without finish having ended the stream itself.
    ~bzip2_state() {
        if (stream_valid) BZ2_bzCompressEnd(&stream);
    }
};

int drive_compressor(archive_write *a, bzip2_state &s, bool finishing) noexcept {
    return kestrum::drive_stream(a, s.stream, s.compressed.get(), s.compressed_buffer_size, finishing, [&] {
        // BZ_RUN takes in more input, while BZ_FINISH has to be repeated with no new input until
        // the library answers BZ_STREAM_END.
        const int ret = BZ2_bzCompress(&s.stream, finishing ? BZ_FINISH : BZ_RUN);
        switch (ret) {
        case BZ_RUN_OK:
            return kestrum::stream_step::progress;
        case BZ_FINISH_OK:
            // Compressed data is still held inside the library, so finishing needs another call.
            return kestrum::stream_step::more;
        case BZ_STREAM_END:
            return kestrum::stream_step::end;
        default:
            archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER,
                              "Bzip2 compression failed; BZ2_bzCompress() returned %d", ret);
            return kestrum::stream_step::failed;
        }
    });
}

int feed(archive_write *a, bzip2_state &s, const unsigned char *bytes, std::size_t length) noexcept {
    s.total_in += static_cast<std::int64_t>(length);
    // An empty write skips the loop, which matters because libbz2 reports an error for a BZ_RUN
    // call that can make no progress.
    while (length > 0) {
        // A write of 2.5 GiB, for example, goes in as pieces of 1 GiB, 1 GiB and 0.5 GiB.
        const std::size_t n = std::min(length, bzlib_chunk);
        // The cast is needed because next_in is not const; libbz2 only reads through it.
        s.stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(bytes));
        s.stream.avail_in = static_cast<unsigned>(n);
        if (drive_compressor(a, s, false) != ARCHIVE_OK) return ARCHIVE_FATAL;
        bytes += n;
        length -= n;
    }
    return ARCHIVE_OK;
}

int archive_compressor_bzip2_write(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    return kestrum::feed_compressor<bzip2_state, feed>(a, buffer, length);
}

int archive_compressor_bzip2_finish(struct archive_write *a) noexcept {
    // The state now belongs to this function and is destroyed on every return. With no state there
    // is no stream to complete, which counts as success.
    const auto state = kestrum::take_compressor_state<bzip2_state>(a);
    if (!state) return ARCHIVE_OK;
    bzip2_state &s = *state;

    int ret = ARCHIVE_OK;
    if (a->client_writer == nullptr) {
        archive_set_error(&a->archive, EINVAL,
                          "No write callback is registered?\nThis is probably an internal programming error.");
        ret = ARCHIVE_FATAL;
    }
    // Padding is ordinary input that passes through feed, so it must come before BZ_FINISH, after
    // which the stream accepts no more data.
    if (ret == ARCHIVE_OK) ret = kestrum::pad_uncompressed(a, s, s.total_in, feed);
    if (ret == ARCHIVE_OK) ret = drive_compressor(a, s, true);
    // The fill of the last block is the buffer size less the space left: 10240 bytes with
    // avail_out at 10000 means 240 bytes to send.
    if (ret == ARCHIVE_OK)
        ret = __archive_write_compressed_last_block(a, s.compressed.get(),
                                                    s.compressed_buffer_size - s.stream.avail_out);

    // Cleared first so that the destructor does not end the stream a second time after the
    // explicit call, which is made here to see its result.
    s.stream_valid = false;
    // The stream is ended even after an earlier failure, but a clean-up error is reported only if
    // nothing failed before it, so the first error survives.
    if (BZ2_bzCompressEnd(&s.stream) != BZ_OK && ret == ARCHIVE_OK) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER, "Failed to clean up compressor");
        ret = ARCHIVE_FATAL;
    }
    return ret;
}

int archive_compressor_bzip2_init(struct archive_write *a) noexcept {
    const int opened = __archive_write_open_client(a);
    if (opened != ARCHIVE_OK) return opened;
    auto state = kestrum::make_compressor_state<bzip2_state>(a);
    if (!state || __archive_write_output_buffer(a, &state->compressed, &state->compressed_buffer_size) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    state->stream.next_out = reinterpret_cast<char *>(state->compressed.get());
    state->stream.avail_out = static_cast<unsigned>(state->compressed_buffer_size);

    const auto *config = kestrum::compressor_config_of<bzip2_config>(a);
    const int level = config != nullptr ? config->compression_level : 9;
    // The 0 turns off libbz2's diagnostics, and 30 is the library's usual work factor for
    // repetitive input.
    const int ret = BZ2_bzCompressInit(&state->stream, level, 0, 30);
    if (ret != BZ_OK) return __archive_write_library_failure(a, ret, bzip2_init_failures);
    state->stream_valid = true;
    // Ownership passes to the archive only now; on any earlier return the local pointer frees the
    // state.
    a->compressor_data = state.release();
    a->compressor_write = archive_compressor_bzip2_write;
    return ARCHIVE_OK;
}

// The level is only stored here. Init reads it when it starts the stream, so a later change does
// not affect a stream already running.
int archive_compressor_bzip2_options(struct archive_write *a, const char *key, const char *value) noexcept {
    // bzip2's block sizes start at 1.
    return __archive_write_level_option(key, value, 1, 9,
                                        &kestrum::compressor_config_of<bzip2_config>(a)->compression_level);
}

}  // namespace

// Only registers the hooks; no stream exists until init runs, and init itself installs the write
// hook.
int archive_write_set_compression_bzip2(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_compression_bzip2");
    return kestrum::select_compressor<bzip2_config>(reinterpret_cast<archive_write *>(_a),
                                                    {.init = archive_compressor_bzip2_init,
                                                     .options = archive_compressor_bzip2_options,
                                                     .finish = archive_compressor_bzip2_finish,
                                                     .code = ARCHIVE_COMPRESSION_BZIP2,
                                                     .name = "bzip2"});
}
