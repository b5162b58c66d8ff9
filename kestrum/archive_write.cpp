// The write handle: settings, the fixed order of calls into the format writer and the compressor,
// and the blocking helpers every compressor shares.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "archive.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

// The block size a new handle starts with. Unless archive_write_set_bytes_per_block changes it, it
// is also the size __archive_write_output_buffer gives a compressor's buffer.
constexpr int default_bytes_per_block = 10240;
// The longest run of zeros one write can take; __archive_write_nulls repeats it for more.
constexpr std::size_t null_block_length = 1024;
// Room for 63 characters and the terminator. A longer key or value makes __archive_parse_options
// return -1, which apply_options reports as a malformed string.
constexpr int option_buffer_size = 64;
// With no blocking asked for, a compressor's output still collects somewhere before it goes out
// unpadded.
constexpr std::size_t unblocked_buffer_size = 65536;

// Never written: every handle pads from the same zeros.
constexpr unsigned char null_block[null_block_length] = {};

// Declared ahead because the table below takes their addresses before their definitions.
int _archive_write_close(struct archive *) noexcept;
int _archive_write_finish(struct archive *) noexcept;
int _archive_write_header(struct archive *, struct archive_entry *) noexcept;
int _archive_write_finish_entry(struct archive *) noexcept;
ssize_t _archive_write_data(struct archive *, const void *, std::size_t) noexcept;

// The entries are matched to the table's slots by position, so their order must follow the
// declaration of archive_vtable. The empty last slot makes archive_write_data_block refuse these
// handles with a message.
struct archive_vtable write_vtable = {
    _archive_write_close,
    _archive_write_finish,
    _archive_write_header,
    _archive_write_finish_entry,
    _archive_write_data,
    nullptr,  // archive handles place no data at offsets
};

// Works only while `archive` is the first member of archive_write, because archive_write_new hands
// out that member's address. Callers may cast before the magic check but must not touch the result
// until it has passed.
archive_write *as_write(struct archive *a) noexcept { return reinterpret_cast<archive_write *>(a); }

// Graver statuses are smaller numbers, so the lower of two results is the one worth reporting.
int lower(int a, int b) noexcept { return a < b ? a : b; }

// Ends the open entry, if there is one. In the header state nothing is open, so a repeated call
// does no work and returns ARCHIVE_OK.
int _archive_write_finish_entry(struct archive *_a) noexcept {
    archive_write *a = as_write(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_finish_entry");
    int ret = ARCHIVE_OK;
    if (a->archive.state & ARCHIVE_STATE_DATA && a->format_finish_entry != nullptr)
        ret = a->format_finish_entry(a);
    // Set even when the format failed to finish the entry, so a later header or close does not
    // finish the same entry twice.
    a->archive.state = ARCHIVE_STATE_HEADER;
    return ret;
}

// Ends the previous entry, refuses the archive's own file, then lets the format write the header.
// Callers therefore need no archive_write_finish_entry between entries.
int _archive_write_header(struct archive *_a, struct archive_entry *entry) noexcept {
    archive_write *a = as_write(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_header");
    archive_clear_error(_a);

    const int finished = _archive_write_finish_entry(_a);
    // A mere warning about the previous entry does not hold up the new one; it is merged into the
    // result at the end. Anything graver stops here, before the new header is written.
    if (finished < ARCHIVE_OK && finished != ARCHIVE_WARN) return finished;

    // Device and inode must both be set and both match; a zero in either setting turns the check
    // off. Returning here leaves the state at HEADER, so the caller can go on with another entry.
    if (a->skip_file_dev != 0 && a->skip_file_dev == static_cast<std::int64_t>(archive_entry_dev(entry)) &&
        a->skip_file_ino != 0 && a->skip_file_ino == archive_entry_ino64(entry)) {
        archive_set_error(_a, 0, "Can't add archive to itself");
        return ARCHIVE_FAILED;
    }

    if (a->format_write_header == nullptr) {
        archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER, "No format selected for writing");
        return ARCHIVE_FATAL;
    }
    const int written = a->format_write_header(a, entry);
    // Set whatever the format returned, so the next header or the close still calls
    // format_finish_entry for this entry.
    a->archive.state = ARCHIVE_STATE_DATA;
    // If the previous entry ended with ARCHIVE_WARN and this header gave ARCHIVE_OK, the caller
    // gets ARCHIVE_WARN.
    return lower(written, finished);
}

ssize_t _archive_write_data(struct archive *_a, const void *buffer, std::size_t length) noexcept {
    archive_write *a = as_write(_a);
    // Only the DATA state is accepted, so a header must come before any data.
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_DATA, "archive_write_data");
    archive_clear_error(_a);
    if (a->format_write_data == nullptr) {
        archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER, "No format selected for writing");
        return ARCHIVE_FATAL;
    }
    // The count returned is the format's own; one that uses write_body may report fewer bytes than
    // were passed in.
    return a->format_write_data(a, buffer, length);
}

// Shuts the layers from the inside out: entry, trailer, format, compressor, client. A failure does
// not stop the later steps, since each has something to release; the worst status is kept and
// returned.
int _archive_write_close(struct archive *_a) noexcept {
    archive_write *a = as_write(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY, "archive_write_close");
    // The format's finish and destroy and the compressor's finish release what they own; a
    // second pass would find it gone.
    if (a->archive.state == ARCHIVE_STATE_CLOSED) return ARCHIVE_OK;

    int ret = ARCHIVE_OK;
    if (a->archive.state == ARCHIVE_STATE_DATA && a->format_finish_entry != nullptr)
        ret = lower(ret, a->format_finish_entry(a));
    // A trailer needs an open compressor: a handle that was never opened, or whose compressor
    // failed to start, has nowhere to put one.
    // After a failed write there is no point in one: the output has already lost its place.
    if (a->format_finish != nullptr && a->compressor_write != nullptr && !a->output_failed)
        ret = lower(ret, a->format_finish(a));
    // Runs even when the trailer was skipped, because the format's memory must go in either case.
    // Clearing the slot keeps __archive_write_reset_format from destroying it again.
    if (a->format_destroy != nullptr) ret = lower(ret, a->format_destroy(a));
    a->format_destroy = nullptr;
    // Must come before client_closer, since a compressor may still have buffered bytes to send
    // through client_writer.
    if (a->compressor_finish != nullptr) ret = lower(ret, a->compressor_finish(a));
    // The archive is cut short, whatever the finish functions found left to do.
    if (a->output_failed) ret = ARCHIVE_FATAL;
    a->compressor_write = nullptr;
    a->compressor_space = nullptr;
    a->compressor_finish = nullptr;
    a->output_behind = nullptr;  // the closer releases it
    // archive_write_open stores the closer before it starts the compressor, so the closer is
    // called here even when that start failed.
    if (a->client_closer != nullptr) ret = lower(ret, a->client_closer(&a->archive, a->client_data));
    a->client_closer = nullptr;
    a->archive.state = ARCHIVE_STATE_CLOSED;
    return ret;
}

// Closes the handle if that has not been done, then frees it. The status is that of the close, or
// ARCHIVE_OK when the caller had already closed it.
int _archive_write_finish(struct archive *_a) noexcept {
    archive_write *a = as_write(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY, "archive_write_finish");
    // Takes ownership only after the magic check, so a pointer that is not a write handle is not
    // deleted. The handle is freed on return, after its last use below.
    std::unique_ptr<archive_write> owner(a);
    int ret = ARCHIVE_OK;
    if (a->archive.state != ARCHIVE_STATE_CLOSED) ret = _archive_write_close(_a);
    // Closing leaves the compressor's configuration in place; this releases it.
    __archive_write_reset_compressor(a);
    a->nulls = nullptr;
    __archive_string_free(&a->archive.error_text);
    a->archive.error = nullptr;
    a->archive.magic = 0;
    return ret;
}

// The option loop shared by the format and compressor sides; only their texts differ.
struct option_target {
    // Compared with the name before the colon in an item such as "name:key=value". When it is
    // null, items with such a prefix are skipped.
    const char *module;
    // Receives a null value for a negated option such as "!key". ARCHIVE_FATAL ends the loop; any
    // other negative status counts as an unsupported option.
    int (*handler)(struct archive_write *, const char *, const char *);
    const char *malformed_message;
};

// Takes one option per round. For "a=1,!b" the first call consumes 4 characters and yields key "a"
// with value "1"; the second consumes 2 and yields "b" with an empty value, passed on as null; the
// third finds the end and returns 0.
int apply_options(archive_write *a, const char *text, const option_target &target) noexcept {
    char key[option_buffer_size];
    char value[option_buffer_size];
    int ret = ARCHIVE_OK;
    for (;;) {
        const int consumed = __archive_parse_options(text, target.module, option_buffer_size, key,
                                                     option_buffer_size, value);
        // Zero means the text has ended or held nothing more for this module.
        if (consumed == 0) return ret;
        // Options handled before the malformed item stay in effect.
        if (consumed < 0) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "%s", target.malformed_message);
            return ARCHIVE_WARN;
        }
        const int r = target.handler(a, key, value[0] != '\0' ? value : nullptr);
        if (r == ARCHIVE_FATAL) return ARCHIVE_FATAL;
        // An unsupported option is noted and the loop goes on, so those after it still apply. Each
        // message is appended to the ones before.
        if (r < ARCHIVE_OK) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Unsupported option ``%s''", key);
            ret = ARCHIVE_WARN;
        }
        text += consumed;
    }
}

}  // namespace

// ---- Handle and settings ----

struct archive *archive_write_new(void) noexcept {
    auto a = kestrum::make_nothrow<archive_write>();
    if (!a) return nullptr;
    a->archive.magic = ARCHIVE_WRITE_MAGIC;
    a->archive.state = ARCHIVE_STATE_NEW;
    a->archive.vtable = &write_vtable;
    a->bytes_per_block = default_bytes_per_block;
    // Not above zero, so __archive_write_last_block_length pads the last block to the full block
    // size.
    a->bytes_in_last_block = -1;
    a->nulls = null_block;
    a->null_length = null_block_length;
    // On failure the smart pointer frees the handle; no half-made one gets out.
    if (archive_write_set_compression_none(&a->archive) != ARCHIVE_OK) return nullptr;
    // From here the caller owns the handle and gives it back through archive_write_finish.
    return &a.release()->archive;
}

int archive_write_set_bytes_per_block(struct archive *_a, int bytes_per_block) noexcept {
    // Refused once the archive is open, because the compressor's buffer may already have this
    // size. Zero or less turns blocking off: the buffer is then 65536 bytes and the last block is
    // not padded.
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_bytes_per_block");
    as_write(_a)->bytes_per_block = bytes_per_block;
    return ARCHIVE_OK;
}

int archive_write_get_bytes_per_block(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY, "archive_write_get_bytes_per_block");
    return as_write(_a)->bytes_per_block;
}

int archive_write_set_bytes_in_last_block(struct archive *_a, int bytes) noexcept {
    // Allowed in any state, as the value is read when the last block is measured.
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY, "archive_write_set_bytes_in_last_block");
    as_write(_a)->bytes_in_last_block = bytes;
    return ARCHIVE_OK;
}

int archive_write_get_bytes_in_last_block(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY, "archive_write_get_bytes_in_last_block");
    return as_write(_a)->bytes_in_last_block;
}

int archive_write_set_skip_file(struct archive *_a, std::int64_t dev, std::int64_t ino) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY, "archive_write_set_skip_file");
    archive_write *a = as_write(_a);
    a->skip_file_dev = dev;
    a->skip_file_ino = ino;
    return ARCHIVE_OK;
}

int archive_write_set_write_behind(struct archive *_a, int enable) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_write_behind");
    as_write(_a)->write_behind = enable != 0;
    return ARCHIVE_OK;
}

// ---- Options ----

int archive_write_set_format_options(struct archive *_a, const char *text) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_format_options");
    archive_write *a = as_write(_a);
    archive_clear_error(_a);
    // A format without options of its own ignores the text silently, whereas a compressor without
    // any warns below.
    if (text == nullptr || text[0] == '\0' || a->format_options == nullptr) return ARCHIVE_OK;
    return apply_options(a, text, {a->format_module_name, a->format_options, "Malformed options string."});
}

int archive_write_set_compressor_options(struct archive *_a, const char *text) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_compressor_options");
    archive_write *a = as_write(_a);
    archive_clear_error(_a);
    if (text == nullptr || text[0] == '\0') return ARCHIVE_OK;
    if (a->compressor_options == nullptr) {
        archive_set_error(_a, ARCHIVE_ERRNO_MISC, "Unsupported option ``%s''", text);
        return ARCHIVE_WARN;
    }
    return apply_options(a, text, {a->archive.compression_name, a->compressor_options, "Illegal format options."});
}

// An option that either side accepts draws no warning from the other.
int archive_write_set_options(struct archive *a, const char *text) noexcept {
    // Both sides read the whole text, and each warns about keys it does not know. One warning
    // alone is therefore dropped; anything graver from the format returns before the compressor
    // sees the text.
    const int format_result = archive_write_set_format_options(a, text);
    if (format_result < ARCHIVE_WARN) return format_result;
    const int compressor_result = archive_write_set_compressor_options(a, text);
    if (compressor_result < ARCHIVE_WARN) return compressor_result;
    if (format_result == ARCHIVE_WARN && compressor_result == ARCHIVE_WARN) return ARCHIVE_WARN;
    return ARCHIVE_OK;
}

// ---- Streaming ----

int archive_write_open(struct archive *_a, void *client_data, archive_open_callback *opener,
                       archive_write_callback *writer, archive_close_callback *closer) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_open");
    archive_write *a = as_write(_a);
    archive_clear_error(_a);
    // Moves on before anything can fail, so a handle whose opening failed cannot be opened again,
    // only closed and finished.
    a->archive.state = ARCHIVE_STATE_HEADER;
    a->client_data = client_data;
    a->client_writer = writer;
    a->client_opener = opener;
    a->client_closer = closer;
    if (a->compressor_init == nullptr) {
        archive_set_error(_a, ARCHIVE_ERRNO_PROGRAMMER, "No compression selected for writing");
        return ARCHIVE_FATAL;
    }
    const int ret = a->compressor_init(a);
    // The format starts second because it may write through the compressor. Any other compressor
    // status, even a warning, is returned without starting the format.
    if (ret == ARCHIVE_OK && a->format_init != nullptr) return a->format_init(a);
    return ret;
}

// Lends the caller room inside the compressor's own buffer, so entry data can be produced there
// without a copy. An empty span means the caller must use a buffer of its own.
std::span<unsigned char> kestrum::write_data_space(struct archive *_a, std::size_t wanted) noexcept {
    // Misuse is left to the archive_write_data that follows, which reports it.
    if (_a == nullptr || _a->magic != ARCHIVE_WRITE_MAGIC || _a->state != ARCHIVE_STATE_DATA || wanted == 0)
        return {};
    archive_write *a = as_write(_a);
    if (!a->format_passes_data || a->compressor_space == nullptr || a->output_failed) return {};
    const std::span<unsigned char> room = a->compressor_space(a, wanted);
    // The compressor may offer more or less than asked: with 100 wanted, 4096 free bytes are cut
    // to 100, while 40 stay 40.
    return room.first(std::min(room.size(), wanted));
}

// ---- Helpers shared by the compressors ----

void __archive_write_reset_compressor(struct archive_write *a) noexcept {
    // Holds the configuration until the slots are cleared, then deletes it through its base type.
    std::unique_ptr<kestrum::compressor_config> config(kestrum::compressor_config_of<kestrum::compressor_config>(a));
    a->compressor_config = nullptr;
    // Only forgotten, not released: freeing it is the work of compressor_finish, which must have
    // run by now.
    a->compressor_data = nullptr;
    a->compressor_init = nullptr;
    a->compressor_options = nullptr;
    a->compressor_finish = nullptr;
    a->compressor_write = nullptr;
    a->compressor_space = nullptr;
}

int __archive_write_check_client(struct archive_write *a) noexcept {
    if (a->client_writer != nullptr) return ARCHIVE_OK;
    archive_set_error(&a->archive, EINVAL,
                      "No write callback is registered?  This is probably an internal programming error.");
    return ARCHIVE_FATAL;
}

int __archive_write_client_all(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    auto *p = static_cast<const unsigned char *>(buffer);
    // The flag stays set after one failed write, so nothing can follow the gap in the output.
    if (a->output_failed) return ARCHIVE_FATAL;
    while (length > 0) {
        const ssize_t written = a->client_writer(&a->archive, a->client_data, p, length);
        // Zero counts as failure too; otherwise a client that takes nothing would keep this loop
        // running forever.
        if (written <= 0) {
            a->output_failed = 1;
            return ARCHIVE_FATAL;
        }
        // A client claiming more than it was given has still taken only what it was given.
        const std::size_t taken = std::min(static_cast<std::size_t>(written), length);
        a->archive.compressed_position += static_cast<std::int64_t>(taken);
        p += taken;
        length -= taken;
    }
    return ARCHIVE_OK;
}

int __archive_write_flush_full(struct archive_write *a, unsigned char *buffer, std::size_t size,
                               std::size_t *free_space) noexcept {
    // Makes a single client call for a full buffer and keeps what was not taken. If the client
    // takes 4096 of 10240 bytes, the other 6144 move to the front and free_space becomes 4096, so
    // the compressor goes on filling at offset 6144.
    if (a->output_failed) return ARCHIVE_FATAL;
    const ssize_t written = a->client_writer(&a->archive, a->client_data, buffer, size);
    if (written <= 0) {
        a->output_failed = 1;
        return ARCHIVE_FATAL;
    }
    const std::size_t taken = std::min(static_cast<std::size_t>(written), size);
    // The two ranges can overlap, so memcpy would not do.
    if (taken < size) std::memmove(buffer, buffer + taken, size - taken);
    a->archive.compressed_position += static_cast<std::int64_t>(taken);
    *free_space = taken;
    return ARCHIVE_OK;
}

int __archive_write_output_buffer(struct archive_write *a, kestrum::byte_buffer *buffer, std::size_t *size) noexcept {
    *size = a->bytes_per_block > 0 ? static_cast<std::size_t>(a->bytes_per_block) : unblocked_buffer_size;
    *buffer = kestrum::make_byte_buffer(*size);
    if (*buffer) return ARCHIVE_OK;
    archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return ARCHIVE_FATAL;
}

int __archive_write_library_failure(struct archive_write *a, int status,
                                    std::span<const kestrum::library_failure> known) noexcept {
    // Looks for the library's status in the compressor's own table and falls back to a general
    // message. The result is ARCHIVE_FATAL either way, so callers can return it directly.
    for (const kestrum::library_failure &f : known) {
        if (f.status == status) {
            archive_set_error(&a->archive, f.error_number, "%s", f.message);
            return ARCHIVE_FATAL;
        }
    }
    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library");
    return ARCHIVE_FATAL;
}

int __archive_write_level_option(const char *key, const char *value, int lowest, int highest, int *level) noexcept {
    if (std::strcmp(key, "compression-level") != 0) return ARCHIVE_WARN;
    // Exactly one digit is accepted: "12" is refused, and so is the null value of a negated
    // option. A digit outside the range is moved into it, so "0" with a lowest level of 1 gives 1.
    if (value == nullptr || !(value[0] >= '0' && value[0] <= '9') || value[1] != '\0') return ARCHIVE_WARN;
    *level = std::clamp(value[0] - '0', lowest, highest);
    return ARCHIVE_OK;
}

int __archive_write_number_option(const char *key, const char *value, const char *name, int lowest, int highest,
                                  int *number) noexcept {
    if (std::strcmp(key, name) != 0 || value == nullptr) return ARCHIVE_WARN;
    const std::string_view text(value);
    const kestrum::scanned_digits digits = kestrum::scan_digits(
        std::span(reinterpret_cast<const unsigned char *>(text.data()), text.size()), {.skip_leading_blanks = false});
    // The digits must reach the end of the text, so "12x" is refused and the caller's number stays
    // as it was.
    if (text.empty() || digits.end != text.size()) return ARCHIVE_WARN;
    *number = static_cast<int>(std::clamp<std::int64_t>(digits.value, lowest, highest));
    return ARCHIVE_OK;
}

int __archive_write_threads_option(const char *key, const char *value, int *threads) noexcept {
    int asked = 0;
    const int r = __archive_write_number_option(key, value, "threads", 0, kestrum::max_compressor_threads, &asked);
    // Zero asks for as many threads as there are processors online, under the same upper limit as
    // an explicit number.
    if (r != ARCHIVE_OK) return r;
    *threads = asked == 0 ? std::min(kestrum::online_processors(), kestrum::max_compressor_threads) : asked;
    return ARCHIVE_OK;
}

std::size_t __archive_write_last_block_length(const struct archive_write *a, std::size_t filled) noexcept {
    if (a->bytes_per_block <= 0) return filled;
    const auto block = static_cast<std::size_t>(a->bytes_per_block);
    std::size_t length = block;
    if (a->bytes_in_last_block > 0) {
        const auto unit = static_cast<std::size_t>(a->bytes_in_last_block);
        // Rounds up to a whole unit: 1000 bytes with a unit of 512 give (1000 + 511) / 512 * 512 =
        // 1024.
        length = (filled + unit - 1) / unit * unit;
    }
    // Rounding may pass the block size, as 9000 bytes with a unit of 4096 give 12288, which is cut
    // to a block of 10240. The result is never below `filled`, so the subtraction in
    // __archive_write_last_block cannot wrap.
    return std::max(std::min(length, block), filled);
}

int __archive_write_last_block(struct archive_write *a, unsigned char *buffer, std::size_t filled) noexcept {
    // Output that ended exactly on a block boundary gets no extra block of zeros.
    if (filled == 0) return ARCHIVE_OK;
    const std::size_t length = __archive_write_last_block_length(a, filled);
    // The buffer must have room for the padded length, which one from
    // __archive_write_output_buffer has.
    std::memset(buffer + filled, 0, length - filled);
    return __archive_write_client_all(a, buffer, length);
}

int __archive_write_compressed_last_block(struct archive_write *a, unsigned char *buffer, std::size_t filled) noexcept {
    // With output_takes_runs set, the compressed data goes out at its real length, without
    // padding.
    if (!a->output_takes_runs) return __archive_write_last_block(a, buffer, filled);
    return __archive_write_client_all(a, buffer, filled);
}

// ---- format writers ----

void __archive_write_set_format_slots(struct archive_write *a, void *data,
                                      const kestrum::format_writer_slots &slots) noexcept {
    // Every slot is assigned, so nothing of an earlier format remains.
    a->format_data = data;
    a->format_module_name = slots.module_name;
    a->format_init = slots.init;
    a->format_options = slots.options;
    a->format_finish = slots.finish;
    a->format_destroy = slots.destroy;
    a->format_finish_entry = slots.finish_entry;
    a->format_write_header = slots.write_header;
    a->format_write_data = slots.write_data;
    a->format_passes_data = slots.passes_data ? 1 : 0;
}

void __archive_write_reset_format(struct archive_write *a) noexcept {
    // Must run before the slots are emptied, since it needs format_data. After a close the slot is
    // already null.
    if (a->format_destroy != nullptr) a->format_destroy(a);
    __archive_write_set_format_slots(a, nullptr, {});
}

int __archive_write_nulls(struct archive_write *a, std::int64_t count) noexcept {
    while (count > 0) {
        // The minimum is taken in 64 bits, so a large count is not cut short first. A count of
        // 2500 goes out as 1024, 1024 and 452 zeros.
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(a->null_length)));
        const int ret = __archive_write_output(a, a->nulls, n);
        if (ret != ARCHIVE_OK) return ret;
        count -= static_cast<std::int64_t>(n);
    }
    return ARCHIVE_OK;
}

namespace kestrum {

ssize_t write_body(struct archive_write *a, entry_body &body, const void *buffer, std::size_t length) noexcept {
    // The entry sets the limit, so the result can be smaller than the length passed in.
    length = body.accept(length);
    const int ret = __archive_write_output(a, buffer, length);
    if (ret != ARCHIVE_OK) return ret;
    // Counted only after the output succeeded.
    body.took(length);
    return static_cast<ssize_t>(length);
}

int finish_body(struct archive_write *a, entry_body &body) noexcept {
    // Fills an entry that got less data than announced: with 400 bytes remaining and 24 of
    // padding, 424 zeros follow, and the next header starts in its right place.
    const int ret = __archive_write_nulls(a, body.remaining + body.padding);
    // Reset even after a failed write, so these counts do not carry over to the next entry.
    body = entry_body{};
    return ret;
}

}  // namespace kestrum
