#include "line_reader.h"

#include <cerrno>
#include <cstring>

#include "err.h"
#include "kestrum_support.h"

namespace {
constexpr std::uint64_t initial_buffer_size = 8192;

// Makes room for more input: drops the consumed text in front of the partial line, or, when
// the partial line already fills the buffer, doubles it, so memory follows the longest line.
void make_room(struct fenn_line_reader &lr) {
    if (lr.line_start > 0) {
        const std::size_t keep = lr.data_end - lr.line_start;
        std::memmove(lr.buffer.get(), lr.buffer.get() + lr.line_start, keep);
        lr.data_end = keep;
        lr.line_end -= lr.line_start;
        lr.line_start = 0;
        return;
    }
    if (lr.data_end + 1 < lr.buffer_size) return;  // still room behind the partial line
    const std::uint64_t new_size = lr.buffer_size * 2;
    void *grown = nullptr;
    if (new_size > lr.buffer_size && new_size <= SIZE_MAX)
        grown = std::realloc(lr.buffer.get(), static_cast<std::size_t>(new_size));
    if (grown == nullptr) fenn_errc(1, ENOMEM, "Line too long in %s", lr.pathname.get());
    (void)lr.buffer.release();  // realloc took the old block
    lr.buffer.reset(static_cast<char *>(grown));
    lr.buffer_size = new_size;
}

void fill(struct fenn_line_reader &lr) {
    // The last byte stays free so a final unterminated name can be terminated in place.
    const std::size_t room = static_cast<std::size_t>(lr.buffer_size) - lr.data_end - 1;
    const std::size_t got = std::fread(lr.buffer.get() + lr.data_end, 1, room, lr.file);
    lr.data_end += got;
    if (std::ferror(lr.file)) fenn_errc(1, errno, "Can't read %s", lr.pathname.get());
    if (got < room && std::feof(lr.file)) {
        if (lr.file != stdin) std::fclose(lr.file);
        lr.file = nullptr;
    }
}
}  // namespace

struct fenn_line_reader *fenn_line_reader(const char *pathname, int null_separated) {
    auto lr = kestrum::make_nothrow<struct fenn_line_reader>();
    if (!lr) fenn_errc(1, ENOMEM, "Can't open %s", pathname);
    lr->null_separated = null_separated;
    lr->pathname.reset(strdup(pathname));
    if (!lr->pathname) fenn_errc(1, ENOMEM, "Can't open %s", pathname);
    if (std::strcmp(pathname, "-") == 0) lr->file = stdin;
    else lr->file = std::fopen(pathname, "r");
    if (lr->file == nullptr) fenn_errc(1, errno, "Couldn't open %s", pathname);
    lr->buffer.reset(static_cast<char *>(std::malloc(initial_buffer_size)));
    if (!lr->buffer) fenn_errc(1, ENOMEM, "Can't read %s", pathname);
    lr->buffer_size = initial_buffer_size;
    return lr.release();
}

const char *fenn_line_reader_next(struct fenn_line_reader *lr) {
    for (;;) {
        char *const b = lr->buffer.get();  // growing the buffer may move it
        while (lr->line_end < lr->data_end) {
            char &c = b[lr->line_end];
            if (lr->null_separated) {
                if (c == '\0') {
                    const char *name = b + lr->line_start;
                    lr->line_start = lr->line_end = lr->line_end + 1;
                    return name;
                }
            } else if (c == '\n' || c == '\r') {
                c = '\0';
                const char *name = b + lr->line_start;
                const bool empty = lr->line_start == lr->line_end;
                lr->line_start = lr->line_end = lr->line_end + 1;
                if (!empty) return name;
                continue;  // CR LF and blank lines give no names
            }
            ++lr->line_end;
        }
        if (lr->file == nullptr) {
            if (lr->line_start < lr->line_end) {
                b[lr->line_end] = '\0';
                const char *name = b + lr->line_start;
                lr->line_start = lr->line_end;
                return name;
            }
            return nullptr;
        }
        make_room(*lr);
        fill(*lr);
    }
}

void fenn_line_reader_free(struct fenn_line_reader *lr) {
    std::unique_ptr<struct fenn_line_reader> owner(lr);
}
