#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "getdate.h"

namespace {

std::time_t utc(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

class GetDate : public ::testing::Test {
protected:
    void use_zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    void SetUp() override {
        const char *old = std::getenv("TZ");
        had_tz_ = old != nullptr;
        if (had_tz_) old_tz_ = old;
        use_zone("UTC");
    }
    void TearDown() override {
        if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_tz_ = false;
    std::string old_tz_;
};

struct date_case {
    std::string_view text;
    std::time_t want;
};

constexpr std::time_t rejected = -1;

// A Wednesday.
const std::time_t now = utc(2010, 3, 17, 12, 34, 56);

TEST_F(GetDate, AbsoluteDatesTimesAndZones) {
    const std::time_t mar15 = utc(2010, 3, 15);
    const date_case cases[] = {
        {"2010-03-15", mar15},
        {"3/15/2010", mar15},
        {"2010/3/15", mar15},      // first number too large for a month: year first
        {"15-mar-2010", mar15},
        {"2010-mar-15", mar15},    // first number too large for a day: year first
        {"March 15, 2010", mar15},
        {"15 mar 2010", mar15},
        {"20100315", mar15},
        {"10-03-15", mar15},       // two-digit years below 69 are 20xx
        {"3/15/99", utc(1999, 3, 15)},
        {"Mar 15", mar15},         // missing year from now
        {"15 March", mar15},
        {"3/15", mar15},
        {"jan 1, 2011", utc(2011, 1, 1)},
        {"JANU 1, 2011", utc(2011, 1, 1)},
        {"1 (comment) jan 2011", utc(2011, 1, 1)},
        {"1 (a (nested) one) jan 2011", utc(2011, 1, 1)},
        {"1 jan 2011 (never closed", utc(2011, 1, 1)},
        {"2010-03-15 14:00", utc(2010, 3, 15, 14)},
        {"", utc(2010, 3, 17)},    // today's midnight
        {"14:30", utc(2010, 3, 17, 14, 30)},
        {"1430", utc(2010, 3, 17, 14, 30)},
        {"14:30:15", utc(2010, 3, 17, 14, 30, 15)},
        {"9", utc(2010, 3, 17, 9)},
        {"2pm", utc(2010, 3, 17, 14)},
        {"2 p.m.", utc(2010, 3, 17, 14)},
        {"12am", utc(2010, 3, 17, 0)},
        {"12pm", utc(2010, 3, 17, 12)},
        {"10:30pm", utc(2010, 3, 17, 22, 30)},
        {"14:00 2011", utc(2011, 3, 17, 14)},  // a number after a time is the year
        {"10:00 EST", utc(2010, 3, 17, 15)},
        {"10:00 edt", utc(2010, 3, 17, 14)},
        {"10:00 EST dst", utc(2010, 3, 17, 14)},
        {"10:00 +0200", utc(2010, 3, 17, 8)},
        {"10:00 -0130", utc(2010, 3, 17, 11, 30)},
        {"10:00 utc", utc(2010, 3, 17, 10)},
        {"10:00 ist", utc(2010, 3, 17, 4, 30)},
        {"10:00 a", utc(2010, 3, 17, 11)},     // military letters
        {"10:00 z", utc(2010, 3, 17, 10)},
        {"10:00 jst", utc(2010, 3, 17, 1)},
        // The zone's own date supplies the defaults: 12:34 UTC is already the 18th at +12.
        {"10:00 nzt", utc(2010, 3, 17, 22)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_date(now, std::string(c.text).c_str()), c.want) << '"' << c.text << '"';
}

TEST_F(GetDate, RelativeUnitsAndWeekdays) {
    const date_case cases[] = {
        {"3 days ago", now - 3 * 86400},
        {"-3 days", now - 3 * 86400},
        {"+3 days", now + 3 * 86400},
        {"3days", now + 3 * 86400},
        {"1 day 2 hours ago", now - 86400 - 7200},  // "ago" turns the whole sum
        {"yesterday", now - 86400},
        {"now", now},
        {"today", now},
        {"fortnight", now + 14 * 86400},
        {"90 min", now + 90 * 60},
        {"last week", now - 7 * 86400},
        {"tomorrow 10:00", utc(2010, 3, 18, 10)},
        {"yesterday 10:30pm EST", utc(2010, 3, 17, 3, 30)},
        {"2 months", utc(2010, 5, 17, 12, 34, 56)},
        {"1 year ago", utc(2009, 3, 17, 12, 34, 56)},
        {"2010-01-15 1 month", utc(2010, 2, 15)},
        {"tuesday", utc(2010, 3, 23)},             // the coming one
        {"Tues", utc(2010, 3, 23)},
        {"wednesday", utc(2010, 3, 17)},           // today is one
        {"last tuesday", utc(2010, 3, 16)},
        {"next tuesday", utc(2010, 3, 30)},
        {"thursday 10:00", utc(2010, 3, 18, 10)},
        {"tuesday, 10:00", utc(2010, 3, 23, 10)},  // the comma after a day name is passed over
        {"2 tuesday", utc(2010, 3, 30)},           // an ordinal counts weeks from the coming one
        {"third tuesday", utc(2010, 4, 6)},
        {"1970-01-01 -1 second", 0},  // one second before the epoch must not read as failure
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_date(now, std::string(c.text).c_str()), c.want) << '"' << c.text << '"';
}

TEST_F(GetDate, RejectsWhatItCannotRead) {
    const std::string_view cases[] = {
        "12:00 13:00",                 // two times
        "mar 15 mar 16",               // two dates
        "10:00 EST PST",               // two zones
        "tuesday wednesday",
        "2040-01-01",                  // beyond the supported years
        "1969-12-31",
        "1970-01-01 01:00 +0200",      // before the epoch
        "2010-02-30",
        "2010-13-01",
        "25:00",
        "10:60",
        "ja 1",                        // too short for january
        "jan",                         // a month needs its day
        "dst",
        "10000",                       // neither a date nor a time
        "garbage",
        "2010-01-31 1 month",          // there is no 31 February
        "99999999999999999999 seconds",
        "5\xc3\xa9",
    };
    for (auto text : cases)
        EXPECT_EQ(get_date(now, std::string(text).c_str()), rejected) << '"' << text << '"';
}

TEST_F(GetDate, TokenLimit) {
    std::string text;
    for (int i = 0; i < 250; ++i) text += "now ";
    EXPECT_EQ(get_date(now, text.c_str()), now);
    text += "now";
    EXPECT_EQ(get_date(now, text.c_str()), rejected);
}

TEST_F(GetDate, FollowsLocalDaylightRules) {
    use_zone("EST5EDT,M3.2.0,M11.1.0");  // daylight time from 14 March 2010
    const date_case cases[] = {
        {"2010-01-01", utc(2010, 1, 1, 5)},
        {"2010-07-01", utc(2010, 7, 1, 4)},
        {"2010-03-15 14:00", utc(2010, 3, 15, 18)},
        {"", utc(2010, 3, 17, 4)},
        {"10:00 EST", utc(2010, 3, 17, 15)},  // a named zone overrides the local rules
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_date(now, std::string(c.text).c_str()), c.want) << '"' << c.text << '"';

    // Stepping over the change keeps the wall-clock time.
    const std::time_t before = utc(2010, 3, 1, 17);  // noon EST
    EXPECT_EQ(get_date(before, "1 month"), utc(2010, 4, 1, 16));  // noon EDT
    const std::time_t friday = utc(2010, 3, 12, 17);
    EXPECT_EQ(get_date(friday, "tuesday"), utc(2010, 3, 16, 4));  // midnight EDT
}

}  // namespace
