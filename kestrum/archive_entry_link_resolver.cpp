// Hard-link resolution: decides which name of a multiply linked inode carries
// the data, the way each archive family expects to restore links.
#include <cstdint>
#include <cstdlib>

#include "archive_entry.h"
#include "archive_entry_private.h"

namespace {

constexpr int LINK_STRATEGY_TAR = 0;
constexpr int LINK_STRATEGY_MTREE = 1;
constexpr int LINK_STRATEGY_OLD_CPIO = 2;
constexpr int LINK_STRATEGY_NEW_CPIO = 3;

constexpr std::size_t initial_buckets = 1024;

struct link_record {
    link_record *next;
    link_record *previous;
    int links;                  // names of this inode not seen yet
    int hash;
    archive_entry *canonical;   // the first name seen; later names link to its path
    archive_entry *entry;       // held back by the new-cpio strategy
};

int inode_hash(archive_entry *e) noexcept {
    const auto dev = static_cast<std::uint64_t>(archive_entry_dev(e));
    const auto ino = static_cast<std::uint64_t>(archive_entry_ino64(e));
    return static_cast<int>(static_cast<std::uint32_t>(dev ^ ino));
}

void free_record(link_record *le) noexcept {
    if (le == nullptr) return;
    archive_entry_free(le->canonical);
    archive_entry_free(le->entry);
    std::free(le);
}

}  // namespace

struct archive_entry_linkresolver {
    link_record **buckets;
    link_record *spare;         // left the table last; readable until the next lookup or drain step
    unsigned long number_entries;
    std::size_t number_buckets;  // a power of two
    std::size_t drain_from;      // no bucket below this one holds a record
    int strategy;
};

namespace {

std::size_t bucket_of(const archive_entry_linkresolver *res, int hash) noexcept {
    // Sign-extended like the hash's stored width; with power-of-two counts only the low bits matter.
    return static_cast<std::size_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(hash)) %
                                    res->number_buckets);
}

void drop_spare(archive_entry_linkresolver *res) noexcept {
    free_record(res->spare);
    res->spare = nullptr;
}

void unlink_record(archive_entry_linkresolver *res, link_record *le, std::size_t bucket) noexcept {
    if (le->previous != nullptr) le->previous->next = le->next;
    else res->buckets[bucket] = le->next;
    if (le->next != nullptr) le->next->previous = le->previous;
    le->next = le->previous = nullptr;
    --res->number_entries;
}

link_record *find_entry(archive_entry_linkresolver *res, archive_entry *entry) noexcept {
    drop_spare(res);
    if (res->buckets == nullptr) return nullptr;

    const dev_t dev = archive_entry_dev(entry);
    const std::int64_t ino = archive_entry_ino64(entry);
    const int hash = inode_hash(entry);
    const std::size_t bucket = bucket_of(res, hash);
    for (link_record *le = res->buckets[bucket]; le != nullptr; le = le->next) {
        if (le->hash != hash || archive_entry_dev(le->canonical) != dev ||
            archive_entry_ino64(le->canonical) != ino)
            continue;
        if (--le->links > 0) return le;
        // Every name has been seen: the record leaves the table but stays readable as the spare.
        unlink_record(res, le, bucket);
        res->spare = le;
        return le;
    }
    return nullptr;
}

link_record *next_entry(archive_entry_linkresolver *res) noexcept {
    drop_spare(res);
    if (res->buckets == nullptr) return nullptr;
    // Resuming where the last step stopped keeps a long drain linear in the table size.
    for (std::size_t bucket = res->drain_from; bucket < res->number_buckets; ++bucket) {
        link_record *le = res->buckets[bucket];
        if (le == nullptr) continue;
        res->drain_from = bucket;
        unlink_record(res, le, bucket);
        res->spare = le;
        return le;
    }
    res->drain_from = res->number_buckets;
    return nullptr;
}

void grow_hash(archive_entry_linkresolver *res) noexcept {
    const std::size_t new_size = res->number_buckets * 2;
    auto **new_buckets = static_cast<link_record **>(std::calloc(new_size, sizeof(link_record *)));
    if (new_buckets == nullptr) return;  // longer chains, but still correct
    for (std::size_t i = 0; i < res->number_buckets; ++i) {
        while (res->buckets[i] != nullptr) {
            link_record *le = res->buckets[i];
            res->buckets[i] = le->next;
            const auto bucket = static_cast<std::size_t>(
                static_cast<std::uint64_t>(static_cast<std::int64_t>(le->hash)) % new_size);
            le->previous = nullptr;
            le->next = new_buckets[bucket];
            if (le->next != nullptr) le->next->previous = le;
            new_buckets[bucket] = le;
        }
    }
    std::free(res->buckets);
    res->buckets = new_buckets;
    res->number_buckets = new_size;
    res->drain_from = 0;
}

link_record *insert_entry(archive_entry_linkresolver *res, archive_entry *entry) noexcept {
    if (res->buckets == nullptr) return nullptr;
    auto *le = static_cast<link_record *>(std::calloc(1, sizeof(link_record)));
    if (le == nullptr) return nullptr;
    le->canonical = archive_entry_clone(entry);
    if (le->canonical == nullptr) {
        std::free(le);
        return nullptr;
    }

    if (res->number_entries > res->number_buckets * 2) grow_hash(res);

    const int hash = inode_hash(entry);
    const std::size_t bucket = bucket_of(res, hash);
    le->next = res->buckets[bucket];
    if (le->next != nullptr) le->next->previous = le;
    res->buckets[bucket] = le;
    if (bucket < res->drain_from) res->drain_from = bucket;
    ++res->number_entries;
    le->hash = hash;
    le->links = static_cast<int>(archive_entry_nlink(entry)) - 1;
    return le;
}

void make_link_to(archive_entry *entry, link_record *le, bool keep_size) noexcept {
    if (!keep_size) archive_entry_unset_size(entry);
    archive_entry_copy_hardlink(entry, archive_entry_pathname(le->canonical));
}

}  // namespace

struct archive_entry_linkresolver *archive_entry_linkresolver_new(void) noexcept {
    auto *res = static_cast<archive_entry_linkresolver *>(std::calloc(1, sizeof(archive_entry_linkresolver)));
    if (res == nullptr) return nullptr;
    res->number_buckets = initial_buckets;
    res->buckets = static_cast<link_record **>(std::calloc(res->number_buckets, sizeof(link_record *)));
    if (res->buckets == nullptr) {
        std::free(res);
        return nullptr;
    }
    res->strategy = LINK_STRATEGY_TAR;
    return res;
}

void archive_entry_linkresolver_set_strategy(struct archive_entry_linkresolver *res, int format_code) noexcept {
    switch (format_code & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_MTREE: res->strategy = LINK_STRATEGY_MTREE; break;
    case ARCHIVE_FORMAT_CPIO:
        if (format_code == ARCHIVE_FORMAT_CPIO_SVR4_NOCRC || format_code == ARCHIVE_FORMAT_CPIO_SVR4_CRC)
            res->strategy = LINK_STRATEGY_NEW_CPIO;
        else
            res->strategy = LINK_STRATEGY_OLD_CPIO;
        break;
    // Zip has no hard links: a name written as a link would come out as an empty file.
    case ARCHIVE_FORMAT_ZIP: res->strategy = LINK_STRATEGY_OLD_CPIO; break;
    default: res->strategy = LINK_STRATEGY_TAR; break;
    }
}

void archive_entry_linkresolver_free(struct archive_entry_linkresolver *res) noexcept {
    if (res == nullptr) return;
    if (res->buckets != nullptr) {
        while (link_record *le = next_entry(res)) {
            archive_entry_free(le->entry);
            le->entry = nullptr;
        }
    }
    drop_spare(res);
    std::free(res->buckets);
    std::free(res);
}

void archive_entry_linkify(struct archive_entry_linkresolver *res, struct archive_entry **e,
                           struct archive_entry **f) noexcept {
    *f = nullptr;
    if (*e == nullptr) {
        link_record *le = next_entry(res);
        if (le != nullptr) {
            *e = le->entry;
            le->entry = nullptr;
        }
        return;
    }

    archive_entry *entry = *e;
    if (archive_entry_nlink(entry) == 1) return;
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR || type == AE_IFBLK || type == AE_IFCHR) return;

    switch (res->strategy) {
    case LINK_STRATEGY_MTREE:
    case LINK_STRATEGY_TAR: {
        link_record *le = find_entry(res, entry);
        if (le != nullptr) make_link_to(entry, le, res->strategy == LINK_STRATEGY_MTREE);
        else insert_entry(res, entry);
        return;
    }
    case LINK_STRATEGY_OLD_CPIO: return;
    case LINK_STRATEGY_NEW_CPIO: {
        link_record *le = find_entry(res, entry);
        if (le == nullptr) {
            le = insert_entry(res, entry);
            // Untracked (no memory): the name goes out now, with its data.
            if (le == nullptr) return;
            le->entry = entry;
            *e = nullptr;
            return;
        }
        // The earlier name goes out as a data-less link; the newest is held back in its place.
        archive_entry *previous = le->entry;
        le->entry = entry;
        if (previous != nullptr) make_link_to(previous, le, false);
        *e = previous;
        if (le->links == 0) {
            // That was the last name: it carries the data.
            *f = le->entry;
            le->entry = nullptr;
        }
        return;
    }
    default: return;
    }
}
