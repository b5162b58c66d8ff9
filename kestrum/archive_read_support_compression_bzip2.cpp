// bzip2 streams through libbz2; concatenated streams decode into one output.
#include <bzlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"

namespace {

// Decodes bzip2 input pulled from the upstream filter into blocks of at most 65536 bytes. The same
// probe for a stream header serves the bid, which decides whether this filter is used, and the
// read loop, which calls it between streams to see whether another one follows. One state object,
// made at init and freed at close, carries the libbz2 stream, the output block and any postponed
// fault from read to read. Its live flag ties these together: it is true exactly while libbz2
// holds memory that must be released.
constexpr std::size_t bzip2_block_size = 65536;
// An empty stream is exactly this long (4 header bytes, 6 of end magic, 4 of checksum), so asking
// for 14 bytes rules out no complete stream.
constexpr std::size_t stream_probe_size = 14;  // "BZh", level digit, 6-byte block or end magic, 4 more
// 24 bits for the three letters, 5 for the level digit and 48 for the six-byte magic: 77 in all.
constexpr int bzip2_bid_bits = 24 + 5 + 48;
constexpr unsigned char block_magic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr unsigned char end_magic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

// Damage found after some output was made in the same call is reported by the next call, so the
// bytes decoded before it still reach the reader.
enum class bzip2_fault { none, truncated, data, cleanup };

struct bzip2_state {
    bz_stream stream{};
    bool live = false;  // a stream's decompressor is set up
    // Once set, later reads return 0 without probing upstream again.
    bool eof = false;
    bzip2_fault pending = bzip2_fault::none;
    // Reads hand out pointers into this array, so a returned block holds only until the next read
    // overwrites it.
    std::array<char, bzip2_block_size> block;
};

enum class stream_start { found, none, upstream_failed };

// Whether a bzip2 stream starts at the front of the upstream data.
stream_start bzip2_stream_follows(archive_read_filter *upstream) {
    ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(upstream, stream_probe_size, &avail));
    // A null with avail not negative means fewer than 14 bytes are left, which is an ordinary end
    // and not an error.
    if (p == nullptr) return avail < 0 ? stream_start::upstream_failed : stream_start::none;
    if (p[0] != 'B' || p[1] != 'Z' || p[2] != 'h' || p[3] < '1' || p[3] > '9') return stream_start::none;
    // The end magic directly after the header is a stream without blocks, which is valid and
    // decodes to nothing.
    if (std::memcmp(p + 4, block_magic, sizeof block_magic) != 0 && std::memcmp(p + 4, end_magic, sizeof end_magic) != 0)
        return stream_start::none;
    return stream_start::found;
}

int bzip2_bidder_bid(archive_read_filter_bidder *, archive_read_filter *upstream) {
    // A failed upstream bids 0 here, just like data that is not bzip2.
    return bzip2_stream_follows(upstream) == stream_start::found ? bzip2_bid_bits : 0;
}

ssize_t report_bzip2_fault(archive_read_filter *self, bzip2_fault fault) {
    archive *a = &self->archive->archive;
    switch (fault) {
    case bzip2_fault::truncated:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Truncated bzip2 input");
        break;
    case bzip2_fault::cleanup:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Failed to clean up decompressor");
        break;
    case bzip2_fault::data:
    case bzip2_fault::none:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "bzip decompression failed");
        break;
    }
    return ARCHIVE_FATAL;
}

int start_decompressor(archive_read_filter *self, bzip2_state *state) {
    // Zeroed allocator fields make libbz2 use its default malloc and free.
    state->stream = bz_stream{};
    int ret = BZ2_bzDecompressInit(&state->stream, 0, 0);
    if (ret == BZ_MEM_ERROR) {
        state->stream = bz_stream{};
        ret = BZ2_bzDecompressInit(&state->stream, 0, 1);  // small-memory mode: slower, but fits
    }
    if (ret == BZ_OK) {
        state->live = true;
        return ARCHIVE_OK;
    }
    const char *detail = "";
    int error_number = ARCHIVE_ERRNO_MISC;
    switch (ret) {
    case BZ_CONFIG_ERROR: detail = "mis-compiled library"; break;
    case BZ_MEM_ERROR:
        detail = "out of memory";
        error_number = ENOMEM;
        break;
    case BZ_PARAM_ERROR: detail = "invalid setup parameter"; break;
    default: break;
    }
    archive_set_error(&self->archive->archive, error_number, "Internal error initializing decompressor%s%s",
                      detail[0] != '\0' ? ": " : "", detail);
    return ARCHIVE_FATAL;
}

// Output the live decompressor makes with no more input, into the block from `produced` on.
std::size_t drain_decompressor(bzip2_state *state, std::size_t produced) {
    char nothing = 0;
    // Never zero, because the read loop calls this only while the block has space left.
    const auto room = static_cast<unsigned>(bzip2_block_size - produced);
    state->stream.next_in = &nothing;
    state->stream.avail_in = 0;
    state->stream.next_out = state->block.data() + produced;
    state->stream.avail_out = room;
    const int ret = BZ2_bzDecompress(&state->stream);
    if (ret != BZ_OK) return 0;  // whatever it is, the cut is what gets reported
    return room - state->stream.avail_out;
}

ssize_t bzip2_filter_read(archive_read_filter *self, const void **block) {
    auto *state = static_cast<bzip2_state *>(self->data);
    *block = nullptr;
    // The pending fault is not cleared, so every later read fails the same way.
    if (state->pending != bzip2_fault::none) return report_bzip2_fault(self, state->pending);
    if (state->eof) return 0;

    std::size_t produced = 0;
    bzip2_fault fault = bzip2_fault::none;
    // One call may span streams: with 40000 bytes in a first stream and 50000 in a second, it
    // returns 65536, the next call 24464 and the one after that 0.
    while (produced < bzip2_block_size) {
        // A stream larger than one block stays live between calls and resumes here without a new
        // probe.
        if (!state->live) {
            const stream_start next = bzip2_stream_follows(self->upstream);
            if (next == stream_start::upstream_failed) return ARCHIVE_FATAL;
            if (next == stream_start::none) {  // data after the last stream is not ours
                state->eof = true;
                break;
            }
            if (start_decompressor(self, state) != ARCHIVE_OK) return ARCHIVE_FATAL;
        }
        ssize_t avail = 0;
        const void *in = __archive_read_filter_ahead(self->upstream, 1, &avail);
        if (in == nullptr) {
            if (avail < 0) return ARCHIVE_FATAL;
            // The decompressor may still hold blocks it decoded from input already taken; they
            // are good data and go out before the cut is reported.
            const std::size_t drained = drain_decompressor(state, produced);
            // Looping again drains further until the decompressor yields nothing, which is the
            // cut, or the block is full, in which case the next call carries on.
            produced += drained;
            if (drained > 0) continue;
            fault = bzip2_fault::truncated;
            break;
        }
        // avail_in is an unsigned int, so a longer run is clamped; the rest stays upstream for a
        // later turn.
        const auto offered = static_cast<unsigned>(std::min<std::size_t>(static_cast<std::size_t>(avail), UINT_MAX));
        const auto room = static_cast<unsigned>(bzip2_block_size - produced);
        state->stream.next_in = const_cast<char *>(static_cast<const char *>(in));
        state->stream.avail_in = offered;
        state->stream.next_out = state->block.data() + produced;
        state->stream.avail_out = room;
        const int ret = BZ2_bzDecompress(&state->stream);
        const unsigned used = offered - state->stream.avail_in;
        const unsigned made = room - state->stream.avail_out;
        // Consumed only after decoding, since the input pointer belongs to upstream. Taking just
        // the used bytes leaves whatever follows a finished stream at the front for the next
        // probe.
        __archive_read_filter_consume(self->upstream, used);
        produced += made;
        if (ret == BZ_STREAM_END) {
            // Cleared before the cleanup call, so that close does not end the same stream twice
            // even if the cleanup fails.
            state->live = false;
            if (BZ2_bzDecompressEnd(&state->stream) != BZ_OK) {
                fault = bzip2_fault::cleanup;
                break;
            }
        } else if (ret != BZ_OK || (used == 0 && made == 0)) {
            // A turn that neither takes input nor makes output counts as damage too; otherwise the
            // loop would never finish.
            fault = bzip2_fault::data;
            break;
        }
    }

    // If 1000 bytes were decoded before a cut, this call returns 1000 and the next one reports the
    // truncation.
    return kestrum::hand_out(block, state->block.data(), produced, fault, state->pending,
                             [self](bzip2_fault f) { return report_bzip2_fault(self, f); });
}

int bzip2_filter_close(archive_read_filter *self) {
    const auto state = kestrum::take_filter_state<bzip2_state>(self);
    int ret = ARCHIVE_OK;
    // Still live when reading stopped inside a stream; freeing the state alone would leak what
    // libbz2 allocated.
    if (state && state->live && BZ2_bzDecompressEnd(&state->stream) != BZ_OK) {
        archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up decompressor");
        ret = ARCHIVE_FATAL;
    }
    return ret;
}

int bzip2_bidder_init(archive_read_filter *self) {
    return kestrum::start_filter<bzip2_state>(self, ARCHIVE_COMPRESSION_BZIP2, "bzip2",
                                              "Can't allocate data for bzip2 decompression", bzip2_filter_read,
                                              bzip2_filter_close);
}

}  // namespace

extern "C" int archive_read_support_compression_bzip2(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_compression_bzip2");
    // With no identity given, the bid function alone marks a duplicate, so registering twice keeps
    // the first slot and still reports ARCHIVE_OK.
    return kestrum::register_filter(_a, {.bid = bzip2_bidder_bid, .init = bzip2_bidder_init});
}
