// Contracts between the read core, its decompression filters and the format readers.
#ifndef KESTRUM_ARCHIVE_READ_PRIVATE_H_INCLUDED
#define KESTRUM_ARCHIVE_READ_PRIVATE_H_INCLUDED

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "archive.h"
#include "archive_private.h"
#include "archive_string.h"
#include "kestrum_support.h"

struct archive_read;
struct archive_read_filter;

// Registrations name only the members they use; the others stay null.
struct archive_read_filter_bidder {
    void *data = nullptr;
    // Tells apart registrations that share a bid function (the program filter's command and
    // signature); empty for a filter that can exist only once. The bytes live in `data`.
    std::string_view identity{};
    // Bits of the upstream data checked; 0 is no claim.
    int (*bid)(struct archive_read_filter_bidder *, struct archive_read_filter *upstream) = nullptr;
    int (*init)(struct archive_read_filter *) = nullptr;
    int (*options)(struct archive_read_filter_bidder *, const char *key, const char *value) = nullptr;
    int (*free)(struct archive_read_filter_bidder *) = nullptr;
};

struct archive_read_filter {
    struct archive_read_filter_bidder *bidder;  // null for the client proxy at the bottom
    struct archive_read_filter *upstream;
    struct archive_read *archive;
    ssize_t (*read)(struct archive_read_filter *, const void **block);
    std::int64_t (*skip)(struct archive_read_filter *, std::int64_t request);
    int (*close)(struct archive_read_filter *);
    void *data;
    const char *name;
    int code;

    // Unconsumed data is in copy_buf while copy_avail > 0, else in block.
    char *copy_buf;
    std::size_t copy_buf_size;
    char *copy_next;
    std::size_t copy_avail;
    const char *block;
    std::size_t block_total;
    const char *block_next;
    std::size_t block_avail;
    std::int64_t position;
    char at_eof;
    char failed;

    // What the handle said when this stage failed: a later operation has cleared the handle's
    // error by the time a reader runs into the dead stage, and the cause must still be told.
    archive_string failure_text;
    int failure_errno;
};

// A format reader's slot; registrations name only the members they use. A slot is free while
// its bid is null.
struct archive_format_descriptor {
    void *data = nullptr;
    const char *name = nullptr;  // identifies the reader, and is the module name for its options
    int (*bid)(struct archive_read *) = nullptr;
    int (*options)(struct archive_read *, const char *key, const char *value) = nullptr;
    int (*read_header)(struct archive_read *, struct archive_entry *) = nullptr;
    int (*read_data)(struct archive_read *, const void **block, std::size_t *size, std::int64_t *offset) = nullptr;
    int (*read_data_skip)(struct archive_read *) = nullptr;
    int (*cleanup)(struct archive_read *) = nullptr;
};

// Room for every reader of the library (tar, cpio, zip, iso9660, ar, mtree, xar, empty) and a
// spare, so that archive_read_support_format_all always fits.
constexpr int ARCHIVE_READ_READERS = 8;
constexpr int ARCHIVE_READ_FORMAT_SLOTS = ARCHIVE_READ_READERS + 1;
// Room for every built-in filter (gzip, bzip2, xz, lzma, compress, uu, rpm, zstd), a spare, and
// the program filters a caller adds on top of archive_read_support_compression_all.
constexpr int ARCHIVE_READ_BUILTIN_FILTERS = 8;
constexpr int ARCHIVE_READ_PROGRAM_FILTERS = 7;
constexpr int ARCHIVE_READ_BIDDER_SLOTS = ARCHIVE_READ_BUILTIN_FILTERS + 1 + ARCHIVE_READ_PROGRAM_FILTERS;
// Decompression stages stacked above the client; input that keeps decoding into another
// compressed stream is refused beyond this.
constexpr int ARCHIVE_READ_MAX_FILTERS = 25;

struct archive_read {
    struct archive archive;
    struct archive_entry *entry;

    std::int64_t skip_file_dev;
    std::int64_t skip_file_ino;

    const char *data_block;
    std::int64_t data_offset;
    std::int64_t data_output_offset;
    std::size_t data_remaining;
    // The reader has reported the end of the member's data; data_offset is then the member's
    // full length, and what lies between the last block and it is a hole still to hand out.
    bool data_end_seen;

    archive_read_callback *client_reader;
    archive_skip_callback *client_skipper;
    archive_close_callback *client_closer;

    struct archive_read_filter_bidder bidders[ARCHIVE_READ_BIDDER_SLOTS];
    struct archive_read_filter *filter;

    std::int64_t header_position;

    struct archive_format_descriptor formats[ARCHIVE_READ_FORMAT_SLOTS];
    struct archive_format_descriptor *format;

    void *extract;
    int (*extract_cleanup)(struct archive_read *);

    // The client's descriptor when it is a regular file whose bytes can also be read at any offset
    // (pread) without moving the stream; -1 otherwise.  Readers of formats that keep an index at
    // the end may consult it there.
    int random_access_fd = -1;

    // Threads the decoding may use besides the caller's ("threads" among the filter options):
    // 1 decodes on the caller's thread alone.
    int threads = 1;

    // The handle's own copy of the top filter's name: a program filter's name lives in its
    // state, which close frees while callers may still ask for the name.
    archive_string compression_name_copy;
};

// Registration (state new). The reader or filter described is put into the first free slot:
// ARCHIVE_OK. One already registered (a reader of the same name; a filter with the same bid
// function and identity) keeps its slot and the offer is refused with ARCHIVE_WARN: the caller
// frees what it made for the offer and reports ARCHIVE_OK. A full table is ARCHIVE_FATAL with the
// message set; so is an offer without a bid function.
int __archive_read_register_format(struct archive_read *, const archive_format_descriptor &offered) noexcept;
int __archive_read_register_bidder(struct archive_read *, const struct archive_read_filter_bidder &offered) noexcept;

const void *__archive_read_ahead(struct archive_read *, std::size_t min, ssize_t *avail) noexcept;
const void *__archive_read_filter_ahead(struct archive_read_filter *, std::size_t min, ssize_t *avail) noexcept;
std::int64_t __archive_read_consume(struct archive_read *, std::int64_t n) noexcept;
std::int64_t __archive_read_filter_consume(struct archive_read_filter *, std::int64_t n) noexcept;
std::int64_t __archive_read_skip(struct archive_read *, std::int64_t n) noexcept;
std::int64_t __archive_read_skip_lenient(struct archive_read *, std::int64_t n) noexcept;
std::int64_t __archive_read_filter_skip(struct archive_read_filter *, std::int64_t n) noexcept;

// Descriptor helpers shared by the ready-made clients. The block read retries when interrupted.
ssize_t __archive_read_fd_block(int fd, void *buffer, std::size_t size) noexcept;

// A descriptor's place and length, learnt once at open so that a skip is a single seek. The
// client adds every byte it reads to `position`.
struct archive_read_seekable {
    int fd = -1;
    std::size_t block_size = 0;  // seeks are whole blocks of this size
    int can_skip = 0;
    std::int64_t position = 0;
    std::int64_t size = 0;       // of a regular file at open; seeks never pass it
};
// Fills in the state for a descriptor whose status is `st`: only a regular file whose position
// can be read is sought in.
void __archive_read_seekable_init(archive_read_seekable *, int fd, std::size_t block_size,
                                  const struct stat &st) noexcept;
// Skips whole blocks forward and returns the bytes skipped; 0 leaves the skip to reading
// (clearing can_skip for good when the descriptor cannot seek); -1 is a seek failure, errno set.
std::int64_t __archive_read_seek_blocks(archive_read_seekable *, std::int64_t request) noexcept;

// With threads above 1, puts a stage on top of the decompression chain that decodes ahead on
// a worker thread; plain input and external programs stay as they are. Lack of memory or
// threads leaves the chain as it was: ARCHIVE_OK either way.
int __archive_read_decode_ahead(struct archive_read *) noexcept;

// Turns a new filter into one that pipes its upstream through an external command.
int __archive_read_program(struct archive_read_filter *, const char *command) noexcept;

// Child processes with both ends piped; shared by the program filter and the program compressor.
pid_t __archive_create_child(const char *command, int *child_stdin, int *child_stdout) noexcept;
void __archive_check_child(int in, int out) noexcept;
// Writes into a child's input, retrying when interrupted. A child that has gone away makes the
// write fail with EPIPE instead of killing the process with SIGPIPE.
ssize_t __archive_child_write(int fd, const void *bytes, std::size_t length) noexcept;

namespace kestrum {

// ---- registration ----

// What a support function reports for a registration: finding its reader or filter already
// there is no fault.
constexpr int registration_result(int registered) noexcept {
    return registered == ARCHIVE_WARN ? ARCHIVE_OK : registered;
}

// A built-in filter's registration, once its support function has checked the handle.
inline int register_filter(struct archive *a, const archive_read_filter_bidder &offered) noexcept {
    return registration_result(__archive_read_register_bidder(reinterpret_cast<archive_read *>(a), offered));
}

// The support functions the _all registrations run, in order.
using support_function = int (*)(struct archive *) noexcept;

// Runs each registration; the first ARCHIVE_FATAL (a full table, no memory) stops the run and is
// returned with its message, alone. Anything milder is no reason to leave the rest out: ARCHIVE_OK.
inline int register_all(struct archive *a, std::span<const support_function> registrations) noexcept {
    archive_clear_error(a);
    for (support_function enable : registrations)
        if (enable(a) == ARCHIVE_FATAL) return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}

// After a registration that offered `owner`'s object as slot data: a slot that took it owns it
// now; otherwise the owner frees it. Returns what the support function reports.
template <class Owned>
int keep_if_registered(std::unique_ptr<Owned> &owner, int registered) noexcept {
    if (registered == ARCHIVE_OK) (void)owner.release();
    return registration_result(registered);
}

// A reader's registration with its fresh state, which becomes the slot's data.
template <class State>
int register_format_reader(archive_read *a, std::unique_ptr<State> state, archive_format_descriptor offered) noexcept {
    offered.data = state.get();
    return keep_if_registered(state, __archive_read_register_format(a, offered));
}

// ---- decoding stages ----

using filter_read_fn = ssize_t (*)(archive_read_filter *, const void **block);
using filter_close_fn = int (*)(archive_read_filter *);

// A fresh state for a stage, or null with the handle told why.
template <class State>
std::unique_ptr<State> new_filter_state(archive_read_filter *self, const char *no_memory_message) noexcept {
    auto state = make_nothrow<State>();
    if (!state) archive_set_error(&self->archive->archive, ENOMEM, "%s", no_memory_message);
    return state;
}

// Puts a stage to work on its state; its close takes the state back with take_filter_state.
template <class State>
int install_filter(archive_read_filter *self, std::unique_ptr<State> state, filter_read_fn read,
                   filter_close_fn close) noexcept {
    self->read = read;
    self->skip = nullptr;
    self->close = close;
    self->data = state.release();
    return ARCHIVE_OK;
}

// The whole start of a stage that needs nothing but a fresh state.
template <class State>
int start_filter(archive_read_filter *self, int code, const char *name, const char *no_memory_message,
                 filter_read_fn read, filter_close_fn close) noexcept {
    self->code = code;
    self->name = name;
    auto state = new_filter_state<State>(self, no_memory_message);
    if (!state) return ARCHIVE_FATAL;
    return install_filter(self, std::move(state), read, close);
}

// Takes a state back from the slot that held it, leaving the slot empty, so that a second
// release finds nothing.
template <class State>
std::unique_ptr<State> take_slot_state(void *&slot) noexcept {
    std::unique_ptr<State> state(static_cast<State *>(slot));
    slot = nullptr;
    return state;
}

template <class State>
std::unique_ptr<State> take_filter_state(archive_read_filter *self) noexcept {
    return take_slot_state<State>(self->data);
}

// The close of a stage whose state holds nothing but memory.
template <class State>
int free_filter_state(archive_read_filter *self) noexcept {
    take_filter_state<State>(self);
    return ARCHIVE_OK;
}

// The result of a read that made `produced` bytes at `out`; the block is set only when it holds some.
inline ssize_t hand_out(const void **block, const void *out, std::size_t produced) noexcept {
    if (produced > 0) *block = out;
    return static_cast<ssize_t>(produced);
}

// As above, for a read that may have met damage (`fault`; Fault{} is none). With nothing made the
// fault is reported now; else it waits in `pending` for the next read, so that the bytes decoded
// before the damage still reach the reader.
template <class Fault, class Report>
ssize_t hand_out(const void **block, const void *out, std::size_t produced, Fault fault, Fault &pending,
                 Report report) {
    if (!(fault == Fault{})) {
        if (produced == 0) return report(fault);
        pending = fault;
    }
    return hand_out(block, out, produced);
}
}  // namespace kestrum

#endif
