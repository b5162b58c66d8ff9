// What both programs print for --help, the program name, and the compressor a command-line
// letter selects: the pieces of the two command lines that work alike.
#ifndef KESTRUM_FE_HELP_TEXT_H_INCLUDED
#define KESTRUM_FE_HELP_TEXT_H_INCLUDED

struct archive;

// The part of argv[0] after its last "/", or fallback when argv[0] is null.
const char *fenn_program_name(const char *argv0, const char *fallback) noexcept;

// Flushes standard error, then prints "<progname>[(<own_name>)]: manipulate archive files" (the
// suffix only when the program runs under another name) and text to standard output, with
// every "%p" in text replaced by progname; any other "%" is printed as it is.
void fenn_print_long_help(const char *progname, const char *own_name, const char *text) noexcept;

// The compressor selector for a letter of the command line: 'z' gzip, 'j' and 'y' bzip2,
// 'J' xz, 'Z' compress, lzma_code lzma and zstd_code zstd (the program's codes for --lzma and
// --zstd), 0 none.  Null for any other letter.
using fenn_compression_setter = int (*)(struct archive *) noexcept;
fenn_compression_setter fenn_compression_for(int letter, int lzma_code, int zstd_code) noexcept;

// Lets a write handle's compressor and zip writer work on every processor the process may run
// on; options applied later may say otherwise. Compressors and formats without threads refuse
// the option, which is no fault.
void fenn_compress_on_all_processors(struct archive *) noexcept;
// The same for a read handle not yet open: its decompression works on every online processor.
void fenn_decompress_on_all_processors(struct archive *) noexcept;

#endif
