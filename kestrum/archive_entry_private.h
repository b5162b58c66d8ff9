// Layout of the entry record and its lists, shared by the entry units only.
// Everything here is plain data: an entry is zeroed with calloc and copied
// field by field, so no member may have a constructor or destructor.
#ifndef KESTRUM_ARCHIVE_ENTRY_PRIVATE_H_INCLUDED
#define KESTRUM_ARCHIVE_ENTRY_PRIVATE_H_INCLUDED

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <span>

#include "archive_entry.h"
#include "archive_string.h"

// One text field, held in up to three encodings that agree with each other.
struct aes {
    archive_string mbs;   // current locale's multibyte form
    archive_string utf8;
    wchar_t *wcs;         // malloc'ed; NUL-terminated while AES_HAS_WCS is set
    std::size_t wcs_capacity;  // wide characters wcs has room for, its NUL included
    int forms;            // AES_HAS_* bits of the forms that are valid; 0 means unset
};

constexpr int AES_HAS_MBS = 1;
constexpr int AES_HAS_UTF8 = 2;
constexpr int AES_HAS_WCS = 4;

// Multi-form text operations (archive_entry.cpp).  Getters cache what they convert.
const char *__archive_aes_get_mbs(aes *) noexcept;
const char *__archive_aes_get_utf8(aes *) noexcept;
const wchar_t *__archive_aes_get_wcs(aes *) noexcept;
void __archive_aes_copy_mbs(aes *, const char *) noexcept;
void __archive_aes_copy_mbs_len(aes *, const char *, std::size_t) noexcept;
void __archive_aes_copy_wcs(aes *, const wchar_t *) noexcept;
void __archive_aes_copy_wcs_len(aes *, const wchar_t *, std::size_t) noexcept;
int __archive_aes_update_utf8(aes *, const char *) noexcept;
void __archive_aes_copy(aes *dest, const aes *src) noexcept;
void __archive_aes_clean(aes *) noexcept;

struct entry_acl_item {
    entry_acl_item *next;
    int type;     // exactly ARCHIVE_ENTRY_ACL_TYPE_ACCESS or _DEFAULT
    int tag;
    int permset;
    int id;       // -1 when none
    aes name;
};

struct entry_xattr_item {
    entry_xattr_item *next;
    char *name;
    void *value;  // may be null
    std::size_t size;
};

constexpr int AE_HAS_HARDLINK = 1;
constexpr int AE_HAS_SYMLINK = 2;
constexpr int AE_HAS_ATIME = 4;
constexpr int AE_HAS_CTIME = 8;
constexpr int AE_HAS_MTIME = 16;
constexpr int AE_HAS_BIRTHTIME = 32;
constexpr int AE_HAS_SIZE = 64;

struct archive_entry {
    struct stat *stat_cache;  // built by archive_entry_stat
    int stat_valid;           // the cache matches the fields below

    std::int64_t atime;
    std::int32_t atime_nsec;
    std::int64_t ctime;
    std::int32_t ctime_nsec;
    std::int64_t mtime;
    std::int32_t mtime_nsec;
    std::int64_t birthtime;
    std::int32_t birthtime_nsec;
    std::uint32_t gid;
    std::int64_t ino;
    std::uint32_t mode;
    std::uint32_t nlink;
    std::uint64_t size;
    std::uint32_t uid;
    int dev_split;            // 1: held as devmajor/devminor, 0: held whole in dev
    std::uint64_t dev;
    std::uint64_t devmajor;
    std::uint64_t devminor;
    int rdev_split;
    std::uint64_t rdev;
    std::uint64_t rdevmajor;
    std::uint64_t rdevminor;

    int set_marks;            // AE_HAS_* bits

    aes fflags_text;
    std::uint64_t fflags_set;
    std::uint64_t fflags_clear;
    aes gname;
    aes hardlink;
    aes pathname;
    aes symlink;
    aes uname;
    aes sourcepath;           // where on disk the entry came from; never archived

    entry_acl_item *acl_head;
    entry_acl_item *acl_p;    // walking cursor
    int acl_state;            // 0, the next mode-derived tag, or -1 while walking the list
    wchar_t *acl_text_w;      // cached text, malloc'ed

    entry_xattr_item *xattr_head;
    entry_xattr_item *xattr_p;

    char strmode_buf[12];
};

// The ACL item rule without the mode rule: find the item with this type, tag
// and id (and, for a named user or group without an id, this name) or append
// one, give it the permset and a copy of `name` (an unset holder clears the
// item's name).  Null when nothing was added.
entry_acl_item *__archive_entry_acl_new_entry(archive_entry *, int type, int permset, int tag, int id,
                                              aes *name) noexcept;

// One row of the file-flag name table: the name with its leading "no".
struct fflag_row {
    const char *name;
    const wchar_t *wname;
    unsigned long set;
    unsigned long clear;
};

// The platform names no file flags, so the table the entry uses is empty;
// these take any table so that the rules stay testable.
// Builds the comma-separated text into `out` (emptied first); false when there is no text.
bool __archive_fflags_to_text(std::span<const fflag_row> table, unsigned long set, unsigned long clear,
                              archive_string *out) noexcept;
// Returns the first word that names no row, or null.
const char *__archive_strtofflags(std::span<const fflag_row> table, const char *text, unsigned long *set,
                                  unsigned long *clear) noexcept;
const wchar_t *__archive_wcstofflags(std::span<const fflag_row> table, const wchar_t *text,
                                     unsigned long *set, unsigned long *clear) noexcept;

#endif
