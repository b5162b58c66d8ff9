// Contracts between the write core, the compressors and the format writers.
#ifndef KESTRUM_ARCHIVE_WRITE_PRIVATE_H_INCLUDED
#define KESTRUM_ARCHIVE_WRITE_PRIVATE_H_INCLUDED

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"  // kestrum::free_deleter
#include "archive_string.h"

struct archive_write {
    struct archive archive;

    std::int64_t skip_file_dev;  // the archive file itself; 0 = unknown
    std::int64_t skip_file_ino;

    const unsigned char *nulls;  // 1024 zero bytes for padding
    std::size_t null_length;

    archive_open_callback *client_opener;
    archive_write_callback *client_writer;
    archive_close_callback *client_closer;
    void *client_data;

    int bytes_per_block;      // 0: no blocking
    int bytes_in_last_block;  // -1 until chosen
    int pad_uncompressed;
    int pad_uncompressed_byte;

    // Compressor slots.  compressor_config, when set, points to a kestrum::compressor_config.
    void *compressor_data;
    void *compressor_config;
    int (*compressor_init)(struct archive_write *);
    int (*compressor_options)(struct archive_write *, const char *key, const char *value);
    int (*compressor_finish)(struct archive_write *);
    int (*compressor_write)(struct archive_write *, const void *buffer, std::size_t length);

    // Format-writer slots.
    void *format_data;
    const char *format_module_name;
    int (*format_init)(struct archive_write *);
    int (*format_options)(struct archive_write *, const char *key, const char *value);
    int (*format_finish)(struct archive_write *);
    int (*format_destroy)(struct archive_write *);
    int (*format_finish_entry)(struct archive_write *);
    int (*format_write_header)(struct archive_write *, struct archive_entry *);
    ssize_t (*format_write_data)(struct archive_write *, const void *buffer, std::size_t length);
};

// Format writers hand their bytes to the compressor through this.  Until a compressor has opened
// the client (or after a failed open) there is nowhere to put them.
inline int __archive_write_output(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    if (a->compressor_write == nullptr) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER, "Archive is not open for writing");
        return ARCHIVE_FATAL;
    }
    return a->compressor_write(a, buffer, length);
}

// ---- Shared by the compressors and the ready-made clients ----

namespace kestrum {

// Settings a compressor's selection function makes; the handle releases them when another
// compressor is selected and when the handle itself is released, so a name they hold stays
// valid as long as the handle.
struct compressor_config {
    virtual ~compressor_config() = default;
};

template <class Config>
Config *compressor_config_of(struct archive_write *a) noexcept {
    return static_cast<Config *>(static_cast<compressor_config *>(a->compressor_config));
}
inline void set_compressor_config(struct archive_write *a, compressor_config *config) noexcept {
    a->compressor_config = config;
}

// A block of bytes that frees itself; null when memory ran out.
using byte_buffer = std::unique_ptr<unsigned char[], free_deleter>;
inline byte_buffer make_byte_buffer(std::size_t size) noexcept {
    return byte_buffer(static_cast<unsigned char *>(std::malloc(size > 0 ? size : 1)));
}

}  // namespace kestrum

// Releases the compressor's configuration (if any) and empties every compressor slot; each
// compressor's selection function starts with this.
void __archive_write_reset_compressor(struct archive_write *) noexcept;

// The first step of every compressor init: the client's opener, when it has one.
inline int __archive_write_open_client(struct archive_write *a) noexcept {
    if (a->client_opener == nullptr) return ARCHIVE_OK;
    return a->client_opener(&a->archive, a->client_data);
}

// ARCHIVE_FATAL with the standard message when no client writer was registered.
int __archive_write_check_client(struct archive_write *) noexcept;

// Hands all bytes to the client writer, calling again with the rest after a short write; each
// count is added to the compressed position.  A client result of 0 or less is ARCHIVE_FATAL
// (the client has set the message).
int __archive_write_client_all(struct archive_write *, const void *buffer, std::size_t length) noexcept;

// For a compressor whose output buffer is full: hands it to the client once, moves an unwritten
// tail to the front and reports the free space in *free_space.
int __archive_write_flush_full(struct archive_write *, unsigned char *buffer, std::size_t size,
                               std::size_t *free_space) noexcept;

// Length of the final block holding `filled` bytes, by bytes_per_block and bytes_in_last_block.
std::size_t __archive_write_last_block_length(const struct archive_write *, std::size_t filled) noexcept;

// Pads the `filled` bytes at the start of `buffer` (which holds at least bytes_per_block bytes)
// to the final block's length and writes them.  Nothing is written when `filled` is 0.
int __archive_write_last_block(struct archive_write *, unsigned char *buffer, std::size_t filled) noexcept;

// The ready-made clients' one write: the whole buffer, or -1 with "Write error" and errno.
ssize_t __archive_write_to_fd(struct archive *, int fd, const void *buffer, std::size_t length) noexcept;

#endif
