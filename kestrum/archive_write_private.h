// Contracts between the write core, the compressors and the format writers.
#ifndef KESTRUM_ARCHIVE_WRITE_PRIVATE_H_INCLUDED
#define KESTRUM_ARCHIVE_WRITE_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>

#include "archive.h"
#include "archive_private.h"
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

    // Compressor slots.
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

// Format writers hand their bytes to the compressor through this.
inline int __archive_write_output(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    return a->compressor_write(a, buffer, length);
}

#endif
