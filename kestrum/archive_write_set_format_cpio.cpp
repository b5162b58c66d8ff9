// POSIX octet-oriented ("odc") cpio writer.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "archive.h"
#include "archive_cpio_layout.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

using kestrum::field;
using namespace kestrum::cpio_layout;

// The largest number the 6-digit octal inode field holds.
constexpr int max_synthetic_ino = 0777777;

// Real inode of a linked file (or directory, whose link count is above one too) → the number
// it was given.  Open addressing in one array that doubles: a walk allocates a handful of times
// in all, not once for each directory.
class ino_numbers {
public:
    // The number stored for `ino`, else `number` stored for it; 0 when the table cannot grow.
    int find_or_add(std::int64_t ino, int number) noexcept {
        if (2 * (used_ + 1) > capacity_ && !grow()) return 0;
        slot &s = place(slots_.get(), capacity_, ino);
        if (s.number == 0) {
            s = {ino, number};
            ++used_;
        }
        return s.number;
    }

private:
    struct slot {
        std::int64_t ino;
        int number;  // 0: free (numbers start at 1)
    };
    std::unique_ptr<slot[], kestrum::free_deleter> slots_;
    std::size_t capacity_ = 0;  // a power of two
    std::size_t used_ = 0;

    static slot &place(slot *slots, std::size_t capacity, std::int64_t ino) noexcept {
        // Fibonacci hashing spreads the runs of consecutive inode numbers a tree has.
        std::size_t i = static_cast<std::size_t>((static_cast<std::uint64_t>(ino) * 0x9E3779B97F4A7C15ULL) >> 32);
        for (;; ++i) {
            slot &s = slots[i & (capacity - 1)];
            if (s.number == 0 || s.ino == ino) return s;
        }
    }

    bool grow() noexcept {
        const std::size_t capacity = capacity_ == 0 ? 256 : 2 * capacity_;
        std::unique_ptr<slot[], kestrum::free_deleter> grown(static_cast<slot *>(std::calloc(capacity, sizeof(slot))));
        if (!grown) return false;
        for (std::size_t i = 0; i < capacity_; ++i)
            if (slots_[i].number != 0) place(grown.get(), capacity, slots_[i].ino) = slots_[i];
        slots_ = std::move(grown);
        capacity_ = capacity;
        return true;
    }
};

struct cpio_writer {
    kestrum::entry_body body;
    // Inode numbers as written: real ones do not fit the field, and links are recognised by equal
    // numbers, so each file gets the next small number and its other names get the same one.
    int ino_next = 0;  // the last number given
    ino_numbers ino_table;
};

using header_span = std::span<unsigned char, odc_size>;

bool format_octal(std::int64_t value, header_span h, field f) noexcept {
    return format_clamped(value, h.subspan(f.offset, f.width), 8);
}

// The number the entry's inode is written as; -1 when the table cannot grow.
int synthesize_ino_value(cpio_writer *cpio, archive_entry *entry) noexcept {
    const std::int64_t ino = archive_entry_ino64(entry);
    if (ino == 0) return 0;  // the trailer, and entries that never had one
    if (archive_entry_nlink(entry) < 2) return ++cpio->ino_next;
    const int number = cpio->ino_table.find_or_add(ino, cpio->ino_next + 1);
    if (number == 0) return -1;
    if (number == cpio->ino_next + 1) ++cpio->ino_next;
    return number;
}

using kestrum::text_or_empty;

int archive_write_cpio_header(archive_write *a, archive_entry *entry) noexcept {
    auto *cpio = kestrum::format_state_of<cpio_writer>(a);
    const std::string_view path = text_or_empty(archive_entry_pathname(entry));
    const auto namesize = static_cast<std::int64_t>(path.size()) + 1;

    std::array<unsigned char, odc_size> block{};
    const header_span h(block);
    std::copy(odc_magic_text.begin(), odc_magic_text.end(), block.begin());
    format_octal(static_cast<std::int64_t>(archive_entry_dev(entry)), h, odc_dev);
    const int ino = synthesize_ino_value(cpio, entry);
    if (ino < 0) {
        archive_set_error(&a->archive, ENOMEM, "No memory for ino translation table");
        return ARCHIVE_FATAL;
    }
    if (ino > max_synthetic_ino) {
        archive_set_error(&a->archive, ERANGE, "Too many files for this cpio format");
        return ARCHIVE_FATAL;
    }
    format_octal(ino, h, odc_ino);
    format_octal(archive_entry_mode(entry), h, odc_mode);
    format_octal(archive_entry_uid(entry), h, odc_uid);
    format_octal(archive_entry_gid(entry), h, odc_gid);
    format_octal(archive_entry_nlink(entry), h, odc_nlink);
    const auto type = archive_entry_filetype(entry);
    format_octal(type == AE_IFBLK || type == AE_IFCHR ? static_cast<std::int64_t>(archive_entry_rdev(entry)) : 0, h,
                 odc_rdev);
    format_octal(archive_entry_mtime(entry), h, odc_mtime);

    if (type != AE_IFREG) archive_entry_set_size(entry, 0);
    const std::string_view target = text_or_empty(archive_entry_symlink(entry));
    if (const int r = format_sizes(&a->archive, kestrum::field_bytes(h, odc_namesize), namesize,
                                   kestrum::field_bytes(h, odc_filesize),
                                   !target.empty() ? static_cast<std::int64_t>(target.size()) : archive_entry_size(entry), 8);
        r != ARCHIVE_OK)
        return r;

    if (__archive_write_output(a, block.data(), block.size()) < ARCHIVE_WARN) return ARCHIVE_FATAL;
    // The name goes out with its NUL; an empty name is the NUL alone.
    if (__archive_write_output(a, path.empty() ? "" : path.data(), path.size() + 1) < ARCHIVE_WARN)
        return ARCHIVE_FATAL;

    cpio->body.start(archive_entry_size(entry), 1);
    if (!target.empty()) return __archive_write_output(a, target.data(), target.size());
    return ARCHIVE_OK;
}

int archive_write_cpio_finish(archive_write *a) noexcept {
    return write_trailer(&a->archive, [a](archive_entry *trailer) { return archive_write_cpio_header(a, trailer); });
}

}  // namespace

int archive_write_set_format_cpio(struct archive *_a) noexcept {
    return kestrum::install_format_writer<cpio_writer>(
        _a, {.selector = "archive_write_set_format_cpio",
             .no_memory_message = "Can't allocate cpio data",
             .module_name = "cpio",
             .code = ARCHIVE_FORMAT_CPIO_POSIX,
             .name = "POSIX cpio",
             .pad_uncompressed = true,
             .write_header = archive_write_cpio_header,
             .passes_data = true,
             .write_data = kestrum::write_body_slot<cpio_writer, &cpio_writer::body>,
             .finish_entry = kestrum::finish_body_slot<cpio_writer, &cpio_writer::body>,
             .finish = archive_write_cpio_finish});
}
