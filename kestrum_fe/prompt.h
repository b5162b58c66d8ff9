// Interactive questions.  The programs' standard input and output may carry archive data, so
// answers come from the terminal side: descriptor 2, or the controlling terminal itself.
#ifndef KESTRUM_FE_PROMPT_H_INCLUDED
#define KESTRUM_FE_PROMPT_H_INCLUDED

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <span>

// Writes the question (format and arguments, printed as they are) to `out` and flushes it,
// then takes the answer with one read of at most answer.size() - 1 bytes from descriptor `in`
// (a terminal hands out one typed line per read).  The answer, line end included, is stored
// NUL-terminated in `answer`.  Returns the bytes read, 0 at the end of input, -1 after a read
// error (the answer is then empty).
std::ptrdiff_t fenn_vask(std::FILE *out, int in, std::span<char> answer, const char *format,
                         va_list arguments) noexcept __attribute__((format(printf, 4, 0)));
std::ptrdiff_t fenn_ask(std::FILE *out, int in, std::span<char> answer, const char *format, ...)
    noexcept __attribute__((format(printf, 4, 5)));

// The value of fenn_ask_terminal when the controlling terminal cannot be opened.
constexpr std::ptrdiff_t fenn_no_terminal = -2;

// As fenn_ask, with question and answer on the controlling terminal ("/dev/tty"), which is
// opened for the one question and closed again; fenn_no_terminal when there is none.
std::ptrdiff_t fenn_ask_terminal(std::span<char> answer, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// A yes/no question: the question and " (y/N)? " on standard error, the answer (at most 31
// bytes) from descriptor 2.  White space is skipped; the first other character decides, "y"
// or "Y" meaning yes.  Nothing read, a read error or only white space mean no.  1 for yes.
int fenn_yes(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

#endif
