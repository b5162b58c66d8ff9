// Contracts between the write core, the compressors and the format writers.
#ifndef KESTRUM_ARCHIVE_WRITE_PRIVATE_H_INCLUDED
#define KESTRUM_ARCHIVE_WRITE_PRIVATE_H_INCLUDED

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>
#include <optional>
#include <span>
#include <type_traits>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"  // kestrum::free_deleter, kestrum::take_slot_state
#include "archive_string.h"
#include "kestrum_support.h"

namespace kestrum { class fd_write_behind; }

struct archive_write {
    struct archive archive;

    std::int64_t skip_file_dev;  // the archive file itself; 0 = unknown
    std::int64_t skip_file_ino;

    const unsigned char *nulls;  // 1024 zero bytes for padding
    std::size_t null_length;

    archive_open_callback *client_opener;
    archive_write_callback *client_writer;
    archive_close_callback *client_closer;
    void *client_data;

    int bytes_per_block;      // 0: no blocking
    int bytes_in_last_block;  // -1 until chosen
    int pad_uncompressed;
    int pad_uncompressed_byte;

    // Compressor slots.  compressor_config, when set, points to a kestrum::compressor_config.
    void *compressor_data;
    void *compressor_config;
    int (*compressor_init)(struct archive_write *);
    int (*compressor_options)(struct archive_write *, const char *key, const char *value);
    int (*compressor_finish)(struct archive_write *);
    int (*compressor_write)(struct archive_write *, const void *buffer, std::size_t length);
    // Room in the output for the next `wanted` uncompressed bytes (see kestrum::write_data_space);
    // set only by a compressor that stores bytes as they come.
    std::span<unsigned char> (*compressor_space)(struct archive_write *, std::size_t wanted);

    // Format-writer slots.
    void *format_data;
    const char *format_module_name;
    int (*format_init)(struct archive_write *);
    int (*format_options)(struct archive_write *, const char *key, const char *value);
    int (*format_finish)(struct archive_write *);
    int (*format_destroy)(struct archive_write *);
    int (*format_finish_entry)(struct archive_write *);
    int (*format_write_header)(struct archive_write *, struct archive_entry *);
    ssize_t (*format_write_data)(struct archive_write *, const void *buffer, std::size_t length);
    // The format hands an entry's data bytes to the compressor unchanged, from the caller's own
    // pointer and with nothing before them, so they can be placed in the output beforehand.
    int format_passes_data;

    // Set by the ready-made clients when the output keeps no record boundaries (a regular file
    // or a pipe): whole blocks may then go out several to a write.  Tapes and other devices get
    // one block per write, since there a write is a record.
    int output_takes_runs;
    // Set by the ready-made clients when the output is a regular file.
    int output_is_file;

    // Asked for by archive_write_set_write_behind: the descriptor clients write on a thread.
    int write_behind;
    // The writer-behind of the open descriptor client, if it has one (the client owns it): a
    // compressor may place bytes straight into its chunks.  Null once the client closes.
    kestrum::fd_write_behind *output_behind;

    // Set by the first client write that fails.  A failed write is final: the client may have
    // taken part of the bytes, so nothing written after it could join up with what came before.
    int output_failed;
};

// Format writers hand their bytes to the compressor through this.  Until a compressor has opened
// the client (or after a failed open) there is nowhere to put them.
inline int __archive_write_output(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    if (a->compressor_write == nullptr) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_PROGRAMMER, "Archive is not open for writing");
        return ARCHIVE_FATAL;
    }
    if (a->output_failed) {
        // Within the operation that met the failure its own message stands alone.
        if (a->archive.error == nullptr)
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Archive output failed earlier");
        return ARCHIVE_FATAL;
    }
    return a->compressor_write(a, buffer, length);
}

// ---- Format writers: installation and entry bodies ----

namespace kestrum {

// What a format's selection function puts into the handle; a slot left null stays empty.
struct format_writer_slots {
    const char *selector = nullptr;           // the selection function, as the handle check names it
    const char *no_memory_message = nullptr;  // ENOMEM text when the state cannot be made
    const char *module_name = nullptr;        // the module name its options are addressed to
    int code = 0;                             // the handle's format code and name
    const char *name = nullptr;
    // Whether the compressors pad the uncompressed stream to whole blocks; unset leaves the
    // handle's setting as it is.
    std::optional<bool> pad_uncompressed{};
    int (*init)(struct archive_write *) = nullptr;
    int (*options)(struct archive_write *, const char *key, const char *value) = nullptr;
    int (*write_header)(struct archive_write *, struct archive_entry *) = nullptr;
    // write_data hands the caller's bytes on unchanged and first (format_passes_data).
    bool passes_data = false;
    ssize_t (*write_data)(struct archive_write *, const void *buffer, std::size_t length) = nullptr;
    int (*finish_entry)(struct archive_write *) = nullptr;  // required
    int (*finish)(struct archive_write *) = nullptr;        // writes the archive's trailer
    // Null frees the State (its destructor releases what it holds); one given must free it too,
    // with take_format_state.
    int (*destroy)(struct archive_write *) = nullptr;
};

}  // namespace kestrum

// Runs the current format's destroy (if any) and empties every format-writer slot; each format's
// selection starts with this (through kestrum::install_format_writer).
void __archive_write_reset_format(struct archive_write *) noexcept;

// Puts `data` and the slots' functions and module name into the handle's format-writer slots.
void __archive_write_set_format_slots(struct archive_write *, void *data, const kestrum::format_writer_slots &) noexcept;

// Writes `count` zero bytes from the handle's zero block; the status of the first failed write.
int __archive_write_nulls(struct archive_write *, std::int64_t count) noexcept;

namespace kestrum {

template <class State>
State *format_state_of(struct archive_write *a) noexcept {
    return static_cast<State *>(a->format_data);
}

template <class State>
std::unique_ptr<State> take_format_state(struct archive_write *a) noexcept {
    return take_slot_state<State>(a->format_data);
}

template <class State>
int destroy_format_state(struct archive_write *a) noexcept {
    take_format_state<State>(a);
    return ARCHIVE_OK;
}

// A format's whole selection: the handle check (state new), the earlier format released, a fresh
// State (value-initialised) in format_data, then the slots, the padding choice, and the format
// code and name. A state that cannot be allocated is ENOMEM with the slots' message, ARCHIVE_FATAL,
// and leaves no format selected. The new state can be set up further through format_state_of.
template <class State>
int install_format_writer(struct archive *_a, const format_writer_slots &slots) noexcept {
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, slots.selector);
    auto *a = reinterpret_cast<archive_write *>(_a);
    __archive_write_reset_format(a);
    auto state = make_nothrow<State>();
    if (!state) {
        archive_set_error(_a, ENOMEM, "%s", slots.no_memory_message);
        return ARCHIVE_FATAL;
    }
    format_writer_slots filled = slots;
    if (filled.destroy == nullptr) filled.destroy = destroy_format_state<State>;
    __archive_write_set_format_slots(a, state.release(), filled);
    if (slots.pad_uncompressed) a->pad_uncompressed = *slots.pad_uncompressed ? 1 : 0;
    a->archive.format_code = slots.code;
    a->archive.format_name = slots.name;
    return ARCHIVE_OK;
}

// The data of an entry whose header announced its size: the archive takes no more than that, and
// what the caller leaves out becomes zeros, so that the next header lands where a reader looks.
struct entry_body {
    std::int64_t remaining = 0;  // announced bytes not written yet
    std::int64_t padding = 0;    // zeros owed after them, up to the format's alignment

    // A new entry of `size` bytes whose data is padded to a multiple of `alignment` (1: none). A
    // negative size announces nothing.
    void start(std::int64_t size, std::int64_t alignment) noexcept {
        remaining = std::max<std::int64_t>(size, 0);
        padding = padding_to(remaining, alignment);
    }
    // How much of `length` offered bytes the entry still takes.
    std::size_t accept(std::size_t length) const noexcept {
        return static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(remaining)
                   ? static_cast<std::size_t>(remaining)
                   : length;
    }
    void took(std::size_t n) noexcept { remaining -= static_cast<std::int64_t>(n); }
};

// A write_data step: at most the remaining bytes go out; the count taken, or the status of the
// failed write.
ssize_t write_body(struct archive_write *, entry_body &, const void *buffer, std::size_t length) noexcept;

// A finish_entry step: the bytes the caller did not write as zeros, then the padding; the body is
// empty afterwards, whatever the writes returned.
int finish_body(struct archive_write *, entry_body &) noexcept;

// The two steps as slot functions, for a State whose entry data is nothing but `Body`.
template <class State, entry_body State::*Body>
ssize_t write_body_slot(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    return write_body(a, format_state_of<State>(a)->*Body, buffer, length);
}
template <class State, entry_body State::*Body>
int finish_body_slot(struct archive_write *a) noexcept {
    return finish_body(a, format_state_of<State>(a)->*Body);
}

}  // namespace kestrum

// ---- Shared by the compressors and the ready-made clients ----

namespace kestrum {

// Settings a compressor's selection function makes; the handle releases them when another
// compressor is selected and when the handle itself is released, so a name they hold stays
// valid as long as the handle.
struct compressor_config {
    virtual ~compressor_config() = default;
};

template <class Config>
Config *compressor_config_of(struct archive_write *a) noexcept {
    return static_cast<Config *>(static_cast<compressor_config *>(a->compressor_config));
}
inline void set_compressor_config(struct archive_write *a, compressor_config *config) noexcept {
    a->compressor_config = config;
}

// A block of bytes that frees itself; null when memory ran out.
using byte_buffer = std::unique_ptr<unsigned char[], free_deleter>;
inline byte_buffer make_byte_buffer(std::size_t size) noexcept {
    return byte_buffer(static_cast<unsigned char *>(std::malloc(size > 0 ? size : 1)));
}

// A compression library's refusal to start, and how it is reported.
struct library_failure {
    int status;  // the library's own code
    int error_number;
    const char *message;
};

}  // namespace kestrum

// Releases the compressor's configuration (if any) and empties every compressor slot; each
// compressor's selection function starts with this.
void __archive_write_reset_compressor(struct archive_write *) noexcept;

// The first step of every compressor init: the client's opener, when it has one.
inline int __archive_write_open_client(struct archive_write *a) noexcept {
    if (a->client_opener == nullptr) return ARCHIVE_OK;
    return a->client_opener(&a->archive, a->client_data);
}

// ARCHIVE_FATAL with the standard message when no client writer was registered.
int __archive_write_check_client(struct archive_write *) noexcept;

// Hands all bytes to the client writer, calling again with the rest after a short write; each
// count is added to the compressed position.  A client result of 0 or less is ARCHIVE_FATAL
// (the client has set the message) and sets output_failed, after which this and
// __archive_write_flush_full return ARCHIVE_FATAL without calling the client again.
int __archive_write_client_all(struct archive_write *, const void *buffer, std::size_t length) noexcept;

// For a compressor whose output buffer is full: hands it to the client once, moves an unwritten
// tail to the front and reports the free space in *free_space.
int __archive_write_flush_full(struct archive_write *, unsigned char *buffer, std::size_t size,
                               std::size_t *free_space) noexcept;

// Length of the final block holding `filled` bytes, by bytes_per_block and bytes_in_last_block.
std::size_t __archive_write_last_block_length(const struct archive_write *, std::size_t filled) noexcept;

// Pads the `filled` bytes at the start of `buffer` (which holds at least bytes_per_block bytes)
// to the final block's length and writes them.  Nothing is written when `filled` is 0.
int __archive_write_last_block(struct archive_write *, unsigned char *buffer, std::size_t filled) noexcept;

// The final block of a compressed stream.  Decoders take zeros after the stream for damage, so
// the stream ends at its last byte wherever the output keeps no record boundaries
// (output_takes_runs); only a device, where a write is a record, gets the last block padded as
// __archive_write_last_block pads it.
int __archive_write_compressed_last_block(struct archive_write *, unsigned char *buffer, std::size_t filled) noexcept;

// A compressor's output buffer: one block, or a fixed size when blocking is off (the output then
// goes out unpadded).  ENOMEM "Can't allocate data for compression buffer" when memory is short.
int __archive_write_output_buffer(struct archive_write *, kestrum::byte_buffer *buffer, std::size_t *size) noexcept;

// The "compression-level" option of the compressors that take one: a single digit, brought into
// [lowest, highest] and stored in *level.  Any other key or value is ARCHIVE_WARN and leaves *level.
int __archive_write_level_option(const char *key, const char *value, int lowest, int highest, int *level) noexcept;

// A compressor option `name` that takes a decimal number (digits only), brought into
// [lowest, highest] and stored in *number.  Any other key or value is ARCHIVE_WARN and leaves *number.
int __archive_write_number_option(const char *key, const char *value, const char *name, int lowest, int highest,
                                  int *number) noexcept;

// The "threads" option of the compressors that can work in parallel: 1 (the default) compresses
// on the caller's thread; 0 is one thread per online processor; at most max_compressor_threads.
namespace kestrum {
constexpr int max_compressor_threads = 64;
}
int __archive_write_threads_option(const char *key, const char *value, int *threads) noexcept;

// Reports a compression library's refusal to start with the row for `status`, or any other status
// as ARCHIVE_ERRNO_MISC "Internal error initializing compression library"; always ARCHIVE_FATAL.
int __archive_write_library_failure(struct archive_write *, int status,
                                    std::span<const kestrum::library_failure> known) noexcept;

// The ready-made clients' one write: the whole buffer, or -1 with "Write error" and errno.
ssize_t __archive_write_to_fd(struct archive *, int fd, const void *buffer, std::size_t length) noexcept;
// The writer-behind a descriptor client uses when the caller asked for one and the output is a
// regular file; null otherwise (or when it cannot start), and the client writes by itself.
std::unique_ptr<kestrum::fd_write_behind> __archive_write_behind_for(struct archive *, int fd,
                                                                     const struct stat &st) noexcept;

// ---- The steps every compressor takes alike ----

namespace kestrum {

// What a compressor's selection function puts into the handle; a slot left null stays empty.
struct compressor_slots {
    int (*init)(struct archive_write *) = nullptr;
    int (*options)(struct archive_write *, const char *key, const char *value) = nullptr;
    int (*finish)(struct archive_write *) = nullptr;
    int code = 0;
    const char *name = nullptr;
};

// A selection function's work after its magic check: the earlier compressor is released, a fresh
// Config (none when Config is void) becomes the configuration, then the slots and names are set.
// A configuration that cannot be allocated is ENOMEM "Out of memory", ARCHIVE_FATAL, with every
// slot left empty.
template <class Config = void>
int select_compressor(struct archive_write *a, const compressor_slots &slots) noexcept {
    __archive_write_reset_compressor(a);
    if constexpr (!std::is_void_v<Config>) {
        auto config = make_nothrow<Config>();
        if (!config) {
            archive_set_error(&a->archive, ENOMEM, "Out of memory");
            return ARCHIVE_FATAL;
        }
        set_compressor_config(a, config.release());
    }
    a->compressor_init = slots.init;
    a->compressor_options = slots.options;
    a->compressor_finish = slots.finish;
    a->archive.compression_code = slots.code;
    a->archive.compression_name = slots.name;
    return ARCHIVE_OK;
}

template <class State>
State *compressor_state_of(struct archive_write *a) noexcept {
    return static_cast<State *>(a->compressor_data);
}

// A compressor's init allocates its state with this: ENOMEM "Can't allocate data for compression"
// and null when memory is short.
template <class State>
std::unique_ptr<State> make_compressor_state(struct archive_write *a) noexcept {
    auto state = make_nothrow<State>();
    if (!state) archive_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return state;
}

// A compressor's finish takes its state back from the slot, so a second finish finds none (and
// does nothing); the owner releases it however the finish ends.
template <class State>
std::unique_ptr<State> take_compressor_state(struct archive_write *a) noexcept {
    return take_slot_state<State>(a->compressor_data);
}

// How a stream compressor takes uncompressed bytes in: into its count and its encoder, running the
// encoder as far as the bytes allow.  ARCHIVE_OK or ARCHIVE_FATAL (message set).
template <class State>
using feed_function = int (*)(struct archive_write *, State &, const unsigned char *bytes, std::size_t length) noexcept;

// The write slot of a stream compressor: the writer check, every byte through Feed, then the
// uncompressed position, which moves only when all of them were taken.
template <class State, feed_function<State> Feed>
int feed_compressor(struct archive_write *a, const void *buffer, std::size_t length) noexcept {
    if (__archive_write_check_client(a) != ARCHIVE_OK) return ARCHIVE_FATAL;
    if (Feed(a, *compressor_state_of<State>(a), static_cast<const unsigned char *>(buffer), length) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    a->archive.uncompressed_position += static_cast<std::int64_t>(length);
    return ARCHIVE_OK;
}

// Formats that want whole uncompressed blocks (pad_uncompressed) get them at the finish: zeros from
// the handle's zero block, at most null_length at a time, go through `feed` until the compressor's
// count `total_in` (which feed advances) is a multiple of bytes_per_block.  Feed's first failure
// is returned.
template <class State>
int pad_uncompressed(struct archive_write *a, State &state, const std::int64_t &total_in,
                     feed_function<State> feed) noexcept {
    if (!a->pad_uncompressed || a->bytes_per_block <= 0) return ARCHIVE_OK;
    const auto block = static_cast<std::int64_t>(a->bytes_per_block);
    while (total_in % block != 0) {
        const auto n = std::min(static_cast<std::size_t>(block - total_in % block), a->null_length);
        const int ret = feed(a, state, a->nulls, n);
        if (ret != ARCHIVE_OK) return ret;
    }
    return ARCHIVE_OK;
}

// __archive_write_flush_full for a compression library's stream, whose next_out and avail_out
// then describe the free space; the libraries differ only in those two fields' types.
template <class Stream>
int flush_stream_output(struct archive_write *a, Stream &stream, unsigned char *buffer, std::size_t size) noexcept {
    std::size_t free_space = 0;
    if (__archive_write_flush_full(a, buffer, size, &free_space) != ARCHIVE_OK) return ARCHIVE_FATAL;
    stream.next_out = reinterpret_cast<decltype(stream.next_out)>(buffer + size - free_space);
    stream.avail_out = static_cast<decltype(stream.avail_out)>(free_space);
    return ARCHIVE_OK;
}

// What one run of a compression library came to, as the drive loop sees it.
enum class stream_step {
    progress,  // input taken or output made: a write is done once all its input is taken
    more,      // finishing goes on
    end,       // the stream is complete
    failed,    // the step has set the message
};

// The drive loop of a library compressor: a full output buffer goes to the client first; while
// writing, the loop ends once all input is taken; `step` runs the library once (finishing or
// not) and says what came of it.
template <class Stream, class Step>
int drive_stream(struct archive_write *a, Stream &stream, unsigned char *buffer, std::size_t size, bool finishing,
                 Step &&step) noexcept {
    for (;;) {
        if (stream.avail_out == 0 && flush_stream_output(a, stream, buffer, size) != ARCHIVE_OK) return ARCHIVE_FATAL;
        if (!finishing && stream.avail_in == 0) return ARCHIVE_OK;
        switch (step()) {
        case stream_step::progress:
            if (!finishing && stream.avail_in == 0) return ARCHIVE_OK;
            break;
        case stream_step::more:
            break;
        case stream_step::end:
            return ARCHIVE_OK;
        case stream_step::failed:
            return ARCHIVE_FATAL;
        }
    }
}

}  // namespace kestrum

#endif
