// The common part of every handle, shared inside the library only.
#ifndef KESTRUM_ARCHIVE_PRIVATE_H_INCLUDED
#define KESTRUM_ARCHIVE_PRIVATE_H_INCLUDED

#include <cstdint>

#include "archive.h"
#include "archive_string.h"

// Gives each kind of handle a common head, so shared code can work on any of them through a plain
// archive pointer. A magic number tells the kinds apart and a state bit tells which calls are
// allowed now. Entry points check both before touching the rest, and the vtable carries the
// operations that differ by kind.
constexpr std::uint32_t ARCHIVE_READ_MAGIC = 0x00DEB0C5U;
constexpr std::uint32_t ARCHIVE_WRITE_MAGIC = 0xB0C5C0DEU;
constexpr std::uint32_t ARCHIVE_WRITE_DISK_MAGIC = 0xC001B0C5U;
constexpr std::uint32_t ARCHIVE_READ_DISK_MAGIC = 0x0BADB0C5U;

// Each state is its own bit, so a check can accept several: HEADER | DATA is 0x6.
constexpr std::uint32_t ARCHIVE_STATE_NEW = 0x1U;
constexpr std::uint32_t ARCHIVE_STATE_HEADER = 0x2U;
constexpr std::uint32_t ARCHIVE_STATE_DATA = 0x4U;
constexpr std::uint32_t ARCHIVE_STATE_EOF = 0x10U;
constexpr std::uint32_t ARCHIVE_STATE_CLOSED = 0x20U;
constexpr std::uint32_t ARCHIVE_STATE_FATAL = 0x8000U;
// Covers FATAL (0x8000) too, so a failed handle can still be closed and finished.
constexpr std::uint32_t ARCHIVE_STATE_ANY = 0xFFFFU;

struct archive_vtable {
    int (*archive_close)(struct archive *);
    int (*archive_finish)(struct archive *);
    int (*archive_write_header)(struct archive *, struct archive_entry *);
    int (*archive_write_finish_entry)(struct archive *);
    ssize_t (*archive_write_data)(struct archive *, const void *, std::size_t);
    ssize_t (*archive_write_data_block)(struct archive *, const void *, std::size_t, std::int64_t);
};

// Must sit at the start of the read handle, which is reached by casting this pointer.
struct archive {
    std::uint32_t magic;
    std::uint32_t state;
    struct archive_vtable *vtable;
    int format_code;
    const char *format_name;
    int compression_code;
    const char *compression_name;
    std::int64_t uncompressed_position;
    std::int64_t compressed_position;
    int file_count;
    // Meaningful only while error is not null.
    int error_number;
    const char *error;
    archive_string error_text;
};

// Aborts the process with an INTERNAL ERROR message on a wrong handle kind or state.
void __archive_check_magic(struct archive *, std::uint32_t expected_magic, std::uint32_t allowed_states,
                           const char *function_name) noexcept;
#define archive_check_magic(a, expected_magic, allowed_states, function_name) \
    __archive_check_magic((a), (expected_magic), (allowed_states), (function_name))

[[noreturn]] void __archive_errx(int status, const char *message) noexcept;

// A positive result is the length to advance text by; zero ends the options, negative means
// malformed text.
int __archive_parse_options(const char *text, const char *module, int key_size, char *key, int value_size,
                            char *value) noexcept;

#endif
