// Number-to-text and the texts that stand in for a missing message or name.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "archive.h"
#include "archive_entry.h"
#include "report_text.h"

namespace {

TEST(I64toa, SignedDecimal) {
    const std::pair<std::int64_t, const char *> cases[] = {
        {0, "0"},
        {7, "7"},
        {-42, "-42"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto &[n, want] : cases) EXPECT_STREQ(fenn_i64toa(n), want);
}

TEST(ReportText, NeverNull) {
    struct archive *a = archive_read_new();
    ASSERT_NE(a, nullptr);
    EXPECT_NE(fenn_error_text(a), nullptr);
    archive_set_error(a, 0, "Damaged %s", "header");
    EXPECT_STREQ(fenn_error_text(a), "Damaged header");
    archive_read_finish(a);

    struct archive_entry *e = archive_entry_new();
    EXPECT_STREQ(fenn_entry_name(e), "");
    archive_entry_copy_pathname(e, "a/b");
    EXPECT_STREQ(fenn_entry_name(e), "a/b");
    archive_entry_free(e);
}

}  // namespace

namespace {

TEST(ReportText, SystemErrorNumberOnlyWhenItsTextHelps) {
    const std::pair<int, int> cases[] = {
        {ENOENT, ENOENT},
        {0, 0},
        {ARCHIVE_ERRNO_MISC, 0},         // the library's own number has no text
        {ARCHIVE_ERRNO_FILE_FORMAT, 0},  // "Invalid or incomplete multibyte ..." would mislead
    };
    struct archive *a = archive_read_new();
    ASSERT_NE(a, nullptr);
    for (const auto &[set, want] : cases) {
        archive_set_error(a, set, "x");
        EXPECT_EQ(fenn_system_errno(a), want) << set;
    }
    archive_read_finish(a);
}

}  // namespace
