// Helpers shared by ostrel's modes: progress requests, deferred -C, and the rewriting of member names before they are stored or restored.

#include "ostrel.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "archive.h"
#include "archive_entry.h"
#include "err.h"
#include "safe_print.h"

namespace {

volatile std::sig_atomic_t siginfo_occurred = 0;

}  // namespace

void siginfo_handler(int) { siginfo_occurred = 1; }

int need_report(void) {
    const int requested = siginfo_occurred;
    siginfo_occurred = 0;
    return requested;
}

// ---- Deferred directory changes ----

void set_chdir(ostrel *t, const char *newdir) {
    if (newdir[0] == '/') t->pending_dir.reset();
    std::size_t old_len = 0;
    if (t->pending_dir) {
        old_len = std::strlen(t->pending_dir.get());
        if (old_len > 0 && t->pending_dir.get()[old_len - 1] == '/') --old_len;
    }
    const std::size_t new_len = std::strlen(newdir);
    const std::size_t total = t->pending_dir ? old_len + 1 + new_len : new_len;
    ostrel_owned_text joined(static_cast<char *>(std::malloc(total + 1)));
    if (!joined) fenn_errc(1, errno, "No memory");
    char *p = joined.get();
    if (t->pending_dir) {
        std::memcpy(p, t->pending_dir.get(), old_len);
        p[old_len] = '/';
        p += old_len + 1;
    }
    std::memcpy(p, newdir, new_len + 1);
    t->pending_dir = std::move(joined);
}

void do_chdir(ostrel *t) {
    if (!t->pending_dir) return;
    if (chdir(t->pending_dir.get()) != 0)
        fenn_errc(1, 0, "could not chdir to '%s'\n", t->pending_dir.get());
    t->pending_dir.reset();
}

// ---- Name rewriting ----

const char *strip_components(const char *p, int count) {
    while (count > 0) {
        if (*p == '\0') return nullptr;
        if (*p == '/') --count;
        ++p;
    }
    while (*p == '/') ++p;
    return *p == '\0' ? nullptr : p;
}

namespace {

bool is_slash(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct prefix_removal {
    bool slashes = false;  // plain leading slashes went
    bool drive = false;    // a drive letter, device prefix or "/../" went
};

// What is left of name once absolute and device prefixes are gone; never extracts outside
// the current directory through the prefix alone.
std::string_view remove_absolute_prefix(std::string_view p, prefix_removal &removed) {
    if (p.size() >= 4 && is_slash(p[0]) && is_slash(p[1]) && (p[2] == '.' || p[2] == '?') &&
        is_slash(p[3])) {
        const bool device_namespace = p[2] == '?';
        p.remove_prefix(4);
        if (device_namespace && p.size() >= 4 && (p[0] == 'U' || p[0] == 'u') &&
            (p[1] == 'N' || p[1] == 'n') && (p[2] == 'C' || p[2] == 'c') && is_slash(p[3]))
            p.remove_prefix(4);
        removed.drive = true;
    }
    for (;;) {
        const std::size_t before = p.size();
        if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') {
            p.remove_prefix(2);
            removed.drive = true;
        }
        while (!p.empty() && is_slash(p[0])) {
            if (p.size() >= 4 && p[1] == '.' && p[2] == '.' && is_slash(p[3])) {
                p.remove_prefix(3);  // the slash after ".." is looked at on the next turn
                removed.drive = true;
            } else {
                p.remove_prefix(1);
                removed.slashes = true;
            }
        }
        if (p.size() == before) break;
    }
    return p;
}

// Leading-prefix rule of names and hard-link targets alike.  Both must be edited the same way,
// or a link restored in the current directory could still point at an absolute path.  The
// result is a tail of `name` or ".", so it stays NUL-terminated when `name` is.
std::string_view edit_prefix(ostrel *t, std::string_view name) {
    if (t->absolute_paths) {
        std::size_t slashes = 0;
        while (slashes < name.size() && name[slashes] == '/') ++slashes;
        return slashes > 1 ? name.substr(slashes - 1) : name;
    }
    prefix_removal removed;
    const std::string_view rest = remove_absolute_prefix(name, removed);
    if ((removed.slashes || removed.drive) && !t->warned_leading) {
        if (removed.drive)
            fenn_warnc(0, "Removing leading drive letter from member names");
        else
            fenn_warnc(0, "Removing leading '%c' from member names", name[0]);
        t->warned_leading = true;
    }
    if (rest.empty()) return ".";
    return rest;
}

bool has_dotdot_element(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// Runs the -s rules over one name: 1 replaced, 0 unchanged, -1 refused (warned).
int substitute(ostrel *t, const char *name, int symlink_only, std::string &out) {
    ostrel_owned_text result;
    const int r = apply_substitution(t, name, &result, symlink_only);
    if (r < 0) {
        fenn_warnc(0, "Invalid substitution, skipping entry");
        return -1;
    }
    if (r == 1) out = result ? result.get() : "";
    return r;
}

}  // namespace

int edit_pathname(ostrel *t, archive_entry *entry) {
    // `name` views the entry's own pathname until a rule rewrites it; the common run, with no
    // rule but the prefix one, copies nothing.  Every view is NUL-terminated: a whole string or
    // a tail of one.
    const char *original = archive_entry_pathname(entry);
    std::string_view name = original != nullptr ? original : "";
    std::string rewritten;

    if (t->substitutions) {
        std::string replaced;
        const int r = substitute(t, name.data(), 0, replaced);
        if (r < 0) return 1;
        if (r == 1) {
            if (replaced.empty()) return 1;
            archive_entry_copy_pathname(entry, replaced.c_str());
            rewritten = std::move(replaced);
            name = rewritten;
        }
        // A hard-link target names another member, so it is renamed as that member's name was;
        // with a target no member has (emptied, so skipped) there is nothing to link to.
        if (const char *hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
            const int h = substitute(t, hardlink, 0, replaced);
            if (h < 0) return 1;
            if (h == 1) {
                if (replaced.empty()) return 1;
                archive_entry_copy_hardlink(entry, replaced.c_str());
            }
        }
        if (const char *symlink = archive_entry_symlink(entry); symlink != nullptr) {
            const int s = substitute(t, symlink, 1, replaced);
            if (s < 0) return 1;
            if (s == 1) archive_entry_copy_symlink(entry, replaced.c_str());
        }
    }

    if (t->strip_count > 0) {
        const char *stripped = strip_components(name.data(), t->strip_count);
        if (stripped == nullptr) return 1;
        name = stripped;
        if (const char *hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
            const char *target = strip_components(hardlink, t->strip_count);
            if (target == nullptr) return 1;
            archive_entry_copy_hardlink(entry, std::string(target).c_str());
        }
    }

    name = edit_prefix(t, name);
    if (const char *hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
        const std::string_view target = edit_prefix(t, hardlink);
        // The disk writer refuses ".." in names but links to whatever the target names, so an
        // extracted hard link could otherwise reach a file outside the current directory.
        if (t->mode == 'x' && !t->absolute_paths && has_dotdot_element(target)) {
            fenn_safe_fprintf(stderr, "%s: %s: Hard-link target '%s' contains '..', skipping entry",
                         fenn_progname != nullptr ? fenn_progname : "ostrel", name.data(),
                         target.data());
            std::fputc('\n', stderr);
            t->exit_status = 1;
            return 1;
        }
        if (target != hardlink) archive_entry_copy_hardlink(entry, std::string(target).c_str());
    }

    const char *current = archive_entry_pathname(entry);
    // The entry's pathname keeps its text when `name` is a tail of it: it moves down in place.
    if (current == nullptr || name != current) archive_entry_copy_pathname(entry, name.data());
    return 0;
}

// ---- Path comparison ----

int pathcmp(const char *a, const char *b) {
    if (a[0] == '.' && a[1] == '/' && a[2] != '\0') a += 2;
    if (b[0] == '.' && b[1] == '/' && b[2] != '\0') b += 2;
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    if (*a == *b) return 0;
    // One trailing "/" where the other name ends still names the same thing.
    if (*a == '\0' && b[0] == '/' && b[1] == '\0') return 0;
    if (*b == '\0' && a[0] == '/' && a[1] == '\0') return 0;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}
