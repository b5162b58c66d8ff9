// Blocks deflated apart on the worker pool, each with a deflate state of its own while it runs.
#include "archive_deflate_blocks.h"

#include <algorithm>
#include <cstring>

#include "kestrum_support.h"

namespace kestrum {

struct deflate_block_ring::engine {
    z_stream stream{};
    bool valid = false;
    engine() noexcept = default;
    engine(const engine &) = delete;
    engine &operator=(const engine &) = delete;
    ~engine() {
        if (valid) deflateEnd(&stream);
    }
};

namespace {

// Deflates one piece into the output from `at` on.
bool deflate_piece_into(z_stream &stream, deflate_block &block, deflate_piece &piece, std::size_t at) noexcept {
    if (deflateReset(&stream) != Z_OK) return false;
    if (piece.primed && block.dictionary_length > 0 &&
        deflateSetDictionary(&stream, block.dictionary.get(), static_cast<uInt>(block.dictionary_length)) != Z_OK)
        return false;
    stream.next_in = block.input.get() + piece.input_offset;
    stream.avail_in = static_cast<uInt>(piece.input_length);
    stream.next_out = block.output.get() + at;
    stream.avail_out = static_cast<uInt>(deflate_block_bound - at);
    const int ret = deflate(&stream, piece.last ? Z_FINISH : Z_SYNC_FLUSH);
    // A flush that filled the output to its end may have more to say: the bound is meant to
    // leave room, so that would be a fault, not a wait.
    if (ret != (piece.last ? Z_STREAM_END : Z_OK) || stream.avail_in != 0 || stream.avail_out == 0) return false;
    piece.output_offset = at;
    piece.output_length = deflate_block_bound - at - stream.avail_out;
    return true;
}

}  // namespace

deflate_piece &deflate_block::open_piece(void *tag, bool primed, bool compress) noexcept {
    deflate_piece &p = pieces[piece_count++];
    p = deflate_piece{.tag = tag, .primed = primed, .compress = compress, .input_offset = input_length};
    return p;
}

std::size_t deflate_block::take(std::span<const unsigned char> bytes) noexcept {
    const std::size_t n = std::min(bytes.size(), room());
    if (n == 0) return 0;
    std::memcpy(input.get() + input_length, bytes.data(), n);
    input_length += n;
    pieces[piece_count - 1].input_length += n;
    return n;
}

std::span<const unsigned char> deflate_block::output_of(const deflate_piece &p) const noexcept {
    if (!p.compress) return {input.get() + p.input_offset, p.input_length};
    return {output.get() + p.output_offset, p.output_length};
}

void deflate_block::run() noexcept {
    deflate_block_ring::engine *e = nullptr;
    ok = true;
    std::size_t at = 0;
    for (std::size_t i = 0; i < piece_count && ok; ++i) {
        deflate_piece &p = pieces[i];
        p.crc = crc32(0L, input.get() + p.input_offset, static_cast<uInt>(p.input_length));
        if (!p.compress) continue;
        if (e == nullptr) e = ring->take_engine();
        ok = e != nullptr && deflate_piece_into(e->stream, *this, p, at);
        at += p.output_length;
    }
    if (e != nullptr) ring->give_back(e);
}

deflate_block_ring::deflate_block_ring() noexcept = default;
deflate_block_ring::~deflate_block_ring() = default;

bool deflate_block_ring::start(int level, int workers) noexcept {
    level_ = level;
    // Each running block holds one deflate state; inline, the caller's thread is the one.
    const auto running = static_cast<std::size_t>(std::max(pool_.start(workers), 1));
    try {
        slots_ = std::vector<deflate_block>(running * deflate_blocks_per_worker);
        engines_.reserve(running);
        idle_engines_.reserve(running);
    } catch (...) {
        return false;
    }
    for (deflate_block &b : slots_) b.ring = this;
    return true;
}

deflate_block *deflate_block_ring::begin_block() noexcept {
    deflate_block &b = slot(next_);
    if (!b.input) b.input = make_byte_buffer(deflate_block_size);
    if (!b.dictionary) b.dictionary = make_byte_buffer(deflate_priming);
    if (!b.output) b.output = make_byte_buffer(deflate_block_bound);
    if (!b.input || !b.dictionary || !b.output) return nullptr;
    b.input_length = 0;
    b.piece_count = 0;
    filling_ = true;
    return &b;
}

void deflate_block_ring::queue() noexcept {
    deflate_block &b = slot(next_);
    b.dictionary_length = 0;
    if (b.piece_count > 0 && b.pieces[0].primed && b.pieces[0].compress && next_ > 0) {
        // Copied now: the block before may be released and its slot filled again before this
        // one runs.
        const deflate_block &before = slot(next_ - 1);
        b.dictionary_length = std::min(before.input_length, deflate_priming);
        std::memcpy(b.dictionary.get(), before.input.get() + before.input_length - b.dictionary_length,
                    b.dictionary_length);
    }
    filling_ = false;
    ++next_;
    pool_.submit(b);
}

deflate_block &deflate_block_ring::oldest() noexcept {
    deflate_block &b = slot(oldest_);
    pool_.wait(b);
    return b;
}

deflate_block_ring::engine *deflate_block_ring::take_engine() noexcept {
    std::lock_guard lock(engines_mutex_);
    if (!idle_engines_.empty()) {
        engine *e = idle_engines_.back();
        idle_engines_.pop_back();
        return e;
    }
    // No more run at once than there are threads, so the reserved room always suffices.
    if (engines_.size() == engines_.capacity()) return nullptr;
    auto e = make_nothrow<engine>();
    if (!e || deflateInit2(&e->stream, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    e->valid = true;
    engines_.push_back(std::move(e));
    return engines_.back().get();
}

void deflate_block_ring::give_back(engine *e) noexcept {
    std::lock_guard lock(engines_mutex_);
    idle_engines_.push_back(e);
}

}  // namespace kestrum
