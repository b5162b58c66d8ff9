// The disk-reader handle: how links are followed and which functions name owners and groups.
#include <cstdint>
#include <memory>

#include "archive.h"
#include "archive_private.h"
#include "archive_read_disk_private.h"
#include "kestrum_support.h"

namespace {

// Declared ahead because the table below needs their addresses before their bodies appear.
int _archive_read_close(struct archive *) noexcept;
int _archive_read_finish(struct archive *) noexcept;

// Entries are positional and must keep the field order of archive_vtable. Every disk-reader handle
// points at this one table.
struct archive_vtable read_disk_vtable = {
    _archive_read_close,
    _archive_read_finish,
    nullptr,  // a disk reader writes nothing
    nullptr,
    nullptr,
    nullptr,
};

// The cast works because `archive` is the first member of archive_read_disk, so both pointers hold
// the same address.
archive_read_disk *as_read_disk(struct archive *a) noexcept { return reinterpret_cast<archive_read_disk *>(a); }

// Until a caller installs lookups, no id has a name: entries then carry numbers only.
const char *trivial_lookup_gname(void *, std::int64_t) noexcept { return nullptr; }
const char *trivial_lookup_uname(void *, std::int64_t) noexcept { return nullptr; }

// Changes nothing on the handle; the lookup data and the error text stay until finish.
int _archive_read_close(struct archive *) noexcept { return ARCHIVE_OK; }

int _archive_read_finish(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_read_finish");
    // Owns the handle from here, so it is deleted on return, after the steps below have used its
    // fields.
    std::unique_ptr<archive_read_disk> a(as_read_disk(_a));
    // Runs whenever a cleanup is set, even with null data, so an installed cleanup must accept
    // null.
    if (a->cleanup_gname != nullptr) a->cleanup_gname(a->lookup_gname_data);
    if (a->cleanup_uname != nullptr) a->cleanup_uname(a->lookup_uname_data);
    __archive_string_free(&a->archive.error_text);
    a->archive.error = nullptr;
    a->archive.magic = 0;
    return ARCHIVE_OK;
}

}  // namespace

// Fields not set here must come zeroed from make_nothrow: finish and the lookup setters test the
// cleanup pointers against null.
struct archive *archive_read_disk_new(void) noexcept {
    auto a = kestrum::make_nothrow<archive_read_disk>();
    if (!a) return nullptr;
    a->archive.magic = ARCHIVE_READ_DISK_MAGIC;
    a->archive.state = ARCHIVE_STATE_HEADER;
    a->archive.vtable = &read_disk_vtable;
    a->lookup_gname = trivial_lookup_gname;
    a->lookup_uname = trivial_lookup_uname;
    // Ownership passes to the caller, who gives the handle back through finish.
    return &a.release()->archive;
}

int archive_read_disk_set_symlink_logical(struct archive *_a) noexcept {
    archive_read_disk *a = as_read_disk(_a);
    // With neither a status nor a descriptor given, archive_read_disk_entry_from_file now calls
    // stat, so a link is recorded as its target.
    a->symlink_mode = 'L';
    a->follow_symlinks = true;
    return ARCHIVE_OK;
}

int archive_read_disk_set_symlink_physical(struct archive *_a) noexcept {
    archive_read_disk *a = as_read_disk(_a);
    // Here lstat is used instead, so a link stays a link and its target text is read.
    a->symlink_mode = 'P';
    a->follow_symlinks = false;
    return ARCHIVE_OK;
}

// The walker decides where a hybrid walk stops following; an entry built meanwhile follows.
int archive_read_disk_set_symlink_hybrid(struct archive *_a) noexcept {
    archive_read_disk *a = as_read_disk(_a);
    a->symlink_mode = 'H';
    a->follow_symlinks = true;
    return ARCHIVE_OK;
}

// The string belongs to the lookup. With the standard one it lasts until another id takes its
// bucket: 1000 and 1127 both give 111 modulo 127, so copy it before asking again.
const char *archive_read_disk_gname(struct archive *_a, std::int64_t gid) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_read_disk_gname");
    archive_read_disk *a = as_read_disk(_a);
    // Null once a caller has installed a null lookup; ids then have no names.
    if (a->lookup_gname == nullptr) return nullptr;
    return a->lookup_gname(a->lookup_gname_data, gid);
}

const char *archive_read_disk_uname(struct archive *_a, std::int64_t uid) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_read_disk_uname");
    archive_read_disk *a = as_read_disk(_a);
    if (a->lookup_uname == nullptr) return nullptr;
    return a->lookup_uname(a->lookup_uname_data, uid);
}

int archive_read_disk_set_gname_lookup(struct archive *_a, void *private_data,
                                       const char *(*lookup)(void *private_data, std::int64_t gid),
                                       void (*cleanup)(void *private_data)) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_read_disk_set_gname_lookup");
    archive_read_disk *a = as_read_disk(_a);
    // The old data is released before its pointer is overwritten, so passing the same data again
    // would leave the handle holding released data.
    if (a->cleanup_gname != nullptr && a->lookup_gname_data != nullptr) a->cleanup_gname(a->lookup_gname_data);
    a->lookup_gname = lookup;
    a->cleanup_gname = cleanup;
    a->lookup_gname_data = private_data;
    return ARCHIVE_OK;
}

int archive_read_disk_set_uname_lookup(struct archive *_a, void *private_data,
                                       const char *(*lookup)(void *private_data, std::int64_t uid),
                                       void (*cleanup)(void *private_data)) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY, "archive_read_disk_set_uname_lookup");
    archive_read_disk *a = as_read_disk(_a);
    // Owner and group data are cleaned up separately; one object given to both setters with a
    // cleanup would be released twice.
    if (a->cleanup_uname != nullptr && a->lookup_uname_data != nullptr) a->cleanup_uname(a->lookup_uname_data);
    a->lookup_uname = lookup;
    a->cleanup_uname = cleanup;
    a->lookup_uname_data = private_data;
    return ARCHIVE_OK;
}
