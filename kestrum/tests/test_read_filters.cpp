// Decompression filters: streams made by the independent tools decode byte for byte through the
// read core; damaged, cut and padded streams fail or end as each filter promises; external
// programs are driven through both pipes and their exit is checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_endian.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "read_fakes.h"
#include "registration_cases.h"
#include "tar_test_util.h"
#include "test_kit.h"

using namespace std::string_literals;
using readfakes::as_read;
using readfakes::memory_source;
using readfakes::open_memory;

namespace {

// ---- peers ----

using test_kit::slurp;

// Runs `command` under the shell with `input` on its standard input; returns its output.
std::string run_peer(const std::string &command, const std::string &input) {
    // The whole command stands in parentheses so that the redirections cover all of it: in "gzip
    // -c | gzip -c" the first gzip reads "in" and the last one writes "out". Without them the
    // shell would tie both to the last command alone. The result is read before dir goes out of
    // scope.
    test_kit::scratch_dir dir("kestrum-filters");
    const std::string in = dir / "in", out = dir / "out";
    // A temporary stream: it is flushed and closed at the end of this statement, before the shell
    // opens the file.
    std::ofstream(in, std::ios::binary) << input;
    const int status = std::system(("cd '" + dir.path() + "' && (" + command + ") < in > out").c_str());
    EXPECT_EQ(status, 0) << command;
    return slurp(out);
}

// Text and incompressible bytes mixed, so that dictionaries fill and codes widen.
std::string sample(std::size_t size, unsigned seed = 1) {
    // One draw in four adds 64 noise bytes, the others 16 words of 5 to 8 characters each. The
    // generator is seeded by the argument, so equal arguments give equal bytes. The last run may
    // overshoot the size and is cut off; size 0 gives an empty string.
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size);
    static const char *const words[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon ", "zeta\n"};
    while (s.size() < size) {
        if (rng() % 4 == 0) {
            for (int i = 0; i < 64; ++i) s.push_back(static_cast<char>(rng()));
        } else {
            for (int i = 0; i < 16; ++i) s += words[rng() % 6];
        }
    }
    s.resize(size);
    return s;
}

// Keeps the low byte of each draw. Equal size and seed give equal bytes, which lets
// ProgramFailuresAreReportedAtTheEndOfTheirOutput build its 2000000 bytes anew to compare the
// first ten.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto &c : s) c = static_cast<char>(rng());
    return s;
}

// ---- a format that hands the whole decoded stream out as one member ----

struct raw_member {
    // State of the one member. It lives on the stack of decode and the format holds a bare pointer
    // to it, so it must outlast the handle.
    bool header_done = false;
    std::int64_t offset = 0;
};

int raw_bid(struct archive_read *) { return 1; }

// Gives one entry without touching the stream, so a header comes back even where the first decoded
// byte is already damaged. The second call ends the archive.
int raw_read_header(struct archive_read *a, struct archive_entry *entry) {
    auto *m = static_cast<raw_member *>(a->format->data);
    if (m->header_done) return ARCHIVE_EOF;
    m->header_done = true;
    archive_entry_set_pathname(entry, "raw");
    a->archive.format_name = "raw";
    return ARCHIVE_OK;
}

// Asks for one byte and takes whatever is ready, so the blocks passed on are the pieces in which
// the top stage delivers. The bytes are consumed before the caller sees them; the pointer
// therefore has to be used before the next read, and decode copies each block at once.
int raw_read_data(struct archive_read *a, const void **block, std::size_t *size, std::int64_t *offset) {
    auto *m = static_cast<raw_member *>(a->format->data);
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, 1, &avail);
    *offset = m->offset;
    if (p == nullptr) {
        *block = nullptr;
        *size = 0;
        // No pointer can mean two things: a negative count is a failure in a stage below, anything
        // else the end of the stream. Taking the first for the second would hide damage behind a
        // clean end.
        return avail < 0 ? ARCHIVE_FATAL : ARCHIVE_EOF;
    }
    *block = p;
    *size = static_cast<std::size_t>(avail);
    m->offset += avail;
    __archive_read_consume(a, avail);
    return ARCHIVE_OK;
}

using setup_fn = std::function<void(struct archive *)>;
const setup_fn all_filters = [](struct archive *a) { archive_read_support_compression_all(a); };
// The same filters, decoding ahead on a worker thread.
const setup_fn all_filters_ahead = [](struct archive *a) {
    archive_read_support_compression_all(a);
    ASSERT_EQ(archive_read_set_filter_options(a, "threads=2"), ARCHIVE_OK);
};

// What one pass over a stream gave. If open fails, decode returns at once: status and close still
// say ARCHIVE_OK, code is -1 and chain is empty. Tests therefore look at open before the rest.
struct decoded {
    int open = ARCHIVE_OK;
    int status = ARCHIVE_OK;  // ARCHIVE_OK when the member's data ended cleanly
    std::string data;
    std::string error;        // the message of the failure, if any
    std::vector<std::string> chain;  // stage names, top first
    int code = -1;
    std::string compression;
    int close = ARCHIVE_OK;
    std::string close_error;
};

// Hands out the bytes, then fails instead of reporting the end.
ssize_t read_then_fail(struct archive *a, void *data, const void **block) {
    // The failure comes on the first read after the last byte. A filter that stops at its own end
    // mark without asking for more does not see it.
    auto *s = static_cast<memory_source *>(data);
    if (s->pos == s->bytes.size()) {
        archive_set_error(a, EIO, "client read failed");
        return -1;
    }
    return readfakes::memory_read(a, data, block);
}

enum class input_end { clean, read_error };

// Opens the input with the filters that setup registers and one format that passes the decoded
// stream through, then collects data, errors and stage names. Strings are copied out of the handle
// before archive_read_finish, which frees what they point to. src and member are locals that the
// handle refers to, so it is finished on both return paths.
decoded decode(const std::string &input, std::size_t block = 10240, const setup_fn &setup = all_filters,
               input_end end = input_end::clean) {
    decoded r;
    memory_source src;
    src.bytes = input;
    src.block = block;
    raw_member member;
    struct archive *a = archive_read_new();
    setup(a);
    __archive_read_register_format(
        as_read(a), {.data = &member, .name = "raw", .bid = raw_bid, .read_header = raw_read_header, .read_data = raw_read_data});
    r.open = end == input_end::clean ? open_memory(a, src)
                                     : archive_read_open2(a, &src, nullptr, read_then_fail, nullptr, nullptr);
    if (r.open != ARCHIVE_OK) {
        r.error = archive_error_string(a) != nullptr ? archive_error_string(a) : "";
        archive_read_finish(a);
        return r;
    }
    // Walks from the stage nearest the format down to the client's own source, which is named
    // "none". Data packed with gzip and then xz gives gzip, xz, none.
    for (archive_read_filter *f = as_read(a)->filter; f != nullptr; f = f->upstream) r.chain.push_back(f->name);
    r.code = archive_compression(a);
    r.compression = archive_compression_name(a);
    archive_entry *entry = nullptr;
    r.status = archive_read_next_header(a, &entry);
    // Block by block, so that what a filter hands out before it fails is seen too.
    while (r.status == ARCHIVE_OK) {
        const void *block = nullptr;
        std::size_t size = 0;
        std::int64_t offset = 0;
        r.status = archive_read_data_block(a, &block, &size, &offset);
        if (r.status == ARCHIVE_OK) {
            // Each block has to start where the one before it ended; a gap or an overlap in the
            // offsets is caught even when the bytes look right.
            EXPECT_EQ(offset, static_cast<std::int64_t>(r.data.size()));
            r.data.append(static_cast<const char *>(block), size);
        } else if (r.status == ARCHIVE_EOF) {
            // ARCHIVE_EOF is the clean end and is stored as ARCHIVE_OK, so that tests compare
            // against one value. Any other status ends the loop and is kept as it is.
            r.status = ARCHIVE_OK;
            break;
        }
    }
    if (r.status != ARCHIVE_OK && archive_error_string(a) != nullptr) r.error = archive_error_string(a);
    r.close = archive_read_close(a);
    if (archive_error_string(a) != nullptr) r.close_error = archive_error_string(a);
    archive_read_finish(a);
    return r;
}

// ---- streams from the independent tools ----

struct peer_case {
    // tool is the program looked up before the row is run, command what the shell gets; the two
    // differ because xz also writes the older lzma format. code and name are what the handle must
    // report for the top stage.
    const char *tool;
    const char *command;
    int code;
    const char *name;
};
// Used by two tests. A row added here is decoded in all sizes and also read with a failing source,
// so a format whose end mark stops it from reading on needs an exemption in
// ReadErrorBelowIsNeverACleanEnd, as lzma has.
const peer_case peers[] = {
    {"gzip", "gzip -c", ARCHIVE_COMPRESSION_GZIP, "gzip"},
    {"bzip2", "bzip2 -c", ARCHIVE_COMPRESSION_BZIP2, "bzip2"},
    {"xz", "xz -c", ARCHIVE_COMPRESSION_XZ, "xz"},
    {"xz", "xz --format=lzma -c", ARCHIVE_COMPRESSION_LZMA, "lzma"},
    // compress exits 2 when its output is no smaller than its input, as for an empty one.
    {"compress", "compress -c || [ $? = 2 ]", ARCHIVE_COMPRESSION_COMPRESS, "compress (.Z)"},
    {"compress", "compress -b 12 -c || [ $? = 2 ]", ARCHIVE_COMPRESSION_COMPRESS, "compress (.Z)"},
    {"uuencode", "uuencode payload", ARCHIVE_COMPRESSION_UU, "uu"},
    {"uuencode", "uuencode -m payload", ARCHIVE_COMPRESSION_UU, "uu"},
    {"zstd", "zstd -q -c", ARCHIVE_COMPRESSION_ZSTD, "zstd"},
    // Workers cut the input into jobs of their own frame parts; small jobs make many.
    {"zstd", "zstd -q -T0 -B65536 -c", ARCHIVE_COMPRESSION_ZSTD, "zstd"},
    {"xz", "xz -T0 --block-size=65536 -c", ARCHIVE_COMPRESSION_XZ, "xz"},
};

TEST(ReadFilters, PeerStreamsDecodeByteForByte) {
    struct size_case {
        std::size_t payload, block;
    };
    const size_case sizes[] = {
        {300000, 10240},
        {300000, 997},  // odd blocks: look-ahead straddles every edge
        {3000, 1},
        {0, 10240},
    };
    for (const auto &p : peers) {
        if (!test_kit::have_peer(p.tool)) {
            ADD_FAILURE() << p.tool << " is not installed";
            continue;
        }
        for (const auto &sz : sizes) {
            SCOPED_TRACE(std::string(p.command) + ", payload " + std::to_string(sz.payload) + ", blocks of " +
                         std::to_string(sz.block));
            const std::string payload = sample(sz.payload);
            const decoded r = decode(run_peer(p.command, payload), sz.block);
            if (sz.payload == 0 && p.code == ARCHIVE_COMPRESSION_UU) {
                // An empty body is one zero-length line: too little for the uu bid to claim.
                continue;
            }
            ASSERT_EQ(r.open, ARCHIVE_OK) << r.error;
            EXPECT_EQ(r.status, ARCHIVE_OK) << r.error;
            EXPECT_EQ(r.code, p.code);
            EXPECT_EQ(r.compression, p.name);
            EXPECT_EQ(r.data.size(), payload.size());
            EXPECT_TRUE(r.data == payload);
            EXPECT_EQ(r.close, ARCHIVE_OK);
        }
    }
}

TEST(ReadFilters, ReadErrorBelowIsNeverACleanEnd) {
    // Where a filter looks for another member or stream, a failed read is no end of data.
    const std::string payload = sample(150000, 2);
    for (const auto &p : peers) {
        if (p.code == ARCHIVE_COMPRESSION_LZMA) continue;  // its end marker ends it: nothing more is read
        if (!test_kit::have_peer(p.tool)) {
            ADD_FAILURE() << p.tool << " is not installed";
            continue;
        }
        SCOPED_TRACE(p.command);
        // The stream itself is whole. The failure lies just behind it, where gzip, for one, looks
        // for another member; reporting a clean end there would hide that more input might have
        // followed.
        const decoded r = decode(run_peer(p.command, payload), 10240, all_filters, input_end::read_error);
        ASSERT_EQ(r.open, ARCHIVE_OK) << r.error;
        EXPECT_EQ(r.status, ARCHIVE_FATAL);
        // The client's own message has to come through the stages; a filter that put a truncation
        // message in its place would hide the cause.
        EXPECT_EQ(r.error, "client read failed");
    }
}

TEST(ReadFilters, CompressAcrossClearCodesAndWidths) {
    REQUIRE_PEER("compress");
    // A dictionary filled by text and then fed noise stops paying off, and the writer clears it.
    const std::string payload = sample(700000, 3) + random_bytes(600000, 4) + sample(300000, 5);
    // A limit of 10 bits allows 1024 codes and 13 bits 8192, so these dictionaries fill far
    // earlier than the default one. 4093 is prime: no code width divides it, and codes and width
    // changes fall across the edges of the client's blocks.
    for (const char *command : {"compress -c", "compress -b 10 -c", "compress -b 13 -c"}) {
        SCOPED_TRACE(command);
        const decoded r = decode(run_peer(command, payload), 4093);
        ASSERT_EQ(r.open, ARCHIVE_OK) << r.error;
        EXPECT_EQ(r.status, ARCHIVE_OK) << r.error;
        EXPECT_TRUE(r.data == payload);
    }
}

// Filters are sought again on the output of each stage until none claims it. The chain lists the
// top stage first, so it reads like the pipeline: "bzip2 -c | xz -c" gives bzip2, xz, none, though
// xz is undone first.
TEST(ReadFilters, StreamsCompressedTwiceAreDecodedTwice) {
    struct twice_case {
        std::vector<const char *> tools;
        const char *command;
        std::vector<std::string> chain;
    };
    const twice_case cases[] = {
        {{"gzip"}, "gzip -c | gzip -c", {"gzip", "gzip", "none"}},
        {{"bzip2", "xz"}, "bzip2 -c | xz -c", {"bzip2", "xz", "none"}},
        {{"gzip", "uuencode"}, "gzip -c | uuencode -m x", {"gzip", "uu", "none"}},
        {{"compress", "gzip"}, "compress -c | gzip -c", {"compress (.Z)", "gzip", "none"}},
        {{"xz", "uuencode"}, "xz --format=lzma -c | uuencode x", {"lzma", "uu", "none"}},
    };
    const std::string payload = sample(100000, 7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        bool missing = false;
        // Checks the tools of the whole pipeline beforehand, because the shell reports the status
        // of its last command alone and run_peer would not notice that the first one could not be
        // started.
        for (const char *t : c.tools) missing = missing || !test_kit::have_peer(t);
        if (missing) {
            ADD_FAILURE() << "a peer is not installed";
            continue;
        }
        const decoded r = decode(run_peer(c.command, payload), 4096);
        ASSERT_EQ(r.open, ARCHIVE_OK) << r.error;
        EXPECT_EQ(r.chain, c.chain);
        EXPECT_EQ(r.compression, c.chain.front()) << "the handle reports the top stage";
        EXPECT_EQ(r.status, ARCHIVE_OK) << r.error;
        EXPECT_TRUE(r.data == payload);
    }
}

TEST(ReadFilters, SelfStackingInputIsStoppedByTheChainBound) {
    // "cat" behind a signature it reproduces claims its own output again and again.
    const setup_fn cat_on_signature = [](struct archive *a) {
        // cat returns what it reads, so its output starts with "SIG" again and wins the bid each
        // time. Nothing in the data ends this; the limit ARCHIVE_READ_MAX_FILTERS does, and open
        // fails because the stages are stacked there.
        ASSERT_EQ(archive_read_support_compression_program_signature(a, "cat", "SIG", 3), ARCHIVE_OK);
    };
    const decoded r = decode("SIG and more", 10240, cat_on_signature);
    EXPECT_EQ(r.open, ARCHIVE_FATAL);
    EXPECT_EQ(r.error, "Input is compressed more than " + std::to_string(ARCHIVE_READ_MAX_FILTERS) +
                           " times; giving up");
}

// ---- gzip members ----

struct gzip_parts {
    std::string header, deflate, trailer;  // of one member written by the peer without a name
};

gzip_parts split_gzip(const std::string &member) {
    // Splits at fixed offsets: 10 bytes of header, 8 of trailer, the rest between, so a 100-byte
    // member gives 10, 82 and 8. That holds for a header without optional fields, as gzip -n
    // writes it. A member under 18 bytes would make the middle length wrap around.
    return {member.substr(0, 10), member.substr(10, member.size() - 18), member.substr(member.size() - 8)};
}

TEST(ReadFilters, GzipMembersConcatenateAndOptionalHeaderFieldsAreSkipped) {
    REQUIRE_PEER("gzip");
    const std::string a = sample(70000, 11), b = sample(5000, 12);
    const gzip_parts pb = split_gzip(run_peer("gzip -n -c", b));
    // FEXTRA with 6 bytes, FNAME, FCOMMENT and FHCRC, one field per line.
    const std::string rich_header =
        "\x1f\x8b\x08"s "\x1e"s            // ID1 ID2 CM, FLG = FHCRC|FEXTRA|FNAME|FCOMMENT
        "\0\0\0\0"s "\0\x03"s              // MTIME XFL OS
        "\x06\0"s "ab\x02\0cd"s            // XLEN, 6 extra bytes (one of them a zero)
        "name.txt\0"s                      // FNAME
        "a comment\0"s                     // FCOMMENT
        "\x12\x34"s;                       // header CRC-16, not checked
    // The second member keeps its deflate data and trailer under a new header. This works because
    // the CRC-32 and length in the trailer cover the decompressed bytes and not the header.
    const std::string stream = run_peer("gzip -c", a) + rich_header + pb.deflate + pb.trailer;
    // With one-byte blocks no longer field arrives whole, so the skipping has to gather it across
    // reads. The zero inside the extra bytes would end that field too early if it were searched
    // for a terminator instead of counted.
    for (std::size_t block : {10240u, 1u}) {
        const decoded r = decode(stream, block);
        ASSERT_EQ(r.open, ARCHIVE_OK) << r.error;
        EXPECT_EQ(r.chain, (std::vector<std::string>{"gzip", "none"}));
        EXPECT_EQ(r.status, ARCHIVE_OK) << r.error;
        EXPECT_TRUE(r.data == a + b);
    }
}

TEST(ReadFilters, DamagedGzipMembersFailAfterTheirData) {
    REQUIRE_PEER("gzip");
    const std::string payload = sample(200000, 13);
    const std::string good = run_peer("gzip -n -c", payload);
    const gzip_parts p = split_gzip(good);
    auto flip = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x55);
        return s;
    };
    struct damage_case {
        const char *what;
        std::string stream;
        std::string message;
        bool all_data;  // every byte was decoded before the damage showed
    };
    // The trailer holds the CRC-32 in bytes 0 to 3 and the length in bytes 4 to 7, so flipping
    // byte 1 breaks the first and byte 6 the second. In the bad block 0x07 sets bit 0, the
    // last-block flag, and bits 1 and 2, block type 3. The cut second member follows a whole one,
    // so a full payload still comes out.
    const damage_case cases[] = {
        {"CRC-32", p.header + p.deflate + flip(p.trailer, 1), "Damaged gzip member: CRC-32 mismatch", true},
        {"ISIZE", p.header + p.deflate + flip(p.trailer, 6), "Damaged gzip member: length mismatch", true},
        {"trailer cut", good.substr(0, good.size() - 3), "Truncated gzip input", true},
        {"deflate cut", good.substr(0, good.size() / 2), "Truncated gzip input", false},
        // BFINAL with the reserved block type 3.
        {"bad block", p.header + "\x07"s + p.deflate.substr(1) + p.trailer, "gzip decompression failed", false},
        {"second member cut", good + good.substr(0, 200), "Truncated gzip input", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const decoded r = decode(c.stream);
        // Open may already fail when the damage lies in the first output to be decoded; that is
        // accepted for the rows that promise no data.
        if (r.open != ARCHIVE_OK) {
            EXPECT_FALSE(c.all_data);
            EXPECT_EQ(r.error, c.message);
            continue;
        }
        EXPECT_EQ(r.status, ARCHIVE_FATAL);
        EXPECT_EQ(r.error, c.message);
        // Two copies, because the last row may deliver part of a second member behind the first.
        // compare with the length of the data checks a prefix, and empty data passes.
        EXPECT_EQ((payload + payload).compare(0, r.data.size(), r.data), 0) << "only bytes of the payload come out";
        if (c.all_data) {
            EXPECT_GE(r.data.size(), payload.size()) << "the data before the damage comes out";
        }
    }
}

// A name or comment that never ends is damage, found within a bounded look-ahead: the input is
// not read on to its end in search of a terminator.
TEST(ReadFilters, GzipTextFieldsWithoutEndAreDamagedHeaders) {
    REQUIRE_PEER("gzip");
    const std::string payload = sample(30000, 14);
    const std::string good = run_peer("gzip -n -c", payload);
    const std::string endless(2 << 20, 'x');  // far beyond any name worth keeping
    struct field_case {
        const char *what;
        std::string stream;
        bool first_member_out;  // a good member comes first and is decoded whole
    };
    // Flag 0x08 announces a name, 0x10 a comment and 0x18 both. The x bytes hold no zero, so the
    // announced field has no end anywhere in the 2 MiB that follow.
    const field_case cases[] = {
        {"name", "\x1f\x8b\x08\x08"s "\0\0\0\0\0\x03"s + endless, false},
        {"comment", "\x1f\x8b\x08\x10"s "\0\0\0\0\0\x03"s + endless, false},
        {"comment after a name", "\x1f\x8b\x08\x18"s "\0\0\0\0\0\x03"s "n\0"s + endless, false},
        {"second member's name", good + "\x1f\x8b\x08\x08"s "\0\0\0\0\0\x03"s + endless, true},
    };
    for (const auto &c : cases) {
        for (std::size_t block : {10240u, 100000u}) {
            SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(block));
            const decoded r = decode(c.stream, block);
            // The damage may surface in open or in the reads after it. If open succeeds, the gzip
            // stage must be in the chain: input left unclaimed would come out as plain bytes and
            // read cleanly.
            if (r.open == ARCHIVE_OK) {
                EXPECT_EQ(r.status, ARCHIVE_FATAL);
                EXPECT_EQ(r.chain, (std::vector<std::string>{"gzip", "none"}));
            }
            EXPECT_EQ(r.error, "Damaged gzip header");
            EXPECT_TRUE(r.data == (c.first_member_out ? payload : "")) << r.data.size() << " bytes";
        }
    }

    // How far the reading went: the look-ahead stops a little past the field's limit.
    memory_source src;
    // Measures what the client had to hand over: src.pos must stay below 512 KiB of a stream of 2
    // MiB, taken in blocks of 4096. A search for the terminator right to the end would drive it
    // past that.
    src.bytes = cases[0].stream;
    src.block = 4096;
    struct archive *a = archive_read_new();
    archive_read_support_compression_gzip(a);
    archive_read_support_format_tar(a);
    EXPECT_EQ(open_memory(a, src), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a), "Damaged gzip header");
    EXPECT_LT(src.pos, std::size_t{512} << 10);
    archive_read_finish(a);

    // A long name that does end is no damage.
    const std::string long_name = "\x1f\x8b\x08\x08"s "\0\0\0\0\0\x03"s + std::string(100000, 'n') + "\0"s +
                                  good.substr(10);
    // A header with a 100000-byte name replaces the plain 10-byte one, with deflate data and
    // trailer following unchanged. The limit therefore has to lie above 100000 bytes, while the
    // check before it keeps the reading under 524288.
    const decoded r = decode(long_name);
    EXPECT_EQ(r.status, ARCHIVE_OK) << r.error;
    EXPECT_TRUE(r.data == payload);
}

// libbz2 decodes a block before it hands any of it out: a stream cut in its end marker still
// holds whole blocks inside the decoder, and they come out before the cut is reported, as the
// peer gives them.
TEST(ReadFilters, Bzip2CutBeforeItsEndGivesEveryDecodedBlock) {
    REQUIRE_PEER("bzip2");
    // Three blocks at level 1; the last one decodes at once but comes out across two of the
    // filter's output blocks, the second of them after all the input is taken.
    const std::string payload = sample(280000, 19);
    const std::string stream = run_peer("bzip2 -1 -c", payload);
    // Into the end marker, and the whole end marker: the bytes after the last block's last bit.
    for (std::size_t cut : {std::size_t{4}, std::size_t{10}}) {
        const std::string cut_stream = stream.substr(0, stream.size() - cut);
        // run_peer cannot be used: bzip2 -dc ends with an error on a cut stream, and run_peer
        // expects 0. Here the status is dropped, and what the tool wrote before giving up is the
        // reference.
        test_kit::scratch_dir dir("kestrum-filters");
        std::ofstream(dir.path() + "/in", std::ios::binary) << cut_stream;
        (void)!std::system(("bzip2 -dc < '" + dir.path() + "/in' > '" + dir.path() + "/out' 2>/dev/null").c_str());
        const std::string peer = slurp(dir.path() + "/out");
        for (std::size_t block : {10240u, 7u}) {
            SCOPED_TRACE("cut " + std::to_string(cut) + ", blocks of " + std::to_string(block));
            const decoded r = decode(cut_stream, block);
            ASSERT_EQ(r.open, ARCHIVE_OK) << r.error;
            EXPECT_EQ(r.status, ARCHIVE_FATAL);
            EXPECT_EQ(r.error, "Truncated bzip2 input");
            EXPECT_TRUE(r.data == peer) << r.data.size() << " bytes, the peer gives " << peer.size();
            EXPECT_TRUE(r.data == payload);
        }
    }
}

// ---- cut, damaged and padded streams of every kind ----

struct fault_case {
    // One way to spoil a stream and what has to come of it. copies says how far the data is
    // checked: for 1 or 2 it must equal that many payloads, for 0 be a prefix of one. message is
    // compared when status is not ARCHIVE_OK, so clean rows leave it empty.
    const char *tool;
    const char *command;
    std::function<std::string(const std::string &)> damage;
    int status;           // of the data read (ARCHIVE_OK: ends cleanly)
    const char *message;  // for a failure
    int copies;           // of the payload that come out whole; 0: some prefix of it; -1: not checked
};
// Block checks come after the block's data: what a damaged block decoded to may come out first.
constexpr int unchecked = -1;

std::string cut_half(const std::string &s) { return s.substr(0, s.size() / 2); }
std::string flip_middle(const std::string &s) {
    std::string d = s;
    // Eight bytes in a row, each changed by the XOR. The stream has to be at least 15 bytes long,
    // or the last index would run past its end.
    for (std::size_t i = 0; i < 8; ++i) d[d.size() / 2 + i] = static_cast<char>(d[d.size() / 2 + i] ^ 0xA5);
    return d;
}
// Before the final "end" (or "====") line, at a line boundary, with the lines before it intact.
std::string drop_end_line(const std::string &s) {
    // Starts one before the final newline so as not to find that one. In "`\nend\n", 6 bytes, the
    // search begins at index 4 and stops at 1, which leaves "`\n".
    const std::size_t last = s.rfind('\n', s.size() - 2);
    return s.substr(0, last + 1);
}
std::string drop_final_newline(const std::string &s) { return s.substr(0, s.size() - 1); }

TEST(ReadFilters, CutDamagedAndPaddedStreams) {
    const std::string garbage = "trailing garbage\n"s + std::string(100, '\0');
    // What stands behind a finished stream parts the formats: for gzip, bzip2, lzma and zstd
    // garbage ends the data cleanly, for xz it is an error, though the payload has come out by
    // then. Whole copies behind each other count as further data for bzip2 and zstd. Rows with a
    // flipped middle leave the data unchecked.
    const fault_case cases[] = {
        {"gzip", "gzip -c", cut_half, ARCHIVE_FATAL, "Truncated gzip input", 0},
        {"gzip", "gzip -c", [&](const std::string &s) { return s + garbage; }, ARCHIVE_OK, "", 1},
        {"gzip", "gzip -c", flip_middle, ARCHIVE_FATAL, "Damaged gzip member: CRC-32 mismatch", unchecked},
        {"bzip2", "bzip2 -c", cut_half, ARCHIVE_FATAL, "Truncated bzip2 input", 0},
        {"bzip2", "bzip2 -c", flip_middle, ARCHIVE_FATAL, "bzip decompression failed", unchecked},
        {"bzip2", "bzip2 -c", [&](const std::string &s) { return s + garbage; }, ARCHIVE_OK, "", 1},
        {"bzip2", "bzip2 -c", [](const std::string &s) { return s + s; }, ARCHIVE_OK, "", 2},
        {"xz", "xz -c", cut_half, ARCHIVE_FATAL, "Truncated xz input", 0},
        {"xz", "xz -c", flip_middle, ARCHIVE_FATAL, "Lzma library error: Corrupted input data", unchecked},
        // Stream padding in fours is part of the format; other bytes after a stream are not.
        {"xz", "xz -c", [](const std::string &s) { return s + std::string(8, '\0'); }, ARCHIVE_OK, "", 1},
        {"xz", "xz -c", [&](const std::string &s) { return s + garbage; }, ARCHIVE_FATAL,
         "Lzma library error: Corrupted input data", 1},
        {"xz", "xz --format=lzma -c", cut_half, ARCHIVE_FATAL, "Truncated lzma input", 0},
        {"xz", "xz --format=lzma -c", flip_middle, ARCHIVE_FATAL, "Lzma library error: Corrupted input data",
         unchecked},
        {"compress", "compress -c", flip_middle, ARCHIVE_FATAL, "Invalid compressed data", unchecked},
        {"xz", "xz --format=lzma -c", [&](const std::string &s) { return s + garbage; }, ARCHIVE_OK, "", 1},
        {"compress", "compress -c", [](const std::string &s) { return s.substr(0, 2); }, ARCHIVE_FATAL,
         "Truncated compress input", 0},
        {"uuencode", "uuencode x", drop_end_line, ARCHIVE_FATAL, "Truncated uuencoded input", 1},
        {"uuencode", "uuencode x", cut_half, ARCHIVE_FATAL, "Truncated uuencoded input", 0},
        {"uuencode", "uuencode x", drop_final_newline, ARCHIVE_OK, "", 1},
        {"uuencode", "uuencode x", [](const std::string &s) { return s + "-- \nsignature\n"; }, ARCHIVE_OK, "", 1},
        {"uuencode", "uuencode -m x", drop_end_line, ARCHIVE_FATAL, "Truncated uuencoded input", 1},
        {"uuencode", "uuencode -m x", drop_final_newline, ARCHIVE_OK, "", 1},
        {"uuencode", "uuencode -m x", cut_half, ARCHIVE_FATAL, "Truncated uuencoded input", 0},
        {"zstd", "zstd -q -c", cut_half, ARCHIVE_FATAL, "Truncated zstd input", 0},
        {"zstd", "zstd -q -c", flip_middle, ARCHIVE_FATAL, "Damaged zstd frame: checksum mismatch", unchecked},
        {"zstd", "zstd -q -c", [&](const std::string &s) { return s + garbage; }, ARCHIVE_OK, "", 1},
        {"zstd", "zstd -q -c", [](const std::string &s) { return s + s; }, ARCHIVE_OK, "", 2},
        {"xz", "xz -T0 --block-size=16384 -c", flip_middle, ARCHIVE_FATAL, "Lzma library error: Corrupted input data",
         unchecked},
        {"xz", "xz -T0 --block-size=16384 -c", cut_half, ARCHIVE_FATAL, "Truncated xz input", 0},
    };
    const std::string payload = sample(150000, 17);
    for (const auto &c : cases) {
        if (!test_kit::have_peer(c.tool)) {
            ADD_FAILURE() << c.tool << " is not installed";
            continue;
        }
        const std::string stream = c.damage(run_peer(c.command, payload));
        // Three passes over each stream: large blocks, 7-byte blocks, and 7-byte blocks with the
        // worker thread. Each is held to the same row of the table. The setups are kept by address
        // so that the trace below can tell which one ran.
        for (const auto &[block, setup] : {std::pair{10240u, &all_filters}, {7u, &all_filters}, {7u, &all_filters_ahead}}) {
            SCOPED_TRACE(std::string(c.command) + " (" + (c.message[0] ? c.message : "clean end") + "), blocks of " +
                         std::to_string(block) + (setup == &all_filters ? "" : ", decoding ahead"));
            const decoded r = decode(stream, block, *setup);
            if (r.open != ARCHIVE_OK) {  // failed while the first block was primed
                EXPECT_EQ(c.status, ARCHIVE_FATAL);
                EXPECT_EQ(r.error, c.message);
                continue;
            }
            EXPECT_EQ(r.status, c.status) << r.error;
            if (c.status != ARCHIVE_OK) {
                EXPECT_EQ(r.error, c.message);
            }
            if (c.copies > 0) {
                std::string want;
                for (int i = 0; i < c.copies; ++i) want += payload;
                EXPECT_TRUE(r.data == want) << r.data.size() << " bytes";
            } else if (c.copies == 0) {
                EXPECT_EQ(payload.compare(0, r.data.size(), r.data), 0) << "only bytes of the payload come out";
            }
        }
    }
}

// ---- .Z streams made by hand ----

TEST(ReadFilters, CompressRefusesWhatItsTablesCannotHold) {
    // The third byte of a .Z stream holds the widest code in its low five bits and the block flag
    // in the top one: 0x91 asks for 17 bits, 0x9f for 31, 0x90 for 16. Code 300 is 0x12c, stored
    // as 0x2c and a set low bit in the next byte. With an empty dictionary a first code above 256
    // refers to nothing yet.
    struct z_case {
        const char *what;
        std::string stream;
    };
    // Codes are packed from the least significant bit; "A" is 0x41 as a 9-bit code.
    const z_case cases[] = {
        {"maxbits 17", "\x1f\x9d\x91"s "\x41\x00"s},
        {"maxbits 31", "\x1f\x9d\x9f"s "\x41\x00"s},
        {"first code beyond the dictionary", "\x1f\x9d\x90"s "\x2c\x03"s},      // 300
        {"first code names the entry being made", "\x1f\x9d\x90"s "\x01\x01"s},  // 257
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const decoded r = decode(c.stream);
        EXPECT_TRUE(r.open == ARCHIVE_FATAL || r.status == ARCHIVE_FATAL);
        EXPECT_EQ(r.error, "Invalid compressed data");
        EXPECT_TRUE(r.data.empty());
    }
}

// ---- uuencoded text ----

// One uuencoded line of up to 45 bytes; a zero value is written as "`".
std::string uu_line(std::string_view bytes) {
    auto ch = [](unsigned v) { return static_cast<char>(v == 0 ? '`' : v + 0x20); };
    // The first character is the byte count plus 0x20, so a full line of 45 starts with 'M'. Then
    // each three bytes become four 6-bit characters: "hi\n" gives "#:&D*". A short last group is
    // filled with zeros, and the count tells the reader how many bytes are real.
    std::string line(1, ch(static_cast<unsigned>(bytes.size())));
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const auto at = [&](std::size_t k) { return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0U; };
        const unsigned b0 = at(i), b1 = at(i + 1), b2 = at(i + 2);
        line += ch(b0 >> 2);
        line += ch(((b0 << 4) | (b1 >> 4)) & 0x3F);
        line += ch(((b1 << 2) | (b2 >> 6)) & 0x3F);
        line += ch(b2 & 0x3F);
    }
    return line + "\n";
}

std::string base64_line(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string line;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
        // A group of n bytes gives n + 1 letters, and '=' fills the rest: "bb" is the group
        // 0x626200 and becomes "YmI=". The 45 bytes of lead divide by 3, so its line carries no
        // padding and more lines may follow.
        for (std::size_t k = 0; k < 4; ++k) line += k <= n ? alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return line + "\n";
}

std::string with_crlf(const std::string &text) {
    std::string out;
    for (char c : text) out += c == '\n' ? "\r\n"s : std::string(1, c);
    return out;
}

TEST(ReadFilters, UudecodeBlocksTextAndLineRules) {
    // Decoded bytes that start with a zero and outnumber every bid's look-ahead, so the damage
    // behind them is met while reading, not while the next stage is sought.
    std::string lead(45, 'x');
    lead[0] = '\0';
    const std::string good = "begin 644 a\n" + uu_line(lead);
    const std::string end = "`\nend\n";
    struct uu_case {
        const char *what;
        std::string text;
        int status;
        std::string data;  // or the message
    };
    // good stops after one full body line, so in the failing rows the 45 decoded bytes of lead
    // come before the damage. There the data field carries the expected message. 'M' claims 45
    // bytes with four characters behind it; the tab is no uuencode character.
    const uu_case cases[] = {
        {"mail header, short name", "From: someone\nSubject: x\n\n" + good + end, ARCHIVE_OK, lead},
        {"two blocks with text between", good + end + "some words\nbegin 600 b\n" + uu_line("bb") + end, ARCHIVE_OK,
         lead + "bb"},
        {"carriage returns", with_crlf(good + end), ARCHIVE_OK, lead},
        {"base64 with its end line", "begin-base64 644 f\n" + base64_line(lead) + base64_line("bb") + "====\n",
         ARCHIVE_OK, lead + "bb"},
        {"base64, last line without line end", "begin-base64 644 f\n" + base64_line(lead) + "====", ARCHIVE_OK,
         lead},
        {"uu, last line without line end", good + "`\nend", ARCHIVE_OK, lead},
        {"length claims 45 bytes, fewer follow", good + "M86)C\n" + end, ARCHIVE_FATAL, "Insufficient compressed data"},
        {"tab inside the body", good + "#:&\tD*\n" + end, ARCHIVE_FATAL, "Insufficient compressed data"},
        {"something else where end belongs", good + "`\nfin\n", ARCHIVE_FATAL, "Insufficient compressed data"},
        {"cut inside a line", good + "M86)C", ARCHIVE_FATAL, "Truncated uuencoded input"},
        {"cut before the end line", good + "`\n", ARCHIVE_FATAL, "Truncated uuencoded input"},
    };
    for (const auto &c : cases) {
        for (std::size_t block : {10240u, 5u}) {
            SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(block));
            const decoded r = decode(c.text, block);
            ASSERT_EQ(r.open, ARCHIVE_OK) << r.error;
            EXPECT_EQ(r.chain.front(), "uu");
            EXPECT_EQ(r.status, c.status);
            if (c.status == ARCHIVE_OK) {
                EXPECT_EQ(r.data, c.data);
            } else {
                EXPECT_EQ(r.error, c.data);
                EXPECT_EQ(r.data, lead) << "the lines before the damage are decoded";
            }
        }
    }
}

TEST(ReadFilters, FailureMetWhileTheNextStageIsSoughtKeepsItsMessage) {
    REQUIRE_PEER("gzip");
    // Three bytes of output: the bids on the gzip stage ask for more and meet the bad trailer.
    const gzip_parts p = split_gzip(run_peer("gzip -n -c", "hi\n"));
    std::string trailer = p.trailer;
    trailer[0] = static_cast<char>(trailer[0] ^ 1);
    // The first trailer byte belongs to the CRC-32, so the sum no longer fits the three bytes. The
    // bids run into this while open looks for the next stage; the error is held back, the bytes
    // are delivered, and the reads after them report it.
    const decoded r = decode(p.header + p.deflate + trailer);
    EXPECT_EQ(r.open, ARCHIVE_OK);
    EXPECT_EQ(r.status, ARCHIVE_FATAL);
    EXPECT_EQ(r.error, "Damaged gzip member: CRC-32 mismatch");
    EXPECT_EQ(r.data, "hi\n");  // what was decoded before the damage is still delivered
}

// A tar reader stops at the end mark, often before the decoder has met the end of its stream,
// where the damage shows; closing the handle must still report it.
// A handle with every filter and format on `stream`, in client blocks of `block` bytes, opened
// with the filter options given.
struct archive *open_every_reader(memory_source &src, const std::string &stream, std::size_t block,
                                  const char *filter_options) {
    // src belongs to the caller: the handle reads from it until it is finished, and tests look at
    // its counters afterwards. The handle is returned even when open failed, so the caller has one
    // to finish either way.
    src.bytes = stream;
    src.block = block;
    struct archive *a = archive_read_new();
    archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    EXPECT_EQ(archive_read_set_filter_options(a, filter_options), ARCHIVE_OK);
    EXPECT_EQ(open_memory(a, src), ARCHIVE_OK) << archive_error_string(a);
    return a;
}

TEST(ReadFilters, DamageAfterTheArchiveEndIsReportedAtClose) {
    REQUIRE_PEER("gzip", "bzip2", "xz");
    // Record padding after the end mark, more than one decoded block, as big blocking factors give.
    tar_test::header file;
    file.name = "a";
    // The 200000 zeros behind the end mark keep the end of the compressed stream away from the
    // point where the tar reader stops, so the check in the trailer still lies ahead when the
    // handle is closed.
    const std::string tar = tar_test::member(file, sample(30000, 43)) +
                            tar_test::end_mark() + std::string(200000, '\0');
    const std::string gz = run_peer("gzip -n -c", tar), bz = run_peer("bzip2 -c", tar), xz = run_peer("xz -c", tar);
    auto flip = [](std::string s, std::size_t from_end) {
        // Counts from the end: in a gzip member 8 is the first byte of the CRC-32 and 2 the third
        // byte of the length.
        s[s.size() - from_end] = static_cast<char>(s[s.size() - from_end] ^ 0x10);
        return s;
    };
    struct close_case {
        const char *what;
        std::string stream;
        int close;
        std::string message;
    };
    const close_case cases[] = {
        {"sound gzip", gz, ARCHIVE_OK, ""},
        {"gzip followed by garbage", gz + "garbage", ARCHIVE_OK, ""},
        {"gzip CRC-32", flip(gz, 8), ARCHIVE_FATAL, "Damaged gzip member: CRC-32 mismatch"},
        {"gzip length", flip(gz, 2), ARCHIVE_FATAL, "Damaged gzip member: length mismatch"},
        {"gzip trailer cut", gz.substr(0, gz.size() - 3), ARCHIVE_FATAL, "Truncated gzip input"},
        {"bzip2 cut", bz.substr(0, bz.size() - 3), ARCHIVE_FATAL, "Truncated bzip2 input"},
        {"xz cut", xz.substr(0, xz.size() - 3), ARCHIVE_FATAL, "Truncated xz input"},
    };
    for (const auto &c : cases) for (const char *threads : {"threads=1", "threads=2"}) {
        SCOPED_TRACE(std::string(c.what) + ", " + threads);
        memory_source src;
        struct archive *a = open_every_reader(src, c.stream, 10240, threads);
        archive_entry *entry = nullptr;
        ASSERT_EQ(archive_read_next_header(a, &entry), ARCHIVE_OK) << archive_error_string(a);
        EXPECT_STREQ(archive_entry_pathname(entry), "a");
        // The tar reader sees a sound archive up to its end mark, so even the damaged rows give a
        // clean end here; the close is the last chance to report them.
        EXPECT_EQ(archive_read_next_header(a, &entry), ARCHIVE_EOF);
        EXPECT_EQ(archive_read_close(a), c.close);
        if (c.close != ARCHIVE_OK) {
            EXPECT_EQ(std::string(archive_error_string(a)), c.message);
        }
        EXPECT_EQ(src.closes, 1);
        archive_read_finish(a);
    }
}

// Decoding ahead hands out what decoding on the caller's thread does, with the same end: the
// streams are long enough that sound data, damage and cuts all lie several buffers in.
TEST(ReadFilters, DecodingAheadAgreesWithTheCallersThread) {
    const std::string payload = sample(1500000, 29);
    const char *commands[] = {"gzip -n -c", "bzip2 -c", "xz -1 -c", "xz -1 -T0 --block-size=200000 -c", "zstd -q -c"};
    auto at = [](std::string s, double where) { return static_cast<std::size_t>(s.size() * where); };
    for (const char *command : commands) {
        const std::string tool(command, std::strchr(command, ' '));
        if (!test_kit::have_peer(tool.c_str())) {
            ADD_FAILURE() << tool << " is not installed";
            continue;
        }
        const std::string good = run_peer(command, payload);
        std::string flipped = good;
        flipped[at(good, 0.8)] = static_cast<char>(flipped[at(good, 0.8)] ^ 0x40);
        const std::pair<const char *, std::string> streams[] = {
            {"sound", good},
            {"twice", good + good},
            {"cut late", good.substr(0, at(good, 0.8))},
            {"second copy cut", good + good.substr(0, at(good, 0.5))},
            {"flipped late", flipped},
            {"garbage after", good + "garbage"},
        };
        for (const auto &[what, stream] : streams) {
            SCOPED_TRACE(std::string(command) + ", " + what);
            // The run without a worker is the reference: this test asks for agreement, whatever
            // the result, and leaves right and wrong to the tests above. Message and close status
            // are compared too, because the worker has to carry failures over to the caller's
            // thread.
            const decoded alone = decode(stream, 10240, all_filters);
            const decoded ahead = decode(stream, 10240, all_filters_ahead);
            EXPECT_EQ(ahead.open, alone.open);
            EXPECT_EQ(ahead.status, alone.status);
            EXPECT_EQ(ahead.error, alone.error);
            EXPECT_EQ(ahead.data.size(), alone.data.size());
            EXPECT_TRUE(ahead.data == alone.data);
            EXPECT_EQ(ahead.code, alone.code);
            EXPECT_EQ(ahead.compression, alone.compression);
            EXPECT_EQ(ahead.close, alone.close);
            EXPECT_EQ(ahead.close_error, alone.close_error);
            if (alone.open == ARCHIVE_OK) {
                // The worker is a stage of its own in the chain, one more than without it.
                // Otherwise both runs could have decoded on the caller's thread and agreed for
                // nothing.
                EXPECT_EQ(ahead.chain.size(), alone.chain.size() + 1) << "no stage decodes ahead";
            }
        }
    }
    // Plain input has nothing to decode ahead.
    const decoded plain = decode(payload, 10240, all_filters_ahead);
    EXPECT_EQ(plain.chain, std::vector<std::string>{"none"});
    EXPECT_TRUE(plain.data == payload);
}

// A reader that stops early leaves no worker behind and the client closed once; before damage
// deep in the stream, the entries come out as they do without a worker, and so does the message.
TEST(ReadFilters, DecodingAheadStopsWithTheReader) {
    REQUIRE_PEER("gzip");
    std::string tar;
    for (int i = 0; i < 40; ++i) {
        tar_test::header file;
        file.name = "f" + std::to_string(i);
        tar += tar_test::member(file, sample(50000, 100 + i));
    }
    tar += tar_test::end_mark();
    const std::string gz = run_peer("gzip -n -c", tar);
    std::string damaged = gz;
    // A flip at nine tenths falls at about member 36 of 40, as the members are alike in size and
    // content. That leaves a margin for the 30 headers expected below.
    damaged[gz.size() * 9 / 10] = static_cast<char>(damaged[gz.size() * 9 / 10] ^ 0x21);
    struct outcome {
        int headers = 0;
        int last = ARCHIVE_OK;
        std::string error;
        int close = ARCHIVE_OK;
        std::string close_error;
        int closes = 0;
    };
    auto read_entries = [](const std::string &stream, int wanted, const char *threads) {
        outcome o;
        memory_source src;
        struct archive *a = open_every_reader(src, stream, 4096, threads);
        archive_entry *entry = nullptr;
        // The count is tested first, so with 0 wanted no header is read and last stays ARCHIVE_OK.
        // The archive has 40 entries; asking for 41 makes the last call run into the end mark.
        while (o.headers < wanted && (o.last = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
            EXPECT_EQ(archive_entry_pathname(entry), "f" + std::to_string(o.headers));
            ++o.headers;
        }
        if (archive_error_string(a) != nullptr) o.error = archive_error_string(a);
        o.close = archive_read_close(a);
        if (archive_error_string(a) != nullptr) o.close_error = archive_error_string(a);
        archive_read_finish(a);
        o.closes = src.closes;
        return o;
    };
    struct stop_case {
        const char *what;
        // A reference and not a copy, because the loop below finds the damaged row by the address
        // of its stream.
        const std::string &stream;
        int entries_to_read;  // then close
    };
    const stop_case cases[] = {
        {"closed at once", gz, 0},
        {"closed after one entry", gz, 1},
        {"read to the end", gz, 41},
        {"damage late", damaged, 41},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const outcome alone = read_entries(c.stream, c.entries_to_read, "threads=1");
        const outcome ahead = read_entries(c.stream, c.entries_to_read, "threads=2");
        EXPECT_EQ(ahead.headers, alone.headers);
        EXPECT_EQ(ahead.last, alone.last);
        EXPECT_EQ(ahead.error, alone.error);
        EXPECT_EQ(ahead.close, alone.close);
        EXPECT_EQ(ahead.close_error, alone.close_error);
        EXPECT_EQ(ahead.closes, 1);
        if (&c.stream == &damaged) {
            // The flipped bit lies in a member's data: the headers read on, the check fails.
            EXPECT_TRUE(ahead.last == ARCHIVE_FATAL || ahead.close == ARCHIVE_FATAL);
            EXPECT_GE(ahead.headers, 30) << "the entries before the damage are read";
        }
    }
}

TEST(ReadFilters, OverlongTextLineBetweenBlocksIsSkipped) {
    // "#:&D*" is "hi\n". Between the two copies stands a line of 200000 characters, which spans
    // more than 48 client blocks of 4096, so its end lies far outside any one read. Both copies
    // have to come out, with nothing of the line between them.
    const std::string block = "begin 644 a\n#:&D*\n`\nend\n";
    const decoded r = decode(block + std::string(200000, 'x') + "\n" + block, 4096);
    ASSERT_EQ(r.open, ARCHIVE_OK) << r.error;
    EXPECT_EQ(r.status, ARCHIVE_OK) << r.error;
    EXPECT_EQ(r.data, "hi\nhi\n");
}

// ---- bids ----

// Offers `bytes` to the single bidder that `enable` registers; returns its bid.
int bid_on(int (*enable)(struct archive *), const std::string &bytes) {
    // Two handles: bidders lends the registered bidder, stream supplies the bytes from its lowest
    // stage with no filter or format of its own. Calling bid directly gives the bare number, which
    // open would not show. Blocks of 3 bytes make the bidder gather even a four-byte magic across
    // reads. enable is the first registration on a new handle, so its bidder is looked for in slot
    // 0.
    struct archive *bidders = archive_read_new();
    enable(bidders);
    memory_source src;
    src.bytes = bytes;
    src.block = 3;
    struct archive *stream = archive_read_new();
    archive_read_open2(stream, &src, nullptr, readfakes::memory_read, nullptr, readfakes::memory_close);
    archive_read_filter_bidder &b = as_read(bidders)->bidders[0];
    const int bid = b.bid(&b, as_read(stream)->filter);
    archive_read_finish(stream);
    archive_read_finish(bidders);
    return bid;
}

std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    archive_le32enc(s.data(), v);
    return s;
}

TEST(ReadFilters, BidsCountTheBitsChecked) {
    // An lzma header has no magic: a property byte, a 4-byte dictionary size and an 8-byte length,
    // all ones when unknown. The three headers show what counts: 3 MiB bids 104 like 8 MiB when
    // the rest is usual, but 0 beside property byte 0 and the known length 1234.
    const std::string lzma_unknown_size = "\x5d"s + le32(8u << 20) + std::string(8, '\xff') + "\0"s;
    const std::string lzma_known_size = "\x00"s + le32(3u << 20) + le32(1234) + le32(0) + "\0"s;
    const std::string lzma_whole_mib = "\x5d"s + le32(3u << 20) + std::string(8, '\xff') + "\0"s;
    struct bid_case {
        const char *what;
        int (*enable)(struct archive *);
        std::string bytes;
        int bid;
    };
    // Some of the sums: the two magic bytes of compress make 16 bits, the six of xz 48, the four
    // of a zstd frame 32. A zstd skippable frame may have any low half in its first byte, so four
    // bits drop out and 28 remain. A contradiction gives 0, whatever matched before it.
    const bid_case cases[] = {
        {"gzip with FEXTRA and FNAME", archive_read_support_compression_gzip,
         "\x1f\x8b\x08\x0c\0\0\0\0\0\x03"s "\x06\0" "abcdef" "name\0" "data"s, 27},
        {"gzip with a reserved flag", archive_read_support_compression_gzip, "\x1f\x8b\x08\x20\0\0\0\0\0\x03xx"s, 0},
        {"gzip name without its end", archive_read_support_compression_gzip, "\x1f\x8b\x08\x08\0\0\0\0\0\x03nam"s,
         0},
        {"bzip2 block", archive_read_support_compression_bzip2, "BZh91AY&SY\0\0\0\0"s, 77},
        {"bzip2 empty stream", archive_read_support_compression_bzip2, "BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0"s, 77},
        {"bzip2 bad level", archive_read_support_compression_bzip2, "BZh01AY&SY\0\0\0\0"s, 0},
        {"xz", archive_read_support_compression_xz, "\xfd" "7zXZ\0"s, 48},
        {"lzma, usual preset", archive_read_support_compression_lzma, lzma_unknown_size, 104},
        {"lzma, odd properties, known size, 3 MiB", archive_read_support_compression_lzma, lzma_known_size, 0},
        {"lzma, 3 MiB with the usual rest", archive_read_support_compression_lzma, lzma_whole_mib, 104},
        {"compress", archive_read_support_compression_compress, "\x1f\x9d\x90"s, 16},
        {"uu, begin first", archive_read_support_compression_uu, "begin 644 a\n#:&D*\n`\nend\n", 50},
        {"uu after a mail header", archive_read_support_compression_uu, "Subject: x\n\nbegin 644 a\n#:&D*\n`\nend\n",
         30},
        {"base64 with its end line", archive_read_support_compression_uu, "begin-base64 644 a\naGkK\n====\n", 60},
        {"base64 going on", archive_read_support_compression_uu, "begin-base64 644 a\naGkK\naGkK\n====\n", 50},
        {"uu body line too long for its count", archive_read_support_compression_uu,
         "begin 644 a\n#:&D*xyz\n`\nend\n", 0},
        {"rpm", archive_read_support_compression_rpm, "\xed\xab\xee\xdb\x03\x00\x00\x01"s, 56},
        {"rpm major 5", archive_read_support_compression_rpm, "\xed\xab\xee\xdb\x05\x00\x00\x00"s, 0},
        {"zstd frame", archive_read_support_compression_zstd, "\x28\xb5\x2f\xfd\x04\x00"s, 32},
        {"zstd skippable frame", archive_read_support_compression_zstd, "\x5e\x2a\x4d\x18\x00\x00\x00\x00"s, 28},
        {"zstd, old magic", archive_read_support_compression_zstd, "\x27\xb5\x2f\xfd\x04\x00"s, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bid_on(c.enable, c.bytes), c.bid);
    }
}

// ---- zstd frames made by hand and by the tool ----

TEST(ReadFilters, ZstdFramesHostileOrCutFailClearly) {
    REQUIRE_PEER("zstd");
    const std::string payload = sample(100000, 5);
    const std::string frame = run_peer("zstd -q -c", payload);
    const std::string skippable = "\x50\x2a\x4d\x18"s + le32(5) + "12345";
    // Frame header: no checksum, no content size, window descriptor exponent 21: a 2 GiB window.
    const std::string huge_window = "\x28\xb5\x2f\xfd\x00\xa8"s + "\x01\x00\x00"s;
    struct zstd_case {
        const char *what;
        std::string stream;
        int status;
        const char *message;
        int copies;  // of the payload that come out whole
    };
    // The limit of 128 MiB is 2^27: the handmade frame asks for 2^31 and --long=30 for 2^30, so
    // both are refused before any data. The length 0xffffffff has three bytes behind it, which
    // must end as truncation and not as a skip past the input.
    const zstd_case cases[] = {
        {"skippable frames around and between frames", skippable + frame + skippable + frame + skippable, ARCHIVE_OK,
         "", 2},
        {"a window past the limit", huge_window, ARCHIVE_FATAL, "zstd frame needs a window larger than 128 MiB", 0},
        {"the tool's long window", run_peer("zstd -q --long=30 -c", payload), ARCHIVE_FATAL,
         "zstd frame needs a window larger than 128 MiB", 0},
        {"a skippable frame longer than the input", frame + "\x50\x2a\x4d\x18"s + le32(0xffffffff) + "abc",
         ARCHIVE_FATAL, "Truncated zstd input", 1},
        {"a skippable frame cut in its size", "\x50\x2a\x4d\x18\x05"s, ARCHIVE_FATAL, "Truncated zstd input", 0},
        {"a frame cut after its magic", frame + frame.substr(0, 4), ARCHIVE_FATAL, "Truncated zstd input", 1},
    };
    for (const auto &c : cases) {
        for (std::size_t block : {10240u, 3u}) {
            SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(block));
            const decoded r = decode(c.stream, block);
            if (r.open != ARCHIVE_OK) {
                EXPECT_EQ(c.status, ARCHIVE_FATAL);
                EXPECT_EQ(c.copies, 0);
                EXPECT_EQ(r.error, c.message);
                continue;
            }
            EXPECT_EQ(r.compression, "zstd");
            EXPECT_EQ(r.status, c.status) << r.error;
            if (c.status != ARCHIVE_OK) {
                EXPECT_EQ(r.error, c.message);
            }
            std::string want;
            for (int i = 0; i < c.copies; ++i) want += payload;
            EXPECT_TRUE(r.data == want) << r.data.size() << " bytes";
        }
    }
}

// ---- rpm ----

std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    archive_be32enc(s.data(), v);
    return s;
}

std::string rpm_lead() {
    // Adds up to the fixed 96 bytes: 4 + 2 + 2 + 2 + 66 + 2 + 2 + 16. replace writes the name over
    // the first five zeros and keeps the field at 66.
    const std::string lead = "\xed\xab\xee\xdb"s  // magic
                             "\x03\x00"s          // major, minor
                             "\x00\x00"s          // type: binary
                             "\x00\x01"s          // architecture
                             + std::string(66, '\0').replace(0, 5, "dummy")  // name
                             + "\x00\x01"s        // os
                             "\x00\x05"s          // signature type: a header follows
                             + std::string(16, '\0');  // reserved
    EXPECT_EQ(lead.size(), 96u);
    return lead;
}

// A header with `entries` index entries (contents irrelevant here) and `data` bytes of store.
std::string rpm_header(std::uint32_t entries, const std::string &data) {
    // 16 bytes of intro, then 16 per entry, then the store; both numbers are big-endian.
    // rpm_header(1, "sig!") is 16 + 16 + 4 = 36 bytes.
    return "\x8e\xad\xe8\x01"s      // magic and version
           "\0\0\0\0"s              // reserved
           + be32(entries)          // index entries
           + be32(static_cast<std::uint32_t>(data.size()))  // store size
           + std::string(16 * entries, '\x07') + data;
}

std::string rpm_package(const std::string &payload) {
    // The signature header is padded to 40 bytes, the main header of 16 + 32 + 10 = 58 bytes is
    // not, so the payload starts at 96 + 40 + 58 = 194. The cuts in DamagedRpmWrappersFail count
    // on these offsets.
    std::string signature = rpm_header(1, "sig!");  // 36 bytes, padded to a multiple of 8
    return rpm_lead() + signature + std::string(4, '\0') + rpm_header(2, "main store") + payload;
}

TEST(ReadFilters, RpmWrapperIsStrippedAndThePayloadDecoded) {
    REQUIRE_PEER("gzip");
    const std::string payload = sample(50000, 19);
    struct rpm_case {
        const char *what;
        std::string package;
        std::vector<std::string> chain;
    };
    // The rpm stage strips the wrapper and its output is offered to the filters again, so a gzip
    // payload puts a gzip stage on top and a raw one leaves rpm as the top.
    const rpm_case cases[] = {
        {"gzip payload", rpm_package(run_peer("gzip -c", payload)), {"gzip", "rpm", "none"}},
        {"raw payload", rpm_package(payload), {"rpm", "none"}},
    };
    for (const auto &c : cases) {
        for (std::size_t block : {10240u, 1u}) {
            SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(block));
            const decoded r = decode(c.package, block);
            ASSERT_EQ(r.open, ARCHIVE_OK) << r.error;
            EXPECT_EQ(r.chain, c.chain);
            EXPECT_EQ(r.status, ARCHIVE_OK) << r.error;
            EXPECT_TRUE(r.data == payload);
        }
    }
    // A payload shorter than a header intro is still delivered.
    const decoded tiny = decode(rpm_lead() + rpm_header(0, "") + "tiny");
    // One 16-byte header without entries or store follows the lead. The four bytes behind it are
    // fewer than another intro would need, so they must pass as payload and not as a truncated
    // header.
    ASSERT_EQ(tiny.open, ARCHIVE_OK) << tiny.error;
    EXPECT_EQ(tiny.data, "tiny");
}

TEST(ReadFilters, DamagedRpmWrappersFail) {
    const std::string full = rpm_package("payload bytes");
    struct rpm_fault {
        const char *what;
        std::string package;
        const char *message;
    };
    // The signature header covers bytes 96 to 131 and the main header 136 to 193, so a cut at 120
    // falls into the first and at 150 into the second. Taking off the 13 bytes of "payload bytes"
    // leaves the headers whole with nothing behind them. The first row departs from the header
    // magic in its last byte, 2 for 1.
    const rpm_fault cases[] = {
        {"no header magic after the lead", rpm_lead() + "\x8e\xad\xe8\x02" + std::string(40, '\0'),
         "Unrecoginized rpm header"},
        {"lead only", rpm_lead(), "Truncated rpm input"},
        {"cut in the signature header", full.substr(0, 120), "Truncated rpm input"},
        {"cut in the main header", full.substr(0, 150), "Truncated rpm input"},
        {"headers but no payload", full.substr(0, full.size() - 13), "Truncated rpm input"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const decoded r = decode(c.package);
        EXPECT_TRUE(r.open == ARCHIVE_FATAL || r.status == ARCHIVE_FATAL);
        EXPECT_EQ(r.error, c.message);
        EXPECT_TRUE(r.data.empty());
    }
}

// ---- external programs ----

const setup_fn program(const char *command) {
    return [command](struct archive *a) { ASSERT_EQ(archive_read_support_compression_program(a, command), ARCHIVE_OK); };
}

TEST(ReadFilters, ProgramFilterPipesTheStreamThroughTheCommand) {
    REQUIRE_PEER("gzip");
    const std::string payload = sample(400000, 23);
    const decoded r = decode(run_peer("gzip -c", payload), 10240, program("gzip -dc"));
    ASSERT_EQ(r.open, ARCHIVE_OK) << r.error;
    EXPECT_EQ(r.code, ARCHIVE_COMPRESSION_PROGRAM);
    EXPECT_EQ(r.compression, "Program: gzip -dc");
    EXPECT_EQ(r.chain, (std::vector<std::string>{"Program: gzip -dc", "none"}));
    EXPECT_EQ(r.status, ARCHIVE_OK) << r.error;
    EXPECT_TRUE(r.data == payload);
    EXPECT_EQ(r.close, ARCHIVE_OK);

    // Much in and much out at once: neither pipe may stall the other.
    const std::string noise = random_bytes(3000000, 29);
    // 3000000 bytes are far more than the pipes hold. If all input were written before any output
    // was read, cat would block on its full output pipe and stop reading, and both sides would
    // wait for ever.
    const decoded c = decode(noise, 65536, program("cat"));
    EXPECT_EQ(c.status, ARCHIVE_OK) << c.error;
    EXPECT_TRUE(c.data == noise);
}

TEST(ReadFilters, ProgramFailuresAreReportedAtTheEndOfTheirOutput) {
    REQUIRE_PEER("gzip");
    const std::string payload = sample(200000, 31);
    const std::string gz = run_peer("gzip -c", payload);
    struct program_case {
        const char *command;
        std::string input;
        int open, status;
        std::string data, message;
    };
    // Programs that fail without output do so in open, and their status column is not looked at;
    // 127 is the shell's answer to a command it cannot find. In "kill -KILL $$" the shell kills
    // itself after gzip is done, which gives signal 9. An empty data column means that the data is
    // not checked, as for the half stream.
    const program_case cases[] = {
        {"false", "x", ARCHIVE_FATAL, 0, "", "Child process exited with status 1"},
        {"/nonexistent/program", "x", ARCHIVE_FATAL, 0, "", "Child process exited with status 127"},
        {"gzip -dc; exit 1", gz, ARCHIVE_OK, ARCHIVE_FATAL, payload, "Child process exited with status 1"},
        {"gzip -dc; kill -KILL $$", gz, ARCHIVE_OK, ARCHIVE_FATAL, payload, "Child process exited with signal 9"},
        {"gzip -dc", gz.substr(0, gz.size() / 2), ARCHIVE_OK, ARCHIVE_FATAL, "", "Child process exited with status 1"},
        // Stops reading early: our writes then meet a closed pipe, which must not kill us.
        {"head -c 10", random_bytes(2000000, 37), ARCHIVE_OK, ARCHIVE_OK, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const decoded r = decode(c.input, 10240, program(c.command));
        EXPECT_EQ(r.open, c.open) << r.error;
        if (r.open != ARCHIVE_OK) {
            EXPECT_EQ(r.error, c.message);
            continue;
        }
        EXPECT_EQ(r.status, c.status) << r.error;
        if (c.status != ARCHIVE_OK) {
            EXPECT_EQ(r.error, c.message);
        }
        if (!c.data.empty()) {
            EXPECT_TRUE(r.data == c.data) << "what the program wrote still arrives";
        }
        EXPECT_EQ(r.close, c.status == ARCHIVE_OK ? ARCHIVE_OK : ARCHIVE_WARN);
    }
    // The table leaves the data of this command unchecked, so it is run once more: the ten bytes
    // written have to arrive although the program stops long before the input ends.
    const decoded head = decode(random_bytes(2000000, 37), 10240, program("head -c 10"));
    EXPECT_EQ(head.data, random_bytes(2000000, 37).substr(0, 10));
}

TEST(ReadFilters, ProgramSignatureDecidesTheBid) {
    REQUIRE_PEER("gzip", "bzip2");
    const std::string payload = sample(20000, 41);
    const setup_fn on_gzip_magic = [](struct archive *a) {
        ASSERT_EQ(archive_read_support_compression_program_signature(a, "gzip -dc", "\x1f\x8b", 2), ARCHIVE_OK);
    };
    // The output of the first gunzip starts with the same two bytes, so the program claims it
    // again; the payload after the second does not, and the stacking ends there.
    const decoded twice = decode(run_peer("gzip -c | gzip -c", payload), 10240, on_gzip_magic);
    ASSERT_EQ(twice.open, ARCHIVE_OK) << twice.error;
    EXPECT_EQ(twice.chain, (std::vector<std::string>{"Program: gzip -dc", "Program: gzip -dc", "none"}));
    EXPECT_TRUE(twice.data == payload);

    const std::string bz = run_peer("bzip2 -c", payload);
    const decoded other = decode(bz, 10240, on_gzip_magic);
    ASSERT_EQ(other.open, ARCHIVE_OK) << other.error;
    EXPECT_EQ(other.chain, (std::vector<std::string>{"none"}));
    EXPECT_TRUE(other.data == bz);
}

// ---- registering again ----

int bidders_in_use(struct archive *a) { return registration_cases::in_use(as_read(a)->bidders); }

TEST(ReadFilters, RegisteringAFilterAgainChangesNothing) {
    struct filter_case {
        registration_cases::support enable;
        const char *tool;     // the peer that makes the stream; null: built here
        const char *command;
        std::vector<std::string> chain;
    };
    // One row for each filter that archive_read_support_compression_all registers; the count below
    // is held against the number of rows, so a new built-in filter needs a row here. rpm has no
    // tool and takes a package put together by rpm_package.
    const filter_case filters[] = {
        {archive_read_support_compression_gzip, "gzip", "gzip -c", {"gzip", "none"}},
        {archive_read_support_compression_bzip2, "bzip2", "bzip2 -c", {"bzip2", "none"}},
        {archive_read_support_compression_xz, "xz", "xz -c", {"xz", "none"}},
        {archive_read_support_compression_lzma, "xz", "xz --format=lzma -c", {"lzma", "none"}},
        {archive_read_support_compression_compress, "compress", "compress -c", {"compress (.Z)", "none"}},
        {archive_read_support_compression_uu, "uuencode", "uuencode payload", {"uu", "none"}},
        {archive_read_support_compression_rpm, nullptr, nullptr, {"rpm", "none"}},
        {archive_read_support_compression_zstd, "zstd", "zstd -q -c", {"zstd", "none"}},
    };
    struct archive *all = archive_read_new();
    ASSERT_EQ(archive_read_support_compression_all(all), ARCHIVE_OK);
    const int builtins = bidders_in_use(all);
    archive_read_finish(all);
    EXPECT_EQ(builtins, static_cast<int>(std::size(filters)));
    const std::string payload = sample(50000, 43);
    for (const auto &f : filters) {
        if (f.tool != nullptr && !test_kit::have_peer(f.tool)) {
            ADD_FAILURE() << f.tool << " is not installed";
            continue;
        }
        const std::string stream = f.command != nullptr ? run_peer(f.command, payload) : rpm_package(payload);
        for (const auto &r : registration_cases::beside(archive_read_support_compression_all)) {
            SCOPED_TRACE(f.chain.front() + " " + r.what);
            int status = ARCHIVE_FATAL, slots = 0;
            // Registers the filter in one of the ways that beside supplies and counts the slots
            // before open. With r.all the whole set is in use, otherwise the one filter, however
            // often it was registered.
            const decoded d = decode(stream, 10240, [&](struct archive *a) {
                status = r.run(a, f.enable);
                slots = bidders_in_use(a);
            });
            EXPECT_EQ(status, ARCHIVE_OK);
            EXPECT_EQ(slots, r.all ? builtins : 1) << "a filter registered again takes no slot";
            ASSERT_EQ(d.open, ARCHIVE_OK) << d.error;
            EXPECT_EQ(d.chain, f.chain);
            EXPECT_EQ(d.status, ARCHIVE_OK) << d.error;
            EXPECT_TRUE(d.data == payload);
        }
    }
}

TEST(ReadFilters, ProgramFilterIsOnePerCommandAndSignature) {
    // Registered twice, a program that claims any stream would run twice over it.
    const setup_fn same_twice = [](struct archive *a) {
        // Run twice, the line would come out as "xxline". No signature is given, so the program
        // claims the stream whatever it holds.
        ASSERT_EQ(archive_read_support_compression_program(a, "sed s/^/x/"), ARCHIVE_OK);
        ASSERT_EQ(archive_read_support_compression_program(a, "sed s/^/x/"), ARCHIVE_OK);
        EXPECT_EQ(bidders_in_use(a), 1);
    };
    const decoded once = decode("line\n", 10240, same_twice);
    ASSERT_EQ(once.open, ARCHIVE_OK) << once.error;
    EXPECT_EQ(once.data, "xline\n");
    EXPECT_EQ(once.chain, (std::vector<std::string>{"Program: sed s/^/x/", "none"}));

    struct archive *a = archive_read_new();
    // Command and signature together make the key: the repeated call adds nothing, the one-byte
    // signature is a second filter, the same command without a signature a third and zcat the
    // fourth.
    EXPECT_EQ(archive_read_support_compression_program_signature(a, "gzip -dc", "\x1f\x8b", 2), ARCHIVE_OK);
    EXPECT_EQ(archive_read_support_compression_program_signature(a, "gzip -dc", "\x1f\x8b", 2), ARCHIVE_OK);
    EXPECT_EQ(bidders_in_use(a), 1);
    EXPECT_EQ(archive_read_support_compression_program_signature(a, "gzip -dc", "\x1f", 1), ARCHIVE_OK);
    EXPECT_EQ(archive_read_support_compression_program(a, "gzip -dc"), ARCHIVE_OK);
    EXPECT_EQ(archive_read_support_compression_program(a, "zcat"), ARCHIVE_OK);
    EXPECT_EQ(bidders_in_use(a), 4) << "another signature or another command is another filter";
    // Adds the eight built-in filters beside the four programs; the second call finds them in
    // place and still has to return ARCHIVE_OK.
    EXPECT_EQ(archive_read_support_compression_all(a), ARCHIVE_OK);
    EXPECT_EQ(archive_read_support_compression_all(a), ARCHIVE_OK);
    archive_read_finish(a);
}

}  // namespace
