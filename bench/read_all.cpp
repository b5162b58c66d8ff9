// Walks an archive end to end through every registered filter and reader, touching each data
// block once and writing nothing: what is left is the cost of the library's read path, for
// timing against peers that read the same bytes.
//
//   bench_read_all [-b BLOCK_BYTES] [ARCHIVE]     (no ARCHIVE, or "-": standard input)
//
// Prints "ENTRIES entries BYTES bytes"; exit 1 on any read error.
#include "archive.h"
#include "archive_entry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {
struct read_finisher {
    void operator()(struct archive *a) const noexcept { archive_read_finish(a); }
};
using read_handle = std::unique_ptr<struct archive, read_finisher>;

int fail(struct archive *a, const char *what) {
    std::fprintf(stderr, "bench_read_all: %s: %s\n", what,
                 a != nullptr && archive_error_string(a) != nullptr ? archive_error_string(a)
                                                                    : "unknown error");
    return 1;
}

// A warning keeps the handle usable, so the walk goes on as the front-ends' would.
bool usable(int r) { return r == ARCHIVE_OK || r == ARCHIVE_WARN; }
}  // namespace

int main(int argc, char **argv) {
    // The archivers read files 10240 bytes at a time unless told otherwise; so does this.
    std::size_t block_bytes = 10240;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "-b" && i + 1 < argc) {
            block_bytes = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
        } else if (arg != "-") {
            path = argv[i];
        }
    }
    if (block_bytes == 0) {
        std::fprintf(stderr, "bench_read_all: block size must be positive\n");
        return 2;
    }

    read_handle a(archive_read_new());
    if (!a) return fail(nullptr, "archive_read_new");
    archive_read_support_compression_all(a.get());
    archive_read_support_format_all(a.get());
    if (archive_read_open_filename(a.get(), path, block_bytes) != ARCHIVE_OK)
        return fail(a.get(), "open");

    std::int64_t entries = 0, bytes = 0;
    struct archive_entry *entry = nullptr;
    int r;
    while (usable(r = archive_read_next_header(a.get(), &entry))) {
        ++entries;
        const void *block = nullptr;
        std::size_t size = 0;
        std::int64_t offset = 0;
        while (usable(r = archive_read_data_block(a.get(), &block, &size, &offset)))
            bytes += static_cast<std::int64_t>(size);
        if (r != ARCHIVE_EOF) return fail(a.get(), archive_entry_pathname(entry));
    }
    if (r != ARCHIVE_EOF) return fail(a.get(), "header");
    if (archive_read_close(a.get()) != ARCHIVE_OK) return fail(a.get(), "close");
    std::printf("%lld entries %lld bytes\n", static_cast<long long>(entries),
                static_cast<long long>(bytes));
    return 0;
}
