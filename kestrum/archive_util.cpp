// Versions, the common accessors, errors and the option-string parser shared by every handle kind.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "archive.h"
#include "archive_private.h"
#include "archive_string.h"
#include "kestrum_version.h"

// The answers come from the build's version, not the header the caller compiled against, so a
// program can tell which library it runs with.
int archive_version_number(void) noexcept { return KESTRUM_VERSION_NUMBER; }
int archive_version_stamp(void) noexcept { return KESTRUM_VERSION_NUMBER; }
const char *archive_version_string(void) noexcept { return KESTRUM_VERSION_STRING; }
const char *archive_version(void) noexcept { return KESTRUM_VERSION_STRING; }
int archive_api_version(void) noexcept { return KESTRUM_API_VERSION; }
int archive_api_feature(void) noexcept { return KESTRUM_API_FEATURE; }

int archive_errno(struct archive *a) noexcept { return a->error_number; }

const char *archive_error_string(struct archive *a) noexcept {
    if (a->error != nullptr && *a->error != '\0') return a->error;
    return "(Empty error message)";
}

int archive_file_count(struct archive *a) noexcept { return a->file_count; }
int archive_format(struct archive *a) noexcept { return a->format_code; }
const char *archive_format_name(struct archive *a) noexcept { return a->format_name; }
int archive_compression(struct archive *a) noexcept { return a->compression_code; }
const char *archive_compression_name(struct archive *a) noexcept { return a->compression_name; }
std::int64_t archive_position_compressed(struct archive *a) noexcept { return a->compressed_position; }
std::int64_t archive_position_uncompressed(struct archive *a) noexcept { return a->uncompressed_position; }

void archive_clear_error(struct archive *a) noexcept {
    archive_string_truncate(&a->error_text);
    a->error = nullptr;
}

// Messages set within one operation are all kept, in the order they came, each standing on its
// own behind "; ": the first is often the cause and the last the one that decided the status,
// and the error number (the last one's) belongs to the message it ends.  archive_clear_error
// starts a new text, and so does a message after one withdrawn with a null format.
void archive_set_error(struct archive *a, int error_number, const char *format, ...) noexcept {
    a->error_number = error_number;
    if (format == nullptr) {
        a->error = nullptr;
        return;
    }
    if (a->error == nullptr) archive_string_truncate(&a->error_text);
    const std::uint64_t before = a->error_text.length;
    if (before > 0) archive_string_append_text(&a->error_text, "; ");
    const std::uint64_t start = a->error_text.length;
    va_list ap;
    va_start(ap, format);
    __archive_string_vsprintf(&a->error_text, format, ap);
    va_end(ap);
    // An empty message adds nothing, not even its separator.
    if (a->error_text.length == start) {
        a->error_text.length = before;
        a->error_text.text[before] = '\0';
    }
    a->error = a->error_text.text;
}

void archive_copy_error(struct archive *dest, struct archive *src) noexcept {
    dest->error_number = src->error_number;
    __archive_string_copy(&dest->error_text, &src->error_text);
    // A source that reports no message must not hand over stale text left in its buffer.
    dest->error = src->error != nullptr ? dest->error_text.text : nullptr;
}

namespace {
void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 1) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void __archive_errx(int status, const char *message) noexcept {
    write_all(2, "Fatal Internal Error in kestrum: ");
    write_all(2, message != nullptr ? message : "");
    write_all(2, "\n");
    std::exit(status);
}

namespace {
constexpr bool is_name_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
}  // namespace

// One call hands back the next option addressed to `module`; items for other modules are
// consumed on the way, so the result counts from the start of `text`.
int __archive_parse_options(const char *text, const char *module, int key_size, char *key, int value_size,
                            char *value) noexcept {
    // A value of "1" and one key character are the least any buffer must hold.
    if (text == nullptr || key == nullptr || value == nullptr || key_size < 2 || value_size < 2) return -1;

    enum class step { item_start, first_name, key_after_module, value };
    step state = step::item_start;
    const char *p = text;
    int key_length = 0, value_length = 0;
    bool negated = false, addressed = true;

    auto finish = [&]() -> int {
        key[key_length] = '\0';
        value[value_length] = '\0';
        const auto consumed = p - text;
        return consumed > INT_MAX ? -1 : static_cast<int>(consumed);
    };
    auto bare_key_value = [&] {
        if (negated) {
            value_length = 0;
        } else {
            value[0] = '1';
            value_length = 1;
        }
    };

    for (;;) {
        const char c = *p;
        switch (state) {
        case step::item_start:
            if (c == '\0') return 0;
            key_length = value_length = 0;
            negated = false;
            addressed = true;
            state = step::first_name;
            break;

        case step::first_name:
        case step::key_after_module:
            if (c == '\0') {
                if (key_length == 0) return 0;
                bare_key_value();
                return addressed ? finish() : 0;
            }
            if (is_name_char(c)) {
                if (key_length == 0 && !(c >= 'a' && c <= 'z')) return -1;
                if (key_length >= key_size - 1) return -1;
                key[key_length++] = c;
            } else if (c == '!') {
                if (key_length > 0) return -1;
                negated = true;
            } else if (c == ',') {
                if (key_length == 0) return -1;
                bare_key_value();
                ++p;
                if (addressed) return finish();
                state = step::item_start;
                continue;
            } else if (c == ':') {
                if (state == step::key_after_module || key_length == 0 || negated) return -1;
                key[key_length] = '\0';
                if (module == nullptr || std::strcmp(key, module) != 0) addressed = false;
                key_length = 0;
                state = step::key_after_module;
            } else if (c == '=') {
                if (key_length == 0 || negated) return -1;
                state = step::value;
            } else if (c != ' ') {
                return -1;
            }
            ++p;
            break;

        case step::value:
            if (c == '\0') {
                if (value_length == 0) return -1;
                return addressed ? finish() : 0;
            }
            if (c == ',') {
                if (value_length == 0) return -1;
                ++p;
                if (addressed) return finish();
                state = step::item_start;
                continue;
            }
            if (c != ' ') {
                if (value_length >= value_size - 1) return -1;
                value[value_length++] = c;
            }
            ++p;
            break;
        }
    }
}
