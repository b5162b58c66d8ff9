// Program names from argv[0] and the compressor each command-line letter selects.  The help
// text itself is checked through both programs' command-line tests.

#include <gtest/gtest.h>

#include "archive.h"
#include "help_text.h"

namespace {

TEST(HelpText, ProgramNameIsLastPathElement) {
    EXPECT_STREQ(fenn_program_name("/usr/bin/pumet", "x"), "pumet");
    EXPECT_STREQ(fenn_program_name("bin/my tool", "x"), "my tool");
    EXPECT_STREQ(fenn_program_name("plain", "x"), "plain");
    EXPECT_STREQ(fenn_program_name("dir/", "x"), "");
    EXPECT_STREQ(fenn_program_name(nullptr, "fallback"), "fallback");
}

TEST(HelpText, CompressionLetters) {
    constexpr int lzma_code = 2, zstd_code = 7;
    const struct {
        int letter;
        fenn_compression_setter want;
    } cases[] = {
        {0, archive_write_set_compression_none},
        {'z', archive_write_set_compression_gzip},
        {'j', archive_write_set_compression_bzip2},
        {'y', archive_write_set_compression_bzip2},
        {'J', archive_write_set_compression_xz},
        {'Z', archive_write_set_compression_compress},
        {lzma_code, archive_write_set_compression_lzma},
        {zstd_code, archive_write_set_compression_zstd},
        {'x', nullptr},
        {9, nullptr},  // another program's --lzma code means nothing here
    };
    for (const auto &c : cases) EXPECT_EQ(fenn_compression_for(c.letter, lzma_code, zstd_code), c.want) << c.letter;
}

}  // namespace
