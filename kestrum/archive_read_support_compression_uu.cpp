// Decodes uuencoded and base64 ("begin-base64") bodies between their "begin" and end lines.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "archive.h"
#include "archive_codec.h"
#include "archive_private.h"
#include "archive_read_private.h"

namespace {

constexpr std::size_t uu_block_size = 65536;
// Longest line decoded in one piece; a valid body line is far shorter, and a longer line of
// other text before a "begin" is skipped without being held whole.
constexpr std::size_t longest_line = 65536;
constexpr std::size_t line_growth = 160;
// Text the bid looks through for a "begin" line before it gives up.
constexpr std::size_t bid_search_limit = 128 * 1024;
constexpr int first_line_bonus = 20;

enum class char_class : unsigned char { invalid, ordinary, line_end, carriage_return };

constexpr std::array<char_class, 256> make_line_classes() {
    std::array<char_class, 256> t{};
    for (int c = 0x20; c <= 0x7E; ++c) t[static_cast<std::size_t>(c)] = char_class::ordinary;
    t[0x0A] = char_class::line_end;
    t[0x0D] = char_class::carriage_return;
    return t;
}
constexpr auto line_classes = make_line_classes();

using kestrum::is_uu_char;
using kestrum::uu_chars_for;

// A byte a base64 body line may hold: the alphabet or the '=' that pads its end.
constexpr bool is_base64_line_char(unsigned char c) { return kestrum::is_base64_char(c) || c == '='; }

// Upstream bytes seen through read-ahead, extended on request.
struct lookahead {
    archive_read_filter *upstream;
    const unsigned char *p = nullptr;
    std::size_t avail = 0;
    bool ended = false;   // the input holds no more than `avail` bytes
    bool failed = false;  // upstream error, already reported there

    // Makes at least n bytes visible; when the input ends first, what it has stays visible.
    bool need(std::size_t n) {
        if (avail >= n) return true;
        if (ended || failed) return false;
        ssize_t got = 0;
        const void *q = __archive_read_filter_ahead(upstream, n, &got);
        if (q != nullptr) {
            p = static_cast<const unsigned char *>(q);
            avail = static_cast<std::size_t>(got);
            return true;
        }
        p = nullptr;
        avail = 0;
        if (got < 0) {
            failed = true;
            return false;
        }
        ended = true;
        q = __archive_read_filter_ahead(upstream, 1, &got);  // all that is still held
        if (q != nullptr) {
            p = static_cast<const unsigned char *>(q);
            avail = static_cast<std::size_t>(got);
        } else if (got < 0) {
            failed = true;
        }
        return avail >= n;
    }
};

enum class line_kind { complete, partial, invalid };
struct text_line {
    std::size_t length = 0;  // without its end
    std::size_t end = 0;     // 1 or 2 bytes of line end; 0 for a last line without one
    line_kind kind = line_kind::partial;
};

// The line at the front of the bytes. A carriage return ends a line and takes a following line
// end with it, so one that is the last visible byte leaves the line open until more is seen.
text_line scan_line(const unsigned char *p, std::size_t avail, bool input_ended) {
    for (std::size_t i = 0; i < avail; ++i) {
        switch (line_classes[p[i]]) {
        case char_class::ordinary: continue;
        case char_class::line_end: return {i, 1, line_kind::complete};
        case char_class::carriage_return:
            if (i + 1 < avail) return {i, p[i + 1] == '\n' ? 2U : 1U, line_kind::complete};
            if (input_ended) return {i, 1, line_kind::complete};
            return {i, 0, line_kind::partial};
        case char_class::invalid: return {i, 0, line_kind::invalid};
        }
    }
    return {avail, 0, input_ended ? line_kind::complete : line_kind::partial};
}

// The line starting at offset pos, extending the look-ahead until it ends, the input ends, or
// `limit` bytes are visible (a line still partial then is longer than the caller cares about).
text_line next_line(lookahead &w, std::size_t pos, std::size_t limit) {
    for (;;) {
        const text_line line = scan_line(w.p + pos, w.avail - pos, w.ended);
        if (line.kind != line_kind::partial || w.avail >= limit) return line;
        w.need(std::min(limit, w.avail * 2 + line_growth));
        if (w.failed) return {0, 0, line_kind::invalid};
    }
}

enum class body_kind { none, uuencoded, base64 };

// "begin " or "begin-base64 ", a three-digit octal mode, a space, and at least one name byte.
body_kind header_kind(const unsigned char *p, std::size_t length) {
    const std::string_view line(reinterpret_cast<const char *>(p), length);
    auto mode_follows = [&](std::size_t at) {
        for (std::size_t i = at; i < at + 3; ++i)
            if (line[i] < '0' || line[i] > '7') return false;
        return line[at + 3] == ' ';
    };
    constexpr std::string_view uu_begin = "begin ", base64_begin = "begin-base64 ";
    if (length >= uu_begin.size() + 5 && line.starts_with(uu_begin) && mode_follows(uu_begin.size()))
        return body_kind::uuencoded;
    if (length >= base64_begin.size() + 5 && line.starts_with(base64_begin) && mode_follows(base64_begin.size()))
        return body_kind::base64;
    return body_kind::none;
}

int uudecode_bidder_bid(archive_read_filter_bidder *, archive_read_filter *upstream) {
    lookahead w{upstream};
    if (!w.need(1)) return 0;
    int bonus = first_line_bonus;
    std::size_t pos = 0;
    body_kind kind = body_kind::none;
    for (;;) {
        const text_line line = next_line(w, pos, bid_search_limit);
        if (line.kind != line_kind::complete || line.end == 0) return 0;
        kind = header_kind(w.p + pos, line.length);
        pos += line.length + line.end;
        if (kind != body_kind::none) break;
        bonus = 0;  // text before the "begin" line, as in a mail
        if (pos >= bid_search_limit) return 0;
    }

    if (!w.need(pos + 1)) return 0;
    const text_line line = next_line(w, pos, pos + longest_line);
    if (line.kind != line_kind::complete || line.end == 0) return 0;
    const unsigned char *b = w.p + pos;
    const std::size_t next = pos + line.length + line.end;
    if (kind == body_kind::uuencoded) {
        std::array<unsigned char, 64> scratch;
        const auto decoded = kestrum::uu_decode_line(scratch, {b, line.length});
        if (!decoded || *decoded > kestrum::uu_line_bytes) return 0;  // longer than encoders write
        const std::size_t needed = uu_chars_for(*decoded);
        // Writers may fill the last group up to four characters and add one checksum character.
        const std::size_t padding = (4 - needed % 4) % 4;
        if (line.length - 1 - needed > padding + 1) return 0;
        for (std::size_t i = needed + 1; i < line.length; ++i)
            if (!is_uu_char(b[i]) && !(b[i] >= 'a' && b[i] <= 'z')) return 0;
        if (!w.need(next + 1) || !is_uu_char(w.p[next])) return 0;
        return 30 + bonus;
    }
    for (std::size_t i = 0; i < line.length; ++i)
        if (!is_base64_line_char(b[i])) return 0;
    constexpr std::string_view end_lf = "====\n", end_crlf = "====\r\n";
    if (w.need(next + end_lf.size()) && std::memcmp(w.p + next, end_lf.data(), end_lf.size()) == 0) return 40 + bonus;
    if (w.need(next + end_crlf.size()) && std::memcmp(w.p + next, end_crlf.data(), end_crlf.size()) == 0)
        return 40 + bonus;
    if (w.need(next + 1) && is_base64_line_char(w.p[next])) return 30 + bonus;
    return 0;
}

enum class uu_step { find_header, uu_body, expect_end, base64_body };

struct uu_state {
    uu_step step = uu_step::find_header;
    bool eof = false;
    bool skipping_long_line = false;  // the rest of an overlong line before a "begin"
    std::array<unsigned char, uu_block_size> block;
};

// Most bytes one line can produce in the current step.
std::size_t output_bound(uu_step step, std::size_t length) {
    switch (step) {
    case uu_step::uu_body: return 63;
    case uu_step::base64_body: return (length + 3) / 4 * 3;
    default: return 0;
    }
}

enum class line_result { ok, damaged };

// A line announcing no bytes closes the body; the "end" line must follow.
line_result decode_uu_line(uu_state *s, std::span<const unsigned char> line, std::span<unsigned char> out,
                           std::size_t *made) {
    const auto n = kestrum::uu_decode_line(out, line);
    if (!n) return line_result::damaged;
    if (*n == 0) s->step = uu_step::expect_end;
    *made = *n;
    return line_result::ok;
}

// "====" closes the body; "=" padding ends a line's data.
line_result decode_base64_line(uu_state *s, std::string_view line, std::span<unsigned char> out,
                               std::size_t *made) {
    if (line.starts_with("===")) {
        s->step = uu_step::find_header;
        return line_result::ok;
    }
    const auto n = kestrum::base64_decode(out, line);
    if (!n) return line_result::damaged;
    *made = *n;
    return line_result::ok;
}

// `out` has room for what output_bound promises.
line_result decode_line(uu_state *s, const unsigned char *p, std::size_t length, std::span<unsigned char> out,
                        std::size_t *made) {
    *made = 0;
    switch (s->step) {
    case uu_step::find_header:
        switch (header_kind(p, length)) {
        case body_kind::uuencoded: s->step = uu_step::uu_body; break;
        case body_kind::base64: s->step = uu_step::base64_body; break;
        case body_kind::none: break;  // text between blocks
        }
        return line_result::ok;
    case uu_step::uu_body: return decode_uu_line(s, {p, length}, out, made);
    case uu_step::expect_end:
        if (std::string_view(reinterpret_cast<const char *>(p), length) != "end") return line_result::damaged;
        s->step = uu_step::find_header;
        return line_result::ok;
    case uu_step::base64_body:
        return decode_base64_line(s, {reinterpret_cast<const char *>(p), length}, out, made);
    }
    return line_result::damaged;
}

ssize_t insufficient_data(archive_read_filter *self) {
    archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC, "Insufficient compressed data");
    return ARCHIVE_FATAL;
}

ssize_t truncated_input(archive_read_filter *self) {
    archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC, "Truncated uuencoded input");
    return ARCHIVE_FATAL;
}

ssize_t uudecode_filter_read(archive_read_filter *self, const void **block) {
    auto *s = static_cast<uu_state *>(self->data);
    *block = nullptr;
    if (s->eof) return 0;

    // Lines are taken one after another from one look-ahead window, which is consumed as a whole
    // when it is used up. A damaged or cut line is left unconsumed: when output was made before
    // it, that output goes out first, and the next call meets the same line again and reports it.
    std::size_t produced = 0;
    lookahead w{self->upstream};
    std::size_t used = 0;  // bytes at the front of the window that are done with
    auto next_window = [&] {
        __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(used));
        used = 0;
        w = lookahead{self->upstream};
        return w.need(1);
    };
    for (;;) {
        if (used == w.avail && !next_window()) {
            if (w.failed) return ARCHIVE_FATAL;
            if (s->step != uu_step::find_header) {
                if (produced > 0) break;
                return truncated_input(self);
            }
            s->eof = true;  // text after the last block is not ours
            break;
        }
        text_line line = scan_line(w.p + used, w.avail - used, w.ended);
        if (line.kind == line_kind::partial) {
            if (used > 0) {  // start the line at the front of a fresh window, then extend that
                next_window();
                continue;
            }
            line = next_line(w, 0, longest_line + 1);
            if (w.failed) return ARCHIVE_FATAL;
        }
        if (line.kind == line_kind::invalid) {
            if (produced > 0) break;
            return insufficient_data(self);
        }
        if (line.kind == line_kind::partial) {
            if (s->step != uu_step::find_header) {
                if (produced > 0) break;
                archive_set_error(&self->archive->archive, ARCHIVE_ERRNO_MISC, "Line too long in uuencoded input");
                return ARCHIVE_FATAL;
            }
            used = w.avail;
            s->skipping_long_line = true;
            continue;
        }
        const std::size_t whole = line.length + line.end;
        if (s->skipping_long_line) {
            used += whole;
            s->skipping_long_line = false;
            continue;
        }
        if (produced + output_bound(s->step, line.length) > uu_block_size) break;
        std::size_t made = 0;
        if (decode_line(s, w.p + used, line.length, std::span(s->block).subspan(produced), &made) != line_result::ok) {
            if (produced > 0) break;
            if (line.end == 0) return truncated_input(self);  // the input stops inside this line
            return insufficient_data(self);
        }
        produced += made;
        used += whole;
    }
    __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(used));
    return kestrum::hand_out(block, s->block.data(), produced);
}

int uudecode_bidder_init(archive_read_filter *self) {
    return kestrum::start_filter<uu_state>(self, ARCHIVE_COMPRESSION_UU, "uu", "Can't allocate data for uudecode",
                                           uudecode_filter_read, kestrum::free_filter_state<uu_state>);
}

}  // namespace

extern "C" int archive_read_support_compression_uu(struct archive *_a) noexcept {
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_support_compression_uu");
    archive_clear_error(_a);
    return kestrum::register_filter(_a, {.bid = uudecode_bidder_bid, .init = uudecode_bidder_init});
}
