// The read core: read-ahead across block edges, consume and skip, the filter chain, the format
// choice, the entry loop and the data calls.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "read_fakes.h"
#include "registration_cases.h"

using namespace std::string_literals;
using namespace std::string_view_literals;
using readfakes::memory_source;
using readfakes::open_memory;

namespace {

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 23);
    return s;
}

class ReadCore : public ::testing::Test {
protected:
    memory_source s;  // outlives the handle: finishing it calls the client's closer
    struct archive *a = archive_read_new();
    ~ReadCore() override {
        if (a != nullptr) archive_read_finish(a);
    }
    archive_read *ar() { return readfakes::as_read(a); }
    archive_read_filter *top() { return ar()->filter; }
    std::string error() { return archive_error_string(a); }
};

// ---- read-ahead ----

TEST_F(ReadCore, ReadAheadGathersExactlyMinAcrossBlocksThenServesFromTheBlock) {
    s.bytes = pattern(64);
    s.block = 4;
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    ssize_t avail = 0;
    auto p = static_cast<const char *>(__archive_read_ahead(ar(), 10, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(avail, 10);
    EXPECT_EQ(std::string_view(p, 10), s.bytes.substr(0, 10));
    EXPECT_EQ(p, top()->copy_buf);
    EXPECT_EQ(top()->copy_buf_size, 10u);
    EXPECT_EQ(s.reads, 3);

    EXPECT_EQ(__archive_read_consume(ar(), 10), 10);
    p = static_cast<const char *>(__archive_read_ahead(ar(), 1, &avail));
    EXPECT_EQ(p, s.bytes.data() + 10) << "the rest of the third block is handed out in place";
    EXPECT_EQ(avail, 2);
    EXPECT_EQ(s.reads, 3);
    EXPECT_EQ(top()->copy_buf_size, 10u);
    EXPECT_EQ(archive_position_uncompressed(a), 10);
    EXPECT_EQ(archive_position_compressed(a), 12);
}

TEST_F(ReadCore, ReadAheadStepsBackIntoTheBlockOrCopies) {
    // Each step runs on the state the previous ones left; a null `in_block` means the bytes come
    // from the copy buffer.
    struct step {
        std::size_t ahead, consume;
        long in_block;  // offset into the source when served in place, -1 from the copy buffer
        ssize_t avail;
        std::size_t text_at;  // source offset of the first byte offered
    };
    const step steps[] = {
        {6, 3, -1, 6, 0},   // crosses the first edge: gathered
        {4, 2, -1, 4, 3},   // 3 held + 1 more: the held bytes move to the front, still a copy
        {3, 0, 5, 3, 5},    // 2 held sit just before block_next: step back, no copy
        {1, 3, 5, 3, 5},    // plain in-block request
        {2, 2, 8, 4, 8},    // new block
        {9, 9, -1, 9, 10},  // gathered from several blocks
        {1, 1, 19, 1, 19},  // the tail of the last block read
    };
    s.bytes = pattern(40);
    s.block = 4;
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    int i = 0;
    for (const auto &st : steps) {
        SCOPED_TRACE(i++);
        ssize_t avail = 0;
        auto p = static_cast<const char *>(__archive_read_ahead(ar(), st.ahead, &avail));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(avail, st.avail);
        EXPECT_EQ(std::string_view(p, st.ahead), std::string_view(s.bytes).substr(st.text_at, st.ahead));
        if (st.in_block >= 0) {
            EXPECT_EQ(p, s.bytes.data() + st.in_block);
        } else {
            EXPECT_EQ(p, top()->copy_next);
        }
        __archive_read_consume(ar(), static_cast<std::int64_t>(st.consume));
    }
}

TEST_F(ReadCore, CopyBufferDoublesWhenTooSmall) {
    s.bytes = pattern(2000);
    s.block = 100;
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    ssize_t avail = 0;
    ASSERT_NE(__archive_read_ahead(ar(), 512, &avail), nullptr);
    EXPECT_EQ(top()->copy_buf_size, 512u);
    auto p = static_cast<const char *>(__archive_read_ahead(ar(), 600, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(top()->copy_buf_size, 1024u);
    EXPECT_EQ(avail, 600);
    EXPECT_EQ(std::string_view(p, 600), std::string_view(s.bytes).substr(0, 600));
}

TEST_F(ReadCore, ShortStreamReportsHeldBytesOnceThenZero) {
    s.bytes = "abcde";
    s.block = 4;
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    ssize_t avail = -99;
    EXPECT_EQ(__archive_read_ahead(ar(), 8, &avail), nullptr);
    EXPECT_EQ(avail, 5);
    EXPECT_EQ(__archive_read_ahead(ar(), 8, &avail), nullptr);
    EXPECT_EQ(avail, 0);
    auto p = static_cast<const char *>(__archive_read_ahead(ar(), 5, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string_view(p, 5), "abcde");
}

TEST_F(ReadCore, ReadErrorKillsTheStage) {
    s.bytes = "abc";
    s.fail_reads = true;
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    ssize_t avail = 0;
    EXPECT_EQ(__archive_read_ahead(ar(), 1, &avail), nullptr);
    EXPECT_EQ(avail, ARCHIVE_FATAL);
    EXPECT_EQ(__archive_read_ahead(ar(), 1, &avail), nullptr);
    EXPECT_EQ(avail, ARCHIVE_FATAL);
    EXPECT_EQ(s.reads, 1) << "a dead stage is not read again";
    EXPECT_LT(__archive_read_skip_lenient(ar(), 1), 0);
}

// ---- skip ----

TEST_F(ReadCore, SkipTakesHeldBytesThenAsksTheClientThenReads) {
    struct skip_case {
        const char *why;
        bool skippable;
        std::int64_t max_skip;
        std::int64_t n;
        int skip_calls;
        std::int64_t compressed;  // client bytes read or skipped, including the block read after
    };
    const skip_case cases[] = {
        {"client skips the rest at once", true, INT64_MAX, 50, 1, 58},
        {"client skips 3 at a time until done", true, 3, 50, 12, 58},
        {"client cannot skip: read through", true, 0, 50, 1, 56},
        {"no skipper: read through", false, 0, 50, 0, 56},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        struct archive *h = archive_read_new();
        memory_source src{pattern(100)};
        src.block = 8;
        src.skippable = c.skippable;
        src.max_skip = c.max_skip;
        ASSERT_EQ(open_memory(h, src), ARCHIVE_OK);
        ssize_t avail = 0;
        // 10 bytes held in the copy buffer, 6 more left in the second block.
        ASSERT_NE(__archive_read_ahead(readfakes::as_read(h), 10, &avail), nullptr);
        EXPECT_EQ(__archive_read_skip(readfakes::as_read(h), c.n), c.n);
        EXPECT_EQ(src.skip_calls, c.skip_calls);
        auto p = static_cast<const char *>(__archive_read_ahead(readfakes::as_read(h), 1, &avail));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(*p, src.bytes[static_cast<std::size_t>(c.n)]);
        EXPECT_EQ(archive_position_uncompressed(h), c.n);
        EXPECT_EQ(archive_position_compressed(h), c.compressed);
        archive_read_finish(h);
    }
}

TEST_F(ReadCore, SkipPastTheEndIsATruncation) {
    s.bytes = "abcd";
    s.block = 2;
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    EXPECT_EQ(__archive_read_skip(ar(), 10), ARCHIVE_FATAL);
    EXPECT_EQ(error(), "Truncated input file (needed 10 bytes, only 4 available)");
    EXPECT_EQ(archive_errno(a), ARCHIVE_ERRNO_MISC);
    EXPECT_EQ(archive_position_uncompressed(a), 4);
    EXPECT_EQ(__archive_read_skip_lenient(ar(), 10), 0) << "lenient skip at the end";
}

// ---- the filter chain ----

struct fake_filter_config {
    int max_depth = 1000;   // the bidder claims streams with fewer filters below than this
    bool fail_reads = false;
    int inits = 0, closes = 0, frees = 0;
};

int chain_depth(archive_read_filter *f) {
    int depth = 0;
    for (; f->upstream != nullptr; f = f->upstream) ++depth;
    return depth;
}

int fake_filter_bid(archive_read_filter_bidder *self, archive_read_filter *upstream) {
    auto *cfg = static_cast<fake_filter_config *>(self->data);
    ssize_t avail = 0;
    if (__archive_read_filter_ahead(upstream, 1, &avail) == nullptr) return 0;
    return chain_depth(upstream) < cfg->max_depth ? 8 : 0;
}

// Hands its upstream on unchanged, so every stage looks like the one below: input that decodes
// into itself forever.
ssize_t fake_filter_read(archive_read_filter *f, const void **block) {
    auto *cfg = static_cast<fake_filter_config *>(f->bidder->data);
    if (cfg->fail_reads) {
        archive_set_error(&f->archive->archive, EIO, "fake filter failed");
        return -1;
    }
    ssize_t avail = 0;
    *block = __archive_read_filter_ahead(f->upstream, 1, &avail);
    if (avail <= 0) return avail;
    __archive_read_filter_consume(f->upstream, avail);
    return avail;
}

int fake_filter_close(archive_read_filter *f) {
    ++static_cast<fake_filter_config *>(f->bidder->data)->closes;
    return ARCHIVE_OK;
}

int fake_filter_init(archive_read_filter *f) {
    auto *cfg = static_cast<fake_filter_config *>(f->bidder->data);
    ++cfg->inits;
    f->read = fake_filter_read;
    f->close = fake_filter_close;
    f->name = chain_depth(f) == 1 ? "inner" : "outer";
    f->code = 40 + chain_depth(f);
    return ARCHIVE_OK;
}

int fake_filter_free(archive_read_filter_bidder *self) {
    ++static_cast<fake_filter_config *>(self->data)->frees;
    return ARCHIVE_OK;
}

void add_fake_bidder(struct archive *a, fake_filter_config &cfg) {
    ASSERT_EQ(__archive_read_register_bidder(
                  readfakes::as_read(a),
                  {.data = &cfg, .bid = fake_filter_bid, .init = fake_filter_init, .free = fake_filter_free}),
              ARCHIVE_OK);
}

TEST_F(ReadCore, FilterChainStacksUntilNoBidThenReportsTheTop) {
    fake_filter_config cfg;
    cfg.max_depth = 2;
    add_fake_bidder(a, cfg);
    s.bytes = "hello";
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    EXPECT_EQ(cfg.inits, 2);
    EXPECT_STREQ(archive_compression_name(a), "outer");
    EXPECT_EQ(archive_compression(a), 42);
    ssize_t avail = 0;
    auto p = static_cast<const char *>(__archive_read_ahead(ar(), 5, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string_view(p, 5), "hello");

    EXPECT_EQ(archive_read_close(a), ARCHIVE_OK);
    EXPECT_EQ(archive_read_close(a), ARCHIVE_OK);
    EXPECT_EQ(cfg.closes, 2);
    EXPECT_EQ(cfg.frees, 1) << "a second close must not free the bidder again";
    EXPECT_EQ(s.closes, 1);
}

TEST_F(ReadCore, FilterBoundStopsInputThatDecodesIntoItself) {
    fake_filter_config cfg;
    add_fake_bidder(a, cfg);
    s.bytes = "hello";
    EXPECT_EQ(open_memory(a, s), ARCHIVE_FATAL);
    EXPECT_EQ(error(), "Input is compressed more than 25 times; giving up");
    EXPECT_EQ(cfg.inits, ARCHIVE_READ_MAX_FILTERS);
    EXPECT_EQ(cfg.closes, ARCHIVE_READ_MAX_FILTERS);
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(a->state, ARCHIVE_STATE_NEW);
    EXPECT_EQ(archive_read_finish(a), ARCHIVE_OK);  // while cfg lives: the bidder's free uses it
    a = nullptr;
    EXPECT_EQ(cfg.frees, 1);
}

TEST_F(ReadCore, FailedPrimingReadClosesTheWholeChain) {
    fake_filter_config cfg;
    cfg.fail_reads = true;
    add_fake_bidder(a, cfg);
    s.bytes = "hello";
    EXPECT_EQ(open_memory(a, s), ARCHIVE_FATAL);
    EXPECT_EQ(cfg.closes, 1);
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(top(), nullptr);
    EXPECT_EQ(archive_read_finish(a), ARCHIVE_OK);
    a = nullptr;
}

TEST_F(ReadCore, OpenerFailureClosesTheClientAndKeepsTheHandleNew) {
    s.bytes = "x";
    auto refuse = [](struct archive *, void *) { return ARCHIVE_FATAL; };
    EXPECT_EQ(archive_read_open2(a, &s, refuse, readfakes::memory_read, nullptr, readfakes::memory_close),
              ARCHIVE_FATAL);
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(a->state, ARCHIVE_STATE_NEW);
}

// ---- the format choice ----

constexpr std::size_t fake_count = ARCHIVE_READ_FORMAT_SLOTS + 1;
int g_bids[fake_count];
int g_bid_calls[fake_count];
void *g_bid_saw_data[fake_count];
const char *const g_names[fake_count] = {"zero", "one", "two", "three"};

template <int I>
int fake_bid(archive_read *a) {
    ++g_bid_calls[I];
    g_bid_saw_data[I] = a->format->data;
    return g_bids[I];
}

template <int I>
int fake_read_header(archive_read *a, archive_entry *) {
    a->archive.format_name = g_names[I];
    return ARCHIVE_OK;
}

template <int I>
int register_fake(struct archive *a) {
    return __archive_read_register_format(
        readfakes::as_read(a),
        {.data = &g_bids[I], .name = g_names[I], .bid = fake_bid<I>, .read_header = fake_read_header<I>});
}

void register_fakes(struct archive *a, std::size_t n) {
    constexpr int (*fakes[])(struct archive *) = {register_fake<0>, register_fake<1>, register_fake<2>,
                                                  register_fake<3>};
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(fakes[i](a), ARCHIVE_OK);
}

TEST_F(ReadCore, FormatBiddingPicksTheFirstHighestAndNeedsABidAboveZero) {
    struct bid_case {
        std::vector<int> bids;
        const char *winner;  // null: "Unrecognized archive format"
        const char *why;
    };
    const bid_case cases[] = {
        {{5, 5}, "zero", "equal bids keep the earlier reader"},
        {{3, 7, 7}, "one", "only a strictly higher bid replaces the best"},
        {{-1, 3}, "one", "a first reader bidding -1 is replaced"},
        {{-1, 0}, nullptr, "replaced by a 0, which still fails"},
        {{0}, nullptr, "a lone 0 fails"},
        {{-1, -1, -1}, nullptr, "nobody wants it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::fill(std::begin(g_bid_calls), std::end(g_bid_calls), 0);
        std::copy(c.bids.begin(), c.bids.end(), g_bids);
        struct archive *h = archive_read_new();
        register_fakes(h, c.bids.size());
        memory_source src{"data"};
        ASSERT_EQ(open_memory(h, src), ARCHIVE_OK);
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(h, &entry);
        EXPECT_EQ(archive_file_count(h), 1);
        for (std::size_t i = 0; i < c.bids.size(); ++i) {
            EXPECT_EQ(g_bid_calls[i], 1);
            EXPECT_EQ(g_bid_saw_data[i], &g_bids[i]) << "a bid reaches its own slot's data";
        }
        if (c.winner != nullptr) {
            EXPECT_EQ(r, ARCHIVE_OK);
            EXPECT_STREQ(archive_format_name(h), c.winner);
            EXPECT_EQ(h->state, ARCHIVE_STATE_DATA);
        } else {
            EXPECT_EQ(r, ARCHIVE_FATAL);
            EXPECT_STREQ(archive_error_string(h), "Unrecognized archive format");
            EXPECT_EQ(archive_errno(h), ARCHIVE_ERRNO_FILE_FORMAT);
            EXPECT_EQ(h->state, ARCHIVE_STATE_FATAL);
        }
        archive_read_finish(h);
    }
}

TEST_F(ReadCore, FatalBidEndsTheChoiceAtOnce) {
    std::fill(std::begin(g_bid_calls), std::end(g_bid_calls), 0);
    g_bids[0] = ARCHIVE_FATAL;
    g_bids[1] = 100;
    register_fakes(a, 2);
    s.bytes = "data";
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    archive_entry *entry = nullptr;
    EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_FATAL);
    EXPECT_EQ(g_bid_calls[1], 0);
    EXPECT_EQ(a->state, ARCHIVE_STATE_FATAL);
    EXPECT_EQ(ar()->format, nullptr);
}

int formats_in_use(struct archive *a) { return registration_cases::in_use(readfakes::as_read(a)->formats); }
int bidders_in_use(struct archive *a) { return registration_cases::in_use(readfakes::as_read(a)->bidders); }

TEST_F(ReadCore, ReaderRegisteredAgainTakesNoSlot) {
    EXPECT_EQ(register_fake<0>(a), ARCHIVE_OK);
    EXPECT_EQ(register_fake<0>(a), ARCHIVE_WARN);
    EXPECT_EQ(register_fake<1>(a), ARCHIVE_OK);
    EXPECT_EQ(ar()->formats[1].bid, fake_bid<1>);
    // Known by name: another bid function under a taken name is the same reader.
    EXPECT_EQ(__archive_read_register_format(ar(), {.name = "one", .bid = fake_bid<2>}), ARCHIVE_WARN);
    // Unnamed readers are known by their bid function.
    EXPECT_EQ(__archive_read_register_format(ar(), {.bid = fake_bid<3>}), ARCHIVE_OK);
    EXPECT_EQ(__archive_read_register_format(ar(), {.bid = fake_bid<3>}), ARCHIVE_WARN);
    EXPECT_EQ(formats_in_use(a), 3);
    EXPECT_EQ(a->error, nullptr) << "finding a reader registered is no error";
}

TEST_F(ReadCore, FilterRegisteredAgainTakesNoSlot) {
    const auto offer = [&](std::string_view identity) {
        return __archive_read_register_bidder(ar(), {.identity = identity, .bid = fake_filter_bid, .init = fake_filter_init});
    };
    EXPECT_EQ(offer(""), ARCHIVE_OK);
    EXPECT_EQ(offer(""), ARCHIVE_WARN);
    // One bid function serving several registrations (the program filter) tells them apart.
    EXPECT_EQ(offer("cat\0"sv), ARCHIVE_OK);
    EXPECT_EQ(offer("cat\0\x1f"sv), ARCHIVE_OK);
    EXPECT_EQ(offer("cat\0"sv), ARCHIVE_WARN);
    EXPECT_EQ(bidders_in_use(a), 3);
    EXPECT_EQ(a->error, nullptr);
}

TEST_F(ReadCore, OfferWithoutABidIsRefused) {
    EXPECT_EQ(__archive_read_register_format(ar(), {.name = "nobid"}), ARCHIVE_FATAL);
    EXPECT_EQ(error(), "Format reader registered without a bid function");
    archive_clear_error(a);
    EXPECT_EQ(__archive_read_register_bidder(ar(), {.init = fake_filter_init}), ARCHIVE_FATAL);
    EXPECT_EQ(error(), "Decompression filter registered without a bid function");
    EXPECT_EQ(archive_errno(a), ARCHIVE_ERRNO_PROGRAMMER);
    EXPECT_EQ(formats_in_use(a) + bidders_in_use(a), 0);
}

// Unnamed fake readers 0 .. N-1, each known by its own bid function.
template <std::size_t... I>
std::vector<archive_format_descriptor> distinct_readers(std::index_sequence<I...>) {
    return {archive_format_descriptor{.data = &g_bids[I], .bid = fake_bid<I>, .read_header = fake_read_header<I>}...};
}

// A full table is the caller's failure to report, never the end of the process; the readers
// and filters already taken keep working.
TEST_F(ReadCore, FullTablesFailWithAMessage) {
    for (const auto &reader : distinct_readers(std::make_index_sequence<ARCHIVE_READ_FORMAT_SLOTS>()))
        ASSERT_EQ(__archive_read_register_format(ar(), reader), ARCHIVE_OK);
    EXPECT_EQ(__archive_read_register_format(ar(), {.name = "late", .bid = fake_bid<ARCHIVE_READ_FORMAT_SLOTS>}),
              ARCHIVE_FATAL);
    EXPECT_EQ(error(), "Not enough slots for format registration");
    EXPECT_EQ(archive_errno(a), ARCHIVE_ERRNO_MISC);
    archive_clear_error(a);
    EXPECT_EQ(__archive_read_register_format(ar(), {.bid = fake_bid<0>}), ARCHIVE_WARN)
        << "a reader already there is found, full table or not";

    std::vector<std::string> identities;
    for (int i = 0; i <= ARCHIVE_READ_BIDDER_SLOTS; ++i) identities.push_back(std::to_string(i));
    fake_filter_config cfg;
    cfg.max_depth = 1;
    for (int i = 0; i < ARCHIVE_READ_BIDDER_SLOTS; ++i)
        ASSERT_EQ(__archive_read_register_bidder(ar(), {.data = &cfg, .identity = identities[i], .bid = fake_filter_bid,
                                                        .init = fake_filter_init, .free = fake_filter_free}),
                  ARCHIVE_OK);
    EXPECT_EQ(__archive_read_register_bidder(ar(), {.data = &cfg, .identity = identities.back(),
                                                    .bid = fake_filter_bid, .init = fake_filter_init}),
              ARCHIVE_FATAL);
    EXPECT_EQ(error(), "Not enough slots for compression registration");
    EXPECT_EQ(archive_read_support_compression_all(a), ARCHIVE_FATAL);
    EXPECT_EQ(error(), "Not enough slots for compression registration") << "told once, by the registration";
    EXPECT_EQ(bidders_in_use(a), ARCHIVE_READ_BIDDER_SLOTS);

    std::fill(std::begin(g_bids), std::end(g_bids), 0);
    g_bids[0] = 1;
    s.bytes = "hello";
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    EXPECT_STREQ(archive_compression_name(a), "inner");
    archive_entry *entry = nullptr;
    EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_OK);
    EXPECT_EQ(archive_read_finish(a), ARCHIVE_OK);  // while cfg lives: the bidders' free uses it
    a = nullptr;
    EXPECT_EQ(cfg.frees, ARCHIVE_READ_BIDDER_SLOTS);
}

// Every reader and filter of the library fits beside a spare, and the program filters a caller
// adds have room of their own.
static_assert(ARCHIVE_READ_FORMAT_SLOTS > ARCHIVE_READ_READERS);
static_assert(ARCHIVE_READ_BIDDER_SLOTS > ARCHIVE_READ_BUILTIN_FILTERS + 1);

TEST(ReadCoreDeath, MissingFormatsEndTheProcess) {
    EXPECT_EXIT(
        {
            struct archive *h = archive_read_new();
            memory_source s{"x"};
            open_memory(h, s);
            archive_entry *entry;
            archive_read_next_header(h, &entry);
        },
        ::testing::ExitedWithCode(1), "No formats were registered");
}

// ---- entries and data ----

// Members are a length byte and that many data bytes; with `has_skip` the reader skips unread data
// itself with __archive_read_skip, otherwise the core reads it block by block.
struct length_prefixed {
    std::int64_t remaining = 0;
    std::int64_t offset = 0;
};

int lp_bid(archive_read *) { return 1; }

int lp_read_header(archive_read *a, archive_entry *entry) {
    auto *st = static_cast<length_prefixed *>(a->format->data);
    ssize_t avail = 0;
    auto p = static_cast<const unsigned char *>(__archive_read_ahead(a, 1, &avail));
    if (p == nullptr) return avail == 0 ? ARCHIVE_EOF : ARCHIVE_FATAL;
    st->remaining = p[0];
    st->offset = 0;
    __archive_read_consume(a, 1);
    archive_entry_set_size(entry, st->remaining);
    a->archive.format_name = "length-prefixed";
    return ARCHIVE_OK;
}

int lp_read_data(archive_read *a, const void **block, std::size_t *size, std::int64_t *offset) {
    auto *st = static_cast<length_prefixed *>(a->format->data);
    *offset = st->offset;
    if (st->remaining == 0) {
        *block = nullptr;
        *size = 0;
        return ARCHIVE_EOF;
    }
    ssize_t avail = 0;
    *block = __archive_read_ahead(a, 1, &avail);
    if (*block == nullptr) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated member");
        return ARCHIVE_FATAL;
    }
    *size = static_cast<std::size_t>(std::min<std::int64_t>(avail, st->remaining));
    __archive_read_consume(a, static_cast<std::int64_t>(*size));
    st->remaining -= static_cast<std::int64_t>(*size);
    st->offset += static_cast<std::int64_t>(*size);
    return ARCHIVE_OK;
}

int lp_skip(archive_read *a) {
    auto *st = static_cast<length_prefixed *>(a->format->data);
    const std::int64_t n = st->remaining;
    st->remaining = 0;
    return __archive_read_skip(a, n) < 0 ? ARCHIVE_FATAL : ARCHIVE_OK;
}

class EntryLoop : public ReadCore, public ::testing::WithParamInterface<bool> {
protected:
    length_prefixed state;
    void open(std::string bytes) {
        ASSERT_EQ(__archive_read_register_format(ar(), {.data = &state,
                                                        .name = "lp",
                                                        .bid = lp_bid,
                                                        .read_header = lp_read_header,
                                                        .read_data = lp_read_data,
                                                        .read_data_skip = GetParam() ? lp_skip : nullptr}),
                  ARCHIVE_OK);
        s.bytes = std::move(bytes);
        s.block = 1;  // every member straddles block edges
        ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    }
};

TEST_P(EntryLoop, NextHeaderSkipsUnreadData) {
    open("\x03" "abc" "\x02" "de"s);
    archive_entry *entry = nullptr;
    ASSERT_EQ(archive_read_next_header(a, &entry), ARCHIVE_OK);
    EXPECT_EQ(archive_read_header_position(a), 0);
    ASSERT_EQ(archive_read_next_header(a, &entry), ARCHIVE_OK);
    EXPECT_EQ(archive_read_header_position(a), 4);
    char buf[8] = {};
    EXPECT_EQ(archive_read_data(a, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "de");
    EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_EOF);
    EXPECT_EQ(a->state, ARCHIVE_STATE_EOF);
    EXPECT_EQ(archive_file_count(a), 3) << "the call that meets the end counts too";
}

TEST_P(EntryLoop, NextHeaderReportsATruncatedSkip) {
    open("\x05" "ab"s);
    archive_entry *entry = nullptr;
    ASSERT_EQ(archive_read_next_header(a, &entry), ARCHIVE_OK);
    EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_FATAL);
    EXPECT_EQ(error(), GetParam() ? "Truncated input file (needed 5 bytes, only 2 available)"
                                  : "Truncated member");
}

INSTANTIATE_TEST_SUITE_P(ReaderSkip, EntryLoop, ::testing::Bool());

class ScriptedData : public ReadCore {
protected:
    readfakes::scripted_member member;
    void open(std::vector<std::pair<std::int64_t, std::string>> blocks, std::int64_t end) {
        member.blocks = std::move(blocks);
        member.end = end;
        ASSERT_EQ(readfakes::register_scripted(a, member), ARCHIVE_OK);
        ASSERT_EQ(archive_read_open(a, nullptr, nullptr, readfakes::no_input, nullptr), ARCHIVE_OK);
        archive_entry *entry = nullptr;
        ASSERT_EQ(archive_read_next_header(a, &entry), ARCHIVE_OK);
    }
};

TEST_F(ScriptedData, HolesReadAsZerosWhateverTheBufferSize) {
    for (std::size_t chunk : {1, 2, 3, 100}) {
        SCOPED_TRACE(chunk);
        readfakes::scripted_member m{{{0, "ab"}, {5, "cd"}, {9, "e"}}, 12};
        struct archive *h = readfakes::open_scripted(m);
        ASSERT_NE(h, nullptr);
        std::string got;
        std::vector<char> buf(chunk);
        ssize_t n;
        while ((n = archive_read_data(h, buf.data(), chunk)) > 0) got.append(buf.data(), static_cast<std::size_t>(n));
        EXPECT_EQ(n, 0);
        EXPECT_EQ(got, "ab\0\0\0cd\0\0e\0\0"s) << "a hole at the end reads as zeros up to the end's offset";
        archive_read_finish(h);
    }
}

TEST_F(ScriptedData, OutOfOrderBlocksAskForRetry) {
    open({{4, "xy"}, {2, "z"}}, 6);
    char buf[16];
    EXPECT_EQ(archive_read_data(a, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "\0\0\0\0xy"s) << "bytes stored before the bad block are not lost";
    EXPECT_EQ(archive_read_data(a, buf, sizeof buf), ARCHIVE_RETRY);
    EXPECT_EQ(error(), "Encountered out-of-order sparse blocks");
    EXPECT_EQ(archive_errno(a), ARCHIVE_ERRNO_FILE_FORMAT);
}

TEST_F(ScriptedData, DataSkipReadsBlocksAndReturnsToHeaderState) {
    open({{0, "ab"}, {2, "cd"}}, 4);
    EXPECT_EQ(archive_read_data_skip(a), ARCHIVE_OK);
    EXPECT_EQ(a->state, ARCHIVE_STATE_HEADER);
    EXPECT_EQ(member.next, 2u);
    archive_entry *entry = nullptr;
    EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_EOF);
}

TEST_F(ScriptedData, DataBlockWithoutReadDataIsAProgrammingError) {
    open({}, 0);
    ar()->format->read_data = nullptr;
    const void *block;
    std::size_t size;
    std::int64_t offset;
    EXPECT_EQ(archive_read_data_block(a, &block, &size, &offset), ARCHIVE_FATAL);
    EXPECT_EQ(error(), "Internal error: No format_read_data_block function registered");
}

// ---- options ----

std::vector<std::string> g_option_calls;

template <int I>
int recording_options(archive_read *a, const char *key, const char *value) {
    EXPECT_EQ(a->format->options, recording_options<I>) << "the option goes to its own slot";
    g_option_calls.push_back(std::string(g_names[I]) + ":" + key + "=" + (value ? value : "(null)"));
    return ARCHIVE_OK;
}

TEST_F(ReadCore, FormatOptionsReachEveryNamedReader) {
    g_option_calls.clear();
    auto r = ar();
    __archive_read_register_format(r, {.name = "zero", .bid = fake_bid<0>, .options = recording_options<0>});
    __archive_read_register_format(r, {.bid = fake_bid<2>, .options = recording_options<2>});  // unnamed: gets nothing
    __archive_read_register_format(r, {.name = "one", .bid = fake_bid<1>, .options = recording_options<1>});
    EXPECT_EQ(archive_read_set_options(a, "zero:a=x,b,one:c=2,!d"), ARCHIVE_OK);
    const std::vector<std::string> want = {"zero:a=x", "zero:b=1", "zero:d=(null)",
                                           "one:b=1",  "one:c=2",  "one:d=(null)"};
    EXPECT_EQ(g_option_calls, want);
    EXPECT_EQ(ar()->format, nullptr);

    EXPECT_EQ(archive_read_set_format_options(a, "Bad"), ARCHIVE_WARN);
    EXPECT_EQ(error(), "Illegal format options.");
    EXPECT_EQ(archive_read_set_filter_options(a, "gzip:x=1"), ARCHIVE_OK) << "no chain yet";
    EXPECT_EQ(archive_read_set_format_options(a, ""), ARCHIVE_OK);
}

// ---- the built-in registrations ----

TEST_F(ReadCore, EmptyInputIsAnEmptyArchive) {
    ASSERT_EQ(archive_read_support_compression_all(a), ARCHIVE_OK);
    ASSERT_EQ(archive_read_support_format_all(a), ARCHIVE_OK);
    s.bytes = "";
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    archive_entry *entry = nullptr;
    EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_EOF);
    EXPECT_STREQ(archive_format_name(a), "Empty file");
    EXPECT_EQ(archive_format(a), ARCHIVE_FORMAT_EMPTY);
    EXPECT_STREQ(archive_compression_name(a), "none");
    EXPECT_EQ(archive_compression(a), ARCHIVE_COMPRESSION_NONE);
}

std::string gzip(const std::string &in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16 /* gzip wrapper */, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST_F(ReadCore, StreamCompressedTwiceIsDecodedTwice) {
    ASSERT_EQ(archive_read_support_compression_all(a), ARCHIVE_OK);
    ASSERT_EQ(archive_read_support_format_all(a), ARCHIVE_OK);
    s.bytes = gzip(gzip(""));
    s.block = 1;
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    EXPECT_EQ(chain_depth(top()), 2);
    EXPECT_STREQ(archive_compression_name(a), "gzip");
    EXPECT_EQ(archive_compression(a), ARCHIVE_COMPRESSION_GZIP);
    archive_entry *entry = nullptr;
    EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_EOF);
    EXPECT_STREQ(archive_format_name(a), "Empty file");
}

// A program filter's name is part of its state; the handle keeps answering after close frees it.
TEST_F(ReadCore, CompressionNameOutlivesClose) {
    ASSERT_EQ(archive_read_support_compression_program(a, "gzip -dc"), ARCHIVE_OK);
    ASSERT_EQ(archive_read_support_format_all(a), ARCHIVE_OK);
    s.bytes = gzip("");
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    archive_entry *entry = nullptr;
    EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_EOF);
    EXPECT_EQ(archive_read_close(a), ARCHIVE_OK);
    EXPECT_STREQ(archive_compression_name(a), "Program: gzip -dc");
}

TEST_F(ReadCore, RandomBytesAreUnrecognized) {
    ASSERT_EQ(archive_read_support_compression_all(a), ARCHIVE_OK);
    ASSERT_EQ(archive_read_support_format_all(a), ARCHIVE_OK);
    s.bytes = "\x93\x11\xfe random bytes that no reader claims \x01\x02"s;
    s.block = 3;
    ASSERT_EQ(open_memory(a, s), ARCHIVE_OK);
    archive_entry *entry = nullptr;
    EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_FATAL);
    EXPECT_EQ(error(), "Unrecognized archive format");
    EXPECT_EQ(a->state, ARCHIVE_STATE_FATAL);
    EXPECT_EQ(archive_file_count(a), 1);
    EXPECT_EQ(archive_read_finish(a), ARCHIVE_OK);
    a = nullptr;
    EXPECT_EQ(s.closes, 1);
}

}  // namespace
