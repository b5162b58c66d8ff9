// Small shared helpers for library units: non-throwing allocation, descriptor ownership and the
// one text-number parser.
#ifndef KESTRUM_SUPPORT_H_INCLUDED
#define KESTRUM_SUPPORT_H_INCLUDED

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace kestrum {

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

struct digit_rule {
    int base = 10;                   // 8, 10 or 16
    bool skip_leading_blanks = true; // spaces and tabs before the first digit
    bool allow_sign = false;         // a leading '-' or '+' after the blanks
};

// Parses digits until the first byte that is not a digit of the base (or the end of the field).
// No digit reads as zero; a value beyond the range saturates at the largest (or smallest) int64.
constexpr std::int64_t parse_digits(std::span<const unsigned char> field, digit_rule rule) noexcept {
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
    for (; i < field.size(); ++i) {
        const unsigned char c = field[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        if (digit >= rule.base) break;
        if (overflow) continue;
        const auto base = static_cast<std::uint64_t>(rule.base);
        if (value > (cap - static_cast<std::uint64_t>(digit)) / base) overflow = true;
        else value = value * base + static_cast<std::uint64_t>(digit);
    }
    if (overflow) value = cap;
    if (negative) return value == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

inline std::int64_t parse_digits(std::string_view text, digit_rule rule) noexcept {
    return parse_digits(std::span<const unsigned char>(
                            reinterpret_cast<const unsigned char *>(text.data()), text.size()),
                        rule);
}

}  // namespace kestrum

#endif
