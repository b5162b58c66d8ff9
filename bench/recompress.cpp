// Copies an archive into a new one through a chosen compressor, so the library's compression
// writers can be timed against the stand-alone compressors on the same tar bytes.  Reading and
// re-framing a tar costs little next to compressing it, and this needs no front-end.
//
//   bench_recompress COMPRESSION IN OUT [FORMAT]
//     COMPRESSION: none | gzip | bzip2 | xz      FORMAT: a writer name, default "ustar"
//
// Prints "ENTRIES entries BYTES bytes"; exit 1 on any error.
#include "archive.h"
#include "archive_entry.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

namespace {
struct read_finisher {
    void operator()(struct archive *a) const noexcept { archive_read_finish(a); }
};
struct write_finisher {
    void operator()(struct archive *a) const noexcept { archive_write_finish(a); }
};
using read_handle = std::unique_ptr<struct archive, read_finisher>;
using write_handle = std::unique_ptr<struct archive, write_finisher>;

int fail(struct archive *a, const char *what) {
    std::fprintf(stderr, "bench_recompress: %s: %s\n", what,
                 a != nullptr && archive_error_string(a) != nullptr ? archive_error_string(a)
                                                                    : "unknown error");
    return 1;
}

bool usable(int r) { return r == ARCHIVE_OK || r == ARCHIVE_WARN; }

int select_compression(struct archive *w, std::string_view name) {
    if (name == "none") return archive_write_set_compression_none(w);
    if (name == "gzip") return archive_write_set_compression_gzip(w);
    if (name == "bzip2") return archive_write_set_compression_bzip2(w);
    if (name == "xz") return archive_write_set_compression_xz(w);
    return ARCHIVE_FATAL;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: bench_recompress none|gzip|bzip2|xz IN OUT [FORMAT]\n");
        return 2;
    }
    const char *format = argc == 5 ? argv[4] : "ustar";

    read_handle r(archive_read_new());
    write_handle w(archive_write_new());
    if (!r || !w) return fail(nullptr, "handle");
    archive_read_support_compression_all(r.get());
    archive_read_support_format_all(r.get());
    if (archive_read_open_filename(r.get(), argv[2], 10240) != ARCHIVE_OK)
        return fail(r.get(), "open input");
    if (select_compression(w.get(), argv[1]) != ARCHIVE_OK) return fail(w.get(), "compression");
    if (archive_write_set_format_by_name(w.get(), format) != ARCHIVE_OK)
        return fail(w.get(), "format");
    if (archive_write_open_filename(w.get(), argv[3]) != ARCHIVE_OK)
        return fail(w.get(), "open output");

    std::int64_t entries = 0, bytes = 0;
    struct archive_entry *entry = nullptr;
    int status;
    while (usable(status = archive_read_next_header(r.get(), &entry))) {
        ++entries;
        if (!usable(archive_write_header(w.get(), entry)))
            return fail(w.get(), archive_entry_pathname(entry));
        const void *block = nullptr;
        std::size_t size = 0;
        std::int64_t offset = 0;
        while (usable(status = archive_read_data_block(r.get(), &block, &size, &offset))) {
            if (archive_write_data(w.get(), block, size) != static_cast<ssize_t>(size))
                return fail(w.get(), archive_entry_pathname(entry));
            bytes += static_cast<std::int64_t>(size);
        }
        if (status != ARCHIVE_EOF) return fail(r.get(), archive_entry_pathname(entry));
        if (!usable(archive_write_finish_entry(w.get())))
            return fail(w.get(), archive_entry_pathname(entry));
    }
    if (status != ARCHIVE_EOF) return fail(r.get(), "header");
    if (archive_write_close(w.get()) != ARCHIVE_OK) return fail(w.get(), "close output");
    std::printf("%lld entries %lld bytes\n", static_cast<long long>(entries),
                static_cast<long long>(bytes));
    return 0;
}
