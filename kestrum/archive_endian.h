// Byte-order helpers: the one place that assembles integers from bytes.
#ifndef KESTRUM_ARCHIVE_ENDIAN_H_INCLUDED
#define KESTRUM_ARCHIVE_ENDIAN_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kestrum {

// One loop for every width and order; compilers turn it into a single load or store, and it
// works in constant expressions, where the void-pointer forms below cannot.
template <class T>
    requires std::is_unsigned_v<T>
constexpr T decode_be(const unsigned char *p) noexcept {
    T v = 0;
    // Each byte pushes the earlier ones up by eight bits, so the first ends highest: 12 34 gives
    // 0x12, then 0x1234. The cast is needed because types narrower than int are widened by the
    // shift.
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
    return v;
}
template <class T>
    requires std::is_unsigned_v<T>
constexpr T decode_le(const unsigned char *p) noexcept {
    T v = 0;
    // Testing before decrementing visits the last byte first and stops after index 0 without the
    // unsigned index wrapping in the body; 34 12 gives 0x1234.
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
    return v;
}
template <class T>
    requires std::is_unsigned_v<T>
constexpr void encode_be(unsigned char *p, T v) noexcept {
    // The lowest byte goes to the highest index, then the shift brings down the next: 0x1234
    // stores 34 at p[1], then 12 at p[0].
    for (std::size_t i = sizeof(T); i-- > 0; v = static_cast<T>(v >> 8)) p[i] = static_cast<unsigned char>(v);
}
template <class T>
    requires std::is_unsigned_v<T>
constexpr void encode_le(unsigned char *p, T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i, v = static_cast<T>(v >> 8)) p[i] = static_cast<unsigned char>(v);
}

// The same for a pointer anywhere in a buffer: no alignment is needed.
template <class T>
T decode_be(const void *p) noexcept { return decode_be<T>(static_cast<const unsigned char *>(p)); }
template <class T>
T decode_le(const void *p) noexcept { return decode_le<T>(static_cast<const unsigned char *>(p)); }
// The cast picks the unsigned char overload, an exact match for unsigned T; passing the void
// pointer on would call this function again.
template <class T>
void encode_be(void *p, T v) noexcept { encode_be(static_cast<unsigned char *>(p), v); }
template <class T>
void encode_le(void *p, T v) noexcept { encode_le(static_cast<unsigned char *>(p), v); }

}  // namespace kestrum

// The width is spelled out because a void pointer gives nothing to deduce it from; the caller must
// have that many readable bytes at p.
inline std::uint16_t archive_be16dec(const void *p) noexcept { return kestrum::decode_be<std::uint16_t>(p); }
inline std::uint32_t archive_be32dec(const void *p) noexcept { return kestrum::decode_be<std::uint32_t>(p); }
inline std::uint64_t archive_be64dec(const void *p) noexcept { return kestrum::decode_be<std::uint64_t>(p); }
inline std::uint16_t archive_le16dec(const void *p) noexcept { return kestrum::decode_le<std::uint16_t>(p); }
inline std::uint32_t archive_le32dec(const void *p) noexcept { return kestrum::decode_le<std::uint32_t>(p); }
inline std::uint64_t archive_le64dec(const void *p) noexcept { return kestrum::decode_le<std::uint64_t>(p); }
// The type of u sets how many bytes are written, so a wider argument loses its high bits at the
// call: 0x12345 stores 23 45.
inline void archive_be16enc(void *p, std::uint16_t u) noexcept { kestrum::encode_be(p, u); }
inline void archive_be32enc(void *p, std::uint32_t u) noexcept { kestrum::encode_be(p, u); }
inline void archive_be64enc(void *p, std::uint64_t u) noexcept { kestrum::encode_be(p, u); }
inline void archive_le16enc(void *p, std::uint16_t u) noexcept { kestrum::encode_le(p, u); }
inline void archive_le32enc(void *p, std::uint32_t u) noexcept { kestrum::encode_le(p, u); }
inline void archive_le64enc(void *p, std::uint64_t u) noexcept { kestrum::encode_le(p, u); }

#endif
