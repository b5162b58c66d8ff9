// xar reader: a binary header, a zlib-compressed XML table of contents describing every file,
// and a heap holding the files' data (possibly compressed) at the offsets the table names.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include "archive.h"
#include "archive_codec.h"
#include "archive_endian.h"
#include "archive_entry.h"
#include "archive_field.h"
#include "archive_on_demand_libs.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"
#include "kestrum_support.h"

namespace {

// ---- layout ----

constexpr std::size_t header_size = 28;
// The bytes 0x78 0x61 0x72 0x21 in file order. Both the bid and the table reader decode them
// big-endian, as they do the other header numbers.
constexpr std::uint32_t xar_magic = 0x78617221;  // "xar!"
// Each pair is the byte offset and width of one header field. The fields lie end to end from 0, so
// the algorithm field at 24 with width 4 closes the 28-byte header; a changed width has to move
// every later offset.
constexpr kestrum::field h_magic{0, 4}, h_size{4, 2}, h_version{6, 2}, h_toc_compressed{8, 8},
    h_toc_uncompressed{16, 8}, h_cksum_alg{24, 4};
static_assert(h_cksum_alg.offset + h_cksum_alg.width == header_size);

// A table of contents is metadata: past this it is a bomb, not an archive.
constexpr std::uint64_t max_toc_size = std::uint64_t{64} << 20;
// Shared scratch space for attribute values and file data. Whatever it holds is overwritten by the
// next read, so a block handed to the caller from here lasts only until then.
constexpr std::size_t outbuff_size = 32 * 1024;
// Ceiling of 1 GiB for a liblzma decoder. A stream whose dictionary needs more makes the library
// return an error instead of allocating it, and that surfaces as a decompression failure.
constexpr std::uint64_t lzma_memory_limit = std::uint64_t{1} << 30;
// A SHA-1 digest has 20 bytes and an MD5 digest 16, so 20 holds either. One more than this, 21,
// marks a sum that could not be parsed.
constexpr std::size_t max_sum = 20;

enum enctype { NONE, GZIP, BZIP2, LZMA, XZ };
// The values are the ones stored in the header's algorithm field, so they cannot be renumbered.
// The bid also relies on CKSUM_MD5 being the largest.
enum cksum_alg { CKSUM_NONE = 0, CKSUM_SHA1 = 1, CKSUM_MD5 = 2 };

// What is known about a file.
enum : unsigned {
    // Only the three device bits are tested one by one. The others matter through the comparison
    // in xar_read_header, which passes over a directory whose set is exactly a path name and a
    // type, so a new bit set while parsing changes which directories are reported.
    HAS_DATA = 0x0001, HAS_PATHNAME = 0x0002, HAS_SYMLINK = 0x0004, HAS_TIME = 0x0008, HAS_UID = 0x0010,
    HAS_GID = 0x0020, HAS_MODE = 0x0040, HAS_TYPE = 0x0080, HAS_DEV = 0x0100, HAS_DEVMAJOR = 0x0200,
    HAS_DEVMINOR = 0x0400, HAS_INO = 0x0800, HAS_FFLAGS = 0x1000, HAS_XATTR = 0x2000, HAS_ACL = 0x4000,
};

// A checksum as written in the table. len is the number of bytes decoded into val, or max_sum + 1
// when the text was malformed, so it must be compared with a digest length before val is read.
struct chksumval {
    int alg = CKSUM_NONE;
    std::size_t len = 0;
    unsigned char val[max_sum]{};
};

// One extended attribute. length counts the bytes stored in the heap and size the bytes after
// decompression; offset is relative to the start of the heap.
struct xattr_record {
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t length = 0, offset = 0, size = 0;
    int encoding = NONE;
};

// One file element of the table. The objects are owned through unique_ptr in xar_reader::files, so
// the raw pointers used while parsing stay valid when that vector grows or is sorted. They are
// dropped before entries are handed out, because xar_read_header frees each object once it has
// used it.
struct xar_file {
    std::uint64_t id = 0;
    // The enclosing file element, or null at the top level. It supplies the leading part of the
    // path and gets the subdirectory count; connect_hard_links clears it.
    xar_file *parent = nullptr;
    unsigned mode = AE_IFREG | 0777;
    std::int64_t atime = 0, mtime = 0, ctime = 0;
    std::int64_t uid = 0, gid = 0;
    std::string uname, gname, pathname, symlink, hardlink;
    unsigned nlinks = 1;
    unsigned subdirs = 0;
    // length is the stored byte count, offset is counted from the heap start, and size is the byte
    // count after decompression. With no encoding, length and size have to agree for the data to
    // pass the final size check.
    std::uint64_t length = 0, offset = 0, size = 0;
    int encoding = NONE;
    chksumval a_sum, e_sum;
    std::uint64_t devno = 0, devmajor = 0, devminor = 0, ino64 = 0;
    std::string fflags_text;
    unsigned has = 0;
    // The id of the original this file is a hard link to. Zero means it names none.
    std::uint64_t link = 0;
    std::vector<xattr_record> xattrs;  // by id
};

// The files that link to one original, which is not counted itself: two linking files give a count
// of 2 and, later, a link count of 3.
struct link_group {
    unsigned count = 0;
    std::vector<xar_file *> files;
};

// Where the parser is; each known element has one.
enum class st {
    INIT, XAR, TOC, TOC_CREATION_TIME, TOC_CHECKSUM, TOC_CHECKSUM_OFFSET, TOC_CHECKSUM_SIZE, TOC_FILE,
    FILE_DATA, FILE_DATA_LENGTH, FILE_DATA_OFFSET, FILE_DATA_SIZE, FILE_DATA_ENCODING,
    FILE_DATA_A_CHECKSUM, FILE_DATA_E_CHECKSUM, FILE_DATA_CONTENT, FILE_EA, FILE_EA_LENGTH,
    FILE_EA_OFFSET, FILE_EA_SIZE, FILE_EA_ENCODING, FILE_EA_A_CHECKSUM, FILE_EA_E_CHECKSUM,
    FILE_EA_NAME, FILE_EA_FSTYPE, FILE_CTIME, FILE_MTIME, FILE_ATIME, FILE_GROUP, FILE_GID,
    FILE_USER, FILE_UID, FILE_MODE, FILE_DEVICE, FILE_DEVICE_MAJOR, FILE_DEVICE_MINOR,
    FILE_DEVICENO, FILE_INODE, FILE_LINK, FILE_TYPE, FILE_NAME, FILE_ACL, FILE_ACL_DEFAULT,
    FILE_ACL_ACCESS, FILE_ACL_APPLEEXTENDED, FILE_FLAGS, FILE_FLAGS_ITEM, FILE_EXT2, FILE_EXT2_ITEM,
};

// Names are looked up together with the state they occur in, because the same word has several
// meanings: offset below checksum places the table's digest, while offset below data places a
// file's contents.
struct transition {
    st from;
    std::string_view element;
    st to;
};
// An element without a row here is skipped with everything inside it. A row whose state has no
// case in xml_start or xml_data, such as creation-time, is accepted but its text is dropped. The
// row from TOC_FILE to itself is what allows directories to nest.
constexpr transition transitions[] = {
    {st::INIT, "xar", st::XAR},
    {st::XAR, "toc", st::TOC},
    {st::TOC, "creation-time", st::TOC_CREATION_TIME},
    {st::TOC, "checksum", st::TOC_CHECKSUM},
    {st::TOC_CHECKSUM, "offset", st::TOC_CHECKSUM_OFFSET},
    {st::TOC_CHECKSUM, "size", st::TOC_CHECKSUM_SIZE},
    {st::TOC, "file", st::TOC_FILE},
    {st::TOC_FILE, "file", st::TOC_FILE},
    {st::TOC_FILE, "data", st::FILE_DATA},
    {st::FILE_DATA, "length", st::FILE_DATA_LENGTH},
    {st::FILE_DATA, "offset", st::FILE_DATA_OFFSET},
    {st::FILE_DATA, "size", st::FILE_DATA_SIZE},
    {st::FILE_DATA, "encoding", st::FILE_DATA_ENCODING},
    {st::FILE_DATA, "archived-checksum", st::FILE_DATA_A_CHECKSUM},
    {st::FILE_DATA, "extracted-checksum", st::FILE_DATA_E_CHECKSUM},
    {st::FILE_DATA, "content", st::FILE_DATA_CONTENT},
    {st::TOC_FILE, "ea", st::FILE_EA},
    {st::FILE_EA, "length", st::FILE_EA_LENGTH},
    {st::FILE_EA, "offset", st::FILE_EA_OFFSET},
    {st::FILE_EA, "size", st::FILE_EA_SIZE},
    {st::FILE_EA, "encoding", st::FILE_EA_ENCODING},
    {st::FILE_EA, "archived-checksum", st::FILE_EA_A_CHECKSUM},
    {st::FILE_EA, "extracted-checksum", st::FILE_EA_E_CHECKSUM},
    {st::FILE_EA, "name", st::FILE_EA_NAME},
    {st::FILE_EA, "fstype", st::FILE_EA_FSTYPE},
    {st::TOC_FILE, "ctime", st::FILE_CTIME},
    {st::TOC_FILE, "mtime", st::FILE_MTIME},
    {st::TOC_FILE, "atime", st::FILE_ATIME},
    {st::TOC_FILE, "group", st::FILE_GROUP},
    {st::TOC_FILE, "gid", st::FILE_GID},
    {st::TOC_FILE, "user", st::FILE_USER},
    {st::TOC_FILE, "uid", st::FILE_UID},
    {st::TOC_FILE, "mode", st::FILE_MODE},
    {st::TOC_FILE, "device", st::FILE_DEVICE},
    {st::FILE_DEVICE, "major", st::FILE_DEVICE_MAJOR},
    {st::FILE_DEVICE, "minor", st::FILE_DEVICE_MINOR},
    {st::TOC_FILE, "deviceno", st::FILE_DEVICENO},
    {st::TOC_FILE, "inode", st::FILE_INODE},
    {st::TOC_FILE, "link", st::FILE_LINK},
    {st::TOC_FILE, "type", st::FILE_TYPE},
    {st::TOC_FILE, "name", st::FILE_NAME},
    {st::TOC_FILE, "acl", st::FILE_ACL},
    {st::FILE_ACL, "default", st::FILE_ACL_DEFAULT},
    {st::FILE_ACL, "access", st::FILE_ACL_ACCESS},
    {st::FILE_ACL, "appleextended", st::FILE_ACL_APPLEEXTENDED},
    {st::TOC_FILE, "flags", st::FILE_FLAGS},
    {st::TOC_FILE, "ext2", st::FILE_EXT2},
};

// Maps a child element of flags or ext2 to the word appended to the file's flag text. These
// children are kept out of the transition table, which is why xml_end treats their two states
// separately.
struct flag_name {
    std::string_view element, word;
};
constexpr flag_name flags_children[] = {
    {"UserNoDump", "nodump"},         {"UserImmutable", "uimmutable"}, {"UserAppend", "uappend"},
    {"UserOpaque", "opaque"},         {"UserNoUnlink", "nouunlink"},   {"SystemArchived", "archived"},
    {"SystemImmutable", "simmutable"}, {"SystemAppend", "sappend"},    {"SystemNoUnlink", "nosunlink"},
    {"SystemSnapshot", "snapshot"},
};
constexpr flag_name ext2_children[] = {
    {"SecureDeletion", "securedeletion"}, {"Undelete", "nouunlink"}, {"Compress", "compress"},
    {"Synchronous", "sync"},              {"Immutable", "simmutable"}, {"AppendOnly", "sappend"},
    {"NoDump", "nodump"},                 {"NoAtime", "noatime"},    {"CompDirty", "compdirty"},
    {"CompBlock", "comprblk"},            {"NoCompBlock", "nocomprblk"}, {"CompError", "comperr"},
    {"BTree", "btree"},                   {"HashIndexed", "hashidx"}, {"iMagic", "imagic"},
    {"Journaled", "journal"},             {"NoTail", "notail"},      {"DirSync", "dirsync"},
    {"TopDir", "topdir"},                 {"Reserved", "reserved"},
};

struct file_type_word {
    std::string_view word;
    unsigned type;
};
// Order matters, since xml_data accepts a prefix and takes the first match: "fi" gives a regular
// file, not a fifo, and "s" gives a symlink, not a socket.
constexpr file_type_word file_types[] = {
    {"file", AE_IFREG},          {"hardlink", AE_IFREG},      {"directory", AE_IFDIR},
    {"symlink", AE_IFLNK},       {"character special", AE_IFCHR}, {"block special", AE_IFBLK},
    {"socket", AE_IFSOCK},       {"fifo", AE_IFIFO},
};

// A running digest. Two exist at a time, one over the bytes as stored and one over the bytes after
// decoding. With alg at CKSUM_NONE, updates do nothing and the comparison succeeds, so callers
// need no special case for a missing sum.
struct checksum_work {
    int alg = CKSUM_NONE;
    const kestrum::crypto_functions *crypto = nullptr;  // loaded by the first sum asked for
    kestrum::evp_md_ctx_ptr ctx;
};

struct attribute {
    std::string name, value;
};

// ---- state ----

struct xar_reader {
    // Must be advanced with every consume or skip. move_reading_point derives the current heap
    // position from it, so a missed update would shift every later read.
    std::int64_t offset = 0;  // position in the file
    // File position of heap offset 0, known only after the whole compressed table has been passed.
    // A 500-byte table puts it at 28 + 500 = 528, so heap offset 20 is file position 548.
    std::int64_t h_base = 0;  // where the heap starts
    bool toc_read = false;
    bool end_of_file = false;
    kestrum::malloc_buffer outbuff;

    // Parsing the table of contents.
    st xmlsts = st::INIT;
    // The states enclosing the current one; the current one is in xmlsts and not on the stack. An
    // empty stack means the parser is outside the root element.
    std::vector<st> state_stack;
    // The open elements that are being ignored. While this is not empty, no start tag changes the
    // state and no text is stored.
    std::vector<std::string> unknown_tags;
    bool base64text = false;
    // Compressed table bytes not yet taken from the input.
    std::uint64_t toc_remaining = 0;
    // Decompressed bytes given to the XML parser so far. It may not pass toc_uncompressed while
    // parsing and must equal it at the end.
    std::uint64_t toc_total = 0;
    std::uint64_t toc_uncompressed = 0;
    std::uint64_t toc_chksum_offset = 0, toc_chksum_size = 0;
    // The innermost open file element. The states below TOC_FILE can be entered only while this is
    // set, so their handlers use it without a null check.
    xar_file *file = nullptr;
    // Points into the current file's xattrs vector and so holds only until the next attribute is
    // appended, at which moment it is set again.
    xattr_record *xattr = nullptr;
    std::vector<std::unique_ptr<xar_file>> files;  // by id once the table is read
    // Index of the next file to report. Entries before it have been released or passed over.
    std::size_t next_file = 0;
    std::vector<xar_file *> hdlink_orgs;
    std::map<std::uint64_t, link_group> link_groups;  // by the original's id

    // Decompression.
    int rd_encoding = NONE;
    z_stream stream{};
    // Says that inflateInit succeeded, so the stream can be reset for the next entry and has to be
    // ended once at the close.
    bool stream_valid = false;
    bz_stream bzstream{};
    bool bzstream_valid = false;
    lzma_stream lzstream{};  // all zero, as LZMA_STREAM_INIT makes it
    bool lzstream_valid = false;
    bool stream_done = false;  // the decoder has reached its end
    checksum_work a_sumwrk, e_sumwrk;

    // The entry being read.
    bool entry_init = false;
    // Set when all stored bytes are used and the decoder has nothing left. Running out of input is
    // not enough, because a decoder may still hold output.
    bool entry_drained = false;
    // The entry is finished, whether by success, error or skipping. Further data reads then give
    // end of file and touch neither decoder nor input.
    bool entry_checked = false;
    std::int64_t entry_total = 0;
    // Stored bytes of the entry still unread in the input. A skip advances the input by exactly
    // this much.
    std::uint64_t entry_remaining = 0;
    std::uint64_t entry_size = 0;
    int entry_encoding = NONE;
    chksumval entry_a_sum, entry_e_sum;

    // Frees decoders that were left open, for instance when the reader goes away in the middle of
    // an entry. lzma_end does nothing on a zeroed or already ended stream, so it needs no flag
    // here.
    ~xar_reader() {
        if (stream_valid) inflateEnd(&stream);
        if (bzstream_valid) BZ2_bzDecompressEnd(&bzstream);
        lzma_end(&lzstream);
    }
};

xar_reader &reader_of(archive_read *a) noexcept { return *static_cast<xar_reader *>(a->format->data); }

// ---- small parsers ----

std::uint64_t atol10(std::string_view s) noexcept {
    return static_cast<std::uint64_t>(kestrum::parse_digits(s, {.base = 10, .skip_leading_blanks = false}));
}
std::uint64_t atol8(std::string_view s) noexcept {
    return static_cast<std::uint64_t>(kestrum::parse_digits(s, {.base = 8, .skip_leading_blanks = false}));
}

// "YYYY-MM-DDThh:mm:ssZ" in UTC; anything else is 0.
std::int64_t parse_time(std::string_view t) noexcept {
    // The fixed length is checked first so that the indexing below stays inside the text.
    if (t.size() != 20) return 0;
    // Reads exactly width decimal digits: for "2009-02-13T23:31:30Z", num(5, 2, mon) goes from 0
    // to 0 to 2. One character that is not a digit refuses the whole time.
    const auto num = [&t](std::size_t at, std::size_t width, int &out) {
        out = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int year, mon, day, hour, min, sec;
    // The tests run left to right and stop at the first failure, so the six numbers are all set
    // only if this whole condition is false. That is why nothing may read them before it.
    if (!num(0, 4, year) || t[4] != '-' || !num(5, 2, mon) || t[7] != '-' || !num(8, 2, day) || t[10] != 'T' ||
        !num(11, 2, hour) || t[13] != ':' || !num(14, 2, min) || t[16] != ':' || !num(17, 2, sec))
        return 0;
    // A second of 60 is let through for leap seconds. The day is checked only against 31, not
    // against the length of the month.
    if (year < 1900 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return 0;
    constexpr int no_offset = 99;  // the text is UTC already
    // The year is passed as years since 1900, so 2009 becomes 109, while the month stays 1 to 12.
    return kestrum::utc_seconds(year - 1900, mon, day, hour, min, sec, no_offset);
}

// The comparison is exact, including case. An unknown style is treated as stored data, so its
// bytes come out undecoded.
int parse_encoding(std::string_view style) noexcept {
    if (style == "application/x-gzip") return GZIP;
    if (style == "application/x-bzip2") return BZIP2;
    if (style == "application/x-lzma") return LZMA;
    if (style == "application/x-xz") return XZ;
    return NONE;  // also "application/octet-stream"
}

bool equal_nocase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Folds ASCII letters only and does not consult the locale, so the result is the
               // same on every system.
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

int parse_cksum_alg(std::string_view style) noexcept {
    if (equal_nocase(style, "sha1")) return CKSUM_SHA1;
    if (equal_nocase(style, "md5")) return CKSUM_MD5;
    return CKSUM_NONE;
}

// The last `style` attribute decides.
std::string_view style_of(const std::vector<attribute> &attrs) noexcept {
    std::string_view style;
    for (const auto &at : attrs)
        if (at.name == "style") style = at.value;
    return style;
}

// Pairs of hex digits, at most the room there is; anything else spoils the value, whose length
// then matches no algorithm.
void parse_hex(chksumval &sum, std::string_view text) noexcept {
    // Starts over on each call, so a second piece of text replaces the sum instead of extending
    // it.
    sum.len = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = kestrum::digit_value(static_cast<unsigned char>(text[i]));
        // An odd number of digits leaves the last one without a partner. The -1 then spoils the
        // sum instead of inventing a half byte.
        const int lo = i + 1 < text.size() ? kestrum::digit_value(static_cast<unsigned char>(text[i + 1])) : -1;
        if (hi < 0 || lo < 0 || sum.len == max_sum) {
            sum.len = max_sum + 1;
            return;
        }
        // "a1f0" gives 10 << 4 | 1 = 0xa1, then 0xf0, and a length of 2.
        sum.val[sum.len++] = static_cast<unsigned char>(hi << 4 | lo);
    }
}

// ---- checksums ----

int checksum_init(archive_read *a, checksum_work &w, int alg) noexcept {
    // Set before anything can fail, and put back to CKSUM_NONE on each failure path, so that later
    // updates do not reach a digest that was not started.
    w.alg = alg;
    if (alg == CKSUM_NONE) return ARCHIVE_OK;
    if (w.crypto == nullptr) w.crypto = kestrum::crypto_library(&a->archive, "xar checksum support");
    if (w.crypto == nullptr) {
        w.alg = CKSUM_NONE;
        return ARCHIVE_FATAL;
    }
    const kestrum::crypto_functions &c = *w.crypto;
    // The context is created once and kept. EVP_DigestInit_ex below starts it afresh for each
    // entry, dropping whatever an abandoned entry had fed into it.
    if (!w.ctx) w.ctx = kestrum::new_md_ctx(c);
    const EVP_MD *md = alg == CKSUM_SHA1 ? c.EVP_sha1() : c.EVP_md5();
    if (!w.ctx || c.EVP_DigestInit_ex(w.ctx.get(), md, nullptr) != 1) {
        archive_set_error(&a->archive, ENOMEM, "Can't initialize checksum");
        w.alg = CKSUM_NONE;
        return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

void checksum_update(checksum_work &w, const void *bytes, std::size_t n) noexcept {
    // The length test also covers the null block that a draining call may pass along with zero
    // bytes.
    if (w.alg != CKSUM_NONE && n > 0) w.crypto->EVP_DigestUpdate(w.ctx.get(), bytes, n);
}

bool checksum_matches(checksum_work &w, const unsigned char *stored, std::size_t len) noexcept {
    if (w.alg == CKSUM_NONE) return true;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    w.crypto->EVP_DigestFinal_ex(w.ctx.get(), md, &md_len);
    // Finalizing ends the digest, so the work is switched off here. It needs checksum_init before
    // it can be used again.
    w.alg = CKSUM_NONE;
    // The length is compared first, which keeps memcmp within stored: a spoiled sum has length 21,
    // and neither 16 nor 20 equals that.
    return len == md_len && std::memcmp(md, stored, len) == 0;
}

// The archived sum first, then the extracted one.
int checksum_final(archive_read *a, xar_reader &x, const unsigned char *a_sum, std::size_t a_len,
                   const unsigned char *e_sum, std::size_t e_len) noexcept {
    // Both sums are evaluated before either result is looked at. Joining the calls with && would
    // leave the second digest unfinished whenever the first one failed.
    const bool archived = checksum_matches(x.a_sumwrk, a_sum, a_len);
    const bool extracted = checksum_matches(x.e_sumwrk, e_sum, e_len);
    if (archived && extracted) return ARCHIVE_OK;
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Sumcheck error");
    // A bad sum spoils this entry only, so the caller can go on to the next one. read_toc turns
    // the same result into a fatal error, since nothing can be read with a damaged table.
    return ARCHIVE_FAILED;
}

// ---- decompression ----

int decompression_init(archive_read *a, xar_reader &x, int encoding) noexcept {
    x.rd_encoding = encoding;
    x.stream_done = false;
    switch (encoding) {
    case GZIP: {
        // inflateInit expects zlib framing, not a gzip header, although the encoding is called
        // gzip in the table. A later stream only resets the existing state, which saves allocating
        // it again.
        const int r = x.stream_valid ? inflateReset(&x.stream) : inflateInit(&x.stream);
        if (r != Z_OK) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Couldn't initialize zlib stream.");
            return ARCHIVE_FATAL;
        }
        x.stream_valid = true;
        return ARCHIVE_OK;
    }
    case BZIP2: {
        // libbz2 has no reset call, so a decoder left over from an entry that was not read to its
        // end is closed first; otherwise its memory would leak.
        if (x.bzstream_valid) {
            BZ2_bzDecompressEnd(&x.bzstream);
            x.bzstream_valid = false;
        }
        x.bzstream = bz_stream{};
        int r = BZ2_bzDecompressInit(&x.bzstream, 0, 0);
        // The last argument selects the slower algorithm that needs less memory, tried only when
        // the normal one could not be allocated.
        if (r == BZ_MEM_ERROR) r = BZ2_bzDecompressInit(&x.bzstream, 0, 1);
        if (r != BZ_OK) {
            int err = ARCHIVE_ERRNO_MISC;
            const char *detail = "??";
            switch (r) {
            case BZ_PARAM_ERROR: detail = "invalid setup parameter"; break;
            case BZ_MEM_ERROR: err = ENOMEM; detail = "out of memory"; break;
            case BZ_CONFIG_ERROR: detail = "mis-compiled library"; break;
            default: break;
            }
            archive_set_error(&a->archive, err, "Internal error initializing decompressor: %s", detail);
            return ARCHIVE_FATAL;
        }
        x.bzstream_valid = true;
        return ARCHIVE_OK;
    }
    case LZMA:
    case XZ: {
        // Releases what a partly read entry left behind, then starts from an all-zero structure as
        // the library requires.
        lzma_end(&x.lzstream);
        x.lzstream = lzma_stream{};
        // With LZMA_CONCATENATED an xz decoder goes on looking for another stream after the first
        // and reports the end only once it is told LZMA_FINISH. decompress does that on the
        // draining call, so that call cannot be left out for xz.
        const lzma_ret r = encoding == XZ ? lzma_stream_decoder(&x.lzstream, lzma_memory_limit, LZMA_CONCATENATED)
                                          : lzma_alone_decoder(&x.lzstream, lzma_memory_limit);
        if (r != LZMA_OK) {
            switch (r) {
            case LZMA_MEM_ERROR:
                archive_set_error(&a->archive, ENOMEM,
                                  "Internal error initializing compression library: Cannot allocate memory");
                break;
            case LZMA_OPTIONS_ERROR:
                archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC,
                                  "Internal error initializing compression library: Invalid or unsupported options");
                break;
            default:
                archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Internal error initializing lzma library");
                break;
            }
            return ARCHIVE_FATAL;
        }
        x.lzstream_valid = true;
        return ARCHIVE_OK;
    }
    default:
        return ARCHIVE_OK;
    }
}

// Runs the decoder over `in` (empty once the compressed bytes are all given, to drain it) into
// `out`; says how much input it used and output it made. "none" copies.
int decompress(archive_read *a, xar_reader &x, const unsigned char *in, std::size_t in_len, std::size_t *used,
               unsigned char *out, std::size_t out_len, std::size_t *produced) noexcept {
    *used = 0;
    *produced = 0;
    // A finished decoder must not be called again: the bzip2 and lzma ones have already been
    // freed. Reporting no input used and no output made lets rd_contents pass over the trailing
    // bytes.
    if (x.stream_done) return ARCHIVE_OK;
    switch (x.rd_encoding) {
    case GZIP: {
        // zlib and libbz2 declare their input pointers without const, though decoding does not
        // write through them.
        x.stream.next_in = const_cast<Bytef *>(in);
        x.stream.avail_in = static_cast<uInt>(std::min<std::size_t>(in_len, UINT32_MAX));
        x.stream.next_out = out;
        x.stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out_len, UINT32_MAX));
        const int r = inflate(&x.stream, 0);
        // Z_BUF_ERROR only says that no progress was possible. It is harmless while more input can
        // follow and is the end once the input is exhausted. A stream cut short therefore ends
        // quietly here and is caught by the size comparison of the caller.
        if (r == Z_STREAM_END) x.stream_done = true;
        else if (r == Z_BUF_ERROR) {
            if (in_len == 0) x.stream_done = true;  // nothing more will come
        } else if (r != Z_OK) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "File decompression failed (%d)", r);
            return ARCHIVE_FATAL;
        }
        *used = in_len - x.stream.avail_in;
        *produced = out_len - x.stream.avail_out;
        return ARCHIVE_OK;
    }
    case BZIP2: {
        x.bzstream.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
        x.bzstream.avail_in = static_cast<unsigned>(std::min<std::size_t>(in_len, UINT32_MAX));
        x.bzstream.next_out = reinterpret_cast<char *>(out);
        x.bzstream.avail_out = static_cast<unsigned>(std::min<std::size_t>(out_len, UINT32_MAX));
        const int r = BZ2_bzDecompress(&x.bzstream);
        *used = in_len - x.bzstream.avail_in;
        *produced = out_len - x.bzstream.avail_out;
        if (r == BZ_STREAM_END) {
            x.stream_done = true;
            // The decoder is closed as soon as its stream ends. The flag is cleared before the
            // call so that neither decompression_init nor the destructor closes it a second time.
            x.bzstream_valid = false;
            if (BZ2_bzDecompressEnd(&x.bzstream) != BZ_OK) {
                archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up decompressor");
                return ARCHIVE_FATAL;
            }
        } else if (r != BZ_OK) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "bzip decompression failed");
            return ARCHIVE_FATAL;
        } else if (in_len == 0 && *produced == 0) {
            x.stream_done = true;
        }
        return ARCHIVE_OK;
    }
    case LZMA:
    case XZ: {
        x.lzstream.next_in = in;
        x.lzstream.avail_in = in_len;
        x.lzstream.next_out = out;
        x.lzstream.avail_out = out_len;
        // An empty input means that all stored bytes were given, so the library is told to finish.
        // LZMA_RUN promises that more input may follow.
        const lzma_ret r = lzma_code(&x.lzstream, in_len == 0 ? LZMA_FINISH : LZMA_RUN);
        *used = in_len - x.lzstream.avail_in;
        *produced = out_len - x.lzstream.avail_out;
        if (r == LZMA_STREAM_END) {
            x.stream_done = true;
            lzma_end(&x.lzstream);
            x.lzstream_valid = false;
        } else if (r == LZMA_BUF_ERROR && in_len == 0) {
            x.stream_done = true;
        } else if (r != LZMA_OK) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "%s decompression failed(%d)",
                              x.rd_encoding == XZ ? "xz" : "lzma", static_cast<int>(r));
            return ARCHIVE_FATAL;
        }
        return ARCHIVE_OK;
    }
    default: {
        // Copies what fits. With 50000 bytes of input and room for 32768, the first call takes
        // 32768 and the caller comes back for the other 17232.
        const std::size_t n = std::min(in_len, out_len);
        if (n > 0) std::memcpy(out, in, n);
        if (in_len == 0) x.stream_done = true;
        *used = *produced = n;
        return ARCHIVE_OK;
    }
    }
}

// Takes compressed bytes (at most `*remaining`) from the read-ahead into `out`, feeding both
// checksums; once `*remaining` is 0 the decoder is drained instead. With `hand_input` and no
// encoding, the read-ahead itself is handed out in `*block` instead of copied.
int rd_contents(archive_read *a, xar_reader &x, std::uint64_t *remaining, unsigned char *out, std::size_t out_len,
                const void **block, std::size_t *produced, bool consume, bool hand_input) noexcept {
    const unsigned char *in = nullptr;
    std::size_t in_len = 0;
    // At zero the input is not touched at all, because the bytes that follow in the archive belong
    // to something else. in then stays null with a length of 0.
    if (*remaining > 0) {
        ssize_t avail = 0;
        in = static_cast<const unsigned char *>(__archive_read_ahead(a, 1, &avail));
        if (avail < 0) return ARCHIVE_FATAL;
        if (in == nullptr || avail == 0) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Truncated archive file");
            return ARCHIVE_FATAL;
        }
        // The read-ahead may reach past this item into the next one, so it is cut to what remains:
        // 8000 bytes available with 300 remaining gives 300.
        in_len = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(avail), *remaining));
    }
    std::size_t used = 0;
    // Handing out the input saves a copy for stored data. out_len plays no part here, so the block
    // can be larger than the output buffer.
    if (hand_input && x.rd_encoding == NONE) {
        used = *produced = in_len;
        *block = in;
        if (in_len == 0) x.stream_done = true;
    } else {
        const int r = decompress(a, x, in, in_len, &used, out, out_len, produced);
        if (r != ARCHIVE_OK) return r;
        *block = out;
    }
    // A stream that ended before its compressed bytes did: what trails it is passed over.
    if (x.stream_done && used < in_len && *produced == 0) used = in_len;
    // A decoder that neither takes input nor makes output would be asked again forever.
    if (in_len > 0 && used == 0 && *produced == 0) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "File decompression failed (no progress)");
        return ARCHIVE_FATAL;
    }
    // The archived sum covers the bytes as stored, including any passed over after the end of the
    // stream, while the extracted sum covers what the caller receives.
    checksum_update(x.a_sumwrk, in, used);
    checksum_update(x.e_sumwrk, *block, *produced);
    // Without consume the input position, x.offset and the remaining count all stay put, so the
    // same bytes can be read again. read_xattrs works this way.
    if (consume && used > 0) {
        __archive_read_consume(a, static_cast<std::int64_t>(used));
        x.offset += static_cast<std::int64_t>(used);
        *remaining -= used;
    }
    return ARCHIVE_OK;
}

// Moves forward to an offset in the heap. The input is read as a stream, so an earlier offset is
// refused with ARCHIVE_FAILED, which leaves the position unchanged, while failing to get as far as
// asked is fatal.
int move_reading_point(archive_read *a, xar_reader &x, std::uint64_t offset) noexcept {
    const auto here = static_cast<std::uint64_t>(x.offset - x.h_base);
    if (here == offset) return ARCHIVE_OK;
    if (offset < here) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Cannot seek.");
        return ARCHIVE_FAILED;
    }
    const std::uint64_t step = offset - here;
    // The skip takes a signed count, and a larger step would turn negative in the cast. No real
    // file could be that long, so it is reported as truncated.
    if (step > static_cast<std::uint64_t>(INT64_MAX)) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated archive file");
        return ARCHIVE_FATAL;
    }
    const std::int64_t skipped = __archive_read_skip(a, static_cast<std::int64_t>(step));
    if (skipped < 0) return ARCHIVE_FATAL;
    // Counted even when the skip fell short, so that the recorded position still matches the
    // input.
    x.offset += skipped;
    if (static_cast<std::uint64_t>(skipped) != step) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated archive file");
        return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

// ---- the table of contents ----

struct xml_context {
    archive_read *a;
    xar_reader *x;
    int status = ARCHIVE_OK;
};

// Enters the state for a start tag and prepares the object its text will fill. The attributes must
// be complete by now, since the encoding, the checksum style, the ids and the link target come
// from them and not from text.
void xml_start(xar_reader &x, std::string_view name, const std::vector<attribute> &attrs) {
    // Inside an ignored element even known names are ignored. If an unknown element below toc
    // holds its own offset, that offset is pushed here and cannot be mistaken for the one of the
    // table's checksum.
    if (!x.unknown_tags.empty()) {
        x.unknown_tags.emplace_back(name);
        return;
    }
    st to = st::INIT;
    bool known = false;
    for (const auto &t : transitions)
        if (t.from == x.xmlsts && t.element == name) {
            to = t.to;
            known = true;
            break;
        }
    std::string_view flag_word;
    // Reached only if the transition table had no match. The two word lists share element names,
    // such as NoDump-like flags, only within their own parent, so the current state picks the
    // list.
    if (!known && (x.xmlsts == st::FILE_FLAGS || x.xmlsts == st::FILE_EXT2)) {
        const bool flags = x.xmlsts == st::FILE_FLAGS;
        for (const auto &f : flags ? std::span<const flag_name>(flags_children) : std::span<const flag_name>(ext2_children))
            if (f.element == name) {
                flag_word = f.word;
                to = flags ? st::FILE_FLAGS_ITEM : st::FILE_EXT2_ITEM;
                known = true;
                break;
            }
    }
    if (!known) {
        x.unknown_tags.emplace_back(name);
        return;
    }
    // Pushed only for elements that are entered, so xml_end pops exactly one state for each of
    // them.
    x.state_stack.push_back(x.xmlsts);
    x.xmlsts = to;
    switch (to) {
    case st::TOC_FILE: {
        auto f = std::make_unique<xar_file>();
        // Taken before x.file is replaced: at this point it is still the enclosing file, or null
        // for one directly below toc.
        f->parent = x.file;
        // A file without these elements gets the time of reading, not 1970.
        f->mtime = f->atime = static_cast<std::int64_t>(std::time(nullptr));
        for (const auto &at : attrs)
            if (at.name == "id") f->id = atol10(at.value);
        x.file = f.get();
        x.files.push_back(std::move(f));
        break;
    }
    case st::FILE_DATA:
        x.file->has |= HAS_DATA;
        break;
    case st::FILE_DATA_ENCODING:
        x.file->encoding = parse_encoding(style_of(attrs));
        break;
    case st::FILE_DATA_A_CHECKSUM:
        x.file->a_sum.alg = parse_cksum_alg(style_of(attrs));
        break;
    case st::FILE_DATA_E_CHECKSUM:
        x.file->e_sum.alg = parse_cksum_alg(style_of(attrs));
        break;
    case st::FILE_EA: {
        xattr_record xr;
        for (const auto &at : attrs)
            if (at.name == "id") xr.id = atol10(at.value);
        // Put in id order once the table is read; until then only the newest is written to.
        x.file->xattrs.push_back(std::move(xr));
        // Appending may have moved the vector's storage, so the pointer is taken again after every
        // push_back.
        x.xattr = &x.file->xattrs.back();
        x.file->has |= HAS_XATTR;
        break;
    }
    case st::FILE_EA_ENCODING:
        x.xattr->encoding = parse_encoding(style_of(attrs));
        break;
    case st::FILE_TYPE:
        for (const auto &at : attrs) {
            if (at.name != "link") continue;
            if (at.value == "original") {
                // The original is only noted. Its name, and perhaps the files linking to it, may
                // come later in the table, so the sets are joined once everything is read.
                x.hdlink_orgs.push_back(x.file);
            } else if (const std::uint64_t id = atol10(at.value); id != 0) {
                x.file->link = id;
                link_group &g = x.link_groups[id];
                ++g.count;
                g.files.push_back(x.file);
            }
        }
        break;
    case st::FILE_NAME:
        x.base64text = false;
        for (const auto &at : attrs)
            if (at.name == "enctype" && at.value == "base64") x.base64text = true;
        break;
    case st::FILE_ACL:
        x.file->has |= HAS_ACL;
        break;
    case st::FILE_FLAGS_ITEM:
    case st::FILE_EXT2_ITEM:
        // The words are gathered into one comma-separated list, such as "nodump,uappend".
        if (!x.file->fflags_text.empty()) x.file->fflags_text.push_back(',');
        x.file->fflags_text.append(flag_word);
        if (to == st::FILE_FLAGS_ITEM) x.file->has |= HAS_FFLAGS;
        break;
    default:
        break;
    }
}

// The element each state stands for, so that only its own end tag leaves it.
std::string_view element_of(const xar_reader &x) noexcept {
    const st parent = x.state_stack.empty() ? st::INIT : x.state_stack.back();
    // The enclosing state is part of the test, so a state is matched by the row through which it
    // was entered.
    for (const auto &t : transitions)
        if (t.to == x.xmlsts && t.from == parent) return t.element;
    return {};
}

void xml_end(xar_reader &x, std::string_view name) {
    if (!x.unknown_tags.empty()) {
        // Unknown elements are closed in the reverse of the order they were opened, and the state
        // machine stands still until the last of them is gone.
        if (x.unknown_tags.back() == name) x.unknown_tags.pop_back();
        return;
    }
    if (x.state_stack.empty()) return;
    const bool item = x.xmlsts == st::FILE_FLAGS_ITEM || x.xmlsts == st::FILE_EXT2_ITEM;
    // Flag items have no row in the transition table, so element_of would return an empty name for
    // them and they would never be left.
    if (!item && element_of(x) != name) return;
    if (x.xmlsts == st::TOC_FILE) {
        xar_file *f = x.file;
        // Counted at the end tag because the type element, which decides whether this is a
        // directory, comes inside the file element.
        if (f->parent != nullptr && (f->mode & AE_IFMT) == AE_IFDIR) ++f->parent->subdirs;
        x.file = f->parent;
    }
    if (x.xmlsts == st::FILE_EA) x.xattr = nullptr;
    x.xmlsts = x.state_stack.back();
    x.state_stack.pop_back();
}

// Stores the text of the current element. States without a case, such as those that only hold
// other elements, fall to the default, so the white space between tags has no effect.
void xml_data(xar_reader &x, std::string_view text) {
    if (!x.unknown_tags.empty()) return;
    xar_file *f = x.file;
    xattr_record *xa = x.xattr;
    switch (x.xmlsts) {
    case st::TOC_CHECKSUM_OFFSET: x.toc_chksum_offset = atol10(text); break;
    case st::TOC_CHECKSUM_SIZE: x.toc_chksum_size = atol10(text); break;
    case st::FILE_DATA_LENGTH: f->has |= HAS_DATA; f->length = atol10(text); break;
    case st::FILE_DATA_OFFSET: f->has |= HAS_DATA; f->offset = atol10(text); break;
    case st::FILE_DATA_SIZE: f->has |= HAS_DATA; f->size = atol10(text); break;
    case st::FILE_DATA_A_CHECKSUM: parse_hex(f->a_sum, text); break;
    case st::FILE_DATA_E_CHECKSUM: parse_hex(f->e_sum, text); break;
    case st::FILE_EA_LENGTH: if (xa) xa->length = atol10(text); break;
    case st::FILE_EA_OFFSET: if (xa) xa->offset = atol10(text); break;
    case st::FILE_EA_SIZE: if (xa) xa->size = atol10(text); break;
    case st::FILE_EA_NAME: if (xa) xa->name.append(text); break;
    case st::FILE_CTIME: f->has |= HAS_TIME; f->ctime = parse_time(text); break;
    case st::FILE_MTIME: f->has |= HAS_TIME; f->mtime = parse_time(text); break;
    case st::FILE_ATIME: f->has |= HAS_TIME; f->atime = parse_time(text); break;
    case st::FILE_GROUP: f->has |= HAS_GID; f->gname.assign(text); break;
    case st::FILE_GID: f->has |= HAS_GID; f->gid = static_cast<std::int64_t>(atol10(text)); break;
    case st::FILE_USER: f->has |= HAS_UID; f->uname.assign(text); break;
    case st::FILE_UID: f->has |= HAS_UID; f->uid = static_cast<std::int64_t>(atol10(text)); break;
    case st::FILE_MODE:
        f->has |= HAS_MODE;
        // Only the permission bits are taken, the type stays as it was: "0100644" in a directory
        // sets 0644 and leaves it a directory. The type case below does the reverse, so the two
        // elements can come in either order.
        f->mode = (f->mode & AE_IFMT) | (static_cast<unsigned>(atol8(text)) & ~static_cast<unsigned>(AE_IFMT));
        break;
    case st::FILE_DEVICE_MAJOR: f->has |= HAS_DEVMAJOR; f->devmajor = atol10(text); break;
    case st::FILE_DEVICE_MINOR: f->has |= HAS_DEVMINOR; f->devminor = atol10(text); break;
    case st::FILE_DEVICENO: f->has |= HAS_DEV; f->devno = atol10(text); break;
    case st::FILE_INODE: f->has |= HAS_INO; f->ino64 = atol10(text); break;
    case st::FILE_LINK: f->has |= HAS_SYMLINK; f->symlink.assign(text); break;
    case st::FILE_TYPE: {
        // A prefix of the word matches too ("dir" is a directory).
        unsigned type = AE_IFREG;
        // Empty or unknown text matches nothing and leaves the regular file chosen above.
        for (const auto &t : file_types)
            if (!text.empty() && t.word.substr(0, text.size()) == text) {
                type = t.type;
                break;
            }
        f->mode = (f->mode & ~static_cast<unsigned>(AE_IFMT)) | type;
        f->has |= HAS_TYPE;
        break;
    }
    case st::FILE_NAME: {
        f->has |= HAS_PATHNAME;
        if (f->parent != nullptr) {
            // The path is built from the parent's path as it stands now, so a parent's name has to
            // come before its nested files. With parent "a/b" and the text "c" the result is
            // "a/b/c".
            f->pathname = f->parent->pathname;
            f->pathname.push_back('/');
        }
        if (x.base64text) {
            std::string decoded(kestrum::base64_decoded_max(text.size()), '\0');
            // Decoding stops before the first character outside the base64 alphabet, such as a
            // line break.
            const std::string_view alphabet_part = text.substr(0, static_cast<std::size_t>(
                std::find_if(text.begin(), text.end(), [](char c) { return !kestrum::is_base64_char(static_cast<unsigned char>(c)); }) - text.begin()));
            const auto n = kestrum::base64_decode(
                std::span<unsigned char>(reinterpret_cast<unsigned char *>(decoded.data()), decoded.size()), alphabet_part);
            // If decoding fails nothing is appended, and the path consists of the parent's part
            // alone.
            f->pathname.append(decoded.data(), n.value_or(0));
        } else {
            f->pathname.append(text);
        }
        break;
    }
    default:
        break;
    }
}

// Feeds decompressed table bytes to the XML parser, straight into its buffer.
int xml2_read_cb(void *context, char *buffer, int len) {
    auto *ctx = static_cast<xml_context *>(context);
    archive_read *a = ctx->a;
    xar_reader &x = *ctx->x;
    if (len <= 0) return 0;
    // A decoder can take input without making output yet. Returning 0 then would tell the parser
    // that the document is over, so the loop runs until there are bytes, a real end or an error.
    for (;;) {
        if (x.toc_remaining == 0 && x.stream_done) return 0;
        std::size_t produced = 0;
        const void *block = nullptr;
        const int r = rd_contents(a, x, &x.toc_remaining, reinterpret_cast<unsigned char *>(buffer),
                                  static_cast<std::size_t>(len), &block, &produced, true, false);
        if (r != ARCHIVE_OK) {
            ctx->status = r;
            return -1;
        }
        x.toc_total += produced;
        // Tested on each piece and not just at the end, so a table that expands beyond its
        // announced size stops early. As that size is at most 64 MiB, this also bounds what the
        // parser is given.
        if (x.toc_total > x.toc_uncompressed) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "TOC uncompressed size error");
            ctx->status = ARCHIVE_FATAL;
            return -1;
        }
        if (produced > 0) return static_cast<int>(produced);
    }
}

int xml2_close_cb(void *) { return 0; }

void xml2_error_hdr(void *arg, const char *msg, xmlParserSeverities severity, xmlTextReaderLocatorPtr) {
    auto *ctx = static_cast<xml_context *>(arg);
    if (severity < 1 || severity > 4) return;
    std::string_view text(msg != nullptr ? msg : "");
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // remove_suffix only narrows the view and the message would still end with its newlines, so a
    // terminated copy is made for the %s below.
    const std::string copy(text);
    archive_set_error(&ctx->a->archive, ARCHIVE_ERRNO_MISC, "XML Parsing error: %s", copy.c_str());
    if (severity >= 2) ctx->status = ARCHIVE_FATAL;
}

int xml2_read_toc(archive_read *a, xar_reader &x, const kestrum::xml2_functions &xml) noexcept {
    xml_context ctx{a, &x};
    // No network, no external entities or DTDs: the table describes files, nothing more.
    kestrum::xml_text_reader_ptr reader(
        xml.xmlReaderForIO(xml2_read_cb, xml2_close_cb, &ctx, nullptr, nullptr, XML_PARSE_NONET),
        kestrum::xml_text_reader_deleter{xml.xmlFreeTextReader});
    if (!reader) {
        archive_set_error(&a->archive, ENOMEM, "Couldn't allocate memory for xml parser");
        return ARCHIVE_FATAL;
    }
    xml.xmlTextReaderSetErrorHandler(reader.get(), xml2_error_hdr, &ctx);
    try {
        int r;
        std::vector<attribute> attrs;
        // The reader gives 1 for each node, 0 at the end and a negative number on failure. status
        // is checked as well, because a callback may have failed although the reader returned a
        // node.
        while ((r = xml.xmlTextReaderRead(reader.get())) == 1 && ctx.status == ARCHIVE_OK) {
            const int type = xml.xmlTextReaderNodeType(reader.get());
            const auto *local = reinterpret_cast<const char *>(xml.xmlTextReaderConstLocalName(reader.get()));
            const std::string name(local != nullptr ? local : "");
            switch (type) {
            case XML_READER_TYPE_ELEMENT: {
                // Asked while the reader is still on the element; once it has moved to an
                // attribute the answer would concern that attribute.
                const bool empty = xml.xmlTextReaderIsEmptyElement(reader.get()) == 1;
                attrs.clear();
                int ar = xml.xmlTextReaderMoveToFirstAttribute(reader.get());
                while (ar == 1) {
                    const auto *an = reinterpret_cast<const char *>(xml.xmlTextReaderConstLocalName(reader.get()));
                    const auto *av = reinterpret_cast<const char *>(xml.xmlTextReaderConstValue(reader.get()));
                    attrs.push_back({an != nullptr ? an : "", av != nullptr ? av : ""});
                    ar = xml.xmlTextReaderMoveToNextAttribute(reader.get());
                }
                if (ar < 0) return ARCHIVE_FATAL;
                xml.xmlTextReaderMoveToElement(reader.get());
                xml_start(x, name, attrs);
                // The reader gives no end node for an empty element. Without this call its state
                // would stay entered and swallow the elements after it.
                if (empty) xml_end(x, name);
                break;
            }
            case XML_READER_TYPE_END_ELEMENT:
                xml_end(x, name);
                break;
            case XML_READER_TYPE_TEXT: {
                const auto *v = reinterpret_cast<const char *>(xml.xmlTextReaderConstValue(reader.get()));
                xml_data(x, v != nullptr ? v : "");
                break;
            }
            default:
                break;
            }
        }
        if (ctx.status != ARCHIVE_OK) return ctx.status;
        if (r < 0) {
            // A message set by a callback is more exact, so the general one is used only if there
            // is none.
            if (archive_errno(&a->archive) == 0) archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "XML Parsing error");
            return ARCHIVE_FATAL;
        }
    } catch (const std::bad_alloc &) {
        // Ends the process. The function is noexcept, so the exception could not travel any
        // further in any case.
        __archive_errx(1, "Out of memory");
    }
    return ARCHIVE_OK;
}

// Every member of a link set learns the set's size, and the linking ones the original's name.
void connect_hard_links(xar_reader &x) {
    for (xar_file *org : x.hdlink_orgs) {
        const auto g = x.link_groups.find(org->id);
        if (g == x.link_groups.end()) continue;
        org->nlinks = g->second.count + 1;
        for (xar_file *f : g->second.files) {
            f->nlinks = g->second.count + 1;
            f->hardlink = org->pathname;
        }
        // The group is removed once used, so a second original with the same id finds nothing and
        // does not rename the links.
        x.link_groups.erase(g);
    }
    x.hdlink_orgs.clear();
    x.link_groups.clear();
    // Parents are needed only while names are built.
    for (auto &f : x.files) {
        f->parent = nullptr;
        std::stable_sort(f->xattrs.begin(), f->xattrs.end(),
                         [](const xattr_record &l, const xattr_record &r2) { return l.id < r2.id; });
    }
    // Entries are reported in id order, with equal ids staying in table order. Only the owning
    // pointers move, not the files.
    std::stable_sort(x.files.begin(), x.files.end(),
                     [](const std::unique_ptr<xar_file> &l, const std::unique_ptr<xar_file> &r2) { return l->id < r2->id; });
}

// Reads header, table and table checksum in one pass and leaves the input in the heap. The order
// is fixed: the heap start is known only after the compressed table, and the checksum lies in the
// heap at an offset that the table itself gives.
int read_toc(archive_read *a, xar_reader &x) noexcept {
    const kestrum::xml2_functions *xml = kestrum::xml2_library(&a->archive, "xar support");
    if (xml == nullptr) return ARCHIVE_FATAL;
    ssize_t avail = 0;
    const auto *b = static_cast<const unsigned char *>(__archive_read_ahead(a, header_size, &avail));
    if (b == nullptr) {
        if (avail < 0) return ARCHIVE_FATAL;
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated archive header");
        return ARCHIVE_FATAL;
    }
    if (archive_be32dec(b + h_magic.offset) != xar_magic) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Invalid header magic");
        return ARCHIVE_FATAL;
    }
    const unsigned version = archive_be16dec(b + h_version.offset);
    if (version != 1) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Unsupported header version(%d)", version);
        return ARCHIVE_FATAL;
    }
    const std::uint64_t toc_compressed = archive_be64dec(b + h_toc_compressed.offset);
    x.toc_uncompressed = archive_be64dec(b + h_toc_uncompressed.offset);
    const auto alg = static_cast<int>(archive_be32dec(b + h_cksum_alg.offset));
    // Both sizes come straight from the header and are checked before anything is done with them.
    // The bound also keeps the later casts to signed values in range.
    if (x.toc_uncompressed > max_toc_size || toc_compressed > max_toc_size) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Table of contents too large (%ju bytes)",
                          static_cast<uintmax_t>(std::max(x.toc_uncompressed, toc_compressed)));
        return ARCHIVE_FATAL;
    }
    __archive_read_consume(a, header_size);
    x.offset = header_size;
    x.toc_total = 0;
    x.toc_remaining = toc_compressed;
    int r = decompression_init(a, x, GZIP);
    // The table's sum covers its compressed bytes, so it runs as the archived sum, and the
    // extracted one is switched off.
    if (r == ARCHIVE_OK) r = checksum_init(a, x.a_sumwrk, alg == CKSUM_SHA1 || alg == CKSUM_MD5 ? alg : CKSUM_NONE);
    if (r == ARCHIVE_OK) r = checksum_init(a, x.e_sumwrk, CKSUM_NONE);
    if (r != ARCHIVE_OK) return r;

    r = xml2_read_toc(a, x, *xml);
    if (r != ARCHIVE_OK) return r;
    // Compressed bytes the parser did not need still belong to the table.
    if (x.toc_remaining > 0) {
        const std::int64_t skipped = __archive_read_skip(a, static_cast<std::int64_t>(x.toc_remaining));
        if (skipped < 0) return ARCHIVE_FATAL;
        x.offset += skipped;
        x.toc_remaining = 0;
    }
    x.h_base = x.offset;
    // Too much output was stopped during parsing, so this catches a table that came out short.
    if (x.toc_total != x.toc_uncompressed) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "TOC uncompressed size error");
        return ARCHIVE_FATAL;
    }

    if (x.a_sumwrk.alg != CKSUM_NONE) {
        // The stored sum is addressed from the heap start, which is why h_base had to be set
        // first.
        r = move_reading_point(a, x, x.toc_chksum_offset);
        if (r != ARCHIVE_OK) return ARCHIVE_FATAL;
        // No digest is longer: a larger size can never match, and is not worth reading.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(x.toc_chksum_size, max_sum + 1));
        const auto *sum = static_cast<const unsigned char *>(__archive_read_ahead(a, want, &avail));
        if (sum == nullptr) {
            if (avail < 0) return ARCHIVE_FATAL;
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated archive file");
            return ARCHIVE_FATAL;
        }
        if (checksum_final(a, x, sum, x.toc_chksum_size, nullptr, 0) != ARCHIVE_OK) return ARCHIVE_FATAL;
        __archive_read_consume(a, static_cast<std::int64_t>(want));
        x.offset += static_cast<std::int64_t>(want);
    }

    try {
        connect_hard_links(x);
    } catch (const std::bad_alloc &) {
        __archive_errx(1, "No memory for add_link()");
    }
    x.toc_read = true;
    a->archive.format_code = ARCHIVE_FORMAT_XAR;
    a->archive.format_name = "xar";
    return ARCHIVE_OK;
}

// ---- the reader's slots ----

int xar_bid(archive_read *a) noexcept {
    ssize_t avail = 0;
    const auto *b = static_cast<const unsigned char *>(__archive_read_ahead(a, header_size, &avail));
    if (b == nullptr) return -1;
    if (archive_be32dec(b + h_magic.offset) != xar_magic || archive_be16dec(b + h_size.offset) != header_size ||
        archive_be16dec(b + h_version.offset) != 1 || archive_be32dec(b + h_cksum_alg.offset) > CKSUM_MD5)
        return 0;
    // The four fields compared above are 4, 2, 2 and 4 bytes wide, and the bid equals their 96
    // bits.
    return 96;
}

// Adds each attribute to the entry, in id order. The values lie in the heap, and since the input
// only moves forward they are fetched before the file's own data.
int read_xattrs(archive_read *a, xar_reader &x, xar_file &f, archive_entry *entry) noexcept {
    for (const xattr_record &xa : f.xattrs) {
        int r = move_reading_point(a, x, xa.offset);
        if (r != ARCHIVE_OK) return r;
        r = decompression_init(a, x, xa.encoding);
        if (r == ARCHIVE_OK) r = checksum_init(a, x.a_sumwrk, CKSUM_NONE);
        if (r == ARCHIVE_OK) r = checksum_init(a, x.e_sumwrk, CKSUM_NONE);
        if (r != ARCHIVE_OK) return r;
        std::uint64_t remaining = xa.length;
        std::size_t produced = 0;
        const void *block = nullptr;
        // The whole value has to come out of this single call, so it must fit in the output
        // buffer; the size test below enforces that. Nothing is consumed, so the next attribute or
        // the file's data may begin at the same offset.
        r = rd_contents(a, x, &remaining, reinterpret_cast<unsigned char *>(x.outbuff.get()), outbuff_size, &block,
                        &produced, false, false);
        if (r != ARCHIVE_OK) return r;
        if (produced != xa.size) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Decompressed size error");
            return ARCHIVE_FATAL;
        }
        archive_entry_xattr_add_entry(entry, xa.name.c_str(), block, produced);
    }
    return ARCHIVE_OK;
}

// Reports the next file. The first call also reads the whole table; later ones only walk the
// sorted list and move forward in the heap.
int xar_read_header(archive_read *a, archive_entry *entry) noexcept {
    xar_reader &x = reader_of(a);
    if (!x.outbuff) {
        x.outbuff = kestrum::make_malloc_buffer(outbuff_size);
        if (!x.outbuff) {
            archive_set_error(&a->archive, ENOMEM, "Couldn't allocate memory for out buffer");
            return ARCHIVE_FATAL;
        }
    }
    if (!x.toc_read) {
        const int r = read_toc(a, x);
        if (r != ARCHIVE_OK) return r;
    }
    xar_file *f = nullptr;
    while (x.next_file < x.files.size()) {
        f = x.files[x.next_file++].get();
        // The comparison is for equality, so one more known fact, such as a mode or a time, is
        // enough for the directory to be reported.
        if ((f->mode & AE_IFMT) == AE_IFDIR && f->has == (HAS_PATHNAME | HAS_TYPE)) {
            f = nullptr;
            continue;  // a directory only named: nothing to say about it
        }
        break;
    }
    if (f == nullptr) {
        x.end_of_file = true;
        return ARCHIVE_EOF;
    }
    archive_entry_set_atime(entry, static_cast<time_t>(f->atime), 0);
    archive_entry_set_ctime(entry, static_cast<time_t>(f->ctime), 0);
    archive_entry_set_mtime(entry, static_cast<time_t>(f->mtime), 0);
    archive_entry_set_gid(entry, f->gid);
    if (!f->gname.empty()) archive_entry_update_gname_utf8(entry, f->gname.c_str());
    archive_entry_set_uid(entry, f->uid);
    if (!f->uname.empty()) archive_entry_update_uname_utf8(entry, f->uname.c_str());
    archive_entry_set_mode(entry, f->mode);
    archive_entry_update_pathname_utf8(entry, f->pathname.c_str());
    if (!f->symlink.empty()) archive_entry_update_symlink_utf8(entry, f->symlink.c_str());
    // A directory is linked from its parent, from its own dot entry and from each subdirectory, so
    // three subdirectories give 5.
    archive_entry_set_nlink(entry, (f->mode & AE_IFMT) == AE_IFDIR ? f->subdirs + 2 : f->nlinks);
    // The table's number is unsigned and the entry's is signed, so a huge value is held at the
    // maximum instead of turning negative.
    archive_entry_set_size(entry, static_cast<std::int64_t>(std::min<std::uint64_t>(f->size, INT64_MAX)));
    if (!f->hardlink.empty()) archive_entry_update_hardlink_utf8(entry, f->hardlink.c_str());
    archive_entry_set_ino64(entry, static_cast<std::int64_t>(f->ino64));
    if (f->has & HAS_DEV) archive_entry_set_dev(entry, static_cast<dev_t>(f->devno));
    if (f->has & HAS_DEVMAJOR) archive_entry_set_rdevmajor(entry, static_cast<dev_t>(f->devmajor));
    if (f->has & HAS_DEVMINOR) archive_entry_set_rdevminor(entry, static_cast<dev_t>(f->devminor));
    if (!f->fflags_text.empty()) archive_entry_copy_fflags_text(entry, f->fflags_text.c_str());

    // The entry's values are copied into the reader because the file object is released at the end
    // of this function, before its data is read.
    x.entry_init = true;
    x.entry_drained = false;
    x.entry_checked = false;
    x.entry_total = 0;
    x.entry_remaining = f->length;
    x.entry_size = f->size;
    x.entry_encoding = f->encoding;
    x.entry_a_sum = f->a_sum;
    x.entry_e_sum = f->e_sum;

    int r = read_xattrs(a, x, *f, entry);
    // A file without data may carry an offset that already lies behind the reader, and moving
    // there would fail for no reason.
    if (r == ARCHIVE_OK && f->length > 0) r = move_reading_point(a, x, f->offset);
    // Data that cannot be reached is not read from wherever the reader happens to be.
    if (r != ARCHIVE_OK) {
        x.entry_remaining = 0;
        x.entry_checked = true;
    }
    // Done with this file on success and failure alike, so a failed entry is not offered again and
    // the memory shrinks as the archive is read.
    x.files[x.next_file - 1].reset();
    return r;
}

// Hands out the next block of the entry. The size and both checksums can be judged only after the
// last block, so damage may be reported after data has already been given to the caller.
int xar_read_data(archive_read *a, const void **block, std::size_t *size, std::int64_t *offset) noexcept {
    xar_reader &x = reader_of(a);
    *block = nullptr;
    *size = 0;
    *offset = x.entry_total;
    if (x.end_of_file || x.entry_checked) return ARCHIVE_EOF;
    if (x.entry_remaining == 0 && x.entry_init) {
        x.entry_checked = true;
        return ARCHIVE_EOF;  // no data at all
    }
    if (x.entry_init) {
        x.entry_init = false;
        int r = decompression_init(a, x, x.entry_encoding);
        if (r == ARCHIVE_OK) r = checksum_init(a, x.a_sumwrk, x.entry_a_sum.alg);
        if (r == ARCHIVE_OK) r = checksum_init(a, x.e_sumwrk, x.entry_e_sum.alg);
        if (r != ARCHIVE_OK) {
            x.entry_remaining = 0;
            x.entry_checked = true;
            return r;
        }
    }
    for (;;) {
        // Checked at the top of the loop, so the call after the last block ends here without
        // touching the input.
        if (x.entry_remaining == 0 && x.entry_drained) {
            x.entry_checked = true;
            if (static_cast<std::uint64_t>(x.entry_total) != x.entry_size) {
                archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Decompressed size error");
                return ARCHIVE_FATAL;
            }
            const int r = checksum_final(a, x, x.entry_a_sum.val, x.entry_a_sum.len, x.entry_e_sum.val,
                                         x.entry_e_sum.len);
            return r == ARCHIVE_OK ? ARCHIVE_EOF : r;
        }
        std::size_t produced = 0;
        const void *out = nullptr;
        // Stored data is handed out directly from the read-ahead, while encoded data is decoded
        // into outbuff.
        const int r = rd_contents(a, x, &x.entry_remaining, reinterpret_cast<unsigned char *>(x.outbuff.get()),
                                  outbuff_size, &out, &produced, true, true);
        if (r != ARCHIVE_OK) {
            x.entry_checked = true;
            return r;
        }
        // Stored data needs one more, empty call to get here: the last block leaves 0 remaining
        // but has output, so the next round, which produces nothing, sets the flag.
        if (x.entry_remaining == 0 && (produced == 0 || x.stream_done)) x.entry_drained = true;
        if (produced > 0) {
            // More than announced is damage too; it is not handed out.
            if (static_cast<std::uint64_t>(x.entry_total) + produced > x.entry_size) {
                x.entry_checked = true;
                archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Decompressed size error");
                return ARCHIVE_FATAL;
            }
            *block = out;
            *size = produced;
            *offset = x.entry_total;
            x.entry_total += static_cast<std::int64_t>(produced);
            // Returns after one block. If a round made no output, the loop goes on, so the caller
            // does not see empty blocks.
            return ARCHIVE_OK;
        }
    }
}

int xar_read_data_skip(archive_read *a) noexcept {
    xar_reader &x = reader_of(a);
    if (x.end_of_file) return ARCHIVE_EOF;
    if (x.entry_remaining > 0 && !x.entry_checked) {
        // Only the unread part is skipped, so this also works after some of the data was read. The
        // sums are not checked for skipped data.
        const std::int64_t skipped = __archive_read_skip(a, static_cast<std::int64_t>(
                                                                std::min<std::uint64_t>(x.entry_remaining, INT64_MAX)));
        if (skipped < 0) return ARCHIVE_FATAL;
        x.offset += skipped;
    }
    x.entry_remaining = 0;
    x.entry_checked = true;
    return ARCHIVE_OK;
}

// Takes the state back from the slot, so it is freed when x goes out of scope. The zlib and bzip2
// decoders are ended here and not left to the destructor, which cannot report a failure; the lzma
// one is left to it.
int xar_cleanup(archive_read *a) noexcept {
    auto x = kestrum::take_slot_state<xar_reader>(a->format->data);
    int r = ARCHIVE_OK;
    if (x->stream_valid) {
        // Cleared first, because the destructor still runs afterwards and would end the stream a
        // second time.
        x->stream_valid = false;
        if (inflateEnd(&x->stream) != Z_OK) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up zlib decompressor");
            r = ARCHIVE_FATAL;
        }
    }
    if (x->bzstream_valid) {
        x->bzstream_valid = false;
        if (BZ2_bzDecompressEnd(&x->bzstream) != BZ_OK) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up bzip2 decompressor");
            r = ARCHIVE_FATAL;
        }
    }
    return r;
}

}  // namespace

int archive_read_support_format_xar(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_format_xar");
    auto *a = reinterpret_cast<archive_read *>(_a);
    auto x = kestrum::make_nothrow<xar_reader>();
    if (!x) {
        archive_set_error(_a, ENOMEM, "Can't allocate xar data");
        return ARCHIVE_FATAL;
    }
    // The state moves into the registration, and the slot functions then reach it through
    // reader_of.
    return kestrum::register_format_reader(a, std::move(x),
                                           {.name = "xar",
                                            .bid = xar_bid,
                                            .read_header = xar_read_header,
                                            .read_data = xar_read_data,
                                            .read_data_skip = xar_read_data_skip,
                                            .cleanup = xar_cleanup});
}
