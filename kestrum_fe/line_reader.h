// Reads a list of names from a file or standard input, one per line or NUL-separated.
#ifndef KESTRUM_FE_LINE_READER_H_INCLUDED
#define KESTRUM_FE_LINE_READER_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

struct fenn_line_reader {
    struct free_deleter {
        void operator()(void *p) const noexcept { std::free(p); }
    };
    std::FILE *file = nullptr;                        // null once its end was reached
    std::unique_ptr<char[], free_deleter> buffer;     // unconsumed input
    std::size_t data_end = 0;                         // offsets into buffer
    std::size_t line_start = 0;
    std::size_t line_end = 0;
    std::unique_ptr<char[], free_deleter> pathname;   // for messages
    std::uint64_t buffer_size = 0;                    // one byte past data_end is always free
    std::int32_t null_separated = 0;

    fenn_line_reader() = default;
    fenn_line_reader(const fenn_line_reader &) = delete;
    fenn_line_reader &operator=(const fenn_line_reader &) = delete;
    ~fenn_line_reader() {
        if (file != nullptr && file != stdin) std::fclose(file);
    }
};

// "-" is standard input (left open at the end); any other name is opened for reading.
// Failures are fatal (status 1).
struct fenn_line_reader *fenn_line_reader(const char *pathname, int null_separated);
// The next name, NUL-terminated inside the reader's buffer and valid until the next call;
// null at the end of the input. Line mode drops empty lines; NUL mode returns empty names.
const char *fenn_line_reader_next(struct fenn_line_reader *reader);
void fenn_line_reader_free(struct fenn_line_reader *reader);

#endif
