// The one client every fuzz target reads through. The input's bytes arrive in blocks of varying
// size (down to 1 byte), each in its own exactly sized allocation that is freed when the next
// block is asked for, so a reader that looks past a block's end or holds on to a block too long is
// caught by the address checker. Every header is read and every member's data is read or skipped
// (one of three ways, chosen by the input), then the handle is closed and finished.
//
// A target is one line:
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
//       return fuzz_client::read_all(data, size, {archive_read_support_format_tar});
//   }
#ifndef KESTRUM_FUZZ_FUZZ_CLIENT_H_INCLUDED
#define KESTRUM_FUZZ_FUZZ_CLIENT_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "archive.h"
#include "archive_entry.h"

namespace fuzz_client {

// Enough to decode what a small input can honestly expand to, without letting a compression bomb
// turn one input into minutes of work.
constexpr std::int64_t max_data_bytes = std::int64_t{64} << 20;
constexpr int max_headers = 4096;

// The same input always gets the same block sizes, so every crash reproduces.
struct rng {
    std::uint64_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 32);
    }
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : next() % n; }
};

inline std::uint64_t fnv1a(const std::uint8_t *data, std::size_t size) {
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ULL;
    return h | 1;  // xorshift must not start at 0
}

enum class block_mode { single_bytes, tiny, mixed, whole };

struct source {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t pos = 0;
    rng random;
    block_mode mode;
    bool skippable;
    std::vector<std::uint8_t> block;  // the block handed out last; valid until the next read

    std::size_t next_block_size() {
        switch (mode) {
        case block_mode::single_bytes: return 1;
        case block_mode::tiny: return 1 + random.below(16);
        case block_mode::mixed: return random.below(4) == 0 ? 1 : 1 + random.below(4096);
        case block_mode::whole: break;
        }
        return size;
    }
};

inline ssize_t fuzz_read(struct archive *, void *client_data, const void **buffer) {
    auto *s = static_cast<source *>(client_data);
    std::size_t n = s->next_block_size();
    if (n > s->size - s->pos) n = s->size - s->pos;
    s->block = std::vector<std::uint8_t>(s->data + s->pos, s->data + s->pos + n);
    s->pos += n;
    *buffer = s->block.data();
    return static_cast<ssize_t>(n);
}

inline std::int64_t fuzz_skip(struct archive *, void *client_data, std::int64_t request) {
    auto *s = static_cast<source *>(client_data);
    const auto left = static_cast<std::int64_t>(s->size - s->pos);
    std::int64_t n = request < left ? request : left;
    // Real clients often skip less than asked (whole blocks only); the core must read the rest.
    if (s->random.below(2) == 0) n -= n % 512;
    s->pos += static_cast<std::size_t>(n);
    return n;
}

inline int fuzz_close(struct archive *, void *) { return ARCHIVE_OK; }

// Drains the current member's data one of three ways, returning the bytes seen (or -1 to stop).
inline std::int64_t consume_member(struct archive *a, rng &random, std::int64_t budget) {
    switch (random.below(3)) {
    case 0: {
        const void *block;
        std::size_t size;
        std::int64_t offset;
        std::int64_t total = 0;
        int r;
        while ((r = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
            // Touch every byte, so an out-of-range block is noticed here.
            volatile std::uint8_t sink = 0;
            for (std::size_t i = 0; i < size; ++i) sink = sink ^ static_cast<const std::uint8_t *>(block)[i];
            total += static_cast<std::int64_t>(size);
            if (total > budget) return -1;
        }
        return r == ARCHIVE_FATAL ? -1 : total;
    }
    case 1: {
        std::uint8_t buffer[4096];
        const std::size_t chunk = 1 + random.below(sizeof buffer);
        std::int64_t total = 0;
        ssize_t n;
        while ((n = archive_read_data(a, buffer, chunk)) > 0) {
            total += n;
            if (total > budget) return -1;
        }
        return n == ARCHIVE_FATAL ? -1 : total;
    }
    default:
        return archive_read_data_skip(a) == ARCHIVE_FATAL ? -1 : 0;
    }
}

// What registers a filter or a reader: archive_read_support_format_tar and the like.
using register_fn = int (*)(struct archive *);

// Reads the input through a fresh handle with every function of `regs` called on it, in order.
inline int read_all(const std::uint8_t *data, std::size_t size, std::initializer_list<register_fn> regs) {
    const std::uint64_t seed = fnv1a(data, size);
    source src{data, size, 0, rng{seed}, static_cast<block_mode>(seed % 4), ((seed >> 2) & 1) != 0, {}};
    rng member_choice{seed * 0x9E3779B97F4A7C15ULL | 1};

    struct archive *a = archive_read_new();
    if (a == nullptr) return 0;
    for (const register_fn reg : regs) reg(a);
    if (archive_read_open2(a, &src, nullptr, fuzz_read, src.skippable ? fuzz_skip : nullptr, fuzz_close) ==
        ARCHIVE_OK) {
        std::int64_t budget = max_data_bytes;
        for (int i = 0; i < max_headers && budget >= 0; ++i) {
            struct archive_entry *entry = nullptr;
            const int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) break;
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) continue;  // RETRY, FAILED: try the next one
            (void)archive_entry_pathname(entry);
            (void)archive_entry_size(entry);
            const std::int64_t used = consume_member(a, member_choice, budget);
            if (used < 0) break;
            budget -= used;
        }
    }
    archive_read_close(a);
    archive_read_finish(a);
    return 0;
}

}  // namespace fuzz_client

#endif
