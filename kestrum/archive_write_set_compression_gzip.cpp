// The gzip compressor: one gzip member through zlib's raw deflate, cut into output blocks.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
    int threads = 1;
};

// ---- Parallel deflate ----
//
// With more than one thread the input is cut into blocks, each deflated on its own, primed with
// the end of the block before it and closed with a sync flush (the last one finishes the
// stream), and the pieces are written in order: one ordinary deflate stream, the same whatever
// the number of threads. Blocks go round a fixed ring of slots, two per worker, so memory stays
// at that ring however long the input is.
constexpr std::size_t parallel_block = 128 * 1024;
constexpr std::size_t priming = 32 * 1024;  // deflate's whole window
// Deflate never grows data by more than its stored-block framing; this holds that and the flush.
constexpr std::size_t parallel_out = parallel_block + parallel_block / 8 + 1024;
constexpr int slots_per_worker = 2;

enum class slot_stage { free, filling, queued, working, done, failed };

struct block_slot {
    kestrum::byte_buffer input = kestrum::make_byte_buffer(parallel_block);
    kestrum::byte_buffer dictionary = kestrum::make_byte_buffer(priming);
    kestrum::byte_buffer output = kestrum::make_byte_buffer(parallel_out);
    std::size_t input_length = 0;
    std::size_t dictionary_length = 0;
    std::size_t output_length = 0;
    bool last = false;
    uLong crc = 0;  // of the input
    slot_stage stage = slot_stage::free;
    bool ready() const noexcept { return input && dictionary && output; }
};

class deflate_pool {
public:
    deflate_pool(int level, int workers) noexcept : level_(level), workers_(workers) {}
    deflate_pool(const deflate_pool &) = delete;
    deflate_pool &operator=(const deflate_pool &) = delete;
    ~deflate_pool() { stop(); }

    // The ring and the workers; false when memory or threads ran short.
    bool start() noexcept {
        try {
            slots_.resize(static_cast<std::size_t>(workers_ * slots_per_worker));
            queue_.reserve(slots_.size());
            for (const block_slot &slot : slots_)
                if (!slot.ready()) return false;
            for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    // The slot being filled now; one already written out is taken back first. Null when the
    // slot to take back failed.
    block_slot *filling(std::size_t index) noexcept {
        block_slot &slot = slots_[index % slots_.size()];
        std::unique_lock lock(mutex_);
        if (slot.stage == slot_stage::free) {
            slot.stage = slot_stage::filling;
            slot.input_length = 0;
        }
        return slot.stage == slot_stage::filling ? &slot : nullptr;
    }

    // Hands the filled slot to the workers, primed with the end of the block before it.
    void queue(std::size_t index, bool last) noexcept {
        block_slot &slot = slots_[index % slots_.size()];
        slot.dictionary_length = 0;
        if (index > 0) {
            const block_slot &before = slots_[(index - 1) % slots_.size()];
            slot.dictionary_length = std::min(before.input_length, priming);
            std::memcpy(slot.dictionary.get(), before.input.get() + before.input_length - slot.dictionary_length,
                        slot.dictionary_length);
        }
        slot.last = last;
        {
            std::lock_guard lock(mutex_);
            slot.stage = slot_stage::queued;
            queue_.push_back(index);
        }
        wake_.notify_one();
    }

    // Waits for the slot's block; null when deflate failed on it.
    const block_slot *finished(std::size_t index) noexcept {
        block_slot &slot = slots_[index % slots_.size()];
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return slot.stage == slot_stage::done || slot.stage == slot_stage::failed; });
        return slot.stage == slot_stage::done ? &slot : nullptr;
    }

    // The slot's output is written: it may be filled again. Its input stays until then, for the
    // block after it to be primed from.
    void release(std::size_t index) noexcept {
        std::lock_guard lock(mutex_);
        slots_[index % slots_.size()].stage = slot_stage::free;
    }

    std::size_t ring() const noexcept { return slots_.size(); }

private:
    void stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_) t.join();
    }

    void work() noexcept {
        z_stream stream{};
        const bool usable = deflateInit2(&stream, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) break;
            const std::size_t index = queue_.front();
            queue_.erase(queue_.begin());
            block_slot &slot = slots_[index % slots_.size()];
            slot.stage = slot_stage::working;
            lock.unlock();
            const bool ok = usable && deflate_block(stream, slot);
            lock.lock();
            slot.stage = ok ? slot_stage::done : slot_stage::failed;
            done_.notify_all();
        }
        if (usable) deflateEnd(&stream);
    }

    static bool deflate_block(z_stream &stream, block_slot &slot) noexcept {
        if (deflateReset(&stream) != Z_OK) return false;
        if (slot.dictionary_length > 0 &&
            deflateSetDictionary(&stream, slot.dictionary.get(), static_cast<uInt>(slot.dictionary_length)) != Z_OK)
            return false;
        stream.next_in = slot.input.get();
        stream.avail_in = static_cast<uInt>(slot.input_length);
        stream.next_out = slot.output.get();
        stream.avail_out = static_cast<uInt>(parallel_out);
        const int ret = deflate(&stream, slot.last ? Z_FINISH : Z_SYNC_FLUSH);
        if (ret != (slot.last ? Z_STREAM_END : Z_OK) || stream.avail_in != 0) return false;
        slot.output_length = parallel_out - stream.avail_out;
        slot.crc = crc32(0L, slot.input.get(), static_cast<uInt>(slot.input_length));
        return true;
    }

    const int level_;
    const int workers_;
    std::vector<block_slot> slots_;
    std::vector<std::thread> threads_;
    std::vector<std::size_t> queue_;  // slot indexes in the order queued; never longer than the ring
    std::mutex mutex_;
    std::condition_variable wake_;  // a block is queued, or the pool stops
    std::condition_variable done_;  // a block is finished
    bool stopping_ = false;
};

struct gzip_state {
    z_stream stream{};  // in parallel, only its output cursor is used
    bool stream_valid = false;
    kestrum::byte_buffer compressed;
    std::size_t compressed_buffer_size = 0;
    std::int64_t total_in = 0;
    uLong crc = 0;

    std::unique_ptr<deflate_pool> pool;  // set when compressing in parallel
    std::size_t next_block = 0;          // index of the block being filled
    std::size_t oldest_block = 0;        // first block not yet written out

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

// Copies compressed bytes into the output buffer, handing each full one to the client.
int emit(archive_write *a, gzip_state &s, const unsigned char *bytes, std::size_t length) noexcept {
    while (length > 0) {
        if (s.stream.avail_out == 0 &&
            kestrum::flush_stream_output(a, s.stream, s.compressed.get(), s.compressed_buffer_size) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        const std::size_t n = std::min<std::size_t>(length, s.stream.avail_out);
        std::memcpy(s.stream.next_out, bytes, n);
        s.stream.next_out += n;
        s.stream.avail_out -= static_cast<uInt>(n);
        bytes += n;
        length -= n;
    }
    return ARCHIVE_OK;
}

// Writes the oldest block out once its worker is done, and frees its slot.
int write_oldest_block(archive_write *a, gzip_state &s) noexcept {
    const block_slot *slot = s.pool->finished(s.oldest_block);
    if (slot == nullptr) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "GZip compression failed: deflate() of a block failed");
        return ARCHIVE_FATAL;
    }
    s.crc = crc32_combine(s.crc, slot->crc, static_cast<z_off_t>(slot->input_length));
    if (emit(a, s, slot->output.get(), slot->output_length) != ARCHIVE_OK) return ARCHIVE_FATAL;
    s.pool->release(s.oldest_block++);
    return ARCHIVE_OK;
}

// The slot for the block being filled; when the ring is full the oldest block is written first.
block_slot *block_to_fill(archive_write *a, gzip_state &s) noexcept {
    if (s.next_block - s.oldest_block == s.pool->ring() && write_oldest_block(a, s) != ARCHIVE_OK) return nullptr;
    return s.pool->filling(s.next_block);
}

int feed_parallel(archive_write *a, gzip_state &s, const unsigned char *bytes, std::size_t length) noexcept {
    s.total_in += static_cast<std::int64_t>(length);
    while (length > 0) {
        block_slot *slot = block_to_fill(a, s);
        if (slot == nullptr) return ARCHIVE_FATAL;
        const std::size_t n = std::min(length, parallel_block - slot->input_length);
        std::memcpy(slot->input.get() + slot->input_length, bytes, n);
        slot->input_length += n;
        bytes += n;
        length -= n;
        if (slot->input_length == parallel_block) s.pool->queue(s.next_block++, false);
    }
    return ARCHIVE_OK;
}

int archive_compressor_gzip_write_parallel(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    return kestrum::feed_compressor<gzip_state, feed_parallel>(a, buffer, length);
}

// The last block (perhaps empty) finishes the stream; then every block still out is written.
int finish_parallel(archive_write *a, gzip_state &s) noexcept {
    block_slot *slot = block_to_fill(a, s);
    if (slot == nullptr) return ARCHIVE_FATAL;
    s.pool->queue(s.next_block++, true);
    while (s.oldest_block < s.next_block)
        if (write_oldest_block(a, s) != ARCHIVE_OK) return ARCHIVE_FATAL;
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
    const auto state = kestrum::take_compressor_state<gzip_state>(a);
    if (!state) return ARCHIVE_OK;
    gzip_state &s = *state;

    int ret = __archive_write_check_client(a);
    if (s.pool) {
        if (ret == ARCHIVE_OK) ret = kestrum::pad_uncompressed(a, s, s.total_in, feed_parallel);
        if (ret == ARCHIVE_OK) ret = finish_parallel(a, s);
    } else {
        if (ret == ARCHIVE_OK) ret = kestrum::pad_uncompressed(a, s, s.total_in, feed);
        if (ret == ARCHIVE_OK) ret = drive_compressor(a, s, true);
    }
    if (ret == ARCHIVE_OK) ret = write_trailer(a, s);
    if (ret == ARCHIVE_OK)
        ret = __archive_write_compressed_last_block(a, s.compressed.get(),
                                                    s.compressed_buffer_size - output_free(s));

    if (!s.stream_valid) return ret;  // the pool's owner stops its workers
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
    const int threads = config != nullptr ? config->threads : 1;
    if (threads > 1) {
        state->pool = kestrum::make_nothrow<deflate_pool>(level, threads);
        if (!state->pool || !state->pool->start()) {
            archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
            return ARCHIVE_FATAL;
        }
        a->compressor_data = state.release();
        a->compressor_write = archive_compressor_gzip_write_parallel;
        return ARCHIVE_OK;
    }
    // A negative window asks for raw deflate: the gzip framing is ours.
    const int ret = deflateInit2(&state->stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) return __archive_write_library_failure(a, ret, deflate_init_failures);
    state->stream_valid = true;
    a->compressor_data = state.release();
    a->compressor_write = archive_compressor_gzip_write;
    return ARCHIVE_OK;
}

int archive_compressor_gzip_options(struct archive_write *a, const char *key, const char *value) noexcept {
    auto *config = kestrum::compressor_config_of<gzip_config>(a);
    if (__archive_write_threads_option(key, value, &config->threads) == ARCHIVE_OK) return ARCHIVE_OK;
    return __archive_write_level_option(key, value, 0, 9, &config->compression_level);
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
