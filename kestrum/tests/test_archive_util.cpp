// Handle errors, versions, forwarding through the operation table and the option grammar.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_private.h"
#include "archive_string.h"
#include "kestrum_version.h"

namespace {

// A bare common part is enough for everything that does not check magic.
struct bare_handle : ::testing::Test {
    // The braces zero every member, so both handles start with no message, no error number and no
    // operation table.
    struct archive a {};
    struct archive b {};
    // The message buffers are the only memory these handles own here, and no finish call runs that
    // would release them.
    ~bare_handle() override {
        __archive_string_free(&a.error_text);
        __archive_string_free(&b.error_text);
    }
};

TEST_F(bare_handle, FreshHandleHasEmptyMessage) {
    EXPECT_STREQ(archive_error_string(&a), "(Empty error message)");
    EXPECT_EQ(archive_errno(&a), 0);
}

TEST_F(bare_handle, NullFormatClearsTextPointerAndKeepsNumber) {
    archive_set_error(&a, ENOENT, "gone");
    // A null format withdraws the message but still stores the number, so the handle reports EIO
    // with no text of its own.
    archive_set_error(&a, EIO, nullptr);
    EXPECT_STREQ(archive_error_string(&a), "(Empty error message)");
    EXPECT_EQ(archive_errno(&a), EIO);
}

TEST_F(bare_handle, EmptyMessageReadsAsEmptyMessageText) {
    archive_set_error(&a, 1, "%s", "");
    EXPECT_STREQ(archive_error_string(&a), "(Empty error message)");
}

// Two faults of one operation must not run together into one sentence.
TEST_F(bare_handle, MessagesOfOneOperationStandApartUntilCleared) {
    archive_set_error(&a, ARCHIVE_ERRNO_MISC, "first %d", 1);
    // A second message is joined to the first with "; " until something clears the text, while the
    // number is simply overwritten.
    archive_set_error(&a, ARCHIVE_ERRNO_FILE_FORMAT, "second %s", "two");
    EXPECT_STREQ(archive_error_string(&a), "first 1; second two");
    EXPECT_EQ(archive_errno(&a), EILSEQ) << "the number is the last message's";

    // Clearing also ends the joining: the next message starts the text afresh, with no separator
    // before it.
    archive_clear_error(&a);
    EXPECT_STREQ(archive_error_string(&a), "(Empty error message)");
    EXPECT_EQ(archive_errno(&a), EILSEQ) << "clearing leaves the number alone";

    archive_set_error(&a, ENOMEM, "third");
    EXPECT_STREQ(archive_error_string(&a), "third");

    archive_set_error(&a, ENOSPC, "%s", "");
    EXPECT_STREQ(archive_error_string(&a), "third") << "an empty message adds no separator";
    // Withdrawing a message with a null format has the same effect on joining as clearing, so
    // "third" must not come back in front of the next text.
    archive_set_error(&a, EIO, nullptr);
    archive_set_error(&a, ENOENT, "after a withdrawn message");
    EXPECT_STREQ(archive_error_string(&a), "after a withdrawn message");
}

TEST_F(bare_handle, CopyErrorReplacesTextAndOwnsIt) {
    // The old text is longer than the new one, so a copy that failed to end the string would leave
    // its tail visible.
    archive_set_error(&a, EPERM, "old text that is longer");
    archive_set_error(&b, ENOSPC, "disk full");
    archive_copy_error(&a, &b);
    EXPECT_EQ(archive_errno(&a), ENOSPC);
    EXPECT_STREQ(archive_error_string(&a), "disk full");
    // error points into the handle's own error_text. Copying the pointer itself would tie a to b's
    // buffer, which is rewritten just below and freed separately.
    EXPECT_EQ(a.error, a.error_text.text) << "dest must point at its own buffer";

    archive_clear_error(&b);
    archive_set_error(&b, 0, "changed");
    EXPECT_STREQ(archive_error_string(&a), "disk full");
}

TEST_F(bare_handle, CopyErrorFromSourceWithoutMessage) {
    archive_set_error(&a, EPERM, "stale");
    archive_set_error(&b, EIO, "left in the buffer");
    // Whether b has a message is told by its error pointer, not by its buffer, which may still
    // hold the earlier text. The copy has to go by the pointer.
    archive_set_error(&b, EIO, nullptr);  // b now reports no message
    archive_copy_error(&a, &b);
    EXPECT_EQ(archive_errno(&a), EIO);
    EXPECT_STREQ(archive_error_string(&a), "(Empty error message)");
}

// The build's version, the public header's macros and the functions must all tell one story.
TEST(versions, NumbersAndTexts) {
    EXPECT_EQ(archive_version_number(), KESTRUM_VERSION_NUMBER);
    EXPECT_EQ(archive_version_number(), ARCHIVE_VERSION_NUMBER);
    EXPECT_EQ(archive_version_stamp(), ARCHIVE_VERSION_NUMBER);
    EXPECT_EQ(std::string(archive_version_string()), std::string("kestrum ") + KESTRUM_VERSION);
    EXPECT_STREQ(archive_version_string(), ARCHIVE_VERSION_STRING);
    EXPECT_STREQ(archive_version(), ARCHIVE_VERSION_STRING);
    EXPECT_EQ(archive_api_version(), ARCHIVE_API_VERSION);
    EXPECT_EQ(archive_api_feature(), ARCHIVE_API_FEATURE);
    // The number packs its parts in groups of three decimal digits: the millions are the API
    // version and the thousands below them the feature number.
    EXPECT_EQ(ARCHIVE_VERSION_NUMBER / 1000000, ARCHIVE_API_VERSION);
    EXPECT_EQ(ARCHIVE_VERSION_NUMBER / 1000 % 1000, ARCHIVE_API_FEATURE);
}

// ---- forwarding through the operation table ----

int calls;
int fake_close(struct archive *) { ++calls; return ARCHIVE_WARN; }
int fake_finish(struct archive *) { ++calls; return ARCHIVE_OK; }
// Succeeds only if file_count is already 1, which ties the result to the wrapper counting the
// entry before it calls the slot.
int fake_header(struct archive *a, struct archive_entry *) { return a->file_count == 1 ? ARCHIVE_OK : ARCHIVE_FATAL; }
int fake_finish_entry(struct archive *) { return ARCHIVE_FAILED; }
// Hands the size back, so the caller sees that the argument came through unchanged.
ssize_t fake_data(struct archive *, const void *, std::size_t size) { return static_cast<ssize_t>(size); }

// Same shape as an archive writer's table: no slot for data at an offset.
struct archive_vtable writer_like = {fake_close, fake_finish, fake_header, fake_finish_entry, fake_data, nullptr};

TEST_F(bare_handle, ForwardsToTheTable) {
    a.vtable = &writer_like;
    // The counter is shared by everything in the file, so it is reset before use.
    calls = 0;
    EXPECT_EQ(archive_write_close(&a), ARCHIVE_WARN);
    EXPECT_EQ(archive_read_close(&a), ARCHIVE_WARN);
    EXPECT_EQ(archive_write_finish(&a), ARCHIVE_OK);
    EXPECT_EQ(archive_read_finish(&a), ARCHIVE_OK);
    // The read and write names lead to the same two slots, two closes and two finishes.
    // fake_finish releases nothing, which is why the handle can still be used below.
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(archive_write_header(&a, nullptr), ARCHIVE_OK) << "the count goes up before the slot runs";
    EXPECT_EQ(archive_file_count(&a), 1);
    EXPECT_EQ(archive_write_finish_entry(&a), ARCHIVE_FAILED);
    EXPECT_EQ(archive_write_data(&a, "abc", 3), 3);
}

TEST_F(bare_handle, MissingSlotIsRefusedWithMessage) {
    a.vtable = &writer_like;
    // The last slot of the table is null, so the wrapper must check it before calling and name
    // itself in the message.
    EXPECT_EQ(archive_write_data_block(&a, "abc", 3, 0), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(&a), ARCHIVE_ERRNO_PROGRAMMER);
    EXPECT_STREQ(archive_error_string(&a), "archive_write_data_block is not supported on this handle");
}

TEST(forwarding, NullHandle) {
    // Finishing a null handle succeeds because there is nothing to release; the other operations
    // have no handle to act on and fail.
    EXPECT_EQ(archive_read_finish(nullptr), ARCHIVE_OK);
    EXPECT_EQ(archive_write_finish(nullptr), ARCHIVE_OK);
    EXPECT_EQ(archive_write_close(nullptr), ARCHIVE_FATAL);
    EXPECT_EQ(archive_write_data_block(nullptr, "", 0, 0), ARCHIVE_FATAL);
}

// ---- option strings ----

struct option_step {
    // A positive count includes the comma after the item and any items skipped on the way to it.
    int consumed;  // 0 ends the list, -1 is malformed; neither carries a key or value
    std::string key = {}, value = {};
};
// The steps are the results of successive calls on the same text. A row should end with 0 or -1,
// since the test does not look past its last step.
struct option_case {
    std::string text;
    const char *module;
    std::vector<option_step> steps;
};

// 63 characters and a NUL exactly fill the test's 64-byte buffers. These two must be defined
// before the table, which copies them while it is being initialised.
const std::string key63(63, 'k');
const std::string key64(64, 'k');

// In the second row the prefix takes 5 characters, the key 17, and "=9," 3, which makes 25; with
// the 7 of "!joliet" a caller for the other module consumes 32 in one step. A bare key gets the
// value "1" and a negated one an empty value.
const option_case option_cases[] = {
    {"compression-level=9", "gzip", {{19, "compression-level", "9"}, {0}}},
    {"gzip:compression-level=9,!joliet", "gzip", {{25, "compression-level", "9"}, {7, "joliet", ""}, {0}}},
    // the prefixed item is skipped, but its characters count
    {"gzip:compression-level=9,!joliet", "iso9660", {{32, "joliet", ""}, {0}}},
    {"iso9660:joliet", "iso9660", {{14, "joliet", "1"}, {0}}},
    {"iso9660:joliet", "gzip", {{0}}},
    {"a,b", "m", {{2, "a", "1"}, {1, "b", "1"}, {0}}},
    {"a,", "m", {{2, "a", "1"}, {0}}},
    {"x:a", "y", {{0}}},
    {"x:a=1,b", "y", {{7, "b", "1"}, {0}}},
    {"x:a=1", "x", {{5, "a", "1"}, {0}}},
    {"x:!a", "x", {{4, "a", ""}, {0}}},
    {"a=1=2", "m", {{5, "a", "1=2"}, {0}}},  // only "," and space end a value
    {"a=b!:c", "m", {{6, "a", "b!:c"}, {0}}},
    {"a b", "m", {{3, "ab", "1"}, {0}}},
    {" a b = c d ,", "m", {{12, "ab", "cd"}, {0}}},  // spaces vanish everywhere
    {"x:", "x", {{0}}},   // text ends before any key
    {"!", "m", {{0}}},
    {"x:9", "x", {{-1}}},  // a key after a prefix also starts with a letter
    {"a-1=x", "m", {{5, "a-1", "x"}, {0}}},
    {"", "m", {{0}}},
    {"Joliet", "m", {{-1}}},
    {"9a", "m", {{-1}}},
    {"-a", "m", {{-1}}},
    {",x", "m", {{-1}}},
    {"a=", "m", {{-1}}},
    {"a=,b", "m", {{-1}}},
    {"a=1,,b", "m", {{4, "a", "1"}, {-1}}},
    {"!a=1", "m", {{-1}}},  // a negated key takes no value
    {"a!", "m", {{-1}}},
    {"!x:a", "x", {{-1}}},
    {"a:b:c", "a", {{-1}}},  // one prefix per item
    {":a", "m", {{-1}}},
    {"a_b", "m", {{-1}}},
    {key63, "m", {{63, key63, "1"}, {0}}},
    {key64, "m", {{-1}}},  // one more than a 64-byte buffer can hold with its NUL
    {key64 + ":a", "m", {{-1}}},  // module names obey the same bound
    {"a=" + std::string(63, 'v'), "m", {{65, "a", std::string(63, 'v')}, {0}}},
    {"a=" + std::string(64, 'v'), "m", {{-1}}},
};

TEST(parse_options, Table) {
    for (const auto &c : option_cases) {
        SCOPED_TRACE("text \"" + c.text + "\" module " + c.module);
        const char *p = c.text.c_str();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            char key[64], value[64];
            const int r = __archive_parse_options(p, c.module, sizeof key, key, sizeof value, value);
            const auto &want = c.steps[i];
            ASSERT_EQ(r, want.consumed);
            // After 0 or -1 the buffers hold no result to compare and there is nowhere to advance
            // to.
            if (r <= 0) break;
            EXPECT_EQ(key, want.key);
            EXPECT_EQ(value, want.value);
            // The caller does the walking: in "a,b" the first call consumes 2 and the second 1,
            // after which p stands on the NUL and the next call returns 0.
            p += r;
        }
    }
}

}  // namespace
