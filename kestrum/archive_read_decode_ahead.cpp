// Decoding ahead: a stage on top of the decompression chain whose worker thread fills buffers
// from the chain while the format reader works through the buffer before, so that reading a
// compressed archive takes about as long as the slower of decoding and handling the entries,
// not their sum.
//
// While the worker owns the chain, the stages below see a handle of their own: their messages
// and the client's go there, never into the caller's handle from another thread. A buffer that
// ends in a failure keeps the message and hands it over once the bytes before it are read.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"
#include "archive_worker_pool.h"
#include "kestrum_support.h"

namespace {

// One buffer with the reader, one being filled, two filled and waiting: the worker keeps going
// while the reader spends longer on some entries than on others. 512 KiB is several decoder
// blocks, so that handing one over costs little next to filling it.
constexpr std::size_t buffer_size = 512 * 1024;
constexpr int buffer_count = 4;

enum class buffer_end { more, end_of_stream, failed };

struct decode_ahead_state;

// One buffer and its filling, run on the worker; buffers are filled in turn, in the order they
// were handed to the pool.
struct fill_task final : kestrum::pool_task {
    decode_ahead_state *owner = nullptr;
    kestrum::malloc_buffer bytes;
    std::size_t length = 0;
    buffer_end end = buffer_end::more;
    int error_number = 0;
    kestrum::owned_string error_text;  // what the chain said when it failed
    std::int64_t compressed_position = 0;

    void run() noexcept override;
};

struct decode_ahead_state {
    archive_read *handle = nullptr;
    archive_read_filter *source = nullptr;  // the top of the chain below
    // The handle the chain below works with while it is the worker's.
    std::unique_ptr<archive_read> chain_handle;
    std::atomic<bool> stopping{false};
    bool source_done = false;  // the worker's own: the chain has ended or failed
    std::array<fill_task, buffer_count> buffers;
    int current = -1;  // the buffer the reader has now
    kestrum::worker_pool pool;

    ~decode_ahead_state() {
        if (chain_handle) {
            __archive_string_free(&chain_handle->archive.error_text);
            __archive_string_free(&chain_handle->compression_name_copy);
        }
    }
};

void fill_task::run() noexcept {
    decode_ahead_state &s = *owner;
    length = 0;
    end = buffer_end::more;
    if (s.source_done || s.stopping.load(std::memory_order_relaxed)) {
        end = buffer_end::end_of_stream;
        return;
    }
    archive *chain = &s.chain_handle->archive;
    while (length < buffer_size) {
        ssize_t avail = 0;
        const void *ahead = __archive_read_filter_ahead(s.source, 1, &avail);
        if (avail < 0) {
            end = buffer_end::failed;
            error_number = chain->error_number;
            if (chain->error != nullptr) archive_string_assign_text(&error_text, chain->error);
            else archive_string_truncate(&error_text);
            archive_clear_error(chain);
            s.source_done = true;
            break;
        }
        if (ahead == nullptr) {
            end = buffer_end::end_of_stream;
            s.source_done = true;
            break;
        }
        const std::size_t n = std::min(static_cast<std::size_t>(avail), buffer_size - length);
        std::memcpy(bytes.get() + length, ahead, n);
        __archive_read_filter_consume(s.source, static_cast<std::int64_t>(n));
        length += n;
    }
    compressed_position = chain->compressed_position;
}

// What the reader learns once a buffer's bytes are all handed out.
ssize_t report_end(archive_read_filter *self, const fill_task &buffer) {
    if (buffer.end != buffer_end::failed) return 0;
    if (buffer.error_text.length > 0)
        archive_set_error(&self->archive->archive, buffer.error_number, "%s", buffer.error_text.text);
    return ARCHIVE_FATAL;
}

ssize_t decode_ahead_read(archive_read_filter *self, const void **block) {
    auto *s = static_cast<decode_ahead_state *>(self->data);
    *block = nullptr;
    if (s->current >= 0) {
        fill_task &done = s->buffers[static_cast<std::size_t>(s->current)];
        if (done.end != buffer_end::more) return report_end(self, done);
        s->pool.submit(done);  // its bytes are read: it goes behind the others to be filled again
    }
    s->current = (s->current + 1) % buffer_count;
    fill_task &next = s->buffers[static_cast<std::size_t>(s->current)];
    s->pool.wait(next);
    self->archive->archive.compressed_position = next.compressed_position;
    if (next.length == 0) return report_end(self, next);
    return kestrum::hand_out(block, next.bytes.get(), next.length);
}

// The chain below and the client are the caller's again, on the caller's thread, once the
// worker has finished what it was given.
int decode_ahead_close(archive_read_filter *self) {
    const auto s = kestrum::take_filter_state<decode_ahead_state>(self);
    if (!s) return ARCHIVE_OK;
    s->stopping.store(true, std::memory_order_relaxed);
    for (fill_task &buffer : s->buffers) s->pool.wait(buffer);
    for (archive_read_filter *f = s->source; f != nullptr; f = f->upstream) f->archive = s->handle;
    s->handle->archive.compressed_position = s->chain_handle->archive.compressed_position;
    return ARCHIVE_OK;
}

}  // namespace

int __archive_read_decode_ahead(struct archive_read *a) noexcept {
    archive_read_filter *top = a->filter;
    // Plain input has nothing to decode, and an external program decodes in its own process.
    if (a->threads <= 1 || top == nullptr || top->bidder == nullptr || top->code == ARCHIVE_COMPRESSION_PROGRAM)
        return ARCHIVE_OK;
    auto state = kestrum::make_nothrow<decode_ahead_state>();
    auto stage = kestrum::make_nothrow<archive_read_filter>();
    if (!state || !stage) return ARCHIVE_OK;  // decoding on the caller's thread still works
    state->chain_handle = kestrum::make_nothrow<archive_read>();
    if (!state->chain_handle) return ARCHIVE_OK;
    for (fill_task &buffer : state->buffers) {
        buffer.owner = state.get();
        buffer.bytes = kestrum::make_malloc_buffer(buffer_size);
        if (!buffer.bytes) return ARCHIVE_OK;
    }
    if (state->pool.start(1) != 1) return ARCHIVE_OK;

    archive_read &chain = *state->chain_handle;
    chain.archive.magic = ARCHIVE_READ_MAGIC;
    chain.archive.state = a->archive.state;
    chain.archive.compressed_position = a->archive.compressed_position;
    chain.client_reader = a->client_reader;
    chain.client_skipper = a->client_skipper;
    chain.client_closer = a->client_closer;
    for (archive_read_filter *f = top; f != nullptr; f = f->upstream) f->archive = &chain;
    state->handle = a;
    state->source = top;

    stage->bidder = top->bidder;  // a decoding stage: close still reads its end for damage
    stage->upstream = top;
    stage->archive = a;
    stage->name = top->name;
    stage->code = top->code;
    for (fill_task &buffer : state->buffers) state->pool.submit(buffer);
    stage->read = decode_ahead_read;
    stage->skip = nullptr;
    stage->close = decode_ahead_close;
    stage->data = state.release();
    a->filter = stage.release();
    return ARCHIVE_OK;
}
