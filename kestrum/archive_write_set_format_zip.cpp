// Zip writer: one forward pass, never seeking back.  Each regular file or directory gets a local
// header announcing a data descriptor, its data stored or deflated, and the descriptor with the
// checksum and compressed size that only the data could tell; the central directory and its end
// record close the archive.
//
// With more than one thread, members' data go through a ring of blocks deflated on workers
// (archive_deflate_blocks.h), small members sharing a block and a member larger than a block
// cut into primed blocks, and each member is written out, header first, in archive order once
// its blocks are done.  A member that fits in one block comes out as the single-threaded writer
// makes it.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>

#include "archive.h"
#include "archive_entry.h"
#include "archive_deflate_blocks.h"
#include "archive_field.h"
#include "archive_private.h"
#include "archive_write_private.h"
#include "archive_zip_layout.h"
#include "kestrum_support.h"

namespace {

using kestrum::field;
using kestrum::store_le16;
using kestrum::store_le32;
using namespace kestrum::zip_layout;

constexpr std::size_t compression_buffer_size = 64 * 1024;
constexpr std::uint16_t version_needed = 20;     // 2.0: deflate, directories
constexpr std::uint16_t version_made_by = 0x0314;  // Unix, 2.0
static_assert(version_made_by >> 8 == host_unix);

// The local extra field: all three times, then the owner's ids.
constexpr std::size_t local_extra_size = 25;
constexpr field lx_time_id{0, 2}, lx_time_size{2, 2}, lx_time_flags{4, 1}, lx_mtime{5, 4}, lx_atime{9, 4},
    lx_ctime{13, 4}, lx_owner_id{17, 2}, lx_owner_size{19, 2}, lx_uid{21, 2}, lx_gid{23, 2};
static_assert(lx_time_flags.end() == lx_mtime.offset && lx_ctime.end() == lx_owner_id.offset &&
              lx_gid.end() == local_extra_size);

// The central extra field: the modification time only, and an empty owner block.
constexpr std::size_t central_extra_size = 13;
constexpr field cx_time_id{0, 2}, cx_time_size{2, 2}, cx_time_flags{4, 1}, cx_mtime{5, 4}, cx_owner_id{9, 2},
    cx_owner_size{11, 2};
static_assert(cx_owner_size.end() == central_extra_size);

struct deflate_owner {
    z_stream stream{};
    bool valid = false;
    void end() noexcept {
        if (valid) deflateEnd(&stream);
        valid = false;
    }
    ~deflate_owner() { end(); }
};

struct member_record {
    std::unique_ptr<member_record> next;
    kestrum::entry_ptr entry;
    std::int64_t offset = 0;  // of its local header
    std::uint32_t crc32 = 0;
    std::int64_t compressed_size = 0;
    int method = method_deflated;
};

struct zip_writer {
    std::array<unsigned char, descriptor_size> descriptor{};
    std::unique_ptr<member_record> head;
    member_record *tail = nullptr;
    std::int64_t written = 0;
    std::int64_t remaining = 0;  // data bytes the current member still takes
    bool in_member = false;      // a header was taken and its member is not finished
    int method = method_deflated;
    int threads = 1;
    deflate_owner deflater;  // one thread: kept from member to member, reset for each
    kestrum::byte_buffer buffer;
    std::unique_ptr<kestrum::deflate_block_ring> ring;  // more threads

    ~zip_writer() {
        // One by one: a chain of owners would free itself recursively, as deep as it is long.
        while (head) head = std::move(head->next);
    }
};

zip_writer *state_of(archive_write *a) noexcept { return kestrum::format_state_of<zip_writer>(a); }

// The earliest and latest moments the 7-bit year from 1980 can hold.
constexpr std::uint32_t dos_time_min = (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
constexpr std::uint32_t dos_time_max = (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;

std::uint32_t dos_time(std::time_t t) noexcept {
    struct tm ts {};
    if (localtime_r(&t, &ts) == nullptr) return dos_time_min;
    // Beyond the range a time would wrap into another century: the nearest end stands for it.
    if (ts.tm_year < 80) return dos_time_min;
    if (ts.tm_year > 80 + 127) return dos_time_max;
    std::uint32_t v = static_cast<std::uint32_t>((ts.tm_year - 80) & 0x7f) << 25;
    v |= static_cast<std::uint32_t>(ts.tm_mon + 1) << 21;
    v |= static_cast<std::uint32_t>(ts.tm_mday) << 16;
    v |= static_cast<std::uint32_t>(ts.tm_hour) << 11;
    v |= static_cast<std::uint32_t>(ts.tm_min) << 5;
    v |= static_cast<std::uint32_t>(ts.tm_sec / 2);
    // Stored as one number: the time in the low half, the date in the high half.
    return v;
}

std::string_view path_of(archive_entry *entry) noexcept {
    const char *p = archive_entry_pathname(entry);
    return p != nullptr ? std::string_view(p) : std::string_view();
}

bool needs_slash(archive_entry *entry) noexcept {
    const std::string_view path = path_of(entry);
    return archive_entry_filetype(entry) == AE_IFDIR && (path.empty() || path.back() != '/');
}

std::size_t path_length(archive_entry *entry) noexcept { return path_of(entry).size() + (needs_slash(entry) ? 1 : 0); }

int output(archive_write *a, zip_writer *zip, const void *bytes, std::size_t length) noexcept {
    const int r = __archive_write_output(a, bytes, length);
    if (r != ARCHIVE_OK) return ARCHIVE_FATAL;
    zip->written += static_cast<std::int64_t>(length);
    return ARCHIVE_OK;
}

// The bytes of the name written, or ARCHIVE_FATAL.
std::int64_t write_path(archive_entry *entry, archive_write *a) noexcept {
    zip_writer *zip = state_of(a);
    const std::string_view path = path_of(entry);
    if (path.empty() && !needs_slash(entry)) return ARCHIVE_FATAL;
    if (!path.empty() && output(a, zip, path.data(), path.size()) != ARCHIVE_OK) return ARCHIVE_FATAL;
    if (needs_slash(entry) && output(a, zip, "/", 1) != ARCHIVE_OK) return ARCHIVE_FATAL;
    return static_cast<std::int64_t>(path_length(entry));
}

int archive_write_zip_options(archive_write *a, const char *key, const char *value) noexcept {
    zip_writer *zip = state_of(a);
    if (key == nullptr || value == nullptr) return ARCHIVE_WARN;
    if (__archive_write_threads_option(key, value, &zip->threads) == ARCHIVE_OK) return ARCHIVE_OK;
    if (std::strcmp(key, "compression") != 0) return ARCHIVE_WARN;
    if (std::strcmp(value, "deflate") == 0) zip->method = method_deflated;
    else if (std::strcmp(value, "store") == 0) zip->method = method_stored;
    else return ARCHIVE_WARN;
    return ARCHIVE_OK;
}

std::int64_t size_of(archive_entry *entry) noexcept { return std::max<std::int64_t>(archive_entry_size(entry), 0); }

// The member's local header, name and extra field, where the output stands now.
int write_local_header(archive_write *a, zip_writer *zip, member_record &m) noexcept {
    archive_entry *entry = m.entry.get();
    const auto size = static_cast<std::uint32_t>(size_of(entry));
    m.offset = zip->written;

    std::array<unsigned char, lfh_size> h{};
    store_le32(h, l_signature, sig_local_header);
    store_le16(h, {l_version.offset, 2}, version_needed);
    store_le16(h, l_flags, flag_length_at_end);
    store_le16(h, l_method, static_cast<std::uint16_t>(m.method));
    store_le32(h, {l_time.offset, 4}, dos_time(archive_entry_mtime(entry)));
    store_le16(h, l_name_length, static_cast<std::uint16_t>(path_length(entry)));
    store_le16(h, l_extra_length, local_extra_size);
    // Stored data carries its size ahead as well, so that a reader can find where it ends.
    if (m.method == method_stored) store_le32(h, l_compressed_size, size);
    store_le32(h, l_uncompressed_size, size);

    std::array<unsigned char, local_extra_size> x{};
    store_le16(x, lx_time_id, extra_timestamp);
    store_le16(x, lx_time_size, 13);
    x[lx_time_flags.offset] = 7;
    store_le32(x, lx_mtime, static_cast<std::uint32_t>(archive_entry_mtime(entry)));
    store_le32(x, lx_atime, static_cast<std::uint32_t>(archive_entry_atime(entry)));
    store_le32(x, lx_ctime, static_cast<std::uint32_t>(archive_entry_ctime(entry)));
    store_le16(x, lx_owner_id, extra_unix_owner);
    store_le16(x, lx_owner_size, 4);
    store_le16(x, lx_uid, static_cast<std::uint16_t>(archive_entry_uid(entry)));
    store_le16(x, lx_gid, static_cast<std::uint16_t>(archive_entry_gid(entry)));

    if (output(a, zip, h.data(), h.size()) != ARCHIVE_OK) return ARCHIVE_FATAL;
    if (write_path(entry, a) <= 0) return ARCHIVE_FATAL;
    return output(a, zip, x.data(), x.size());
}

int write_descriptor(archive_write *a, zip_writer *zip, const member_record &m) noexcept {
    store_le32(zip->descriptor, d_crc32, m.crc32);
    store_le32(zip->descriptor, d_compressed_size, static_cast<std::uint32_t>(m.compressed_size));
    store_le32(zip->descriptor, d_uncompressed_size, static_cast<std::uint32_t>(size_of(m.entry.get())));
    return output(a, zip, zip->descriptor.data(), zip->descriptor.size());
}

// ---- Members through the ring of blocks ----
//
// A member takes one piece of a block when it fits in what the block has left, so that small
// members share blocks and every block is about as much work as the next; a larger one starts
// in a block of its own and goes on in primed blocks.

// Writes the oldest block out once it is done: each member's header before its first piece, its
// descriptor after its last.
int write_oldest_block(archive_write *a, zip_writer *zip) noexcept {
    const kestrum::deflate_block &block = zip->ring->oldest();
    if (!block.ok) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Deflate compression failed");
        return ARCHIVE_FATAL;
    }
    for (std::size_t i = 0; i < block.piece_count; ++i) {
        const kestrum::deflate_piece &piece = block.pieces[i];
        auto *m = static_cast<member_record *>(piece.tag);
        if (!piece.primed) {
            if (write_local_header(a, zip, *m) != ARCHIVE_OK) return ARCHIVE_FATAL;
            m->crc32 = static_cast<std::uint32_t>(piece.crc);
        } else {
            m->crc32 = static_cast<std::uint32_t>(
                crc32_combine(m->crc32, piece.crc, static_cast<z_off_t>(piece.input_length)));
        }
        const std::span<const unsigned char> bytes = block.output_of(piece);
        if (output(a, zip, bytes.data(), bytes.size()) != ARCHIVE_OK) return ARCHIVE_FATAL;
        m->compressed_size += static_cast<std::int64_t>(bytes.size());
        if (piece.last && write_descriptor(a, zip, *m) != ARCHIVE_OK) return ARCHIVE_FATAL;
    }
    zip->ring->release_oldest();
    return ARCHIVE_OK;
}

// Hands the block being filled to the workers and writes out what they have finished at the
// front of the ring, never waiting.
int queue_block(archive_write *a, zip_writer *zip) noexcept {
    zip->ring->queue();
    while (zip->ring->oldest_done())
        if (write_oldest_block(a, zip) != ARCHIVE_OK) return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}

// Opens the current member's piece in a fresh block; one holding a primed piece goes on with
// the member's stream.
int open_in_new_block(archive_write *a, zip_writer *zip, bool primed) noexcept {
    if (zip->ring->full() && write_oldest_block(a, zip) != ARCHIVE_OK) return ARCHIVE_FATAL;
    kestrum::deflate_block *block = zip->ring->begin_block();
    if (block == nullptr) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate compression buffer");
        return ARCHIVE_FATAL;
    }
    block->open_piece(zip->tail, primed, zip->tail->method == method_deflated);
    return ARCHIVE_OK;
}

int ring_header(archive_write *a, zip_writer *zip, std::int64_t size) noexcept {
    const auto first_piece = static_cast<std::size_t>(std::min<std::int64_t>(size, kestrum::deflate_block_size));
    kestrum::deflate_block *block = zip->ring->filling();
    if (block != nullptr && block->room() >= first_piece && block->pieces_left()) {
        block->open_piece(zip->tail, false, zip->tail->method == method_deflated);
        return ARCHIVE_OK;
    }
    if (block != nullptr && queue_block(a, zip) != ARCHIVE_OK) return ARCHIVE_FATAL;
    return open_in_new_block(a, zip, false);
}

// After a failure between queueing a member's block and opening its next one, the member has
// nowhere to go: it cannot be finished, only the archive given up.
int member_lost(archive_write *a) noexcept {
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Deflate compression failed");
    return ARCHIVE_FATAL;
}

ssize_t ring_data(archive_write *a, zip_writer *zip, const unsigned char *bytes, std::size_t length) noexcept {
    for (std::size_t done = 0; done < length;) {
        kestrum::deflate_block *block = zip->ring->filling();
        if (block == nullptr) return member_lost(a);
        if (block->room() == 0) {
            // The member is larger than a block: only now, with more data, is this not its last.
            if (queue_block(a, zip) != ARCHIVE_OK || open_in_new_block(a, zip, true) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
            block = zip->ring->filling();
        }
        done += block->take({bytes + done, length - done});
    }
    zip->remaining -= static_cast<std::int64_t>(length);
    return static_cast<ssize_t>(length);
}

int ring_finish_entry(archive_write *a, zip_writer *zip) noexcept {
    kestrum::deflate_block *block = zip->ring->filling();
    if (block == nullptr) return member_lost(a);
    block->pieces[block->piece_count - 1].last = true;
    if (block->room() == 0 || !block->pieces_left()) return queue_block(a, zip);
    return ARCHIVE_OK;
}

// ---- The member's entry points ----

int archive_write_zip_header(archive_write *a, archive_entry *entry) noexcept {
    zip_writer *zip = state_of(a);
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Filetype not supported");
        return ARCHIVE_FAILED;
    }
    if (type == AE_IFDIR) archive_entry_set_size(entry, 0);
    const std::int64_t size = size_of(entry);
    // The records have 16 bits for a name and 32 for a size; more would not read back.
    if (path_length(entry) > 0xffff) {
        archive_set_error(&a->archive, ENAMETOOLONG, "Pathname too long");
        return ARCHIVE_FAILED;
    }
    if (size > 0xffffffffLL) {
        archive_set_error(&a->archive, ERANGE, "File size out of range");
        return ARCHIVE_FAILED;
    }
    if (zip->threads > 1 && !zip->ring) {
        zip->ring = kestrum::make_nothrow<kestrum::deflate_block_ring>();
        if (!zip->ring || !zip->ring->start(Z_DEFAULT_COMPRESSION, zip->threads)) {
            zip->ring.reset();
            archive_set_error(&a->archive, ENOMEM, "Can't allocate compression buffer");
            return ARCHIVE_FATAL;
        }
    }
    zip->remaining = size;

    auto record = kestrum::make_nothrow<member_record>();
    if (record) record->entry.reset(archive_entry_clone(entry));
    if (!record || !record->entry) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate zip header data");
        return ARCHIVE_FATAL;
    }
    record->crc32 = static_cast<std::uint32_t>(::crc32(0, Z_NULL, 0));
    record->method = zip->method;
    member_record *added = record.get();
    if (zip->tail != nullptr) zip->tail->next = std::move(record);
    else zip->head = std::move(record);
    zip->tail = added;

    if (zip->ring) {
        // The header goes out with the member's first piece.
        if (ring_header(a, zip, size) != ARCHIVE_OK) return ARCHIVE_FATAL;
        zip->in_member = true;
        return ARCHIVE_OK;
    }
    if (zip->method == method_deflated) {
        z_stream &s = zip->deflater.stream;
        if (zip->deflater.valid) {
            zip->deflater.valid = deflateReset(&s) == Z_OK;
        } else {
            s = z_stream{};
            zip->deflater.valid = deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        }
        if (!zip->deflater.valid) {
            archive_set_error(&a->archive, ENOMEM, "Can't init deflate compressor");
            return ARCHIVE_FATAL;
        }
        s.next_out = zip->buffer.get();
        s.avail_out = static_cast<uInt>(compression_buffer_size);
    }
    if (write_local_header(a, zip, *added) != ARCHIVE_OK) return ARCHIVE_FATAL;
    zip->in_member = true;
    return ARCHIVE_OK;
}

// Hands the filled part of the compression buffer out and starts it afresh.
int flush_deflate(archive_write *a, zip_writer *zip) noexcept {
    z_stream &s = zip->deflater.stream;
    const std::size_t filled = compression_buffer_size - s.avail_out;
    if (filled > 0) {
        const int r = __archive_write_output(a, zip->buffer.get(), filled);
        if (r != ARCHIVE_OK) return r;
        zip->written += static_cast<std::int64_t>(filled);
        zip->tail->compressed_size += static_cast<std::int64_t>(filled);
    }
    s.next_out = zip->buffer.get();
    s.avail_out = static_cast<uInt>(compression_buffer_size);
    return ARCHIVE_OK;
}

ssize_t archive_write_zip_data(archive_write *a, const void *buffer, std::size_t length) noexcept {
    zip_writer *zip = state_of(a);
    if (static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(zip->remaining))
        length = static_cast<std::size_t>(zip->remaining);
    if (length == 0 || !zip->in_member) return 0;
    member_record *m = zip->tail;
    const auto *bytes = static_cast<const Bytef *>(buffer);
    if (zip->ring) return ring_data(a, zip, bytes, length);
    switch (m->method) {
    case method_stored: {
        const int r = __archive_write_output(a, buffer, length);
        if (r != ARCHIVE_OK) return r;
        zip->written += static_cast<std::int64_t>(length);
        m->compressed_size += static_cast<std::int64_t>(length);
        break;
    }
    case method_deflated: {
        z_stream &s = zip->deflater.stream;
        for (std::size_t left = length; left > 0;) {
            const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1U << 30));
            s.next_in = const_cast<Bytef *>(bytes + (length - left));
            s.avail_in = chunk;
            while (s.avail_in > 0) {
                if (deflate(&s, Z_NO_FLUSH) == Z_STREAM_ERROR) {
                    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Deflate compression failed");
                    return ARCHIVE_FATAL;
                }
                if (s.avail_out == 0) {
                    const int r = flush_deflate(a, zip);
                    if (r != ARCHIVE_OK) return r;
                }
            }
            left -= chunk;
        }
        break;
    }
    default:
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Invalid ZIP compression type");
        return ARCHIVE_FATAL;
    }
    zip->remaining -= static_cast<std::int64_t>(length);
    m->crc32 = static_cast<std::uint32_t>(::crc32(m->crc32, bytes, static_cast<uInt>(length)));
    return static_cast<ssize_t>(length);
}

int archive_write_zip_finish_entry(archive_write *a) noexcept {
    zip_writer *zip = state_of(a);
    member_record *m = zip->tail;
    if (!zip->in_member) return ARCHIVE_OK;  // a refused header wrote nothing to finish
    // Bytes the caller left out become zeros: the header announced the size, and a stored
    // member's reader finds the descriptor only where that size ends.
    while (zip->remaining > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(zip->remaining, static_cast<std::int64_t>(a->null_length)));
        const ssize_t r = archive_write_zip_data(a, a->nulls, n);
        if (r < 0) return static_cast<int>(r);
    }
    zip->in_member = false;
    zip->remaining = 0;
    if (zip->ring) return ring_finish_entry(a, zip);
    if (m->method == method_deflated && zip->deflater.valid) {
        z_stream &s = zip->deflater.stream;
        s.next_in = nullptr;
        s.avail_in = 0;
        for (;;) {
            const int z = deflate(&s, Z_FINISH);
            if (z == Z_STREAM_ERROR) {
                archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Deflate compression failed");
                return ARCHIVE_FATAL;
            }
            const bool full = s.avail_out == 0;
            const int r = flush_deflate(a, zip);
            if (r != ARCHIVE_OK) return r;
            if (!full && z == Z_STREAM_END) break;
        }
    }
    return write_descriptor(a, zip, *m);
}

int archive_write_zip_finish(archive_write *a) noexcept {
    zip_writer *zip = state_of(a);
    if (a->compressor_write == nullptr) return ARCHIVE_OK;
    if (zip->ring && zip->ring->filling() != nullptr) zip->ring->queue();
    while (zip->ring && zip->ring->holds_queued())
        if (write_oldest_block(a, zip) != ARCHIVE_OK) return ARCHIVE_FATAL;
    const std::int64_t directory_offset = zip->written;
    std::uint32_t entries = 0;
    for (member_record *m = zip->head.get(); m != nullptr; m = m->next.get()) {
        archive_entry *e = m->entry.get();
        std::array<unsigned char, cdfh_size> h{};
        store_le32(h, c_signature, sig_central_header);
        store_le16(h, c_version_made_by, version_made_by);
        store_le16(h, c_version_needed, version_needed);
        store_le16(h, c_flags, flag_length_at_end);
        store_le16(h, c_method, static_cast<std::uint16_t>(m->method));
        store_le32(h, {c_time.offset, 4}, dos_time(archive_entry_mtime(e)));
        store_le32(h, c_crc32, m->crc32);
        store_le32(h, c_compressed_size, static_cast<std::uint32_t>(m->compressed_size));
        store_le32(h, c_uncompressed_size, static_cast<std::uint32_t>(archive_entry_size(e)));
        store_le16(h, c_name_length, static_cast<std::uint16_t>(path_length(e)));
        store_le16(h, c_extra_length, central_extra_size);
        store_le32(h, c_external_attributes, static_cast<std::uint32_t>(archive_entry_mode(e) & 0xffff) << 16);
        store_le32(h, c_local_header_offset, static_cast<std::uint32_t>(m->offset));

        std::array<unsigned char, central_extra_size> x{};
        store_le16(x, cx_time_id, extra_timestamp);
        store_le16(x, cx_time_size, 5);
        x[cx_time_flags.offset] = 7;
        store_le32(x, cx_mtime, static_cast<std::uint32_t>(archive_entry_mtime(e)));
        store_le16(x, cx_owner_id, extra_unix_owner);
        store_le16(x, cx_owner_size, 0);

        if (output(a, zip, h.data(), h.size()) != ARCHIVE_OK) return ARCHIVE_FATAL;
        if (write_path(e, a) <= 0) return ARCHIVE_FATAL;
        if (output(a, zip, x.data(), x.size()) != ARCHIVE_OK) return ARCHIVE_FATAL;
        ++entries;
    }
    std::array<unsigned char, eocd_size> end{};
    store_le32(end, e_signature, sig_end_of_directory);
    store_le16(end, eocd_entries_here, static_cast<std::uint16_t>(entries));
    store_le16(end, eocd_entries, static_cast<std::uint16_t>(entries));
    store_le32(end, eocd_dir_size, static_cast<std::uint32_t>(zip->written - directory_offset));
    store_le32(end, eocd_dir_offset, static_cast<std::uint32_t>(directory_offset));
    return output(a, zip, end.data(), end.size());
}

}  // namespace

int archive_write_set_format_zip(struct archive *_a) noexcept {
    const int r = kestrum::install_format_writer<zip_writer>(
        _a, {.selector = "archive_write_set_format_zip",
             .no_memory_message = "Can't allocate zip data",
             .module_name = "zip",
             .code = ARCHIVE_FORMAT_ZIP,
             .name = "ZIP",
             .pad_uncompressed = false,
             .options = archive_write_zip_options,
             .write_header = archive_write_zip_header,
             .write_data = archive_write_zip_data,
             .finish_entry = archive_write_zip_finish_entry,
             .finish = archive_write_zip_finish});
    if (r != ARCHIVE_OK) return r;
    auto *a = reinterpret_cast<archive_write *>(_a);
    zip_writer *zip = state_of(a);
    zip->buffer = kestrum::make_byte_buffer(compression_buffer_size);
    if (!zip->buffer) {
        __archive_write_reset_format(a);
        archive_set_error(_a, ENOMEM, "Can't allocate compression buffer");
        return ARCHIVE_FATAL;
    }
    store_le32(zip->descriptor, d_signature, sig_descriptor);
    return ARCHIVE_OK;
}
