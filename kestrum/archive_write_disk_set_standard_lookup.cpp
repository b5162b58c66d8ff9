// Owner and group names from the archive become local ids through the system databases.  Each
// kind keeps a small cache keyed by name: archives repeat the same few names for every entry.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include "archive.h"
#include "archive_private.h"
#include "kestrum_support.h"

namespace {

constexpr std::size_t cache_size = 127;
constexpr std::size_t first_buffer_size = 128;

using kestrum::malloc_text;

// One slot holds one name; a new name that falls into the slot replaces it.
struct bucket {
    malloc_text name;
    std::uint32_t hash = 0;
    std::uint32_t id = 0;
    bool found = false;  // a name the database does not know keeps each entry's own number
};

struct lookup_cache {
    bucket slots[cache_size];
};

// The ELF hash, bytes taken as signed as the databases' names are plain char.
std::uint32_t hash(const char *p) noexcept {
    std::uint32_t h = 0;
    for (; *p != '\0'; ++p) {
        h = (h << 4) + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
        const std::uint32_t g = h & 0xF0000000U;
        if (g != 0) {
            h ^= g >> 24;
            h &= ~g;
        }
    }
    return h;
}

// The reentrant database calls want a buffer of unknown size: start small on the stack and
// double on the heap while they say it is too small.
template <class Record, class Call>
bool find_id(const char *name, Call call, std::uint32_t *id) noexcept {
    char stack_buffer[first_buffer_size];
    kestrum::malloc_buffer heap;
    char *buffer = stack_buffer;
    std::size_t size = sizeof stack_buffer;
    for (;;) {
        Record record;
        Record *result = nullptr;
        const int r = call(name, &record, buffer, size, &result);
        if (r == ERANGE) {
            size *= 2;
            heap.reset(static_cast<char *>(std::malloc(size)));
            if (!heap) return false;
            buffer = heap.get();
            continue;
        }
        if (r != 0 || result == nullptr) return false;
        if constexpr (std::is_same_v<Record, struct passwd>)
            *id = static_cast<std::uint32_t>(result->pw_uid);
        else
            *id = static_cast<std::uint32_t>(result->gr_gid);
        return true;
    }
}

template <class Record, class Call>
std::int64_t cached_lookup(void *private_data, const char *name, std::int64_t id, Call call) noexcept {
    if (name == nullptr || *name == '\0') return id;
    auto *cache = static_cast<lookup_cache *>(private_data);
    const std::uint32_t h = hash(name);
    bucket &b = cache->slots[h % cache_size];
    // The database's answer is remembered for the name, whatever numeric id came with it later;
    // so is its silence, which must not pin the first entry's number on every later one.
    if (b.name && b.hash == h && std::strcmp(b.name.get(), name) == 0) return b.found ? b.id : id;

    b.name.reset(::strdup(name));  // may stay empty when memory is short
    b.hash = h;
    b.found = find_id<Record>(name, call, &b.id);
    return b.found ? b.id : id;
}

std::int64_t lookup_uid(void *private_data, const char *name, std::int64_t uid) noexcept {
    return cached_lookup<struct passwd>(private_data, name, uid,
        [](const char *n, struct passwd *rec, char *buf, std::size_t size, struct passwd **res) noexcept {
            return ::getpwnam_r(n, rec, buf, size, res);
        });
}

std::int64_t lookup_gid(void *private_data, const char *name, std::int64_t gid) noexcept {
    return cached_lookup<struct group>(private_data, name, gid,
        [](const char *n, struct group *rec, char *buf, std::size_t size, struct group **res) noexcept {
            return ::getgrnam_r(n, rec, buf, size, res);
        });
}

void cleanup(void *private_data) noexcept {
    std::unique_ptr<lookup_cache> cache(static_cast<lookup_cache *>(private_data));
}

}  // namespace

int archive_write_disk_set_standard_lookup(struct archive *a) noexcept {
    auto group_cache = kestrum::make_nothrow<lookup_cache>();
    auto user_cache = kestrum::make_nothrow<lookup_cache>();
    if (!group_cache || !user_cache) {
        // The numeric lookups stay in place.
        archive_set_error(a, ENOMEM, "Can't allocate uname/gname lookup cache");
        return ARCHIVE_FATAL;
    }
    archive_write_disk_set_group_lookup(a, group_cache.release(), lookup_gid, cleanup);
    archive_write_disk_set_user_lookup(a, user_cache.release(), lookup_uid, cleanup);
    return ARCHIVE_OK;
}
