// pumet's options, the -R owner parser and the usage, help and version texts.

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

// A colon after a letter means the option takes an argument, so -C needs one and -B does not. Many
// long options below return these same letters, so one case in run's switch serves both spellings.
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
    {"zstd", false, OPTION_ZSTD},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(std::size(cpio_longopts) == 23);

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

// The scanner runs once per process, so its position lives here between calls.
fenn_option_scanner scanner{.short_options = short_options, .long_options = cpio_longopts};

// fenn_progname stays null until run has set it, hence the fixed fallback.
const char *progname() { return fenn_progname != nullptr ? fenn_progname : "pumet"; }

// A user or group id written as a number: digits only, and within the ids' range.
bool decimal_id(std::string_view text, int *id) {
    // Checking for digits first keeps signs and blanks out, so "-1" can't be read as the value
    // that means no id was given.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const std::int64_t value = kestrum::parse_digits(text, {.base = 10, .skip_leading_blanks = false});
    // Ids are carried as int: 2147483647 is accepted, 2147483648 is refused and leaves *id
    // untouched.
    if (value > INT_MAX) return false;
    *id = static_cast<int>(value);
    return true;
}

}  // namespace

int cpio_getopt(pumet *cpio) {
    // The scanner moves argc and argv along, so once it returns -1 run finds the operands there:
    // patterns for -i, the target directory for -p.
    return fenn_getopt(scanner, &cpio->argc, &cpio->argv, &cpio->optarg);
}

// Returns null on success, else a message that may sit in a static buffer the next failing call
// overwrites. An id left at -1 means "keep the entry's own", and run then sets no override. "bob"
// sets the uid alone, "bob:staff" both, ":staff" the gid alone.
const char *owner_parse(const char *owner_text, int *uid, int *gid) {
    static char errbuff[128];
    *uid = -1;
    *gid = -1;
    if (owner_text[0] == '\0') return "Invalid empty user/group spec";

    const std::string_view whole(owner_text);
    // The first of either character splits the text, so "10.20" is user 10 and group 20. With no
    // separator, npos makes the user part the whole text.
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
            // A bare trailing separator, as in "bob:", selects the user's login group; a group
            // named after it replaces this below. A numeric user with no database entry, as in
            // "500:", leaves the gid at -1.
            if (has_separator) *gid = static_cast<int>(pw->pw_gid);
        } else if (!decimal_id(user, uid)) {
            *uid = -1;
            std::snprintf(errbuff, sizeof(errbuff), "Couldn't lookup user ``%s''", user_name.get());
            return errbuff;
        }
    }
    if (!group.empty()) {
        // No copy is needed here: the group runs to the end of owner_text, so its data is already
        // terminated.
        if (const struct group *gr = getgrnam(group.data()); gr != nullptr) {
            *gid = static_cast<int>(gr->gr_gid);
        } else if (!decimal_id(group, gid)) {
            std::snprintf(errbuff, sizeof(errbuff), "Couldn't lookup group ``%s''", group.data());
            return errbuff;
        }
    }
    return nullptr;
}

// Doesn't return; run relies on that after a bad -R and in its default case.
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
    // Ends the process with status 0, which is why run's 'h' case needs no break.
    version();
}
