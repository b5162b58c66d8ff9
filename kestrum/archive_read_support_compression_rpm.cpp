// Strips an RPM package's lead and headers so that its payload reaches the other bidders.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive.h"
#include "archive_endian.h"
#include "archive_private.h"
#include "archive_read_private.h"

namespace {

constexpr unsigned char lead_magic[4] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr std::size_t lead_size = 96;
constexpr std::size_t lead_probe_size = 8;  // magic, major, minor, type (be16)
constexpr int rpm_bid_bits = 32 + 8 + 8 + 8;

constexpr unsigned char header_magic[4] = {0x8E, 0xAD, 0xE8, 0x01};
struct field { std::size_t offset, width; };
constexpr std::size_t header_intro_size = 16;
// Between the magic and the entry count lie 4 bytes of version and reserved space.
constexpr field intro_magic{0, 4}, intro_entries{8, 4}, intro_data_size{12, 4};
static_assert(intro_data_size.offset + intro_data_size.width == header_intro_size);
constexpr std::int64_t index_entry_size = 16;

enum class rpm_step { lead, header_intro, header_data, padding, payload };

struct rpm_state {
    rpm_step step = rpm_step::lead;
    bool first_header = true;
    std::int64_t header_length = 0;  // intro, index and data of the header being skipped
};

int rpm_bidder_bid(archive_read_filter_bidder *, archive_read_filter *upstream) {
    ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(upstream, lead_probe_size, &avail));
    if (p == nullptr || std::memcmp(p, lead_magic, sizeof lead_magic) != 0) return 0;
    if (p[4] != 3 && p[4] != 4) return 0;  // major version
    if (p[6] != 0 || (p[7] != 0 && p[7] != 1)) return 0;  // binary or source package
    return rpm_bid_bits;
}

ssize_t truncated(archive_read_filter *self) {
    archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC, "Truncated rpm input");
    return ARCHIVE_FATAL;
}

// Skips n bytes of upstream data; 0 when all were there, else the status to return.
ssize_t skip_exactly(archive_read_filter *self, std::int64_t n) {
    const std::int64_t skipped = __archive_read_filter_skip(self->upstream, n);
    if (skipped < 0) return ARCHIVE_FATAL;
    return skipped == n ? 0 : truncated(self);
}

ssize_t rpm_filter_read(archive_read_filter *self, const void **block) {
    auto *state = static_cast<rpm_state *>(self->data);
    *block = nullptr;
    for (;;) {
        ssize_t avail = 0;
        switch (state->step) {
        case rpm_step::lead: {
            if (const ssize_t r = skip_exactly(self, lead_size); r != 0) return r;
            state->step = rpm_step::header_intro;
            state->first_header = true;
            break;
        }
        case rpm_step::header_intro: {
            const auto *p = static_cast<const unsigned char *>(
                __archive_read_filter_ahead(self->upstream, header_intro_size, &avail));
            if (p == nullptr) {
                if (avail < 0) return ARCHIVE_FATAL;
                if (state->first_header) return truncated(self);
                // A payload shorter than an intro still is a payload, unless it looks like a cut header.
                p = static_cast<const unsigned char *>(__archive_read_filter_ahead(self->upstream, 1, &avail));
                if (p == nullptr)
                    return avail < 0 ? ARCHIVE_FATAL : truncated(self);
                const auto held = std::min(static_cast<std::size_t>(avail), sizeof header_magic);
                if (std::memcmp(p, header_magic, held) == 0) return truncated(self);
                state->step = rpm_step::payload;
                break;
            }
            if (std::memcmp(p + intro_magic.offset, header_magic, sizeof header_magic) != 0) {
                if (state->first_header) {
                    archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecoginized rpm header");
                    return ARCHIVE_FATAL;
                }
                state->step = rpm_step::payload;  // these bytes are the payload's first
                break;
            }
            const std::int64_t entries = archive_be32dec(p + intro_entries.offset);
            const std::int64_t data_size = archive_be32dec(p + intro_data_size.offset);
            state->header_length = static_cast<std::int64_t>(header_intro_size) + index_entry_size * entries + data_size;
            state->first_header = false;
            state->step = rpm_step::header_data;
            break;
        }
        case rpm_step::header_data:
            if (const ssize_t r = skip_exactly(self, state->header_length); r != 0) return r;
            state->step = rpm_step::padding;
            break;
        case rpm_step::padding: {
            // Headers are aligned with zero bytes; a package without a payload is cut short.
            const auto *p = static_cast<const unsigned char *>(__archive_read_filter_ahead(self->upstream, 1, &avail));
            if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : truncated(self);
            std::size_t zeros = 0;
            while (zeros < static_cast<std::size_t>(avail) && p[zeros] == 0) ++zeros;
            __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(zeros));
            if (zeros < static_cast<std::size_t>(avail)) state->step = rpm_step::header_intro;
            break;
        }
        case rpm_step::payload: {
            const void *p = __archive_read_filter_ahead(self->upstream, 1, &avail);
            if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : 0;
            // The block stays readable after being consumed, until our next read-ahead.
            __archive_read_filter_consume(self->upstream, avail);
            *block = p;
            return avail;
        }
        }
    }
}

int rpm_bidder_init(archive_read_filter *self) {
    return kestrum::start_filter<rpm_state>(self, ARCHIVE_COMPRESSION_RPM, "rpm", "Can't allocate data for rpm",
                                            rpm_filter_read, kestrum::free_filter_state<rpm_state>);
}

}  // namespace

extern "C" int archive_read_support_compression_rpm(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_compression_rpm");
    archive_clear_error(_a);
    return kestrum::register_filter(_a, {.bid = rpm_bidder_bid, .init = rpm_bidder_init});
}
