/*
 * kestrum: the entry record that describes one archive member, its ACL and
 * extended-attribute lists, and the hard-link resolver.  Plain C.
 *
 * Text getters return storage owned by the entry, valid until that field is
 * next changed or the entry is cleared or freed; an unset field reads as NULL.
 * Getters may cache converted forms, so an entry is never const here.
 */
#ifndef KESTRUM_ARCHIVE_ENTRY_H_INCLUDED
#define KESTRUM_ARCHIVE_ENTRY_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <wchar.h>

#include "archive.h"

#ifdef __cplusplus
extern "C" {
#endif

/* File-type bits of the mode word.  A type of 0 means the archive did not say. */
#define AE_IFMT 0170000
#define AE_IFREG 0100000
#define AE_IFLNK 0120000
#define AE_IFSOCK 0140000
#define AE_IFCHR 0020000
#define AE_IFBLK 0060000
#define AE_IFDIR 0040000
#define AE_IFIFO 0010000

/* ---- Life cycle ---- */
struct archive_entry *archive_entry_new(void) KESTRUM_NOEXCEPT;
struct archive_entry *archive_entry_clear(struct archive_entry *) KESTRUM_NOEXCEPT;
struct archive_entry *archive_entry_clone(struct archive_entry *) KESTRUM_NOEXCEPT;
void archive_entry_free(struct archive_entry *) KESTRUM_NOEXCEPT;

/* ---- Getters ---- */
time_t archive_entry_atime(struct archive_entry *) KESTRUM_NOEXCEPT;
long archive_entry_atime_nsec(struct archive_entry *) KESTRUM_NOEXCEPT;
int archive_entry_atime_is_set(struct archive_entry *) KESTRUM_NOEXCEPT;
time_t archive_entry_birthtime(struct archive_entry *) KESTRUM_NOEXCEPT;
long archive_entry_birthtime_nsec(struct archive_entry *) KESTRUM_NOEXCEPT;
int archive_entry_birthtime_is_set(struct archive_entry *) KESTRUM_NOEXCEPT;
time_t archive_entry_ctime(struct archive_entry *) KESTRUM_NOEXCEPT;
long archive_entry_ctime_nsec(struct archive_entry *) KESTRUM_NOEXCEPT;
int archive_entry_ctime_is_set(struct archive_entry *) KESTRUM_NOEXCEPT;
time_t archive_entry_mtime(struct archive_entry *) KESTRUM_NOEXCEPT;
long archive_entry_mtime_nsec(struct archive_entry *) KESTRUM_NOEXCEPT;
int archive_entry_mtime_is_set(struct archive_entry *) KESTRUM_NOEXCEPT;

dev_t archive_entry_dev(struct archive_entry *) KESTRUM_NOEXCEPT;
dev_t archive_entry_devmajor(struct archive_entry *) KESTRUM_NOEXCEPT;
dev_t archive_entry_devminor(struct archive_entry *) KESTRUM_NOEXCEPT;
dev_t archive_entry_rdev(struct archive_entry *) KESTRUM_NOEXCEPT;
dev_t archive_entry_rdevmajor(struct archive_entry *) KESTRUM_NOEXCEPT;
dev_t archive_entry_rdevminor(struct archive_entry *) KESTRUM_NOEXCEPT;

mode_t archive_entry_filetype(struct archive_entry *) KESTRUM_NOEXCEPT;
mode_t archive_entry_mode(struct archive_entry *) KESTRUM_NOEXCEPT;
const char *archive_entry_strmode(struct archive_entry *) KESTRUM_NOEXCEPT;

void archive_entry_fflags(struct archive_entry *, unsigned long *set, unsigned long *clear) KESTRUM_NOEXCEPT;
const char *archive_entry_fflags_text(struct archive_entry *) KESTRUM_NOEXCEPT;

gid_t archive_entry_gid(struct archive_entry *) KESTRUM_NOEXCEPT;
uid_t archive_entry_uid(struct archive_entry *) KESTRUM_NOEXCEPT;
int64_t archive_entry_ino(struct archive_entry *) KESTRUM_NOEXCEPT;
int64_t archive_entry_ino64(struct archive_entry *) KESTRUM_NOEXCEPT;
unsigned int archive_entry_nlink(struct archive_entry *) KESTRUM_NOEXCEPT;
int64_t archive_entry_size(struct archive_entry *) KESTRUM_NOEXCEPT;
int archive_entry_size_is_set(struct archive_entry *) KESTRUM_NOEXCEPT;

const char *archive_entry_gname(struct archive_entry *) KESTRUM_NOEXCEPT;
const wchar_t *archive_entry_gname_w(struct archive_entry *) KESTRUM_NOEXCEPT;
const char *archive_entry_hardlink(struct archive_entry *) KESTRUM_NOEXCEPT;
const wchar_t *archive_entry_hardlink_w(struct archive_entry *) KESTRUM_NOEXCEPT;
const char *archive_entry_pathname(struct archive_entry *) KESTRUM_NOEXCEPT;
const wchar_t *archive_entry_pathname_w(struct archive_entry *) KESTRUM_NOEXCEPT;
const char *archive_entry_sourcepath(struct archive_entry *) KESTRUM_NOEXCEPT;
const char *archive_entry_symlink(struct archive_entry *) KESTRUM_NOEXCEPT;
const wchar_t *archive_entry_symlink_w(struct archive_entry *) KESTRUM_NOEXCEPT;
const char *archive_entry_uname(struct archive_entry *) KESTRUM_NOEXCEPT;
const wchar_t *archive_entry_uname_w(struct archive_entry *) KESTRUM_NOEXCEPT;

/* ---- Setters ----
 * "set" and "copy" both copy the text.  The update_*_utf8 forms return 1 when
 * every form could be derived (or the text was NULL), 0 when a conversion failed.
 */
void archive_entry_set_atime(struct archive_entry *, time_t seconds, long nanoseconds) KESTRUM_NOEXCEPT;
void archive_entry_unset_atime(struct archive_entry *) KESTRUM_NOEXCEPT;
void archive_entry_set_birthtime(struct archive_entry *, time_t seconds, long nanoseconds) KESTRUM_NOEXCEPT;
void archive_entry_unset_birthtime(struct archive_entry *) KESTRUM_NOEXCEPT;
void archive_entry_set_ctime(struct archive_entry *, time_t seconds, long nanoseconds) KESTRUM_NOEXCEPT;
void archive_entry_unset_ctime(struct archive_entry *) KESTRUM_NOEXCEPT;
void archive_entry_set_mtime(struct archive_entry *, time_t seconds, long nanoseconds) KESTRUM_NOEXCEPT;
void archive_entry_unset_mtime(struct archive_entry *) KESTRUM_NOEXCEPT;

void archive_entry_set_dev(struct archive_entry *, dev_t) KESTRUM_NOEXCEPT;
void archive_entry_set_devmajor(struct archive_entry *, dev_t) KESTRUM_NOEXCEPT;
void archive_entry_set_devminor(struct archive_entry *, dev_t) KESTRUM_NOEXCEPT;
void archive_entry_set_rdev(struct archive_entry *, dev_t) KESTRUM_NOEXCEPT;
void archive_entry_set_rdevmajor(struct archive_entry *, dev_t) KESTRUM_NOEXCEPT;
void archive_entry_set_rdevminor(struct archive_entry *, dev_t) KESTRUM_NOEXCEPT;

void archive_entry_set_filetype(struct archive_entry *, unsigned int type) KESTRUM_NOEXCEPT;
void archive_entry_set_mode(struct archive_entry *, mode_t) KESTRUM_NOEXCEPT;
void archive_entry_set_perm(struct archive_entry *, mode_t) KESTRUM_NOEXCEPT;

void archive_entry_set_fflags(struct archive_entry *, unsigned long set, unsigned long clear) KESTRUM_NOEXCEPT;
/* Both return the first word that names no flag, or NULL when every word was known. */
const char *archive_entry_copy_fflags_text(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
const wchar_t *archive_entry_copy_fflags_text_w(struct archive_entry *, const wchar_t *) KESTRUM_NOEXCEPT;

void archive_entry_set_gid(struct archive_entry *, gid_t) KESTRUM_NOEXCEPT;
void archive_entry_set_uid(struct archive_entry *, uid_t) KESTRUM_NOEXCEPT;
void archive_entry_set_ino(struct archive_entry *, int64_t) KESTRUM_NOEXCEPT;
void archive_entry_set_ino64(struct archive_entry *, int64_t) KESTRUM_NOEXCEPT;
void archive_entry_set_nlink(struct archive_entry *, unsigned int) KESTRUM_NOEXCEPT;
void archive_entry_set_size(struct archive_entry *, int64_t) KESTRUM_NOEXCEPT;
void archive_entry_unset_size(struct archive_entry *) KESTRUM_NOEXCEPT;

void archive_entry_set_gname(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
void archive_entry_copy_gname(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
void archive_entry_copy_gname_w(struct archive_entry *, const wchar_t *) KESTRUM_NOEXCEPT;
int archive_entry_update_gname_utf8(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;

/* A non-NULL target marks the entry as a hard link (symbolic link); NULL clears the mark. */
void archive_entry_set_hardlink(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
void archive_entry_copy_hardlink(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
void archive_entry_copy_hardlink_w(struct archive_entry *, const wchar_t *) KESTRUM_NOEXCEPT;
int archive_entry_update_hardlink_utf8(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;

/* Writes the symbolic-link target if the entry is marked as one, else the hard-link target; no mark changes. */
void archive_entry_set_link(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
void archive_entry_copy_link(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
void archive_entry_copy_link_w(struct archive_entry *, const wchar_t *) KESTRUM_NOEXCEPT;
int archive_entry_update_link_utf8(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;

void archive_entry_set_pathname(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
void archive_entry_copy_pathname(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
void archive_entry_copy_pathname_w(struct archive_entry *, const wchar_t *) KESTRUM_NOEXCEPT;
int archive_entry_update_pathname_utf8(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;

void archive_entry_copy_sourcepath(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;

void archive_entry_set_symlink(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
void archive_entry_copy_symlink(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
void archive_entry_copy_symlink_w(struct archive_entry *, const wchar_t *) KESTRUM_NOEXCEPT;
int archive_entry_update_symlink_utf8(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;

void archive_entry_set_uname(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
void archive_entry_copy_uname(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;
void archive_entry_copy_uname_w(struct archive_entry *, const wchar_t *) KESTRUM_NOEXCEPT;
int archive_entry_update_uname_utf8(struct archive_entry *, const char *) KESTRUM_NOEXCEPT;

/* ---- Platform file-status record ----
 * archive_entry_stat returns a record owned by the entry (NULL when it cannot
 * be allocated), refilled only after a field changed.
 */
const struct stat *archive_entry_stat(struct archive_entry *) KESTRUM_NOEXCEPT;
void archive_entry_copy_stat(struct archive_entry *, const struct stat *) KESTRUM_NOEXCEPT;

/* ---- Access-control lists ---- */
#define ARCHIVE_ENTRY_ACL_EXECUTE 1
#define ARCHIVE_ENTRY_ACL_WRITE 2
#define ARCHIVE_ENTRY_ACL_READ 4

#define ARCHIVE_ENTRY_ACL_TYPE_ACCESS 256
#define ARCHIVE_ENTRY_ACL_TYPE_DEFAULT 512

#define ARCHIVE_ENTRY_ACL_USER 10001      /* a named user */
#define ARCHIVE_ENTRY_ACL_USER_OBJ 10002  /* the owning user */
#define ARCHIVE_ENTRY_ACL_GROUP 10003     /* a named group */
#define ARCHIVE_ENTRY_ACL_GROUP_OBJ 10004 /* the owning group */
#define ARCHIVE_ENTRY_ACL_MASK 10005
#define ARCHIVE_ENTRY_ACL_OTHER 10006

/* Flags for archive_entry_acl_text_w, combined with the wanted types. */
#define ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID 1024
#define ARCHIVE_ENTRY_ACL_STYLE_MARK_DEFAULT 2048

void archive_entry_acl_clear(struct archive_entry *) KESTRUM_NOEXCEPT;
/* The owner, group and other entries of an access ACL go into the mode bits, not the list. */
void archive_entry_acl_add_entry(struct archive_entry *, int type, int permset, int tag, int id,
                                 const char *name) KESTRUM_NOEXCEPT;
void archive_entry_acl_add_entry_w(struct archive_entry *, int type, int permset, int tag, int id,
                                   const wchar_t *name) KESTRUM_NOEXCEPT;
void archive_entry_acl_add_entry_w_len(struct archive_entry *, int type, int permset, int tag, int id,
                                       const wchar_t *name, size_t name_length) KESTRUM_NOEXCEPT;
/* Returns the count of matching items; an access ACL with items also counts the three mode entries. */
int archive_entry_acl_count(struct archive_entry *, int want_type) KESTRUM_NOEXCEPT;
int archive_entry_acl_reset(struct archive_entry *, int want_type) KESTRUM_NOEXCEPT;
/* ARCHIVE_OK with one item, ARCHIVE_EOF at the end, ARCHIVE_WARN when no walk was started. */
int archive_entry_acl_next(struct archive_entry *, int want_type, int *type, int *permset, int *tag,
                           int *id, const char **name) KESTRUM_NOEXCEPT;
/* Owned by the entry until the next call or ACL change; NULL when no item matches. */
const wchar_t *archive_entry_acl_text_w(struct archive_entry *, int flags) KESTRUM_NOEXCEPT;
/* Adds every entry of the text; ARCHIVE_WARN at the first one it cannot read (earlier ones stay). */
int __archive_entry_acl_parse_w(struct archive_entry *, const wchar_t *text, int default_type) KESTRUM_NOEXCEPT;

/* ---- Extended attributes (newest first) ---- */
void archive_entry_xattr_clear(struct archive_entry *) KESTRUM_NOEXCEPT;
void archive_entry_xattr_add_entry(struct archive_entry *, const char *name, const void *value,
                                   size_t size) KESTRUM_NOEXCEPT;
int archive_entry_xattr_count(struct archive_entry *) KESTRUM_NOEXCEPT;
int archive_entry_xattr_reset(struct archive_entry *) KESTRUM_NOEXCEPT;
/* ARCHIVE_OK with one attribute; ARCHIVE_WARN (NULL name and value, size 0) past the end. */
int archive_entry_xattr_next(struct archive_entry *, const char **name, const void **value,
                             size_t *size) KESTRUM_NOEXCEPT;

/* ---- Hard-link resolver ----
 * Create, set the strategy from the output format code, pass every entry
 * through archive_entry_linkify in archive order, then call it with a NULL
 * entry until it hands back NULL, writing every entry it returns; then free.
 *
 * archive_entry_linkify(r, &entry, &spare): spare is always set to NULL first.
 * On return, *entry and then *spare, when non-NULL, are the entries to write
 * now, in that order, and they belong to the caller.  The entry passed in
 * belongs to the resolver if it did not come back (new-cpio formats hold
 * names back so that the last one carries the data).
 */
struct archive_entry_linkresolver;

struct archive_entry_linkresolver *archive_entry_linkresolver_new(void) KESTRUM_NOEXCEPT;
void archive_entry_linkresolver_set_strategy(struct archive_entry_linkresolver *, int format_code) KESTRUM_NOEXCEPT;
void archive_entry_linkresolver_free(struct archive_entry_linkresolver *) KESTRUM_NOEXCEPT;
void archive_entry_linkify(struct archive_entry_linkresolver *, struct archive_entry **entry,
                           struct archive_entry **spare) KESTRUM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_ARCHIVE_ENTRY_H_INCLUDED */
