// Reader for CD-ROM file system images (ISO9660) with the Joliet and Rock Ridge extensions and
// zisofs-compressed files, in one forward pass.  A disc image points forwards and backwards at
// will, so the whole directory tree is read first (directories in the order of their extents),
// every file is queued by the position of its data, and entries come out in ascending position:
// nothing is ever sought backwards.  Memory grows with the directory tree, never with file data.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include <zlib.h>

#include "archive.h"
#include "archive_codec.h"
#include "archive_endian.h"
#include "archive_entry.h"
#include "archive_field.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"
#include "kestrum_support.h"

namespace {

using namespace std::string_view_literals;
using bytes = std::span<const unsigned char>;
using kestrum::be32;
using kestrum::both32;
using kestrum::field;
using kestrum::le16;
using kestrum::le32;

constexpr std::int64_t system_area_size = 32768;  // 16 blocks nobody but a boot loader reads
constexpr std::size_t descriptor_size = 2048;
constexpr std::int64_t root_block_size = 2048;    // the root is located in these units whatever the volume says
// The window works out as 32768 + 8 * 2048 = 49152 bytes. An image shorter than this takes the
// second path in the bid function, which needs no more than the system area and six bytes.
constexpr std::size_t bid_window = 49152;        // the system area and 8 descriptors
constexpr std::size_t identifier_end = 6;        // type byte and "CD001"

// Volume descriptor.  Numbers stored twice (little-endian copy, then big-endian) are read from
// the little-endian copy.
constexpr field vd_type{0, 1}, vd_id{1, 5}, vd_version{6, 1}, vd_unused1{7, 1}, vd_reserved2{72, 8},
    vd_partition_le{72, 4}, vd_partition_be{76, 4}, vd_volume_space_size{80, 8}, vd_reserved3{88, 32},
    vd_escape{88, 3}, vd_logical_block_size{128, 4}, vd_type_l_path_table{140, 4},
    vd_type_m_path_table{148, 4}, vd_root_record{156, 34}, vd_file_structure_version{881, 1},
    vd_reserved4{882, 1}, vd_reserved5{1395, 653};
// These compile-time checks tie the hand-written offsets together, so a mistyped one stops the
// build instead of misreading images. The last field, for instance, must end at 1395 + 653 = 2048,
// the size of a descriptor.
static_assert(vd_reserved5.offset + vd_reserved5.width == descriptor_size);
static_assert(vd_id.offset + vd_id.width == identifier_end);
static_assert(vd_reserved2.offset + vd_reserved2.width == vd_volume_space_size.offset);
static_assert(vd_root_record.offset + vd_root_record.width == 190);

// Directory record.
constexpr field dr_length{0, 1}, dr_extent{2, 8}, dr_size{10, 8}, dr_date{18, 7}, dr_flags{25, 1},
    dr_name_len{32, 1}, dr_name{33, 0};
// The 33 fixed bytes in front of the name plus a name of at least one byte.
constexpr std::size_t dr_min_length = 34;
static_assert(dr_date.offset + dr_date.width == dr_flags.offset);
static_assert(dr_name_len.offset + dr_name_len.width == dr_name.offset);
constexpr unsigned char dr_flag_directory = 0x02, dr_flag_multi_extent = 0x80;

// zisofs file body header.
constexpr field zf_magic{0, 8}, zf_uncompressed_size{8, 4}, zf_header_size{12, 1}, zf_log2_bs{13, 1},
    zf_reserved{14, 2};
constexpr std::size_t zisofs_header_size = 16;
static_assert(zf_reserved.offset + zf_reserved.width == zisofs_header_size);
constexpr unsigned char zisofs_magic[zf_magic.width] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};

constexpr std::size_t joliet_name_max = 206;  // 103 UCS-2 characters
constexpr std::uint32_t iso9660_magic = 0x96609660;
constexpr std::size_t heap_initial = 1024, ce_heap_initial = 16;

// ---- byte fields ----

bytes field_of(bytes b, field f) noexcept { return kestrum::field_bytes(b, f); }
// There is no bounds check here. Callers pass a full descriptor, a full zisofs header or a
// directory record, and parse_file_info tests for an empty record before it asks for the length
// byte.
unsigned byte_at(bytes b, field f) noexcept { return b[f.offset]; }
bool all_zero(bytes b) noexcept {
    return std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
}
bool zero_field(bytes b, field f) noexcept { return all_zero(field_of(b, f)); }

// ---- growable arrays ----

// A malloc'd array of plain records; growth fails softly and the caller decides what that means.
template <class T>
class growable {
    // Growth moves the elements as raw bytes through realloc, and slots are filled by assignment
    // without a constructor ever running, so element types with their own copy or destroy logic
    // must stay out.
    static_assert(std::is_trivially_copyable_v<T>);

public:
    std::size_t size() const noexcept { return count_; }
    T &operator[](std::size_t i) noexcept { return items_[i]; }
    const T &operator[](std::size_t i) const noexcept { return items_[i]; }
    // Capacity starts at first_capacity and then doubles, for example 4, 8, 16. When it returns
    // false the old elements and the count are unchanged. The item must not refer into this same
    // array, because growing may free the block it lives in before it is copied.
    bool push_back(const T &item, std::size_t first_capacity) noexcept {
        if (count_ == capacity_) {
            const std::size_t want = capacity_ == 0 ? first_capacity : capacity_ * 2;
            // The first test catches a doubling that wrapped around and a first capacity of zero;
            // the second keeps the byte count passed to realloc from overflowing.
            if (want <= capacity_ || want > std::numeric_limits<std::size_t>::max() / sizeof(T)) return false;
            void *grown = std::realloc(items_.get(), want * sizeof(T));
            // A failed realloc leaves the old block alive and still owned by items_, so returning
            // here loses nothing. After a success the old pointer is already dealt with by
            // realloc, which is why it is released and not freed before the new one is stored.
            if (grown == nullptr) return false;
            (void)items_.release();
            items_.reset(static_cast<T *>(grown));
            capacity_ = want;
        }
        items_[count_++] = item;
        return true;
    }
    // The array must not be empty, or the unsigned count wraps. Capacity is kept for later pushes.
    void pop_back() noexcept { --count_; }

private:
    std::unique_ptr<T[], kestrum::free_deleter> items_;
    std::size_t count_ = 0, capacity_ = 0;
};

// One piece of a file that is stored in several places. Both numbers are in bytes, with the block
// number already multiplied out.
struct extent {
    std::int64_t offset, size;
};

// What is known of one directory record, kept from the tree walk until the reader is cleaned up.
// Heaps, queues and parent links hold plain pointers to it; the chain through use_next is the sole
// owner, so those pointers stay valid as long as the iso9660 state lives.
struct file_info {
    file_info *use_next = nullptr;  // every record made, for release
    file_info *parent = nullptr;
    file_info *next = nullptr;      // output queue
    std::int64_t offset = 0;        // of the data, in bytes
    // Stored bytes. For a file in several extents the first record ends up holding the sum of the
    // pieces, while the individual sizes stay in extents.
    std::int64_t size = 0;
    bool re = false;                // Rock Ridge "RE": lives in the relocation directory
    std::int64_t cl_offset = 0;     // Rock Ridge "CL": placeholder for the directory there (0: none)
    // Number of child directories, from which the link count of a directory entry is made. Moving
    // a relocated directory takes one from its old parent and adds one to the new one.
    int subdirs = 0;
    bool birthtime_is_set = false;
    std::int64_t birthtime = 0, mtime = 0, atime = 0, ctime = 0;
    std::uint64_t rdev = 0;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0, gid = 0;
    std::int64_t number = -1;       // inode for hard-link detection; -1 points nowhere
    unsigned nlinks = 1;
    kestrum::owned_string name;
    kestrum::owned_string symlink;
    bool has_symlink = false;
    // Set when an NM or SL entry says that its text goes on in the next entry of that kind, which
    // then appends instead of starting over. The next entry may lie in a continuation area, so the
    // flags are kept in the record.
    bool name_continues = false, symlink_continues = false;
    bool pz = false;
    unsigned pz_log2_bs = 0;
    std::uint32_t pz_uncompressed_size = 0;
    bool multi_extent = false;
    growable<extent> extents;
    // Set once the header of this directory has been returned. Until then next_cache_entry holds
    // back queued records that have it as parent.
    bool exposed = false;
};

// A binary min-heap; ties keep no particular order.
struct heap_item {
    // A byte position in the image: the data of a file, the extent of a directory, the target of a
    // CL placeholder or the block of a continuation area, depending on the heap.
    std::int64_t key;
    file_info *file;
    std::uint32_t ce_offset, ce_size;  // continuation requests only
};

// Gives back the item with the lowest position first, which is what lets a forward-only reader
// meet everything in the order it is stored. top, top_key and pop need a heap that is not empty;
// callers test empty() first.
class record_heap {
public:
    explicit record_heap(std::size_t first_capacity) noexcept : first_capacity_(first_capacity) {}
    bool empty() const noexcept { return items_.size() == 0; }
    const heap_item &top() const noexcept { return items_[0]; }
    std::int64_t top_key() const noexcept { return items_[0].key; }
    // The new item goes to the end and climbs while it is smaller than its parent. Pushing 5 onto
    // 10, 30, 20 swaps it with 30 and then with 10, giving 5, 10, 20, 30. There is no return value
    // for an allocation failure; that case goes to __archive_errx.
    void push(heap_item item) noexcept {
        if (!items_.push_back(item, first_capacity_)) __archive_errx(1, "Out of memory");
        std::size_t i = items_.size() - 1;
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(items_[i].key < items_[parent].key)) break;
            std::swap(items_[i], items_[parent]);
            i = parent;
        }
    }
    void push(file_info *file, std::int64_t key) noexcept { push(heap_item{key, file, 0, 0}); }
    // The last item replaces the root and sinks, changing places with its smaller child as long as
    // that child is smaller than itself. From 5, 10, 20, 30 it returns 5 and leaves 10, 30, 20.
    // With a single item the count becomes zero and the loop ends at once.
    heap_item pop() noexcept {
        const heap_item root = items_[0];
        items_[0] = items_[items_.size() - 1];
        items_.pop_back();
        const std::size_t n = items_.size();
        std::size_t i = 0;
        for (;;) {
            const std::size_t left = 2 * i + 1, right = left + 1;
            if (left >= n) break;
            std::size_t child = left;
            if (right < n && items_[right].key < items_[left].key) child = right;
            if (!(items_[child].key < items_[i].key)) break;
            std::swap(items_[i], items_[child]);
            i = child;
        }
        return root;
    }

private:
    growable<heap_item> items_;
    std::size_t first_capacity_;
};

// Records ready to be returned, first in first out.
class record_queue {
public:
    bool empty() const noexcept { return head_ == nullptr; }
    file_info *head() const noexcept { return head_; }
    // The link lives inside the record itself, so a record can be in one queue at a time and has
    // to be taken out of one before it is appended to another.
    void append(file_info *f) noexcept {
        f->next = nullptr;
        if (tail_ != nullptr) tail_->next = f;
        else head_ = f;
        tail_ = f;
    }
    file_info *take() noexcept {
        file_info *f = head_;
        head_ = f->next;
        // Without this the tail would still point at the record just handed out, and the next
        // append would hang its record behind that one instead of starting a new queue. The queue
        // must not be empty when take is called.
        if (head_ == nullptr) tail_ = nullptr;
        f->next = nullptr;
        return f;
    }
    // Puts f right behind `after`; false (f not queued) when `after` is not in the queue.
    bool insert_after(file_info *after, file_info *f) noexcept {
        for (file_info *p = head_; p != nullptr; p = p->next) {
            if (p != after) continue;
            f->next = p->next;
            p->next = f;
            // Keeps later appends going behind f when f has become the last record.
            if (tail_ == p) tail_ = f;
            return true;
        }
        return false;
    }

private:
    file_info *head_ = nullptr, *tail_ = nullptr;
};

// Decoding state of the current zisofs file. The two buffers and the zlib stream outlive an entry
// and are reused by the next one; zisofs_setup resets the per-file counters and flags.
struct zisofs_state {
    bool active = false;
    unsigned log2_bs = 0;
    std::uint32_t uncompressed_size = 0;
    std::int64_t consumed = 0;  // bytes of the file body taken so far
    unsigned char header[zisofs_header_size] = {};
    std::size_t header_avail = 0;
    bool header_passed = false;
    std::unique_ptr<unsigned char[], kestrum::free_deleter> block_pointers;
    std::size_t block_pointers_alloc = 0, block_pointers_size = 0, block_pointers_avail = 0;
    std::size_t block_off = 0;       // byte index of the next pointer pair
    // Counts down as input is used up. Zero means that the next call has to open a new block from
    // the pointer table.
    std::int64_t block_avail = 0;    // compressed bytes left in the open block
    bool block_ended = false;        // the open block's stream ended before its bytes did
    std::unique_ptr<unsigned char[], kestrum::free_deleter> uncompressed_buffer;
    std::size_t uncompressed_buffer_size = 0;
    bool initialized = false;
    z_stream stream{};
    // Set after the first successful inflateInit. From then on the stream is reset rather than
    // initialized again, and cleanup has to end it.
    bool stream_valid = false;
};

struct iso9660 {
    std::uint32_t magic = iso9660_magic;
    bool opt_support_joliet = true;
    bool opt_support_rockridge = true;

    bool seen_rockridge = false;
    bool seen_susp = false;
    // Taken from the SP entry of the root record: how many bytes to pass over at the start of the
    // system use area in a directory record before its entries begin.
    unsigned suspend_skip = 0;
    int seen_joliet = 0;
    bool descriptors_cut = false;  // the image ends inside its volume descriptors
    bool tree_read = false;

    std::int64_t logical_block_size = 0;
    std::int64_t volume_block = 0;
    // In bytes, the block size times the block count. Directories, files and continuation areas
    // are checked against it before they are read.
    std::int64_t volume_size = 0;
    std::int64_t primary_location = 0, primary_size = 0;
    std::int64_t joliet_location = 0, joliet_size = 0;

    // Bytes of the image already passed. It changes in skip_to and consume alone and has to agree
    // with the real read position, because the tests for data that lies behind the reader rest on
    // it.
    std::int64_t current_position = 0;
    // Continuation requests below this are refused: the bytes there are already passed, or being walked.
    std::int64_t ce_floor = 0;

    // Files, and directories not yet read, by the position of their data. read_entries takes
    // directories off the front, and next_cache_entry later takes off the rest.
    record_heap pending_files{heap_initial};
    // Directories marked RE that wait, by their own extent, for the placeholder that names them.
    record_heap re_dirs{heap_initial};
    // CL placeholders by the position they point to. As both heaps come out in ascending order,
    // relocate_dir can match them in a single pass.
    record_heap cl_files{heap_initial};
    // The relocation directory itself, kept out of the output queue until it is known whether any
    // directory is still left in it.
    file_info *rr_moved = nullptr;
    record_queue cache_files;
    record_heap ce_requests{ce_heap_initial};

    // Number and path of the last entry that was returned as itself and not as a link. A following
    // record with the same number becomes a hard link to that path.
    std::int64_t previous_number = -1;
    bool previous_set = false;
    kestrum::owned_string previous_pathname;
    kestrum::owned_string pathname;

    // Stored bytes still to be read of the current extent, whereas entry_sparse_offset counts the
    // bytes handed to the caller. For a zisofs file the two move at different speeds, because one
    // is compressed and the other is not.
    std::int64_t entry_bytes_remaining = 0;
    std::int64_t entry_sparse_offset = 0;
    file_info *entry_file = nullptr;
    std::size_t entry_extent = 0;  // index of the current extent of a multi-extent file
    zisofs_state entry_zisofs;

    file_info *use_files = nullptr;

    iso9660() = default;
    iso9660(const iso9660 &) = delete;
    iso9660 &operator=(const iso9660 &) = delete;
    ~iso9660() {
        // The list head moves on before f is destroyed at the end of the pass. A loop is used so
        // that a large tree does not turn into deep recursion.
        while (use_files != nullptr) {
            std::unique_ptr<file_info> f(use_files);
            use_files = f->use_next;
        }
    }
};

iso9660 *state_of(archive_read *a) noexcept { return static_cast<iso9660 *>(a->format->data); }

// Records the error and hands back the given status, so a caller can report and return in one
// statement. The message goes through "%s", so a percent sign in it is not taken as a format.
int fail(archive_read *a, int error, int status, const char *message) noexcept {
    archive_set_error(&a->archive, error, "%s", message);
    return status;
}

constexpr const char *msg_dir_block = "Failed to read full block when scanning ISO9660 directory list";

// ---- moving through the image ----

int skip_to(archive_read *a, iso9660 *iso, std::int64_t offset) noexcept {
    // An offset already passed counts as success and moves nothing, so callers that care have to
    // compare positions themselves, as read_children and the header and data calls do. After a
    // failed skip current_position keeps its old value.
    if (offset <= iso->current_position) return ARCHIVE_OK;
    const std::int64_t step = offset - iso->current_position;
    if (__archive_read_skip(a, step) < 0) return ARCHIVE_FATAL;
    iso->current_position = offset;
    return ARCHIVE_OK;
}

// Moves the stream and the recorded position together. Calling __archive_read_consume directly
// would leave current_position behind, and later skips would then land too far on.
void consume(archive_read *a, iso9660 *iso, std::int64_t n) noexcept {
    __archive_read_consume(a, n);
    iso->current_position += n;
}

// ---- dates ----

using kestrum::utc_seconds;

// The bytes are the year counted from 1900, month, day, hour, minute, second and the offset from
// GMT. The last one is signed, so zones west of Greenwich need the cast to come out negative.
std::int64_t isodate7(bytes d) noexcept {
    return utc_seconds(d[0], d[1], d[2], d[3], d[4], d[5], static_cast<signed char>(d[6]));
}

// The long form holds sixteen ASCII digits and a signed zone byte. The year has four digits, so
// 1900 is taken off to match the short form: "2024" becomes 124. The hundredths of a second at
// digits 14 and 15 are not used.
std::int64_t isodate17(bytes d) noexcept {
    const auto digits = [d](std::size_t at, std::size_t n) {
        return kestrum::parse_digits(d.subspan(at, n), {.base = 10, .skip_leading_blanks = false});
    };
    return utc_seconds(digits(0, 4) - 1900, digits(4, 2), digits(6, 2), digits(8, 2), digits(10, 2),
                       digits(12, 2), static_cast<signed char>(d[16]));
}

// ---- volume descriptors ----

struct volume_info {
    std::int64_t logical_block_size, volume_block, location, size;
};

bool path_tables_inside(bytes h, std::int64_t volume_block) noexcept {
    // The L table is recorded in little-endian order and the M table in big-endian. Values of 2^31
    // and above turn negative in the cast and so fail the lower bound.
    const auto l = static_cast<std::int32_t>(le32(h, vd_type_l_path_table));
    const auto m = static_cast<std::int32_t>(be32(h, vd_type_m_path_table));
    return l > 18 && l < volume_block && m > 18 && m < volume_block;
}

// Reads the numbers without storing them, so a descriptor can be checked before any of it reaches
// the reader's state.
volume_info volume_of(bytes h) noexcept {
    const bytes root = field_of(h, vd_root_record);
    return {le16(h, vd_logical_block_size), static_cast<std::int32_t>(both32(h, vd_volume_space_size)),
            static_cast<std::int32_t>(both32(root, dr_extent)), both32(root, dr_size)};
}

// The volume a primary or Joliet descriptor describes becomes the one read.
volume_info take_volume(iso9660 *iso, bytes h) noexcept {
    const volume_info v = volume_of(h);
    iso->logical_block_size = v.logical_block_size;
    iso->volume_block = v.volume_block;
    iso->volume_size = v.logical_block_size * v.volume_block;
    return v;
}

// The checks a primary, supplementary and enhanced descriptor share.
bool volume_fields_sound(bytes h) noexcept {
    const volume_info v = volume_of(h);
    // A block size of zero has to be refused here, because read_children later divides by it. The
    // last test looks at the length byte of the embedded root record, which has a one-byte name
    // and so is exactly 34 bytes long.
    return v.logical_block_size > 0 && v.volume_block > 20 && path_tables_inside(h, v.volume_block) &&
           zero_field(h, vd_reserved4) && zero_field(h, vd_reserved5) &&
           byte_at(h, vd_root_record) == dr_min_length;
}

// The tests all come before take_volume, so a descriptor that is refused leaves the state as it
// was.
bool isPVD(iso9660 *iso, bytes h) noexcept {
    if (byte_at(h, vd_type) != 1 || byte_at(h, vd_version) != 1 || byte_at(h, vd_unused1) != 0 ||
        !zero_field(h, vd_reserved2) || !zero_field(h, vd_reserved3) || byte_at(h, vd_file_structure_version) != 1 ||
        !volume_fields_sound(h))
        return false;
    const volume_info v = take_volume(iso, h);
    iso->primary_location = v.location;
    iso->primary_size = v.size;
    return true;
}

// The 32 bytes at offset 88 are not required to be zero as they are for a primary descriptor,
// since that is where isJolietSVD finds the escape sequence.
bool isSVD(bytes h) noexcept {
    return byte_at(h, vd_type) == 2 && zero_field(h, vd_reserved2) && byte_at(h, vd_file_structure_version) == 1 &&
           volume_fields_sound(h);
}

bool isJolietSVD(iso9660 *iso, bytes h) noexcept {
    if (!isSVD(h)) return false;
    // Joliet is told from an ordinary supplementary descriptor by its escape sequence: 0x25 0x2F
    // followed by 0x40, 0x43 or 0x45 for levels 1 to 3. The rest of the reader asks no more than
    // whether the level is zero.
    const bytes esc = field_of(h, vd_escape);
    if (esc[0] != 0x25 || esc[1] != 0x2F) return false;
    int level;
    switch (esc[2]) {
    case 0x40: level = 1; break;
    case 0x43: level = 2; break;
    case 0x45: level = 3; break;
    default: return false;
    }
    // This replaces the block size and volume size taken from the primary descriptor, so from here
    // on the limits are those of the Joliet volume.
    const volume_info v = take_volume(iso, h);
    iso->seen_joliet = level;
    iso->joliet_location = v.location;
    iso->joliet_size = v.size;
    return true;
}

bool isEVD(bytes h) noexcept {
    return byte_at(h, vd_type) == 2 && byte_at(h, vd_version) == 2 && byte_at(h, vd_unused1) == 0 &&
           zero_field(h, vd_reserved2) && zero_field(h, vd_reserved3) && byte_at(h, vd_file_structure_version) == 2 &&
           volume_fields_sound(h);
}

bool isBootRecord(bytes h) noexcept { return byte_at(h, vd_type) == 0 && byte_at(h, vd_version) == 1; }

bool isVolumePartition(iso9660 *iso, bytes h) noexcept {
    if (byte_at(h, vd_type) != 3 || byte_at(h, vd_version) != 1 || byte_at(h, vd_unused1) != 0) return false;
    // The location is compared with the volume size, so a partition descriptor passes only after a
    // volume descriptor has been accepted; before that volume_block is 0 and no location fits.
    // Both byte orders must also give the same number.
    const auto location = static_cast<std::int32_t>(le32(h, vd_partition_le));
    return location > 16 && location < iso->volume_block &&
           static_cast<std::uint32_t>(location) == be32(h, vd_partition_be);
}

bool isVDSetTerminator(bytes h) noexcept {
    return byte_at(h, vd_type) == 255 && byte_at(h, vd_version) == 1 && all_zero(h.subspan(vd_unused1.offset));
}

// Walks the descriptors in `image`; 48 for a usable image, 0 when it is none.  `complete` tells
// whether the walk reached a set terminator.
int bid_descriptors(iso9660 *iso, bytes image, bool *complete) noexcept {
    *complete = false;
    bool primary_seen = false;
    // Both callers pass at least 32774 bytes, so the subtraction does not wrap on the first pass,
    // and a step of 2048 is taken only when more than 2048 bytes remain. A descriptor is looked at
    // only when at least one byte follows it.
    for (std::size_t at = system_area_size; image.size() - at > descriptor_size; at += descriptor_size) {
        const bytes h = image.subspan(at, descriptor_size);
        const unsigned type = byte_at(h, vd_type);
        if ((type >= 4 && type <= 254) || std::memcmp(h.data() + vd_id.offset, "CD001", 5) != 0) return 0;
        // Once one primary descriptor has been accepted, a further one of type 1 matches none of
        // the tests below and makes the image unusable.
        if (!primary_seen && isPVD(iso, h)) {
            primary_seen = true;
            continue;
        }
        // This has to come before isSVD, which would accept a Joliet descriptor too and pass over
        // it without recording its root. A second Joliet descriptor does end up there, so the
        // first one is the one used.
        if (iso->joliet_location == 0 && isJolietSVD(iso, h)) continue;
        if (isBootRecord(h) || isEVD(h) || isSVD(h) || isVolumePartition(iso, h)) continue;
        if (isVDSetTerminator(h)) {
            *complete = true;
            break;
        }
        return 0;
    }
    // Reached with or without a terminator. The caller has to look at `complete` to tell a whole
    // descriptor set from one that the input cut off.
    return 48;
}

int archive_read_format_iso9660_bid(archive_read *a) noexcept {
    iso9660 *iso = state_of(a);
    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, bid_window, &avail);
    if (p != nullptr) {
        bool complete = false;
        const int bid = bid_descriptors(iso, bytes(static_cast<const unsigned char *>(p), bid_window), &complete);
        // The location starts at 0 and is set by an accepted primary descriptor, so this also
        // refuses a set without one. Blocks 0 to 15 are the system area and block 16 holds the
        // first descriptor, so a root directory cannot start before block 17.
        return complete && iso->primary_location > 16 ? bid : 0;
    }
    // Shorter than the descriptor window.  Its first 32 KiB are usually zeros, which would
    // otherwise pass for an empty tar archive: claim anything that shows the identifier of a
    // first descriptor, and let the header call report what is missing.
    p = __archive_read_ahead(a, system_area_size + identifier_end, &avail);
    if (p == nullptr) return -1;
    const bytes image(static_cast<const unsigned char *>(p), static_cast<std::size_t>(avail));
    if (std::memcmp(image.data() + system_area_size + vd_id.offset, "CD001", 5) != 0) return -1;
    bool complete = false;
    if (bid_descriptors(iso, image, &complete) == 0) return 0;
    if (complete) return iso->primary_location > 16 ? 48 : 0;  // a very small image, but whole
    iso->descriptors_cut = true;
    return 48;
}

// The options take effect later, when choose_volume and parse_file_info look at the flags. Any
// value other than the off words counts as on, and an unknown key gives ARCHIVE_WARN and changes
// nothing.
int archive_read_format_iso9660_options(archive_read *a, const char *key, const char *value) noexcept {
    iso9660 *iso = state_of(a);
    // A missing value comes from "!key"; these words mean off as well.
    const auto wanted = [value] {
        if (value == nullptr) return false;
        for (const char *off : {"off", "ignore", "disable", "0"})
            if (std::strcmp(value, off) == 0) return false;
        return true;
    };
    if (std::strcmp(key, "joliet") == 0) {
        iso->opt_support_joliet = wanted();
        return ARCHIVE_OK;
    }
    if (std::strcmp(key, "rockridge") == 0 || std::strcmp(key, "Rockridge") == 0) {
        iso->opt_support_rockridge = wanted();
        return ARCHIVE_OK;
    }
    return ARCHIVE_WARN;
}

// ---- Rock Ridge ----

int register_CE(archive_read *a, iso9660 *iso, std::uint32_t location, std::uint32_t offset, std::uint32_t size,
                file_info *file) noexcept {
    // The product is made in 64 bits, as a block number times the block size can exceed 32. Block
    // 30 with 2048-byte blocks gives position 61440.
    const std::int64_t at = static_cast<std::int64_t>(location) * iso->logical_block_size;
    const bool regular = (file->mode & AE_IFMT) == AE_IFREG;
    // Entries come out in ascending position, so the continuation of a regular file has to lie
    // before the file's own data. The floor keeps a request from pointing back into blocks already
    // passed or being parsed, which could otherwise send the reader round in circles.
    if ((regular && at >= file->offset) || at < iso->ce_floor || at >= iso->volume_size)
        return fail(a, ARCHIVE_ERRNO_MISC, ARCHIVE_FATAL, "Invalid location in SUSP \"CE\" extension");
    iso->ce_requests.push(heap_item{at, file, offset, size});
    return ARCHIVE_OK;
}

void parse_rockridge_NM1(file_info *file, bytes data) noexcept {
    // The first NM entry throws away the short name taken from the directory record; one that
    // continues another appends to it. Flag 1 with "long-" followed by flag 0 with "name" gives
    // "long-name". An entry without data or with an unknown flag leaves the name empty unless it
    // continues an earlier one.
    if (!file->name_continues) archive_string_truncate(&file->name);
    file->name_continues = false;
    if (data.empty()) return;
    const bytes text = data.subspan(1);
    switch (data[0]) {
    case 0:
        __archive_string_append(&file->name, reinterpret_cast<const char *>(text.data()), text.size());
        break;
    case 1:
        __archive_string_append(&file->name, reinterpret_cast<const char *>(text.data()), text.size());
        file->name_continues = true;
        break;
    case 2: archive_string_append_text(&file->name, "."); break;
    case 4: archive_string_append_text(&file->name, ".."); break;
    default: break;
    }
}

void parse_rockridge_SL1(file_info *file, bytes data) noexcept {
    // Text is kept only when the previous SL entry announced that it goes on; otherwise this entry
    // starts a new target.
    if (!file->symlink_continues || file->symlink.length == 0) archive_string_truncate(&file->symlink);
    file->symlink_continues = false;
    file->has_symlink = true;
    if (data.empty()) return;
    const unsigned flag = data[0];
    if (flag == 1) file->symlink_continues = true;
    else if (flag != 0) return;
    data = data.subspan(1);
    archive_string *target = &file->symlink;
    // Written in front of the next component, not behind the current one, so the target does not
    // end in a stray slash. Components "usr" and "lib" give "usr/lib"; the root component leaves
    // the separator empty, so root and "usr" give "/usr". A component that goes on, such as "lo"
    // before "cal", also leaves it empty and gives "local".
    const char *separator = "";
    while (data.size() >= 2) {
        const unsigned component = data[0];
        const std::size_t length = data[1];
        data = data.subspan(2);
        const auto put = [&](std::string_view piece, const char *next) {
            archive_string_append_text(target, separator);
            __archive_string_append(target, piece.data(), piece.size());
            separator = next;
        };
        // The length byte comes from the image and may promise more than is left, so the view is
        // cut to the data at hand. The text cases below then stop if it was too long, keeping what
        // has been written so far.
        const std::string_view text(reinterpret_cast<const char *>(data.data()), std::min(length, data.size()));
        switch (component) {
        case 0:  // a whole component
        case 1:  // a component that goes on in the next one
            if (data.size() < length) return;
            put(text, component == 0 ? "/" : "");
            break;
        case 2: put(".", "/"); break;
        case 4: put("..", "/"); break;
        case 8: put("/", ""); break;
        case 16:
            archive_string_assign_text(target, "ROOT");
            separator = "/";
            break;
        case 32: put("hostname", "/"); break;
        default: return;
        }
        data = data.subspan(std::min(length, data.size()));
    }
}

void parse_rockridge_TF1(file_info *file, bytes data) noexcept {
    if (data.empty()) return;
    const unsigned flag = data[0];
    data = data.subspan(1);
    const bool long_form = (flag & 0x80) != 0;
    const std::size_t width = long_form ? 17 : 7;
    // The order matches the flag bits 0 to 3. Time stamps are packed without gaps and are there
    // only for the bits that are set, so data moves on only after one has been read. Flag 0x0E,
    // for example, means three 7-byte stamps for mtime, atime and ctime. A time that is missing or
    // cut short keeps the value from the directory record.
    std::int64_t *const slots[] = {&file->birthtime, &file->mtime, &file->atime, &file->ctime};
    for (unsigned bit = 0; bit < 4; ++bit) {
        if ((flag & (1u << bit)) == 0 || data.size() < width) continue;
        *slots[bit] = long_form ? isodate17(data) : isodate7(data);
        if (bit == 0) file->birthtime_is_set = true;
        data = data.subspan(width);
    }
}

void parse_rockridge_ZF1(file_info *file, bytes data) noexcept {
    // The payload is 12 bytes, the 16 of the whole entry less its 4-byte head. The block size
    // exponent is stored unchecked here; zisofs_buffers refuses it outside 15 to 17 before it is
    // used as a shift.
    if (data.size() != 12 || data[0] != 'p' || data[1] != 'z') return;
    file->pz = true;
    file->pz_log2_bs = data[3];
    file->pz_uncompressed_size = both32(data, {4, 8});
}

bool signature_letter(unsigned char c) noexcept { return c >= 'A' && c <= 'Z'; }

// Walks a list of entries that start with two letters, a length and a version. The length counts
// the 4-byte head, so an entry of length 28 carries 24 bytes of data. Called for the area inside a
// directory record and again by read_CE for a continuation, with the same file record collecting
// both.
int parse_rockridge(archive_read *a, iso9660 *iso, file_info *file, bytes area) noexcept {
    while (area.size() >= 4) {
        if (!signature_letter(area[0]) || !signature_letter(area[1])) break;
        const std::size_t length = area[2];
        // A length below 4 could not even hold the head, and zero would keep the loop on the same
        // entry for good. A length beyond the area ends the walk without an error, and what was
        // parsed before it stays in effect.
        if (length < 4 || length > area.size()) break;
        const unsigned version = area[3];
        const bytes data = area.subspan(4, length - 4);
        const std::string_view sig(reinterpret_cast<const char *>(area.data()), 2);
        // The area moves on before the entry is looked at, so an entry of another version, an
        // unknown one or one of an unexpected length is simply passed over.
        area = area.subspan(length);
        if (version != 1) continue;
        // Numbers are stored in both byte orders, eight bytes each.
        const auto num = [data](std::size_t at) { return both32(data, {at, 8}); };
        if (sig == "CE"sv) {
            if (length != 28) continue;
            if (register_CE(a, iso, num(0), num(8), num(16), file) != ARCHIVE_OK) return ARCHIVE_FATAL;
        } else if (sig == "CL"sv) {
            if (length != 12) continue;
            // Turns the block number into a byte position, so that it can be compared directly
            // with the offset of the relocated directory.
            file->cl_offset = static_cast<std::int64_t>(num(0)) * iso->logical_block_size;
            iso->seen_rockridge = true;
        } else if (sig == "NM"sv) {
            parse_rockridge_NM1(file, data);
            iso->seen_rockridge = true;
        } else if (sig == "PN"sv) {
            if (length != 20) continue;
            // The device number is stored in two 32-bit halves with the high half first.
            file->rdev = static_cast<std::uint64_t>(num(0)) << 32 | num(8);
            iso->seen_rockridge = true;
        } else if (sig == "PX"sv) {
            // Shorter PX entries leave out the later numbers, so each is read only if the length
            // covers it: 12 for the mode alone, 44 with the file number. That number replaces the
            // extent as the mark by which hard links are found.
            if (length >= 12) file->mode = num(0);
            if (length >= 20) file->nlinks = num(8);
            if (length >= 28) file->uid = num(16);
            if (length >= 36) file->gid = num(24);
            if (length >= 44) file->number = num(32);
            iso->seen_rockridge = true;
        } else if (sig == "RE"sv) {
            file->re = true;
            iso->seen_rockridge = true;
        } else if (sig == "SL"sv) {
            parse_rockridge_SL1(file, data);
            iso->seen_rockridge = true;
        } else if (sig == "ST"sv) {
            if (length != 4) continue;
            iso->seen_susp = false;
            iso->seen_rockridge = false;
            return ARCHIVE_OK;
        } else if (sig == "TF"sv) {
            parse_rockridge_TF1(file, data);
            iso->seen_rockridge = true;
        } else if (sig == "ZF"sv) {
            if (length == 16) parse_rockridge_ZF1(file, data);
        }
    }
    return ARCHIVE_OK;
}

// Walks the continuation areas that lie where the image is now.  Each area is read inside the
// one logical block that holds it.
int read_CE(archive_read *a, iso9660 *iso) noexcept {
    const std::int64_t step = iso->logical_block_size;
    // Areas are served when the position lands exactly on their block. Requests for later blocks
    // stay in the heap for a later pass or call.
    while (!iso->ce_requests.empty() && iso->ce_requests.top_key() == iso->current_position) {
        ssize_t avail = 0;
        const void *p = __archive_read_ahead(a, static_cast<std::size_t>(step), &avail);
        if (p == nullptr) return fail(a, ARCHIVE_ERRNO_MISC, ARCHIVE_FATAL, msg_dir_block);
        const bytes block(static_cast<const unsigned char *>(p), static_cast<std::size_t>(step));
        iso->ce_floor = iso->current_position + step;  // an area may not lead back into this block
        // Several records may have their continuation in the same block, so they are served
        // together before it is given up. With the block at 40960 and a step of 2048 the floor is
        // 43008, so a request added while parsing cannot feed this inner loop.
        while (!iso->ce_requests.empty() && iso->ce_requests.top_key() == iso->current_position) {
            const heap_item request = iso->ce_requests.pop();
            if (request.ce_offset >= block.size()) continue;
            // An area may not run past its block. Offset 2000 with size 100 in a block of 2048
            // bytes is cut to 48.
            const std::size_t length = std::min<std::size_t>(request.ce_size, block.size() - request.ce_offset);
            if (parse_rockridge(a, iso, request.file, block.subspan(request.ce_offset, length)) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
        }
        consume(a, iso, step);
        iso->ce_floor = iso->current_position;
    }
    return ARCHIVE_OK;
}

// ---- directory records ----

void release_later(iso9660 *iso, file_info *file) noexcept {
    file->use_next = iso->use_files;
    iso->use_files = file;
}

// One directory record into a new file record (owned by the release list), or null with the
// error set.
file_info *parse_file_info(archive_read *a, iso9660 *iso, file_info *parent, bytes record) noexcept {
    const std::size_t length = record.empty() ? 0 : byte_at(record, dr_length);
    if (length < dr_min_length || length > record.size()) {
        fail(a, ARCHIVE_ERRNO_MISC, ARCHIVE_FATAL, "Invalid length of directory record");
        return nullptr;
    }
    record = record.first(length);
    const std::size_t name_len = byte_at(record, dr_name_len);
    // length is at least 34 here, so the subtraction cannot wrap, and the identifier is known to
    // end inside the record before it is sliced out below.
    if (name_len == 0 || name_len > length - 33) {
        fail(a, ARCHIVE_ERRNO_MISC, ARCHIVE_FATAL, "Invalid length of file identifier");
        return nullptr;
    }
    const auto location = static_cast<std::int32_t>(both32(record, dr_extent));
    // A record without data points nowhere in particular: writers that leave no padding after
    // the last extent aim empty files and relocation placeholders just past the volume's end.
    if (location >= iso->volume_block && both32(record, dr_size) != 0) {
        fail(a, ARCHIVE_ERRNO_MISC, ARCHIVE_FATAL, "Invalid location of extent of file");
        return nullptr;
    }
    auto owned = kestrum::make_nothrow<file_info>();
    if (!owned) {
        fail(a, ENOMEM, ARCHIVE_FATAL, "No memory for file entry");
        return nullptr;
    }
    file_info *file = owned.release();
    // The record goes on the release list before the Rock Ridge parsing below can fail, so
    // returning null there does not leak it.
    release_later(iso, file);

    file->parent = parent;
    file->offset = static_cast<std::int64_t>(location) * iso->logical_block_size;
    file->size = both32(record, dr_size);
    file->mtime = file->atime = file->ctime = isodate7(field_of(record, dr_date));

    const bytes name = record.subspan(dr_name.offset, name_len);
    if (name_len == 1 && name[0] == 0) {
        // "." of the root: no name
    } else if (iso->seen_joliet != 0) {
        kestrum::utf8_from_ucs2be(&file->name, name.first(std::min(name_len, joliet_name_max)));
    } else {
        std::size_t n = name_len;
        // Drops the version and then a dot left without an extension: "README.;1" becomes
        // "README." and then "README". The length tests keep at least one character of the name.
        if (n > 2 && name[n - 2] == ';' && name[n - 1] == '1') n -= 2;
        if (n > 1 && name[n - 1] == '.') --n;
        __archive_string_append(&file->name, reinterpret_cast<const char *>(name.data()), n);
    }

    const unsigned flags = byte_at(record, dr_flags);
    file->mode = (flags & dr_flag_directory) != 0 ? (AE_IFDIR | 0700) : (AE_IFREG | 0400);
    file->multi_extent = (flags & dr_flag_multi_extent) != 0;
    // The block number stands in for an inode: records that share an extent share their data. An
    // empty record gets -1, because its location says nothing, and two empty files aimed at the
    // same block must not pass for hard links.
    file->number = file->size == 0 && location >= 0 ? -1 : static_cast<std::int64_t>(static_cast<std::uint32_t>(location));

    if (iso->opt_support_rockridge) {
        // System use data starts at an even offset, so a name of even length is followed by a
        // padding byte. A name of 8 bytes gives 33 + 8 + 1 = 42, a name of 1 byte gives 34.
        std::size_t sua = dr_name.offset + name_len + (name_len % 2 == 0 ? 1 : 0);
        // The SP entry that announces these extensions is looked for in the root's own record
        // alone. Its last byte gives the skip used for the records that follow.
        if (parent == nullptr && sua + 7 <= length) {
            const unsigned char *s = record.data() + sua;
            if (s[0] == 'S' && s[1] == 'P' && s[2] == 7 && s[3] == 1 && s[4] == 0xBE && s[5] == 0xEF) {
                iso->suspend_skip = s[6];
                iso->seen_susp = true;
                sua += 7;
            }
        }
        if (iso->seen_susp) {
            file->name_continues = file->symlink_continues = false;
            sua += iso->suspend_skip;
            if (sua < length && parse_rockridge(a, iso, file, record.subspan(sua)) != ARCHIVE_OK) return nullptr;
        } else {
            // With no SP entry in the root, the area behind the names has no known format, so it
            // is not looked at in later records either.
            iso->opt_support_rockridge = false;
        }
    }

    // A link count read from the record itself is dropped here. next_cache_entry sets it from the
    // records that really share a number, and directories get theirs from subdirs.
    file->nlinks = 1;
    // A CL placeholder is not counted, since it is no directory itself; relocate_dir adds one to
    // the parent when the real directory moves in.
    if ((file->mode & AE_IFMT) == AE_IFDIR && parent != nullptr && file->cl_offset == 0) ++parent->subdirs;
    return file;
}

bool is_directory(const file_info *f) noexcept { return (f->mode & AE_IFMT) == AE_IFDIR; }

// Reads the records of one directory and sorts them: placeholders go to cl_files, everything else
// to pending_files, subdirectories included, which read_entries then takes up in turn. The image
// must not have moved past the directory yet; that case is a warning, and nothing is read.
int read_children(archive_read *a, iso9660 *iso, file_info *parent) noexcept {
    if (iso->current_position > parent->offset) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Ignoring out-of-order directory (%s) %jd > %jd",
                          archive_string_text(&parent->name), static_cast<intmax_t>(iso->current_position),
                          static_cast<intmax_t>(parent->offset));
        return ARCHIVE_WARN;
    }
    if (parent->offset + parent->size > iso->volume_size) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Directory is beyond end-of-media: %s",
                          archive_string_text(&parent->name));
        return ARCHIVE_WARN;
    }
    if (skip_to(a, iso, parent->offset) != ARCHIVE_OK) return ARCHIVE_FATAL;

    const std::int64_t step = iso->logical_block_size;
    // Rounds up to whole blocks: 5000 bytes in blocks of 2048 take 3, so 6144 bytes are read.
    const std::int64_t blocks = (parent->size + step - 1) / step;
    // Continuation areas must lie past this directory: its blocks are read one at a time, so
    // the current position alone would admit its own later blocks.
    iso->ce_floor = parent->offset + blocks * step;
    // The first record of a file whose pieces are still being collected, or null. It is declared
    // outside the block loop because the pieces can run on into the next directory block.
    file_info *multi = nullptr;
    for (std::int64_t b = 0; b < blocks; ++b) {
        ssize_t avail = 0;
        const void *p = __archive_read_ahead(a, static_cast<std::size_t>(step), &avail);
        if (p == nullptr) return fail(a, ARCHIVE_ERRNO_MISC, ARCHIVE_FATAL, msg_dir_block);
        bytes block(static_cast<const unsigned char *>(p), static_cast<std::size_t>(step));
        // Records do not cross blocks. A length of zero marks the padding at the end of one, and a
        // length beyond the rest of the block also ends it; the walk goes on with the next block.
        while (!block.empty() && block[0] != 0 && block[0] <= block.size()) {
            const bytes record = block.first(block[0]);
            block = block.subspan(record.size());
            if (record.size() > dr_name.offset && record[dr_name_len.offset] == 1 &&
                (record[dr_name.offset] == 0 || record[dr_name.offset] == 1))
                continue;  // "." and ".."
            file_info *child = parse_file_info(a, iso, parent, record);
            if (child == nullptr) return ARCHIVE_FATAL;
            if (child->cl_offset != 0) {
                iso->cl_files.push(child, child->cl_offset);
                continue;
            }
            // The pieces of a file carry the multi-extent flag except for the last. Three records
            // flagged on, on, off become one queued file with three extents and the sum of their
            // sizes. The second and third stay on the release list but are never queued as
            // entries.
            if (child->multi_extent || multi != nullptr) {
                if (multi == nullptr) {
                    multi = child;
                    iso->pending_files.push(child, child->offset);
                } else {
                    multi->size += child->size;
                }
                if (!multi->extents.push_back(extent{child->offset, child->size}, 4))
                    return fail(a, ENOMEM, ARCHIVE_FATAL, "No memory for multi extent");
                if (!child->multi_extent) multi = nullptr;
                continue;
            }
            iso->pending_files.push(child, child->offset);
        }
        // The records parsed above are views into the read-ahead buffer, so the block is given up
        // only after the last of them has been copied into a file record.
        consume(a, iso, step);
    }
    iso->ce_floor = iso->current_position;
    return read_CE(a, iso);
}

// The walk starts with new_parent itself, so moving a directory directly into itself is caught as
// well as moving it somewhere below.
bool would_be_own_ancestor(const file_info *dir, const file_info *new_parent) noexcept {
    for (const file_info *p = new_parent; p != nullptr; p = p->parent)
        if (p == dir) return true;
    return false;
}

// Moves the relocated directory a "CL" placeholder stands for to the placeholder's place.
void relocate_dir(archive_read *a, iso9660 *iso, file_info *placeholder, int *status) noexcept {
    const std::int64_t target = placeholder->cl_offset;
    // Placeholders arrive in ascending order of target, so a directory that lies before this
    // target cannot match a later one either and is queued where it is stored. One that lies
    // beyond goes back for a later placeholder. With directories at 100 and 200 and a target of
    // 200, the first is queued and the second moves.
    while (!iso->re_dirs.empty()) {
        file_info *re = iso->re_dirs.pop().file;
        if (re->offset < target) {
            iso->cache_files.append(re);
            continue;
        }
        if (re->offset > target) {
            iso->re_dirs.push(re, re->offset);
            return;
        }
        file_info *new_parent = placeholder->parent;
        if (would_be_own_ancestor(re, new_parent)) {
            // A crafted image can aim a placeholder inside the very directory it names; its
            // paths would then never end.  The directory stays where it is stored.
            archive_set_error(&a->archive, ARCHIVE_ERRNO_FILE_FORMAT,
                              "Refusing to relocate directory %s into itself", archive_string_text(&re->name));
            *status = ARCHIVE_WARN;
            iso->re_dirs.push(re, re->offset);
            return;
        }
        // The count moves along with the directory. Once relocation has brought the count of the
        // relocation directory down to zero, read_entries leaves that directory out of the
        // listing.
        if (re->parent != nullptr) --re->parent->subdirs;
        re->parent = new_parent;
        ++new_parent->subdirs;
        // Behind its new parent, so that the parent is returned first. If the parent is not in the
        // queue, the directory goes to the end and next_cache_entry decides when its turn comes.
        if (!iso->cache_files.insert_after(new_parent, re)) iso->cache_files.append(re);
        return;
    }
}

bool is_rr_moved_name(const file_info *f) noexcept {
    const std::string_view name(archive_string_text(&f->name), static_cast<std::size_t>(f->name.length));
    return name == "rr_moved"sv || name == ".rr_moved"sv;
}

int read_entries(archive_read *a, iso9660 *iso) noexcept {
    int status = ARCHIVE_OK;
    while (!iso->pending_files.empty()) {
        file_info *file = iso->pending_files.top().file;
        // The heap yields the lowest position first, and the walk ends when that belongs to
        // something other than a directory. The record stays in the heap for next_cache_entry.
        if (!is_directory(file)) break;
        (void)iso->pending_files.pop();
        const int r = read_children(a, iso, file);
        // A warning ends the walk as well as an error. The header call stops on a fatal status
        // alone, so after a warning it goes on with what has been queued so far.
        if (r != ARCHIVE_OK) return r;
        // The relocation directory is recognized only directly below the root and only the first
        // time; elsewhere a directory of that name is an ordinary one.
        if (iso->seen_rockridge && file->parent != nullptr && file->parent->parent == nullptr &&
            iso->rr_moved == nullptr && is_rr_moved_name(file)) {
            iso->rr_moved = file;
        } else if (file->re) {
            iso->re_dirs.push(file, file->offset);
        } else {
            iso->cache_files.append(file);
        }
    }
    if (iso->rr_moved != nullptr) {
        while (!iso->cl_files.empty()) relocate_dir(a, iso, iso->cl_files.pop().file, &status);
        // If directories remain that no placeholder claimed, the relocation directory is listed
        // together with them. Otherwise it served its purpose and is left out, and its parent
        // counts one subdirectory less.
        if (iso->rr_moved->subdirs > 0) {
            iso->cache_files.append(iso->rr_moved);
            while (!iso->re_dirs.empty()) iso->cache_files.append(iso->re_dirs.pop().file);
        } else if (iso->rr_moved->parent != nullptr) {
            --iso->rr_moved->parent->subdirs;
        }
    } else {
        while (!iso->re_dirs.empty()) iso->cache_files.append(iso->re_dirs.pop().file);
    }
    return status;
}

// Reads the first record of a root directory (its own "." record).
int read_root(archive_read *a, iso9660 *iso, std::int64_t location, std::int64_t size, file_info **root) noexcept {
    if (skip_to(a, iso, location * root_block_size) != ARCHIVE_OK) return ARCHIVE_FATAL;
    ssize_t avail = 0;
    // Asks for one byte at least and one root block at most. A root too short to hold a record is
    // then refused by parse_file_info. The bytes are looked at without being consumed, so
    // read_children can still read the directory from its start.
    const std::size_t want = static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, root_block_size));
    const void *p = __archive_read_ahead(a, want, &avail);
    if (p == nullptr) return fail(a, ARCHIVE_ERRNO_MISC, ARCHIVE_FATAL, msg_dir_block);
    const int joliet = iso->seen_joliet;
    iso->seen_joliet = 0;
    *root = parse_file_info(a, iso, nullptr, bytes(static_cast<const unsigned char *>(p), want));
    iso->seen_joliet = joliet;
    return *root != nullptr ? ARCHIVE_OK : ARCHIVE_FATAL;
}

int choose_volume(archive_read *a, iso9660 *iso) noexcept {
    if (!iso->opt_support_joliet) iso->seen_joliet = 0;
    // The reader cannot go back, so when both trees are present the root stored first is looked at
    // first. If that is the Joliet one, it is used without looking at the other.
    const bool use_joliet = iso->seen_joliet != 0 && iso->joliet_location < iso->primary_location;
    file_info *root = nullptr;
    int r = use_joliet ? read_root(a, iso, iso->joliet_location, iso->joliet_size, &root)
                       : read_root(a, iso, iso->primary_location, iso->primary_size, &root);
    if (r != ARCHIVE_OK) return r;
    // The primary root has just been parsed, and that is what tells whether the image has Rock
    // Ridge names. Only without them does the reader move on to the Joliet root, which replaces
    // the root read before.
    if (!use_joliet && iso->seen_joliet != 0) {
        if (iso->seen_rockridge) {
            iso->seen_joliet = 0;  // Rock Ridge names carry more than Joliet's
        } else {
            r = read_root(a, iso, iso->joliet_location, iso->joliet_size, &root);
            if (r != ARCHIVE_OK) return r;
        }
    }
    iso->pending_files.push(root, root->offset);
    // No children have been read yet, so the format reported depends on the entries found in the
    // root record.
    if (iso->seen_rockridge) {
        a->archive.format_code = ARCHIVE_FORMAT_ISO9660_ROCKRIDGE;
        a->archive.format_name = "ISO9660 with Rockridge extensions";
    }
    return read_entries(a, iso);
}

// ---- choosing the next entry ----

file_info *next_cache_entry(iso9660 *iso) noexcept {
    while (!iso->cache_files.empty()) {
        file_info *f = iso->cache_files.take();
        // A record is returned only after its parent has been. If the parent is still waiting, the
        // record goes right behind it and the next in the queue is tried.
        if (f->parent == nullptr || f->parent->exposed) return f;
        (void)iso->cache_files.insert_after(f->parent, f);  // an orphan drops out here
    }
    if (iso->pending_files.empty()) return nullptr;
    file_info *file = iso->pending_files.pop().file;
    if ((file->mode & AE_IFMT) != AE_IFREG || file->number == -1) return file;

    // Hard links: records sharing an extent come out together, the first carrying the data.
    record_queue aside;
    unsigned count = 0;
    const std::int64_t number = file->number;
    iso->cache_files.append(file);
    ++count;
    while (!iso->pending_files.empty()) {
        file_info *next = iso->pending_files.top().file;
        // An empty file may sit between two records of a group, so it is set aside and does not
        // end the group. For numbers 50, -1, 50, 51 the two with 50 come out first, then the empty
        // one, and 51 stays in the heap.
        if (next->number != -1 && next->number != number) break;
        (void)iso->pending_files.pop();
        if (next->number == -1) {
            aside.append(next);
        } else {
            iso->cache_files.append(next);
            ++count;
        }
    }
    // The queue was drained by the loop at the top, so at this point it holds just the group. The
    // records set aside are appended after this step, or they would be given the group's link
    // count too.
    if (count > 1)
        for (file_info *f = iso->cache_files.head(); f != nullptr; f = f->next) f->nlinks = count;
    while (!aside.empty()) iso->cache_files.append(aside.take());
    return iso->cache_files.take();
}

int next_entry_seek(archive_read *a, iso9660 *iso, file_info **out) noexcept {
    file_info *file = next_cache_entry(iso);
    *out = file;
    if (file == nullptr) return ARCHIVE_EOF;
    // An empty entry has no data to reach, so it is placed at the current position. Otherwise a
    // stored location behind the reader would make the header call report it as out of order.
    if (file->size == 0) file->offset = iso->current_position;
    return skip_to(a, iso, file->offset);
}

// Far beyond any path a system can open, yet small enough that an image cannot turn each short
// directory record into a path of megabytes: every directory nested in another makes every
// path below it longer, so a chain of a few thousand directories with long names would give
// every entry under it a path as large as the image's directory tree and, summed over those
// entries, a listing hundreds of times the image.
constexpr std::size_t max_pathname = 32 * 1024;

// False, with `out` left empty, when the path would be longer than `max_pathname`; the walk up
// the chain stops there too, so its length costs nothing.
bool build_pathname(archive_string *out, const file_info *file) noexcept {
    // Joins the names from below the root down to the file. The root itself is listed as "." and
    // does not appear in other paths.
    archive_string_truncate(out);
    if (file->parent == nullptr) {
        archive_string_append_text(out, ".");
        return true;
    }
    // Collect the chain once to learn its length, then write it from the root down.
    std::size_t depth = 0, total = 0;
    for (const file_info *f = file; f->parent != nullptr; f = f->parent) {
        ++depth;
        // A record without a name is written as ".", so it counts as one byte here and in the
        // second walk, which has to arrive at the same total.
        total += f->name.length == 0 ? 1 : static_cast<std::size_t>(f->name.length);
        if (total + depth - 1 > max_pathname) return false;
    }
    total += depth - 1;
    if (__archive_string_ensure(out, total + 1) == nullptr) __archive_errx(1, "Out of memory");
    // The chain runs from the file up to the root, so the buffer is filled from its end. For "bc"
    // inside "a" the total is 4: "bc" goes to offset 2, the slash to 1 and "a" to 0, where no
    // further slash is written.
    std::size_t end = total;
    for (const file_info *f = file; f->parent != nullptr; f = f->parent) {
        const char *name = f->name.length == 0 ? "." : f->name.text;
        const std::size_t n = f->name.length == 0 ? 1 : static_cast<std::size_t>(f->name.length);
        end -= n;
        std::memcpy(out->text + end, name, n);
        if (end > 0) out->text[--end] = '/';
    }
    out->length = total;
    out->text[total] = '\0';
    return true;
}

// ---- zisofs ----

void zisofs_setup(iso9660 *iso, const file_info *file) noexcept {
    // The pointer position and the bytes left in the block are not reset here; zisofs_read_data
    // sets them when the pointer table is complete.
    zisofs_state &z = iso->entry_zisofs;
    z.active = true;
    z.log2_bs = file->pz_log2_bs;
    z.uncompressed_size = file->pz_uncompressed_size;
    z.consumed = 0;
    z.header_avail = 0;
    z.header_passed = false;
    z.block_pointers_avail = 0;
    z.block_ended = false;
    z.initialized = false;
}

int zisofs_error(archive_read *a, const char *message) noexcept {
    return fail(a, ARCHIVE_ERRNO_FILE_FORMAT, ARCHIVE_FATAL, message);
}

// Sizes the pointer table and the output block for the current entry.
int zisofs_buffers(archive_read *a, zisofs_state &z) noexcept {
    // Writers use blocks of 32, 64 or 128 KiB; anything else would make the output block
    // absurd (or the shift undefined).
    if (z.log2_bs < 15 || z.log2_bs > 17) return zisofs_error(a, "Illegal zisofs file body");
    const std::size_t block_size = std::size_t{1} << z.log2_bs;
    // One pointer for each block plus one for the end of the last. A file of 100000 bytes in
    // blocks of 32768 has 4 blocks and needs 5 pointers, or 20 bytes.
    const std::size_t blocks = (static_cast<std::size_t>(z.uncompressed_size) + block_size - 1) / block_size;
    const std::size_t needed = (blocks + 1) * 4;
    if (z.block_pointers_alloc < needed) {
        // Rounds up to a multiple of 1024 so that slightly larger files can reuse the buffer: 20
        // becomes 1024, and 1024 becomes 2048.
        const std::size_t alloc = (needed + 1024) / 1024 * 1024;
        z.block_pointers.reset(static_cast<unsigned char *>(std::malloc(alloc)));
        // A failed allocation has to leave the recorded size at zero, or the next entry would take
        // the missing buffer for a usable one.
        z.block_pointers_alloc = z.block_pointers ? alloc : 0;
        if (!z.block_pointers) return fail(a, ENOMEM, ARCHIVE_FATAL, "No memory for zisofs decompression");
    }
    z.block_pointers_size = needed;
    if (z.uncompressed_buffer_size < block_size) {
        z.uncompressed_buffer.reset(static_cast<unsigned char *>(std::malloc(block_size)));
        z.uncompressed_buffer_size = z.uncompressed_buffer ? block_size : 0;
        if (!z.uncompressed_buffer) return fail(a, ENOMEM, ARCHIVE_FATAL, "No memory for zisofs decompression");
    }
    return ARCHIVE_OK;
}

// The buffers were sized from the ZF entry of the directory record, so the header inside the file
// has to state the same size and the same block size.
bool zisofs_header_sound(const zisofs_state &z) noexcept {
    const bytes h(z.header, zisofs_header_size);
    return std::memcmp(field_of(h, zf_magic).data(), zisofs_magic, sizeof zisofs_magic) == 0 &&
           le32(h, zf_uncompressed_size) == z.uncompressed_size && byte_at(h, zf_header_size) == 4 &&
           byte_at(h, zf_log2_bs) == z.log2_bs;
}

// Each call works on what the read-ahead offers at the moment: first the header, then the pointer
// table, then compressed data from one block at most. A call can succeed with size 0 when it got
// no further than the header or the table or passed over padding; the caller then just calls
// again.
int zisofs_read_data(archive_read *a, iso9660 *iso, const void **buff, std::size_t *size,
                     std::int64_t *offset) noexcept {
    zisofs_state &z = iso->entry_zisofs;
    *buff = nullptr;
    *size = 0;
    *offset = iso->entry_sparse_offset;
    ssize_t got = 0;
    const auto *p = static_cast<const unsigned char *>(__archive_read_ahead(a, 1, &got));
    if (p == nullptr) {
        if (got < 0) return ARCHIVE_FATAL;
        return zisofs_error(a, "Truncated zisofs file body");
    }
    // Limited to the rest of this file, because the buffer may already hold bytes of the next one.
    bytes input(p, static_cast<std::size_t>(std::min<std::int64_t>(got, iso->entry_bytes_remaining)));
    std::size_t taken = 0;  // of input, by the header and the pointer table
    // Moves the image position, the bytes left in the entry and the bytes taken from the file body
    // by the same amount. It is called last on each successful path, since input points into the
    // buffer being consumed.
    const auto take = [&](std::int64_t n) {
        consume(a, iso, n);
        iso->entry_bytes_remaining -= n;
        z.consumed += n;
    };

    if (!z.initialized) {
        if (z.header_avail == 0 && z.block_pointers_avail == 0 && zisofs_buffers(a, z) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        // The header can arrive in pieces, for example 10 bytes now and 6 in the next call.
        // header_avail remembers how far it has come, and the pointer table below is collected the
        // same way.
        const std::size_t h = std::min(zisofs_header_size - z.header_avail, input.size());
        std::memcpy(z.header + z.header_avail, input.data(), h);
        z.header_avail += h;
        taken += h;
        if (z.header_avail == zisofs_header_size && !z.header_passed) {
            if (!zisofs_header_sound(z)) return zisofs_error(a, "Illegal zisofs file body");
            z.header_passed = true;
        }
        if (z.header_passed) {
            const std::size_t t = std::min(z.block_pointers_size - z.block_pointers_avail, input.size() - taken);
            std::memcpy(z.block_pointers.get() + z.block_pointers_avail, input.data() + taken, t);
            z.block_pointers_avail += t;
            taken += t;
            if (z.block_pointers_avail == z.block_pointers_size) {
                z.block_off = 0;
                z.block_avail = 0;
                z.initialized = true;
            }
        }
        // Either more of the header or table is needed, or nothing is left over for decompression
        // in this call.
        if (!z.initialized || taken == input.size()) {
            take(static_cast<std::int64_t>(taken));
            return ARCHIVE_OK;
        }
    }
    input = input.subspan(taken);

    const std::size_t block_size = std::size_t{1} << z.log2_bs;
    // Bytes of the announced size not handed out yet. The last block is cut to this: of 100000
    // bytes the fourth block of 32768 holds 1696, even if it decodes to a full block of zeros.
    const std::int64_t left = static_cast<std::int64_t>(z.uncompressed_size) - iso->entry_sparse_offset;
    std::size_t produced = 0;
    std::size_t used = 0;
    if (z.block_avail == 0) {
        // Opening a block needs its own pointer and the one after it. With a table of 20 bytes the
        // offsets 0, 4, 8 and 12 are good, and 16 is refused because the last pointer only marks
        // an end.
        if (z.block_off + 4 >= z.block_pointers_size) return zisofs_error(a, "Illegal zisofs block pointers");
        const std::uint32_t start = archive_le32dec(z.block_pointers.get() + z.block_off);
        const std::uint32_t end = archive_le32dec(z.block_pointers.get() + z.block_off + 4);
        // Blocks have to follow each other without gaps, as the reader does not seek. With a
        // 16-byte header and a 20-byte table the first block must start at 36. Bytes taken in this
        // same call are not in `consumed` yet and are added here.
        if (start != static_cast<std::uint64_t>(z.consumed) + taken)
            return zisofs_error(a, "Illegal zisofs block pointers(cannot seek)");
        if (end < start) return zisofs_error(a, "Illegal zisofs block pointers");
        z.block_avail = end - start;
        z.block_off += 4;
        z.block_ended = false;
        // A reset keeps the memory zlib has already allocated, so one stream serves the blocks of
        // many files.
        const int zr = z.stream_valid ? inflateReset(&z.stream) : inflateInit(&z.stream);
        if (zr != Z_OK) return fail(a, ARCHIVE_ERRNO_MISC, ARCHIVE_FATAL, "Can't initialize zisofs decompression.");
        z.stream_valid = true;
        if (z.block_avail == 0) {
            // An empty block stands for a block of zeros.
            produced = block_size;
            std::memset(z.uncompressed_buffer.get(), 0, block_size);
        }
    } else if (z.block_ended) {
        // The block's stream ended early: what is left of it is padding.
        used = static_cast<std::size_t>(std::min<std::int64_t>(z.block_avail, static_cast<std::int64_t>(input.size())));
    }
    if (z.block_avail > 0 && !z.block_ended) {
        const std::size_t in = static_cast<std::size_t>(std::min<std::int64_t>(z.block_avail, static_cast<std::int64_t>(input.size())));
        z.stream.next_in = const_cast<Bytef *>(input.data());
        z.stream.avail_in = static_cast<uInt>(in);
        // The output buffer is offered from its start on each call, because whatever was produced
        // is handed to the caller before the next call.
        z.stream.next_out = z.uncompressed_buffer.get();
        z.stream.avail_out = static_cast<uInt>(block_size);
        const int zr = inflate(&z.stream, Z_NO_FLUSH);
        if (zr != Z_OK && zr != Z_STREAM_END) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "zisofs decompression failed (%d)", zr);
            return ARCHIVE_FATAL;
        }
        used = in - z.stream.avail_in;
        produced = block_size - z.stream.avail_out;
        if (zr == Z_STREAM_END) z.block_ended = true;
        // Input was there but nothing moved. Returning success would make the caller repeat the
        // same call forever, so it is reported as an error.
        if (used == 0 && produced == 0 && in > 0 && !z.block_ended) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "zisofs decompression failed (%d)", Z_BUF_ERROR);
            return ARCHIVE_FATAL;
        }
    }
    // Nothing past the size the entry announced is handed out.
    produced = static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(produced), 0, std::max<std::int64_t>(left, 0)));
    if (produced > 0) *buff = z.uncompressed_buffer.get();
    *size = produced;
    // The output offset grows by the decompressed bytes, while the block and the entry shrink by
    // the compressed ones.
    iso->entry_sparse_offset += static_cast<std::int64_t>(produced);
    z.block_avail -= static_cast<std::int64_t>(used);
    take(static_cast<std::int64_t>(taken + used));
    return ARCHIVE_OK;
}

// ---- registered operations ----

int archive_read_format_iso9660_read_header(archive_read *a, archive_entry *entry) noexcept {
    iso9660 *iso = state_of(a);
    if (a->archive.format_code == 0) {
        a->archive.format_code = ARCHIVE_FORMAT_ISO9660;
        a->archive.format_name = "ISO9660";
    }
    int first_status = ARCHIVE_OK;
    if (!iso->tree_read) {
        // Set before the work is done, so a failed attempt is not repeated from a position in the
        // middle of the image.
        iso->tree_read = true;
        if (iso->descriptors_cut)
            return fail(a, ARCHIVE_ERRNO_FILE_FORMAT, ARCHIVE_FATAL,
                        "Truncated ISO9660 image: it ends inside its volume descriptors");
        // A warning from the tree walk is kept and returned with the first entry, provided that
        // entry has no status of its own to report.
        first_status = choose_volume(a, iso);
        if (first_status == ARCHIVE_FATAL) return first_status;
    }
    iso->entry_zisofs.active = false;
    iso->entry_file = nullptr;

    file_info *file = nullptr;
    int r = next_entry_seek(a, iso, &file);
    if (r != ARCHIVE_OK) return r;
    iso->entry_file = file;
    iso->entry_bytes_remaining = file->size;
    iso->entry_sparse_offset = 0;
    iso->entry_extent = 0;

    if (!build_pathname(&iso->pathname, file))
        return fail(a, ARCHIVE_ERRNO_FILE_FORMAT, ARCHIVE_FATAL, "Pathname in directory tree is too long");
    archive_entry_set_mode(entry, file->mode);
    archive_entry_set_uid(entry, file->uid);
    archive_entry_set_gid(entry, file->gid);
    archive_entry_set_nlink(entry, file->nlinks);
    if (file->birthtime_is_set) archive_entry_set_birthtime(entry, file->birthtime, 0);
    else archive_entry_unset_birthtime(entry);
    archive_entry_set_mtime(entry, file->mtime, 0);
    archive_entry_set_ctime(entry, file->ctime, 0);
    archive_entry_set_atime(entry, file->atime, 0);
    archive_entry_set_rdev(entry, static_cast<dev_t>(file->rdev));
    archive_entry_set_size(entry, file->size);
    archive_entry_copy_pathname(entry, archive_string_text(&iso->pathname));
    if (file->has_symlink) archive_entry_copy_symlink(entry, archive_string_text(&file->symlink));

    // The entry is still listed with its metadata, but the stored bytes left are set to zero
    // because the data would lie outside the volume.
    if (file->offset + file->size > iso->volume_size) {
        archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "File is beyond end-of-media: %s",
                          archive_string_text(&iso->pathname));
        iso->entry_bytes_remaining = 0;
        return ARCHIVE_WARN;
    }

    // next_cache_entry returns records with the same number one after the other, so comparing with
    // the previous entry is enough. The previous path is not updated here, so the later links of a
    // group point to the first one, which carried the data.
    if (file->number != -1 && iso->previous_set && file->number == iso->previous_number) {
        archive_entry_copy_hardlink(entry, archive_string_text(&iso->previous_pathname));
        archive_entry_unset_size(entry);
        iso->entry_bytes_remaining = 0;
        return ARCHIVE_OK;
    }

    // The skip before this does not go backwards, so an offset below the position means that the
    // data has already gone by.
    if (is_directory(file) || file->offset >= iso->current_position) {
        if (file->pz) {
            zisofs_setup(iso, file);
            // Replaces the stored size set above with the size the caller will actually receive.
            archive_entry_set_size(entry, file->pz_uncompressed_size);
        }
        iso->previous_number = file->number;
        iso->previous_set = true;
        __archive_string_copy(&iso->previous_pathname, &iso->pathname);
        // Reading starts with the first extent alone. The entry's size stays the sum, and the data
        // call opens the following extents as each runs out.
        if (file->multi_extent && file->extents.size() > 0) iso->entry_bytes_remaining = file->extents[0].size;
        if (is_directory(file)) {
            // A directory is linked from its parent, from its own "." and from the ".." of its
            // subdirectories, so 3 subdirectories give 5.
            archive_entry_set_nlink(entry, static_cast<unsigned>(file->subdirs + 2));
            iso->entry_bytes_remaining = 0;
            iso->entry_zisofs.active = false;
            // From now on the queued children of this directory may come out.
            file->exposed = true;
        }
        return first_status;
    }

    archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Ignoring out-of-order file @%jx (%s) %jd < %jd",
                      static_cast<uintmax_t>(reinterpret_cast<std::uintptr_t>(file)),
                      archive_string_text(&iso->pathname), static_cast<intmax_t>(file->offset),
                      static_cast<intmax_t>(iso->current_position));
    iso->entry_bytes_remaining = 0;
    iso->entry_zisofs.active = false;
    return ARCHIVE_WARN;
}

int archive_read_format_iso9660_read_data(archive_read *a, const void **buff, std::size_t *size,
                                          std::int64_t *offset) noexcept {
    iso9660 *iso = state_of(a);
    *buff = nullptr;
    *size = 0;
    *offset = iso->entry_sparse_offset;
    // The current extent is used up. A file with more extents moves on to the next one; otherwise
    // this is the end of the data.
    if (iso->entry_bytes_remaining <= 0) {
        file_info *file = iso->entry_file;
        if (file == nullptr || !file->multi_extent || iso->entry_extent + 1 >= file->extents.size())
            return ARCHIVE_EOF;
        const extent next = file->extents[++iso->entry_extent];
        if (next.offset < iso->current_position) {
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "Ignoring out-of-order file (%s) %jd < %jd",
                              archive_string_text(&iso->pathname), static_cast<intmax_t>(next.offset),
                              static_cast<intmax_t>(iso->current_position));
            // With no bytes left and no file, later calls for this entry give ARCHIVE_EOF.
            iso->entry_file = nullptr;
            return ARCHIVE_WARN;
        }
        if (skip_to(a, iso, next.offset) != ARCHIVE_OK) return ARCHIVE_FATAL;
        iso->entry_bytes_remaining = next.size;
        // An empty extent yields a successful read of size 0, and the next call moves on to the
        // extent after it.
        if (next.size == 0) return ARCHIVE_OK;
    }
    if (iso->entry_zisofs.active) return zisofs_read_data(a, iso, buff, size, offset);

    ssize_t avail = 0;
    const void *p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr) {
        if (avail < 0) return ARCHIVE_FATAL;
        return fail(a, ARCHIVE_ERRNO_MISC, ARCHIVE_FATAL, "Truncated input file");
    }
    // The caller gets a pointer into the read-ahead buffer and not a copy, so the size must stop
    // at the end of the extent even if more bytes are buffered.
    const std::int64_t n = std::min<std::int64_t>(avail, iso->entry_bytes_remaining);
    *buff = p;
    *size = static_cast<std::size_t>(n);
    iso->entry_sparse_offset += n;
    iso->entry_bytes_remaining -= n;
    consume(a, iso, n);
    return ARCHIVE_OK;
}

// The next header call finds its own way to the next record's data.
int archive_read_format_iso9660_read_data_skip(archive_read *) noexcept { return ARCHIVE_OK; }

int archive_read_format_iso9660_cleanup(archive_read *a) noexcept {
    // Takes the state back from the format slot. It is destroyed on return, along with the file
    // records, so the slot is cleared to keep no stale pointer, and the zlib stream is ended first
    // while it still exists.
    std::unique_ptr<iso9660> iso(state_of(a));
    a->format->data = nullptr;
    int r = ARCHIVE_OK;
    if (iso->entry_zisofs.stream_valid && inflateEnd(&iso->entry_zisofs.stream) != Z_OK)
        r = fail(a, ARCHIVE_ERRNO_MISC, ARCHIVE_FATAL, "Failed to clean up zlib decompressor");
    return r;
}

}  // namespace

int archive_read_support_format_iso9660(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_format_iso9660");
    auto *a = reinterpret_cast<archive_read *>(_a);
    // Allocated up front because the bid function already writes the volume data it finds into
    // this state. Ownership goes along with the registration, and the cleanup function ends it.
    auto iso = kestrum::make_nothrow<iso9660>();
    if (!iso) {
        archive_set_error(_a, ENOMEM, "Can't allocate iso9660 data");
        return ARCHIVE_FATAL;
    }
    return kestrum::register_format_reader(a, std::move(iso),
                                           {.name = "iso9660",
                                            .bid = archive_read_format_iso9660_bid,
                                            .options = archive_read_format_iso9660_options,
                                            .read_header = archive_read_format_iso9660_read_header,
                                            .read_data = archive_read_format_iso9660_read_data,
                                            .read_data_skip = archive_read_format_iso9660_read_data_skip,
                                            .cleanup = archive_read_format_iso9660_cleanup});
}
