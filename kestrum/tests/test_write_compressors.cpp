// Every compressor's output, decoded by the independent command-line tool, gives back the bytes
// written; block sizes and last-block padding hold for each on files and pipes.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "archive.h"
#include "archive_endian.h"
#include "archive_write_private.h"
#include "test_kit.h"
#include "write_fakes.h"

namespace {

using namespace writefakes;

// Text-like runs mixed with noise: compressible, but not trivially.
std::string sample(std::size_t n, unsigned seed = 1) {
    std::string s;
    s.reserve(n);
    std::uint32_t x = seed;
    static const std::string words[] = {"archive ", "entry ", "block ", "header ", "zero ", "\n"};
    while (s.size() < n) {
        x = x * 1103515245U + 12345U;
        if ((x >> 16) % 4 == 0) {
            for (int i = 0; i < 32 && s.size() < n; ++i) {
                x = x * 1103515245U + 12345U;
                s.push_back(static_cast<char>(x >> 24));
            }
        } else {
            s.append(words[(x >> 16) % 6]);
        }
    }
    s.resize(n);
    return s;
}

void write_file(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// Runs `decoder` on the compressed bytes; the exit status and the decoded bytes come back.
int decode(const char *decoder, const std::string &compressed, std::string *decoded) {
    test_kit::scratch_dir dir("kestrum-write");
    write_file(dir.path() + "/in", compressed);
    const std::string cmd = std::string(decoder) + " < '" + dir.path() + "/in' > '" + dir.path() + "/out' 2>/dev/null";
    const int status = std::system(cmd.c_str());
    *decoded = test_kit::slurp(dir.path() + "/out");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct compressor {
    const char *name;
    int (*select)(struct archive *);
    const char *tool;     // what must be on the path
    const char *decoder;  // reads standard input, writes standard output
    bool has_levels;
};

const compressor compressors[] = {
    {"gzip", archive_write_set_compression_gzip, "gzip", "gzip -dc", true},
    {"bzip2", archive_write_set_compression_bzip2, "bzip2", "bzip2 -dc", true},
    {"xz", archive_write_set_compression_xz, "xz", "xz -dc", true},
    {"lzma", archive_write_set_compression_lzma, "xz", "xz --format=lzma -dc", true},
    // Debian's ncompress installs only compress; its -d decodes.
    {"compress", archive_write_set_compression_compress, "compress", "compress -dc", false},
    {"zstd", archive_write_set_compression_zstd, "zstd", "zstd -dc", true},
};

struct run_settings {
    int bytes_per_block = 10240;
    int bytes_in_last_block = 1;
    const char *options = nullptr;
    std::vector<std::size_t> pieces;  // empty: one write of everything
};

// Compresses `data` through the chosen compressor into memory.
void compress_to_memory(const compressor &c, const std::string &data, const run_settings &run, memory_client *out,
                        std::int64_t *uncompressed = nullptr) {
    handle h;
    ASSERT_EQ(c.select(h.a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_bytes_per_block(h.a, run.bytes_per_block), ARCHIVE_OK);
    archive_write_set_bytes_in_last_block(h.a, run.bytes_in_last_block);
    if (run.options != nullptr) {
        ASSERT_EQ(archive_write_set_compressor_options(h.a, run.options), ARCHIVE_OK);
    }
    ASSERT_EQ(archive_write_open(h.a, out, nullptr, memory_write, nullptr), ARCHIVE_OK)
        << archive_error_string(h.a);
    std::size_t at = 0;
    std::vector<std::size_t> pieces = run.pieces;
    if (pieces.empty()) pieces.push_back(data.size());
    for (std::size_t n : pieces) {
        ASSERT_EQ(__archive_write_output(h.w(), data.data() + at, n), ARCHIVE_OK) << archive_error_string(h.a);
        at += n;
    }
    ASSERT_EQ(at, data.size());
    ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK) << archive_error_string(h.a);
    EXPECT_EQ(archive_position_compressed(h.a), static_cast<std::int64_t>(out->bytes.size()));
    if (uncompressed != nullptr) *uncompressed = archive_position_uncompressed(h.a);
}

TEST(WriteCompressors, PeersDecodeEverySizeAtLevelsOneAndNine) {
    const std::size_t sizes[] = {0, 10240, 12345, 700000};
    std::string missing;
    for (const auto &c : compressors) {
        if (!test_kit::peer_available(c.tool)) {
            missing += std::string(" ") + c.tool;
            continue;
        }
        for (const char *options : {"compression-level=1", "compression-level=9"}) {
            if (!c.has_levels && options[18] == '9') continue;
            for (std::size_t size : sizes) {
                SCOPED_TRACE(std::string(c.name) + " " + options + " " + std::to_string(size));
                const std::string data = sample(size);
                memory_client out;
                run_settings run;
                if (c.has_levels) run.options = options;
                if (size > 20000) run.pieces = {1, 9999, 10240, size - 20240};
                std::int64_t uncompressed = 0;
                compress_to_memory(c, data, run, &out, &uncompressed);
                EXPECT_EQ(uncompressed, static_cast<std::int64_t>(size));
                std::string decoded;
                EXPECT_EQ(decode(c.decoder, out.bytes, &decoded), 0);
                EXPECT_TRUE(decoded == data) << "decoded " << decoded.size() << " bytes";
            }
        }
    }
    if (!missing.empty()) GTEST_SKIP() << "missing peers:" << missing;
}

// Threaded compressors: the tools check and decode what each thread count writes, and the stream
// depends on the level (and block size) alone, never on how many threads made it. The pieces
// written straddle gzip's 128 KiB blocks and the 32 KiB each is primed with.
TEST(WriteCompressors, ThreadCountsGiveStreamsThePeersAcceptAndTheSameBytes) {
    struct threaded {
        const compressor &c;
        const char *check;
        std::size_t stamped;  // leading bytes that hold the time of writing
    };
    const threaded cases[] = {
        {compressors[0], "gzip -t", 10},
        {compressors[2], "xz -t", 0},
        {compressors[5], "zstd -q -t", 0},
    };
    // Many xz and zstd blocks (1 MiB each with threads), so that workers share the stream.
    const std::string data = sample(7u << 20, 11);
    for (const auto &t : cases) {
        if (!test_kit::peer_available(t.c.tool)) {
            ADD_FAILURE() << t.c.tool << " is not installed";
            continue;
        }
        std::string parallel;  // what two threads wrote
        for (const char *options : {"compression-level=1,threads=1", "compression-level=1,threads=2",
                                    "compression-level=1,threads=8", "compression-level=1,threads=0"}) {
            SCOPED_TRACE(std::string(t.c.name) + " " + options);
            memory_client out;
            run_settings run;
            run.options = options;
            run.pieces = {1, 65535, 3u << 20, data.size() - (3u << 20) - 65536};
            compress_to_memory(t.c, data, run, &out);
            std::string ignored;
            EXPECT_EQ(decode(t.check, out.bytes, &ignored), 0);
            std::string decoded;
            EXPECT_EQ(decode(t.c.decoder, out.bytes, &decoded), 0);
            EXPECT_TRUE(decoded == data) << "decoded " << decoded.size() << " bytes";
            if (std::string_view(options).ends_with("threads=1")) continue;
            const std::string stream = out.bytes.substr(t.stamped);
            if (parallel.empty()) parallel = stream;
            else EXPECT_TRUE(stream == parallel) << "the stream changed with the thread count";
        }
    }
}

// Parallel gzip at the edges of its 128 KiB blocks: nothing, a block exactly, one byte more.
TEST(WriteCompressors, ParallelGzipBlockEdgesDecode) {
    if (!test_kit::peer_available("gzip")) GTEST_SKIP() << "gzip is not installed";
    for (std::size_t size : {0u, 1u, 131072u, 131073u, 262144u, 300000u}) {
        SCOPED_TRACE(size);
        const std::string data = sample(size, 3);
        memory_client out;
        run_settings run;
        run.options = "threads=3";
        compress_to_memory(compressors[0], data, run, &out);
        std::string decoded;
        EXPECT_EQ(decode("gzip -dc", out.bytes, &decoded), 0);
        EXPECT_TRUE(decoded == data) << "decoded " << decoded.size() << " bytes";
    }
}

TEST(WriteCompressors, ThreadAndLevelOptionsTakeNumbersOnly) {
    struct option_case {
        int (*select)(struct archive *);
        const char *options;
        int status;
    };
    const option_case cases[] = {
        {archive_write_set_compression_zstd, "compression-level=19", ARCHIVE_OK},
        {archive_write_set_compression_zstd, "compression-level=25", ARCHIVE_OK},  // brought down to 19
        {archive_write_set_compression_zstd, "threads=4", ARCHIVE_OK},
        {archive_write_set_compression_zstd, "threads=4x", ARCHIVE_WARN},
        {archive_write_set_compression_zstd, "threads=", ARCHIVE_WARN},
        {archive_write_set_compression_zstd, "compression-level=-1", ARCHIVE_WARN},
        {archive_write_set_compression_xz, "threads=0", ARCHIVE_OK},
        {archive_write_set_compression_xz, "threads=many", ARCHIVE_WARN},
        {archive_write_set_compression_xz, "compression-level=12", ARCHIVE_WARN},  // xz's levels are one digit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        handle h;
        ASSERT_EQ(c.select(h.a), ARCHIVE_OK);
        EXPECT_EQ(archive_write_set_compressor_options(h.a, c.options), c.status);
    }
}

// Every block but the last is whole; the last follows bytes_in_last_block.
TEST(WriteCompressors, OutputComesInWholeBlocksWithTheLastPaddedByItsRule) {
    const std::string data = sample(300000, 7);
    struct rule {
        int bytes_in_last_block;
        std::size_t unit;  // the last write's length is a multiple of this
    };
    for (const auto &c : compressors) {
        for (const rule r : {rule{1, 1}, rule{512, 512}, rule{0, 10240}}) {
            SCOPED_TRACE(std::string(c.name) + " last block rule " + std::to_string(r.bytes_in_last_block));
            memory_client out;
            run_settings run;
            run.bytes_in_last_block = r.bytes_in_last_block;
            compress_to_memory(c, data, run, &out);
            ASSERT_GE(out.write_sizes.size(), 2U);
            for (std::size_t i = 0; i + 1 < out.write_sizes.size(); ++i)
                ASSERT_EQ(out.write_sizes[i], 10240U) << "write " << i;
            EXPECT_EQ(out.write_sizes.back() % r.unit, 0U);
            EXPECT_LE(out.write_sizes.back(), 10240U);
        }
    }
}

// A client whose write number `fail_at` (counting from 1) fails; every call after that one is
// a fault of the compressor.
struct failing_client {
    int fail_at = 1;
    int calls = 0;
    int calls_after_failure = 0;
};

ssize_t failing_write(struct archive *a, void *data, const void *, std::size_t length) {
    auto *c = static_cast<failing_client *>(data);
    if (++c->calls > c->fail_at) ++c->calls_after_failure;
    if (c->calls < c->fail_at) return static_cast<ssize_t>(length);
    archive_set_error(a, ENOSPC, "Write error");
    return -1;
}

// A failed write is final: whatever the compressor still holds or is given later goes nowhere,
// the writes after it fail, and close reports the archive as lost.
TEST(WriteCompressors, AFailedClientWriteIsFinal) {
    struct selection {
        const char *name;
        int (*select)(struct archive *);
    };
    std::vector<selection> all = {{"none", archive_write_set_compression_none}};
    for (const auto &c : compressors) all.push_back({c.name, c.select});
    all.push_back({"program", [](struct archive *a) { return archive_write_set_compression_program(a, "cat"); }});
    const std::string data = sample(300000, 23);
    for (const auto &sel : all) {
        for (int fail_at : {1, 2}) {
            for (int block : {1024, 10240}) {
                SCOPED_TRACE(std::string(sel.name) + " fails at write " + std::to_string(fail_at) + ", block " +
                             std::to_string(block));
                handle h;
                failing_client client;
                client.fail_at = fail_at;
                ASSERT_EQ(sel.select(h.a), ARCHIVE_OK);
                ASSERT_EQ(archive_write_set_bytes_per_block(h.a, block), ARCHIVE_OK);
                ASSERT_EQ(archive_write_open(h.a, &client, nullptr, failing_write, nullptr), ARCHIVE_OK);
                int first_failure = -1;
                for (std::size_t at = 0; at < data.size(); at += 5000) {
                    const int r = __archive_write_output(h.w(), data.data() + at, 5000);
                    if (r != ARCHIVE_OK && first_failure < 0) first_failure = static_cast<int>(at);
                    if (first_failure >= 0) {
                        EXPECT_EQ(r, ARCHIVE_FATAL) << "at " << at;
                    }
                }
                // A compressor still holding all its output meets the failure at close.
                EXPECT_EQ(archive_write_close(h.a), ARCHIVE_FATAL);
                EXPECT_EQ(client.calls, fail_at);
                EXPECT_EQ(client.calls_after_failure, 0);
            }
        }
    }
}

// The later writes of a failed archive say why they fail, without running two messages together.
TEST(WriteCompressors, WritesAfterAFailureCarryOneMessage) {
    handle h;
    failing_client client;
    ASSERT_EQ(archive_write_set_compression_gzip(h.a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_bytes_per_block(h.a, 1024), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open(h.a, &client, nullptr, failing_write, nullptr), ARCHIVE_OK);
    const std::string data = sample(100000, 29);
    ASSERT_EQ(__archive_write_output(h.w(), data.data(), data.size()), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(h.a), "Write error");
    archive_clear_error(h.a);
    ASSERT_EQ(__archive_write_output(h.w(), data.data(), data.size()), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(h.a), "Archive output failed earlier");
    EXPECT_EQ(client.calls, 1);
}

// A device (no runs: each write is a record) gets whole blocks; a client that keeps no record
// boundaries gets the stream ending at its last byte, which is what the decoders accept.
TEST(WriteCompressors, OnlyDevicesGetTheLastCompressedBlockPadded) {
    const std::string data = sample(54321, 3);
    for (const auto &c : compressors) {
        for (int runs : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (runs ? " stream" : " device"));
            handle h;
            memory_client out;
            ASSERT_EQ(c.select(h.a), ARCHIVE_OK);
            archive_write_set_bytes_in_last_block(h.a, 10240);
            h.w()->output_takes_runs = runs;
            ASSERT_EQ(archive_write_open(h.a, &out, nullptr, memory_write, nullptr), ARCHIVE_OK);
            ASSERT_EQ(__archive_write_output(h.w(), data.data(), data.size()), ARCHIVE_OK);
            ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
            if (runs) {
                EXPECT_NE(out.bytes.size() % 10240, 0U);
                if (test_kit::peer_available(c.tool)) {
                    // Decoders that warn about trailing zeros exit non-zero for them.
                    std::string decoded;
                    EXPECT_EQ(decode(c.decoder, out.bytes, &decoded), 0);
                    EXPECT_TRUE(decoded == data);
                }
            } else {
                EXPECT_EQ(out.bytes.size() % 10240, 0U);
            }
        }
    }
}

// Files and pipes keep no record boundaries: both end where the compressed stream does.
TEST(WriteCompressors, FilesAndPipesEndWithTheStream) {
    test_kit::scratch_dir dir("kestrum-write");
    const std::string data = sample(54321, 3);
    for (const auto &c : compressors) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/" + c.name;
        {
            handle h;
            ASSERT_EQ(c.select(h.a), ARCHIVE_OK);
            ASSERT_EQ(archive_write_open_filename(h.a, path.c_str()), ARCHIVE_OK);
            ASSERT_EQ(__archive_write_output(h.w(), data.data(), data.size()), ARCHIVE_OK);
            ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        }
        const std::string file = test_kit::slurp(path);
        ASSERT_NE(file.size() % 10240, 0U);
        std::string decoded;
        if (test_kit::peer_available(c.tool)) {
            EXPECT_EQ(decode(c.decoder, file, &decoded), 0);
            EXPECT_TRUE(decoded == data);
        }

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::string piped;
        std::thread reader([&] {
            char buf[8192];
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof buf)) > 0) piped.append(buf, static_cast<std::size_t>(n));
        });
        int opened, written, closed;
        {
            handle h;
            c.select(h.a);
            opened = archive_write_open_fd(h.a, fds[1]);
            written = __archive_write_output(h.w(), data.data(), data.size());
            closed = archive_write_close(h.a);
        }
        close(fds[1]);
        reader.join();
        close(fds[0]);
        EXPECT_EQ(opened, ARCHIVE_OK);
        EXPECT_EQ(written, ARCHIVE_OK);
        EXPECT_EQ(closed, ARCHIVE_OK);
        ASSERT_EQ(piped.size(), file.size());
        std::string stream = piped;
        if (std::string(c.name) == "gzip") stream.replace(4, 4, file.substr(4, 4));  // the time may differ
        EXPECT_TRUE(stream == file);
    }
}

TEST(WriteCompressors, GzipFramesOneMemberWithTimeCrcAndLength) {
    const std::string data = sample(30000, 5);
    memory_client out;
    const std::uint32_t before = static_cast<std::uint32_t>(time(nullptr));
    compress_to_memory(compressors[0], data, {}, &out);
    const std::uint32_t after = static_cast<std::uint32_t>(time(nullptr));
    const auto *p = reinterpret_cast<const unsigned char *>(out.bytes.data());
    ASSERT_GE(out.bytes.size(), 18U);
    EXPECT_EQ(p[0], 0x1f);
    EXPECT_EQ(p[1], 0x8b);
    EXPECT_EQ(p[2], 8);
    EXPECT_EQ(p[3], 0);
    EXPECT_GE(archive_le32dec(p + 4), before);
    EXPECT_LE(archive_le32dec(p + 4), after);
    EXPECT_EQ(p[8], 0);
    EXPECT_EQ(p[9], 3);
    const unsigned char *trailer = p + out.bytes.size() - 8;
    EXPECT_EQ(archive_le32dec(trailer),
              crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
    EXPECT_EQ(archive_le32dec(trailer + 4), data.size());
}

// The trailer may straddle a block: its first bytes end one block, the rest start the next.
TEST(WriteCompressors, GzipTrailerAcrossABlockEdge) {
    REQUIRE_PEER("gzip");
    for (int block = 10; block <= 40; ++block) {
        SCOPED_TRACE(block);
        const std::string data = sample(200, 9);
        memory_client out;
        run_settings run;
        run.bytes_per_block = block;
        compress_to_memory(compressors[0], data, run, &out);
        std::string decoded;
        EXPECT_EQ(decode("gzip -dc", out.bytes, &decoded), 0);
        EXPECT_TRUE(decoded == data);
    }
}

// ustar and cpio ask for the uncompressed stream to end on a block boundary.
TEST(WriteCompressors, PadUncompressedFillsTheLastUncompressedBlock) {
    for (const auto &c : compressors) {
        if (!test_kit::peer_available(c.tool)) continue;
        SCOPED_TRACE(c.name);
        handle h;
        memory_client out;
        ASSERT_EQ(c.select(h.a), ARCHIVE_OK);
        h.w()->pad_uncompressed = 1;
        archive_write_set_bytes_in_last_block(h.a, 1);
        ASSERT_EQ(archive_write_open(h.a, &out, nullptr, memory_write, nullptr), ARCHIVE_OK);
        const std::string data = sample(1500);
        ASSERT_EQ(__archive_write_output(h.w(), data.data(), data.size()), ARCHIVE_OK);
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        EXPECT_EQ(archive_position_uncompressed(h.a), 1500);
        std::string decoded;
        EXPECT_EQ(decode(c.decoder, out.bytes, &decoded), 0);
        EXPECT_TRUE(decoded.substr(0, 10240) == data + std::string(10240 - 1500, '\0'));
        EXPECT_EQ(decoded.size(), 10240U);
    }
}

TEST(WriteCompressors, LevelOptionsAreMappedPerCompressor) {
    struct level_case {
        const char *why;
        int compressor;  // index into compressors
        const char *options;
        std::size_t offset;  // where the stream header shows the level
        std::string want;
    };
    const level_case cases[] = {
        {"bzip2 default", 1, nullptr, 0, "BZh9"},
        {"bzip2 zero becomes one", 1, "compression-level=0", 0, "BZh1"},
        {"bzip2 five", 1, "compression-level=5", 0, "BZh5"},
        // The lzma header's dictionary size reveals the preset: 8 MiB for 6, 1 MiB for 1.
        {"lzma default", 3, nullptr, 1, std::string("\x00\x00\x80\x00", 4)},
        {"lzma nine becomes six", 3, "compression-level=9", 1, std::string("\x00\x00\x80\x00", 4)},
        {"lzma one", 3, "compression-level=1", 1, std::string("\x00\x00\x10\x00", 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        memory_client out;
        run_settings run;
        run.options = c.options;
        compress_to_memory(compressors[c.compressor], sample(1000), run, &out);
        EXPECT_EQ(out.bytes.substr(c.offset, c.want.size()), c.want);
    }
    // gzip's header does not tell the level; the output size does.
    std::size_t gzip_size[2];
    for (int i : {0, 1}) {
        memory_client out;
        run_settings run;
        run.options = i == 0 ? "compression-level=1" : "compression-level=9";
        compress_to_memory(compressors[0], sample(200000, 3), run, &out);
        gzip_size[i] = out.bytes.size();
    }
    EXPECT_GT(gzip_size[0], gzip_size[1]);
}

TEST(WriteCompressors, TooSmallBlocksAreRefusedAtOpen) {
    struct case_ {
        int (*select)(struct archive *);
        int bytes_per_block;
        const char *message;
    };
    const case_ cases[] = {
        {archive_write_set_compression_gzip, 9, "GZip compressor requires a minimum 10 byte block size"},
        {archive_write_set_compression_compress, 3, "Can't write Compress header as single block"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        handle h;
        memory_client out;
        ASSERT_EQ(c.select(h.a), ARCHIVE_OK);
        archive_write_set_bytes_per_block(h.a, c.bytes_per_block);
        EXPECT_EQ(archive_write_open(h.a, &out, nullptr, memory_write, nullptr), ARCHIVE_FATAL);
        EXPECT_EQ(archive_errno(h.a), EINVAL);
        EXPECT_STREQ(archive_error_string(h.a), c.message);
        EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        EXPECT_TRUE(out.bytes.empty());
    }
}

// With blocking off, bzip2 and xz still work and their output is not padded.
TEST(WriteCompressors, NoBlockingStillCompresses) {
    const std::string data = sample(200000, 11);
    for (int i : {1, 2, 3}) {
        const compressor &c = compressors[i];
        if (!test_kit::peer_available(c.tool)) continue;
        SCOPED_TRACE(c.name);
        memory_client out;
        run_settings run;
        run.bytes_per_block = 0;
        run.bytes_in_last_block = 0;
        compress_to_memory(c, data, run, &out);
        std::string decoded;
        EXPECT_EQ(decode(c.decoder, out.bytes, &decoded), 0);
        EXPECT_TRUE(decoded == data);
    }
}

// ---- compress ----

// Nine-bit codes packed least-significant bit first after the 3-byte header.
std::string pack9(const std::vector<unsigned> &codes) {
    std::string out = "\x1f\x9d\x90";
    unsigned long bits = 0;
    int count = 0;
    for (unsigned code : codes) {
        bits |= static_cast<unsigned long>(code) << count;
        count += 9;
        while (count >= 8) {
            out.push_back(static_cast<char>(bits & 0xff));
            bits >>= 8;
            count -= 8;
        }
    }
    if (count > 0) out.push_back(static_cast<char>(bits & 0xff));
    return out;
}

TEST(WriteCompress, KnownCodesForARepeatedPair) {
    memory_client out;
    compress_to_memory(compressors[4], "abababab", {}, &out);
    EXPECT_EQ(out.bytes, pack9({97, 98, 257, 259, 98}));
}

// An empty archive is the bare header, which decodes to nothing (not to one zero byte).
TEST(WriteCompress, NoInputGivesTheBareHeader) {
    memory_client out;
    compress_to_memory(compressors[4], "", {}, &out);
    EXPECT_EQ(out.bytes, "\x1f\x9d\x90");
}

// Enough varied input to fill the 16-bit dictionary, widen the codes through every width and
// force clears when the ratio falls; small output blocks cut the stream everywhere.
TEST(WriteCompress, LongMixedInputDecodesThroughEveryWidthAndClear) {
    REQUIRE_PEER("compress");
    std::string data = sample(1500000, 13);
    std::uint32_t x = 99;
    for (int i = 0; i < 400000; ++i) {  // incompressible stretch: the ratio stops improving
        x = x * 1664525U + 1013904223U;
        data.push_back(static_cast<char>(x >> 24));
    }
    data += sample(300000, 17);
    for (int block : {10240, 7}) {
        SCOPED_TRACE(block);
        memory_client out;
        run_settings run;
        run.bytes_per_block = block;
        compress_to_memory(compressors[4], data, run, &out);
        std::string decoded;
        EXPECT_EQ(decode("compress -dc", out.bytes, &decoded), 0);
        EXPECT_TRUE(decoded == data) << decoded.size() << " of " << data.size();
    }
}

// ---- program ----

TEST(WriteProgram, OutputOfTheCommandGoesToTheClientUnpadded) {
    REQUIRE_PEER("gzip");
    const std::string data = sample(2000000, 21);
    handle h;
    memory_client out;
    ASSERT_EQ(archive_write_set_compression_program(h.a, "gzip -c"), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open(h.a, &out, nullptr, memory_write, nullptr), ARCHIVE_OK);
    EXPECT_EQ(archive_compression(h.a), ARCHIVE_COMPRESSION_PROGRAM);
    EXPECT_STREQ(archive_compression_name(h.a), "Program: gzip -c");
    for (std::size_t at = 0; at < data.size(); at += 100000)
        ASSERT_EQ(__archive_write_output(h.w(), data.data() + at, 100000), ARCHIVE_OK);
    ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK) << archive_error_string(h.a);
    EXPECT_STREQ(archive_compression_name(h.a), "Program: gzip -c") << "the name outlives the close";
    EXPECT_EQ(archive_position_uncompressed(h.a), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(archive_position_compressed(h.a), static_cast<std::int64_t>(out.bytes.size()));
    std::string decoded;
    EXPECT_EQ(decode("gzip -dc", out.bytes, &decoded), 0);
    EXPECT_TRUE(decoded == data);
}

// A command that fails must never leave the caller believing the archive was written.
TEST(WriteProgram, FailingCommandsFailTheClose) {
    struct case_ {
        const char *command;
        std::size_t bytes;
    };
    const case_ cases[] = {
        {"exit 1", 0},                     // exits before reading anything
        {"false", 1000000},                // its input is gone while we still write
        {"cat >/dev/null; exit 3", 50000}, // reads everything, then fails
        {"kill -9 $$", 1000},              // killed by a signal
        {"no-such-program-kestrum", 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        handle h;
        memory_client out;
        ASSERT_EQ(archive_write_set_compression_program(h.a, c.command), ARCHIVE_OK);
        ASSERT_EQ(archive_write_open(h.a, &out, nullptr, memory_write, nullptr), ARCHIVE_OK);
        const std::string data = sample(c.bytes);
        int written = ARCHIVE_OK;
        if (!data.empty()) written = __archive_write_output(h.w(), data.data(), data.size());
        if (written != ARCHIVE_OK) {
            EXPECT_STREQ(archive_error_string(h.a), "Can't write to filter");
        }
        archive_clear_error(h.a);
        EXPECT_EQ(archive_write_close(h.a), ARCHIVE_FATAL);
        EXPECT_EQ(archive_errno(h.a), EIO);
        EXPECT_STREQ(archive_error_string(h.a), "Filter exited with failure.");
    }
}

}  // namespace
