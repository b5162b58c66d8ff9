// pumet's option scanner, the -R owner parser and the usage, help and version texts.

#include "cpio.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "archive.h"
#include "err.h"
#include "help_text.h"
#include "kestrum_support.h"
#include "long_options.h"

namespace {

constexpr const char short_options[] = "0AaBC:cdE:F:f:H:hI:iJjLlmnO:opR:rtuvW:yZz";

// Order matters: an abbreviation matching several names reports the last two in this order.
constexpr fenn_long_option cpio_longopts[] = {
    {"create", false, 'o'},
    {"extract", false, 'i'},
    {"file", true, 'F'},
    {"format", true, 'H'},
    {"help", false, 'h'},
    {"insecure", false, OPTION_INSECURE},
    {"link", false, 'l'},
    {"list", false, 't'},
    {"lzma", false, OPTION_LZMA},
    {"make-directories", false, 'd'},
    {"no-preserve-owner", false, OPTION_NO_PRESERVE_OWNER},
    {"null", false, '0'},
    {"numeric-uid-gid", false, 'n'},
    {"owner", true, 'R'},
    {"pass-through", false, 'p'},
    {"preserve-modification-time", false, 'm'},
    {"preserve-owner", false, OPTION_PRESERVE_OWNER},
    {"quiet", false, OPTION_QUIET},
    {"unconditional", false, 'u'},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xz", false, 'J'},
};
static_assert(std::size(cpio_longopts) == 22);

constexpr const char long_help_msg[] =
    "First option must be a mode specifier:\n"
    "  -i Input  -o Output  -p Pass\n"
    "Common Options:\n"
    "  -v    Verbose\n"
    "Create: %p -o [options]  < [list of files] > [archive]\n"
    "  -J,-y,-z,--lzma  Compress archive with xz/bzip2/gzip/lzma\n"
    "  --format {odc|newc|ustar}  Select archive format\n"
    "List: %p -it < [archive]\n"
    "Extract: %p -i [options] < [archive]\n";

enum class scan_state { start, next_word, short_options, long_option };

// The scanner runs once per process, so its position lives here between calls.
scan_state state = scan_state::start;
const char *cursor = nullptr;
const char *long_prefix = "--";

const char *take_word(pumet *cpio) { return fenn_take_word(&cpio->argc, &cpio->argv); }

const char *progname() { return fenn_progname != nullptr ? fenn_progname : "pumet"; }

// What scan_short_letter returns when it yielded no option and the scan goes on; no option
// letter or long-option code is zero.
constexpr int scan_on = 0;

int scan_short_letter(pumet *cpio) {
    const char letter = *cursor;
    if (letter == '\0') {
        state = scan_state::next_word;
        return scan_on;
    }
    ++cursor;
    const char *known = letter == ':' ? nullptr : std::strchr(short_options, letter);
    if (known == nullptr) return '?';
    if (known[1] != ':') return static_cast<unsigned char>(letter);
    // The argument is the rest of this word, or else the next word.
    state = scan_state::next_word;
    if (*cursor != '\0') {
        cpio->optarg = cursor;
    } else {
        cpio->optarg = take_word(cpio);
        if (cpio->optarg == nullptr) {
            fenn_warnc(0, "Option -%c requires an argument", letter);
            return '?';
        }
    }
    if (letter == 'W') {
        // -W name[=value] is a long option in disguise.
        cursor = cpio->optarg;
        cpio->optarg = nullptr;
        long_prefix = "-W ";
        state = scan_state::long_option;
        return scan_on;
    }
    return static_cast<unsigned char>(letter);
}

// A user or group id written as a number: digits only, and within the ids' range.
bool decimal_id(std::string_view text, int *id) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const std::int64_t value = kestrum::parse_digits(text, {.base = 10, .skip_leading_blanks = false});
    if (value > INT_MAX) return false;
    *id = static_cast<int>(value);
    return true;
}

}  // namespace

int cpio_getopt(pumet *cpio) {
    cpio->optarg = nullptr;
    for (;;) {
        switch (state) {
        case scan_state::start:
            take_word(cpio);  // the program name is not an option
            state = scan_state::next_word;
            break;
        case scan_state::next_word: {
            if (cpio->argc <= 0 || *cpio->argv == nullptr || (*cpio->argv)[0] != '-') return -1;
            const char *word = take_word(cpio);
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
        case scan_state::short_options: {
            const int code = scan_short_letter(cpio);
            if (code != scan_on) return code;
            break;
        }
        case scan_state::long_option: {
            const char *prefix = long_prefix;
            state = scan_state::next_word;
            long_prefix = "--";
            return fenn_long_option_scan(cpio_longopts, prefix, cursor, &cpio->optarg, &cpio->argc,
                                         &cpio->argv);
        }
        }
    }
}

const char *owner_parse(const char *spec, int *uid, int *gid) {
    static char errbuff[128];
    *uid = -1;
    *gid = -1;
    if (spec[0] == '\0') return "Invalid empty user/group spec";

    const std::string_view whole(spec);
    const std::size_t separator = whole.find_first_of(":.");
    const std::string_view user = whole.substr(0, separator);
    const bool has_separator = separator != std::string_view::npos;
    const std::string_view group = has_separator ? whole.substr(separator + 1) : std::string_view();

    if (!user.empty()) {
        // The database wants a terminated name; the part before the separator is not one.
        kestrum::malloc_buffer user_name = kestrum::make_malloc_buffer(user.size() + 1);
        if (!user_name) return "Couldn't allocate memory";
        std::memcpy(user_name.get(), user.data(), user.size());
        user_name[user.size()] = '\0';
        if (const struct passwd *pw = getpwnam(user_name.get()); pw != nullptr) {
            *uid = static_cast<int>(pw->pw_uid);
            if (has_separator) *gid = static_cast<int>(pw->pw_gid);
        } else if (!decimal_id(user, uid)) {
            *uid = -1;
            std::snprintf(errbuff, sizeof(errbuff), "Couldn't lookup user ``%s''", user_name.get());
            return errbuff;
        }
    }
    if (!group.empty()) {
        if (const struct group *gr = getgrnam(group.data()); gr != nullptr) {
            *gid = static_cast<int>(gr->gr_gid);
        } else if (!decimal_id(group, gid)) {
            std::snprintf(errbuff, sizeof(errbuff), "Couldn't lookup group ``%s''", group.data());
            return errbuff;
        }
    }
    return nullptr;
}

void usage(void) {
    const char *p = progname();
    std::fprintf(stderr, "Brief Usage:\n");
    std::fprintf(stderr, "  List:    %s -it < archive\n", p);
    std::fprintf(stderr, "  Extract: %s -i < archive\n", p);
    std::fprintf(stderr, "  Create:  %s -o < filenames > archive\n", p);
    std::fprintf(stderr, "  Help:    %s --help\n", p);
    std::exit(1);
}

void version(void) {
    std::printf("pumet %s -- %s\n", PUMET_VERSION_STRING, archive_version());
    std::exit(0);
}

void long_help(void) {
    fenn_print_long_help(progname(), "pumet", long_help_msg);
    version();
}
