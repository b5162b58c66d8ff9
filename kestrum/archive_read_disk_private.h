// The disk-reader handle, shared by its units and by their tests.
#ifndef KESTRUM_ARCHIVE_READ_DISK_PRIVATE_H_INCLUDED
#define KESTRUM_ARCHIVE_READ_DISK_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_private.h"  // kestrum::free_deleter, malloc_buffer

struct archive_read_disk {
    struct archive archive;
    char symlink_mode;     // 'L', 'P' or 'H' as last set; 0 until set
    bool follow_symlinks;  // status of a link's target rather than of the link

    const char *(*lookup_gname)(void *private_data, std::int64_t gid);
    void (*cleanup_gname)(void *private_data);
    void *lookup_gname_data;
    const char *(*lookup_uname)(void *private_data, std::int64_t uid);
    void (*cleanup_uname)(void *private_data);
    void *lookup_uname_data;
};

namespace kestrum {

// Private data of each standard lookup: one remembered answer per bucket.
struct name_cache {
    static constexpr std::size_t bucket_count = 127;
    static constexpr std::size_t initial_buffer_size = 256;

    struct bucket {
        std::int64_t id = 0;
        std::unique_ptr<char, free_deleter> name;  // a found name
        bool no_name = false;                      // the database has no name for id
        bool holds() const noexcept { return name != nullptr || no_name; }
    };

    struct archive *archive = nullptr;  // where query failures leave their message
    malloc_buffer buffer;               // work space of the reentrant database calls
    std::size_t buffer_size = 0;
    int probe = 0;                      // lookups asked for
    int hit = 0;                        // lookups answered without a database query
    std::size_t size = bucket_count;
    bucket cache[bucket_count];
};

}  // namespace kestrum

#endif
