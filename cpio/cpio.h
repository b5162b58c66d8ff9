// pumet: the settings record every part of the program reads, and the operations they share.
#ifndef PUMET_CPIO_H_INCLUDED
#define PUMET_CPIO_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kestrum_support.h"
#include "kestrum_version.h"

struct archive;
struct archive_entry_linkresolver;
struct fenn_matching;

// The program's version is the project's; the library reports its own beside it.
#define PUMET_VERSION_STRING KESTRUM_VERSION

// Long options that have no short letter come back from cpio_getopt as these codes, all below
// the range of option letters.
enum pumet_option_code : int {
    OPTION_INSECURE = 1,
    OPTION_LZMA,
    OPTION_NO_PRESERVE_OWNER,
    OPTION_PRESERVE_OWNER,
    OPTION_QUIET,
    OPTION_VERSION,
    OPTION_ZSTD,
};
static_assert(OPTION_LZMA == 2 && OPTION_VERSION == 6 && OPTION_ZSTD == 7);


// One verbose-listing name cache (users or groups); defined in cpio.cpp.
struct name_cache;
struct name_cache_deleter {
    void operator()(name_cache *) const noexcept;
};

// The settings record: one lives in main's frame for the whole run, value-initialised ({}).
struct pumet {
    const char *optarg = nullptr;         // argument of the option just scanned
    const char *archive_name = nullptr;   // -F, -I, -O; null = standard input or output
    char mode = 0;                        // 0, 'i', 'o' or 'p'
    char compression = 0;                 // 0, j y J z Z, OPTION_LZMA or OPTION_ZSTD
    const char *format = nullptr;         // writer format name
    std::int32_t block_bytes = 0;
    std::int32_t verbose = 0;
    std::int32_t quiet = 0;               // no block count at the end
    std::int32_t extract_flags = 0;       // ARCHIVE_EXTRACT_* bits
    std::int32_t append = 0;
    std::int32_t restore_atime = 0;
    std::int32_t follow_links = 0;
    std::int32_t link_files = 0;
    std::int32_t list = 0;
    int null_names = 0;                   // names on stdin and in -E files end with NUL
    std::int32_t numeric_ids = 0;
    std::int32_t rename = 0;
    kestrum::malloc_buffer dest_dir;            // pass mode: target directory ending in "/"
    std::size_t dest_path_capacity = 0;
    kestrum::malloc_buffer dest_path;
    std::int32_t uid_override = -1;       // from -R; -1 = keep
    std::int32_t gid_override = -1;
    struct archive *archive = nullptr;    // write handle (copy-out) or disk writer (pass)
    struct archive *disk_reader = nullptr;
    int argc = 0;                         // words the scanner has not consumed
    char **argv = nullptr;
    std::int32_t exit_status = 0;
    struct archive_entry_linkresolver *link_resolver = nullptr;
    kestrum::entry_ptr recycled_entry;    // the last file's entry, emptied for the next one
    std::unique_ptr<name_cache, name_cache_deleter> uname_cache;
    std::unique_ptr<name_cache, name_cache_deleter> gname_cache;
    struct fenn_matching *matching = nullptr;  // released by fenn_cleanup_exclusions
    unsigned char *copy_buffer = nullptr;
    std::size_t copy_buffer_size = 0;
};

// ---- Command line (cmdline.cpp) ----
// Next option: a letter, a pumet_option_code, '?' after an error (a warning was printed where
// one is due), or -1 when the options end; settings->argv/argc then hold the operands.
int cpio_getopt(struct pumet *);
// Null when owner_text named a user and/or group (stored in *uid / *gid, -1 for the part not given),
// else the reason it did not, in a static buffer.
const char *owner_parse(const char *owner_text, int *uid, int *gid);
[[noreturn]] void usage(void);      // usage summary on standard error, exit status 1
[[noreturn]] void version(void);    // version line on standard output, exit status 0
[[noreturn]] void long_help(void);  // help text, then version(), exit status 0

// ---- Modes (cpio.cpp) ----
void mode_out(struct pumet *);
[[noreturn]] void mode_in(struct pumet *);
[[noreturn]] void mode_list(struct pumet *);
void mode_pass(struct pumet *, const char *target_dir);

#endif
