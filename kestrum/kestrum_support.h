// Small shared helpers for library units: non-throwing allocation, descriptor ownership, the one
// text-number parser and its writing partner.
#ifndef KESTRUM_SUPPORT_H_INCLUDED
#define KESTRUM_SUPPORT_H_INCLUDED

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "archive_entry.h"

struct archive;

namespace kestrum {

// Room in a write handle's output for the next data bytes of the current entry, for a caller
// that would otherwise read them into a buffer of its own and copy them in: it reads into the
// room and hands the bytes read, from the room's start, to archive_write_data, which counts them
// as any data (the entry's size, its padding, the positions) without copying them.  At most
// `wanted` bytes.  Empty when the format or the compression changes data on the way, or the
// output has failed; the caller then writes from its own buffer as ever.  The room is good until
// the next call on the handle; what is placed in it beyond what the entry takes is never written.
std::span<unsigned char> write_data_space(struct archive *, std::size_t wanted) noexcept;

// Library code must never throw across the C interface: lack of memory comes back as null.
template <class T, class... Args>
std::unique_ptr<T> make_nothrow(Args &&...args) noexcept {
    return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

// Owners for malloc'd memory (client blocks, copy buffers, copied texts): lack of memory is a
// null, never a throw.
struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using malloc_buffer = std::unique_ptr<char[], free_deleter>;
using malloc_text = std::unique_ptr<char, free_deleter>;
// An entry the unit made for itself (a clone, a header's extra entry) and must free on every path.
struct entry_deleter {
    void operator()(archive_entry *e) const noexcept { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;
}  // namespace kestrum
// Makes `dest` a copy of `src` as archive_entry_clone would, in dest's own buffers: a writer
// that keeps one scratch entry for the headers it rewrites allocates nothing per entry.
archive_entry *__archive_entry_copy(archive_entry *dest, archive_entry *src) noexcept;
namespace kestrum {
inline malloc_buffer make_malloc_buffer(std::size_t size) noexcept {
    return malloc_buffer(static_cast<char *>(std::malloc(size != 0 ? size : 1)));
}
// A buffer that the kernel fills from the page cache: page-aligned, since a large malloc'd
// buffer starts a few bytes past a page and the kernel's copy into it then runs several times
// slower.  Freed with free() like the others.
inline malloc_buffer make_io_buffer(std::size_t size) noexcept {
    constexpr std::size_t page = 4096;
    if (size > SIZE_MAX - page) return nullptr;
    const std::size_t rounded = size == 0 ? page : (size + page - 1) / page * page;
    return malloc_buffer(static_cast<char *>(std::aligned_alloc(page, rounded)));
}

// Owns one open descriptor (or none, -1), closing it when replaced or gone: no exit path of
// its user closes it by hand, and none forgets to.
class owned_fd {
public:
    owned_fd() noexcept = default;
    explicit owned_fd(int fd) noexcept : fd_(fd) {}
    owned_fd(owned_fd &&other) noexcept : fd_(other.release()) {}
    owned_fd &operator=(owned_fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    ~owned_fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    // For the *at() calls: the directory held, or the current one when none is.
    int dir_or_cwd() const noexcept { return fd_ >= 0 ? fd_ : AT_FDCWD; }
    // Hands the descriptor over; the owner then holds none.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what is held and takes `fd` (a failed open's -1 leaves it holding none).
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0 && fd_ != fd) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The value of a digit in any base up to 16 (either case), or -1 for a byte that is no digit.
// One look-up per byte: header checks and number fields test every byte of every header.
inline constexpr std::array<signed char, 256> digit_values = [] {
    std::array<signed char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        t[static_cast<std::size_t>(c)] = static_cast<signed char>(v);
    }
    return t;
}();
constexpr int digit_value(unsigned char c) noexcept { return digit_values[c]; }
static_assert(digit_value('7') == 7 && digit_value('F') == 15 && digit_value('f') == 15 && digit_value('g') == -1);

// Eight bytes of a field at a time: header fields are mostly runs of digits, and every header
// of an archive of small members is checked and parsed whole.
namespace digit_chunk {
constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;

// The bytes in memory order, the first one lowest.
inline std::uint64_t load(const unsigned char *p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The high bit of each byte of `v7` (bytes below 0x80) that lies in [lo, hi].
constexpr std::uint64_t in_range(std::uint64_t v7, unsigned char lo, unsigned char hi) noexcept {
    const std::uint64_t at_least_lo = v7 + (0x80U - lo) * ones;  // no byte carries into the next
    const std::uint64_t above_hi = v7 + (0x7fU - hi) * ones;
    return at_least_lo & ~above_hi & highs;
}

// How many bytes at the start of the chunk are digits of the base (8, 10 or 16).
constexpr unsigned leading_digits(std::uint64_t v, int base) noexcept {
    const std::uint64_t v7 = v & ~highs;
    std::uint64_t digits = in_range(v7, '0', base == 8 ? '7' : '9');
    if (base == 16) digits |= in_range(v7 | 0x20 * ones, 'a', 'f');  // either case
    digits &= ~v;                                                    // no byte of 0x80 and up
    const std::uint64_t non_digits = ~digits & highs;
    return non_digits == 0 ? 8 : static_cast<unsigned>(std::countr_zero(non_digits)) / 8;
}

// The value of the first `count` bytes (1 to 8), all digits of the base.
constexpr std::uint64_t value(std::uint64_t v, unsigned count, int base) noexcept {
    std::uint64_t d = v & (0x0f * ones);
    if (base == 16) d += ((v >> 6) & ones) * 9;  // 'A'-'F' and 'a'-'f' have 0x40 set
    d <<= 8 * (8 - count);                       // the digits not taken fall off the top
    const auto b = static_cast<std::uint64_t>(base);
    d = (d & 0x00ff00ff00ff00ffULL) * b + ((d >> 8) & 0x00ff00ff00ff00ffULL);
    d = (d & 0x0000ffff0000ffffULL) * (b * b) + ((d >> 16) & 0x0000ffff0000ffffULL);
    return (d & 0xffffffffULL) * (b * b * b * b) + (d >> 32);
}

constexpr std::uint64_t power(int base, unsigned count) noexcept {
    std::uint64_t p = 1;
    for (unsigned i = 0; i < count; ++i) p *= static_cast<std::uint64_t>(base);
    return p;
}
}  // namespace digit_chunk

// How many bytes at the start of `field` are digits of the base (8, 10 or 16; either case).
inline std::size_t count_digits(std::span<const unsigned char> field, int base) noexcept {
    std::size_t i = 0;
    for (; field.size() - i >= 8; i += 8) {
        const unsigned n = digit_chunk::leading_digits(digit_chunk::load(field.data() + i), base);
        if (n < 8) return i + n;
    }
    for (; i < field.size(); ++i) {
        const int digit = digit_value(field[i]);
        if (digit < 0 || digit >= base) break;
    }
    return i;
}

struct digit_rule {
    int base = 10;                   // 8, 10 or 16
    bool skip_leading_blanks = true; // spaces and tabs before the first digit
    bool allow_sign = false;         // a leading '-' or '+' after the blanks
};

struct scanned_digits {
    std::int64_t value;
    std::size_t end;  // index of the first byte not taken: after the blanks, sign and digits
};

// Parses digits until the first byte that is not a digit of the base (or the end of the field).
// No digit reads as zero; a value beyond the range saturates at the largest (or smallest) int64.
// `end` lets a caller hold the rest of the field to its own rule (tar allows only padding there).
constexpr scanned_digits scan_digits(std::span<const unsigned char> field, digit_rule rule) noexcept {
    std::size_t i = 0;
    if (rule.skip_leading_blanks)
        while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
    bool negative = false;
    if (rule.allow_sign && i < field.size() && (field[i] == '-' || field[i] == '+')) {
        negative = field[i] == '-';
        ++i;
    }
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t cap = negative ? limit + 1 : limit;
    std::uint64_t value = 0;
    bool overflow = false;
    const auto base = static_cast<std::uint64_t>(rule.base);
    // Divided once, not per digit: every header field of every entry comes through here.
    const std::uint64_t most_before_last = cap / base, last_digit_limit = cap % base;
    // Fields too short to reach the limit (8 hex digits, 11 octal ones) need no range check.
    const std::size_t safe_digits = rule.base <= 8 ? 20 : rule.base <= 10 ? 18 : 15;
    if (field.size() - i <= safe_digits) {
        if (!std::is_constant_evaluated()) {
            while (field.size() - i >= 8) {
                const std::uint64_t chunk = digit_chunk::load(field.data() + i);
                const unsigned n = digit_chunk::leading_digits(chunk, rule.base);
                if (n > 0)
                    value = value * digit_chunk::power(rule.base, n) + digit_chunk::value(chunk, n, rule.base);
                i += n;
                if (n < 8) return {negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value), i};
            }
        }
        for (; i < field.size(); ++i) {
            const int digit = digit_value(field[i]);
            if (digit < 0 || digit >= rule.base) break;
            value = value * base + static_cast<std::uint64_t>(digit);
        }
        return {negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value), i};
    }
    for (; i < field.size(); ++i) {
        const unsigned char c = field[i];
        const int digit = digit_value(c);
        if (digit < 0 || digit >= rule.base) break;
        if (overflow) continue;
        const auto d = static_cast<std::uint64_t>(digit);
        if (value > most_before_last || (value == most_before_last && d > last_digit_limit)) overflow = true;
        else value = value * base + d;
    }
    if (overflow) value = cap;
    if (negative) return {value == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(value), i};
    return {static_cast<std::int64_t>(value), i};
}

constexpr std::int64_t parse_digits(std::span<const unsigned char> field, digit_rule rule) noexcept {
    return scan_digits(field, rule).value;
}

inline std::int64_t parse_digits(std::string_view text, digit_rule rule) noexcept {
    return parse_digits(std::span<const unsigned char>(
                            reinterpret_cast<const unsigned char *>(text.data()), text.size()),
                        rule);
}

// How the digits of a number sit in a fixed-width text field.
enum class digit_align : unsigned char {
    right_zero_filled,  // "000644": tar, cpio, zip's text fields
    right_space_filled, // "   644"
    left_space_filled,  // "644   ": ar
};

struct digit_layout {
    int base = 8;  // 8, 10 or 16
    digit_align align = digit_align::right_zero_filled;
    // A byte the field ends with after the digits (a NUL or a space), or -1 for none: with one,
    // the digits get one byte less.
    int terminator = -1;
    bool upper_case = false;  // hex digits A-F rather than a-f
};

// A C text the entry may not have, as a view; a missing one is empty.
constexpr std::string_view text_or_empty(const char *p) noexcept { return p != nullptr ? std::string_view(p) : std::string_view(); }

// Zeros (or padding bytes) that bring `size` bytes up to a multiple of `alignment` (1: none).
constexpr std::int64_t padding_to(std::int64_t size, std::int64_t alignment) noexcept {
    return (alignment - size % alignment) % alignment;
}
static_assert(padding_to(0, 512) == 0 && padding_to(1, 512) == 511 && padding_to(3, 4) == 1 &&
              padding_to(5, 2) == 1 && padding_to(7, 1) == 0);

// How many digits the value takes in the base (at least one: zero is "0").
constexpr std::size_t count_digits(std::uint64_t value, int base) noexcept {
    std::size_t n = 1;
    for (const auto b = static_cast<std::uint64_t>(base); value >= b; value /= b) ++n;
    return n;
}

// Writes the value into the whole field as the layout says.  False, with the field untouched,
// when the digits do not fit: a writer then reports the value as too large (or tries another
// form), but never stores a number that would read back as something else.
constexpr bool format_digits(std::span<unsigned char> out, std::uint64_t value, digit_layout layout) noexcept {
    const std::size_t room = layout.terminator >= 0 ? (out.empty() ? 0 : out.size() - 1) : out.size();
    const std::size_t digits = count_digits(value, layout.base);
    if (digits > room || layout.base < 2 || layout.base > 16) return false;
    const char *alphabet = layout.upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    const std::size_t first = layout.align == digit_align::left_space_filled ? 0 : room - digits;
    const unsigned char pad = layout.align == digit_align::right_zero_filled ? '0' : ' ';
    for (std::size_t i = 0; i < room; ++i) out[i] = pad;
    const auto base = static_cast<std::uint64_t>(layout.base);
    for (std::size_t i = first + digits; i-- > first; value /= base)
        out[i] = static_cast<unsigned char>(alphabet[value % base]);
    if (layout.terminator >= 0) out[room] = static_cast<unsigned char>(layout.terminator);
    return true;
}

inline bool format_digits(std::span<char> out, std::uint64_t value, digit_layout layout) noexcept {
    return format_digits(std::span<unsigned char>(reinterpret_cast<unsigned char *>(out.data()), out.size()),
                         value, layout);
}

// ---- dates ----

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12).
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Broken-down UTC time (year counted from 1900, month 1-12), as ISO9660 and xar record it, to
// seconds, carrying fields that are out of range; `gmt_offset` in 15-minute units is applied only
// when it is plausible.
constexpr std::int64_t utc_seconds(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                   std::int64_t minute, std::int64_t second, int gmt_offset) noexcept {
    if (gmt_offset >= -47 && gmt_offset <= 51) {
        hour -= gmt_offset / 4;
        minute -= (gmt_offset % 4) * 15;
    }
    std::int64_t mon0 = month - 1;
    year += mon0 >= 0 ? mon0 / 12 : (mon0 - 11) / 12;
    mon0 = ((mon0 % 12) + 12) % 12;
    const std::int64_t days = days_from_civil(1900 + year, mon0 + 1, 1) + (day - 1);
    return days * 86400 + hour * 3600 + minute * 60 + second;
}
static_assert(days_from_civil(1970, 1, 1) == 0 && days_from_civil(2000, 3, 1) == 11017);
static_assert(utc_seconds(120, 1, 1, 0, 0, 0, 0) == 1577836800);

// Processors this process may run on, at least one: what "threads=0" and the front ends'
// defaults count on. A process pinned to a few processors (taskset, a container's cpuset) gains
// nothing from workers beyond them, only their memory.
inline int online_processors() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int n = CPU_COUNT(&allowed);
        if (n >= 1) return n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(n);
}

}  // namespace kestrum

#endif
