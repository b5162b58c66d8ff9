// Help text, program name and compression letters shared by both programs.

#include "help_text.h"

#include <cstdio>
#include <cstring>

#include "archive.h"
#include "kestrum_support.h"

const char *fenn_program_name(const char *argv0, const char *fallback) noexcept {
    if (argv0 == nullptr) return fallback;
    // The result points into argv0 and is not a copy: "/bin/x" gives "x", and a path ending in "/"
    // gives an empty string.
    const char *slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

void fenn_print_long_help(const char *progname, const char *own_name, const char *text) noexcept {
    std::fflush(stderr);
    const bool renamed = std::strcmp(progname, own_name) != 0;
    std::printf("%s%s%s%s: manipulate archive files\n", progname, renamed ? "(" : "",
                renamed ? own_name : "", renamed ? ")" : "");
    for (const char *c = text; *c != '\0'; ++c) {
        // Reading c[1] stays in bounds: for a "%" at the very end it is the terminator, and the
        // "%" is printed.
        if (c[0] == '%' && c[1] == 'p') {
            std::fputs(progname, stdout);
            ++c;
            continue;
        }
        std::putchar(*c);
    }
}

fenn_compression_setter fenn_compression_for(int letter, int lzma_code, int zstd_code) noexcept {
    // The two codes are run-time values, so they cannot be case labels; tested first, they win
    // over an equal letter.
    if (letter == lzma_code) return archive_write_set_compression_lzma;
    if (letter == zstd_code) return archive_write_set_compression_zstd;
    switch (letter) {
    case 0: return archive_write_set_compression_none;
    case 'J': return archive_write_set_compression_xz;
    case 'Z': return archive_write_set_compression_compress;
    case 'j':
    case 'y': return archive_write_set_compression_bzip2;
    case 'z': return archive_write_set_compression_gzip;
    default: return nullptr;
    }
}

namespace {
// The longest text, "threads=" and an 11-character int, needs 20 bytes with its terminator, so 32
// never truncates.
struct threads_option {
    char text[32];
    threads_option() noexcept { std::snprintf(text, sizeof text, "threads=%d", kestrum::online_processors()); }
};
}  // namespace

void fenn_compress_on_all_processors(struct archive *a) noexcept {
    const threads_option threads;
    (void)archive_write_set_compressor_options(a, threads.text);
    // Four more bytes hold "zip:"; the terminator is already counted in text.
    char zip[sizeof threads.text + 4];
    std::snprintf(zip, sizeof zip, "zip:%s", threads.text);
    (void)archive_write_set_format_options(a, zip);
    // A refused option may leave its message on the handle, where a later error report could pick
    // it up.
    archive_clear_error(a);
}

// The temporary threads_option lives until the full call expression ends, so its text stays valid
// during the call.
void fenn_decompress_on_all_processors(struct archive *a) noexcept {
    (void)archive_read_set_filter_options(a, threads_option().text);
    archive_clear_error(a);
}
