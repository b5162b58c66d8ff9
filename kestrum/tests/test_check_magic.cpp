// Misuse of a handle and unrecoverable internal failures end the process with a fixed message.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <limits>

#include "archive_private.h"
#include "archive_string.h"

namespace {

// Only the two fields that the check compares are set; the rest is zeroed, so no real reader or
// writer has to be opened.
struct archive handle_in(std::uint32_t magic, std::uint32_t state) {
    struct archive a {};
    a.magic = magic;
    a.state = state;
    return a;
}

TEST(check_magic, AllowedStatesReturn) {
    auto a = handle_in(ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA);
    // The allowed states are a bit mask, and matching one of its bits is enough.
    __archive_check_magic(&a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA, "f");
    __archive_check_magic(&a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "f");
    a.state = ARCHIVE_STATE_FATAL;
    __archive_check_magic(&a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "f");
}

TEST(check_magic_death, WrongKindOfHandle) {
    auto a = handle_in(ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW);
    // EXPECT_EXIT runs the call in a child process, so the abort does not end the test program.
    // The anchors also prove that nothing else is printed.
    EXPECT_EXIT(__archive_check_magic(&a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_next_header"),
                ::testing::KilledBySignal(SIGABRT),
                "^INTERNAL ERROR: Function archive_read_next_header invoked with invalid struct archive "
                "structure\\.\n$");
    // A null handle must give the same message as a wrong magic, not a crash on reading it.
    EXPECT_EXIT(__archive_check_magic(nullptr, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "g"),
                ::testing::KilledBySignal(SIGABRT), "Function g invoked with invalid struct archive");
}

TEST(check_magic_death, WrongStateNamesBothSides) {
    auto a = handle_in(ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA);
    // The mask 0x3 holds the two lowest state bits, printed as new and header.
    EXPECT_EXIT(__archive_check_magic(&a, ARCHIVE_READ_MAGIC, 0x3, "archive_read_open"),
                ::testing::KilledBySignal(SIGABRT),
                "^INTERNAL ERROR: Function 'archive_read_open' invoked with archive structure in state "
                "'data', should be in state 'new/header'\n$");
}

TEST(check_magic_death, UnknownBitsAndSeveralStates) {
    // 0x8 is no state; several bits print lowest first.
    auto a = handle_in(ARCHIVE_WRITE_DISK_MAGIC, 0x8 | ARCHIVE_STATE_FATAL);
    // The mask is written eof, closed, new but printed new, eof, closed: order follows bit value.
    // The question marks are escaped because they are regex operators.
    EXPECT_EXIT(__archive_check_magic(&a, ARCHIVE_WRITE_DISK_MAGIC,
                                      ARCHIVE_STATE_EOF | ARCHIVE_STATE_CLOSED | ARCHIVE_STATE_NEW, "h"),
                ::testing::KilledBySignal(SIGABRT),
                "in state '\\?\\?/fatal', should be in state 'new/eof/closed'\n$");
}

TEST(errx_death, MessageAndStatus) {
    // The first argument becomes the exit status, so this ends by a normal exit and not by a
    // signal.
    EXPECT_EXIT(__archive_errx(3, "no reader callback"), ::testing::ExitedWithCode(3),
                "^Fatal Internal Error in kestrum: no reader callback\n$");
}

TEST(errx_death, AppendThatCannotGrow) {
    // The length is 3 after "abc", and 3 + (max - 1) wraps to 1, which a plain size comparison
    // would take for a small request.
    struct archive_string s {};
    archive_string_append_text(&s, "abc");
    // A count that wraps the size is as hopeless as a failed allocation.
    EXPECT_EXIT(__archive_string_append(&s, "x", std::numeric_limits<std::size_t>::max() - 1),
                ::testing::ExitedWithCode(1), "^Fatal Internal Error in kestrum: Out of memory\n$");
    // The exit happened in the child, so the parent still owns the buffer.
    __archive_string_free(&s);
}

}  // namespace
