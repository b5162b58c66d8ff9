/*
 * Writes diagnostics to standard error. Both variadic functions pass their arguments to
 * fenn_vwarnc, which prints the line in pieces and flushes it; the fatal one then leaves through
 * std::exit, so exit handlers still run.
 */
#include "err.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *fenn_progname = nullptr;

void fenn_vwarnc(int code, const char *format, va_list arguments) noexcept {
    if (fenn_progname != nullptr) std::fprintf(stderr, "%s: ", fenn_progname);
    std::vfprintf(stderr, format, arguments);
    if (code != 0) std::fprintf(stderr, ": %s", std::strerror(code));
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void fenn_warnc(int code, const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    fenn_vwarnc(code, format, ap);
    va_end(ap);
}

void fenn_errc(int status, int code, const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    fenn_vwarnc(code, format, ap);
    va_end(ap);
    std::exit(status);
}

bool fenn_flush_stdout() noexcept {
    // Cleared so no stale number is reported: if only the earlier error flag is set, the message
    // carries no system text.
    errno = 0;
    // A write that failed earlier leaves the stream's error set even when nothing is left.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    fenn_warnc(errno, "Write error on standard output");
    return false;
}
