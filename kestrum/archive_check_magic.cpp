// The check at the top of every public operation: a handle of the wrong kind or in the wrong
// state is a programming error, and going on would corrupt whatever the handle points at.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "archive_private.h"

namespace {

// The process is about to abort: write straight to the descriptor, allocating nothing.
void write_all(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(2, text.data(), text.size());
        if (n < 1) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

constexpr std::string_view state_name(std::uint32_t bit) noexcept {
    switch (bit) {
    case ARCHIVE_STATE_NEW: return "new";
    case ARCHIVE_STATE_HEADER: return "header";
    case ARCHIVE_STATE_DATA: return "data";
    case ARCHIVE_STATE_EOF: return "eof";
    case ARCHIVE_STATE_CLOSED: return "closed";
    case ARCHIVE_STATE_FATAL: return "fatal";
    default: return "??";
    }
}

// Lowest bit first, names joined by "/".
void write_states(std::uint32_t states) noexcept {
    bool first = true;
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((states & bit) == 0) continue;
        if (!first) write_all("/");
        write_all(state_name(bit));
        first = false;
    }
}

}  // namespace

void __archive_check_magic(struct archive *a, std::uint32_t expected_magic, std::uint32_t allowed_states,
                           const char *function_name) noexcept {
    const std::string_view function = function_name != nullptr ? function_name : "(unknown)";
    if (a == nullptr || a->magic != expected_magic) {
        write_all("INTERNAL ERROR: Function ");
        write_all(function);
        write_all(" invoked with invalid struct archive structure.\n");
        std::abort();
    }
    if (allowed_states == ARCHIVE_STATE_ANY || (allowed_states & a->state) != 0) return;

    write_all("INTERNAL ERROR: Function '");
    write_all(function);
    write_all("' invoked with archive structure in state '");
    write_states(a->state);
    write_all("', should be in state '");
    write_states(allowed_states);
    write_all("'\n");
    std::abort();
}
