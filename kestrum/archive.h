/*
 * kestrum: streaming archive library.  Public interface, usable from C and C++.
 */
#ifndef KESTRUM_ARCHIVE_H_INCLUDED
#define KESTRUM_ARCHIVE_H_INCLUDED

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/stat.h>

#ifdef __cplusplus
/* In C++ the functions are noexcept, so an exception that escapes one ends the program instead of
   unwinding into a caller that may be C. In C the macro expands to nothing. The callback types
   below carry no such mark. */
#define KESTRUM_NOEXCEPT noexcept
extern "C" {
#else
#define KESTRUM_NOEXCEPT
#endif

/* Major times 1000000, plus minor times 1000, plus revision: 2 * 1000000 + 8 * 1000 + 4 = 2008004,
   so versions compare as plain integers. The string and the two API numbers below repeat the same
   parts and have to change with it. */
#define ARCHIVE_VERSION_NUMBER 2008004
#define ARCHIVE_VERSION_STRING "kestrum 2.8.4"
#define ARCHIVE_API_VERSION 2
#define ARCHIVE_API_FEATURE 8

/* The macros above are fixed when the caller is compiled, while these calls are answered by the
   library it is linked with, so comparing the two shows a mismatch. */
int archive_version_number(void) KESTRUM_NOEXCEPT;
int archive_version_stamp(void) KESTRUM_NOEXCEPT;
const char *archive_version_string(void) KESTRUM_NOEXCEPT;
const char *archive_version(void) KESTRUM_NOEXCEPT;
int archive_api_version(void) KESTRUM_NOEXCEPT;
int archive_api_feature(void) KESTRUM_NOEXCEPT;

/* Status codes. */
#define ARCHIVE_EOF 1
/* The sign and size of a status carry meaning: the end of the archive is positive, success is
   zero, and trouble is negative, lower being worse. A test such as r < ARCHIVE_WARN therefore
   catches ARCHIVE_FAILED (-25) and ARCHIVE_FATAL (-30) but lets a warning (-20) pass. A new code
   has to fit this order. */
#define ARCHIVE_OK 0
#define ARCHIVE_RETRY (-10)
#define ARCHIVE_WARN (-20)
#define ARCHIVE_FAILED (-25)
#define ARCHIVE_FATAL (-30)

/* Error numbers besides the system's errno values. */
#define ARCHIVE_ERRNO_MISC (-1)
/* These two borrow system errno values, so the number alone does not tell whether a system call or
   the library raised the error. ARCHIVE_ERRNO_MISC is negative and so stays apart from the
   positive errno values. */
#define ARCHIVE_ERRNO_FILE_FORMAT EILSEQ
#define ARCHIVE_ERRNO_PROGRAMMER EINVAL

/* Incomplete on purpose for users of this header: they hold pointers only, so the layout can
   change without recompiling them. Read, write and disk handles all share this one type, and the
   compiler cannot tell them apart. */
struct archive;
struct archive_entry;

/* Client callbacks. */
typedef ssize_t archive_read_callback(struct archive *, void *client_data, const void **buffer);
/* Both the request and the result are 64 bits wide, so a skip beyond 4 GiB fits even where size_t
   has 32 bits. The callback is optional in the sense that only archive_read_open2 takes one. */
typedef int64_t archive_skip_callback(struct archive *, void *client_data, int64_t request);
typedef ssize_t archive_write_callback(struct archive *, void *client_data, const void *buffer,
                                       size_t length);
/* Reading and writing share the open and close callback types; only the data callback between them
   differs. */
typedef int archive_open_callback(struct archive *, void *client_data);
typedef int archive_close_callback(struct archive *, void *client_data);

/* Compression codes. */
#define ARCHIVE_COMPRESSION_NONE 0
/* Plain numbers, not bits, so they must not be combined: GZIP | BZIP2 would be 3, which is
   ARCHIVE_COMPRESSION_COMPRESS. */
#define ARCHIVE_COMPRESSION_GZIP 1
#define ARCHIVE_COMPRESSION_BZIP2 2
#define ARCHIVE_COMPRESSION_COMPRESS 3
#define ARCHIVE_COMPRESSION_PROGRAM 4
#define ARCHIVE_COMPRESSION_LZMA 5
#define ARCHIVE_COMPRESSION_XZ 6
/* UU and RPM are read-side layers: each has an archive_read_support_compression call below, but no
   archive_write_set_compression call. */
#define ARCHIVE_COMPRESSION_UU 7
#define ARCHIVE_COMPRESSION_RPM 8
#define ARCHIVE_COMPRESSION_ZSTD 9

/* Format codes: family in the high 16 bits, variant in the low 16. */
#define ARCHIVE_FORMAT_BASE_MASK 0xff0000
/* Masking a full code gives its family: ARCHIVE_FORMAT_CPIO_SVR4_NOCRC is 0x10004, and 0x10004 &
   0xff0000 is 0x10000, the cpio family. Compare families this way, since a code with a variant
   never equals the bare family code. */
#define ARCHIVE_FORMAT_CPIO 0x10000
#define ARCHIVE_FORMAT_CPIO_POSIX (ARCHIVE_FORMAT_CPIO | 1)
#define ARCHIVE_FORMAT_CPIO_BIN_LE (ARCHIVE_FORMAT_CPIO | 2)
/* Variants are numbers, not flags: this 3 is not POSIX (1) together with BIN_LE (2). Compare the
   whole code and do not test single bits. */
#define ARCHIVE_FORMAT_CPIO_BIN_BE (ARCHIVE_FORMAT_CPIO | 3)
#define ARCHIVE_FORMAT_CPIO_SVR4_NOCRC (ARCHIVE_FORMAT_CPIO | 4)
#define ARCHIVE_FORMAT_CPIO_SVR4_CRC (ARCHIVE_FORMAT_CPIO | 5)
#define ARCHIVE_FORMAT_SHAR 0x20000
#define ARCHIVE_FORMAT_SHAR_BASE (ARCHIVE_FORMAT_SHAR | 1)
#define ARCHIVE_FORMAT_SHAR_DUMP (ARCHIVE_FORMAT_SHAR | 2)
#define ARCHIVE_FORMAT_TAR 0x30000
#define ARCHIVE_FORMAT_TAR_USTAR (ARCHIVE_FORMAT_TAR | 1)
#define ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE (ARCHIVE_FORMAT_TAR | 2)
#define ARCHIVE_FORMAT_TAR_PAX_RESTRICTED (ARCHIVE_FORMAT_TAR | 3)
#define ARCHIVE_FORMAT_TAR_GNUTAR (ARCHIVE_FORMAT_TAR | 4)
#define ARCHIVE_FORMAT_ISO9660 0x40000
#define ARCHIVE_FORMAT_ISO9660_ROCKRIDGE (ARCHIVE_FORMAT_ISO9660 | 1)
#define ARCHIVE_FORMAT_ZIP 0x50000
#define ARCHIVE_FORMAT_EMPTY 0x60000
#define ARCHIVE_FORMAT_AR 0x70000
#define ARCHIVE_FORMAT_AR_GNU (ARCHIVE_FORMAT_AR | 1)
#define ARCHIVE_FORMAT_AR_BSD (ARCHIVE_FORMAT_AR | 2)
#define ARCHIVE_FORMAT_MTREE 0x80000
/* The families are not consecutive, as 0x90000 has no name here, so code must not step from one to
   the next by adding 0x10000. */
#define ARCHIVE_FORMAT_XAR 0xA0000

/* ---- Common accessors and errors ---- */
int64_t archive_position_compressed(struct archive *) KESTRUM_NOEXCEPT;
int64_t archive_position_uncompressed(struct archive *) KESTRUM_NOEXCEPT;
/* The number is either a system errno value or one of the ARCHIVE_ERRNO codes above. */
int archive_errno(struct archive *) KESTRUM_NOEXCEPT;
const char *archive_error_string(struct archive *) KESTRUM_NOEXCEPT;
const char *archive_format_name(struct archive *) KESTRUM_NOEXCEPT;
const char *archive_compression_name(struct archive *) KESTRUM_NOEXCEPT;
int archive_compression(struct archive *) KESTRUM_NOEXCEPT;
int archive_format(struct archive *) KESTRUM_NOEXCEPT;
int archive_file_count(struct archive *) KESTRUM_NOEXCEPT;
void archive_clear_error(struct archive *) KESTRUM_NOEXCEPT;
/* The attribute makes the compiler check the arguments from the fourth on against the format,
   which is the third. Text taken from an archive, such as a file name, has to be passed through
   "%s", because a percent sign in the format itself starts a conversion. */
void archive_set_error(struct archive *, int error_number, const char *format, ...) KESTRUM_NOEXCEPT
    __attribute__((format(printf, 3, 4)));
/* The destination comes first, as in strcpy. Both arguments have the same type, so swapping them
   still compiles. */
void archive_copy_error(struct archive *dest, struct archive *src) KESTRUM_NOEXCEPT;

/* ---- Reading ---- */
struct archive *archive_read_new(void) KESTRUM_NOEXCEPT;

/* Apart from the two program variants, the filter and format calls share one signature, so a
   caller can keep both kinds in one list of function pointers, as the fuzz targets do with the
   zstd filter and the tar reader. */
int archive_read_support_compression_all(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_compression_bzip2(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_compression_compress(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_compression_gzip(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_compression_lzma(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_compression_xz(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_compression_uu(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_compression_rpm(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_compression_zstd(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_compression_program(struct archive *, const char *command) KESTRUM_NOEXCEPT;
/* The signature is raw bytes with an explicit length, so it may contain zero bytes and needs no
   terminator. */
int archive_read_support_compression_program_signature(struct archive *, const char *command,
                                                       const void *signature,
                                                       size_t signature_length) KESTRUM_NOEXCEPT;

int archive_read_support_format_all(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_format_ar(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_format_cpio(struct archive *) KESTRUM_NOEXCEPT;
/* Registered beside another reader when input of length 0 should be accepted too; the tar reader,
   for one, refuses it. */
int archive_read_support_format_empty(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_format_gnutar(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_format_iso9660(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_format_mtree(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_format_tar(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_format_xar(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_support_format_zip(struct archive *) KESTRUM_NOEXCEPT;

int archive_read_set_format_options(struct archive *, const char *text) KESTRUM_NOEXCEPT;
int archive_read_set_filter_options(struct archive *, const char *text) KESTRUM_NOEXCEPT;
int archive_read_set_options(struct archive *, const char *text) KESTRUM_NOEXCEPT;

/* The same as archive_read_open2 without a skip callback. In the longer form the skip callback
   stands between read and close, so moving a call from one to the other means inserting an
   argument and not appending it. */
int archive_read_open(struct archive *, void *client_data, archive_open_callback *,
                      archive_read_callback *, archive_close_callback *) KESTRUM_NOEXCEPT;
int archive_read_open2(struct archive *, void *client_data, archive_open_callback *,
                       archive_read_callback *, archive_skip_callback *,
                       archive_close_callback *) KESTRUM_NOEXCEPT;
int archive_read_open_filename(struct archive *, const char *filename,
                               size_t block_size) KESTRUM_NOEXCEPT;
/* Despite its name this takes a file name, with the same arguments as archive_read_open_filename.
   The stdio variant is archive_read_open_FILE, which differs only in letter case. */
int archive_read_open_file(struct archive *, const char *filename, size_t block_size) KESTRUM_NOEXCEPT;
int archive_read_open_fd(struct archive *, int fd, size_t block_size) KESTRUM_NOEXCEPT;
/* Bytes the caller keeps until the handle is closed; _memory2 hands them out in reads of
 * block_size bytes (0: all at once), as a file client would. */
int archive_read_open_memory(struct archive *, const void *buffer, size_t size) KESTRUM_NOEXCEPT;
/* A buffer of 1000 bytes with block_size 512 arrives as 512 bytes and then 488. Small blocks make
   the readers meet headers that are split between two reads. */
int archive_read_open_memory2(struct archive *, const void *buffer, size_t size,
                              size_t block_size) KESTRUM_NOEXCEPT;
int archive_read_open_FILE(struct archive *, FILE *) KESTRUM_NOEXCEPT;

/* This form hands back a pointer to an entry through its second argument, while
   archive_read_next_header2 fills an entry the caller supplies. */
int archive_read_next_header(struct archive *, struct archive_entry **) KESTRUM_NOEXCEPT;
int archive_read_next_header2(struct archive *, struct archive_entry *) KESTRUM_NOEXCEPT;
int64_t archive_read_header_position(struct archive *) KESTRUM_NOEXCEPT;
/* The result is a signed byte count, with negative values left for status codes. A result of 1
   means one byte here, although ARCHIVE_EOF has the same value. */
ssize_t archive_read_data(struct archive *, void *buffer, size_t length) KESTRUM_NOEXCEPT;
/* Returns a pointer to the data instead of copying it into a caller's buffer. The offset is a
   position within the file, so blocks need not touch: 512 bytes at offset 0 followed by a block at
   offset 4096 leave a hole of 3584 bytes. */
int archive_read_data_block(struct archive *, const void **buffer, size_t *size,
                            int64_t *offset) KESTRUM_NOEXCEPT;
int archive_read_data_skip(struct archive *) KESTRUM_NOEXCEPT;
/* The length is signed here but a size_t in archive_read_data, so a size above the ssize_t maximum
   turns negative on the way in. */
int archive_read_data_into_buffer(struct archive *, void *buffer, ssize_t length) KESTRUM_NOEXCEPT;
int archive_read_data_into_fd(struct archive *, int fd) KESTRUM_NOEXCEPT;

/* Extraction: restore entries of a read handle to disk. */
int archive_read_extract(struct archive *, struct archive_entry *, int flags) KESTRUM_NOEXCEPT;
/* Takes no flags: the caller brings a disk writer and sets its behaviour beforehand, for example
   with archive_write_disk_set_options. */
int archive_read_extract2(struct archive *, struct archive_entry *,
                          struct archive *disk_writer) KESTRUM_NOEXCEPT;
/* The callback receives user_data and nothing else, so a callback that needs the archive handle
   has to reach it through that pointer. */
void archive_read_extract_set_progress_callback(struct archive *, void (*progress)(void *),
                                                void *user_data) KESTRUM_NOEXCEPT;
/* The file is named by device and inode, which still match when it is reached through another path
   or a hard link. An inode number alone is unique only within one file system, hence the pair. */
void archive_read_extract_set_skip_file(struct archive *, int64_t dev, int64_t ino) KESTRUM_NOEXCEPT;

/* Memory given to archive_read_open_memory or archive_read_open_memory2 has to stay valid until
   this point. */
int archive_read_close(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_finish(struct archive *) KESTRUM_NOEXCEPT;

/* ---- Writing ---- */
struct archive *archive_write_new(void) KESTRUM_NOEXCEPT;
int archive_write_set_bytes_per_block(struct archive *, int bytes_per_block) KESTRUM_NOEXCEPT;
int archive_write_get_bytes_per_block(struct archive *) KESTRUM_NOEXCEPT;
/* The end of an archive need not fill a whole block, so the last block has a size setting of its
   own. */
int archive_write_set_bytes_in_last_block(struct archive *, int bytes_in_last_block) KESTRUM_NOEXCEPT;
int archive_write_get_bytes_in_last_block(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_skip_file(struct archive *, int64_t dev, int64_t ino) KESTRUM_NOEXCEPT;
int archive_write_set_write_behind(struct archive *, int enable) KESTRUM_NOEXCEPT;

int archive_write_set_compression_none(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_compression_gzip(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_compression_bzip2(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_compression_compress(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_compression_lzma(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_compression_xz(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_compression_zstd(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_compression_program(struct archive *, const char *command) KESTRUM_NOEXCEPT;

/* Takes one of the ARCHIVE_FORMAT codes above; archive_write_set_format_by_name makes the same
   choice from text. */
int archive_write_set_format(struct archive *, int format_code) KESTRUM_NOEXCEPT;
int archive_write_set_format_by_name(struct archive *, const char *name) KESTRUM_NOEXCEPT;
int archive_write_set_format_ar_bsd(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_format_ar_svr4(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_format_cpio(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_format_cpio_newc(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_format_mtree(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_format_pax(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_format_pax_restricted(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_format_shar(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_format_shar_dump(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_format_ustar(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_set_format_zip(struct archive *) KESTRUM_NOEXCEPT;

int archive_write_set_format_options(struct archive *, const char *text) KESTRUM_NOEXCEPT;
int archive_write_set_compressor_options(struct archive *, const char *text) KESTRUM_NOEXCEPT;
int archive_write_set_options(struct archive *, const char *text) KESTRUM_NOEXCEPT;

int archive_write_open(struct archive *, void *client_data, archive_open_callback *,
                       archive_write_callback *, archive_close_callback *) KESTRUM_NOEXCEPT;
int archive_write_open_fd(struct archive *, int fd) KESTRUM_NOEXCEPT;
int archive_write_open_filename(struct archive *, const char *filename) KESTRUM_NOEXCEPT;
/* Takes a file name, like archive_write_open_filename; a stdio stream goes to
   archive_write_open_FILE. */
int archive_write_open_file(struct archive *, const char *filename) KESTRUM_NOEXCEPT;
/* *used is the archive's length so far, after every write. */
int archive_write_open_memory(struct archive *, void *buffer, size_t size, size_t *used) KESTRUM_NOEXCEPT;
int archive_write_open_FILE(struct archive *, FILE *) KESTRUM_NOEXCEPT;

/* These forward through the handle's operation table; they serve write and disk-writer handles. */
int archive_write_header(struct archive *, struct archive_entry *) KESTRUM_NOEXCEPT;
ssize_t archive_write_data(struct archive *, const void *buffer, size_t length) KESTRUM_NOEXCEPT;
/* The explicit offset is what lets a caller leave out holes, matching the offset that
   archive_read_data_block reports. */
ssize_t archive_write_data_block(struct archive *, const void *buffer, size_t length,
                                 int64_t offset) KESTRUM_NOEXCEPT;
/* With worker threads on, the status may belong to an earlier file whose worker has only now
   reported, so an error here is not proof that the current entry failed. */
int archive_write_finish_entry(struct archive *) KESTRUM_NOEXCEPT;
/* After the last entry this is where the remaining worker reports arrive, so a caller who ignores
   the result can miss a file that was not written. */
int archive_write_close(struct archive *) KESTRUM_NOEXCEPT;
int archive_write_finish(struct archive *) KESTRUM_NOEXCEPT;

/* ---- Disk writer ---- */
#define ARCHIVE_EXTRACT_OWNER 0x0001
/* One bit each, combined with |: OWNER | PERM | TIME is 0x0007. The same bits serve
   archive_read_extract and archive_write_disk_set_options. */
#define ARCHIVE_EXTRACT_PERM 0x0002
#define ARCHIVE_EXTRACT_TIME 0x0004
#define ARCHIVE_EXTRACT_NO_OVERWRITE 0x0008
#define ARCHIVE_EXTRACT_UNLINK 0x0010
#define ARCHIVE_EXTRACT_ACL 0x0020
#define ARCHIVE_EXTRACT_FFLAGS 0x0040
#define ARCHIVE_EXTRACT_XATTR 0x0080
/* This bit and the next are off unless the caller sets them: flags of 0x0007 ask for neither. */
#define ARCHIVE_EXTRACT_SECURE_SYMLINKS 0x0100
#define ARCHIVE_EXTRACT_SECURE_NODOTDOT 0x0200
#define ARCHIVE_EXTRACT_NO_AUTODIR 0x0400
#define ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER 0x0800
#define ARCHIVE_EXTRACT_SPARSE 0x1000

struct archive *archive_write_disk_new(void) KESTRUM_NOEXCEPT;
int archive_write_disk_set_skip_file(struct archive *, int64_t dev, int64_t ino) KESTRUM_NOEXCEPT;
/* Takes the ARCHIVE_EXTRACT bits, unlike archive_read_set_options and archive_write_set_options,
   which take text. */
int archive_write_disk_set_options(struct archive *, int flags) KESTRUM_NOEXCEPT;
/* The umask objects are made under: the process umask when the handle was made, until told. */
int archive_write_disk_set_umask(struct archive *, mode_t mask) KESTRUM_NOEXCEPT;
/* With `threads` above 1, regular files of up to 1 MiB are made by worker threads (threads - 1,
   at most 4, and no more than the processors the process may use) while the caller goes on; 1
   (the default) makes every object before the call returns.  What a worker reports comes with
   the next archive_write_finish_entry or archive_write_close. */
int archive_write_disk_set_threads(struct archive *, int threads) KESTRUM_NOEXCEPT;
int archive_write_disk_set_standard_lookup(struct archive *) KESTRUM_NOEXCEPT;
/* The lookup gets both the stored name and the stored number and returns the gid to use, so one
   that does not know the name can hand the number back. The user variant has the same types, so
   passing a group lookup there compiles. */
int archive_write_disk_set_group_lookup(struct archive *, void *data,
                                        int64_t (*lookup)(void *data, const char *name, int64_t gid),
                                        void (*cleanup)(void *data)) KESTRUM_NOEXCEPT;
int archive_write_disk_set_user_lookup(struct archive *, void *data,
                                       int64_t (*lookup)(void *data, const char *name, int64_t uid),
                                       void (*cleanup)(void *data)) KESTRUM_NOEXCEPT;

/* ---- Disk reader ---- */
struct archive *archive_read_disk_new(void) KESTRUM_NOEXCEPT;
int archive_read_disk_set_symlink_logical(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_disk_set_symlink_physical(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_disk_set_symlink_hybrid(struct archive *) KESTRUM_NOEXCEPT;
int archive_read_disk_entry_from_file(struct archive *, struct archive_entry *, int fd,
                                      const struct stat *status) KESTRUM_NOEXCEPT;
/* The disk reader goes from number to name, the reverse of the disk writer's lookups. */
const char *archive_read_disk_gname(struct archive *, int64_t gid) KESTRUM_NOEXCEPT;
const char *archive_read_disk_uname(struct archive *, int64_t uid) KESTRUM_NOEXCEPT;
int archive_read_disk_set_standard_lookup(struct archive *) KESTRUM_NOEXCEPT;
/* The cleanup function receives private_data and not a name, so the strings a lookup returns
   remain its own to manage. */
int archive_read_disk_set_gname_lookup(struct archive *, void *private_data,
                                       const char *(*lookup)(void *private_data, int64_t gid),
                                       void (*cleanup)(void *private_data)) KESTRUM_NOEXCEPT;
int archive_read_disk_set_uname_lookup(struct archive *, void *private_data,
                                       const char *(*lookup)(void *private_data, int64_t uid),
                                       void (*cleanup)(void *private_data)) KESTRUM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KESTRUM_ARCHIVE_H_INCLUDED */
