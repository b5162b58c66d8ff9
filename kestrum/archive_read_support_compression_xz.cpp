// xz streams and headerless lzma streams through liblzma.
#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "archive.h"
#include "archive_endian.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "kestrum_support.h"

namespace {

// Most bytes one read call can hand out, since each call fills the block in xz_state from the
// front.
constexpr std::size_t xz_block_size = 65536;
// Hard ceiling for all three decoders; one that needs more fails with LZMA_MEMLIMIT_ERROR,
// reported as "Out of memory".
constexpr std::uint64_t decoder_memory_limit = 1073741824;  // 1 GiB
constexpr std::uint64_t decoder_threading_memory = 536870912;  // 512 MiB
constexpr int max_decoder_threads = 8;

constexpr unsigned char xz_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
// Six magic bytes of 8 bits each, all of which have to match.
constexpr int xz_bid_bits = 48;

// The lzma tool's header: properties byte, dictionary size (le32), uncompressed size (le64),
// and the first byte of the coded data.
constexpr std::size_t lzma_probe_size = 14;
constexpr unsigned lzma_largest_properties = 224;  // (pb * 5 + lp) * 9 + lc with pb 4, lp 4, lc 8

// A decoder failure, and whether the input had ended when it came.
struct lzma_fault {
    lzma_ret ret = LZMA_OK;
    // Matters only for LZMA_BUF_ERROR, where it separates a cut stream from a decoder that is
    // stuck.
    bool at_end_of_input = false;
    bool operator==(const lzma_fault &) const = default;
};

struct xz_state {
    // liblzma requires this initial value before a decoder is set up on the stream.
    lzma_stream stream = LZMA_STREAM_INIT;
    bool eof = false;
    // A failure met after some output was made in the same call is reported by the next call.
    lzma_fault pending;
    std::array<std::uint8_t, xz_block_size> block;
};

int xz_bidder_bid(archive_read_filter_bidder *, archive_read_filter *upstream) {
    ssize_t avail = 0;
    const void *p = __archive_read_filter_ahead(upstream, sizeof xz_magic, &avail);
    if (p == nullptr || std::memcmp(p, xz_magic, sizeof xz_magic) != 0) return 0;
    return xz_bid_bits;
}

// v & (v - 1) clears the lowest set bit, so only a power of two gives 0: 0x800000 passes, while
// 0x300000 leaves 0x200000. Zero has to be excluded separately.
constexpr bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The format has no magic, so the score adds up plausible header fields, and an implausible
// dictionary size voids it altogether. For example, properties 0x5D, an unknown size and an 8 MiB
// dictionary give 8 + 64 + 32 = 104. The second dictionary test demands bits == 72, that is, both
// earlier clues together.
int lzma_bidder_bid(archive_read_filter_bidder *, archive_read_filter *upstream) {
    ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(upstream, lzma_probe_size, &avail));
    if (p == nullptr) return 0;
    if (p[0] > lzma_largest_properties) return 0;
    // 0x5D and 0x5E are what the usual presets write; nothing else is worth a bit.
    int bits = (p[0] == 0x5D || p[0] == 0x5E) ? 8 : 0;
    if (archive_le64dec(p + 5) == UINT64_MAX) bits += 64;  // size unknown: the stream ends with a marker
    const std::uint32_t dictionary = archive_le32dec(p + 1);
    // Accepts 4 KiB to 128 MiB. This test alone is enough for a bid of 32, even with an unusual
    // properties byte and a stated size.
    if (is_power_of_two(dictionary) && dictionary >= (1U << 12) && dictionary <= (1U << 27)) return bits + 32;
    // Whole MiB from 3 to 63 MiB are written too, but alone they prove too little.
    if (dictionary >= 0x300000 && dictionary <= 0x3F00000 && dictionary % (1U << 20) == 0 && bits == 72)
        return bits + 32;
    return 0;
}

// Sets the archive's error text and returns ARCHIVE_FATAL for whatever fault it is given, so
// callers can return its result directly. The truncation message uses the name set by
// start_decoder, as in "Truncated xz input".
ssize_t report_lzma_error(archive_read_filter *self, lzma_fault fault) {
    archive *a = &self->archive->archive;
    switch (fault.ret) {
    case LZMA_MEM_ERROR: archive_set_error(a, ENOMEM, "Lzma library error: Cannot allocate memory"); break;
    case LZMA_MEMLIMIT_ERROR: archive_set_error(a, ENOMEM, "Lzma library error: Out of memory"); break;
    case LZMA_FORMAT_ERROR: archive_set_error(a, ARCHIVE_ERRNO_MISC, "Lzma library error: format not recognized"); break;
    case LZMA_OPTIONS_ERROR: archive_set_error(a, ARCHIVE_ERRNO_MISC, "Lzma library error: Invalid options"); break;
    case LZMA_DATA_ERROR: archive_set_error(a, ARCHIVE_ERRNO_MISC, "Lzma library error: Corrupted input data"); break;
    case LZMA_BUF_ERROR:
        // The decoder wants more, and there is no more: the stream was cut short.
        if (fault.at_end_of_input)
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "Truncated %s input", self->name);
        else
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "Lzma library error:  No progress is possible");
        break;
    default: archive_set_error(a, ARCHIVE_ERRNO_MISC, "Lzma decompression failed:  Unknown error"); break;
    }
    return ARCHIVE_FATAL;
}

ssize_t xz_filter_read(archive_read_filter *self, const void **block) {
    auto *state = static_cast<xz_state *>(self->data);
    *block = nullptr;
    // Nothing here clears the pending fault, so every later call fails the same way and the
    // decoder isn't run again.
    if (state->pending.ret != LZMA_OK) return report_lzma_error(self, state->pending);

    lzma_stream &strm = state->stream;
    // Output restarts at the front of the block, overwriting what the previous call handed out.
    strm.next_out = state->block.data();
    strm.avail_out = state->block.size();
    lzma_fault failure;
    bool at_end_of_input = false;
    while (strm.avail_out > 0 && !state->eof) {
        ssize_t avail = 0;
        const void *in = __archive_read_filter_ahead(self->upstream, 1, &avail);
        // Null with a negative count is an upstream error; otherwise the input has ended, and the
        // decoder still runs with no input so that it can flush or finish.
        if (in == nullptr) {
            if (avail < 0) return ARCHIVE_FATAL;
            avail = 0;
            at_end_of_input = true;
        }
        strm.next_in = static_cast<const std::uint8_t *>(in);
        strm.avail_in = static_cast<std::size_t>(avail);
        // With LZMA_CONCATENATED the decoder reports LZMA_STREAM_END only after LZMA_FINISH,
        // because until then another stream could follow. When a later call resumes at the end of
        // input, the read-ahead comes back null again, so LZMA_FINISH is repeated as liblzma
        // requires.
        const lzma_ret ret = lzma_code(&strm, at_end_of_input ? LZMA_FINISH : LZMA_RUN);
        // avail_in now holds what the decoder left over: of 4096 bytes offered with 100 left, 3996
        // are consumed. This comes before ret is examined so that input used up by a final or
        // failing step is counted too.
        __archive_read_filter_consume(self->upstream, avail - static_cast<ssize_t>(strm.avail_in));
        if (ret == LZMA_STREAM_END) {
            state->eof = true;
        } else if (ret != LZMA_OK) {
            // liblzma returns LZMA_BUF_ERROR only on the second call in a row without progress, so
            // a cut stream may take one more pass through the loop before it fails here.
            failure = {ret, at_end_of_input};
            break;
        }
    }

    // Whatever space is left was not written: 15536 bytes free means 50000 were produced. Once eof
    // is set the loop is skipped and this is 0.
    const std::size_t produced = state->block.size() - strm.avail_out;
    return kestrum::hand_out(block, state->block.data(), produced, failure, state->pending,
                             [self](lzma_fault f) { return report_lzma_error(self, f); });
}

int xz_filter_close(archive_read_filter *self) {
    const auto state = kestrum::take_filter_state<xz_state>(self);
    // liblzma allocates its decoder memory separately, and lzma_stream has no destructor, so it
    // must be released before the state goes away.
    if (state) lzma_end(&state->stream);
    return ARCHIVE_OK;
}

// Shared by both formats: headerless selects the lzma decoder, otherwise the thread count decides
// between the two xz decoders. The state is installed in the filter only once the decoder has
// started.
int start_decoder(archive_read_filter *self, int code, const char *name, bool headerless) {
    self->code = code;
    self->name = name;
    auto state = kestrum::new_filter_state<xz_state>(self, "Can't allocate data for xz decompression");
    if (!state) return ARCHIVE_FATAL;
    // With threads allowed, blocks that say their sizes (as parallel compressors write them)
    // are decoded on workers; the output is the same, and past the threading limit the decoder
    // works alone.
    lzma_mt threading{};
    // Streams placed back to back are decoded as one continuous output.
    threading.flags = LZMA_CONCATENATED;
    // A setting of 16 is cut to 8; a setting of 1 leads to the single-threaded decoder below.
    threading.threads = static_cast<std::uint32_t>(std::min(self->archive->threads, max_decoder_threads));
    threading.memlimit_threading = decoder_threading_memory;
    threading.memlimit_stop = decoder_memory_limit;
    const lzma_ret ret = headerless           ? lzma_alone_decoder(&state->stream, decoder_memory_limit)
                         : threading.threads > 1 ? lzma_stream_decoder_mt(&state->stream, &threading)
                                                 : lzma_stream_decoder(&state->stream, decoder_memory_limit,
                                                                       LZMA_CONCATENATED);
    switch (ret) {
    case LZMA_OK:
        break;
    case LZMA_MEM_ERROR:
        archive_set_error(&self->archive->archive, ENOMEM,
                          "Internal error initializing compression library: Cannot allocate memory");
        return ARCHIVE_FATAL;
    case LZMA_OPTIONS_ERROR:
        archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: Invalid or unsupported options");
        return ARCHIVE_FATAL;
    default:
        archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC, "Internal error initializing lzma library");
        return ARCHIVE_FATAL;
    }
    return kestrum::install_filter(self, std::move(state), xz_filter_read, xz_filter_close);
}

int xz_bidder_init(archive_read_filter *self) {
    return start_decoder(self, ARCHIVE_COMPRESSION_XZ, "xz", false);
}

int lzma_bidder_init(archive_read_filter *self) {
    return start_decoder(self, ARCHIVE_COMPRESSION_LZMA, "lzma", true);
}

// Both entry points come here after checking the handle; an error left from an earlier call is
// cleared before registration.
int register_bidder(struct archive *_a, const archive_read_filter_bidder &offered) {
    archive_clear_error(_a);
    return kestrum::register_filter(_a, offered);
}

}  // namespace

extern "C" int archive_read_support_compression_xz(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_compression_xz");
    return register_bidder(_a, {.bid = xz_bidder_bid, .init = xz_bidder_init});
}

// Registered separately from xz, so a program can enable either format without the other.
extern "C" int archive_read_support_compression_lzma(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_compression_lzma");
    return register_bidder(_a, {.bid = lzma_bidder_bid, .init = lzma_bidder_init});
}
