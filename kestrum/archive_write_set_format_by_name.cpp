// Selecting a format writer by the name a user gives it.
#include <cerrno>
#include <string_view>

#include "archive.h"
#include "archive_private.h"

namespace {

struct format_by_name {
    const char *name;
    int (*setter)(struct archive *) noexcept;
};

// Exact names, first match wins.  A writer joins the library with its rows here; rows stay out
// until the writer they name is built, so the table always links.
constexpr format_by_name format_names[] = {
    {"ar", archive_write_set_format_ar_bsd},
    {"arbsd", archive_write_set_format_ar_bsd},
    {"argnu", archive_write_set_format_ar_svr4},
    {"arsvr4", archive_write_set_format_ar_svr4},
    {"cpio", archive_write_set_format_cpio},
    {"mtree", archive_write_set_format_mtree},
    {"newc", archive_write_set_format_cpio_newc},
    {"odc", archive_write_set_format_cpio},
    {"pax", archive_write_set_format_pax},
    {"posix", archive_write_set_format_pax},
    {"shar", archive_write_set_format_shar},
    {"shardump", archive_write_set_format_shar_dump},
    {"ustar", archive_write_set_format_ustar},
    {"zip", archive_write_set_format_zip},
    {nullptr, nullptr},
};

}  // namespace

int archive_write_set_format_by_name(struct archive *a, const char *name) noexcept {
    archive_check_magic(a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_format_by_name");
    if (name != nullptr)
        for (const format_by_name *row = format_names; row->name != nullptr; ++row)
            if (std::string_view(row->name) == name) return row->setter(a);
    archive_set_error(a, EINVAL, "No such format '%s'", name != nullptr ? name : "(null)");
    return ARCHIVE_FATAL;
}
