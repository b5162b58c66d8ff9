// Selecting a format writer by its format code.
#include <cerrno>

#include "archive.h"
#include "archive_private.h"

namespace {

struct format_by_code {
    int code;
    int (*setter)(struct archive *) noexcept;
};

// First match wins.  A writer joins the library with its one row here; rows stay out until the
// writer they name is built, so the table always links.
constexpr format_by_code format_codes[] = {
    {ARCHIVE_FORMAT_CPIO, archive_write_set_format_cpio},
    {ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, archive_write_set_format_cpio_newc},
    {ARCHIVE_FORMAT_CPIO_POSIX, archive_write_set_format_cpio},
    {ARCHIVE_FORMAT_MTREE, archive_write_set_format_mtree},
    {ARCHIVE_FORMAT_SHAR, archive_write_set_format_shar},
    {ARCHIVE_FORMAT_SHAR_BASE, archive_write_set_format_shar},
    {ARCHIVE_FORMAT_SHAR_DUMP, archive_write_set_format_shar_dump},
    {ARCHIVE_FORMAT_TAR, archive_write_set_format_pax_restricted},
    {ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, archive_write_set_format_pax},
    {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, archive_write_set_format_pax_restricted},
    {ARCHIVE_FORMAT_TAR_USTAR, archive_write_set_format_ustar},
    {ARCHIVE_FORMAT_ZIP, archive_write_set_format_zip},
    {0, nullptr},
};

}  // namespace

// GNU tar and the ar variants have no code here: they are reached by name only, or not at all.
int archive_write_set_format(struct archive *a, int code) noexcept {
    archive_check_magic(a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_format");
    for (const format_by_code *row = format_codes; row->code != 0; ++row)
        if (row->code == code) return row->setter(a);
    archive_set_error(a, EINVAL, "No such format");
    return ARCHIVE_FATAL;
}
