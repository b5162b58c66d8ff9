// Printing text from archives and file systems without letting control characters reach the
// terminal: whatever is not printable comes out as a backslash escape.
#ifndef KESTRUM_FE_SAFE_PRINT_H_INCLUDED
#define KESTRUM_FE_SAFE_PRINT_H_INCLUDED

#include <cstddef>
#include <cstdio>
#include <string>

// Stores the printable form of byte c at buffer + offset and returns the bytes stored: 1 for a
// byte printable in the "C" locale other than backslash, 2 for "\a" "\b" "\t" "\n" "\v" "\f"
// "\r" and "\\", 4 ("\ooo") for any other byte.  The buffer needs 4 bytes free at offset.
std::size_t fenn_expand_char(char *buffer, std::size_t offset, unsigned char c) noexcept;

// Formats like fprintf, then writes the result to the stream with every character that is not
// printable in the current locale escaped; after the first byte that does not decode as a
// character, every later byte is escaped on its own.  Never fails visibly.
void fenn_safe_fprintf(std::FILE *stream, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Writes text (null: nothing) to the stream escaped as fenn_safe_fprintf does, without
// formatting it first: for names printed once per entry.
void fenn_safe_fputs(const char *text, std::FILE *stream) noexcept;

// The escaped form of text, as fenn_safe_fprintf prints it, for messages that format their own
// arguments (interactive questions, for one).  Empty only when text is, or memory ran out.
std::string fenn_printable_name(const char *text);

#endif
