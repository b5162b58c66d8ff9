// zstd streams through libzstd: one frame after another, skippable frames passed over.
#include <zstd.h>
#include <zstd_errors.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "archive.h"
#include "archive_endian.h"
#include "archive_private.h"
#include "archive_read_private.h"

namespace {

constexpr std::size_t zstd_block_size = 65536;
constexpr std::size_t magic_size = 4;
constexpr std::uint32_t frame_magic = 0xFD2FB528;
// Skippable frames carry any of sixteen magics, which differ in the low four bits.
constexpr std::uint32_t skippable_magic = 0x184D2A50, skippable_mask = 0xFFFFFFF0;
constexpr int frame_bid_bits = 32;
constexpr int skippable_bid_bits = 28;
// The largest window a frame may ask for: the command-line tool's own default limit. A frame
// claiming more would have the decoder hold that much memory, so it is refused instead.
constexpr int window_log_max = 27;
static_assert((1U << window_log_max) == 128U * 1024 * 1024);

enum class frame_kind { none, frame, skippable };

frame_kind kind_of(std::uint32_t magic) {
    if (magic == frame_magic) return frame_kind::frame;
    if ((magic & skippable_mask) == skippable_magic) return frame_kind::skippable;
    return frame_kind::none;
}

// What the next four bytes start, or none when fewer remain; ARCHIVE_FATAL in *failed when the
// stage below failed.
frame_kind next_frame(archive_read_filter *upstream, bool *failed) {
    ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(upstream, magic_size, &avail));
    *failed = p == nullptr && avail < 0;
    return p == nullptr ? frame_kind::none : kind_of(archive_le32dec(p));
}

// Damage found while decoding; a fault met after output was made in the same call waits for
// the next call, so that the bytes before it are handed out first.
struct zstd_fault {
    ZSTD_ErrorCode code = ZSTD_error_no_error;
    bool truncated = false;
    bool operator==(const zstd_fault &) const = default;
};

struct dstream_deleter {
    void operator()(ZSTD_DStream *d) const noexcept { ZSTD_freeDStream(d); }
};

struct zstd_state {
    std::unique_ptr<ZSTD_DStream, dstream_deleter> stream;
    bool in_frame = false;  // a frame has begun and not yet ended
    bool eof = false;
    zstd_fault pending;
    std::array<unsigned char, zstd_block_size> block;
};

int zstd_bidder_bid(archive_read_filter_bidder *, archive_read_filter *upstream) {
    bool failed = false;
    switch (next_frame(upstream, &failed)) {
    case frame_kind::frame: return frame_bid_bits;
    case frame_kind::skippable: return skippable_bid_bits;
    case frame_kind::none: break;
    }
    return 0;
}

ssize_t report_zstd_fault(archive_read_filter *self, zstd_fault fault) {
    archive *a = &self->archive->archive;
    if (fault.truncated) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Truncated zstd input");
        return ARCHIVE_FATAL;
    }
    switch (fault.code) {
    case ZSTD_error_frameParameter_windowTooLarge:
        archive_set_error(a, ENOMEM, "zstd frame needs a window larger than %u MiB",
                          (1U << window_log_max) >> 20);
        break;
    case ZSTD_error_checksum_wrong:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Damaged zstd frame: checksum mismatch");
        break;
    case ZSTD_error_memory_allocation:
        archive_set_error(a, ENOMEM, "zstd decompression failed: out of memory");
        break;
    default:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Damaged zstd frame: %s", ZSTD_getErrorString(fault.code));
        break;
    }
    return ARCHIVE_FATAL;
}

ssize_t zstd_filter_read(archive_read_filter *self, const void **block) {
    auto *state = static_cast<zstd_state *>(self->data);
    *block = nullptr;
    if (!(state->pending == zstd_fault{})) return report_zstd_fault(self, state->pending);

    ZSTD_outBuffer out{state->block.data(), state->block.size(), 0};
    zstd_fault fault;
    while (out.pos < out.size && !state->eof) {
        if (!state->in_frame) {
            // Between frames: whatever follows that starts no frame is not ours.
            bool failed = false;
            if (next_frame(self->upstream, &failed) == frame_kind::none) {
                if (failed) return ARCHIVE_FATAL;
                state->eof = true;
                break;
            }
            state->in_frame = true;
        }
        ssize_t avail = 0;
        const void *in = __archive_read_filter_ahead(self->upstream, 1, &avail);
        if (in == nullptr) {
            if (avail < 0) return ARCHIVE_FATAL;
            avail = 0;  // the decoder may still hold output for what it was given
        }
        ZSTD_inBuffer input{in, static_cast<std::size_t>(avail), 0};
        const std::size_t made_before = out.pos;
        const std::size_t ret = ZSTD_decompressStream(state->stream.get(), &out, &input);
        __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(input.pos));
        if (ZSTD_isError(ret)) {
            fault.code = ZSTD_getErrorCode(ret);
            break;
        }
        if (ret == 0) {
            state->in_frame = false;  // the frame is complete and its checksum held
        } else if (in == nullptr && out.pos == made_before) {
            fault.truncated = true;
            break;
        }
    }

    return kestrum::hand_out(block, state->block.data(), out.pos, fault, state->pending,
                             [self](zstd_fault f) { return report_zstd_fault(self, f); });
}

int zstd_filter_close(archive_read_filter *self) {
    kestrum::take_filter_state<zstd_state>(self);
    return ARCHIVE_OK;
}

int zstd_bidder_init(archive_read_filter *self) {
    self->code = ARCHIVE_COMPRESSION_ZSTD;
    self->name = "zstd";
    auto state = kestrum::new_filter_state<zstd_state>(self, "Can't allocate data for zstd decompression");
    if (!state) return ARCHIVE_FATAL;
    state->stream.reset(ZSTD_createDStream());
    if (!state->stream || ZSTD_isError(ZSTD_DCtx_setParameter(state->stream.get(), ZSTD_d_windowLogMax,
                                                              window_log_max))) {
        archive_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for zstd decompression");
        return ARCHIVE_FATAL;
    }
    return kestrum::install_filter(self, std::move(state), zstd_filter_read, zstd_filter_close);
}

}  // namespace

extern "C" int archive_read_support_compression_zstd(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_compression_zstd");
    return kestrum::register_filter(_a, {.bid = zstd_bidder_bid, .init = zstd_bidder_init});
}
