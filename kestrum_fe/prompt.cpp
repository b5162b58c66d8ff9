// Interactive questions shared by both programs.

#include "prompt.h"

#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

std::ptrdiff_t fenn_vask(std::FILE *out, int in, std::span<char> answer, const char *format,
                         va_list arguments) noexcept {
    std::vfprintf(out, format, arguments);
    std::fflush(out);
    // An empty span must stop here, as size() - 1 below would wrap around to a huge count.
    if (answer.empty()) return -1;
    // Terminating first leaves an empty string if the read fails.
    answer[0] = '\0';
    const ssize_t got = read(in, answer.data(), answer.size() - 1);
    if (got < 0) return -1;
    answer[static_cast<std::size_t>(got)] = '\0';
    return got;
}

std::ptrdiff_t fenn_ask(std::FILE *out, int in, std::span<char> answer, const char *format, ...)
    noexcept {
    va_list ap;
    va_start(ap, format);
    const std::ptrdiff_t got = fenn_vask(out, in, answer, format, ap);
    va_end(ap);
    return got;
}

std::ptrdiff_t fenn_ask_terminal(std::span<char> answer, const char *format, ...) noexcept {
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fenn_no_terminal;
    std::FILE *tty = fdopen(fd, "w");
    if (tty == nullptr) {
        // A failed fdopen does not take over the descriptor, so it is closed by hand.
        close(fd);
        return fenn_no_terminal;
    }
    va_list ap;
    va_start(ap, format);
    const std::ptrdiff_t got = fenn_vask(tty, fd, answer, format, ap);
    va_end(ap);
    std::fclose(tty);  // closes fd too
    return got;
}

int fenn_yes(const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    // The question is printed here with its own arguments; fenn_ask then only adds the suffix and
    // flushes.
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    char answer[32];
    // Both end of input (0) and a read error (-1) count as no.
    if (fenn_ask(stderr, 2, answer, " (y/N)? ") <= 0) return 0;
    for (const char *p = answer; *p != '\0'; ++p) {
        // isspace needs a value in unsigned char range, which a plain char may not have. " Yes"
        // skips the blank and decides on "Y".
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isspace(c)) continue;
        return c == 'y' || c == 'Y';
    }
    return 0;
}
