/* The public headers must stay usable from plain C: compile them as C and call through them. */
#include <stdio.h>
#include <string.h>

#include "archive.h"
#include "archive_entry.h"

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "test_c_api: %s\n", what);
        ++failures;
    }
}

int main(void) {
    check(archive_version_number() == ARCHIVE_VERSION_NUMBER, "archive_version_number");
    check(archive_version_stamp() == 2008004, "archive_version_stamp");
    check(strcmp(archive_version_string(), "kestrum 2.8.4") == 0, "archive_version_string");
    check(strcmp(archive_version(), ARCHIVE_VERSION_STRING) == 0, "archive_version");
    check(archive_api_version() == 2 && archive_api_feature() == 8, "api version and feature");

    struct archive *a = archive_read_new();
    check(a != NULL, "archive_read_new");
    if (a != NULL) {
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
        archive_entry_free(e);
    }
    return failures != 0;
}
