// mtree reader: a text description of a file hierarchy, one line per file, becomes entries; the
// data of regular files is read from the files the description names.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"
#include "kestrum_support.h"

namespace {

// A logical line, its joined parts and newline included, must stay below this.
constexpr std::size_t max_line = 256;
// This is the largest block read_data hands out at once; a longer file arrives in several calls
// that reuse one buffer.
constexpr std::size_t data_buffer_size = 64 * 1024;

// Notes of what an entry's keywords gave, so that the disk fills in only the rest.
enum : unsigned {
    // A bit set here means the description wins over the file's own status in parse_file. Size has
    // no bit: when the file is found, its real size replaces the one in the description.
    kw_device = 1u << 0, kw_flags = 1u << 1, kw_gid = 1u << 2, kw_gname = 1u << 3, kw_mtime = 1u << 4,
    kw_nlink = 1u << 5, kw_perm = 1u << 6, kw_type = 1u << 7, kw_uid = 1u << 8, kw_uname = 1u << 9,
    // Unlike the others, this bit stands for no value: it lets parse_file drop an entry whose file
    // is absent or of another type.
    kw_optional = 1u << 10,
};

// One line of the description, held until all lines have been read. It owns its text, since the
// line buffer it was split from is overwritten by the next readline.
struct mtree_entry {
    std::string name;                   // escapes decoded
    std::vector<std::string> keywords;  // the /set defaults, then the line's own, by name
    // Set when the decoded name holds a slash or is ".": such a name is the whole path. Otherwise
    // the name is joined to the reader's current_dir.
    bool full = false;
    // Set once the entry has been processed or merged into an earlier one of the same full name,
    // so that read_header does not return it again.
    bool used = false;
};

// State kept across the header and data calls of one archive. The description is read in full on
// the first header call; from then on `next` walks through `entries`, while the file fields
// describe the entry returned last.
struct mtree_reader {
    // Set before the reading starts, so a failed attempt is not repeated on input already partly
    // consumed.
    bool spec_read = false;
    std::vector<mtree_entry> entries;
    std::size_t next = 0;
    // Directory that names without a slash belong to. It depends on the order of entries: a
    // relative directory entry replaces it and ".." cuts off its last component.
    std::string current_dir;
    // Path from a content= keyword of the current entry; while empty, data comes from the entry's
    // own path.
    std::string contents;
    // Open only while the current entry is a regular file with readable data. read_data takes a
    // closed descriptor as end of data.
    kestrum::owned_fd fd;
    kestrum::malloc_buffer buffer;
    // Bytes still to deliver, counted down from the size in the header, so a file that grows
    // meanwhile does not yield more than was announced.
    std::int64_t remaining = 0;
    std::int64_t offset = 0;
    unsigned filetype = AE_IFREG;
    archive_entry_linkresolver *resolver = nullptr;

    // The resolver is a plain C object held by a raw pointer. It stays null until the first header
    // call, so a reader that was registered but not chosen has nothing to free here.
    ~mtree_reader() {
        if (resolver != nullptr) archive_entry_linkresolver_free(resolver);
    }
};

// Valid only inside the slot functions, where the archive's current format is this reader's slot.
mtree_reader &reader_of(archive_read *a) noexcept { return *static_cast<mtree_reader *>(a->format->data); }

// Without a '=' find returns npos and substr keeps the whole word: "uid=0" gives "uid", "optional"
// gives itself.
std::string_view keyword_name(std::string_view word) noexcept { return word.substr(0, word.find('=')); }

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The words of a line, split at blanks, tabs, CRs and LFs.
std::vector<std::string_view> split_words(std::string_view line) {
    // The words are views into `line`; they are good only as long as the caller keeps that text
    // unchanged.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        // Trailing blanks leave an empty span at the end, which must not count as a word.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Adds a keyword, replacing one of the same name.
void put_keyword(std::vector<std::string> &list, std::string_view word) {
    const std::string_view name = keyword_name(word);
    for (auto &k : list)
        if (keyword_name(k) == name) {
            // The new value takes the old one's place, so a name occurs at most once in a list.
            // With "/set uid=0 mode=0644", an entry giving mode=0600 ends up with uid=0 and
            // mode=0600.
            k.assign(word);
            return;
        }
    list.emplace_back(word);
}

bool is_octal(char c) noexcept { return c >= '0' && c <= '7'; }

// Backslash escapes of names and paths: three octal digits (the first 0-3), a lone \0, and the
// C letters; any other backslash stays as it is.
std::string parse_escapes(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out.push_back(in[i]);
            continue;
        }
        const char c = in[i + 1];
        // The first digit stops at 3 so that the value fits in one byte: \377 is 255. As an
        // example, \101 is 1*64 + 0*8 + 1 = 65, the letter A.
        if (c >= '0' && c <= '3' && i + 3 < in.size() && is_octal(in[i + 2]) && is_octal(in[i + 3])) {
            out.push_back(static_cast<char>(((c - '0') << 6) | ((in[i + 2] - '0') << 3) | (in[i + 3] - '0')));
            i += 3;
            continue;
        }
        // A zero followed by an octal digit that did not form a full triple is not taken as a NUL;
        // it falls through and the backslash is kept.
        if (c == '0' && (i + 2 >= in.size() || !is_octal(in[i + 2]))) {
            out.push_back('\0');
            ++i;
            continue;
        }
        // The two strings run in parallel: a letter's position in `from` selects its character in
        // `to`, so both must change together. The last pair turns \s into a space, which lets a
        // name hold a blank although words are split at blanks.
        const char *from = "abfnrtvs", *to = "\a\b\f\n\r\t\v ";
        // strchr also finds the terminator, so a NUL in the input has to be excluded before the
        // search.
        if (const char *p = c != '\0' ? std::strchr(from, c) : nullptr) {
            out.push_back(to[p - from]);
            ++i;
            continue;
        }
        out.push_back('\\');
    }
    return out;
}

std::int64_t mtree_atol10(std::string_view v) noexcept {
    if (!v.empty() && v[0] == '-') return -kestrum::parse_digits(v.substr(1), {.base = 10, .skip_leading_blanks = false});
    return kestrum::parse_digits(v, {.base = 10, .skip_leading_blanks = false});
}

std::int64_t mtree_atol8(std::string_view v) noexcept {
    return kestrum::parse_digits(v, {.base = 8, .skip_leading_blanks = false});
}

// Hexadecimal after 0x, octal after a leading 0, decimal otherwise; an optional '-' first.
std::int64_t mtree_atol(std::string_view v) noexcept {
    bool negative = false;
    if (!v.empty() && v[0] == '-') {
        negative = true;
        v.remove_prefix(1);
    }
    int base = 10;
    // The prefix must go before parsing, since x is no digit. For octal the leading 0 can stay, as
    // it adds nothing to the value: 0x10 is 16, 010 is 8 and 10 is 10.
    if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
    } else if (!v.empty() && v[0] == '0') {
        base = 8;
    }
    const std::int64_t n = kestrum::parse_digits(v, {.base = base, .skip_leading_blanks = false});
    return negative ? -n : n;
}

// ---- reading the description ----

// One logical line into `out`: 1, or 0 at the end (a last line without a newline is not read),
// or ARCHIVE_FATAL with the message set.
int readline(archive_read *a, std::string &out) {
    out.clear();
    // Start of the physical line now being added. The tests for backslashes and '#' look only from
    // here on, not at parts joined earlier.
    std::size_t segment_start = 0;
    for (;;) {
        ssize_t avail = 0;
        const char *p = static_cast<const char *>(__archive_read_ahead(a, 1, &avail));
        // A negative count is a read error already reported below; otherwise the input has ended,
        // and any part gathered so far is dropped.
        if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : 0;
        // The search goes no further than the room left: with 200 bytes gathered and 1000
        // available, only 56 are looked at. The room is at least 1, because every pass that
        // continues leaves `out` below max_line.
        std::size_t look = std::min(static_cast<std::size_t>(avail), max_line - out.size());
        const void *nl = std::memchr(p, '\n', look);
        if (nl == nullptr) {
            // Getting past this test means that all available bytes were searched, so asking for
            // one more is the way to make progress.
            if (out.size() + static_cast<std::size_t>(avail) >= max_line) {
                archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Line too long");
                return ARCHIVE_FATAL;
            }
            // Not all of the line is here yet: wait for one byte more than there is.
            p = static_cast<const char *>(__archive_read_ahead(a, static_cast<std::size_t>(avail) + 1, &avail));
            if (p == nullptr) return avail < 0 ? ARCHIVE_FATAL : 0;
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(static_cast<const char *>(nl) - p) + 1;
        out.append(p, n);
        // Consuming may invalidate `p`, so the bytes are copied out first.
        __archive_read_consume(a, static_cast<std::int64_t>(n));
        if (out.size() >= max_line) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Line too long");
            return ARCHIVE_FATAL;
        }
        // An odd run of backslashes before the newline joins the next line, except after a '#'.
        std::size_t backslashes = 0;
        // The count begins just before the newline. One backslash continues the line; two are an
        // even run and end it.
        for (std::size_t i = out.size() - 1; i > segment_start && out[i - 1] == '\\'; --i) ++backslashes;
        const bool commented = out.find('#', segment_start) != std::string::npos;
        if (backslashes % 2 == 1 && !commented) {
            // Only the backslash goes; the newline stays in the text. split_words treats it as a
            // blank, so "a type=file\" followed by "mode=0644" still gives separate words even if
            // the second line is not indented.
            out.erase(out.size() - 2, 1);
            segment_start = out.size();
            continue;
        }
        return 1;
    }
}

int process_global_unset(archive_read *a, std::vector<std::string> &global, std::string_view rest) {
    // The whole line is checked before anything is removed, so a rejected line leaves the defaults
    // as they were.
    if (rest.find('=') != std::string_view::npos) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "/unset shall not contain `='");
        return ARCHIVE_FATAL;
    }
    for (std::string_view word : split_words(rest)) {
        if (word == "all") {
            global.clear();
            continue;
        }
        // The view is compared with the name part alone, so "/unset mode" removes "mode=0644". A
        // name that is not in the list is passed over silently.
        std::erase_if(global, [word](const std::string &k) { return keyword_name(k) == word; });
    }
    return ARCHIVE_OK;
}

void process_add_entry(mtree_reader &m, const std::vector<std::string> &global, std::string_view line) {
    const std::vector<std::string_view> words = split_words(line);
    if (words.empty()) return;
    mtree_entry e;
    e.name = parse_escapes(words[0]);
    // The test runs on the decoded name, so a slash written as \057 counts as well.
    e.full = e.name.find('/') != std::string::npos || e.name == ".";
    // The defaults are copied as they stand at this line; a later /set or /unset does not reach
    // back to entries already stored.
    e.keywords = global;
    for (std::size_t i = 1; i < words.size(); ++i) put_keyword(e.keywords, words[i]);
    m.entries.push_back(std::move(e));
}

int read_mtree_lines(archive_read *a, mtree_reader &m) {
    std::vector<std::string> global;
    std::string line;
    // This counts logical lines: a statement joined from three physical lines moves it on by one.
    for (std::uintmax_t line_no = 1;; ++line_no) {
        const int r = readline(a, line);
        if (r <= 0) return r == 0 ? ARCHIVE_OK : r;
        std::string_view text(line);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        if (text.empty() || text.front() == '\n' || text.front() == '\r' || text.front() == '#') continue;
        // Any line starting with a slash is a command, so an entry cannot be named by an absolute
        // path unless the slash is escaped.
        if (text.front() != '/') {
            process_add_entry(m, global, text);
            continue;
        }
        // The blank after the word is required, so that "/setx" is not read as a /set. A command
        // that matches neither form ends the reading with an error.
        if (text.size() > 4 && text.substr(0, 4) == "/set" && (text[4] == ' ' || text[4] == '\t')) {
            for (std::string_view word : split_words(text.substr(5))) put_keyword(global, word);
            continue;
        }
        if (text.size() > 6 && text.substr(0, 6) == "/unset" && (text[6] == ' ' || text[6] == '\t')) {
            const int u = process_global_unset(a, global, text.substr(7));
            if (u != ARCHIVE_OK) return u;
            continue;
        }
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Can't parse line %ju", line_no);
        return ARCHIVE_FATAL;
    }
}

int read_mtree(archive_read *a, mtree_reader &m) noexcept {
    // This runs once per archive, guarded by spec_read, so an earlier resolver cannot be
    // overwritten and leaked. It must exist before parse_file, which passes entries with a status
    // through it.
    m.resolver = archive_entry_linkresolver_new();
    if (m.resolver == nullptr) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate memory");
        return ARCHIVE_FATAL;
    }
    // With this strategy a further link to a known file gets its hardlink field set but keeps its
    // size, so its data can still be read.
    archive_entry_linkresolver_set_strategy(m.resolver, ARCHIVE_FORMAT_MTREE);
    try {
        return read_mtree_lines(a, m);
    } catch (const std::bad_alloc &) {
        // The slot functions are noexcept, so an allocation failure has to become a status here;
        // letting it escape would end the program.
        archive_set_error(&a->archive, ENOMEM, "Can't allocate memory");
        return ARCHIVE_FATAL;
    }
}

// ---- building an entry ----

int parse_device(archive_read *a, archive_entry *entry, std::string_view value) {
    // Two forms are read: a lone decimal number, and a list of three parts whose first part is
    // skipped. From "native,8,1" come major 8 and minor 1.
    const std::size_t first = value.find(',');
    if (first == std::string_view::npos) {
        archive_entry_set_dev(entry, static_cast<dev_t>(mtree_atol10(value)));
        return ARCHIVE_OK;
    }
    const std::size_t second = value.find(',', first + 1);
    if (second == std::string_view::npos) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed device attribute");
        return ARCHIVE_WARN;
    }
    archive_entry_set_rdevmajor(entry, static_cast<dev_t>(mtree_atol(value.substr(first + 1, second - first - 1))));
    archive_entry_set_rdevminor(entry, static_cast<dev_t>(mtree_atol(value.substr(second + 1))));
    return ARCHIVE_OK;
}

struct file_type_word {
    std::string_view word;
    unsigned type;
};
constexpr file_type_word file_types[] = {
    {"block", AE_IFBLK}, {"char", AE_IFCHR}, {"dir", AE_IFDIR},
    {"fifo", AE_IFIFO},  {"file", AE_IFREG}, {"link", AE_IFLNK},
};

// Keywords whose values are accepted and dropped; `value_keys` are the ones that are read.
constexpr std::string_view ignored_keys[] = {
    "cksum", "md5", "md5digest", "rmd160", "rmd160digest", "sha1", "sha1digest", "sha256",
    "sha256digest", "sha384", "sha384digest", "sha512", "sha512digest", "tags"};
constexpr std::string_view value_keys[] = {"content", "contents", "device", "flags", "gid",  "gname", "link",
                                           "mode",    "nlink",    "size",   "time",  "type", "uid",   "uname"};

int parse_keyword(archive_read *a, mtree_reader &m, archive_entry *entry, std::string_view word, unsigned &marks) {
    if (word.empty()) return ARCHIVE_OK;
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
        if (word == "optional") {
            marks |= kw_optional;
            return ARCHIVE_OK;
        }
        if (word == "ignore") return ARCHIVE_OK;
        // A view is not NUL-terminated, so the %s of the message needs a string of its own.
        const std::string copy(word);
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Malformed attribute \"%s\" (%d)", copy.c_str(),
                          static_cast<unsigned char>(word[0]));
        return ARCHIVE_WARN;
    }
    const std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
    if (std::find(std::begin(ignored_keys), std::end(ignored_keys), key) != std::end(ignored_keys)) return ARCHIVE_OK;
    if (key == "content" || key == "contents") {
        // This is only noted here; parse_file uses it after all keywords are in, so its position
        // among them does not matter.
        m.contents = parse_escapes(value);
        return ARCHIVE_OK;
    }
    if (key == "device") {
        marks |= kw_device;
        return parse_device(a, entry, value);
    }
    // Texts are decoded like names: writers escape blanks and other syntax in them alike.
    const auto text = [&value] { return parse_escapes(value); };
    if (key == "flags") {
        marks |= kw_flags;
        // The decoded text is a temporary that dies at the end of the statement, which is why the
        // copying setters are used for texts.
        archive_entry_copy_fflags_text(entry, text().c_str());
    } else if (key == "gid") {
        marks |= kw_gid;
        archive_entry_set_gid(entry, mtree_atol10(value));
    } else if (key == "gname") {
        marks |= kw_gname;
        archive_entry_copy_gname(entry, text().c_str());
    } else if (key == "link") {
        archive_entry_copy_symlink(entry, text().c_str());
    } else if (key == "mode") {
        // The mark is set only after this test, so a symbolic mode causes a warning and the file's
        // own permissions are still filled in.
        if (value.empty() || value[0] < '0' || value[0] > '9') {
            const std::string copy(value);
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Symbolic mode \"%s\" unsupported", copy.c_str());
            return ARCHIVE_WARN;
        }
        marks |= kw_perm;
        // The mask drops the file type bits: 0100644 becomes 0644. The type comes from the type
        // keyword alone.
        archive_entry_set_perm(entry, static_cast<mode_t>(mtree_atol8(value) & 07777));
    } else if (key == "nlink") {
        marks |= kw_nlink;
        archive_entry_set_nlink(entry, static_cast<unsigned>(mtree_atol10(value)));
    } else if (key == "size") {
        archive_entry_set_size(entry, mtree_atol10(value));
    } else if (key == "time") {
        marks |= kw_mtime;
        const std::size_t dot = value.find('.');
        const std::int64_t seconds = mtree_atol10(value.substr(0, dot));
        // The digits after the dot are read as a whole number of nanoseconds: 12.000000500 gives
        // 12 seconds and 500 nanoseconds.
        const std::int64_t nsec = dot == std::string_view::npos ? 0 : mtree_atol10(value.substr(dot + 1));
        archive_entry_set_mtime(entry, static_cast<time_t>(seconds), static_cast<long>(nsec));
    } else if (key == "type") {
        // Marked even if the word turns out to be unknown, so that parse_file does not add a
        // complaint about a missing type. The file type then stays as it was, regular unless an
        // earlier line set it.
        marks |= kw_type;
        for (const auto &t : file_types)
            if (t.word == value) {
                m.filetype = t.type;
                archive_entry_set_filetype(entry, t.type);
                return ARCHIVE_OK;
            }
        const std::string copy(value);
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized file type \"%s\"", copy.c_str());
        return ARCHIVE_WARN;
    } else if (key == "uid") {
        marks |= kw_uid;
        archive_entry_set_uid(entry, mtree_atol10(value));
    } else if (key == "uname") {
        marks |= kw_uname;
        archive_entry_copy_uname(entry, text().c_str());
    } else {
        const std::string k(key), v(value);
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized key %s=%s", k.c_str(), v.c_str());
        return ARCHIVE_WARN;
    }
    return ARCHIVE_OK;
}

int parse_line(archive_read *a, mtree_reader &m, archive_entry *entry, const mtree_entry &rec, unsigned &marks) {
    int r = ARCHIVE_OK;
    // Status codes get more negative as they get worse, so min keeps the worst one. A keyword that
    // warns does not stop the rest from being applied.
    for (const std::string &k : rec.keywords) r = std::min(r, parse_keyword(a, m, entry, k, marks));
    return r;
}

// Data is read from paths the description names, relative to the current directory: a
// description from elsewhere must not point the reader at files outside it.
bool stays_below_cwd(std::string_view path) noexcept {
    if (path.empty() || path.front() == '/') return false;
    // The path is compared component by component: "a/../b" is refused, while "a..b" passes.
    // Running while start equals the size covers an empty path tail after a final slash.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// Positive, so it cannot be confused with ARCHIVE_OK or with the negative warning and failure
// codes.
constexpr int pass_over = 1;  // the entry is not returned; the next one is tried

int parse_file(archive_read *a, mtree_reader &m, archive_entry *entry, std::size_t index) {
    mtree_entry &rec = m.entries[index];
    rec.used = true;
    // File type and contents live in the reader, not in the entry, so leftovers of the previous
    // entry have to be reset before the keywords are parsed.
    m.filetype = AE_IFREG;
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, 0);
    m.contents.clear();
    // One set of marks serves this line and the later lines merged into it, so the disk fills in
    // only what none of them gave.
    unsigned marks = 0;
    int r = parse_line(a, m, entry, rec, marks);
    if ((marks & kw_type) == 0) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Missing type keyword in mtree specification");
        r = std::min(r, ARCHIVE_WARN);
    }

    std::string path;
    if (rec.full) {
        path = rec.name;
        // Lines with the same full name describe one file. A later one is applied on top: uid=1
        // followed by uid=2 gives 2, and the defaults it inherited from /set override as well.
        // Names without a slash are left apart, since their meaning depends on the current
        // directory.
        for (std::size_t i = index + 1; i < m.entries.size(); ++i) {
            mtree_entry &later = m.entries[i];
            if (later.used || !later.full || later.name != rec.name) continue;
            later.used = true;
            r = std::min(r, parse_line(a, m, entry, later, marks));
        }
    } else {
        path = m.current_dir;
        if (!path.empty()) path.push_back('/');
        path += rec.name;
        // The type has to be known here, hence the keywords are parsed first. Only names without a
        // slash move the current directory.
        if (m.filetype == AE_IFDIR) m.current_dir = path;
    }
    archive_entry_copy_pathname(entry, path.c_str());

    const std::string data_path = m.contents.empty() ? path : m.contents;
    const bool readable = stays_below_cwd(data_path);
    if (!readable) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Can't read %s: it is not below the current directory",
                          data_path.c_str());
        r = std::min(r, ARCHIVE_WARN);
    } else if (m.filetype == AE_IFREG || m.filetype == AE_IFDIR) {
        // Non-blocking, so that a FIFO where a file was expected cannot stall the open.
        m.fd.reset(::open(data_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        // A missing file is no error as long as the path is the entry's own: the description alone
        // then makes the entry. If content= named the file, its absence is reported.
        if (!m.fd.is_open() && (errno != ENOENT || !m.contents.empty())) {
            archive_set_error(&a->archive, errno, "Can't open %s", data_path.c_str());
            r = std::min(r, ARCHIVE_WARN);
        }
    }

    struct stat st{};
    bool have_status = false;
    if (m.fd.is_open()) {
        if (::fstat(m.fd.get(), &st) == 0) {
            have_status = true;
        } else {
            archive_set_error(&a->archive, errno, "Could not fstat %s", data_path.c_str());
            r = std::min(r, ARCHIVE_WARN);
            m.fd.reset();
        }
    } else if (readable && ::lstat(data_path.c_str(), &st) == 0) {
        have_status = true;
    }

    // The comparison relies on the AE_IF constants having the same values as the system's S_IF
    // bits.
    if (have_status && (st.st_mode & S_IFMT) != m.filetype) {
        m.fd.reset();
        // read_header clears the entry and the error message for a passed-over entry, so nothing
        // set so far needs undoing.
        if (marks & kw_optional) return pass_over;
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "mtree specification has different type for %s",
                          archive_entry_pathname(entry));
        // The entry is returned with the description's values only. The closed descriptor makes
        // read_data report the end at once.
        return std::min(r, ARCHIVE_WARN);
    }
    // Only a regular file's descriptor delivers data.
    if (m.filetype != AE_IFREG) m.fd.reset();

    if (have_status) {
        if ((st.st_mode & S_IFMT) == S_IFCHR || (st.st_mode & S_IFMT) == S_IFBLK)
            if ((marks & kw_device) == 0) archive_entry_set_rdev(entry, st.st_rdev);
        // A name or a number from the description blocks the disk's number. With gname=staff
        // alone, adding the file's own gid could pair the name with a different group.
        if ((marks & (kw_gid | kw_gname)) == 0) archive_entry_set_gid(entry, st.st_gid);
        if ((marks & (kw_uid | kw_uname)) == 0) archive_entry_set_uid(entry, st.st_uid);
        if ((marks & kw_mtime) == 0) archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if ((marks & kw_nlink) == 0) archive_entry_set_nlink(entry, static_cast<unsigned>(st.st_nlink));
        if ((marks & kw_perm) == 0) archive_entry_set_perm(entry, st.st_mode & 07777);
        // The size given in the description is replaced, because read_data delivers what the file
        // holds now.
        archive_entry_set_size(entry, m.filetype == AE_IFREG ? st.st_size : 0);
        archive_entry_set_ino(entry, static_cast<std::int64_t>(st.st_ino));
        archive_entry_set_dev(entry, st.st_dev);
        archive_entry *spare = nullptr;
        // The resolver recognises links by device and inode number and looks at the link count, so
        // all three must be set before this call.
        archive_entry_linkify(m.resolver, &entry, &spare);
    } else if (marks & kw_optional) {
        return pass_over;
    }
    // An open descriptor implies that a status was found, so this is the size the file had when it
    // was opened.
    m.remaining = m.fd.is_open() ? archive_entry_size(entry) : 0;
    m.offset = 0;
    return r;
}

// ---- the reader's slots ----

constexpr int signature_bid = 48;
// Below every other reader's bid, so that text taken for a description never wins over them.
constexpr int text_bid = 8;
// A description without the signature must show what it is within this much of its start.
constexpr std::size_t text_bid_window = 4096;

bool is_known_key(std::string_view key) noexcept {
    return std::find(std::begin(ignored_keys), std::end(ignored_keys), key) != std::end(ignored_keys) ||
           std::find(std::begin(value_keys), std::end(value_keys), key) != std::end(value_keys);
}

// Every word is a known keyword with a value; `type` must then name a type read here.
bool all_known_keywords(const std::vector<std::string_view> &words, bool &typed) noexcept {
    for (std::string_view word : words) {
        // Words without a '=' are refused here, even "optional", which the reader itself accepts:
        // a guess without the signature needs stronger evidence.
        const std::size_t eq = word.find('=');
        if (eq == std::string_view::npos || !is_known_key(word.substr(0, eq))) return false;
        if (word.substr(0, eq) != "type") continue;
        const std::string_view value = word.substr(eq + 1);
        if (std::none_of(std::begin(file_types), std::end(file_types),
                         [value](const file_type_word &t) { return t.word == value; }))
            return false;
        typed = true;
    }
    return true;
}

enum class text_verdict { mtree_text, other, need_more };

// A description written without the signature: comment and blank lines, then a /set line or an
// entry that are nothing but known keywords, the entry with its type. `complete` says no more
// bytes will come.
text_verdict looks_like_description(std::string_view text, bool complete) {
    if (text.substr(0, 2) == "#!") return text_verdict::other;  // a script, whatever follows
    std::string logical;  // the deciding line, its continuations joined
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return complete ? text_verdict::other : text_verdict::need_more;
        std::string_view line = text.substr(start, nl - start);
        start = nl + 1;
        // Control characters point to binary data. Bytes from 0x80 up are let through, so names in
        // UTF-8 do not rule a description out.
        if (std::any_of(line.begin(), line.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return (u < 0x20 && c != '\t' && c != '\r') || u == 0x7f;
            }))
            return text_verdict::other;
        // Leading blanks and comments are skipped only before the deciding line begins; once a
        // part is held, what follows belongs to it.
        if (logical.empty()) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            if (line.empty() || line.front() == '\r' || line.front() == '#') continue;
        }
        // Continued like the reader continues it: an odd run of backslashes, no '#' in the line.
        std::size_t backslashes = 0;
        while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
        const bool continued = backslashes % 2 == 1 && line.find('#') == std::string_view::npos;
        logical.append(line.substr(0, continued ? line.size() - 1 : line.size()));
        logical.push_back('\n');
        if (logical.size() >= max_line) return text_verdict::other;
        if (continued) continue;

        const std::string_view decided(logical);
        bool typed = false;
        // A /set line needs at least one keyword but no type, since it may set other defaults
        // only. An entry such as "a type=file" must have one.
        if (decided.substr(0, 5) == "/set " || decided.substr(0, 5) == "/set\t") {
            const auto words = split_words(decided.substr(5));
            return !words.empty() && all_known_keywords(words, typed) ? text_verdict::mtree_text : text_verdict::other;
        }
        if (decided.front() == '/') return text_verdict::other;
        auto words = split_words(decided);
        words.erase(words.begin());
        return all_known_keywords(words, typed) && typed ? text_verdict::mtree_text : text_verdict::other;
    }
    return complete ? text_verdict::other : text_verdict::need_more;
}

int mtree_bid(archive_read *a) noexcept {
    ssize_t avail = 0;
    // Input shorter than six bytes gives no pointer, and this reader then does not bid.
    const void *p = __archive_read_ahead(a, 6, &avail);
    if (p == nullptr) return -1;
    if (std::memcmp(p, "#mtree", 6) == 0) return signature_bid;
    try {
        // Widen the look only as far as the deciding line needs, up to the window.
        for (bool complete = false;;) {
            // Reaching the window counts as complete, which forces a verdict. With `complete`
            // true, need_more cannot come back, so the loop ends.
            const auto have = std::min(static_cast<std::size_t>(avail), text_bid_window);
            const std::string_view text(static_cast<const char *>(p), have);
            const text_verdict v = looks_like_description(text, complete || have == text_bid_window);
            if (v != text_verdict::need_more) return v == text_verdict::mtree_text ? text_bid : 0;
            // Asking for one byte more than was examined makes each round see a longer text. The
            // old pointer must not be used after this call.
            p = __archive_read_ahead(a, have + 1, &avail);
            if (p == nullptr) {
                if (avail < 0) return -1;
                // The input ends here: decide on what there is.
                p = __archive_read_ahead(a, have, &avail);
                if (p == nullptr) return -1;
                complete = true;
            }
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int read_header(archive_read *a, archive_entry *entry) noexcept {
    mtree_reader &m = reader_of(a);
    // Closes the previous entry's file, whose data the caller may have left unread.
    m.fd.reset();
    if (!m.spec_read) {
        m.spec_read = true;
        const int r = read_mtree(a, m);
        if (r != ARCHIVE_OK) {
            // Entries read before the failure are dropped, so a further header call finds the list
            // empty and reports the end instead of half a description.
            m.entries.clear();
            return r;
        }
    }
    a->archive.format_code = ARCHIVE_FORMAT_MTREE;
    a->archive.format_name = "mtree";
    try {
        while (m.next < m.entries.size()) {
            // `next` moves on before the entry is parsed, so an entry that warns or is passed over
            // is not tried again.
            const std::size_t index = m.next++;
            mtree_entry &rec = m.entries[index];
            if (rec.name == "..") {
                rec.used = true;
                const std::size_t slash = m.current_dir.rfind('/');
                // Goes up one level: "a/b" becomes "a", and "a" becomes empty. In an empty
                // directory it stays empty.
                m.current_dir.erase(slash == std::string::npos ? 0 : slash);
                continue;
            }
            if (rec.used) continue;
            const int r = parse_file(a, m, entry, index);
            if (r == pass_over) {
                // The rejected entry's fields and message would otherwise show up in the next
                // entry returned.
                archive_entry_clear(entry);
                archive_clear_error(&a->archive);
                continue;
            }
            return r;
        }
    } catch (const std::bad_alloc &) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate memory");
        return ARCHIVE_FATAL;
    }
    return ARCHIVE_EOF;
}

int read_data(archive_read *a, const void **block, std::size_t *size, std::int64_t *offset) noexcept {
    mtree_reader &m = reader_of(a);
    *block = nullptr;
    *size = 0;
    *offset = m.offset;
    // This covers entries without data, files already delivered in full and data that was skipped;
    // the offset reported is then the position reached.
    if (!m.fd.is_open() || m.remaining <= 0) return ARCHIVE_EOF;
    // Allocated at the first block needed and kept for later files. The caller's block points into
    // it, so it holds good only until the next read.
    if (!m.buffer) {
        m.buffer = kestrum::make_io_buffer(data_buffer_size);
        if (!m.buffer) {
            archive_set_error(&a->archive, ENOMEM, "Can't allocate memory");
            return ARCHIVE_FATAL;
        }
    }
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(m.remaining, data_buffer_size));
    const ssize_t got = __archive_read_fd_block(m.fd.get(), m.buffer.get(), want);
    if (got < 0) {
        archive_set_error(&a->archive, errno, "Can't read");
        return ARCHIVE_WARN;
    }
    // The file has become shorter than its header said; the data ends here without an error.
    if (got == 0) return ARCHIVE_EOF;
    *block = m.buffer.get();
    *size = static_cast<std::size_t>(got);
    m.offset += got;
    m.remaining -= got;
    return ARCHIVE_OK;
}

int read_data_skip(archive_read *a) noexcept {
    // Nothing has to be skipped in the archive's own input, as data comes from separate files.
    // Closing the descriptor is enough: read_data then reports the end.
    reader_of(a).fd.reset();
    return ARCHIVE_OK;
}

int cleanup(archive_read *a) noexcept {
    // Takes the state back out of the slot so that its descriptor, buffer and resolver are
    // released with it.
    kestrum::take_slot_state<mtree_reader>(a->format->data);
    return ARCHIVE_OK;
}

}  // namespace

int archive_read_support_format_mtree(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_format_mtree");
    auto *a = reinterpret_cast<archive_read *>(_a);
    // Created without exceptions, because this function is noexcept and reports a lack of memory
    // by its status.
    auto m = kestrum::make_nothrow<mtree_reader>();
    if (!m) {
        archive_set_error(_a, ENOMEM, "Can't allocate mtree data");
        return ARCHIVE_FATAL;
    }
    // Ownership of the state passes on with this call, so `m` must not be used afterwards.
    return kestrum::register_format_reader(a, std::move(m),
                                           {.name = "mtree",
                                            .bid = mtree_bid,
                                            .read_header = read_header,
                                            .read_data = read_data,
                                            .read_data_skip = read_data_skip,
                                            .cleanup = cleanup});
}
