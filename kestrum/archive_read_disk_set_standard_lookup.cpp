// Owner and group names from the system databases, each remembered in a small cache so that
// a tree owned by a few users costs a few queries.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_disk_private.h"
#include "kestrum_support.h"

namespace {

using kestrum::name_cache;

// Grows the work buffer by doubling for as long as the database says it is too small.  The
// answer is the reentrant call's result code; *found is null for an id without a record.
template <class Record, class Query>
int query_database(name_cache *cache, Query query, Record *record, Record **found) noexcept {
    if (!cache->buffer) {
        cache->buffer = kestrum::make_malloc_buffer(name_cache::initial_buffer_size);
        if (!cache->buffer) return ENOMEM;
        cache->buffer_size = name_cache::initial_buffer_size;
    }
    for (;;) {
        *found = nullptr;
        const int r = query(record, cache->buffer.get(), cache->buffer_size, found);
        if (r != ERANGE) return r;
        const std::size_t bigger = cache->buffer_size * 2;
        kestrum::malloc_buffer grown = kestrum::make_malloc_buffer(bigger);
        if (!grown) return r;
        cache->buffer = std::move(grown);
        cache->buffer_size = bigger;
    }
}

// Ids outside the system's range have no record; they must not alias a real id by truncation.
template <class Id>
bool fits(std::int64_t id) noexcept {
    return id >= 0 && static_cast<std::uint64_t>(id) <= static_cast<std::uint64_t>(static_cast<Id>(-1));
}

char *lookup_user_name(name_cache *cache, std::int64_t id) noexcept {
    if (!fits<uid_t>(id)) return nullptr;
    struct passwd record;
    struct passwd *found = nullptr;
    const int r = query_database(
        cache,
        [id](struct passwd *rec, char *buf, std::size_t size, struct passwd **out) noexcept {
            return ::getpwuid_r(static_cast<uid_t>(id), rec, buf, size, out);
        },
        &record, &found);
    if (r != 0) {
        archive_set_error(cache->archive, r, "Can't lookup user for id %jd", static_cast<std::intmax_t>(id));
        return nullptr;
    }
    if (found == nullptr) return nullptr;
    return ::strdup(found->pw_name);
}

char *lookup_group_name(name_cache *cache, std::int64_t id) noexcept {
    if (!fits<gid_t>(id)) return nullptr;
    struct group record;
    struct group *found = nullptr;
    const int r = query_database(
        cache,
        [id](struct group *rec, char *buf, std::size_t size, struct group **out) noexcept {
            return ::getgrgid_r(static_cast<gid_t>(id), rec, buf, size, out);
        },
        &record, &found);
    if (r != 0) {
        archive_set_error(cache->archive, r, "Can't lookup group for id %jd", static_cast<std::intmax_t>(id));
        return nullptr;
    }
    if (found == nullptr) return nullptr;
    return ::strdup(found->gr_name);
}

// One answer per bucket: a newer id evicts the older, and an id without a name is remembered
// as such so that it is not queried again while it keeps the bucket.
const char *lookup_name(name_cache *cache, char *(*query)(name_cache *, std::int64_t),
                        std::int64_t id) noexcept {
    ++cache->probe;
    // Unsigned, so that a negative id still lands inside the table.
    name_cache::bucket &b = cache->cache[static_cast<std::uint64_t>(id) % cache->size];
    if (b.holds()) {
        if (b.id == id) {
            ++cache->hit;
            return b.name.get();
        }
        b.name.reset();
        b.no_name = false;
    }
    b.id = id;
    b.name.reset(query(cache, id));
    b.no_name = b.name == nullptr;
    return b.name.get();
}

const char *lookup_gname(void *data, std::int64_t gid) noexcept {
    return lookup_name(static_cast<name_cache *>(data), lookup_group_name, gid);
}

const char *lookup_uname(void *data, std::int64_t uid) noexcept {
    return lookup_name(static_cast<name_cache *>(data), lookup_user_name, uid);
}

void cleanup(void *data) noexcept { std::unique_ptr<name_cache> owner(static_cast<name_cache *>(data)); }

}  // namespace

int archive_read_disk_set_standard_lookup(struct archive *a) noexcept {
    auto ucache = kestrum::make_nothrow<name_cache>();
    auto gcache = kestrum::make_nothrow<name_cache>();
    if (!ucache || !gcache) {
        archive_set_error(a, ENOMEM, "Can't allocate uname/gname lookup cache");
        return ARCHIVE_FATAL;
    }
    ucache->archive = a;
    gcache->archive = a;
    archive_read_disk_set_gname_lookup(a, gcache.release(), lookup_gname, cleanup);
    archive_read_disk_set_uname_lookup(a, ucache.release(), lookup_uname, cleanup);
    return ARCHIVE_OK;
}
