// Deflate spread over worker threads.  A stream is cut into blocks of input; each block is
// deflated on its own, primed with the end of the block before it and closed with a sync flush
// (the last one of a stream finishes it), so the pieces written in order make one ordinary
// deflate stream.  A block may also carry several short streams one after another (small zip
// members), each deflated from a fresh start: a piece that is not primed begins a stream.  The
// output depends on the level and on where the caller cuts the pieces, never on the number of
// threads.
//
// Blocks go round a fixed ring, two per worker, so memory stays at that ring however long the
// input is: per thread two blocks (input, priming window and output, about 300 KiB each) and
// one deflate state (about 256 KiB).  Blocks of about the same work keep every worker busy with
// that: one slow block at the front would hold up those finished behind it.
#ifndef KESTRUM_ARCHIVE_DEFLATE_BLOCKS_H_INCLUDED
#define KESTRUM_ARCHIVE_DEFLATE_BLOCKS_H_INCLUDED

#include <zlib.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "archive_worker_pool.h"
#include "archive_write_private.h"

namespace kestrum {

constexpr std::size_t deflate_block_size = 128 * 1024;
constexpr std::size_t deflate_priming = 32 * 1024;  // deflate's whole window
constexpr std::size_t deflate_block_pieces = 64;
constexpr std::size_t deflate_blocks_per_worker = 2;  // at least two: a primed block's window stays in the one before
// Deflate never grows data by more than its stored-block framing; this holds that, each piece's
// end or flush, and room to spare.
constexpr std::size_t deflate_block_bound =
    deflate_block_size + deflate_block_size / 8 + deflate_block_pieces * 64 + 1024;

// One stream's share of a block. The caller says which stream (tag), whether it goes on from
// the block before, whether it ends here and whether it is deflated at all (false: only its
// CRC is wanted, the input going out as it is); the worker fills in the rest.
struct deflate_piece {
    void *tag = nullptr;
    bool primed = false;
    bool last = false;
    bool compress = true;
    std::size_t input_offset = 0;
    std::size_t input_length = 0;
    std::size_t output_offset = 0;
    std::size_t output_length = 0;
    uLong crc = 0;  // of the piece's input
};

class deflate_block_ring;

struct deflate_block : pool_task {
    byte_buffer input;
    std::size_t input_length = 0;  // of every piece, one after another
    std::array<deflate_piece, deflate_block_pieces> pieces{};
    std::size_t piece_count = 0;
    byte_buffer dictionary;
    std::size_t dictionary_length = 0;
    byte_buffer output;
    bool ok = false;
    deflate_block_ring *ring = nullptr;

    std::size_t room() const noexcept { return deflate_block_size - input_length; }
    bool pieces_left() const noexcept { return piece_count < pieces.size(); }
    // Starts a piece after the others; pieces_left() must be true. Only the first piece of a
    // block may be primed.
    deflate_piece &open_piece(void *tag, bool primed, bool compress) noexcept;
    // Appends to the newest piece what room() allows; returns how much that was.
    std::size_t take(std::span<const unsigned char> bytes) noexcept;
    std::span<const unsigned char> output_of(const deflate_piece &p) const noexcept;

    void run() noexcept override;
};

class deflate_block_ring {
public:
    deflate_block_ring() noexcept;
    deflate_block_ring(const deflate_block_ring &) = delete;
    deflate_block_ring &operator=(const deflate_block_ring &) = delete;
    ~deflate_block_ring();

    // Starts up to `workers` threads deflating at `level`; false when memory ran short.
    bool start(int level, int workers) noexcept;

    // The block being filled, or null when none is.
    deflate_block *filling() noexcept { return filling_ ? &slot(next_) : nullptr; }
    // Starts filling the next block, emptied; the ring must not be full. Null when memory ran short.
    deflate_block *begin_block() noexcept;
    // Every slot holds a block not yet released: the oldest must go out before another begins.
    bool full() const noexcept { return next_ - oldest_ == slots_.size(); }

    // Hands the block being filled to the workers. When its first piece is primed, the block
    // queued before it must be a full one: its tail is the whole window.
    void queue() noexcept;

    // True when a queued block is waiting to be released.
    bool holds_queued() const noexcept { return oldest_ < next_; }
    // True when the oldest queued block has run; never blocks.
    bool oldest_done() noexcept { return holds_queued() && pool_.finished(slot(oldest_)); }
    // The oldest queued block, once it has run; holds_queued() must be true.
    deflate_block &oldest() noexcept;
    // Its output is written: its slot may be filled again.
    void release_oldest() noexcept { ++oldest_; }

private:
    friend struct deflate_block;
    struct engine;

    deflate_block &slot(std::size_t index) noexcept { return slots_[index % slots_.size()]; }
    // A deflate state for a worker; at most one per block running at once.
    engine *take_engine() noexcept;
    void give_back(engine *e) noexcept;

    int level_ = Z_DEFAULT_COMPRESSION;
    std::vector<deflate_block> slots_;
    std::size_t next_ = 0;    // index of the block being filled, or of the next one to begin
    std::size_t oldest_ = 0;  // the first block queued and not yet released
    bool filling_ = false;

    std::mutex engines_mutex_;
    std::vector<std::unique_ptr<engine>> engines_;
    std::vector<engine *> idle_engines_;
    // Last: it stops (running what is queued) before the blocks and engines go.
    worker_pool pool_;
};

}  // namespace kestrum

#endif
