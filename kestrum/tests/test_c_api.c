/* The public headers must stay usable from plain C: compile them as C and call through them. */
#include <stdio.h>
#include <string.h>

#include "archive.h"
#include "archive_entry.h"
#include "kestrum_version.h"

/* Failed checks are only counted, so one run reports every mismatch. main reduces the count to an
   exit status of 0 or 1, because a raw count of 256 would be cut to 0 on POSIX and look like
   success. */
static int failures;

/* Returns to the caller even on failure, so a NULL result needs its own guard before it is used. */
static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "test_c_api: %s\n", what);
        ++failures;
    }
}

int main(void) {
    check(archive_version_number() == ARCHIVE_VERSION_NUMBER, "archive_version_number");
    check(archive_version_stamp() == KESTRUM_VERSION_NUMBER, "archive_version_stamp");
    /* The two literals join at compile time, which works only while KESTRUM_VERSION is itself a
       string literal. */
    check(strcmp(archive_version_string(), "kestrum " KESTRUM_VERSION) == 0, "archive_version_string");
    check(strcmp(archive_version(), ARCHIVE_VERSION_STRING) == 0, "archive_version");
    check(archive_api_version() == ARCHIVE_API_VERSION && archive_api_feature() == ARCHIVE_API_FEATURE,
          "api version and feature");

    struct archive *a = archive_read_new();
    check(a != NULL, "archive_read_new");
    if (a != NULL) {
        /* A handle without an error yields this placeholder text, not an empty string. */
        check(strcmp(archive_error_string(a), "(Empty error message)") == 0, "fresh error string");
        check(archive_file_count(a) == 0, "fresh file count");
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "%s %d", "from C", 1);
        check(strcmp(archive_error_string(a), "from C 1") == 0, "archive_set_error");
        check(archive_errno(a) == ARCHIVE_ERRNO_MISC, "archive_errno");
        archive_clear_error(a);
        check(strcmp(archive_error_string(a), "(Empty error message)") == 0, "archive_clear_error");
        check(archive_read_finish(a) == ARCHIVE_OK, "archive_read_finish");
    }

    struct archive_entry *e = archive_entry_new();
    check(e != NULL, "archive_entry_new");
    if (e != NULL) {
        archive_entry_set_pathname(e, "dir/file");
        check(archive_entry_pathname(e) != NULL && strcmp(archive_entry_pathname(e), "dir/file") == 0,
              "entry pathname");
        /* The mode supplies three ACL entries: owner, group and other. The named user added next
           makes four, and it also puts the "+" after the nine permission letters. */
        archive_entry_set_mode(e, AE_IFREG | 0640);
        archive_entry_acl_add_entry(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, ARCHIVE_ENTRY_ACL_READ,
                                    ARCHIVE_ENTRY_ACL_USER, 1001, "ops");
        check(archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) == 4, "acl count");
        check(strcmp(archive_entry_strmode(e), "-rw-r-----+") == 0, "entry strmode");
        /* Link count and inode are set before the clone, so both names carry the same values and
           the resolver can pair them. */
        archive_entry_set_nlink(e, 2);
        archive_entry_set_ino64(e, 7);

        /* Two names of one inode: the second becomes a link to the first. */
        struct archive_entry_linkresolver *r = archive_entry_linkresolver_new();
        check(r != NULL, "archive_entry_linkresolver_new");
        if (r != NULL) {
            archive_entry_linkresolver_set_strategy(r, ARCHIVE_FORMAT_TAR_USTAR);
            struct archive_entry *second = archive_entry_clone(e), *spare = e;
            archive_entry_copy_pathname(second, "dir/other");
            struct archive_entry *first = e;
            /* linkify works through pointers to the entry pointers and can change them, so it gets
               the alias first, and e stays valid for the free at the end. spare starts non-null so
               that the NULL check proves it was written. */
            archive_entry_linkify(r, &first, &spare);
            check(first == e && spare == NULL, "linkify first name");
            archive_entry_linkify(r, &second, &spare);
            check(second != NULL && archive_entry_hardlink(second) != NULL &&
                      strcmp(archive_entry_hardlink(second), "dir/file") == 0,
                  "linkify second name");
            /* Only the clone is freed here: first is an alias of e, which is freed once below. */
            archive_entry_free(second);
            archive_entry_linkresolver_free(r);
        }
        archive_entry_free(e);
    }

    struct archive *w = archive_write_new();
    check(w != NULL, "archive_write_new");
    if (w != NULL) {
        check(archive_write_set_compression_none(w) == ARCHIVE_OK, "archive_write_set_compression_none");
        check(archive_write_set_format_by_name(w, "ustar") == ARCHIVE_OK, "archive_write_set_format_by_name");
        check(archive_format(w) == ARCHIVE_FORMAT_TAR_USTAR, "archive_format");
        /* The refused name must leave the writer usable enough for archive_write_finish to return
           ARCHIVE_OK. */
        check(archive_write_set_format_by_name(w, "no-such-format") != ARCHIVE_OK, "unknown format refused");
        check(archive_write_finish(w) == ARCHIVE_OK, "archive_write_finish");
    }
    return failures != 0;
}
