// Reader for zip archives in one forward pass over the local file headers: stored and deflated
// members, sizes and checksums in data descriptors after the data (streamed archives), a leading
// executable (self-extracting archives), the single-segment split marker, and the Zip64, extended
// timestamp and Unix owner extra fields.
//
// A local header carries no file type or permissions: writers keep those in the central directory
// at the end.  When the archive is a regular file read without decompression, the directory is
// read beside the stream, one record per member in step with the local headers, so members get
// their own modes and symbolic links come back as links.  Otherwise files get 0644 and
// directories 0755, less the umask.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "archive.h"
#include "archive_entry.h"
#include "archive_field.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"
#include "archive_zip_layout.h"
#include "kestrum_support.h"

namespace {

using kestrum::bytes_in;
using kestrum::le16;
using kestrum::le32;
using kestrum::le64;
using namespace kestrum::zip_layout;

constexpr std::size_t uncompressed_buffer_size = 32 * 1024;
// A link target is a path; anything longer than this is no target a system could use.
constexpr std::size_t max_link_target = 16 * 1024;
// Executables before the archive are searched this far by the bid.
constexpr std::size_t sfx_search_limit = 124000;

constexpr std::array<const char *, 9> method_names = {
    "uncompressed", "shrinking", "reduced-1", "reduced-2", "reduced-3",
    "reduced-4",    "imploded",  "reserved",  "deflation",
};

const char *method_name(int method) noexcept {
    return method >= 0 && static_cast<std::size_t>(method) < method_names.size() ? method_names[method] : "??";
}

struct z_owner {
    z_stream stream{};
    bool valid = false;
    ~z_owner() {
        if (valid) inflateEnd(&stream);
    }
};

// The longest central record: the fixed part, then a name, an extra field and a comment of at
// most 65535 bytes each.  The window holds at least one whole record.
constexpr std::size_t directory_window = 256 * 1024;
static_assert(directory_window >= cdfh_size + 3 * 65535);

// Where the central directory's records lie in the archive file, when it can be read at all, and
// a window of it read ahead, so that a member costs no system call of its own.
struct directory_cursor {
    int fd = -1;  // -1: no directory to consult
    std::int64_t next = 0;
    std::int64_t end = 0;
    kestrum::malloc_buffer window;
    std::int64_t window_start = 0;
    std::size_t window_length = 0;
};

// `length` bytes of the directory from `offset` (which lie before its end), or null when they
// cannot be read.
const unsigned char *directory_bytes(directory_cursor &d, std::int64_t offset, std::size_t length) noexcept {
    if (offset < d.window_start || offset + static_cast<std::int64_t>(length) >
                                       d.window_start + static_cast<std::int64_t>(d.window_length)) {
        if (!d.window) d.window = kestrum::make_malloc_buffer(directory_window);
        if (!d.window) return nullptr;
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(directory_window, d.end - offset));
        if (want < length || ::pread(d.fd, d.window.get(), want, offset) != static_cast<ssize_t>(want))
            return nullptr;
        d.window_start = offset;
        d.window_length = want;
    }
    return reinterpret_cast<const unsigned char *>(d.window.get()) + (offset - d.window_start);
}

struct zip_reader {
    // The member being read.
    int version = 0, system = 0, flags = 0, method = 0;
    const char *method_name = "??";
    std::int64_t mtime = 0, atime = 0, ctime = 0;
    bool atime_set = false, ctime_set = false;
    mode_t mode = 0;
    std::int64_t uid = 0, gid = 0;
    std::uint32_t crc32 = 0;
    std::int64_t compressed_size = 0, uncompressed_size = 0;
    bool zip64 = false;  // sizes in the descriptor are 8 bytes wide

    std::int64_t entry_bytes_remaining = 0;
    std::int64_t entry_offset = 0;
    std::int64_t entry_compressed_bytes_read = 0;
    std::int64_t entry_uncompressed_bytes_read = 0;
    std::uint32_t entry_crc32 = 0;
    bool end_of_entry = false;
    bool decompress_init = false;
    // The data has ended but its descriptor and checks wait for the next call: the last block
    // may lie in read-ahead, which reading the descriptor could move.
    bool checks_due = false;

    kestrum::malloc_buffer uncompressed_buffer;
    z_owner inflater;

    kestrum::owned_string pathname;
    kestrum::owned_string link_target;
    char format_name[64] = {};

    mode_t umask = 022;
    bool directory_checked = false;
    directory_cursor directory;
};

zip_reader *state_of(archive_read *a) noexcept { return static_cast<zip_reader *>(a->format->data); }

bytes_in view(const void *p, std::size_t n) noexcept { return {static_cast<const unsigned char *>(p), n}; }

bool is_signature(bytes_in p, unsigned char third, unsigned char fourth) noexcept {
    return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

int truncated_header(archive_read *a) noexcept {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file header");
    return ARCHIVE_FATAL;
}

// ---- times ----

std::int64_t zip_time(std::uint16_t dos_time, std::uint16_t dos_date) noexcept {
    struct tm ts {};
    ts.tm_year = ((dos_date >> 9) & 0x7f) + 80;
    ts.tm_mon = ((dos_date >> 5) & 0x0f) - 1;
    ts.tm_mday = dos_date & 0x1f;
    ts.tm_hour = (dos_time >> 11) & 0x1f;
    ts.tm_min = (dos_time >> 5) & 0x3f;
    ts.tm_sec = (dos_time << 1) & 0x3e;
    ts.tm_isdst = -1;  // the system decides whether daylight saving applied
    return static_cast<std::int64_t>(std::mktime(&ts));
}

// ---- extra fields ----

// Zip64 sizes replace, in order, only the header fields that hold all ones.
void zip64_sizes(zip_reader *zip, bytes_in data) noexcept {
    std::size_t at = 0;
    for (std::int64_t *size : {&zip->uncompressed_size, &zip->compressed_size}) {
        if (*size != 0xffffffffLL) continue;
        if (data.size() < at + 8) return;
        *size = static_cast<std::int64_t>(le64(data, {at, 8}) & 0x7fffffffffffffffULL);
        at += 8;
    }
    zip->zip64 = true;
}

void extended_timestamp(zip_reader *zip, bytes_in data) noexcept {
    if (data.empty()) return;
    const unsigned flags = data[0];
    std::size_t at = 1;
    const auto take = [&](unsigned bit, std::int64_t &t, bool *set) {
        if ((flags & bit) == 0) return;
        if (data.size() < at + 4) return;
        // Unix times are signed 32-bit values here.
        t = static_cast<std::int32_t>(le32(data, {at, 4}));
        if (set != nullptr) *set = true;
        at += 4;
    };
    take(1, zip->mtime, nullptr);
    take(2, zip->atime, &zip->atime_set);
    take(4, zip->ctime, &zip->ctime_set);
}

// The newer Unix owner field: a version, then each id as a length and that many bytes.
void unix_owner_sized(zip_reader *zip, bytes_in data) noexcept {
    if (data.size() < 2 || data[0] != 1) return;
    std::size_t at = 1;
    for (std::int64_t *id : {&zip->uid, &zip->gid}) {
        if (data.size() < at + 1) return;
        const std::size_t width = data[at++];
        if (data.size() < at + width || width > 8) return;
        std::uint64_t v = 0;
        for (std::size_t i = width; i-- > 0;) v = (v << 8) | data[at + i];
        *id = static_cast<std::int64_t>(v & 0x7fffffffffffffffULL);
        at += width;
    }
}

void process_extra(zip_reader *zip, bytes_in extra) noexcept {
    while (extra.size() >= extra_block_header) {
        const std::uint16_t id = le16(extra, x_id);
        const std::size_t size = le16(extra, x_size);
        if (extra_block_header + size > extra.size()) return;  // runs past the field: stop here
        const bytes_in data = extra.subspan(extra_block_header, size);
        switch (id) {
        case extra_zip64: zip64_sizes(zip, data); break;
        case extra_timestamp: extended_timestamp(zip, data); break;
        case extra_unix_owner:
            if (data.size() >= 2) zip->uid = le16(data, {0, 2});
            if (data.size() >= 4) zip->gid = le16(data, {2, 2});
            break;
        case extra_unix_owner_sized: unix_owner_sized(zip, data); break;
        default: break;
        }
        extra = extra.subspan(extra_block_header + size);
    }
}

// ---- the central directory beside the stream ----

// Finds the end record of an archive that is a regular file read straight from its descriptor.
directory_cursor find_directory(archive_read *a) noexcept {
    directory_cursor none{};
    if (a->random_access_fd < 0 || a->filter == nullptr || a->filter->bidder != nullptr) return none;
    const int fd = a->random_access_fd;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(eocd_size)) return none;
    // The end record is followed by a comment of at most 65535 bytes.
    const std::int64_t size = st.st_size;
    const std::int64_t tail = std::min<std::int64_t>(size, eocd_size + 65535);
    auto buffer = kestrum::make_malloc_buffer(static_cast<std::size_t>(tail));
    if (!buffer) return none;
    const std::int64_t start = size - tail;
    if (::pread(fd, buffer.get(), static_cast<std::size_t>(tail), start) != static_cast<ssize_t>(tail)) return none;
    const bytes_in bytes(reinterpret_cast<const unsigned char *>(buffer.get()), static_cast<std::size_t>(tail));
    for (std::size_t i = bytes.size() - eocd_size + 1; i-- > 0;) {
        const bytes_in rec = bytes.subspan(i, eocd_size);
        if (!is_signature(rec, 5, 6)) continue;
        const std::int64_t at = start + static_cast<std::int64_t>(i);
        const std::int64_t dir_size = le32(rec, eocd_dir_size);
        if (le16(rec, eocd_comment_length) + eocd_size + i > bytes.size() || dir_size > at) continue;
        // Counted back from the end record, so an executable in front changes nothing.
        directory_cursor found;
        found.fd = fd;
        found.next = at - dir_size;
        found.end = at;
        return found;
    }
    return none;
}

// What the central directory says of one member beyond its local header.
struct directory_record {
    mode_t mode = 0;                  // type and permissions; 0 when not given
    std::int64_t size = -1;           // uncompressed size; -1 when not known
    std::int64_t compressed = -1;     // compressed size; -1 when not known
};

// The central directory's record for the member whose local name is `name`.  The records are
// taken in order; once one disagrees with the local headers the directory is no guide and is
// left alone.
directory_record directory_entry(zip_reader *zip, std::string_view name) noexcept {
    directory_cursor &d = zip->directory;
    if (d.fd < 0) return {};
    const auto give_up = [&d] {
        d.fd = -1;
        d.window.reset();
        return directory_record{};
    };
    if (d.next + static_cast<std::int64_t>(cdfh_size) > d.end) return give_up();
    const unsigned char *fixed = directory_bytes(d, d.next, cdfh_size);
    if (fixed == nullptr) return give_up();
    const std::span<const unsigned char, cdfh_size> rec(fixed, cdfh_size);
    if (!is_signature(rec, 1, 2)) return give_up();
    const std::size_t name_length = le16(rec, c_name_length);
    const std::size_t length = cdfh_size + name_length + le16(rec, c_extra_length) + le16(rec, c_comment_length);
    if (name_length != name.size() || d.next + static_cast<std::int64_t>(length) > d.end) return give_up();
    const unsigned char *whole = directory_bytes(d, d.next, length);
    if (whole == nullptr || std::string_view(reinterpret_cast<const char *>(whole) + cdfh_size, name_length) != name)
        return give_up();
    const std::span<const unsigned char, cdfh_size> record(whole, cdfh_size);
    d.next += static_cast<std::int64_t>(length);

    directory_record found;
    const std::uint32_t size = le32(record, c_uncompressed_size);
    if (size != 0xffffffffU) found.size = size;  // a Zip64 size is left to the member itself
    const std::uint32_t compressed = le32(record, c_compressed_size);
    if (compressed != 0xffffffffU) found.compressed = compressed;
    const std::uint32_t attributes = le32(record, c_external_attributes);
    const unsigned host = le16(record, c_version_made_by) >> 8;
    if (host == host_unix && (attributes >> 16) != 0) {
        const auto unix_mode = static_cast<mode_t>(attributes >> 16);
        switch (unix_mode & AE_IFMT) {
        case AE_IFREG:
        case AE_IFDIR:
        case AE_IFLNK: found.mode = unix_mode & (AE_IFMT | 07777); break;
        default: found.mode = AE_IFREG | (unix_mode & 07777); break;  // no devices from a zip
        }
    } else if (attributes & dos_directory) {
        found.mode = AE_IFDIR | (0755 & ~zip->umask);
    }
    return found;
}

// ---- member data ----

int zip_read_data_none(archive_read *a, zip_reader *zip, const void **buff, std::size_t *size,
                       std::int64_t *offset) noexcept {
    if (zip->entry_bytes_remaining == 0) {
        *buff = nullptr;
        *size = 0;
        *offset = zip->entry_offset;
        zip->end_of_entry = true;
        return ARCHIVE_OK;
    }
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr || avail <= 0) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
        return ARCHIVE_FATAL;
    }
    const std::int64_t n = std::min<std::int64_t>(avail, zip->entry_bytes_remaining);
    *buff = p;
    *size = static_cast<std::size_t>(n);
    *offset = zip->entry_offset;
    zip->entry_offset += n;
    zip->entry_bytes_remaining -= n;
    zip->entry_compressed_bytes_read += n;
    zip->entry_uncompressed_bytes_read += n;
    __archive_read_consume(a, n);
    if (zip->entry_bytes_remaining == 0) zip->end_of_entry = true;
    return ARCHIVE_OK;
}

int zip_read_data_deflate(archive_read *a, zip_reader *zip, const void **buff, std::size_t *size,
                          std::int64_t *offset) noexcept {
    if (!zip->uncompressed_buffer) {
        zip->uncompressed_buffer = kestrum::make_malloc_buffer(uncompressed_buffer_size);
        if (!zip->uncompressed_buffer) {
            archive_set_error(&a->archive, ENOMEM, "No memory for ZIP decompression");
            return ARCHIVE_FATAL;
        }
    }
    z_stream &stream = zip->inflater.stream;
    if (!zip->decompress_init) {
        const int r = zip->inflater.valid ? inflateReset(&stream) : inflateInit2(&stream, -15);
        if (r != Z_OK) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Can't initialize ZIP decompression.");
            return ARCHIVE_FATAL;
        }
        zip->inflater.valid = true;
        zip->decompress_init = true;
    }
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr || avail <= 0) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file body");
        return ARCHIVE_FATAL;
    }
    // Sizes in the header may be zero (a descriptor follows): the stream's own end tells.
    const std::size_t offered = static_cast<std::size_t>(std::min<ssize_t>(avail, 1 << 30));
    stream.next_in = static_cast<Bytef *>(const_cast<void *>(p));
    stream.avail_in = static_cast<uInt>(offered);
    stream.next_out = reinterpret_cast<Bytef *>(zip->uncompressed_buffer.get());
    stream.avail_out = static_cast<uInt>(uncompressed_buffer_size);
    const int r = inflate(&stream, Z_NO_FLUSH);
    switch (r) {
    case Z_OK: break;
    case Z_STREAM_END: zip->end_of_entry = true; break;
    case Z_MEM_ERROR: archive_set_error(&a->archive, ENOMEM, "Out of memory for ZIP decompression"); return ARCHIVE_FATAL;
    default: archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "ZIP decompression failed (%d)", r); return ARCHIVE_FATAL;
    }
    const std::size_t used = offered - stream.avail_in;
    const std::size_t made = uncompressed_buffer_size - stream.avail_out;
    if (used == 0 && made == 0 && !zip->end_of_entry) {
        // Every byte there was went in and nothing came out: the stream stops short.
        ssize_t more = 0;
        if (__archive_read_ahead(a, offered + 1, &more) == nullptr) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file body");
            return ARCHIVE_FATAL;
        }
    }
    __archive_read_consume(a, static_cast<std::int64_t>(used));
    zip->entry_bytes_remaining -= static_cast<std::int64_t>(used);
    zip->entry_compressed_bytes_read += static_cast<std::int64_t>(used);
    zip->entry_uncompressed_bytes_read += static_cast<std::int64_t>(made);
    *buff = zip->uncompressed_buffer.get();
    *size = made;
    *offset = zip->entry_offset;
    zip->entry_offset += static_cast<std::int64_t>(made);
    return ARCHIVE_OK;
}

// At the member's end: the descriptor (when one follows) and the checks of sizes and checksum.
int finish_member(archive_read *a, zip_reader *zip) noexcept {
    if (zip->flags & flag_length_at_end) {
        // The signature is optional; sizes are 8 bytes wide after a Zip64 header.
        const std::size_t sizes = zip->zip64 ? 16 : 8;
        ssize_t avail = 0;
        const void *p = __archive_read_ahead(a, 4 + 4 + sizes, &avail);
        if (p == nullptr) p = __archive_read_ahead(a, 4 + sizes, &avail);
        if (p == nullptr) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP end-of-file record");
            return ARCHIVE_FATAL;
        }
        bytes_in d = view(p, static_cast<std::size_t>(avail));
        std::size_t at = 0;
        if (d.size() >= 4 + 4 + sizes && is_signature(d, 7, 8) && le32(d, {0, 4}) != zip->entry_crc32) at = 4;
        zip->crc32 = le32(d, {at, 4});
        if (zip->zip64) {
            zip->compressed_size = static_cast<std::int64_t>(le64(d, {at + 4, 8}) & 0x7fffffffffffffffULL);
            zip->uncompressed_size = static_cast<std::int64_t>(le64(d, {at + 12, 8}) & 0x7fffffffffffffffULL);
        } else {
            zip->compressed_size = le32(d, {at + 4, 4});
            zip->uncompressed_size = le32(d, {at + 8, 4});
        }
        __archive_read_consume(a, static_cast<std::int64_t>(at + 4 + sizes));
    }
    int r = ARCHIVE_OK;
    if (zip->compressed_size != zip->entry_compressed_bytes_read) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "ZIP compressed data is wrong size");
        r = ARCHIVE_WARN;
    }
    if ((zip->uncompressed_size & 0xffffffff) != (zip->entry_uncompressed_bytes_read & 0xffffffff)) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "ZIP uncompressed data is wrong size");
        r = ARCHIVE_WARN;
    }
    if (zip->crc32 != zip->entry_crc32) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "ZIP bad CRC: 0x%lx should be 0x%lx",
                          static_cast<unsigned long>(zip->entry_crc32), static_cast<unsigned long>(zip->crc32));
        r = ARCHIVE_WARN;
    }
    return r;
}

// The call after the last block: the descriptor and the checks, then ARCHIVE_EOF (or what the
// checks found, once).
int end_of_member(archive_read *a, zip_reader *zip, const void **buff, std::size_t *size,
                  std::int64_t *offset) noexcept {
    *buff = nullptr;
    *size = 0;
    *offset = zip->entry_uncompressed_bytes_read;
    if (!std::exchange(zip->checks_due, false)) return ARCHIVE_EOF;
    const int r = finish_member(a, zip);
    return r == ARCHIVE_OK ? ARCHIVE_EOF : r;
}

// One block of the member's data; the end-of-member checks wait for the next call, once the
// block that reached the end has been used.
int read_member_block(archive_read *a, zip_reader *zip, const void **buff, std::size_t *size,
                      std::int64_t *offset) noexcept {
    if (zip->end_of_entry) return end_of_member(a, zip, buff, size, offset);
    int r;
    if (zip->flags & flag_encrypted) {
        *buff = nullptr;
        *size = 0;
        *offset = 0;
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Encrypted ZIP member is not supported");
        return (zip->flags & flag_length_at_end) ? ARCHIVE_FATAL : ARCHIVE_WARN;
    }
    switch (zip->method) {
    case method_stored: r = zip_read_data_none(a, zip, buff, size, offset); break;
    case method_deflated: r = zip_read_data_deflate(a, zip, buff, size, offset); break;
    default:
        *buff = nullptr;
        *size = 0;
        *offset = 0;
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Unsupported ZIP compression method (%s)",
                          zip->method_name);
        // Without sizes in the header the member could only be passed by decoding it.
        return (zip->flags & flag_length_at_end) ? ARCHIVE_FATAL : ARCHIVE_WARN;
    }
    if (r != ARCHIVE_OK) return r;
    if (*size > 0)
        zip->entry_crc32 = static_cast<std::uint32_t>(
            ::crc32(zip->entry_crc32, static_cast<const Bytef *>(*buff), static_cast<uInt>(*size)));
    if (zip->end_of_entry) {
        zip->checks_due = true;
        if (*size == 0) return end_of_member(a, zip, buff, size, offset);
    }
    return ARCHIVE_OK;
}

// Reads a member's whole data (a link target) into `out`; ARCHIVE_OK, a warning from the checks,
// or the failure.
int read_member_text(archive_read *a, zip_reader *zip, archive_string *out) noexcept {
    archive_string_truncate(out);
    int warned = ARCHIVE_OK;
    for (;;) {
        const void *buff = nullptr;
        std::size_t size = 0;
        std::int64_t offset = 0;
        const int r = read_member_block(a, zip, &buff, &size, &offset);
        if (r == ARCHIVE_EOF) return warned;
        if (r < ARCHIVE_WARN) return r;
        // Undecodable data (method, encryption) stays where it is: the member is no link then.
        if (r == ARCHIVE_WARN && !zip->end_of_entry) return r;
        if (r == ARCHIVE_WARN) warned = r;
        if (out->length + size > max_link_target) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "ZIP symbolic link target is too long");
            return ARCHIVE_FAILED;
        }
        if (size > 0) __archive_string_append(out, static_cast<const char *>(buff), size);
    }
}

// Passing over a member checks nothing the caller would be told of: the read core skips on its
// way to the next header, where a warning would stand for that header.  Only a member that cannot
// be passed fails.
int skip_member(archive_read *a, zip_reader *zip) noexcept {
    if (zip->end_of_entry || (zip->flags & flag_length_at_end)) {
        for (;;) {
            const void *buff = nullptr;
            std::size_t size = 0;
            std::int64_t offset = 0;
            const int r = read_member_block(a, zip, &buff, &size, &offset);
            if (r == ARCHIVE_FATAL) return r;
            if (r != ARCHIVE_OK && zip->end_of_entry && !zip->checks_due) return ARCHIVE_OK;
        }
    }
    if (zip->entry_bytes_remaining > 0 && __archive_read_skip(a, zip->entry_bytes_remaining) < 0)
        return ARCHIVE_FATAL;
    zip->entry_bytes_remaining = 0;
    zip->end_of_entry = true;
    return ARCHIVE_OK;
}

// ---- headers ----

int skip_sfx(archive_read *a) noexcept {
    for (;;) {
        ssize_t avail = 0;
        const void *h = __archive_read_ahead(a, 4, &avail);
        if (h == nullptr || avail < 4) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file header");
            return ARCHIVE_FATAL;
        }
        const bytes_in p = view(h, static_cast<std::size_t>(avail));
        std::size_t at = 0;
        while (at + 4 <= p.size()) {
            switch (p[at + 3]) {
            case 4:
                if (is_signature(p.subspan(at), 3, 4)) {
                    __archive_read_consume(a, static_cast<std::int64_t>(at));
                    return ARCHIVE_OK;
                }
                at += 4;
                break;
            case 3: at += 1; break;
            case 'K': at += 2; break;
            case 'P': at += 3; break;
            default: at += 4; break;
            }
        }
        __archive_read_consume(a, static_cast<std::int64_t>(at));
    }
}

int zip_read_file_header(archive_read *a, zip_reader *zip, archive_entry *entry) noexcept {
    ssize_t avail = 0;
    const void *h = __archive_read_ahead(a, lfh_size, &avail);
    if (h == nullptr) return truncated_header(a);
    const bytes_in p = view(h, lfh_size);
    zip->version = p[l_version.offset];
    zip->system = p[l_system.offset];
    zip->flags = le16(p, l_flags);
    zip->method = le16(p, l_method);
    zip->method_name = method_name(zip->method);
    zip->mtime = zip_time(le16(p, l_time), le16(p, l_date));
    zip->atime = zip->ctime = 0;
    zip->atime_set = zip->ctime_set = false;
    zip->uid = zip->gid = 0;
    zip->zip64 = false;
    zip->crc32 = le32(p, l_crc32);
    zip->compressed_size = le32(p, l_compressed_size);
    zip->uncompressed_size = le32(p, l_uncompressed_size);
    const std::size_t name_length = le16(p, l_name_length);
    const std::size_t extra_length = le16(p, l_extra_length);
    __archive_read_consume(a, lfh_size);

    h = __archive_read_ahead(a, name_length, &avail);
    if (h == nullptr) return truncated_header(a);
    const auto *name_bytes = static_cast<const char *>(h);
    const std::string_view stored_name(name_bytes, name_length);
    const std::string_view name = stored_name.substr(0, stored_name.find('\0'));
    archive_strncpy(&zip->pathname, name.data(), name.size());
    const bool slash = !name.empty() && name.back() == '/';
    const directory_record recorded = directory_entry(zip, stored_name);
    __archive_read_consume(a, static_cast<std::int64_t>(name_length));

    h = __archive_read_ahead(a, extra_length, &avail);
    if (h == nullptr) return truncated_header(a);
    process_extra(zip, view(h, extra_length));
    __archive_read_consume(a, static_cast<std::int64_t>(extra_length));

    if (recorded.mode != 0) zip->mode = recorded.mode;
    else if (slash) zip->mode = AE_IFDIR | (0755 & ~zip->umask);
    else zip->mode = AE_IFREG | (0644 & ~zip->umask);
    // A name ending in "/" is a directory whatever the attributes say.
    if (slash && (zip->mode & AE_IFMT) != AE_IFDIR) zip->mode = AE_IFDIR | (zip->mode & 07777);

    archive_entry_copy_pathname(entry, archive_string_text(&zip->pathname));
    archive_entry_set_mode(entry, zip->mode);
    archive_entry_set_uid(entry, static_cast<uid_t>(zip->uid));
    archive_entry_set_gid(entry, static_cast<gid_t>(zip->gid));
    archive_entry_set_mtime(entry, static_cast<time_t>(zip->mtime), 0);
    if (zip->ctime_set) archive_entry_set_ctime(entry, static_cast<time_t>(zip->ctime), 0);
    if (zip->atime_set) archive_entry_set_atime(entry, static_cast<time_t>(zip->atime), 0);
    // With a descriptor to follow, a size in the header is what the writer knew beforehand: zero
    // may only mean it knew nothing.
    if ((zip->flags & flag_length_at_end) == 0) archive_entry_set_size(entry, zip->uncompressed_size);
    else if (recorded.size >= 0) archive_entry_set_size(entry, recorded.size);
    else if (zip->uncompressed_size > 0 && zip->uncompressed_size != 0xffffffffLL)
        archive_entry_set_size(entry, zip->uncompressed_size);

    zip->entry_bytes_remaining = zip->compressed_size;
    // Stored data followed by a descriptor ends where only the directory says.
    if ((zip->flags & flag_length_at_end) && zip->method == method_stored && zip->compressed_size == 0 &&
        recorded.compressed > 0)
        zip->entry_bytes_remaining = recorded.compressed;
    zip->entry_offset = 0;
    if ((zip->flags & flag_length_at_end) == 0 && zip->compressed_size < 1) zip->end_of_entry = true;

    std::snprintf(zip->format_name, sizeof zip->format_name, "ZIP %d.%d (%s)", zip->version / 10,
                  zip->version % 10, zip->method_name);
    a->archive.format_name = zip->format_name;

    if ((zip->mode & AE_IFMT) == AE_IFLNK) {
        // The target is the member's data.
        const int r = read_member_text(a, zip, &zip->link_target);
        if (r == ARCHIVE_FATAL) return r;
        if (r == ARCHIVE_WARN && !zip->end_of_entry) {
            // Data this reader cannot decode: a file whose reads say why.
            zip->mode = AE_IFREG | (zip->mode & 07777);
            archive_entry_set_mode(entry, zip->mode);
            return ARCHIVE_OK;
        }
        if (r == ARCHIVE_FAILED) {
            (void)skip_member(a, zip);
            zip->mode = AE_IFREG | (zip->mode & 07777);
            archive_entry_set_mode(entry, zip->mode);
            archive_entry_set_size(entry, 0);
            return r;
        }
        zip->end_of_entry = true;
        archive_entry_copy_symlink(entry, archive_string_text(&zip->link_target));
        archive_entry_set_size(entry, 0);
        return r;
    }
    if ((zip->mode & AE_IFMT) != AE_IFREG) archive_entry_set_size(entry, 0);
    return ARCHIVE_OK;
}

// ---- registered operations ----

int archive_read_format_zip_bid(archive_read *a) noexcept {
    ssize_t avail = 0;
    const void *h = __archive_read_ahead(a, 4, &avail);
    if (h == nullptr) return -1;
    const bytes_in p = view(h, 4);
    if (p[0] == 'P' && p[1] == 'K') {
        if ((p[2] == 1 && p[3] == 2) || (p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6) ||
            (p[2] == 7 && p[3] == 8) || (p[2] == '0' && p[3] == '0'))
            return 30;
    }
    if (p[0] == 'M' && p[1] == 'Z') {
        // A self-extracting archive: look for a deflated local header after the executable.
        for (std::size_t offset = 0; offset < sfx_search_limit;) {
            const void *more = __archive_read_ahead(a, offset + 4096, &avail);
            if (more == nullptr) return 0;
            const bytes_in b = view(more, static_cast<std::size_t>(avail));
            for (; offset + 10 <= b.size() && offset < sfx_search_limit; ++offset)
                if (is_signature(b.subspan(offset), 3, 4) && b[offset + 8] == 8 && b[offset + 9] == 0) return 30;
        }
    }
    return 0;
}

int archive_read_format_zip_read_header(archive_read *a, archive_entry *entry) noexcept {
    zip_reader *zip = state_of(a);
    a->archive.format_code = ARCHIVE_FORMAT_ZIP;
    if (a->archive.format_name == nullptr) a->archive.format_name = "ZIP";
    if (!zip->directory_checked) {
        zip->directory_checked = true;
        zip->directory = find_directory(a);
    }
    zip->end_of_entry = false;
    zip->decompress_init = false;
    zip->checks_due = false;
    zip->entry_compressed_bytes_read = 0;
    zip->entry_uncompressed_bytes_read = 0;
    zip->entry_crc32 = static_cast<std::uint32_t>(::crc32(0, Z_NULL, 0));

    ssize_t avail = 0;
    const void *h = __archive_read_ahead(a, 4, &avail);
    if (h == nullptr) return truncated_header(a);
    bytes_in p = view(h, 4);
    if (p[0] == 'M' && p[1] == 'Z') {
        const int r = skip_sfx(a);
        if (r != ARCHIVE_OK) return r;
        h = __archive_read_ahead(a, 4, &avail);
        if (h == nullptr) return truncated_header(a);
        p = view(h, 4);
    }
    if (is_signature(p, '0', '0')) {
        __archive_read_consume(a, 4);
        h = __archive_read_ahead(a, 4, &avail);
        if (h == nullptr) return truncated_header(a);
        p = view(h, 4);
    }
    if (p[0] != 'P' || p[1] != 'K') {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Bad ZIP file");
        return ARCHIVE_FATAL;
    }
    if (is_signature(p, 1, 2) || is_signature(p, 5, 6)) return ARCHIVE_EOF;
    if (is_signature(p, 3, 4)) return zip_read_file_header(a, zip, entry);
    if (is_signature(p, 7, 8)) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Bad ZIP file: Unexpected end-of-entry record");
        return ARCHIVE_FATAL;
    }
    archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Damaged ZIP file or unsupported format variant (%d,%d)",
                      p[2], p[3]);
    return ARCHIVE_FATAL;
}

int archive_read_format_zip_read_data(archive_read *a, const void **buff, std::size_t *size,
                                      std::int64_t *offset) noexcept {
    zip_reader *zip = state_of(a);
    if ((zip->mode & AE_IFMT) == AE_IFREG) return read_member_block(a, zip, buff, size, offset);
    // Directories hand out nothing; whatever data they carry is passed over.
    const int r = skip_member(a, zip);
    *buff = nullptr;
    *size = 0;
    *offset = 0;
    return r == ARCHIVE_OK ? ARCHIVE_EOF : r;
}

int archive_read_format_zip_read_data_skip(archive_read *a) noexcept { return skip_member(a, state_of(a)); }

int archive_read_format_zip_cleanup(archive_read *a) noexcept {
    kestrum::take_slot_state<zip_reader>(a->format->data);
    return ARCHIVE_OK;
}

}  // namespace

int archive_read_support_format_zip(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_format_zip");
    auto *a = reinterpret_cast<archive_read *>(_a);
    auto zip = kestrum::make_nothrow<zip_reader>();
    if (!zip) {
        archive_set_error(_a, ENOMEM, "Can't allocate zip data");
        return ARCHIVE_FATAL;
    }
    // Members that carry no permissions get the defaults a new file would get here.
    zip->umask = ::umask(022);
    ::umask(zip->umask);
    return kestrum::register_format_reader(a, std::move(zip),
                                           {.name = "zip",
                                            .bid = archive_read_format_zip_bid,
                                            .read_header = archive_read_format_zip_read_header,
                                            .read_data = archive_read_format_zip_read_data,
                                            .read_data_skip = archive_read_format_zip_read_data_skip,
                                            .cleanup = archive_read_format_zip_cleanup});
}
