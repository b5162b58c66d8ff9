// ostrel: the driver.  Fills the settings record from the command line, refuses option
// combinations the chosen mode cannot honour, runs one mode and turns the result into the
// exit status.

#include "ostrel.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "err.h"
#include "help_text.h"
#include "getdate.h"
#include "kestrum_support.h"
#include "matching.h"

namespace {

// "-z", or the long name for --lzma, which has no letter of its own.
std::string compression_option_text(char letter) {
    // An option code appended to "-" would print an unreadable control character (OPTION_LZMA is
    // 9, a tab), so the two codes are spelled out before the letter case.
    if (letter == OPTION_LZMA) return "--lzma";
    if (letter == OPTION_ZSTD) return "--zstd";
    return std::string("-") + letter;
}

// Repeating the same mode letter is accepted, so "-t -t" works and raises the verbosity twice;
// only a different second letter is fatal.
void set_mode(ostrel *t, char letter) {
    if (t->mode != 0 && t->mode != letter)
        fenn_errc(1, 0, "Can't specify both -%c and -%c", letter, t->mode);
    t->mode = letter;
}

// The mode must already be set: strchr also finds the terminating null, so a mode of 0 would pass
// every list. run() rejects a missing mode before its first call here.
void only_mode(const ostrel *t, const char *option, const char *allowed_modes) {
    if (std::strchr(allowed_modes, t->mode) == nullptr)
        fenn_errc(1, 0, "Option %s is not permitted in mode -%c", option, t->mode);
}

// Stricter than set_mode: any second compression option is refused, even the same one, so "-z -z"
// ends the run.
void set_compression(ostrel *t, char letter) {
    if (t->compression_letter != 0)
        fenn_errc(1, 0, "Can't specify both %s and %s", compression_option_text(letter).c_str(),
                  compression_option_text(t->compression_letter).c_str());
    t->compression_letter = letter;
}

// Leading decimal digits (after blanks and an optional sign), as the numeric options read them.
std::int64_t decimal_value(const char *text) {
    // The result stays 64 bits wide so that callers can check or clamp it before narrowing it to
    // the 32-bit fields.
    return kestrum::parse_digits(std::string_view(text),
                                 {.base = 10, .skip_leading_blanks = true, .allow_sign = true});
}

// A date that cannot be understood must not quietly turn the filter off.
std::int64_t parse_newer_date(std::time_t now, const char *text) {
    const std::time_t when = get_date(now, text);
    if (when == -1) fenn_errc(1, 0, "Can't parse date '%s'", text);
    return when;
}

// stat follows symbolic links, so the time is that of the link's target. The nanoseconds are
// returned too, because the read side's filter passes only entries strictly later than the limit.
struct timespec newer_than_file(const char *path, bool want_ctime) {
    struct stat st;
    if (stat(path, &st) != 0) fenn_errc(1, 0, "Can't open file %s", path);
    return want_ctime ? st.st_ctim : st.st_mtim;
}

// Works in a fixed order: defaults, option scan, checks that need the final mode, the mode itself,
// cleanup, exit status. The mode functions report non-fatal errors through t->exit_status rather
// than a return value.
int run(int argc, char **argv) {
    ostrel settings{};
    ostrel *t = &settings;
    // Files are read ahead of the walk on as many workers as there are processors; on a single
    // one, the workers would only take turns with the walk.
    const int processors = kestrum::online_processors();
    t->read_ahead_threads = processors > 1 ? processors : 0;
    bool help_requested = false;
    bool o_seen = false;

    // Without a handler SIGUSR1 would kill the process; with it, the signal asks for a progress
    // report. SA_RESTART is not set, so a blocking system call may return early with EINTR when
    // the signal arrives.
    struct sigaction sa {};
    sa.sa_handler = siginfo_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(SIGUSR1, &sa, nullptr) != 0) fenn_errc(1, errno, "sigaction(SIGUSR1) failed");

    fenn_progname = fenn_program_name(argc > 0 ? argv[0] : nullptr, "ostrel");
    // Read once, so that all relative dates on one command line count from the same moment.
    const std::time_t now = std::time(nullptr);
    if (std::setlocale(LC_ALL, "") == nullptr) fenn_warnc(0, "Failed to set default locale");

    t->user_uid = static_cast<std::int32_t>(geteuid());
    // Only a starting value: a later -f replaces it.
    t->archive_path = std::getenv("TAPE");
    if (t->archive_path == nullptr) t->archive_path = "/dev/tape";
    // These defaults must be in place before the option loop, whose cases add or clear single
    // bits. Where two options touch the same bit, the later one wins: "-p --no-same-permissions"
    // ends with the permission bits cleared.
    t->extract_flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    if (t->user_uid == 0)
        t->extract_flags |= ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL |
                            ARCHIVE_EXTRACT_XATTR | ARCHIVE_EXTRACT_FFLAGS;
    // Ownership is left out on purpose of this mask: -p and --no-same-permissions do not change
    // ARCHIVE_EXTRACT_OWNER, which has its own pair of options.
    constexpr int all_permissions = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL |
                                    ARCHIVE_EXTRACT_XATTR | ARCHIVE_EXTRACT_FFLAGS;
    t->argc = argc;
    t->argv = argv;

    int opt;
    // Several cases store t->optarg itself, not a copy, so the text it points to must stay valid
    // until the mode has finished.
    while ((opt = ostrel_getopt(t)) != -1) {
        switch (opt) {
        case 'B':
            break;
        case 'b': {
            const std::int64_t n = decimal_value(t->optarg);
            // The lower bound keeps 0 free to mean "the mode's default"; the upper one gives 8192
            // * 512 = 4194304 bytes, well inside 32 bits. "-b 20" gives 10240, the same size
            // reading uses by default.
            if (n < 1 || n > 8192) fenn_errc(1, 0, "Argument to -b is out of range (1..8192)");
            t->block_bytes = static_cast<std::int32_t>(n * 512);
            break;
        }
        case 'C':
            // Only recorded here. Reading performs the change after opening the archive, so a
            // relative -f path is still resolved from the starting directory.
            set_chdir(t, t->optarg);
            break;
        case 'c':
        case 'r':
        case 'u':
        case 'x':
            set_mode(t, static_cast<char>(opt));
            break;
        case 't':
            set_mode(t, 't');
            // Listing therefore starts at verbosity 1, which prints names only; "-tv" reaches 2
            // and the long form, and "-tvv" reaches 3, which adds the closing format line.
            t->verbose++;
            break;
        case 'a':
            t->auto_compress = true;
            break;
        case 'f':
            t->archive_path = std::strcmp(t->optarg, "-") == 0 ? nullptr : t->optarg;
            break;
        case 'H':
        case 'L':
            t->follow_mode = static_cast<char>(opt);
            break;
        case 'h':
            // The meaning of -h depends on the mode, which may come later: with a mode it is the
            // same as -L, without one it prints the help after the loop.
            t->follow_mode = 'L';
            help_requested = true;
            break;
        case 'I':
        case 'T':
            t->names_file = t->optarg;
            break;
        case 'j':
        case 'y':
        case 'J':
        case 'z':
        case 'Z':
        case OPTION_LZMA:
        case OPTION_ZSTD:
            set_compression(t, static_cast<char>(opt));
            break;
        case 'k':
            t->extract_flags |= ARCHIVE_EXTRACT_NO_OVERWRITE;
            break;
        case 'l':
        case OPTION_CHECK_LINKS:
            t->check_links = true;
            break;
        case 'm':
            t->extract_flags &= ~ARCHIVE_EXTRACT_TIME;
            break;
        case 'n':
            t->no_subdirs = true;
            break;
        case 'O':
            t->to_stdout = true;
            break;
        case 'o':
            // Only noted, since -o means different things for -c and -x and the mode letter may
            // still follow.
            o_seen = true;
            break;
        case 'P':
            t->extract_flags &= ~(ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
            t->absolute_paths = true;
            break;
        case 'p':
            t->extract_flags |= all_permissions;
            break;
        case 'q':
            t->fast_read = true;
            break;
        case 'S':
            t->extract_flags |= ARCHIVE_EXTRACT_SPARSE;
            break;
        case 's':
            add_substitution(t, t->optarg);
            break;
        case 'U':
            t->extract_flags |= ARCHIVE_EXTRACT_UNLINK;
            // Kept beside the flag bit so that the check after the loop can refuse -U outside -x.
            t->unlink_first = true;
            break;
        case 'v':
            t->verbose++;
            break;
        case 'w':
            t->interactive = true;
            break;
        case 'X':
            if (fenn_exclude_from_file(&t->matching, t->optarg) != 0)
                fenn_errc(1, 0, "failed to process exclusions from file %s", t->optarg);
            break;
        case OPTION_CHROOT:
            t->chroot_before = true;
            break;
        case OPTION_EXCLUDE:
            if (fenn_exclude(&t->matching, t->optarg) != 0)
                fenn_errc(1, 0, "Couldn't exclude %s\n", t->optarg);
            break;
        case OPTION_FORMAT:
            t->create_format = t->optarg;
            break;
        case OPTION_OPTIONS:
            t->module_options = t->optarg;
            break;
        case OPTION_HELP:
            // No break is needed: long_help() does not return, and neither do version() and
            // usage() below.
            long_help();
        case OPTION_INCLUDE:
            if (fenn_include(&t->matching, t->optarg) != 0)
                fenn_errc(1, 0, "Failed to add %s to inclusion list", t->optarg);
            break;
        case OPTION_KEEP_NEWER_FILES:
            t->extract_flags |= ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER;
            break;
        case OPTION_NEWER_CTIME:
            t->newer_ctime_sec = parse_newer_date(now, t->optarg);
            break;
        case OPTION_NEWER_CTIME_THAN: {
            const struct timespec ts = newer_than_file(t->optarg, true);
            t->newer_ctime_sec = ts.tv_sec;
            t->newer_ctime_nsec = ts.tv_nsec;
            break;
        }
        case OPTION_NEWER_MTIME:
            t->newer_mtime_sec = parse_newer_date(now, t->optarg);
            break;
        case OPTION_NEWER_MTIME_THAN: {
            const struct timespec ts = newer_than_file(t->optarg, false);
            t->newer_mtime_sec = ts.tv_sec;
            t->newer_mtime_nsec = ts.tv_nsec;
            break;
        }
        case OPTION_NODUMP:
            t->honor_nodump = true;
            break;
        case OPTION_NO_SAME_OWNER:
            t->extract_flags &= ~ARCHIVE_EXTRACT_OWNER;
            break;
        case OPTION_NO_SAME_PERMISSIONS:
            t->extract_flags &= ~all_permissions;
            break;
        case OPTION_NULL:
            t->null_names++;
            break;
        case OPTION_NUMERIC_OWNER:
            t->numeric_owner++;
            break;
        case OPTION_ONE_FILE_SYSTEM:
            t->same_filesystem = true;
            break;
        case OPTION_POSIX:
            t->create_format = "pax";
            break;
        case OPTION_SAME_OWNER:
            t->extract_flags |= ARCHIVE_EXTRACT_OWNER;
            break;
        case OPTION_STRIP_COMPONENTS: {
            const std::int64_t n = decimal_value(t->optarg);
            // Clamping keeps a huge count huge: 4294967296 narrowed directly would become 0 and
            // turn stripping off, while here it becomes 2147483647.
            t->strip_count = static_cast<std::int32_t>(
                n > INT32_MAX ? INT32_MAX : (n < INT32_MIN ? INT32_MIN : n));
            break;
        }
        case OPTION_TOTALS:
            t->totals++;
            break;
        case OPTION_USE_COMPRESS_PROGRAM:
            t->compress_program = t->optarg;
            break;
        case OPTION_VERSION:
            version();
        default:
            usage();
        }
    }

    if (t->mode == 0 && help_requested) long_help();
    if (t->mode == 0) fenn_errc(1, 0, "Must specify one of -c, -r, -t, -u, -x");

    // These checks wait until all options are read, so "--fast-read -x" and "-x --fast-read" are
    // judged alike.
    if (t->same_filesystem) only_mode(t, "--one-file-system", "cru");
    if (t->fast_read) only_mode(t, "--fast-read", "xt");
    if (t->honor_nodump) only_mode(t, "--nodump", "cru");
    if (o_seen) {
        switch (t->mode) {
        case 'c':
            t->create_format = "ustar";  // -o means the old portable format, whatever --format said
            break;
        case 'x':
            t->extract_flags &= ~ARCHIVE_EXTRACT_OWNER;
            break;
        default:
            // Only r, t and u get here, none of them in the list, so this call always ends the run
            // with the usual message.
            only_mode(t, "-o", "xc");
        }
    }
    if (t->no_subdirs) only_mode(t, "-n", "cru");
    if (t->to_stdout) only_mode(t, "-O", "xt");
    if (t->unlink_first) only_mode(t, "-U", "x");
    if (t->check_links) only_mode(t, "--check-links", "cr");
    if (t->compression_letter != 0)
        only_mode(t, compression_option_text(t->compression_letter).c_str(), "cxt");
    // Also covers --posix, which sets the same field and is therefore reported as --format.
    if (t->create_format != nullptr) only_mode(t, "--format", "cru");
    // A -h shows up in the message as -L, because it stored 'L'.
    if (t->follow_mode != 0) only_mode(t, t->follow_mode == 'H' ? "-H" : "-L", "cru");
    if (t->strip_count != 0) only_mode(t, "--strip-components", "xt");

    // No default is needed: the mode is non-zero by now and set_mode is only ever given these five
    // letters.
    switch (t->mode) {
    case 'c':
        tar_mode_c(t);
        break;
    case 'r':
        tar_mode_r(t);
        break;
    case 't':
        tar_mode_t(t);
        break;
    case 'u':
        tar_mode_u(t);
        break;
    case 'x':
        tar_mode_x(t);
        break;
    }

    // Must follow the mode, which still uses the patterns and rules while it handles entries and,
    // when reading, to report names not found.
    fenn_cleanup_exclusions(&t->matching);
    cleanup_substitution(t);
    // A listing or data lost on the way to standard output is a failed run.
    if (!fenn_flush_stdout()) t->exit_status = 1;
    // Comes after the flush so that lost output is also announced here.
    if (t->exit_status != 0) fenn_warnc(0, "Error exit delayed from previous errors.");
    return t->exit_status;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        // Strings and vectors report lack of memory by throwing; catching it here turns that into
        // an ordinary message and exit status 1 instead of an abort.
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        fenn_errc(1, ENOMEM, "Out of memory");
    }
}
