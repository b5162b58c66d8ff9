// Diagnostics in the front-ends' one shape: "<program>: <message>[: <system text>]\n" on
// standard error.
#ifndef KESTRUM_FE_ERR_H_INCLUDED
#define KESTRUM_FE_ERR_H_INCLUDED

#include <cstdarg>

// The name printed before every message; each program sets it from argv[0] at start.
// While it is null the messages carry no name prefix.
extern const char *fenn_progname;

// Prints the program name, ": ", the formatted message and, when code is non-zero,
// ": " and the system's text for error number code, then a newline.
void fenn_vwarnc(int code, const char *format, va_list arguments) noexcept
    __attribute__((format(printf, 2, 0)));
void fenn_warnc(int code, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
// As fenn_warnc, then ends the program with exit status `status`.
[[noreturn]] void fenn_errc(int status, int code, const char *format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// Pushes out what standard output still holds.  Output that could not be written (a full
// disk, a closed pipe) is a failure of the run: reports "Write error on standard output" with
// the system's reason and returns false.
bool fenn_flush_stdout() noexcept;

#endif
