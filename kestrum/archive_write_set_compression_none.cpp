// The "none" compressor: cuts the archive into blocks of bytes_per_block and pads the last one.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include "archive.h"
#include "archive_private.h"
#include "archive_write_behind.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

// Into a regular file the buffer holds as many whole blocks as fit in this, so that a caller
// placing file data in it (kestrum::write_data_space) reads in large pieces and the file gets
// few large writes.  Elsewhere it is one block: a pipe then never takes more than its reader
// has room for (a writer that fills a pipe sleeps until the reader catches up, and waking costs
// more than the writes saved), and any other client sees its blocks as soon as they are complete.
constexpr std::size_t file_buffer_bytes = 256 * 1024;
// Room smaller than the caller's piece is offered only from this size up: a caller reading into
// it would otherwise need more reads than with a buffer of its own.
constexpr std::size_t least_room = 64 * 1024;
// Enough to keep system calls rare without holding a caller's large write in one call.
constexpr std::size_t max_blocks_per_run = 128;

struct none_state {
    kestrum::malloc_buffer buffer;  // whole blocks; absent when the bytes go straight out
    std::size_t block = 0;          // bytes_per_block; 0: no blocking
    std::size_t buffer_size = 0;
    unsigned char *next = nullptr;
    std::size_t avail = 0;
    // With no blocking, or with a writer-behind gathering the bytes into runs of its own, every
    // byte goes to the client as it comes; the last block is padded from the count.
    bool straight = false;
    std::int64_t total = 0;
};

unsigned char *buffer_start(none_state &state) noexcept { return reinterpret_cast<unsigned char *>(state.buffer.get()); }

// Whole blocks go out in one write where the output takes runs; elsewhere a write is a record,
// one block each.
int write_blocks(struct archive_write *a, const unsigned char *bytes, std::size_t length, std::size_t block) noexcept {
    if (a->output_takes_runs) return __archive_write_client_all(a, bytes, length);
    for (std::size_t done = 0; done < length; done += block)
        if (__archive_write_client_all(a, bytes + done, std::min(block, length - done)) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}

int flush_buffer(struct archive_write *a, none_state &state) noexcept {
    if (write_blocks(a, buffer_start(state), state.buffer_size, state.block) != ARCHIVE_OK) return ARCHIVE_FATAL;
    state.next = buffer_start(state);
    state.avail = state.buffer_size;
    return ARCHIVE_OK;
}

int archive_compressor_none_write(struct archive_write *a, const void *vbuffer, std::size_t length) noexcept {
    if (__archive_write_check_client(a) != ARCHIVE_OK) return ARCHIVE_FATAL;
    none_state *state = kestrum::compressor_state_of<none_state>(a);
    auto *bytes = static_cast<const unsigned char *>(vbuffer);
    const std::size_t total = length;

    if (state->straight) {
        // Bytes placed in the writer-behind's room are recognised there.
        if (__archive_write_client_all(a, bytes, length) != ARCHIVE_OK) return ARCHIVE_FATAL;
        state->total += static_cast<std::int64_t>(total);
        a->archive.uncompressed_position += static_cast<std::int64_t>(total);
        return ARCHIVE_OK;
    }

    if (bytes == state->next && length <= state->avail) {
        // Placed in the buffer through the room it offered: only counted.
        state->next += length;
        state->avail -= length;
        if (state->avail == 0 && flush_buffer(a, *state) != ARCHIVE_OK) return ARCHIVE_FATAL;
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
        if (state->avail == 0 && flush_buffer(a, *state) != ARCHIVE_OK) return ARCHIVE_FATAL;
    }

    // The buffer is empty now, or all bytes are in it.  Whole blocks go out straight from the
    // caller's bytes; only a tail is copied.  A block the client takes in pieces is still
    // completed, so the output stays in whole blocks.  At least one byte always stays behind
    // for the buffer: the last block is the finish's.
    while (length > state->block) {
        std::size_t run = state->block;
        if (a->output_takes_runs) run = std::min((length - 1) / state->block, max_blocks_per_run) * state->block;
        if (__archive_write_client_all(a, bytes, run) != ARCHIVE_OK) return ARCHIVE_FATAL;
        bytes += run;
        length -= run;
    }

    // A full buffer goes out at once, as the finish would write it (a whole last block is never
    // shortened), so that the room for the next bytes is free.
    std::memcpy(state->next, bytes, length);
    state->next += length;
    state->avail -= length;
    if (state->avail == 0 && flush_buffer(a, *state) != ARCHIVE_OK) return ARCHIVE_FATAL;
    a->archive.uncompressed_position += static_cast<std::int64_t>(total);
    return ARCHIVE_OK;
}

std::span<unsigned char> archive_compressor_none_space(struct archive_write *a, std::size_t wanted) noexcept {
    none_state *state = kestrum::compressor_state_of<none_state>(a);
    if (state == nullptr) return {};
    if (state->straight) return a->output_behind != nullptr ? a->output_behind->space(wanted) : std::span<unsigned char>();
    if (state->avail < std::min(wanted, least_room)) return {};
    return {state->next, state->avail};
}

// The last block, padded as __archive_write_last_block pads it, after the whole blocks before it.
int finish_buffer(struct archive_write *a, none_state &state) noexcept {
    const std::size_t filled = state.buffer_size - state.avail;
    if (filled == 0) return ARCHIVE_OK;
    unsigned char *start = buffer_start(state);
    const std::size_t head = (filled - 1) / state.block * state.block;
    const std::size_t last = __archive_write_last_block_length(a, filled - head);
    std::memset(start + filled, 0, head + last - filled);
    if (a->output_takes_runs) return __archive_write_client_all(a, start, head + last);
    if (write_blocks(a, start, head, state.block) != ARCHIVE_OK) return ARCHIVE_FATAL;
    return __archive_write_client_all(a, start + head, last);
}

int archive_compressor_none_finish(struct archive_write *a) noexcept {
    const auto state = kestrum::take_compressor_state<none_state>(a);
    if (!state) return ARCHIVE_OK;
    a->compressor_space = nullptr;
    if (__archive_write_check_client(a) != ARCHIVE_OK) return ARCHIVE_FATAL;
    if (!state->straight) return finish_buffer(a, *state);
    if (state->block == 0) return ARCHIVE_OK;
    const auto filled = static_cast<std::size_t>(state->total % static_cast<std::int64_t>(state->block));
    if (filled == 0) return ARCHIVE_OK;
    const std::size_t padding = __archive_write_last_block_length(a, filled) - filled;
    for (std::size_t done = 0; done < padding;) {
        const std::size_t n = std::min(padding - done, a->null_length);
        if (__archive_write_client_all(a, a->nulls, n) != ARCHIVE_OK) return ARCHIVE_FATAL;
        done += n;
    }
    return ARCHIVE_OK;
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
    state->straight = a->bytes_per_block <= 0 || a->output_behind != nullptr;
    if (a->bytes_per_block > 0) state->block = static_cast<std::size_t>(a->bytes_per_block);
    if (!state->straight) {
        const std::size_t blocks = a->output_is_file ? std::max<std::size_t>(file_buffer_bytes / state->block, 1) : 1;
        state->buffer_size = blocks * state->block;
        // Page-aligned: the kernel reads file data into it.
        state->buffer = kestrum::make_io_buffer(state->buffer_size);
        if (!state->buffer) {
            archive_set_error(&a->archive, ENOMEM, "Can't allocate output buffer");
            return ARCHIVE_FATAL;
        }
        state->next = buffer_start(*state);
        state->avail = state->buffer_size;
    }
    a->compressor_data = state.release();
    a->compressor_write = archive_compressor_none_write;
    a->compressor_space = archive_compressor_none_space;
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
