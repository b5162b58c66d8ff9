// The one text-number parser, the non-throwing allocation helper and the descriptor owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "kestrum_support.h"

using namespace std::string_view_literals;

namespace {

constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();

struct digits_case {
    std::string_view field;
    kestrum::digit_rule rule;
    std::int64_t want;
};
constexpr digits_case digits_cases[] = {
    {"0000644\0"sv, {.base = 8}, 0644},
    {"   644 "sv, {.base = 8}, 0644},  // blanks before the digits are padding
    {"\t12"sv, {.base = 10}, 12},
    {"644 9"sv, {.base = 8}, 0644},    // stops at the first non-digit
    {"78"sv, {.base = 8}, 7},          // 8 is no octal digit
    {"x"sv, {.base = 10}, 0},          // no digit reads as zero
    {""sv, {.base = 10}, 0},
    {" 12"sv, {.base = 10, .skip_leading_blanks = false}, 0},
    {"-12"sv, {.base = 10}, 0},        // a sign is a non-digit unless allowed
    {"-12"sv, {.base = 10, .allow_sign = true}, -12},
    {"+12"sv, {.base = 10, .allow_sign = true}, 12},
    {"fF"sv, {.base = 16}, 255},
    {"9223372036854775807"sv, {.base = 10}, int64_max},
    {"9223372036854775808"sv, {.base = 10}, int64_max},  // saturates
    {"777777777777777777777777"sv, {.base = 8}, int64_max},
    {"-9223372036854775808"sv, {.base = 10, .allow_sign = true}, int64_min},
    {"-99999999999999999999"sv, {.base = 10, .allow_sign = true}, int64_min},
    // Around the length below which no range check is needed: the longest such field of each
    // base, and one digit more.
    {"ffffffffffffffff"sv, {.base = 16}, int64_max},
    {"fffffffffffffff"sv, {.base = 16}, 0xfffffffffffffff},
    {"7fffffffffffffff"sv, {.base = 16}, int64_max},
    {"999999999999999999"sv, {.base = 10}, 999999999999999999},
    {"-999999999999999999"sv, {.base = 10, .allow_sign = true}, -999999999999999999},
    {"77777777777777777777"sv, {.base = 8}, 077777777777777777777},
    {"1777777777777777777777"sv, {.base = 8}, int64_max},
    {"2000000000000000000000"sv, {.base = 8}, int64_max},
    // Eight digits at a time: a stop inside, at and after a group, either case, high bytes.
    {"0000001A"sv, {.base = 16}, 0x1a},
    {"DEADbeef12"sv, {.base = 16}, 0xdeadbeef12},
    {"1234567\xb7"sv, {.base = 8}, 01234567},   // '7' with the high bit set is no digit
    {"12345670:"sv, {.base = 10}, 12345670},
    {"@ABCDEFG"sv, {.base = 16}, 0},
    {"9abcdefgab"sv, {.base = 16}, 0x9abcdef},
    {"00000000000000000017"sv, {.base = 8}, 017},
};

TEST(parse_digits, Table) {
    for (const auto &c : digits_cases)
        EXPECT_EQ(kestrum::parse_digits(c.field, c.rule), c.want) << '"' << c.field << '"';
}

TEST(count_digits, StopsAtTheFirstNonDigit) {
    struct count_case {
        std::string_view field;
        int base;
        std::size_t want;
    };
    constexpr count_case cases[] = {
        {""sv, 16, 0},          {"0123456789abcdefABCDEF"sv, 16, 22}, {"01234567012345678"sv, 8, 16},
        {"0123456789"sv, 8, 8}, {"1234 "sv, 10, 4},                   {"0000000G"sv, 16, 7},
        {"\xb0"sv, 16, 0},
    };
    for (const auto &c : cases) {
        const std::span<const unsigned char> field(reinterpret_cast<const unsigned char *>(c.field.data()),
                                                   c.field.size());
        EXPECT_EQ(kestrum::count_digits(field, c.base), c.want) << '"' << c.field << '"';
    }
}

TEST(parse_digits, UsableAtCompileTime) {
    constexpr unsigned char field[] = {'1', '7', ' '};
    static_assert(kestrum::parse_digits(std::span<const unsigned char>(field), {.base = 8}) == 017);
}

TEST(make_nothrow, ConstructsWithArguments) {
    struct pair {
        int a, b;
        pair(int x, int y) : a(x), b(y) {}
    };
    auto p = kestrum::make_nothrow<pair>(3, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->a + p->b, 7);
}

bool is_open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Every way an owner lets go of a descriptor closes it exactly once, or hands it over.
TEST(owned_fd, ClosesOnceOnEveryWayOut) {
    int raw = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        kestrum::owned_fd fd(raw);
        EXPECT_TRUE(fd.is_open());
        EXPECT_EQ(fd.dir_or_cwd(), raw);
    }
    EXPECT_FALSE(is_open_fd(raw)) << "closed when the owner goes";

    kestrum::owned_fd a(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    raw = a.get();
    a.reset(raw);  // taking the same descriptor again must not close it
    EXPECT_TRUE(is_open_fd(raw));
    kestrum::owned_fd b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(a.dir_or_cwd(), AT_FDCWD);
    EXPECT_EQ(b.get(), raw);
    b.reset(-1);
    EXPECT_FALSE(is_open_fd(raw)) << "closed when replaced";

    kestrum::owned_fd c(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    raw = c.release();
    EXPECT_FALSE(c.is_open());
    EXPECT_TRUE(is_open_fd(raw)) << "handed over, not closed";
    kestrum::owned_fd d;
    d = kestrum::owned_fd(raw);
    EXPECT_EQ(d.get(), raw);
}

// A process pinned to one processor must not start a worker for every processor of the machine.
TEST(OnlineProcessors, CountsOnlyTheProcessorsThisThreadMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(kestrum::online_processors(), CPU_COUNT(&saved));
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(kestrum::online_processors(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
