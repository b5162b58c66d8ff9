// The columns of the long listing line: sizes and device numbers, the recent/old date forms at
// their edge, and the link announcements.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "archive_entry.h"
#include "listing.h"

namespace {

struct entry_deleter {
    void operator()(archive_entry *e) const noexcept { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

class LongFields : public ::testing::Test {
protected:
    // Dates come out in local time, so the zone is pinned to UTC; tzset makes the C library pick
    // up the changed variable before the first conversion.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

constexpr std::time_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
// 182.5 days of 86400 seconds, half of a 365-day year. The odd half day is why the edge cases
// below read 10:13 and not 22:13.
constexpr std::time_t half_year = 15768000;

TEST_F(LongFields, SizeOrDeviceNumbers) {
    struct size_case {
        unsigned type;
        std::int64_t size;
        const char *want;
    };
    const size_case cases[] = {
        {AE_IFREG, 0, "0"},
        {AE_IFREG, 1234567890123, "1234567890123"},
        {AE_IFDIR, 4096, "4096"},
        {AE_IFCHR, 99, "4,64"},  // devices show their numbers, not a size
        {AE_IFBLK, 0, "4,64"},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.want);
        entry_ptr e(archive_entry_new());
        archive_entry_set_filetype(e.get(), c.type);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_size(e.get(), c.size);
        // Regular files and directories get device numbers too, so the cases prove that the file
        // type picks the column's content: 99 is ignored for the character device, 4,64 for the
        // plain file.
        archive_entry_set_rdevmajor(e.get(), 4);
        archive_entry_set_rdevminor(e.get(), 64);
        archive_entry_set_nlink(e.get(), 3);
        const fenn_long_fields f = fenn_long_fields_of(e.get(), now, half_year);
        EXPECT_STREQ(f.size, c.want);
        EXPECT_EQ(f.nlink, 3u);
        EXPECT_EQ(std::string(f.mode), archive_entry_strmode(e.get()));
    }
}

TEST_F(LongFields, RecentDatesShowTheTimeOfDay) {
    struct date_case {
        std::time_t mtime;
        std::time_t recent;
        const char *want;
    };
    // The wanted strings are 12 characters wide in both forms: the year takes a second space in
    // front to fill the five places of the time.
    const date_case cases[] = {
        {now, half_year, "Nov 14 22:13"},
        {now - half_year, half_year, "May 16 10:13"},      // the edge still counts as recent
        {now - half_year - 1, half_year, "May 16  2023"},  // one second past it shows the year
        {now + half_year, half_year, "May 15 10:13"},      // the future works the same way
        {now + half_year + 1, half_year, "May 15  2024"},
        {now - 15724800, 15724800, "May 16 22:13"},        // a narrower window moves the edge
        {now - 15724801, 15724800, "May 16  2023"},
        {0, half_year, "Jan  1  1970"},
    };
    for (const date_case &c : cases) {
        SCOPED_TRACE(c.want);
        entry_ptr e(archive_entry_new());
        archive_entry_set_mtime(e.get(), c.mtime, 0);
        EXPECT_STREQ(fenn_long_fields_of(e.get(), now, c.recent).date, c.want);
    }
}

TEST_F(LongFields, LinkAnnouncements) {
    entry_ptr plain(archive_entry_new());
    fenn_long_fields f = fenn_long_fields_of(plain.get(), now, half_year);
    // Without a link both fields are empty strings; a null pointer would fail this comparison.
    EXPECT_STREQ(f.link_text, "");
    EXPECT_STREQ(f.link_target, "");

    entry_ptr hard(archive_entry_new());
    // No file type is set here, so the announcement must come from the hard link name alone.
    archive_entry_copy_hardlink(hard.get(), "a/target");
    f = fenn_long_fields_of(hard.get(), now, half_year);
    EXPECT_EQ(std::string(f.link_text) + f.link_target, " link to a/target");

    entry_ptr sym(archive_entry_new());
    archive_entry_set_filetype(sym.get(), AE_IFLNK);
    archive_entry_copy_symlink(sym.get(), "../up");
    f = fenn_long_fields_of(sym.get(), now, half_year);
    EXPECT_EQ(std::string(f.link_text) + f.link_target, " -> ../up");
}

// One fixed time keeps the recent/old edge in the same place for the whole listing, however long
// it runs.
TEST(ListingNow, TakenOnceForTheRun) {
    const std::time_t first = fenn_listing_now();
    EXPECT_GT(first, 0);
    EXPECT_EQ(fenn_listing_now(), first);
}

}  // namespace
