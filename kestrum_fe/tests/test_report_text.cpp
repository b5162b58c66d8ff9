// Number-to-text, the texts that stand in for a missing message or name, and the system's reason
// that follows a library message.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <limits>
#include <utility>

#include "archive.h"
#include "archive_entry.h"
#include "fe_test_support.h"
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

// Only a system error number has a text worth adding: the library's own codes (one of which is
// the number for "invalid argument", another the one for "illegal byte sequence") do not.
TEST(ReportText, ReasonFollowsOnlySystemErrorNumbers) {
    struct archive *a = archive_read_new();
    ASSERT_NE(a, nullptr);
    const std::pair<int, int> cases[] = {
        {0, 0},
        {ARCHIVE_ERRNO_MISC, 0},
        {ARCHIVE_ERRNO_FILE_FORMAT, 0},
        {ARCHIVE_ERRNO_PROGRAMMER, 0},
        {ERANGE, 0},
        {ENOENT, ENOENT},
        {ENOSPC, ENOSPC},
        {EACCES, EACCES},
    };
    for (const auto &[number, want] : cases) {
        archive_clear_error(a);
        archive_set_error(a, number, "Can't create '%s'", "h\n");
        EXPECT_EQ(fenn_system_errno(a), want) << number;
    }

    stderr_capture err;
    archive_clear_error(a);
    archive_set_error(a, EACCES, "Can't create '%s'", "h\n");
    fenn_print_error(stderr, a);
    archive_clear_error(a);
    archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Damaged tar archive");
    fenn_print_error(stderr, a);
    EXPECT_EQ(err.text(), ": Can't create 'h\\n': Permission denied: Damaged tar archive");
    archive_read_finish(a);
}

}  // namespace
