// The read handle: client proxies, the decompression chain built by bidding, the choice of format
// reader, read-ahead over the top stage, and the entry/data loop the caller drives.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_write_private.h"  // the "threads" option, shared with the compressors
#include "archive_string.h"
#include "kestrum_support.h"

namespace {

// A client skipper takes a signed 64-bit request; keep each call well inside that range.
constexpr std::int64_t max_client_skip = std::int64_t{1} << 62;

// After the end of the archive, what the decoding stages still hold is decoded this far at most
// before close, so that damage found only at the end of a stream (a gzip trailer, a last block's
// check, a cut) is reported. An archive's own padding needs far less.
constexpr std::int64_t max_close_drain = std::int64_t{1} << 20;

// Keeps the most severe of two statuses (they are ordered: lower is worse).
int worst(int a, int b) noexcept { return std::min(a, b); }

archive_read *as_read(struct archive *a) noexcept { return reinterpret_cast<archive_read *>(a); }

void free_filter(archive_read_filter *f) noexcept {
    std::free(f->copy_buf);
    __archive_string_free(&f->failure_text);
    std::unique_ptr<archive_read_filter> owner(f);
}

// Closes every stage from the top down; the client closer runs last, through the bottom stage.
int close_filters(archive_read *a) noexcept {
    int r = ARCHIVE_OK;
    while (a->filter != nullptr) {
        archive_read_filter *f = a->filter;
        a->filter = f->upstream;
        if (f->close != nullptr) r = worst(r, f->close(f));
        free_filter(f);
    }
    return r;
}

// ---- client proxies: the bottom stage of every chain ----

ssize_t client_read_proxy(archive_read_filter *f, const void **block) {
    archive_read *a = f->archive;
    ssize_t n = a->client_reader(&a->archive, f->data, block);
    if (n > 0) a->archive.compressed_position += n;
    return n;
}

std::int64_t client_skip_proxy(archive_read_filter *f, std::int64_t request) {
    archive_read *a = f->archive;
    if (a->client_skipper == nullptr) return 0;
    std::int64_t total = 0;
    while (request > 0) {
        const std::int64_t ask = std::min(request, max_client_skip);
        const std::int64_t got = a->client_skipper(&a->archive, f->data, ask);
        if (got < 0) return got;
        if (got == 0) break;
        if (got > ask) {
            // Claiming more than was asked would put every later offset out of step with the data.
            archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER,
                              "Client skip callback skipped %jd bytes when %jd were asked",
                              static_cast<intmax_t>(got), static_cast<intmax_t>(ask));
            return ARCHIVE_FATAL;
        }
        a->archive.compressed_position += got;
        total += got;
        request -= got;
    }
    return total;
}

int client_close_proxy(archive_read_filter *f) {
    archive_read *a = f->archive;
    int r = ARCHIVE_OK;
    if (a->client_closer != nullptr) r = a->client_closer(&a->archive, f->data);
    f->data = nullptr;
    return r;
}

// ---- the decompression chain ----

int build_filter_chain(archive_read *a) noexcept {
    for (int stacked = 0;; ++stacked) {
        archive_read_filter_bidder *best = nullptr;
        int best_bid = 0;
        for (auto &bidder : a->bidders) {
            if (bidder.bid == nullptr) continue;
            const int bid = bidder.bid(&bidder, a->filter);
            if (bid > best_bid) {
                best_bid = bid;
                best = &bidder;
            }
        }
        if (best == nullptr) {
            a->archive.compression_code = a->filter->code;
            archive_string_assign_text(&a->compression_name_copy, a->filter->name != nullptr ? a->filter->name : "");
            a->archive.compression_name = a->compression_name_copy.text;
            return ARCHIVE_OK;
        }
        if (stacked >= ARCHIVE_READ_MAX_FILTERS) {
            // Some inputs decode into another claimed stream without end; refuse instead of looping.
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                              "Input is compressed more than %d times; giving up",
                              ARCHIVE_READ_MAX_FILTERS);
            close_filters(a);
            return ARCHIVE_FATAL;
        }
        auto filter = kestrum::make_nothrow<archive_read_filter>();
        if (!filter) {
            archive_set_error(&a->archive, ENOMEM, "Can't allocate filter");
            return ARCHIVE_FATAL;
        }
        filter->bidder = best;
        filter->archive = a;
        filter->upstream = a->filter;
        const int r = best->init(filter.get());
        if (r != ARCHIVE_OK) return r;  // the chain built so far stays
        a->filter = filter.release();

        ssize_t avail = 0;
        __archive_read_filter_ahead(a->filter, 1, &avail);
        if (avail < 0) {
            close_filters(a);
            return ARCHIVE_FATAL;
        }
    }
}

// ---- the format choice ----

int choose_format(archive_read *a) noexcept {
    archive_format_descriptor *best = nullptr;
    int best_bid = 0;
    for (auto &slot : a->formats) {
        if (slot.bid == nullptr) continue;
        a->format = &slot;
        const int bid = slot.bid(a);
        if (bid == ARCHIVE_FATAL) {
            a->format = nullptr;
            return ARCHIVE_FATAL;
        }
        if (best == nullptr || bid > best_bid) {
            best = &slot;
            best_bid = bid;
        }
    }
    a->format = nullptr;
    if (best == nullptr)
        __archive_errx(1, "No formats were registered; you must invoke at least one "
                          "archive_read_support_format_XXX function in order to successfully "
                          "read an archive.");
    if (best_bid <= 0) {
        // A stream that failed under the bids has already said why; that is the message.
        if (a->archive.error != nullptr) return ARCHIVE_FATAL;
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized archive format");
        return ARCHIVE_FATAL;
    }
    a->format = best;
    return ARCHIVE_OK;
}

// ---- options ----

using option_call = int (*)(archive_read *, void *target, const char *key, const char *value);

// Hands every option of `text` addressed to `module` to `call`; returns ARCHIVE_FATAL when a call
// did. A malformed text is noted in *malformed.
int apply_module_options(archive_read *a, const char *text, const char *module, option_call call, void *target,
                         bool *malformed) noexcept {
    char key[64];
    char value[64];
    int len;
    while ((len = __archive_parse_options(text, module, sizeof key, key, sizeof value, value)) > 0) {
        const int r = call(a, target, key, value[0] == '\0' ? nullptr : value);
        if (r == ARCHIVE_FATAL) return ARCHIVE_FATAL;
        text += len;
    }
    if (len < 0) *malformed = true;
    return ARCHIVE_OK;
}

// The outcome once every module has seen the text.
int options_outcome(struct archive *_a, bool malformed) noexcept {
    if (!malformed) return ARCHIVE_OK;
    archive_set_error(_a, ARCHIVE_ERRNO_MISC, "Illegal format options.");
    return ARCHIVE_WARN;
}

int call_format_option(archive_read *a, void *target, const char *key, const char *value) {
    auto *slot = static_cast<archive_format_descriptor *>(target);
    a->format = slot;
    const int r = slot->options(a, key, value);
    a->format = nullptr;
    return r;
}

int call_filter_option(archive_read *, void *target, const char *key, const char *value) {
    auto *f = static_cast<archive_read_filter *>(target);
    return f->bidder->options(f->bidder, key, value);
}

int call_decoding_option(archive_read *a, void *, const char *key, const char *value) {
    return __archive_write_threads_option(key, value, &a->threads);
}

int _archive_read_close(struct archive *);
int _archive_read_finish(struct archive *);

archive_vtable read_vtable = {
    _archive_read_close, _archive_read_finish, nullptr, nullptr, nullptr, nullptr,
};

int _archive_read_close(struct archive *_a) {
    archive_read *a = as_read(_a);
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_close");
    archive_clear_error(_a);
    int r = ARCHIVE_OK;
    // The reader stopped at the archive's end mark; a stream that is damaged after it (the
    // decoder checks its data only at the end) must not pass for a sound one.
    if (_a->state == ARCHIVE_STATE_EOF && a->filter != nullptr && a->filter->bidder != nullptr &&
        __archive_read_filter_skip(a->filter, max_close_drain) < 0)
        r = ARCHIVE_FATAL;
    _a->state = ARCHIVE_STATE_CLOSED;
    if (a->extract_cleanup != nullptr) {
        auto cleanup = a->extract_cleanup;
        a->extract_cleanup = nullptr;  // a second close must not release it again
        r = worst(r, cleanup(a));
    }
    r = worst(r, close_filters(a));
    for (auto &bidder : a->bidders) {
        if (bidder.free == nullptr) continue;
        auto release = bidder.free;
        bidder.free = nullptr;  // its data is gone after this; a second close must not touch it
        r = worst(r, release(&bidder));
    }
    return r;
}

int _archive_read_finish(struct archive *_a) {
    archive_read *a = as_read(_a);
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_finish");
    int r = ARCHIVE_OK;
    if (_a->state != ARCHIVE_STATE_CLOSED) r = _archive_read_close(_a);
    for (auto &slot : a->formats) {
        if (slot.cleanup == nullptr) continue;
        a->format = &slot;
        slot.cleanup(a);
    }
    a->format = nullptr;
    __archive_string_free(&_a->error_text);
    __archive_string_free(&a->compression_name_copy);
    _a->error = nullptr;
    archive_entry_free(a->entry);
    a->entry = nullptr;
    _a->magic = 0;
    std::unique_ptr<archive_read> owner(a);
    return r;
}

}  // namespace

// ---- life cycle ----

struct archive *archive_read_new(void) noexcept {
    auto a = kestrum::make_nothrow<archive_read>();
    if (!a) return nullptr;
    a->archive.magic = ARCHIVE_READ_MAGIC;
    a->archive.state = ARCHIVE_STATE_NEW;
    a->archive.vtable = &read_vtable;
    a->entry = archive_entry_new();
    if (a->entry == nullptr) return nullptr;
    return &a.release()->archive;
}

void archive_read_extract_set_skip_file(struct archive *_a, int64_t dev, int64_t ino) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_extract_set_skip_file");
    archive_read *a = as_read(_a);
    a->skip_file_dev = dev;
    a->skip_file_ino = ino;
}

int archive_read_open(struct archive *a, void *client_data, archive_open_callback *opener,
                      archive_read_callback *reader, archive_close_callback *closer) noexcept {
    return archive_read_open2(a, client_data, opener, reader, nullptr, closer);
}

int archive_read_open2(struct archive *_a, void *client_data, archive_open_callback *opener,
                       archive_read_callback *reader, archive_skip_callback *skipper,
                       archive_close_callback *closer) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_open");
    archive_read *a = as_read(_a);
    archive_clear_error(_a);
    if (reader == nullptr) __archive_errx(1, "No reader function provided to archive_read_open");

    if (opener != nullptr) {
        const int r = opener(_a, client_data);
        if (r != ARCHIVE_OK) {
            if (closer != nullptr) closer(_a, client_data);
            return r;
        }
    }

    // What a failed earlier open left behind belongs to that client, not to this one.
    close_filters(a);

    a->client_reader = reader;
    a->client_skipper = skipper;
    a->client_closer = closer;

    auto bottom = kestrum::make_nothrow<archive_read_filter>();
    if (!bottom) {
        archive_set_error(_a, ENOMEM, "Can't allocate filter");
        if (closer != nullptr) closer(_a, client_data);  // the client's state would leak otherwise
        return ARCHIVE_FATAL;
    }
    bottom->archive = a;
    bottom->data = client_data;
    bottom->read = client_read_proxy;
    bottom->skip = client_skip_proxy;
    bottom->close = client_close_proxy;
    bottom->name = "none";
    bottom->code = ARCHIVE_COMPRESSION_NONE;
    a->filter = bottom.release();

    const int r = build_filter_chain(a);
    if (r != ARCHIVE_OK) return r;
    _a->state = ARCHIVE_STATE_HEADER;
    return __archive_read_decode_ahead(a);
}

// ---- registration ----

namespace {

// The free slot the offer may take: ARCHIVE_OK with *free_slot set; ARCHIVE_WARN when `same`
// finds the offer registered already; ARCHIVE_FATAL with `full_message` when no slot is free.
template <class Slot, std::size_t N, class Same>
int find_slot(archive_read *a, Slot (&slots)[N], Same same, const char *full_message, Slot **free_slot) noexcept {
    *free_slot = nullptr;
    for (Slot &slot : slots) {
        if (slot.bid == nullptr) {
            if (*free_slot == nullptr) *free_slot = &slot;
        } else if (same(slot)) {
            return ARCHIVE_WARN;
        }
    }
    if (*free_slot != nullptr) return ARCHIVE_OK;
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "%s", full_message);
    return ARCHIVE_FATAL;
}

int refuse_without_bid(archive_read *a, const char *what) noexcept {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER, "%s registered without a bid function", what);
    return ARCHIVE_FATAL;
}

bool same_reader(const archive_format_descriptor &slot, const archive_format_descriptor &offered) noexcept {
    // A reader is known by its name; one registered without a name by its bid function.
    if (slot.name != nullptr && offered.name != nullptr) return std::strcmp(slot.name, offered.name) == 0;
    return slot.bid == offered.bid;
}

}  // namespace

int __archive_read_register_format(struct archive_read *a, const archive_format_descriptor &offered) noexcept {
    archive_check_magic(&a->archive, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "__archive_read_register_format");
    if (offered.bid == nullptr) return refuse_without_bid(a, "Format reader");
    archive_format_descriptor *slot = nullptr;
    const int found = find_slot(
        a, a->formats, [&](const archive_format_descriptor &s) { return same_reader(s, offered); },
        "Not enough slots for format registration", &slot);
    if (found != ARCHIVE_OK) return found;
    *slot = offered;
    return ARCHIVE_OK;
}

int __archive_read_register_bidder(struct archive_read *a, const struct archive_read_filter_bidder &offered) noexcept {
    archive_check_magic(&a->archive, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "__archive_read_register_bidder");
    if (offered.bid == nullptr) return refuse_without_bid(a, "Decompression filter");
    archive_read_filter_bidder *slot = nullptr;
    const int found = find_slot(
        a, a->bidders,
        [&](const archive_read_filter_bidder &s) { return s.bid == offered.bid && s.identity == offered.identity; },
        "Not enough slots for compression registration", &slot);
    if (found != ARCHIVE_OK) return found;
    *slot = offered;
    return ARCHIVE_OK;
}

// ---- options ----

int archive_read_set_format_options(struct archive *_a, const char *text) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_set_format_options");
    archive_read *a = as_read(_a);
    if (text == nullptr || *text == '\0') return ARCHIVE_OK;
    archive_clear_error(_a);
    bool malformed = false;
    for (auto &slot : a->formats) {
        if (slot.options == nullptr || slot.name == nullptr) continue;
        // Each reader reads the whole text: an option without a module prefix is for all of them.
        if (apply_module_options(a, text, slot.name, call_format_option, &slot, &malformed) == ARCHIVE_FATAL)
            return ARCHIVE_FATAL;
    }
    return options_outcome(_a, malformed);
}

int archive_read_set_filter_options(struct archive *_a, const char *text) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_set_filter_options");
    archive_read *a = as_read(_a);
    if (text == nullptr || *text == '\0') return ARCHIVE_OK;
    archive_clear_error(_a);
    bool malformed = false;
    // The filters are chosen only at open; what they may all use is the handle's.
    if (apply_module_options(a, text, nullptr, call_decoding_option, nullptr, &malformed) == ARCHIVE_FATAL)
        return ARCHIVE_FATAL;
    for (archive_read_filter *f = a->filter; f != nullptr; f = f->upstream) {
        if (f->bidder == nullptr || f->bidder->options == nullptr || f->name == nullptr) continue;
        if (apply_module_options(a, text, f->name, call_filter_option, f, &malformed) == ARCHIVE_FATAL)
            return ARCHIVE_FATAL;
    }
    return options_outcome(_a, malformed);
}

int archive_read_set_options(struct archive *_a, const char *text) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_set_options");
    archive_clear_error(_a);
    int r = archive_read_set_format_options(_a, text);
    if (r != ARCHIVE_OK) return r;
    return archive_read_set_filter_options(_a, text);
}

// ---- entries and data ----

int archive_read_next_header2(struct archive *_a, struct archive_entry *entry) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_read_next_header");
    archive_read *a = as_read(_a);
    ++_a->file_count;
    archive_entry_clear(entry);
    archive_clear_error(_a);

    if (a->format == nullptr && choose_format(a) != ARCHIVE_OK) {
        _a->state = ARCHIVE_STATE_FATAL;
        return ARCHIVE_FATAL;
    }

    if (_a->state == ARCHIVE_STATE_DATA) {
        const int r = archive_read_data_skip(_a);
        if (r != ARCHIVE_OK) return r;
    }

    a->header_position = _a->uncompressed_position;
    const int r = a->format->read_header(a, entry);
    switch (r) {
    case ARCHIVE_OK:
    case ARCHIVE_WARN:
        _a->state = ARCHIVE_STATE_DATA;
        break;
    case ARCHIVE_EOF:
        _a->state = ARCHIVE_STATE_EOF;
        break;
    case ARCHIVE_FATAL:
        _a->state = ARCHIVE_STATE_FATAL;
        break;
    default:  // RETRY and FAILED: the caller may go on from where it was
        break;
    }
    a->data_output_offset = 0;
    a->data_remaining = 0;
    a->data_end_seen = false;
    return r;
}

int archive_read_next_header(struct archive *_a, struct archive_entry **entry) noexcept {
    archive_read *a = as_read(_a);
    const int r = archive_read_next_header2(_a, a->entry);
    *entry = a->entry;
    return r;
}

int64_t archive_read_header_position(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_header_position");
    return as_read(_a)->header_position;
}

int archive_read_data_block(struct archive *_a, const void **block, size_t *size, int64_t *offset) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA, "archive_read_data_block");
    archive_read *a = as_read(_a);
    if (a->format->read_data == nullptr) {
        archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER,
                          "Internal error: No format_read_data_block function registered");
        return ARCHIVE_FATAL;
    }
    return a->format->read_data(a, block, size, offset);
}

ssize_t archive_read_data(struct archive *_a, void *buffer, size_t length) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA, "archive_read_data");
    archive_read *a = as_read(_a);
    auto *out = static_cast<char *>(buffer);
    // A signed count must be able to report everything stored.
    std::size_t wanted = std::min<std::size_t>(length, SSIZE_MAX);
    std::size_t stored = 0;
    while (wanted > 0) {
        if (a->data_remaining == 0 && !a->data_end_seen) {
            const void *block = nullptr;
            std::size_t size = 0;
            std::int64_t offset = 0;
            const int r = archive_read_data_block(_a, &block, &size, &offset);
            if (r == ARCHIVE_EOF) {
                // A file that ends in a hole: the end's offset is its full length.
                a->data_end_seen = true;
                a->data_block = nullptr;
                a->data_offset = std::max(offset, a->data_output_offset);
            } else if (r < 0) {
                return r;
            } else {
                a->data_block = static_cast<const char *>(block);
                a->data_remaining = size;
                a->data_offset = offset;
            }
        }
        if (a->data_end_seen && a->data_offset == a->data_output_offset) break;
        if (a->data_offset < a->data_output_offset) {
            // Hand out what this call already stored; the block stays, so the next call reports it.
            if (stored > 0) return static_cast<ssize_t>(stored);
            archive_set_error(_a, ARCHIVE_ERRNO_FILE_FORMAT, "Encountered out-of-order sparse blocks");
            return ARCHIVE_RETRY;
        }
        // Holes are gaps between block offsets: they come out as zeros without reading anything.
        const auto gap = static_cast<std::uint64_t>(a->data_offset - a->data_output_offset);
        const std::size_t zeros = gap >= wanted ? wanted : static_cast<std::size_t>(gap);
        if (zeros > 0) {
            std::memset(out, 0, zeros);
            out += zeros;
            stored += zeros;
            wanted -= zeros;
            a->data_output_offset += static_cast<std::int64_t>(zeros);
        }
        if (wanted > 0) {
            const std::size_t n = std::min(wanted, a->data_remaining);
            if (n > 0) std::memcpy(out, a->data_block, n);
            out += n;
            stored += n;
            wanted -= n;
            a->data_block += n;
            a->data_remaining -= n;
            a->data_offset += static_cast<std::int64_t>(n);
            a->data_output_offset += static_cast<std::int64_t>(n);
        }
    }
    return static_cast<ssize_t>(stored);
}

int archive_read_data_into_buffer(struct archive *a, void *buffer, ssize_t length) noexcept {
    archive_read_data(a, buffer, length > 0 ? static_cast<size_t>(length) : 0);
    return ARCHIVE_OK;
}

int archive_read_data_skip(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA, "archive_read_data_skip");
    archive_read *a = as_read(_a);
    int r;
    if (a->format->read_data_skip != nullptr) {
        r = a->format->read_data_skip(a);
    } else {
        const void *block;
        std::size_t size;
        std::int64_t offset;
        while ((r = archive_read_data_block(_a, &block, &size, &offset)) == ARCHIVE_OK) {
        }
    }
    if (r == ARCHIVE_EOF) r = ARCHIVE_OK;
    // What archive_read_data still held points into data the skip has moved past.
    a->data_remaining = 0;
    a->data_end_seen = false;
    _a->state = ARCHIVE_STATE_HEADER;
    return r;
}

// ---- stream access for format readers and filters ----

namespace {
// Marks a stage dead, keeping the handle's message so it can be repeated later.
void fail_stage(archive_read_filter *f) noexcept {
    f->block = f->block_next = nullptr;
    f->block_total = f->block_avail = 0;
    f->failed = 1;
    const archive *a = &f->archive->archive;
    if (a->error != nullptr) {
        archive_string_assign_text(&f->failure_text, a->error);
        f->failure_errno = a->error_number;
    }
}

// Steps over up to `want` (not negative) of the `avail` bytes at `next`; returns how many.
template <class Byte>
std::int64_t step_over(Byte *&next, std::size_t &avail, std::int64_t want) noexcept {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(want), avail));
    next += take;
    avail -= take;
    return static_cast<std::int64_t>(take);
}

// A request that needs more than a dead stage holds fails again with the original cause.
void report_dead_stage(archive_read_filter *f) noexcept {
    archive *a = &f->archive->archive;
    if (a->error == nullptr && f->failure_text.length > 0)
        archive_set_error(a, f->failure_errno, "%s", f->failure_text.text);
}
}  // namespace

const void *__archive_read_ahead(struct archive_read *a, std::size_t min, ssize_t *avail) noexcept {
    return __archive_read_filter_ahead(a->filter, min, avail);
}

const void *__archive_read_filter_ahead(struct archive_read_filter *f, std::size_t min, ssize_t *avail) noexcept {
    ssize_t ignored;
    if (avail == nullptr) avail = &ignored;
    for (;;) {
        // Bytes gathered earlier already satisfy the request.
        if (f->copy_avail >= min && f->copy_avail > 0) {
            *avail = static_cast<ssize_t>(f->copy_avail);
            return f->copy_next;
        }
        // The gathered bytes are still in the current block just before block_next: hand out the
        // block itself from that point, copying nothing. This is the common, zero-copy path.
        if (f->block_total >= f->block_avail + f->copy_avail && f->block_avail + f->copy_avail >= min) {
            f->block_next -= f->copy_avail;
            f->block_avail += f->copy_avail;
            f->copy_avail = 0;
            f->copy_next = f->copy_buf;
            *avail = static_cast<ssize_t>(f->block_avail);
            return f->block_next;
        }
        // Make room behind the gathered bytes by moving them to the front.
        if (f->copy_next > f->copy_buf) {
            const auto used = static_cast<std::size_t>(f->copy_next - f->copy_buf);
            if (min > f->copy_buf_size - used) {
                std::memmove(f->copy_buf, f->copy_next, f->copy_avail);
                f->copy_next = f->copy_buf;
            }
        }
        if (f->block_avail == 0) {
            // A dead stage still hands out what it gathered before the failure (above), so the
            // entries before damaged data are read; only a request beyond that fails.
            if (f->failed) {
                report_dead_stage(f);
                *avail = ARCHIVE_FATAL;
                return nullptr;
            }
            if (f->at_eof) {
                *avail = 0;
                return nullptr;
            }
            const void *block = nullptr;
            const ssize_t n = f->read(f, &block);
            if (n < 0) {
                fail_stage(f);
                *avail = ARCHIVE_FATAL;
                return nullptr;
            }
            if (n == 0) {
                f->block = f->block_next = nullptr;
                f->block_total = f->block_avail = 0;
                f->at_eof = 1;
                *avail = static_cast<ssize_t>(f->copy_avail);
                return nullptr;
            }
            f->position += n;
            f->block = f->block_next = static_cast<const char *>(block);
            f->block_total = f->block_avail = static_cast<std::size_t>(n);
            continue;
        }
        if (min > f->copy_buf_size) {
            // First allocation is exactly min; later ones double, so a stage settles quickly.
            std::size_t size = f->copy_buf_size != 0 ? f->copy_buf_size : min;
            bool too_big = min > static_cast<std::size_t>(SSIZE_MAX);
            while (!too_big && size < min) {
                if (size > static_cast<std::size_t>(SSIZE_MAX) / 2) too_big = true;
                else size *= 2;
            }
            char *grown = too_big ? nullptr : static_cast<char *>(std::malloc(size));
            if (grown == nullptr) {
                archive_set_error(&f->archive->archive, ENOMEM, "Unable to allocate copy buffer");
                fail_stage(f);
                *avail = ARCHIVE_FATAL;
                return nullptr;
            }
            if (f->copy_avail > 0) std::memmove(grown, f->copy_next, f->copy_avail);
            std::free(f->copy_buf);
            f->copy_buf = f->copy_next = grown;
            f->copy_buf_size = size;
        }
        const std::size_t room =
            f->copy_buf_size - static_cast<std::size_t>(f->copy_next - f->copy_buf) - f->copy_avail;
        const std::size_t n = std::min({room, min - f->copy_avail, f->block_avail});
        std::memcpy(f->copy_next + f->copy_avail, f->block_next, n);
        f->block_next += n;
        f->block_avail -= n;
        f->copy_avail += n;
    }
}

std::int64_t __archive_read_filter_consume(struct archive_read_filter *f, std::int64_t n) noexcept {
    if (n <= 0) return 0;
    // Never step past what the last read-ahead offered, whatever a reader asks.
    if (f->copy_avail > 0) return step_over(f->copy_next, f->copy_avail, n);
    return step_over(f->block_next, f->block_avail, n);
}

std::int64_t __archive_read_consume(struct archive_read *a, std::int64_t n) noexcept {
    const std::int64_t taken = __archive_read_filter_consume(a->filter, n);
    a->archive.uncompressed_position += taken;
    return taken;
}

std::int64_t __archive_read_filter_skip(struct archive_read_filter *f, std::int64_t n) noexcept {
    if (n <= 0) return 0;
    // What is held already goes first: the gathered bytes, then the rest of the current block.
    std::int64_t total = step_over(f->copy_next, f->copy_avail, n);
    total += step_over(f->block_next, f->block_avail, n - total);
    std::int64_t remaining = n - total;
    if (remaining == 0) return total;
    if (f->failed) {
        report_dead_stage(f);
        return -1;
    }

    if (f->skip != nullptr) {
        const std::int64_t skipped = f->skip(f, remaining);
        if (skipped < 0) {
            fail_stage(f);
            return skipped;
        }
        total += skipped;
        remaining -= skipped;
        f->block_next = f->block;
        f->block_avail = f->block_total = 0;
    }

    // What the stage could not skip by itself is read through.
    while (remaining > 0) {
        ssize_t avail = 0;
        __archive_read_filter_ahead(f, 1, &avail);
        if (avail < 0) return avail;
        if (avail == 0) return total;
        const std::int64_t taken = __archive_read_filter_consume(f, std::min<std::int64_t>(avail, remaining));
        total += taken;
        remaining -= taken;
    }
    return total;
}

std::int64_t __archive_read_skip_lenient(struct archive_read *a, std::int64_t n) noexcept {
    const std::int64_t skipped = __archive_read_filter_skip(a->filter, n);
    if (skipped < 0) return ARCHIVE_FATAL;
    a->archive.uncompressed_position += skipped;
    return skipped;
}

std::int64_t __archive_read_skip(struct archive_read *a, std::int64_t n) noexcept {
    const std::int64_t skipped = __archive_read_skip_lenient(a, n);
    if (skipped == n) return n;
    // A read error below has already said what went wrong; a short stream has not.
    if (skipped >= 0 || a->archive.error == nullptr)
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                          "Truncated input file (needed %jd bytes, only %jd available)",
                          static_cast<intmax_t>(n), static_cast<intmax_t>(skipped < 0 ? 0 : skipped));
    return ARCHIVE_FATAL;
}
