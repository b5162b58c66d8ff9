// mtree writer: each entry becomes one line of a file-hierarchy description, with the chosen
// keywords and the sums of its data, instead of the data itself.
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "archive.h"
#include "archive_entry.h"
#include "archive_on_demand_libs.h"
#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

// Builds one text line per entry in `buf` and hands the text on in large pieces. The header call
// keeps a copy of the entry, writes the quoted name and starts the sums; the data calls feed those
// sums; finishing the entry appends the keywords, since the sums are known only then. With use-set
// on, shared values go into /set lines and get_keys leaves them out of the entry lines. With
// indent on, the line is gathered in `line` and laid out into `buf` at the end. One mtree_state
// holds all this from entry to entry.
constexpr unsigned F_CKSUM = 0x00000001, F_DEV = 0x00000002, F_FLAGS = 0x00000008, F_GID = 0x00000010,
                   F_GNAME = 0x00000020, F_MD5 = 0x00000100, F_MODE = 0x00000200, F_NLINK = 0x00000400,
                   F_RMD160 = 0x00002000, F_SHA1 = 0x00004000, F_SIZE = 0x00008000, F_SLINK = 0x00010000,
                   F_TIME = 0x00040000, F_TYPE = 0x00080000, F_UID = 0x00100000, F_UNAME = 0x00200000,
                   F_SHA256 = 0x00800000, F_SHA384 = 0x01000000, F_SHA512 = 0x02000000;
constexpr unsigned default_keys = F_DEV | F_FLAGS | F_GID | F_GNAME | F_SLINK | F_MODE | F_NLINK | F_SIZE |
                                  F_TIME | F_TYPE | F_UID | F_UNAME;
static_assert(default_keys == 0x3D863A);
// What a /set line may carry.
constexpr unsigned set_keys = F_TYPE | F_UNAME | F_UID | F_GNAME | F_GID | F_MODE | F_FLAGS | F_NLINK;

struct keyword_option {
    std::string_view name;
    unsigned bits;
};
// Several names may share a bit: md5 and md5digest both stand for F_MD5, and switching either one
// off clears it for both.
constexpr keyword_option keyword_options[] = {
    {"cksum", F_CKSUM},        {"device", F_DEV},          {"flags", F_FLAGS},
    {"gid", F_GID},            {"gname", F_GNAME},         {"md5", F_MD5},
    {"md5digest", F_MD5},      {"mode", F_MODE},           {"nlink", F_NLINK},
    {"ripemd160digest", F_RMD160}, {"rmd160", F_RMD160},   {"rmd160digest", F_RMD160},
    {"sha1", F_SHA1},          {"sha1digest", F_SHA1},     {"size", F_SIZE},
    {"link", F_SLINK},         {"time", F_TIME},           {"type", F_TYPE},
    {"uid", F_UID},            {"uname", F_UNAME},         {"sha256", F_SHA256},
    {"sha256digest", F_SHA256}, {"sha384", F_SHA384},      {"sha384digest", F_SHA384},
    {"sha512", F_SHA512},      {"sha512digest", F_SHA512},
};
constexpr unsigned all_keys = [] {
    unsigned all = 0;
    for (const auto &k : keyword_options) all |= k.bits;
    return all;
}();

// The digests in the order their keywords are written.
struct digest_kind {
    unsigned bit;
    const char *keyword;
    const char *algorithm;  // the name the crypto library knows it by
};
// The position here is also the index into mtree_state::digests, so one order serves for starting,
// feeding and writing the digests.
constexpr digest_kind digest_kinds[] = {
    {F_MD5, "md5digest", "MD5"},          {F_RMD160, "rmd160digest", "RIPEMD160"},
    {F_SHA1, "sha1digest", "SHA1"},       {F_SHA256, "sha256digest", "SHA256"},
    {F_SHA384, "sha384digest", "SHA384"}, {F_SHA512, "sha512digest", "SHA512"},
};
constexpr std::size_t digest_count = std::size(digest_kinds);
constexpr unsigned digest_bits = [] {
    unsigned bits = 0;
    for (const auto &kind : digest_kinds) bits |= kind.bit;
    return bits;
}();

// The POSIX cksum CRC: polynomial 0x04C11DB7, most significant bit first.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        // The index starts in the top 8 bits and is shifted out through bit 31. For i = 1, seven
        // shifts bring its single bit to the top and the eighth replaces it with the polynomial,
        // giving 0x04C11DB7, as the assertion below checks.
        std::uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000U) ? (c << 1) ^ 0x04C11DB7U : c << 1;
        t[i] = c;
    }
    return t;
}();
static_assert(crc_table[1] == 0x04C11DB7U);

constexpr std::uint32_t crc_step(std::uint32_t crc, unsigned char byte) noexcept {
    return (crc << 8) ^ crc_table[((crc >> 24) ^ byte) & 0xff];
}

// What a reader of the output would have in force from the /set lines so far. It must match the
// text written, because get_keys leaves keywords out on the strength of it.
struct set_state {
    bool wanted = false;     // use-set
    bool processed = false;  // a /set line has been written
    kestrum::owned_string parent;
    unsigned keys = 0;       // the keywords a /set has put in force
    unsigned type = 0;
    std::int64_t uid = 0, gid = 0;
    unsigned mode = 0;
    unsigned long fflags_set = 0, fflags_clear = 0;
};

struct mtree_state {
    kestrum::entry_ptr entry;  // the entry being described, or none
    kestrum::owned_string line;  // the pending line when indenting
    kestrum::owned_string buf;   // text not handed to the compressor yet
    bool first = true;
    // Counts down from the entry's size, so that data beyond that size is not summed.
    std::int64_t entry_bytes_remaining = 0;
    set_state set;
    // The sums wanted for the current entry, taken from `keys` by its header call; zero for
    // anything but a regular file.
    unsigned compute_sum = 0;
    std::uint32_t crc = 0;
    std::uint64_t crc_len = 0;
    const kestrum::crypto_functions *crypto = nullptr;  // loaded by the first digest asked for
    // Created when first needed and then reused: EVP_DigestInit_ex restarts a context for the next
    // file.
    std::array<kestrum::evp_md_ctx_ptr, digest_count> digests{};
    unsigned keys = default_keys;
    bool dironly = false;
    bool indent = false;
};

mtree_state &state_of(archive_write *a) noexcept { return *kestrum::format_state_of<mtree_state>(a); }

// Bytes that other readers could take for syntax (blanks, '#', '=', the backslash) or could not
// print go out as a backslash and three octal digits.
bool plain_byte(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The gaps between the ranges are the bytes to escape: 35 is '#', 61 is '=' and 92 is the
    // backslash. The blank (32), control characters and everything from 127 up fall outside the
    // ranges.
    return c == 33 || c == 34 || (c >= 36 && c <= 47) || (c >= 58 && c <= 60) || (c >= 62 && c <= 64) ||
           c == 91 || (c >= 93 && c <= 96) || (c >= 123 && c <= 126);
}

void mtree_quote(archive_string *out, const char *text) noexcept {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (plain_byte(*p)) {
            __archive_strappend_char(out, static_cast<char>(*p));
        } else {
            // Three octal digits hold any byte: a blank (32) becomes \040 and 0xC3 becomes \303.
            // Reading the text as unsigned keeps the first digit within 0 to 3.
            const char esc[4] = {'\\', static_cast<char>('0' + (*p >> 6)), static_cast<char>('0' + ((*p >> 3) & 7)),
                                 static_cast<char>('0' + (*p & 7))};
            __archive_string_append(out, esc, sizeof esc);
        }
    }
}

void strappend_bin(archive_string *out, std::span<const unsigned char> bytes) noexcept {
    constexpr char hex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        __archive_strappend_char(out, hex[b >> 4]);
        __archive_strappend_char(out, hex[b & 15]);
    }
}

const EVP_MD *digest_algorithm(const kestrum::crypto_functions &c, const digest_kind &kind) noexcept {
    // RIPEMD-160 lives in the legacy provider on some crypto library builds; ask for it there once
    // the default one has said no, keeping the default available beside it.
    const EVP_MD *md = c.EVP_get_digestbyname(kind.algorithm);
    if (md == nullptr && kind.bit == F_RMD160) {
        // Being static, this loads the providers at most once per process, and later lookups by
        // other writers reuse the outcome.
        static const bool loaded = [&c] {
            c.OSSL_PROVIDER_load(nullptr, "default");
            return c.OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
        }();
        if (loaded) md = c.EVP_get_digestbyname(kind.algorithm);
    }
    return md;
}

// Starts the digest contexts the key set asks for. A digest the crypto library cannot provide
// is an error for the entry: a description without it would claim less than was asked.
// Without the crypto library at all, no entry could be described as asked: the writer stops.
int start_digests(archive_write *a, mtree_state &m) noexcept {
    if ((m.compute_sum & digest_bits) == 0) return ARCHIVE_OK;
    if (m.crypto == nullptr) m.crypto = kestrum::crypto_library(&a->archive, "mtree digest support");
    if (m.crypto == nullptr) {
        // With no library there is nothing to call, so the digest bits go; the data and finish
        // steps test these bits before they use `crypto`.
        m.compute_sum &= ~digest_bits;
        return ARCHIVE_FATAL;
    }
    const kestrum::crypto_functions &c = *m.crypto;
    for (std::size_t i = 0; i < digest_count; ++i) {
        if ((m.compute_sum & digest_kinds[i].bit) == 0) continue;
        const EVP_MD *md = digest_algorithm(c, digest_kinds[i]);
        if (!m.digests[i]) m.digests[i] = kestrum::new_md_ctx(c);
        if (md == nullptr || !m.digests[i] || c.EVP_DigestInit_ex(m.digests[i].get(), md, nullptr) != 1) {
            m.compute_sum &= ~digest_kinds[i].bit;
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Can't compute %s", digest_kinds[i].keyword);
            return ARCHIVE_WARN;
        }
    }
    return ARCHIVE_OK;
}

const char *type_word(unsigned filetype) noexcept {
    switch (filetype) {
    case AE_IFLNK: return "link";
    case AE_IFSOCK: return "socket";
    case AE_IFCHR: return "char";
    case AE_IFBLK: return "block";
    case AE_IFDIR: return "dir";
    case AE_IFIFO: return "fifo";
    default: return "file";
    }
}

// The parent directory is the pathname up to its last "/". Only as much of the remembered one as
// the new parent's length is compared, so going back up to an enclosing directory is no change.
bool parent_dir_changed(archive_string *remembered, archive_entry *entry) noexcept {
    const char *path = archive_entry_pathname(entry);
    if (path == nullptr) path = "";
    const char *slash = std::strrchr(path, '/');
    // For "a/b/c.txt" this is 3, the parent being "a/b". A name without a slash, or with one only
    // at its start, gives 0.
    const std::size_t l = slash != nullptr ? static_cast<std::size_t>(slash - path) : 0;
    bool changed;
    // With no parent, only an empty memory counts as unchanged. Otherwise, with "a/b" remembered,
    // "a/x" compares one character and is no change, while "a/b/c/x" has a longer parent than the
    // remembered one and is a change. The length test comes first, so strncmp is not given a
    // remembered text that is too short or absent.
    if (l == 0) changed = remembered->length != 0;
    else changed = remembered->length < l || std::strncmp(remembered->text, path, l) != 0;
    if (changed) archive_strncpy(remembered, path, l);
    return changed;
}

void remember_parent(archive_string *remembered, archive_entry *entry) noexcept {
    const char *path = archive_entry_pathname(entry);
    if (path == nullptr) path = "";
    const char *slash = std::strrchr(path, '/');
    archive_strncpy(remembered, path, slash != nullptr ? static_cast<std::size_t>(slash - path) : 0);
}

// Gathers the values most entries of a directory share into "/set" (and drops stale ones with
// "/unset"), so that the entry lines carry only what differs.
void set_global(mtree_state &m, archive_entry *entry) noexcept {
    const unsigned filetype = archive_entry_filetype(entry);
    // Only the kind of entry a /set describes may start or renew one: directories with dironly,
    // otherwise whatever is neither a directory nor a special file.
    switch (filetype) {
    case AE_IFLNK: case AE_IFSOCK: case AE_IFCHR: case AE_IFBLK: case AE_IFIFO:
        return;
    case AE_IFDIR:
        if (!m.dironly) return;
        break;
    default:
        if (m.dironly) return;
        break;
    }
    set_state &s = m.set;
    if (s.processed) {
        // With dironly, the first /set serves from then on. Otherwise a new one is considered only
        // when the parent directory changes, and this call also stores the new parent as it
        // compares.
        if (m.dironly || !parent_dir_changed(&s.parent, entry)) return;
    } else {
        remember_parent(&s.parent, entry);
    }

    unsigned keys = m.keys & set_keys;
    unsigned long fset = 0, fclear = 0;
    archive_entry_fflags(entry, &fset, &fclear);
    const auto mode = static_cast<unsigned>(archive_entry_mode(entry) & 07777);
    // A value already in force is not repeated: if the last /set gave mode=644 and this file has
    // 644 too, no mode is written.
    if (s.processed) {
        keys &= ~F_TYPE;
        if ((s.keys & (F_UNAME | F_UID)) != 0 && s.uid == archive_entry_uid(entry)) keys &= ~(F_UNAME | F_UID);
        if ((s.keys & (F_GNAME | F_GID)) != 0 && s.gid == archive_entry_gid(entry)) keys &= ~(F_GNAME | F_GID);
        if ((s.keys & F_MODE) != 0 && s.mode == mode) keys &= ~F_MODE;
        if ((s.keys & F_FLAGS) != 0 && s.fflags_set == fset && s.fflags_clear == fclear) keys &= ~F_FLAGS;
    }

    kestrum::owned_string setstr, unsetstr;
    unsigned unset_keys = 0;
    if (keys & F_TYPE) archive_string_append_text(&setstr, m.dironly ? " type=dir" : " type=file");
    // A missing name cannot be written as a value, so its bit leaves `keys`. If an earlier /set
    // put the keyword in force, it has to be unset, or the entries that follow would take on the
    // old name: after uname=bin, an entry with no uname that gets this far produces "/unset
    // uname".
    const auto name_key = [&](unsigned bit, const char *word, const char *value) {
        if ((keys & bit) == 0) return;
        if (value != nullptr && *value != '\0') {
            __archive_string_sprintf(&setstr, " %s=", word);
            mtree_quote(&setstr, value);
            return;
        }
        keys &= ~bit;
        if (s.keys & bit) {
            __archive_string_sprintf(&unsetstr, " %s", word);
            unset_keys |= bit;
        }
    };
    name_key(F_UNAME, "uname", archive_entry_uname(entry));
    if (keys & F_UID) __archive_string_sprintf(&setstr, " uid=%jd", static_cast<intmax_t>(archive_entry_uid(entry)));
    name_key(F_GNAME, "gname", archive_entry_gname(entry));
    if (keys & F_GID) __archive_string_sprintf(&setstr, " gid=%jd", static_cast<intmax_t>(archive_entry_gid(entry)));
    if (keys & F_MODE) __archive_string_sprintf(&setstr, " mode=%o", mode);
    name_key(F_FLAGS, "flags", archive_entry_fflags_text(entry));

    if (unsetstr.length > 0) {
        // These lines go straight to `buf`, even when indenting, so they stand ahead of the
        // entry's own line, which is added later.
        archive_string_append_text(&m.buf, "/unset");
        __archive_string_concat(&m.buf, &unsetstr);
        __archive_strappend_char(&m.buf, '\n');
    }
    if (setstr.length > 0) {
        archive_string_append_text(&m.buf, "/set");
        __archive_string_concat(&m.buf, &setstr);
        __archive_strappend_char(&m.buf, '\n');
    }
    // Values not written stay in force from the earlier /set; those written replace them.
    s.keys = (s.keys & ~unset_keys) | keys;
    // Values are remembered only when written, so that they keep matching the text a reader sees.
    if (keys & F_TYPE) s.type = m.dironly ? AE_IFDIR : AE_IFREG;
    if (keys & F_UID) s.uid = archive_entry_uid(entry);
    if (keys & F_GID) s.gid = archive_entry_gid(entry);
    if (keys & F_MODE) s.mode = mode;
    if (keys & F_FLAGS) {
        s.fflags_set = fset;
        s.fflags_clear = fclear;
    }
    s.processed = true;
}

// The keywords this entry's line needs, given what /set already says.
unsigned get_keys(const mtree_state &m, archive_entry *entry) noexcept {
    unsigned keys = m.keys;
    const set_state &s = m.set;
    if (!s.processed) return keys;
    // The number decides for the pair: with gid 0 in force, an entry of gid 0 gets neither gid nor
    // gname.
    if ((s.keys & F_GID) && s.gid == archive_entry_gid(entry)) keys &= ~(F_GNAME | F_GID);
    if ((s.keys & F_UID) && s.uid == archive_entry_uid(entry)) keys &= ~(F_UNAME | F_UID);
    if (s.keys & F_FLAGS) {
        unsigned long fset = 0, fclear = 0;
        archive_entry_fflags(entry, &fset, &fclear);
        if (s.fflags_set == fset && s.fflags_clear == fclear) keys &= ~F_FLAGS;
    }
    if ((s.keys & F_MODE) && s.mode == static_cast<unsigned>(archive_entry_mode(entry) & 07777)) keys &= ~F_MODE;
    if (s.keys & F_TYPE) {
        const unsigned t = archive_entry_filetype(entry);
        if ((s.type == AE_IFDIR && t == AE_IFDIR) || (s.type == AE_IFREG && t == AE_IFREG)) keys &= ~F_TYPE;
    }
    return keys;
}

// Lays out a pending line: the name in the first 16 columns (or alone on its line when longer),
// then the keywords, continued with a backslash before a line would pass column 62.
void mtree_indent(mtree_state &m) noexcept {
    constexpr std::size_t name_column = 16, limit = 62;
    // These views point into `line`, which therefore stays untouched until the end; only `buf`
    // grows meanwhile.
    std::string_view rest(archive_string_text(&m.line), m.line.length);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // mtree_quote has escaped blanks inside the name, so the first blank ends it. Without keywords
    // the newline is part of this piece and nothing is left over.
    const std::size_t name_end = std::min(rest.find(' '), rest.size());
    const std::string_view name = rest.substr(0, name_end);
    rest.remove_prefix(name_end);
    __archive_string_append(&m.buf, name.data(), name.size());
    if (rest.empty() || rest == "\n") {
        __archive_string_append(&m.buf, rest.data(), rest.size());
        archive_string_truncate(&m.line);
        return;
    }
    static constexpr char blanks[] = "                ";
    static_assert(sizeof blanks - 1 == name_column);
    const auto continuation = [&m] {
        archive_string_append_text(&m.buf, " \\\n");
        __archive_string_append(&m.buf, blanks, name_column);
    };
    // A name of up to 15 characters is padded to column 16 and so keeps at least one blank before
    // the first keyword. One of 16 would touch the keyword, so it stands alone on its line.
    if (name.size() < name_column) __archive_string_append(&m.buf, blanks, name_column - name.size());
    else continuation();
    std::size_t column = name_column;
    bool line_empty = true;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::size_t end = rest.find_first_of(" \n");
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view word = rest.substr(0, end);
        rest.remove_prefix(end);
        if (word.empty()) break;
        // The separating blank counts too: at column 55, "size=1234" needs 10 more, and 65 is past
        // 62, so it moves to a new line.
        const std::size_t needed = (line_empty ? 0 : 1) + word.size();
        // A word too long for any line, such as a sha512digest of 141 characters, is written
        // anyway on a line of its own; without the line_empty test it would first produce an empty
        // continuation.
        if (!line_empty && column + needed > limit) {
            continuation();
            column = name_column;
            line_empty = true;
        }
        if (!line_empty) {
            __archive_strappend_char(&m.buf, ' ');
            ++column;
        }
        __archive_string_append(&m.buf, word.data(), word.size());
        column += word.size();
        line_empty = false;
        if (!rest.empty() && rest.front() == '\n') break;
    }
    __archive_strappend_char(&m.buf, '\n');
    archive_string_truncate(&m.line);
}

// Empties the buffer whether or not the output succeeded, and turns any result but ARCHIVE_OK, a
// warning included, into a fatal one, since the text is no longer there to send again.
int flush_buffer(archive_write *a, mtree_state &m) noexcept {
    if (m.buf.length == 0) return ARCHIVE_OK;
    const int r = __archive_write_output(a, m.buf.text, m.buf.length);
    archive_string_truncate(&m.buf);
    return r == ARCHIVE_OK ? ARCHIVE_OK : ARCHIVE_FATAL;
}

int archive_write_mtree_options(archive_write *a, const char *key, const char *value) noexcept {
    mtree_state &m = state_of(a);
    const std::string_view k(key);
    // Only the presence of a value matters, not its text: null switches the option off.
    const bool on = value != nullptr;
    if (k == "all") {
        // Replaces the whole set, so the order of options counts: "all" off followed by sha256 on
        // leaves sha256 alone, while the reverse order leaves nothing.
        m.keys = on ? all_keys : 0;
        return ARCHIVE_OK;
    }
    if (k == "dironly") { m.dironly = on; return ARCHIVE_OK; }
    if (k == "indent") { m.indent = on; return ARCHIVE_OK; }
    if (k == "use-set") { m.set.wanted = on; return ARCHIVE_OK; }
    for (const auto &opt : keyword_options)
        if (opt.name == k) {
            if (on) m.keys |= opt.bits;
            else m.keys &= ~opt.bits;
            return ARCHIVE_OK;
        }
    return ARCHIVE_WARN;
}

int archive_write_mtree_header(archive_write *a, archive_entry *entry) noexcept {
    mtree_state &m = state_of(a);
    // The keywords are written when the entry is finished, so the values are kept in a copy that
    // does not depend on the caller's entry.
    m.entry.reset(archive_entry_clone(entry));
    if (!m.entry) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate mtree entry");
        return ARCHIVE_FATAL;
    }
    // The signature has to be the first line, ahead of any /set, and is written only once there is
    // an entry.
    if (m.first) {
        m.first = false;
        archive_string_append_text(&m.buf, "#mtree\n");
    }
    if (m.set.wanted) set_global(m, m.entry.get());

    archive_string_truncate(&m.line);
    // The finish step skips the same entries, so no name is left in the text without its line end.
    if (!m.dironly || archive_entry_filetype(m.entry.get()) == AE_IFDIR) {
        const char *path = archive_entry_pathname(m.entry.get());
        mtree_quote(m.indent ? &m.line : &m.buf, path != nullptr ? path : "");
    }
    m.entry_bytes_remaining = archive_entry_size(m.entry.get());
    m.compute_sum = 0;
    // Only regular files have data to sum; with compute_sum at 0 the later steps skip the sums.
    if (archive_entry_filetype(m.entry.get()) != AE_IFREG) return ARCHIVE_OK;
    if (m.keys & F_CKSUM) {
        m.compute_sum |= F_CKSUM;
        m.crc = 0;
        m.crc_len = 0;
    }
    m.compute_sum |= m.keys & digest_bits;
    return start_digests(a, m);
}

ssize_t archive_write_mtree_data(archive_write *a, const void *buffer, std::size_t length) noexcept {
    mtree_state &m = state_of(a);
    // Clips the data to what the entry's size still allows: with 10 bytes left, a call with 25
    // sums 10 and returns 10. The max with 0 keeps a negative size from turning into a huge
    // unsigned limit.
    if (static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(std::max<std::int64_t>(m.entry_bytes_remaining, 0)))
        length = static_cast<std::size_t>(std::max<std::int64_t>(m.entry_bytes_remaining, 0));
    m.entry_bytes_remaining -= static_cast<std::int64_t>(length);
    if (m.dironly) return static_cast<ssize_t>(length);
    const std::span<const unsigned char> bytes(static_cast<const unsigned char *>(buffer), length);
    if (m.compute_sum & F_CKSUM) {
        std::uint32_t crc = m.crc;
        for (unsigned char b : bytes) crc = crc_step(crc, b);
        m.crc = crc;
        m.crc_len += length;
    }
    for (std::size_t i = 0; i < digest_count; ++i)
        if ((m.compute_sum & digest_kinds[i].bit) && length > 0)
            m.crypto->EVP_DigestUpdate(m.digests[i].get(), bytes.data(), bytes.size());
    return static_cast<ssize_t>(length);
}

void append_sums(mtree_state &m, archive_string *out) noexcept {
    if (m.compute_sum & F_CKSUM) {
        std::uint32_t crc = m.crc;
        // POSIX cksum also runs the length through the CRC, lowest byte first and without leading
        // zero bytes: 300 (0x12C) adds 0x2C, then 0x01. An empty file adds nothing and gives
        // 4294967295, the complement of 0.
        for (std::uint64_t len = m.crc_len; len != 0; len >>= 8) crc = crc_step(crc, static_cast<unsigned char>(len & 0xff));
        __archive_string_sprintf(out, " cksum=%ju", static_cast<uintmax_t>(~crc & 0xffffffffU));
    }
    for (std::size_t i = 0; i < digest_count; ++i) {
        if ((m.compute_sum & digest_kinds[i].bit) == 0) continue;
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        if (m.crypto->EVP_DigestFinal_ex(m.digests[i].get(), md, &md_len) != 1) continue;
        __archive_string_sprintf(out, " %s=", digest_kinds[i].keyword);
        strappend_bin(out, std::span<const unsigned char>(md, md_len));
    }
    // The contexts are finished now and must not be fed again until the next header restarts them.
    m.compute_sum = 0;
}

int archive_write_mtree_finish_entry(archive_write *a) noexcept {
    mtree_state &m = state_of(a);
    if (!m.entry) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER, "Finished entry without being open first.");
        return ARCHIVE_FATAL;
    }
    // Moving the copy out marks the entry as finished, so a second call without a new header ends
    // in the error above. The copy is freed on every return from here on.
    kestrum::entry_ptr entry = std::move(m.entry);
    archive_entry *e = entry.get();
    const unsigned filetype = archive_entry_filetype(e);
    if (m.dironly && filetype != AE_IFDIR) return ARCHIVE_OK;

    // The same choice as in the header call, so that the keywords follow the name in the same
    // string.
    archive_string *out = m.indent ? &m.line : &m.buf;
    const unsigned keys = get_keys(m, e);
    if ((keys & F_NLINK) && archive_entry_nlink(e) != 1 && filetype != AE_IFDIR)
        __archive_string_sprintf(out, " nlink=%u", archive_entry_nlink(e));
    const auto quoted = [out](const char *word, const char *value) {
        if (value == nullptr || *value == '\0') return;
        __archive_string_sprintf(out, " %s=", word);
        mtree_quote(out, value);
    };
    if (keys & F_GNAME) quoted("gname", archive_entry_gname(e));
    if (keys & F_UNAME) quoted("uname", archive_entry_uname(e));
    if (keys & F_FLAGS) quoted("flags", archive_entry_fflags_text(e));
    if (keys & F_TIME)
        __archive_string_sprintf(out, " time=%jd.%jd", static_cast<intmax_t>(archive_entry_mtime(e)),
                                 static_cast<intmax_t>(archive_entry_mtime_nsec(e)));
    if (keys & F_MODE) __archive_string_sprintf(out, " mode=%o", static_cast<unsigned>(archive_entry_mode(e) & 07777));
    if (keys & F_GID) __archive_string_sprintf(out, " gid=%jd", static_cast<intmax_t>(archive_entry_gid(e)));
    if (keys & F_UID) __archive_string_sprintf(out, " uid=%jd", static_cast<intmax_t>(archive_entry_uid(e)));
    if (keys & F_TYPE) __archive_string_sprintf(out, " type=%s", type_word(filetype));
    switch (filetype) {
    case AE_IFLNK:
        if (keys & F_SLINK) quoted("link", archive_entry_symlink(e));
        break;
    case AE_IFCHR: case AE_IFBLK:
        if (keys & F_DEV)
            __archive_string_sprintf(out, " device=native,%d,%d", static_cast<int>(archive_entry_rdevmajor(e)),
                                     static_cast<int>(archive_entry_rdevminor(e)));
        break;
    case AE_IFSOCK: case AE_IFDIR: case AE_IFIFO:
        break;
    default:
        if (keys & F_SIZE) __archive_string_sprintf(out, " size=%jd", static_cast<intmax_t>(archive_entry_size(e)));
        break;
    }
    append_sums(m, out);
    __archive_strappend_char(out, '\n');
    if (m.indent) mtree_indent(m);
    // Text is collected over many entries to keep output calls few, and goes out only after a
    // whole line: 32768 bytes still wait, 32769 are sent.
    if (m.buf.length > 32768) return flush_buffer(a, m);
    return ARCHIVE_OK;
}

int archive_write_mtree_finish(archive_write *a) noexcept {
    // A last-block size of 1 turns off padding, so the text does not end in a run of NUL bytes.
    archive_write_set_bytes_in_last_block(&a->archive, 1);
    return flush_buffer(a, state_of(a));
}

}  // namespace

// The write_data slot outputs nothing and only feeds the sums; text leaves when `buf` is flushed,
// after an entry or in the finish slot.
int archive_write_set_format_mtree(struct archive *_a) noexcept {
    return kestrum::install_format_writer<mtree_state>(
        _a, {.selector = "archive_write_set_format_mtree",
             .no_memory_message = "Can't allocate mtree data",
             .module_name = "mtree",
             .code = ARCHIVE_FORMAT_MTREE,
             .name = "mtree",
             .pad_uncompressed = false,
             .options = archive_write_mtree_options,
             .write_header = archive_write_mtree_header,
             .write_data = archive_write_mtree_data,
             .finish_entry = archive_write_mtree_finish_entry,
             .finish = archive_write_mtree_finish});
}
