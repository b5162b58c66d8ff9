// A hand-written recogniser for free-form dates: a tokenizer over a keyword table, phrase
// matchers applied left to right, then a conversion that fills the unspecified fields from
// the current date.
#include "getdate.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "kestrum_support.h"

namespace {
using std::int64_t;

// Punctuation tokens are their own character code (1..255); words get codes above that.
enum : int {
    tEND = 0,
    tAGO = 256,
    tDAY,
    tDAYZONE,
    tAMPM,
    tMONTH,
    tMONTH_UNIT,
    tSEC_UNIT,
    tUNUMBER,
    tZONE,
    tDST,
};

struct token {
    int kind;
    int64_t value;
};

constexpr int max_tokens = 250;
constexpr std::size_t max_word = 63;
// Larger numbers mean nothing in any field; refusing them keeps every sum below in range.
constexpr int64_t max_number = 1'000'000'000'000;

constexpr int64_t HOUR = 3600;
constexpr int64_t DAY = 24 * HOUR;

struct time_word {
    std::string_view name;
    int kind;
    int64_t value;
    std::size_t min;  // fewest letters that select the word; 0: all of them
};

// Searched in this order; the first entry the word abbreviates wins. Zone values are seconds
// west of UTC.
constexpr time_word TimeWords[] = {
    {"am", tAMPM, 0, 0},
    {"pm", tAMPM, 1, 0},

    {"january", tMONTH, 1, 3},
    {"february", tMONTH, 2, 3},
    {"march", tMONTH, 3, 3},
    {"april", tMONTH, 4, 3},
    {"may", tMONTH, 5, 3},
    {"june", tMONTH, 6, 3},
    {"july", tMONTH, 7, 3},
    {"august", tMONTH, 8, 3},
    {"september", tMONTH, 9, 3},
    {"october", tMONTH, 10, 3},
    {"november", tMONTH, 11, 3},
    {"december", tMONTH, 12, 3},

    {"sunday", tDAY, 0, 2},
    {"monday", tDAY, 1, 3},  // "mo" could be a month too
    {"tuesday", tDAY, 2, 2},
    {"wednesday", tDAY, 3, 3},
    {"thursday", tDAY, 4, 2},
    {"friday", tDAY, 5, 2},
    {"saturday", tDAY, 6, 2},

    {"gmt", tZONE, 0, 0},
    {"ut", tZONE, 0, 0},
    {"utc", tZONE, 0, 0},
    {"wet", tZONE, 0, 0},
    {"bst", tDAYZONE, 0, 0},
    {"wat", tZONE, 1 * HOUR, 0},
    {"at", tZONE, 2 * HOUR, 0},
    {"nft", tZONE, 3 * HOUR + 1800, 0},
    {"nst", tZONE, 3 * HOUR + 1800, 0},
    {"ndt", tDAYZONE, 3 * HOUR + 1800, 0},
    {"ast", tZONE, 4 * HOUR, 0},
    {"adt", tDAYZONE, 4 * HOUR, 0},
    {"est", tZONE, 5 * HOUR, 0},
    {"edt", tDAYZONE, 5 * HOUR, 0},
    {"cst", tZONE, 6 * HOUR, 0},
    {"cdt", tDAYZONE, 6 * HOUR, 0},
    {"mst", tZONE, 7 * HOUR, 0},
    {"mdt", tDAYZONE, 7 * HOUR, 0},
    {"pst", tZONE, 8 * HOUR, 0},
    {"pdt", tDAYZONE, 8 * HOUR, 0},
    {"yst", tZONE, 9 * HOUR, 0},
    {"ydt", tDAYZONE, 9 * HOUR, 0},
    {"hst", tZONE, 10 * HOUR, 0},
    {"hdt", tDAYZONE, 10 * HOUR, 0},
    {"cat", tZONE, 10 * HOUR, 0},
    {"ahst", tZONE, 10 * HOUR, 0},
    {"nt", tZONE, 11 * HOUR, 0},
    {"idlw", tZONE, 12 * HOUR, 0},
    {"cet", tZONE, -1 * HOUR, 0},
    {"met", tZONE, -1 * HOUR, 0},
    {"mewt", tZONE, -1 * HOUR, 0},
    {"mest", tDAYZONE, -1 * HOUR, 0},
    {"swt", tZONE, -1 * HOUR, 0},
    {"sst", tDAYZONE, -1 * HOUR, 0},
    {"fwt", tZONE, -1 * HOUR, 0},
    {"fst", tDAYZONE, -1 * HOUR, 0},
    {"eet", tZONE, -2 * HOUR, 0},
    {"bt", tZONE, -3 * HOUR, 0},
    {"it", tZONE, -3 * HOUR - 1800, 0},
    {"zp4", tZONE, -4 * HOUR, 0},
    {"zp5", tZONE, -5 * HOUR, 0},
    {"ist", tZONE, -5 * HOUR - 1800, 0},
    {"zp6", tZONE, -6 * HOUR, 0},
    {"wast", tZONE, -7 * HOUR, 0},
    {"wadt", tDAYZONE, -7 * HOUR, 0},
    {"jt", tZONE, -7 * HOUR - 1800, 0},
    {"cct", tZONE, -8 * HOUR, 0},
    {"jst", tZONE, -9 * HOUR, 0},
    {"cast", tZONE, -9 * HOUR - 1800, 0},
    {"cadt", tDAYZONE, -9 * HOUR - 1800, 0},
    {"east", tZONE, -10 * HOUR, 0},
    {"eadt", tDAYZONE, -10 * HOUR, 0},
    {"gst", tZONE, -10 * HOUR, 0},
    {"nzt", tZONE, -12 * HOUR, 0},
    {"nzst", tZONE, -12 * HOUR, 0},
    {"nzdt", tDAYZONE, -12 * HOUR, 0},
    {"idle", tZONE, -12 * HOUR, 0},

    {"dst", tDST, 0, 0},

    {"years", tMONTH_UNIT, 12, 4},
    {"months", tMONTH_UNIT, 1, 5},  // "mon" is monday
    {"fortnights", tSEC_UNIT, 14 * DAY, 9},
    {"weeks", tSEC_UNIT, 7 * DAY, 4},
    {"days", tSEC_UNIT, DAY, 3},
    {"hours", tSEC_UNIT, HOUR, 4},
    {"minutes", tSEC_UNIT, 60, 3},
    {"seconds", tSEC_UNIT, 1, 3},

    {"tomorrow", tSEC_UNIT, DAY, 0},
    {"yesterday", tSEC_UNIT, -DAY, 0},
    {"today", tSEC_UNIT, 0, 0},
    {"now", tSEC_UNIT, 0, 0},
    {"last", tUNUMBER, -1, 0},
    {"this", tSEC_UNIT, 0, 0},
    {"next", tUNUMBER, 2, 0},
    {"first", tUNUMBER, 1, 0},
    {"1st", tUNUMBER, 1, 0},
    {"2nd", tUNUMBER, 2, 0},
    {"third", tUNUMBER, 3, 0},
    {"3rd", tUNUMBER, 3, 0},
    {"fourth", tUNUMBER, 4, 0},
    {"4th", tUNUMBER, 4, 0},
    {"fifth", tUNUMBER, 5, 0},
    {"5th", tUNUMBER, 5, 0},
    {"sixth", tUNUMBER, 6, 0},
    {"seventh", tUNUMBER, 7, 0},
    {"eighth", tUNUMBER, 8, 0},
    {"ninth", tUNUMBER, 9, 0},
    {"tenth", tUNUMBER, 10, 0},
    {"eleventh", tUNUMBER, 11, 0},
    {"twelfth", tUNUMBER, 12, 0},
    {"ago", tAGO, 1, 0},

    // Military single-letter zones; "j" is local time and has no entry.
    {"a", tZONE, 1 * HOUR, 0},
    {"b", tZONE, 2 * HOUR, 0},
    {"c", tZONE, 3 * HOUR, 0},
    {"d", tZONE, 4 * HOUR, 0},
    {"e", tZONE, 5 * HOUR, 0},
    {"f", tZONE, 6 * HOUR, 0},
    {"g", tZONE, 7 * HOUR, 0},
    {"h", tZONE, 8 * HOUR, 0},
    {"i", tZONE, 9 * HOUR, 0},
    {"k", tZONE, 10 * HOUR, 0},
    {"l", tZONE, 11 * HOUR, 0},
    {"m", tZONE, 12 * HOUR, 0},
    {"n", tZONE, -1 * HOUR, 0},
    {"o", tZONE, -2 * HOUR, 0},
    {"p", tZONE, -3 * HOUR, 0},
    {"q", tZONE, -4 * HOUR, 0},
    {"r", tZONE, -5 * HOUR, 0},
    {"s", tZONE, -6 * HOUR, 0},
    {"t", tZONE, -7 * HOUR, 0},
    {"u", tZONE, -8 * HOUR, 0},
    {"v", tZONE, -9 * HOUR, 0},
    {"w", tZONE, -10 * HOUR, 0},
    {"x", tZONE, -11 * HOUR, 0},
    {"y", tZONE, -12 * HOUR, 0},
    {"z", tZONE, 0, 0},
};

// The C character classes follow the locale; dates are ASCII whatever the locale says.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const time_word *lookup(std::string_view word) {
    for (const time_word &w : TimeWords) {
        const std::size_t need = w.min == 0 ? w.name.size() : w.min;
        if (word.size() >= need && w.name.starts_with(word)) return &w;
    }
    return nullptr;
}

// One token from *s, advancing it; false when the number is too large to mean anything.
bool nexttoken(const char *&s, token &tok) {
    for (;;) {
        while (is_space(*s)) ++s;
        if (*s != '(') break;
        int depth = 0;
        do {
            if (*s == '(') ++depth;
            else if (*s == ')') --depth;
            else if (*s == '\0') {  // an open comment swallows the rest of the text
                tok = {tEND, 0};
                return true;
            }
            ++s;
        } while (depth > 0);
    }
    if (*s == '\0') {
        tok = {tEND, 0};
        return true;
    }
    char word[max_word];
    std::size_t len = 0;
    const char *after = s;
    for (; is_alpha(*after) || is_digit(*after) || *after == '.'; ++after)
        if (*after != '.' && len < max_word) word[len++] = to_lower(*after);
    if (len > 0) {
        if (const time_word *w = lookup(std::string_view(word, len))) {
            s = after;
            tok = {w->kind, w->value};
            return true;
        }
    }
    if (is_digit(*s)) {
        int64_t n = 0;
        for (; is_digit(*s); ++s) {
            n = n * 10 + (*s - '0');
            if (n > max_number) return false;
        }
        tok = {tUNUMBER, n};
        return true;
    }
    tok = {static_cast<unsigned char>(*s), 0};
    ++s;
    return true;
}

struct gdstate {
    const token *t;  // the current token; the list always ends with tEND
    int HaveYear = 0, HaveMonth = 0, HaveDay = 0, HaveWeekDay = 0, HaveTime = 0, HaveZone = 0,
        HaveRel = 0;
    int64_t Timezone = 0;  // seconds west of UTC
    int64_t Day = 0, Hour = 0, Minutes = 0, Month = 0, Seconds = 0, Year = 0;
    int DSTmode = 2;       // 0: daylight time in force, 1: standard time, 2: ask the local rules
    int64_t DayOrdinal = 0, DayNumber = 0;
    int64_t RelMonth = 0, RelSeconds = 0;

    bool is(int i, int kind) const { return t[i].kind == kind; }
    bool seq(std::initializer_list<int> kinds) const {
        int i = 0;
        for (int k : kinds)
            if (!is(i++, k)) return false;  // stops at the first mismatch, never past tEND
        return true;
    }
    int64_t v(int i) const { return t[i].value; }
};

bool add_to(int64_t &acc, int64_t more) { return !__builtin_add_overflow(acc, more, &acc); }
bool add_product(int64_t &acc, int64_t n, int64_t unit) {
    int64_t product;
    return !__builtin_mul_overflow(n, unit, &product) && add_to(acc, product);
}

bool timephrase(gdstate &g) {
    if (g.seq({tUNUMBER, ':', tUNUMBER, ':', tUNUMBER})) {
        g.Hour = g.v(0);
        g.Minutes = g.v(2);
        g.Seconds = g.v(4);
        g.t += 5;
    } else if (g.seq({tUNUMBER, ':', tUNUMBER})) {
        g.Hour = g.v(0);
        g.Minutes = g.v(2);
        g.Seconds = 0;
        g.t += 3;
    } else if (g.seq({tUNUMBER, tAMPM})) {
        g.Hour = g.v(0);
        g.Minutes = 0;
        g.Seconds = 0;
        g.t += 1;  // the am/pm is read below
    } else {
        return false;
    }
    ++g.HaveTime;
    if (g.is(0, tAMPM)) {
        if (g.Hour == 12) g.Hour = 0;
        if (g.v(0) == 1) g.Hour += 12;
        g.t += 1;
    }
    if ((g.is(0, '+') || g.is(0, '-')) && g.is(1, tUNUMBER)) {
        // A numeric offset is hhmm east of UTC for "+".
        const int64_t offset = g.v(1) / 100 * HOUR + g.v(1) % 100 * 60;
        g.Timezone = g.is(0, '+') ? -offset : offset;
        g.DSTmode = 1;
        ++g.HaveZone;
        g.t += 2;
    }
    return true;
}

bool zonephrase(gdstate &g) {
    if (g.seq({tZONE, tDST})) {
        g.Timezone = g.v(0);
        g.DSTmode = 0;
        g.t += 2;
    } else if (g.is(0, tDAYZONE)) {
        g.Timezone = g.v(0);
        g.DSTmode = 0;
        g.t += 1;
    } else if (g.is(0, tZONE)) {
        g.Timezone = g.v(0);
        g.DSTmode = 1;
        g.t += 1;
    } else {
        return false;
    }
    ++g.HaveZone;
    return true;
}

void set_date(gdstate &g, int64_t year, int64_t month, int64_t day) {
    g.Year = year;
    g.Month = month;
    g.Day = day;
    ++g.HaveYear;
    ++g.HaveMonth;
    ++g.HaveDay;
}

void set_month_day(gdstate &g, int64_t month, int64_t day) {
    g.Month = month;
    g.Day = day;
    ++g.HaveMonth;
    ++g.HaveDay;
}

bool datephrase(gdstate &g) {
    if (g.seq({tUNUMBER, '/', tUNUMBER, '/', tUNUMBER})) {
        if (g.v(0) < 13) set_date(g, g.v(4), g.v(0), g.v(2));  // month/day/year
        else set_date(g, g.v(0), g.v(2), g.v(4));              // year/month/day
        g.t += 5;
    } else if (g.seq({tUNUMBER, '/', tUNUMBER})) {
        set_month_day(g, g.v(0), g.v(2));
        g.t += 3;
    } else if (g.seq({tUNUMBER, '-', tUNUMBER, '-', tUNUMBER})) {
        set_date(g, g.v(0), g.v(2), g.v(4));
        g.t += 5;
    } else if (g.seq({tUNUMBER, '-', tMONTH, '-', tUNUMBER})) {
        if (g.v(0) < 32) set_date(g, g.v(4), g.v(2), g.v(0));  // 15-mar-2010
        else set_date(g, g.v(0), g.v(2), g.v(4));              // 2010-mar-15
        g.t += 5;
    } else if (g.seq({tMONTH, tUNUMBER, ',', tUNUMBER})) {
        set_date(g, g.v(3), g.v(0), g.v(1));
        g.t += 4;
    } else if (g.seq({tMONTH, tUNUMBER})) {
        set_month_day(g, g.v(0), g.v(1));
        g.t += 2;
    } else if (g.seq({tUNUMBER, tMONTH, tUNUMBER})) {
        set_date(g, g.v(2), g.v(1), g.v(0));
        g.t += 3;
    } else if (g.seq({tUNUMBER, tMONTH})) {
        set_month_day(g, g.v(1), g.v(0));
        g.t += 2;
    } else {
        return false;
    }
    return true;
}

bool dayphrase(gdstate &g) {
    if (g.is(0, tDAY)) {
        g.DayOrdinal = 1;
        g.DayNumber = g.v(0);
        g.t += 1;
        if (g.is(0, ',')) g.t += 1;
    } else if (g.seq({tUNUMBER, tDAY})) {
        g.DayOrdinal = g.v(0);
        g.DayNumber = g.v(1);
        g.t += 2;
    } else {
        return false;
    }
    ++g.HaveWeekDay;
    return true;
}

// 1: matched, 0: not this phrase, -1: the amount overflows.
int relunitphrase(gdstate &g) {
    bool ok;
    if ((g.is(0, '-') || g.is(0, '+')) && g.is(1, tUNUMBER) &&
        (g.is(2, tSEC_UNIT) || g.is(2, tMONTH_UNIT))) {
        const int64_t n = g.is(0, '-') ? -g.v(1) : g.v(1);
        ok = add_product(g.is(2, tSEC_UNIT) ? g.RelSeconds : g.RelMonth, n, g.v(2));
        g.t += 3;
    } else if (g.is(0, tUNUMBER) && (g.is(1, tSEC_UNIT) || g.is(1, tMONTH_UNIT))) {
        ok = add_product(g.is(1, tSEC_UNIT) ? g.RelSeconds : g.RelMonth, g.v(0), g.v(1));
        g.t += 2;
    } else if (g.is(0, tSEC_UNIT) || g.is(0, tMONTH_UNIT)) {
        ok = add_to(g.is(0, tSEC_UNIT) ? g.RelSeconds : g.RelMonth, g.v(0));
        g.t += 1;
    } else {
        return 0;
    }
    ++g.HaveRel;
    if (g.is(0, tAGO)) {  // turns around everything relative so far
        if (g.RelSeconds == INT64_MIN || g.RelMonth == INT64_MIN) return -1;
        g.RelSeconds = -g.RelSeconds;
        g.RelMonth = -g.RelMonth;
        g.t += 1;
    }
    return ok ? 1 : -1;
}

bool numberphrase(gdstate &g) {
    if (!g.is(0, tUNUMBER)) return false;
    const int64_t n = g.v(0);
    if (g.HaveTime && !g.HaveYear && !g.HaveRel) {
        g.Year = n;
        ++g.HaveYear;
    } else if (n > 10000) {
        set_date(g, n / 10000, n / 100 % 100, n % 100);  // yyyymmdd
    } else if (n < 24) {
        g.Hour = n;
        g.Minutes = 0;
        g.Seconds = 0;
        ++g.HaveTime;
    } else if (n / 100 < 24 && n % 100 < 60) {
        g.Hour = n / 100;
        g.Minutes = n % 100;
        g.Seconds = 0;
        ++g.HaveTime;
    } else {
        return false;
    }
    g.t += 1;
    return true;
}

bool phrase(gdstate &g) {
    if (timephrase(g) || zonephrase(g) || datephrase(g) || dayphrase(g)) return true;
    if (const int r = relunitphrase(g); r != 0) return r > 0;
    return numberphrase(g);
}

using kestrum::days_from_civil;

// Seconds from b to a, both broken-down times.
int64_t difftm(const struct tm &a, const struct tm &b) {
    const int64_t days = days_from_civil(a.tm_year + 1900LL, a.tm_mon + 1LL, a.tm_mday) -
                         days_from_civil(b.tm_year + 1900LL, b.tm_mon + 1LL, b.tm_mday);
    return days * DAY + (a.tm_hour - b.tm_hour) * HOUR + (a.tm_min - b.tm_min) * 60 +
           (a.tm_sec - b.tm_sec);
}

bool local_is_dst(int64_t when) {
    const std::time_t t = static_cast<std::time_t>(when);
    struct tm tm;
    return localtime_r(&t, &tm) != nullptr && tm.tm_isdst > 0;
}

int local_hour(int64_t when) {
    const std::time_t t = static_cast<std::time_t>(when);
    struct tm tm;
    return localtime_r(&t, &tm) != nullptr ? tm.tm_hour : 0;
}

// -1 for a field out of range.
int64_t Convert(int64_t Month, int64_t Day, int64_t Year, int64_t Hours, int64_t Minutes,
                int64_t Seconds, int64_t Timezone, int DSTmode) {
    if (Year < 0) return -1;
    if (Year < 69) Year += 2000;
    else if (Year < 100) Year += 1900;
    if (Year < 1970 || Year > 2038 || Month < 1 || Month > 12) return -1;
    const bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
    constexpr int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int64_t last_day = month_days[Month - 1] + (Month == 2 && leap ? 1 : 0);
    if (Day < 1 || Day > last_day || Hours < 0 || Hours > 23 || Minutes < 0 || Minutes > 59 ||
        Seconds < 0 || Seconds > 59)
        return -1;
    int64_t days = 0;
    for (int64_t y = 1970; y < Year; ++y) days += y % 4 == 0 ? 366 : 365;
    for (int64_t m = 1; m < Month; ++m) days += month_days[m - 1] + (m == 2 && leap ? 1 : 0);
    days += Day - 1;
    int64_t julian = days * DAY + Timezone + Hours * HOUR + Minutes * 60 + Seconds;
    if (DSTmode == 0 || (DSTmode == 2 && local_is_dst(julian))) julian -= HOUR;
    return julian;
}

// Keeps the wall-clock hour when the step crosses a change of daylight time.
int64_t DSTcorrect(int64_t start, int64_t future) {
    return (future - start) +
           ((local_hour(start) + 1) % 24 - (local_hour(future) + 1) % 24) * HOUR;
}

// The step to the same day and time `months` later; false when that day does not exist
// (31 January plus a month) or lies outside the supported years.
bool RelativeMonth(int64_t start, int64_t Timezone, int64_t months, int64_t &step) {
    step = 0;
    if (months == 0) return true;
    const std::time_t t = static_cast<std::time_t>(start);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return false;
    int64_t index = 12 * (tm.tm_year + 1900LL) + tm.tm_mon;
    if (!add_to(index, months)) return false;
    const int64_t year = index / 12, month = index % 12 + 1;
    if (year < 1970 || year > 2038) return false;  // Convert would read a short year as 19xx/20xx
    const int64_t target =
        Convert(month, tm.tm_mday, year, tm.tm_hour, tm.tm_min, tm.tm_sec, Timezone, 2);
    if (target < 0) return false;
    step = DSTcorrect(start, target);
    return true;
}

int64_t RelativeDate(int64_t start, int64_t zone, int dstmode, int64_t ordinal, int64_t weekday) {
    const std::time_t t = static_cast<std::time_t>(start - zone);
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr) return 0;
    int64_t target = start + (weekday - tm.tm_wday + 7) % 7 * DAY;
    target += 7 * DAY * (ordinal > 0 ? ordinal - 1 : ordinal);
    return dstmode == 2 ? DSTcorrect(start, target) : target - start;
}
}  // namespace

std::time_t get_date(std::time_t now, const char *text) noexcept {
    struct tm local, gmt;
    if (localtime_r(&now, &local) == nullptr || gmtime_r(&now, &gmt) == nullptr) return -1;
    // The standard offset, whatever the season at `now`.
    const int64_t local_offset = difftm(gmt, local) + (local.tm_isdst > 0 ? HOUR : 0);

    token tokens[max_tokens + 1];
    int count = 0;
    for (const char *s = text;;) {
        if (count > max_tokens) return -1;
        if (!nexttoken(s, tokens[count])) return -1;
        if (tokens[count].kind == tEND) break;
        ++count;
    }

    gdstate g;
    g.t = tokens;
    while (!g.is(0, tEND))
        if (!phrase(g)) return -1;

    struct tm current;
    if (!g.HaveZone) {
        g.Timezone = local_offset;
        g.DSTmode = 2;
        current = local;
    } else {
        const std::time_t shifted = static_cast<std::time_t>(now - g.Timezone);
        if (gmtime_r(&shifted, &current) == nullptr) return -1;
    }
    if (!g.HaveYear) g.Year = current.tm_year + 1900;
    if (!g.HaveMonth) g.Month = current.tm_mon + 1;
    if (!g.HaveDay) g.Day = current.tm_mday;

    if (g.HaveTime > 1 || g.HaveZone > 1 || g.HaveWeekDay > 1 || g.HaveYear > 1 ||
        g.HaveMonth > 1 || g.HaveDay > 1)
        return -1;

    int64_t start;
    if (g.HaveYear || g.HaveMonth || g.HaveDay || g.HaveTime || g.HaveWeekDay) {
        start = Convert(g.Month, g.Day, g.Year, g.Hour, g.Minutes, g.Seconds, g.Timezone,
                        g.DSTmode);
        if (start < 0) return -1;
    } else {
        start = now;
        if (!g.HaveRel) start -= local.tm_hour * HOUR + local.tm_min * 60 + local.tm_sec;
    }

    if (!add_to(start, g.RelSeconds)) return -1;
    int64_t step;
    if (!RelativeMonth(start, g.Timezone, g.RelMonth, step) || !add_to(start, step)) return -1;
    if (g.HaveWeekDay && !g.HaveYear && !g.HaveMonth && !g.HaveDay &&
        !add_to(start, RelativeDate(start, g.Timezone, g.DSTmode, g.DayOrdinal, g.DayNumber)))
        return -1;

    return start == -1 ? 0 : static_cast<std::time_t>(start);
}
