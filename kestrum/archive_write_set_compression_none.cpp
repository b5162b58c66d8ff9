// The "none" compressor: cuts the archive into blocks of bytes_per_block and pads the last one.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "archive.h"
#include "archive_private.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

// Enough to keep system calls rare without holding a caller's large write in one call.
constexpr std::size_t max_blocks_per_run = 128;

struct none_state {
    kestrum::byte_buffer buffer;  // absent when bytes_per_block is 0
    std::size_t buffer_size = 0;
    unsigned char *next = nullptr;
    std::size_t avail = 0;
};

int archive_compressor_none_write(struct archive_write *a, const void *vbuffer, std::size_t length) noexcept {
    if (__archive_write_check_client(a) != ARCHIVE_OK) return ARCHIVE_FATAL;
    none_state *state = kestrum::compressor_state_of<none_state>(a);
    auto *bytes = static_cast<const unsigned char *>(vbuffer);
    const std::size_t total = length;

    if (state->buffer_size == 0) {
        if (__archive_write_client_all(a, bytes, length) != ARCHIVE_OK) return ARCHIVE_FATAL;
        a->archive.uncompressed_position += static_cast<std::int64_t>(total);
        return ARCHIVE_OK;
    }

    if (state->avail < state->buffer_size) {
        const std::size_t n = std::min(state->avail, length);
        std::memcpy(state->next, bytes, n);
        state->next += n;
        state->avail -= n;
        bytes += n;
        length -= n;
        if (state->avail == 0) {
            if (__archive_write_client_all(a, state->buffer.get(), state->buffer_size) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
            state->next = state->buffer.get();
            state->avail = state->buffer_size;
        }
    }

    // Whole blocks go out straight from the caller's bytes; only a tail is copied.  A block the
    // client takes in pieces is still completed, so the output stays in whole blocks.
    // At least one byte always stays behind for the buffer: the last block is the finish's.
    while (length > state->buffer_size) {
        std::size_t run = state->buffer_size;
        if (a->output_takes_runs)
            run = std::min((length - 1) / state->buffer_size, max_blocks_per_run) * state->buffer_size;
        if (__archive_write_client_all(a, bytes, run) != ARCHIVE_OK) return ARCHIVE_FATAL;
        bytes += run;
        length -= run;
    }

    // A full buffer waits for more data or for the finish, which may shorten it.
    std::memcpy(state->next, bytes, length);
    state->next += length;
    state->avail -= length;
    a->archive.uncompressed_position += static_cast<std::int64_t>(total);
    return ARCHIVE_OK;
}

int archive_compressor_none_finish(struct archive_write *a) noexcept {
    const auto state = kestrum::take_compressor_state<none_state>(a);
    if (!state) return ARCHIVE_OK;
    if (__archive_write_check_client(a) != ARCHIVE_OK) return ARCHIVE_FATAL;
    if (state->buffer_size == 0) return ARCHIVE_OK;
    return __archive_write_last_block(a, state->buffer.get(), state->buffer_size - state->avail);
}

int archive_compressor_none_init(struct archive_write *a) noexcept {
    a->archive.compression_code = ARCHIVE_COMPRESSION_NONE;
    a->archive.compression_name = "none";
    const int opened = __archive_write_open_client(a);
    if (opened != ARCHIVE_OK) return opened;

    auto state = kestrum::make_nothrow<none_state>();
    if (!state) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate data for output buffering");
        return ARCHIVE_FATAL;
    }
    if (a->bytes_per_block > 0) {
        state->buffer_size = static_cast<std::size_t>(a->bytes_per_block);
        state->buffer = kestrum::make_byte_buffer(state->buffer_size);
        if (!state->buffer) {
            archive_set_error(&a->archive, ENOMEM, "Can't allocate output buffer");
            return ARCHIVE_FATAL;
        }
    }
    state->next = state->buffer.get();
    state->avail = state->buffer_size;
    a->compressor_data = state.release();
    a->compressor_write = archive_compressor_none_write;
    a->compressor_finish = archive_compressor_none_finish;
    return ARCHIVE_OK;
}

}  // namespace

int archive_write_set_compression_none(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_compression_none");
    // Named now, as the other compressors are, so no earlier choice's name lingers until open.
    return kestrum::select_compressor(reinterpret_cast<archive_write *>(_a),
                                      {.init = archive_compressor_none_init,
                                       .code = ARCHIVE_COMPRESSION_NONE,
                                       .name = "none"});
}
