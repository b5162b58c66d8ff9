// ostrel: the settings record every part of the program reads, and the operations they share.
#ifndef OSTREL_H_INCLUDED
#define OSTREL_H_INCLUDED

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct archive;
struct archive_entry;
struct archive_entry_linkresolver;
struct fenn_matching;

#include "kestrum_version.h"

#define OSTREL_VERSION_STRING KESTRUM_VERSION

// Texts allocated with malloc (so that running out of memory is a status, not an exception).
struct ostrel_free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using ostrel_owned_text = std::unique_ptr<char, ostrel_free_deleter>;

// The -s rules; the type lives in subst.cpp, the deleter lets the record own it.
struct substitution_list;
struct substitution_list_deleter {
    void operator()(substitution_list *) const noexcept;
};

// One archived name of update mode with its modification time.
struct update_dir {
    std::string name;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};

// Long options that have no short letter come back from ostrel_getopt as these codes,
// all below the range of option letters.
enum ostrel_option_code : int {
    OPTION_CHECK_LINKS = 1,
    OPTION_CHROOT,
    OPTION_EXCLUDE,
    OPTION_FORMAT,
    OPTION_OPTIONS,
    OPTION_HELP,
    OPTION_INCLUDE,
    OPTION_KEEP_NEWER_FILES,
    OPTION_LZMA,
    OPTION_NEWER_CTIME,
    OPTION_NEWER_CTIME_THAN,
    OPTION_NEWER_MTIME,
    OPTION_NEWER_MTIME_THAN,
    OPTION_NODUMP,
    OPTION_NO_SAME_OWNER,
    OPTION_NO_SAME_PERMISSIONS,
    OPTION_NULL,
    OPTION_NUMERIC_OWNER,
    OPTION_ONE_FILE_SYSTEM,
    OPTION_POSIX,
    OPTION_SAME_OWNER,
    OPTION_STRIP_COMPONENTS,
    OPTION_TOTALS,
    OPTION_USE_COMPRESS_PROGRAM,
    OPTION_VERSION,
    OPTION_ZSTD,
};
static_assert(OPTION_LZMA == 9 && OPTION_VERSION == 25);

// The settings record: one lives in main's frame for the whole run.  A value-initialised
// record ({}) is the all-zero start state except archive_fd.
struct ostrel {
    const char *archive_path = nullptr;   // null: standard input / standard output
    const char *create_format = nullptr;  // writer format name
    ostrel_owned_text pending_dir;        // -C not yet performed (set_chdir / do_chdir)
    const char *names_file = nullptr;     // -T / -I / --files-from
    std::int64_t newer_ctime_sec = 0;
    std::int64_t newer_ctime_nsec = 0;
    std::int64_t newer_mtime_sec = 0;
    std::int64_t newer_mtime_nsec = 0;
    std::int32_t block_bytes = 0;         // 0: the mode's default
    std::int32_t verbose = 0;
    std::int32_t extract_flags = 0;       // ARCHIVE_EXTRACT_* bits
    std::int32_t strip_count = 0;
    char mode = 0;                        // 0 or one of c r t u x
    char follow_mode = 0;                 // 0, 'H' or 'L'
    char compression_letter = 0;          // j y J z Z, or OPTION_LZMA / OPTION_ZSTD
    bool auto_compress = false;           // -a: the compression follows the archive name
    const char *compress_program = nullptr;
    bool absolute_paths = false;          // -P
    bool chroot_before = false;
    bool same_filesystem = false;
    bool fast_read = false;
    const char *module_options = nullptr; // --options text for the library
    bool honor_nodump = false;
    bool interactive = false;
    bool no_subdirs = false;
    int null_names = 0;
    int numeric_owner = 0;
    bool to_stdout = false;
    int totals = 0;
    bool unlink_first = false;
    bool check_links = false;
    std::int32_t archive_fd = -1;         // archive opened for -r / -u

    int argc = 0;                         // words the option scanner has not consumed;
    char **argv = nullptr;                // after scanning argv is the first operand
    const char *optarg = nullptr;         // argument of the option just returned

    std::size_t group_size_width = 0;     // verbose listing columns
    std::size_t user_width = 0;
    std::int32_t user_uid = 0;
    std::int32_t exit_status = 0;         // 1 once any non-fatal error was reported
    bool warned_leading = false;          // leading "/" or drive letter warning given
    bool next_name_is_dir = false;        // names-file reader state of create mode

    // Working state of the write modes; the mode that creates a handle finishes it.
    struct archive *disk_reader = nullptr;
    struct archive_entry_linkresolver *link_resolver = nullptr;
    std::vector<update_dir> update_dirs;  // in archive order, one per exact name
    std::span<unsigned char> copy_buffer;  // page-aligned: the kernel copies file data into it
    int read_ahead_threads = 0;           // workers reading files ahead of the walk; 0: none

    struct fenn_matching *matching = nullptr;  // released by fenn_cleanup_exclusions
    std::unique_ptr<substitution_list, substitution_list_deleter> substitutions;
};

// ---- Mode operations (list/extract in read.cpp, create/append/update in write.cpp) ----
// The compression -a picks for an archive name by its suffix (a compression_letter), or 0 for a
// name with none of the suffixes.
char compression_for_name(const char *archive_name);

void tar_mode_c(struct ostrel *);
void tar_mode_r(struct ostrel *);
void tar_mode_t(struct ostrel *);
void tar_mode_u(struct ostrel *);
void tar_mode_x(struct ostrel *);

// ---- Command line (cmdline.cpp) ----
// Next option: a letter, an ostrel_option_code, '?' after an error (a warning was printed where
// one is due), or -1 when the options end; settings->argv/argc then hold the operands.
int ostrel_getopt(struct ostrel *);
[[noreturn]] void usage(void);      // usage summary on standard error, exit status 1
[[noreturn]] void version(void);    // version line on standard output, exit status 0
[[noreturn]] void long_help(void);  // help text, then version(), exit status 0

// ---- Progress requests (SIGUSR1) ----
void siginfo_handler(int signal);
int need_report(void);  // 1 once per batch of signals since the last call

// ---- Path helpers (util.cpp) ----
void set_chdir(struct ostrel *, const char *directory);  // fatal on lack of memory
void do_chdir(struct ostrel *);                          // fatal when the change fails
// Position in path after count leading elements, or null when the path has too few.
const char *strip_components(const char *path, int count);
// Rewrites the entry's path name and link targets (-s, --strip-components, leading "/" and
// drive letters unless -P).  0: keep the entry; non-zero: skip it.
int edit_pathname(struct ostrel *, struct archive_entry *);
int pathcmp(const char *a, const char *b);

// ---- Path substitutions (subst.cpp) ----
void init_substitution(struct ostrel *);
void add_substitution(struct ostrel *, const char *rule_text);  // fatal on a bad rule
// 1: a rule matched and *result holds the new name; 0: no match; -1: invalid back-reference.
// Path names see every rule; with symlink_only set only the rules with the s flag apply.
int apply_substitution(struct ostrel *, const char *name, ostrel_owned_text *result,
                       int symlink_only);
void cleanup_substitution(struct ostrel *);

#endif
