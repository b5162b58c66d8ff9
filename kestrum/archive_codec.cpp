// The one home of the text encodings archives store; see archive_codec.h for the rules.
#include "archive_codec.h"

#include <algorithm>
#include <array>

#include "archive_endian.h"
#include "kestrum_support.h"

namespace kestrum {

namespace {

constexpr bool is_high_surrogate(std::uint32_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool is_low_surrogate(std::uint32_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }
// Each half carries ten bits: 0xD83D and 0xDE00 give (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
// Both arguments must already be known to be surrogates, or the unsigned subtractions wrap.
constexpr std::uint32_t join_surrogates(std::uint32_t high, std::uint32_t low) noexcept {
    return ((high - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
}

// Appends through a small stack area so long texts cost few appends.
class byte_batch {
public:
    explicit byte_batch(archive_string *out) noexcept : out_(out) {}
    // A copy would hold the same pending bytes, and both destructors would append them.
    byte_batch(const byte_batch &) = delete;
    byte_batch &operator=(const byte_batch &) = delete;
    // The last bytes reach the string only here, so the string must outlive the batch, and its
    // length lags behind until then.
    ~byte_batch() { flush(); }
    // Room for `n` more bytes at the end of the area.
    unsigned char *reserve(std::size_t n) noexcept {
        // The pointer holds until the next reserve or flush. n must not exceed the 256 bytes of
        // the area, as nothing checks it after the flush; the callers ask for at most 6. Bytes
        // reserved but not committed are simply overwritten by the next reserve.
        if (work_.size() - pending_ < n) flush();
        return work_.data() + pending_;
    }
    void commit(std::size_t n) noexcept { pending_ += n; }
    void put(unsigned char c) noexcept {
        *reserve(1) = c;
        commit(1);
    }
    void flush() noexcept {
        if (pending_ > 0) __archive_string_append(out_, reinterpret_cast<const char *>(work_.data()), pending_);
        pending_ = 0;
    }

private:
    archive_string *out_;
    std::array<unsigned char, 256> work_{};
    std::size_t pending_ = 0;
};

// One UTF-8 sequence at the front of `in`.
struct utf8_sequence {
    // Broken means a good lead byte followed by a wrong continuation byte, which a caller may step
    // over. Invalid means an unusable lead byte or a sequence cut off by the end of the input.
    // Length is 0 for both, so only an ok result may be used to advance.
    enum kind { ok, broken, invalid } what;
    std::uint32_t code;
    std::size_t length;
};

// The input must not be empty, since its first byte is read unchecked.
utf8_sequence next_utf8(std::string_view in) noexcept {
    const auto c = static_cast<unsigned char>(in[0]);
    if (c < 0x80) return {utf8_sequence::ok, c, 1};
    std::uint32_t code;
    std::size_t length;
    if ((c & 0xE0) == 0xC0) {
        code = c & 0x1F;
        length = 2;
    } else if ((c & 0xF0) == 0xE0) {
        code = c & 0x0F;
        length = 3;
    } else if ((c & 0xF8) == 0xF0) {
        code = c & 0x07;
        length = 4;
    } else {
        return {utf8_sequence::invalid, 0, 0};
    }
    if (in.size() < length) return {utf8_sequence::invalid, 0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        const auto k = static_cast<unsigned char>(in[i]);
        if ((k & 0xC0) != 0x80) return {utf8_sequence::broken, 0, 0};
        // Six more bits per byte: E2 82 AC starts with 2, becomes 0x82 and then 0x20AC.
        code = code << 6 | (k & 0x3F);
    }
    return {utf8_sequence::ok, code, length};
}

// Code points of UTF-16 code units, pairs joined; `unit(i)` reads unit i of `count`.
template <class Unit, class Each>
void each_utf16_code(std::size_t count, Unit unit, Each each) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t code = unit(i);
        // A surrogate without its partner is passed on as a code of its own. Where wchar_t has 32
        // bits, codes above 0xFFFF are no surrogates and pass through unchanged, so one walk
        // serves both widths.
        if (is_high_surrogate(code) && i + 1 < count && is_low_surrogate(unit(i + 1))) {
            code = join_surrogates(code, unit(i + 1));
            ++i;
        }
        each(code);
    }
}

// Appends code points as UTF-8 by the rule; false when one had no form.
template <class Codes>
bool append_utf8(archive_string *out, Codes codes, utf8_encode_rule rule) noexcept {
    bool ok = true;
    byte_batch batch(out);
    // The source calls back once per code point, which lets wide and big-endian text share the
    // encoding and the handling of failures.
    codes([&](std::uint32_t code) {
        unsigned char *room = batch.reserve(6);
        const std::size_t n = utf8_encode_one(code, std::span<unsigned char, 6>(room, 6), rule.long_forms);
        if (n == 0) {
            ok = false;
            // Leaves the callback for this code point only; the walk goes on, and the result still
            // reports the loss.
            if (rule.drop_unencodable) return;
            *room = '?';
            batch.commit(1);
            return;
        }
        batch.commit(n);
    });
    return ok;
}

// Returns the offset after the code, or nothing if it lies above 0x10FFFF or does not fit, in
// which case the output is untouched. The offset must not exceed the size of the output, or the
// room computed below wraps.
std::optional<std::size_t> put_utf16be(std::span<unsigned char> out, std::size_t at, std::uint32_t code) noexcept {
    const auto unit = [&](std::uint32_t u) {
        out[at++] = static_cast<unsigned char>(u >> 8);
        out[at++] = static_cast<unsigned char>(u);
    };
    if (code > 0x10FFFF) return std::nullopt;
    if (code > 0xFFFF) {
        if (out.size() - at < 4) return std::nullopt;
        // The reverse of join_surrogates: 0x1F600 leaves 0xF600, whose top bits give 0xD83D and
        // low ten bits 0xDE00. Room for all four bytes was checked first, so half a pair is never
        // written.
        code -= 0x10000;
        unit(0xD800 + (code >> 10));
        unit(0xDC00 + (code & 0x3FF));
    } else {
        if (out.size() - at < 2) return std::nullopt;
        unit(code);
    }
    return at;
}

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr auto base64_values = [] {
    std::array<signed char, 256> t{};
    for (auto &v : t) v = -1;
    for (std::size_t i = 0; i < base64_alphabet.size(); ++i)
        t[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<signed char>(i);
    return t;
}();
static_assert(base64_values['A'] == 0 && base64_values['/'] == 63 && base64_values['='] == -1);
// The decoding table and is_base64_char state the same alphabet separately; this stops the build
// if they ever disagree.
static_assert([] {
    for (int c = 0; c < 256; ++c)
        if ((base64_values[static_cast<std::size_t>(c)] >= 0) != is_base64_char(static_cast<unsigned char>(c))) return false;
    return true;
}());

// Space and backquote both decode to 0, since (0x60 - 0x20) & 0x3F is 0. Encoding writes the
// backquote, so no line ends in spaces that could get trimmed.
constexpr unsigned uu_value(unsigned char c) noexcept { return (c - 0x20U) & 0x3FU; }
constexpr unsigned char uu_char(unsigned v) noexcept { return static_cast<unsigned char>(v == 0 ? '`' : v + 0x20); }
static_assert(uu_chars_for(45) == 60 && uu_chars_for(1) == 2 && uu_chars_for(2) == 3);

}  // namespace

// ---- UTF-8 ----

std::size_t utf8_encode_one(std::uint32_t code, std::span<unsigned char, 6> out, bool long_forms) noexcept {
    std::size_t length;
    unsigned char lead;
    if (code <= 0x7F) {
        out[0] = static_cast<unsigned char>(code);
        return 1;
    } else if (code <= 0x7FF) {
        length = 2, lead = 0xC0;
    } else if (code <= 0xFFFF) {
        length = 3, lead = 0xE0;
    } else if (code <= 0x1FFFFF) {
        length = 4, lead = 0xF0;
    } else if (long_forms && code <= 0x3FFFFFF) {
        length = 5, lead = 0xF8;
    } else if (long_forms && code <= 0x7FFFFFFF) {
        length = 6, lead = 0xFC;
    } else {
        return 0;
    }
    // Works from the last byte to the front, and what remains of the code goes into the lead byte:
    // 0x20AC gives AC, then 82, and the remaining 2 makes the lead E2.
    for (std::size_t i = length; i-- > 1; code >>= 6) out[i] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    out[0] = static_cast<unsigned char>(lead | code);
    return length;
}

bool utf8_from_wide(archive_string *out, std::wstring_view in, utf8_encode_rule rule) noexcept {
    return append_utf8(
        out,
        [in](auto each) {
            each_utf16_code(in.size(), [in](std::size_t i) { return static_cast<std::uint32_t>(in[i]); }, each);
        },
        rule);
}

std::optional<std::size_t> wide_from_utf8(std::span<wchar_t> out, std::string_view in,
                                          utf8_decode_rule rule) noexcept {
    // Every character written uses up at least one input byte, so this one test, with a slot for
    // the terminator, replaces bounds checks in the loop. It goes by the byte count: a text of
    // three bytes needs four slots even if it decodes to one character.
    if (out.size() <= in.size()) return std::nullopt;
    std::size_t n = 0;
    while (!in.empty() && in[0] != '\0') {
        const utf8_sequence s = next_utf8(in);
        if (s.what == utf8_sequence::invalid || (s.what == utf8_sequence::broken && !rule.mark_broken))
            return std::nullopt;
        // Only the lead byte is dropped, and decoding resumes right behind it: E2 41 42 becomes
        // "?AB".
        if (s.what == utf8_sequence::broken) {
            out[n++] = L'?';
            in.remove_prefix(1);
            continue;
        }
        // A plain zero byte has already ended the loop, so a zero code here comes from a longer
        // form such as C0 80.
        if (s.code == 0 && rule.stop_at_encoded_nul) break;
        out[n++] = static_cast<wchar_t>(s.code);
        in.remove_prefix(s.length);
    }
    out[n] = L'\0';
    return n;
}

// ---- big-endian UCS-2 ----

std::size_t wide_from_ucs2be(std::span<wchar_t> out, std::span<const unsigned char> in) noexcept {
    std::size_t n = 0;
    // An odd last byte is ignored, and text that does not fit is cut without notice, with one slot
    // kept for the terminator. An empty output gives 0 units and nothing is written.
    const std::size_t units = std::min(in.size() / 2, out.empty() ? 0 : out.size() - 1);
    each_utf16_code(
        units, [in](std::size_t i) { return static_cast<std::uint32_t>(decode_be<std::uint16_t>(&in[2 * i])); },
        [&](std::uint32_t code) { out[n++] = static_cast<wchar_t>(code); });
    if (!out.empty()) out[n] = L'\0';
    return n;
}

void utf8_from_ucs2be(archive_string *out, std::span<const unsigned char> in) noexcept {
    (void)append_utf8(
        out,
        [in](auto each) {
            each_utf16_code(
                in.size() / 2,
                [in](std::size_t i) { return static_cast<std::uint32_t>(decode_be<std::uint16_t>(&in[2 * i])); },
                each);
        },
        {});
}

std::optional<std::size_t> ucs2be_from_wide(std::span<unsigned char> out, std::wstring_view in) noexcept {
    std::size_t at = 0;
    bool ok = true;
    each_utf16_code(
        in.size(), [in](std::size_t i) { return static_cast<std::uint32_t>(in[i]); },
        [&](std::uint32_t code) {
            // The walk cannot be stopped early, so after a failure the remaining codes are
            // ignored; otherwise a shorter one could still fit behind the gap.
            if (!ok) return;
            const auto next = put_utf16be(out, at, code);
            if (next) at = *next;
            else ok = false;
        });
    if (!ok) return std::nullopt;
    return at;
}

std::optional<std::size_t> ucs2be_from_utf8(std::span<unsigned char> out, std::string_view in) noexcept {
    std::size_t at = 0;
    while (!in.empty() && in[0] != '\0') {
        const utf8_sequence s = next_utf8(in);
        // Malformed input is refused here with no replacement mark. On failure the output may
        // already hold the codes before it.
        if (s.what != utf8_sequence::ok) return std::nullopt;
        const auto next = put_utf16be(out, at, s.code);
        if (!next) return std::nullopt;
        at = *next;
        in.remove_prefix(s.length);
    }
    return at;
}

// ---- base64 ----

std::optional<std::size_t> base64_decode(std::span<unsigned char> out, std::string_view in,
                                         base64_rule rule) noexcept {
    std::size_t n = 0;
    std::uint32_t group = 0;
    std::size_t held = 0;
    // Each character after the first of a group completes one more byte.
    for (const char ch : in) {
        // End marks are looked up before the table, so they stop decoding even when foreign
        // characters are skipped. A '=' that is not an end mark counts as foreign.
        if (rule.end_marks.find(ch) != std::string_view::npos) break;
        const int v = base64_values[static_cast<unsigned char>(ch)];
        if (v < 0) {
            if (rule.skip_foreign) continue;
            return std::nullopt;
        }
        group = group << 6 | static_cast<std::uint32_t>(v);
        if (held > 0) {
            if (n == out.size()) return std::nullopt;
            // The shift is 4, 2 and 0 for the second, third and fourth character: "TW" holds 19
            // and 22, and (19 << 6 | 22) >> 4 is 77, the letter M. The cast drops bits left from
            // earlier characters. A single character left over at the end yields no byte.
            out[n++] = static_cast<unsigned char>(group >> (2 * (3 - held)));
        }
        held = (held + 1) % 4;
    }
    return n;
}

bool base64_encode(archive_string *out, std::span<const unsigned char> in, bool pad) noexcept {
    // Reserves the padded length and a terminator up front, so failure is reported before anything
    // has been appended.
    if (__archive_string_ensure(out, out->length + (in.size() + 2) / 3 * 4 + 1) == nullptr) return false;
    byte_batch batch(out);
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, in.size() - i);
        std::uint32_t group = static_cast<std::uint32_t>(in[i]) << 16;
        if (n > 1) group |= static_cast<std::uint32_t>(in[i + 1]) << 8;
        if (n > 2) group |= in[i + 2];
        unsigned char *four = batch.reserve(4);
        for (std::size_t k = 0; k < 4; ++k)
            four[k] = k <= n ? static_cast<unsigned char>(base64_alphabet[(group >> (18 - 6 * k)) & 63]) : '=';
        // n bytes need n + 1 characters: "M" alone becomes "TQ==", and without padding only "TQ"
        // is committed.
        batch.commit(pad ? 4 : n + 1);
    }
    return true;
}

// ---- percent escapes ----

std::size_t percent_decode(std::span<char> out, std::string_view in) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < in.size() && n < out.size(); ++i) {
        // An escape needs two characters after the percent sign. Otherwise, or if they are not
        // digits, the sign is copied as it stands: "%41" gives "A" and "100%" stays the same.
        // Decoding stops quietly when the output is full, and no terminator is added.
        if (in[i] == '%' && i + 2 < in.size()) {
            const int hi = digit_value(static_cast<unsigned char>(in[i + 1]));
            const int lo = digit_value(static_cast<unsigned char>(in[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out[n++] = static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out[n++] = in[i];
    }
    return n;
}

bool percent_encode(archive_string *out, std::string_view in, std::string_view also_escaped) noexcept {
    if (__archive_string_ensure(out, out->length + in.size() * 3 + 1) == nullptr) return false;
    constexpr char hex[] = "0123456789abcdef";
    byte_batch batch(out);
    for (const char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        // Space, control characters and bytes above 0x7E are escaped in any case. The percent sign
        // lies inside the plain range, so it is escaped only if also_escaped lists it.
        if (c >= 0x21 && c <= 0x7E && also_escaped.find(ch) == std::string_view::npos) {
            batch.put(c);
            continue;
        }
        unsigned char *three = batch.reserve(3);
        three[0] = '%';
        three[1] = static_cast<unsigned char>(hex[c >> 4]);
        three[2] = static_cast<unsigned char>(hex[c & 0xF]);
        batch.commit(3);
    }
    return true;
}

// ---- uuencoded lines ----

std::optional<std::size_t> uu_decode_line(std::span<unsigned char> out, std::span<const unsigned char> line) noexcept {
    if (line.empty() || !is_uu_char(line[0])) return std::nullopt;
    const std::size_t n = uu_value(line[0]);
    const std::size_t needed = uu_chars_for(n);
    // Characters beyond those needed are allowed and ignored. The line may not claim more bytes
    // than it carries: '#' stands for 3 bytes and requires 4 characters after it.
    if (needed > line.size() - 1 || n > out.size()) return std::nullopt;
    const auto c = line.subspan(1, needed);
    if (!std::all_of(c.begin(), c.end(), is_uu_char)) return std::nullopt;
    std::size_t m = 0;
    for (std::size_t k = 0; m < n; k += 4) {
        const unsigned v0 = uu_value(c[k]), v1 = uu_value(c[k + 1]);
        out[m++] = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
        // Stopping as soon as the count is reached also keeps the reads within bounds, as a last
        // group of one byte may have only two characters.
        if (m == n) break;
        const unsigned v2 = uu_value(c[k + 2]);
        out[m++] = static_cast<unsigned char>((v1 << 4) | (v2 >> 2));
        if (m == n) break;
        out[m++] = static_cast<unsigned char>((v2 << 6) | uu_value(c[k + 3]));
    }
    return n;
}

std::size_t uu_encode_line(archive_string *out, std::span<const unsigned char> bytes) noexcept {
    // Takes at most one line's worth and returns how much that was, so the caller loops and adds
    // the line ends. Empty input gives a lone backquote, the line of length 0.
    const std::size_t n = std::min(bytes.size(), uu_line_bytes);
    byte_batch batch(out);
    batch.put(uu_char(static_cast<unsigned>(n)));
    for (std::size_t i = 0; i < n; i += 3) {
        // Bytes past the end read as zero, so the last group is written as four full characters;
        // the count in front tells the decoder how many bytes are real.
        const auto at = [&](std::size_t k) { return k < n ? static_cast<unsigned>(bytes[k]) : 0U; };
        const unsigned b0 = at(i), b1 = at(i + 1), b2 = at(i + 2);
        unsigned char *four = batch.reserve(4);
        // Three bytes become four groups of six bits: "Cat" is 43 61 74, which splits into 16, 54,
        // 5 and 52 and is written as "0V%T".
        four[0] = uu_char(b0 >> 2);
        four[1] = uu_char(((b0 << 4) | (b1 >> 4)) & 0x3F);
        four[2] = uu_char(((b1 << 2) | (b2 >> 6)) & 0x3F);
        four[3] = uu_char(b2 & 0x3F);
        batch.commit(4);
    }
    return n;
}

}  // namespace kestrum
