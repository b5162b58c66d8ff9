// Fixed fields of binary headers: where a field lies in a header block and how its bytes
// read as integers.  Integers come from archive_endian.h; nothing here shifts bytes itself.
#ifndef KESTRUM_ARCHIVE_FIELD_H_INCLUDED
#define KESTRUM_ARCHIVE_FIELD_H_INCLUDED

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "archive_endian.h"

namespace kestrum {

// A header layout is a table of these with static_asserts on the total, e.g.
//   constexpr field f_magic{0, 6}, f_size{6, 8};
//   static_assert(f_size.end() == header_size);
struct field {
    std::size_t offset, width;
    constexpr std::size_t end() const noexcept { return offset + width; }
    // The field right after this one, `width` bytes wide: layouts read in order.
    constexpr field next(std::size_t w) const noexcept { return {end(), w}; }
};

// The bytes of a field; the header must hold the whole field.
template <std::size_t N>
constexpr std::span<const unsigned char> field_bytes(std::span<const unsigned char, N> hdr, field f) noexcept {
    return std::span<const unsigned char>(hdr).subspan(f.offset, f.width);
}
template <std::size_t N>
constexpr std::span<unsigned char> field_bytes(std::span<unsigned char, N> hdr, field f) noexcept {
    return std::span<unsigned char>(hdr).subspan(f.offset, f.width);
}

// True when the field holds exactly these bytes (a magic number, a version mark).
constexpr bool field_equals(std::span<const unsigned char> hdr, field f, std::string_view bytes) noexcept {
    const auto b = field_bytes(hdr, f);
    const auto same = [](unsigned char x, char y) { return x == static_cast<unsigned char>(y); };
    return b.size() == bytes.size() && std::equal(b.begin(), b.end(), bytes.begin(), same);
}
// True when the field begins with these bytes; the rest of it may hold anything.
constexpr bool field_begins_with(std::span<const unsigned char> hdr, field f, std::string_view bytes) noexcept {
    const auto b = field_bytes(hdr, f);
    const auto same = [](char x, unsigned char y) { return static_cast<unsigned char>(x) == y; };
    return bytes.size() <= b.size() && std::equal(bytes.begin(), bytes.end(), b.begin(), same);
}

// ---- integers: a field of 2, 4 or 8 bytes (readers take the first bytes of a wider one) ----

using bytes_in = std::span<const unsigned char>;
using bytes_out = std::span<unsigned char>;

namespace detail {
template <class T>
constexpr const unsigned char *start(std::span<const unsigned char> hdr, field f) noexcept {
    return field_bytes(hdr, f).template first<sizeof(T)>().data();
}
template <class T>
constexpr unsigned char *start(std::span<unsigned char> hdr, field f) noexcept {
    return field_bytes(hdr, f).template first<sizeof(T)>().data();
}
template <class T>
constexpr T read_le(std::span<const unsigned char> hdr, field f) noexcept { return decode_le<T>(start<T>(hdr, f)); }
template <class T>
constexpr T read_be(std::span<const unsigned char> hdr, field f) noexcept { return decode_be<T>(start<T>(hdr, f)); }
template <class T>
constexpr void write_le(std::span<unsigned char> hdr, field f, T v) noexcept { encode_le(start<T>(hdr, f), v); }
template <class T>
constexpr void write_be(std::span<unsigned char> hdr, field f, T v) noexcept { encode_be(start<T>(hdr, f), v); }
}  // namespace detail

constexpr std::uint16_t le16(bytes_in hdr, field f) noexcept { return detail::read_le<std::uint16_t>(hdr, f); }
constexpr std::uint32_t le32(bytes_in hdr, field f) noexcept { return detail::read_le<std::uint32_t>(hdr, f); }
constexpr std::uint64_t le64(bytes_in hdr, field f) noexcept { return detail::read_le<std::uint64_t>(hdr, f); }
constexpr std::uint16_t be16(bytes_in hdr, field f) noexcept { return detail::read_be<std::uint16_t>(hdr, f); }
constexpr std::uint32_t be32(bytes_in hdr, field f) noexcept { return detail::read_be<std::uint32_t>(hdr, f); }
constexpr std::uint64_t be64(bytes_in hdr, field f) noexcept { return detail::read_be<std::uint64_t>(hdr, f); }

constexpr void store_le16(bytes_out hdr, field f, std::uint16_t v) noexcept { detail::write_le(hdr, f, v); }
constexpr void store_le32(bytes_out hdr, field f, std::uint32_t v) noexcept { detail::write_le(hdr, f, v); }
constexpr void store_le64(bytes_out hdr, field f, std::uint64_t v) noexcept { detail::write_le(hdr, f, v); }
constexpr void store_be16(bytes_out hdr, field f, std::uint16_t v) noexcept { detail::write_be(hdr, f, v); }
constexpr void store_be32(bytes_out hdr, field f, std::uint32_t v) noexcept { detail::write_be(hdr, f, v); }
constexpr void store_be64(bytes_out hdr, field f, std::uint64_t v) noexcept { detail::write_be(hdr, f, v); }

// ---- both-byte-order fields: the little-endian copy, then the big-endian copy ----
// Readers take the little-endian copy, so an image whose copies disagree still reads the way
// most readers read it; both_copies_agree tells a caller that wants to check.

constexpr std::uint16_t both16(std::span<const unsigned char> hdr, field f) noexcept { return le16(hdr, f); }
constexpr std::uint32_t both32(std::span<const unsigned char> hdr, field f) noexcept { return le32(hdr, f); }

// True when the field's second half is its first half in the other order (a 4- or 8-byte field).
constexpr bool both_copies_agree(std::span<const unsigned char> hdr, field f) noexcept {
    const auto b = field_bytes(hdr, f);
    return b.size() % 2 == 0 && std::equal(b.begin(), b.begin() + b.size() / 2, b.rbegin());
}

constexpr void store_both16(std::span<unsigned char> hdr, field f, std::uint16_t v) noexcept {
    store_le16(hdr, f, v);
    store_be16(hdr, {f.offset + 2, 2}, v);
}
constexpr void store_both32(std::span<unsigned char> hdr, field f, std::uint32_t v) noexcept {
    store_le32(hdr, f, v);
    store_be32(hdr, {f.offset + 4, 4}, v);
}

}  // namespace kestrum

#endif
