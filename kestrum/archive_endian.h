// Byte-order helpers: the one place that assembles integers from bytes.
#ifndef KESTRUM_ARCHIVE_ENDIAN_H_INCLUDED
#define KESTRUM_ARCHIVE_ENDIAN_H_INCLUDED

#include <cstdint>

inline std::uint16_t archive_be16dec(const void *pp) noexcept {
    auto p = static_cast<const unsigned char *>(pp);
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t archive_be32dec(const void *pp) noexcept {
    auto p = static_cast<const unsigned char *>(pp);
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline std::uint64_t archive_be64dec(const void *pp) noexcept {
    auto p = static_cast<const unsigned char *>(pp);
    return (static_cast<std::uint64_t>(archive_be32dec(p)) << 32) | archive_be32dec(p + 4);
}
inline std::uint16_t archive_le16dec(const void *pp) noexcept {
    auto p = static_cast<const unsigned char *>(pp);
    return static_cast<std::uint16_t>((p[1] << 8) | p[0]);
}
inline std::uint32_t archive_le32dec(const void *pp) noexcept {
    auto p = static_cast<const unsigned char *>(pp);
    return (static_cast<std::uint32_t>(p[3]) << 24) | (static_cast<std::uint32_t>(p[2]) << 16) |
           (static_cast<std::uint32_t>(p[1]) << 8) | p[0];
}
inline std::uint64_t archive_le64dec(const void *pp) noexcept {
    auto p = static_cast<const unsigned char *>(pp);
    return (static_cast<std::uint64_t>(archive_le32dec(p + 4)) << 32) | archive_le32dec(p);
}
inline void archive_be16enc(void *pp, std::uint16_t u) noexcept {
    auto p = static_cast<unsigned char *>(pp);
    p[0] = static_cast<unsigned char>(u >> 8);
    p[1] = static_cast<unsigned char>(u);
}
inline void archive_be32enc(void *pp, std::uint32_t u) noexcept {
    auto p = static_cast<unsigned char *>(pp);
    p[0] = static_cast<unsigned char>(u >> 24);
    p[1] = static_cast<unsigned char>(u >> 16);
    p[2] = static_cast<unsigned char>(u >> 8);
    p[3] = static_cast<unsigned char>(u);
}
inline void archive_be64enc(void *pp, std::uint64_t u) noexcept {
    auto p = static_cast<unsigned char *>(pp);
    archive_be32enc(p, static_cast<std::uint32_t>(u >> 32));
    archive_be32enc(p + 4, static_cast<std::uint32_t>(u));
}
inline void archive_le16enc(void *pp, std::uint16_t u) noexcept {
    auto p = static_cast<unsigned char *>(pp);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
}
inline void archive_le32enc(void *pp, std::uint32_t u) noexcept {
    auto p = static_cast<unsigned char *>(pp);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
}
inline void archive_le64enc(void *pp, std::uint64_t u) noexcept {
    auto p = static_cast<unsigned char *>(pp);
    archive_le32enc(p, static_cast<std::uint32_t>(u));
    archive_le32enc(p + 4, static_cast<std::uint32_t>(u >> 32));
}

#endif
