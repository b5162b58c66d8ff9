// Registering format readers: a reader offered again (alone, or by archive_read_support_format_all
// before or after it) takes no second slot, and archives read exactly as with one registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "archive_read_private.h"
#include "registration_cases.h"
#include "tar_test_util.h"

namespace {

using namespace tar_test;

using registration_cases::support;

// Builds a fresh archive for each case: read_with registers readers, counts the slots they fill,
// then opens the bytes from memory, walks the entries and frees the archive. The test pairs three
// registration functions with the call patterns that registration_cases::beside builds around
// archive_read_support_format_all. Comparing return code, slot count and read log shows whether a
// repeated registration failed, used a slot or altered reading.
int formats_in_use(struct archive *a) { return registration_cases::in_use(reinterpret_cast<archive_read *>(a)->formats); }

struct outcome {
    int registered = ARCHIVE_FATAL;
    int slots = 0;
    read_log log;
};

outcome read_with(const std::function<int(struct archive *)> &registration, const std::string &bytes) {
    outcome o;
    struct archive *a = archive_read_new();
    o.registered = registration(a);
    // Counted before the archive is opened, so the number reflects registration alone.
    o.slots = formats_in_use(a);
    if (archive_read_open_memory2(a, bytes.data(), bytes.size(), 10240) == ARCHIVE_OK) {
        o.log = walk(a);
    } else {
        o.log.final_status = ARCHIVE_FATAL;
        // The message belongs to the archive, so it has to be fetched before archive_read_finish
        // frees it.
        o.log.final_message = archive_error_string(a);
    }
    archive_read_finish(a);
    return o;
}

TEST(ReadSupport, RegisteringAReaderAgainChangesNothing) {
    header h;
    h.name = "a";
    const std::string tar = member(h, "hello") + end_mark();
    // Measured at run time, so the expected total follows whatever set
    // archive_read_support_format_all registers.
    const int all_readers = [] {
        struct archive *a = archive_read_new();
        archive_read_support_format_all(a);
        const int n = formats_in_use(a);
        archive_read_finish(a);
        return n;
    }();

    struct reader_case {
        const char *what;
        support enable;
        // Refers to tar or empty below, which must outlive the table.
        const std::string &input;
        const char *format_name;
        std::size_t entries;
    };
    const std::string empty;
    const reader_case readers[] = {
        {"tar", archive_read_support_format_tar, tar, "POSIX ustar format", 1},
        {"gnutar", archive_read_support_format_gnutar, tar, "POSIX ustar format", 1},  // another name, one reader
        {"empty", archive_read_support_format_empty, empty, "Empty file", 0},
    };
    for (const auto &r : readers) {
        for (const auto &g : registration_cases::beside(archive_read_support_format_all)) {
            SCOPED_TRACE(std::string(r.what) + " " + g.what);
            const outcome o = read_with([&](struct archive *a) { return g.run(a, r.enable); }, r.input);
            EXPECT_EQ(o.registered, ARCHIVE_OK);
            // With format_all in the pattern the single reader is already part of the full set, so
            // the total must stay at all_readers; without it, repeats must still leave 1.
            EXPECT_EQ(o.slots, g.all ? all_readers : 1) << "a reader registered again takes no slot";
            EXPECT_EQ(o.log.final_status, ARCHIVE_EOF) << o.log.final_message;
            EXPECT_EQ(o.log.format_name, r.format_name);
            // Fatal on mismatch, because entries[0] is indexed next.
            ASSERT_EQ(o.log.entries.size(), r.entries);
            if (r.entries > 0) {
                EXPECT_EQ(o.log.entries[0].path, "a");
                EXPECT_EQ(o.log.entries[0].flat(), "hello");
            }
        }
    }
}

}  // namespace
