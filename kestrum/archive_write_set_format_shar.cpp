// Shell archive writers: a Bourne-shell script that recreates the entries when run.  Plain shar
// carries file contents as text through sed (every line prefixed with "X"); shar dump carries
// them uuencoded and restores mode and owner after each entry.
//
// Every name reaches the shell in single quotes, so no byte of it is ever read as syntax; a name
// that begins with "-" is given as "./-..." so that no command takes it for an option; the one
// text that cannot be rewritten, a symbolic link's target, follows "--".
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "archive.h"
#include "archive_codec.h"
#include "archive_entry.h"
#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_private.h"
#include "kestrum_support.h"

namespace {

using namespace std::string_view_literals;

// The work buffer goes to the compressor once it holds this much.
constexpr std::size_t plain_flush = 65533;
constexpr std::size_t work_flush = 65536;

// The here-document's end.  Neither body can hold it as a line: every plain line starts with
// "X", and every uuencoded line starts with a length character no greater than "M" (45 bytes),
// while this starts with "S".
constexpr std::string_view end_marker = "SHAR_END"sv;

struct shar_writer {
    bool dump = false;
    bool end_of_line = false;  // plain: the next data byte starts a line
    kestrum::entry_ptr entry;  // the current entry, until its end
    bool has_data = false;     // the current entry opened a here-document
    kestrum::owned_string last_dir;
    std::array<unsigned char, kestrum::uu_line_bytes> line{};
    std::size_t line_fill = 0;
    bool wrote_header = false;
    kestrum::owned_string work;
    kestrum::owned_string quoted;  // the current entry's path, ready for the shell
};

shar_writer *state_of(archive_write *a) noexcept { return kestrum::format_state_of<shar_writer>(a); }

std::string_view text_of(const char *p) noexcept { return p != nullptr ? std::string_view(p) : std::string_view(); }

void append(archive_string *out, std::string_view text) noexcept { __archive_string_append(out, text.data(), text.size()); }

// One shell word that stands for exactly `prefix` and `text`: inside single quotes nothing is
// special, and a single quote itself is closed, escaped and reopened.
void shell_quote(archive_string *out, std::string_view text, std::string_view prefix = {}) noexcept {
    __archive_strappend_char(out, '\'');
    append(out, prefix);
    for (const char c : text) {
        if (c == '\'') append(out, "'\\''"sv);
        else __archive_strappend_char(out, c);
    }
    __archive_strappend_char(out, '\'');
}

// A path of the archive as an operand: quoted, and never looking like an option.
void quote_path(archive_string *out, std::string_view path) noexcept {
    shell_quote(out, path, path.starts_with('-') ? "./"sv : std::string_view());
}

// The name on a uuencode begin line is read by nothing (the output is named on the command line),
// but a newline in it would end the line early.
void append_begin_name(archive_string *out, std::string_view path) noexcept {
    for (const char c : path) {
        if (c == '\n') append(out, "\\n"sv);
        else __archive_strappend_char(out, c);
    }
}

int flush_work(archive_write *a, shar_writer *shar) noexcept {
    if (shar->work.length == 0) return ARCHIVE_OK;
    const int r = __archive_write_output(a, shar->work.text, static_cast<std::size_t>(shar->work.length));
    archive_string_truncate(&shar->work);
    return r == ARCHIVE_OK ? ARCHIVE_OK : ARCHIVE_FATAL;
}

// True when `dir` is `last` or one of the directories that creating `last` made.
bool made_with(std::string_view dir, std::string_view last) noexcept {
    return last.starts_with(dir) && (last.size() == dir.size() || last[dir.size()] == '/');
}

void remember_dir(shar_writer *shar, std::string_view dir) noexcept {
    archive_string_truncate(&shar->last_dir);
    append(&shar->last_dir, dir);
}

int archive_write_shar_header(archive_write *a, archive_entry *entry) noexcept {
    shar_writer *shar = state_of(a);
    archive_string *work = &shar->work;
    if (!shar->wrote_header) {
        append(work, "#!/bin/sh\n# This is a shell archive\n"sv);
        shar->wrote_header = true;
    }
    shar->entry.reset(archive_entry_clone(entry));
    if (!shar->entry) {
        archive_set_error(&a->archive, ENOMEM, "Can't allocate shar data");
        return ARCHIVE_FATAL;
    }
    shar->has_data = false;
    archive_entry *e = shar->entry.get();
    std::string_view path = text_of(archive_entry_pathname(e));
    const char *hardlink = archive_entry_hardlink(e);
    const char *symlink = archive_entry_symlink(e);

    // Set before anything can return: the end of the entry names it in chmod and chown.
    archive_string *quoted = &shar->quoted;
    archive_string_truncate(quoted);
    quote_path(quoted, path);
    const std::string_view name(quoted->text, static_cast<std::size_t>(quoted->length));

    const mode_t type = archive_entry_filetype(e);
    switch (type) {
    case AE_IFREG:
        break;
    case AE_IFDIR:
        archive_entry_set_size(e, 0);
        if (path == "."sv || path == "./"sv) return ARCHIVE_OK;
        break;
    case AE_IFIFO:
    case AE_IFCHR:
    case AE_IFBLK:
        archive_entry_set_size(e, 0);
        break;
    default:
        archive_entry_set_size(e, 0);
        if (hardlink == nullptr && symlink == nullptr) {
            shar->entry.reset();
            archive_set_error(&a->archive, ARCHIVE_ERRNO_MISC, "shar format cannot archive this");
            return ARCHIVE_WARN;
        }
    }

    append(work, "echo x "sv);
    append(work, name);
    __archive_strappend_char(work, '\n');

    if (type != AE_IFDIR) {
        if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) {
            const std::string_view dir = path.substr(0, slash);
            const std::string_view last(archive_string_text(&shar->last_dir), static_cast<std::size_t>(shar->last_dir.length));
            if (!dir.empty() && dir != "."sv && !made_with(dir, last)) {
                append(work, "mkdir -p "sv);
                quote_path(work, dir);
                append(work, " > /dev/null 2>&1\n"sv);
                remember_dir(shar, dir);
            }
        }
    }

    if (hardlink != nullptr) {
        append(work, "ln -f -- "sv);
        quote_path(work, text_of(hardlink));
        __archive_strappend_char(work, ' ');
        append(work, name);
        __archive_strappend_char(work, '\n');
    } else if (symlink != nullptr) {
        // The target is stored as it is: "./" would change what the link says.
        append(work, "ln -fs -- "sv);
        shell_quote(work, text_of(symlink));
        __archive_strappend_char(work, ' ');
        append(work, name);
        __archive_strappend_char(work, '\n');
    } else if (type == AE_IFREG && archive_entry_size(e) <= 0) {
        append(work, "test -e "sv);
        append(work, name);
        append(work, " || :> "sv);
        append(work, name);
        __archive_strappend_char(work, '\n');
    } else if (type == AE_IFREG) {
        if (shar->dump) {
            // "/dev/stdout" is the output both common uudecodes understand; the name on the begin
            // line is then read by nothing.
            append(work, "uudecode -o /dev/stdout > "sv);
            append(work, name);
            __archive_string_sprintf(work, " << '%s'\nbegin %o ", end_marker.data(),
                                     static_cast<unsigned>(archive_entry_mode(e) & 0777));
            append_begin_name(work, path);
            __archive_strappend_char(work, '\n');
        } else {
            append(work, "sed 's/^X//' > "sv);
            append(work, name);
            __archive_string_sprintf(work, " << '%s'\n", end_marker.data());
        }
        shar->has_data = true;
        shar->end_of_line = true;
        shar->line_fill = 0;
    } else if (type == AE_IFDIR) {
        append(work, "mkdir -p "sv);
        append(work, name);
        append(work, " > /dev/null 2>&1\n"sv);
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        remember_dir(shar, path);
    } else if (type == AE_IFIFO) {
        append(work, "mkfifo "sv);
        append(work, name);
        __archive_strappend_char(work, '\n');
    } else if (type == AE_IFCHR || type == AE_IFBLK) {
        append(work, "mknod "sv);
        append(work, name);
        __archive_string_sprintf(work, " %c %d %d\n", type == AE_IFCHR ? 'c' : 'b',
                                 static_cast<int>(archive_entry_rdevmajor(e)),
                                 static_cast<int>(archive_entry_rdevminor(e)));
    }
    return ARCHIVE_OK;
}

ssize_t archive_write_shar_data_sed(archive_write *a, const void *buffer, std::size_t length) noexcept {
    shar_writer *shar = state_of(a);
    if (!shar->has_data || length == 0) return 0;
    archive_string *work = &shar->work;
    if (work->length > plain_flush && flush_work(a, shar) != ARCHIVE_OK) return ARCHIVE_FATAL;
    if (__archive_string_ensure(work, plain_flush + 3) == nullptr) __archive_errx(1, "Out of memory");
    const auto *src = static_cast<const char *>(buffer);
    for (std::size_t i = 0; i < length; ++i) {
        if (shar->end_of_line) {
            __archive_strappend_char(work, 'X');
            shar->end_of_line = false;
        }
        __archive_strappend_char(work, src[i]);
        if (src[i] == '\n') shar->end_of_line = true;
        if (work->length >= plain_flush && flush_work(a, shar) != ARCHIVE_OK) return ARCHIVE_FATAL;
    }
    return static_cast<ssize_t>(length);
}

void uuencode_line(shar_writer *shar, std::span<const unsigned char> bytes) noexcept {
    if (__archive_string_ensure(&shar->work, static_cast<std::size_t>(shar->work.length) + 62 + 1) == nullptr)
        __archive_errx(1, "Out of memory");
    (void)kestrum::uu_encode_line(&shar->work, bytes);
    __archive_strappend_char(&shar->work, '\n');
}

ssize_t archive_write_shar_data_uuencode(archive_write *a, const void *buffer, std::size_t length) noexcept {
    shar_writer *shar = state_of(a);
    if (!shar->has_data) return 0;
    std::span<const unsigned char> rest(static_cast<const unsigned char *>(buffer), length);
    if (shar->line_fill > 0) {
        const std::size_t n = std::min(rest.size(), shar->line.size() - shar->line_fill);
        std::copy_n(rest.begin(), n, shar->line.begin() + static_cast<std::ptrdiff_t>(shar->line_fill));
        shar->line_fill += n;
        rest = rest.subspan(n);
        if (shar->line_fill < shar->line.size()) return static_cast<ssize_t>(length);
        uuencode_line(shar, shar->line);
        shar->line_fill = 0;
    }
    while (rest.size() >= kestrum::uu_line_bytes) {
        uuencode_line(shar, rest.first(kestrum::uu_line_bytes));
        rest = rest.subspan(kestrum::uu_line_bytes);
        if (shar->work.length >= work_flush && flush_work(a, shar) != ARCHIVE_OK) return ARCHIVE_FATAL;
    }
    std::copy(rest.begin(), rest.end(), shar->line.begin());
    shar->line_fill = rest.size();
    return static_cast<ssize_t>(length);
}

int archive_write_shar_finish_entry(archive_write *a) noexcept {
    shar_writer *shar = state_of(a);
    if (!shar->entry) return ARCHIVE_OK;
    archive_string *work = &shar->work;
    archive_entry *e = shar->entry.get();
    const std::string_view name(archive_string_text(&shar->quoted), static_cast<std::size_t>(shar->quoted.length));
    if (shar->dump) {
        if (shar->has_data) {
            if (shar->line_fill > 0) uuencode_line(shar, std::span(shar->line).first(shar->line_fill));
            shar->line_fill = 0;
            __archive_string_sprintf(work, "`\nend\n%s\n", end_marker.data());
        }
        // Modes and owners belong to the object a name stands for; through a symbolic link they
        // would land on whatever it points at, so a link gets no chmod and its own owner.
        const bool is_link = archive_entry_symlink(e) != nullptr;
        // An empty name names no one: chown would fail on it.
        const auto name_or_null = [](const char *n) { return n != nullptr && *n != '\0' ? n : nullptr; };
        const char *uname = name_or_null(archive_entry_uname(e));
        const char *gname = name_or_null(archive_entry_gname(e));
        if (!name.empty()) {
            if (!is_link) {
                __archive_string_sprintf(work, "chmod %o ", static_cast<unsigned>(archive_entry_mode(e) & 07777));
                append(work, name);
                __archive_strappend_char(work, '\n');
            }
            if (uname != nullptr || gname != nullptr) {
                append(work, is_link ? "chown -h -- "sv : "chown -- "sv);
                if (uname != nullptr) shell_quote(work, uname);
                __archive_strappend_char(work, ':');
                if (gname != nullptr) shell_quote(work, gname);
                __archive_strappend_char(work, ' ');
                append(work, name);
                __archive_strappend_char(work, '\n');
            }
            if (const char *flags = archive_entry_fflags_text(e); flags != nullptr && !is_link) {
                append(work, "chflags -- "sv);
                shell_quote(work, flags);
                __archive_strappend_char(work, ' ');
                append(work, name);
                __archive_strappend_char(work, '\n');
            }
        }
    } else if (shar->has_data) {
        if (!shar->end_of_line) __archive_strappend_char(work, '\n');
        __archive_string_sprintf(work, "%s\n", end_marker.data());
    }
    shar->entry.reset();
    shar->has_data = false;
    if (work->length >= work_flush && flush_work(a, shar) != ARCHIVE_OK) return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}

int archive_write_shar_finish(archive_write *a) noexcept {
    shar_writer *shar = state_of(a);
    if (!shar->wrote_header || a->compressor_write == nullptr) return ARCHIVE_OK;
    append(&shar->work, "exit\n"sv);
    if (flush_work(a, shar) != ARCHIVE_OK) return ARCHIVE_FATAL;
    a->bytes_in_last_block = 1;  // a script ends at its last line, unpadded
    return ARCHIVE_OK;
}

int install_shar(struct archive *_a, const char *selector, bool dump) noexcept {
    const int r = kestrum::install_format_writer<shar_writer>(
        _a, {.selector = selector,
             .no_memory_message = "Can't allocate shar data",
             .module_name = "shar",
             .code = dump ? ARCHIVE_FORMAT_SHAR_DUMP : ARCHIVE_FORMAT_SHAR_BASE,
             .name = dump ? "shar dump" : "shar",
             .pad_uncompressed = false,
             .write_header = archive_write_shar_header,
             .write_data = dump ? archive_write_shar_data_uuencode : archive_write_shar_data_sed,
             .finish_entry = archive_write_shar_finish_entry,
             .finish = archive_write_shar_finish});
    if (r == ARCHIVE_OK) state_of(reinterpret_cast<archive_write *>(_a))->dump = dump;
    return r;
}

}  // namespace

int archive_write_set_format_shar(struct archive *a) noexcept {
    return install_shar(a, "archive_write_set_format_shar", false);
}

int archive_write_set_format_shar_dump(struct archive *a) noexcept {
    return install_shar(a, "archive_write_set_format_shar_dump", true);
}
