// ostrel's option scanner and the usage, help and version texts.
//
// The scanner is hand-written rather than getopt_long because of the old-style first word:
// "ostrel cvf a.tar dir" reads "cvf" as option letters whose arguments are the following
// words, in letter order.

#include "ostrel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "archive.h"
#include "err.h"
#include "help_text.h"
#include "long_options.h"

namespace {

constexpr const char short_options[] = "Bb:C:cf:HhI:JjkLlmnOoPpqrSs:T:tUuvW:wX:xyZz";

// Order matters: an abbreviation matching several names reports the last two in this order.
constexpr fenn_long_option tar_longopts[] = {
    {"absolute-paths", false, 'P'},
    {"append", false, 'r'},
    {"block-size", true, 'b'},
    {"bunzip2", false, 'j'},
    {"bzip", false, 'j'},
    {"bzip2", false, 'j'},
    {"cd", true, 'C'},
    {"check-links", false, OPTION_CHECK_LINKS},
    {"chroot", false, OPTION_CHROOT},
    {"compress", false, 'Z'},
    {"confirmation", false, 'w'},
    {"create", false, 'c'},
    {"dereference", false, 'L'},
    {"directory", true, 'C'},
    {"exclude", true, OPTION_EXCLUDE},
    {"exclude-from", true, 'X'},
    {"extract", false, 'x'},
    {"fast-read", false, 'q'},
    {"file", true, 'f'},
    {"files-from", true, 'T'},
    {"format", true, OPTION_FORMAT},
    {"options", true, OPTION_OPTIONS},
    {"gunzip", false, 'z'},
    {"gzip", false, 'z'},
    {"help", false, OPTION_HELP},
    {"include", true, OPTION_INCLUDE},
    {"interactive", false, 'w'},
    {"insecure", false, 'P'},
    {"keep-newer-files", false, OPTION_KEEP_NEWER_FILES},
    {"keep-old-files", false, 'k'},
    {"list", false, 't'},
    {"lzma", false, OPTION_LZMA},
    {"modification-time", false, 'm'},
    {"newer", true, OPTION_NEWER_CTIME},
    {"newer-ctime", true, OPTION_NEWER_CTIME},
    {"newer-ctime-than", true, OPTION_NEWER_CTIME_THAN},
    {"newer-mtime", true, OPTION_NEWER_MTIME},
    {"newer-mtime-than", true, OPTION_NEWER_MTIME_THAN},
    {"newer-than", true, OPTION_NEWER_CTIME_THAN},
    {"nodump", false, OPTION_NODUMP},
    {"norecurse", false, 'n'},
    {"no-recursion", false, 'n'},
    {"no-same-owner", false, OPTION_NO_SAME_OWNER},
    {"no-same-permissions", false, OPTION_NO_SAME_PERMISSIONS},
    {"null", false, OPTION_NULL},
    {"numeric-owner", false, OPTION_NUMERIC_OWNER},
    {"one-file-system", false, OPTION_ONE_FILE_SYSTEM},
    {"posix", false, OPTION_POSIX},
    {"preserve-permissions", false, 'p'},
    {"read-full-blocks", false, 'B'},
    {"same-owner", false, OPTION_SAME_OWNER},
    {"same-permissions", false, 'p'},
    {"strip-components", true, OPTION_STRIP_COMPONENTS},
    {"to-stdout", false, 'O'},
    {"totals", false, OPTION_TOTALS},
    {"uncompress", false, 'Z'},
    {"unlink", false, 'U'},
    {"unlink-first", false, 'U'},
    {"update", false, 'u'},
    {"use-compress-program", true, OPTION_USE_COMPRESS_PROGRAM},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xz", false, 'J'},
};
static_assert(std::size(tar_longopts) == 63);

constexpr const char long_help_msg[] =
    "First option must be a mode specifier:\n"
    "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract\n"
    "Common Options:\n"
    "  -b #  Use # 512-byte records per I/O block\n"
    "  -f <filename>  Location of archive (default /dev/tape)\n"
    "  -v    Verbose\n"
    "  -w    Interactive\n"
    "Create: %p -c [options] [<file> | <dir> | @<archive> | -C <dir> ]\n"
    "  <file>, <dir>  add these items to archive\n"
    "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma\n"
    "  --format {ustar|pax|cpio|shar}  Select archive format\n"
    "  --exclude <pattern>  Skip files that match pattern\n"
    "  -C <dir>  Change to <dir> before processing remaining files\n"
    "  @<archive>  Add entries from <archive> to output\n"
    "List: %p -t [options] [<patterns>]\n"
    "  <patterns>  If specified, list only entries that match\n"
    "Extract: %p -x [options] [<patterns>]\n"
    "  <patterns>  If specified, extract only entries that match\n"
    "  -k    Keep (don't overwrite) existing files\n"
    "  -m    Don't restore modification times\n"
    "  -O    Write entries to stdout, don't restore to disk\n"
    "  -p    Restore permissions (including ACLs, owner, file flags)\n";

enum class scan_state { start, bundle, next_word, short_options, long_option };

// The scanner runs once per process, so its position lives here between calls.
scan_state state = scan_state::start;
const char *cursor = nullptr;
const char *long_prefix = "--";

const char *take_word(ostrel *t) { return fenn_take_word(&t->argc, &t->argv); }

const char *progname() { return fenn_progname != nullptr ? fenn_progname : "ostrel"; }

int scan_long_option(ostrel *t) {
    const char *prefix = long_prefix;
    state = scan_state::next_word;
    long_prefix = "--";
    return fenn_long_option_scan(tar_longopts, prefix, cursor, &t->optarg, &t->argc, &t->argv);
}

// Where in short_options the letter stands, or null for a letter we do not know.
const char *find_short(char letter) {
    if (letter == ':') return nullptr;
    return std::strchr(short_options, letter);
}

// What scan_short_letter returns when it yielded no option and the scan goes on; no option
// letter or long-option code is zero.
constexpr int scan_on = 0;

// One letter of a run of short options. The old-style first word ("cvf") takes each argument
// from the following words; a dashed run may also carry it attached ("-fNAME"), and ends there.
int scan_short_letter(ostrel *t, bool dashed) {
    const char letter = *cursor;
    if (letter == '\0') {
        state = scan_state::next_word;
        return scan_on;
    }
    ++cursor;
    const char *known = find_short(letter);
    if (known == nullptr) return '?';
    if (known[1] != ':') return static_cast<unsigned char>(letter);
    if (dashed && *cursor != '\0') {
        t->optarg = cursor;
    } else {
        t->optarg = take_word(t);
        if (t->optarg == nullptr) {
            if (dashed)
                fenn_warnc(0, "Option -%c requires an argument", letter);
            else
                fenn_warnc(0, "Option %c requires an argument", letter);
            return '?';
        }
    }
    if (!dashed) return static_cast<unsigned char>(letter);
    state = scan_state::next_word;
    if (letter == 'W') {
        // -W name[=value] is a long option in disguise.
        cursor = t->optarg;
        t->optarg = nullptr;
        long_prefix = "-W ";
        state = scan_state::long_option;
        return scan_on;
    }
    return static_cast<unsigned char>(letter);
}

}  // namespace

int ostrel_getopt(ostrel *t) {
    t->optarg = nullptr;
    for (;;) {
        switch (state) {
        case scan_state::start: {
            // The program name is not an option.
            take_word(t);
            if (t->argc <= 0 || *t->argv == nullptr) return -1;
            if ((*t->argv)[0] == '-') {
                state = scan_state::next_word;
            } else {
                cursor = take_word(t);
                state = scan_state::bundle;
            }
            break;
        }
        case scan_state::bundle:
        case scan_state::short_options: {
            const int code = scan_short_letter(t, state == scan_state::short_options);
            if (code != scan_on) return code;
            break;
        }
        case scan_state::next_word: {
            if (t->argc <= 0 || *t->argv == nullptr || (*t->argv)[0] != '-') return -1;
            const char *word = take_word(t);
            if (std::strcmp(word, "--") == 0) return -1;
            if (word[1] == '-') {
                cursor = word + 2;
                long_prefix = "--";
                state = scan_state::long_option;
            } else {
                cursor = word + 1;
                state = scan_state::short_options;
            }
            break;
        }
        case scan_state::long_option:
            return scan_long_option(t);
        }
    }
}

void usage(void) {
    const char *p = progname();
    std::fprintf(stderr, "Usage:\n");
    std::fprintf(stderr, "  List:    %s -tf <archive-filename>\n", p);
    std::fprintf(stderr, "  Extract: %s -xf <archive-filename>\n", p);
    std::fprintf(stderr, "  Create:  %s -cf <archive-filename> [filenames...]\n", p);
    std::fprintf(stderr, "  Help:    %s --help\n", p);
    std::exit(1);
}

void version(void) {
    std::printf("ostrel %s - %s\n", OSTREL_VERSION_STRING, archive_version_string());
    std::exit(fenn_flush_stdout() ? 0 : 1);
}

void long_help(void) {
    fenn_print_long_help(progname(), "ostrel", long_help_msg);
    version();
}
