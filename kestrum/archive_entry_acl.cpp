// The entry's access-control list, its text form, and the extended-attribute list.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <span>

#include "archive_entry.h"
#include "archive_entry_private.h"
#include "archive_private.h"
#include "kestrum_support.h"

namespace {

// An access ACL's owner, group and other entries are the mode bits themselves.
bool acl_special(archive_entry *entry, int type, int permset, int tag) noexcept {
    // Returns true when the mode took the entry, so the add functions stop there and put nothing
    // in the list. Default ACLs always go on to the list, even for owner, group and other.
    if (type != ARCHIVE_ENTRY_ACL_TYPE_ACCESS) return false;
    int shift;
    switch (tag) {
    case ARCHIVE_ENTRY_ACL_USER_OBJ: shift = 6; break;
    case ARCHIVE_ENTRY_ACL_GROUP_OBJ: shift = 3; break;
    case ARCHIVE_ENTRY_ACL_OTHER: shift = 0; break;
    default: return false;
    }
    // Swaps just one three-bit group and keeps the file-type and other permission bits. With mode
    // 0100644, tag GROUP_OBJ and permset 5, the shift is 3: group bits 070 are cleared and 050 is
    // put in, giving 0100654.
    const auto bits = static_cast<std::uint32_t>(permset & 7) << shift;
    entry->mode = (entry->mode & ~(std::uint32_t{7} << shift)) | bits;
    // The cached stat record holds the old mode, so it has to be marked stale.
    entry->stat_valid = 0;
    return true;
}

bool is_named(int tag) noexcept { return tag == ARCHIVE_ENTRY_ACL_USER || tag == ARCHIVE_ENTRY_ACL_GROUP; }

// Compares the multibyte forms. Two items without such a form count as equal, while one with and
// one without differ.
bool same_name(aes *a, aes *b) noexcept {
    const char *x = __archive_aes_get_mbs(a);
    const char *y = __archive_aes_get_mbs(b);
    if (x == nullptr || y == nullptr) return x == y;
    return std::strcmp(x, y) == 0;
}

void free_acl_text(archive_entry *entry) noexcept {
    std::free(entry->acl_text_w);
    // Nulling the pointer makes a second call harmless and keeps the entry from holding a freed
    // buffer.
    entry->acl_text_w = nullptr;
}

}  // namespace

// Adds an item or updates the one that already matches, and returns it; NULL means a refused type
// or no memory. The name is copied, so the caller still owns and cleans its own. The type must be
// exactly one of the two constants: access and default combined (768) are refused.
entry_acl_item *__archive_entry_acl_new_entry(archive_entry *entry, int type, int permset, int tag, int id,
                                              aes *name) noexcept {
    if (type != ARCHIVE_ENTRY_ACL_TYPE_ACCESS && type != ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) return nullptr;
    // The cached text describes the list as it was before this change.
    free_acl_text(entry);

    entry_acl_item *last = nullptr;
    // The search doubles as the walk to the tail: if nothing matches, last is the final item, and
    // the new one is linked after it so that the list keeps insertion order.
    for (entry_acl_item *ap = entry->acl_head; ap != nullptr; ap = ap->next) {
        last = ap;
        if (ap->type != type || ap->tag != tag || ap->id != id) continue;
        // Named users and groups that came without an id differ by name alone;
        // merging them would silently drop all but the last one.
        if (is_named(tag) && id == -1 && !same_name(&ap->name, name)) continue;
        // A match keeps its place in the list and takes the new permissions and name. Adding user
        // id 1000 twice, first with permset 4 and then 6, leaves one item with 6.
        ap->permset = permset;
        __archive_aes_copy(&ap->name, name);
        return ap;
    }

    // Zeroed memory matters here: next must be NULL at the tail, and the name must start out empty
    // before it is copied into.
    auto *ap = static_cast<entry_acl_item *>(std::calloc(1, sizeof(entry_acl_item)));
    if (ap == nullptr) return nullptr;
    ap->type = type;
    ap->tag = tag;
    ap->id = id;
    ap->permset = permset;
    __archive_aes_copy(&ap->name, name);
    if (last == nullptr) entry->acl_head = ap;
    else last->next = ap;
    return ap;
}

// Empties the list and ends any walk in progress. The owner, group and other permissions stay,
// since they live in the mode.
void archive_entry_acl_clear(struct archive_entry *entry) noexcept {
    while (entry->acl_head != nullptr) {
        entry_acl_item *next = entry->acl_head->next;
        __archive_aes_clean(&entry->acl_head->name);
        std::free(entry->acl_head);
        entry->acl_head = next;
    }
    free_acl_text(entry);
    // The walk position may point at an item just freed, so it is reset together with the state.
    entry->acl_p = nullptr;
    entry->acl_state = 0;
}

namespace {
// Holds the item's name until the item rule has copied it.
struct scratch_name {
    aes text{};
    scratch_name() = default;
    // A copy would share the text's storage, and both destructors would then clean it.
    scratch_name(const scratch_name &) = delete;
    scratch_name &operator=(const scratch_name &) = delete;
    ~scratch_name() { __archive_aes_clean(&text); }
};
}  // namespace

void archive_entry_acl_add_entry(struct archive_entry *entry, int type, int permset, int tag, int id,
                                 const char *name) noexcept {
    if (acl_special(entry, type, permset, tag)) return;
    scratch_name held;
    // An empty name is treated like none, so the item keeps an unset name.
    if (name != nullptr && *name != '\0') __archive_aes_copy_mbs(&held.text, name);
    __archive_entry_acl_new_entry(entry, type, permset, tag, id, &held.text);
}

void archive_entry_acl_add_entry_w_len(struct archive_entry *entry, int type, int permset, int tag, int id,
                                       const wchar_t *name, size_t length) noexcept {
    if (acl_special(entry, type, permset, tag)) return;
    scratch_name held;
    // The length is tested as well as the first character because the parser passes a pointer into
    // the middle of its text, where an empty name is followed by a separator and not by a
    // terminator.
    if (name != nullptr && *name != L'\0' && length > 0) __archive_aes_copy_wcs_len(&held.text, name, length);
    __archive_entry_acl_new_entry(entry, type, permset, tag, id, &held.text);
}

void archive_entry_acl_add_entry_w(struct archive_entry *entry, int type, int permset, int tag, int id,
                                   const wchar_t *name) noexcept {
    archive_entry_acl_add_entry_w_len(entry, type, permset, tag, id, name,
                                      name == nullptr ? 0 : std::wcslen(name));
}

int archive_entry_acl_count(struct archive_entry *entry, int want_type) noexcept {
    int count = 0;
    for (const entry_acl_item *ap = entry->acl_head; ap != nullptr; ap = ap->next)
        if ((ap->type & want_type) != 0) ++count;
    // The three extra are the owner, group and other entries taken from the mode. One named user
    // in an access ACL gives 1 + 3 = 4; an empty list gives 0.
    if (count > 0 && (want_type & ARCHIVE_ENTRY_ACL_TYPE_ACCESS) != 0) count += 3;
    return count;
}

// Starts a walk for archive_entry_acl_next, which should then be called with the same want_type.
// Returns the count, and leaves the state at 0 when there is nothing to report.
int archive_entry_acl_reset(struct archive_entry *entry, int want_type) noexcept {
    const int count = archive_entry_acl_count(entry, want_type);
    // An access ACL that is nothing but the mode reports nothing.
    const int cutoff = (want_type & ARCHIVE_ENTRY_ACL_TYPE_ACCESS) != 0 ? 3 : 0;
    entry->acl_p = entry->acl_head;
    // USER_OBJ is the first step of the access sequence. A walk for default items alone starts
    // from the same value, which there only means that the walk is active.
    entry->acl_state = count > cutoff ? ARCHIVE_ENTRY_ACL_USER_OBJ : 0;
    return count;
}

// Yields one item per call. For an access walk acl_state steps through USER_OBJ, GROUP_OBJ and
// OTHER, read from the mode, and then becomes -1 while acl_p moves along the list. State 0 means
// no walk is active.
int archive_entry_acl_next(struct archive_entry *entry, int want_type, int *type, int *permset, int *tag,
                           int *id, const char **name) noexcept {
    *name = nullptr;
    *id = -1;
    if (entry->acl_state == 0) return ARCHIVE_WARN;

    if ((want_type & ARCHIVE_ENTRY_ACL_TYPE_ACCESS) != 0) {
        const std::uint32_t mode = entry->mode;
        switch (entry->acl_state) {
        case ARCHIVE_ENTRY_ACL_USER_OBJ:
            *permset = static_cast<int>((mode >> 6) & 7);
            *type = ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
            *tag = ARCHIVE_ENTRY_ACL_USER_OBJ;
            entry->acl_state = ARCHIVE_ENTRY_ACL_GROUP_OBJ;
            return ARCHIVE_OK;
        case ARCHIVE_ENTRY_ACL_GROUP_OBJ:
            *permset = static_cast<int>((mode >> 3) & 7);
            *type = ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
            *tag = ARCHIVE_ENTRY_ACL_GROUP_OBJ;
            entry->acl_state = ARCHIVE_ENTRY_ACL_OTHER;
            return ARCHIVE_OK;
        case ARCHIVE_ENTRY_ACL_OTHER:
            *permset = static_cast<int>(mode & 7);
            *type = ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
            *tag = ARCHIVE_ENTRY_ACL_OTHER;
            // -1 is neither 0 nor one of the tags above, so later calls fall through to the list
            // part.
            entry->acl_state = -1;
            entry->acl_p = entry->acl_head;
            return ARCHIVE_OK;
        default:
            break;
        }
    }

    while (entry->acl_p != nullptr && (entry->acl_p->type & want_type) == 0) entry->acl_p = entry->acl_p->next;
    if (entry->acl_p == nullptr) {
        // Ends the walk: this call reports ARCHIVE_EOF, and a further one without a reset gets
        // ARCHIVE_WARN.
        entry->acl_state = 0;
        *type = 0;
        *permset = 0;
        *tag = 0;
        return ARCHIVE_EOF;
    }
    entry_acl_item *ap = entry->acl_p;
    *type = ap->type;
    *permset = ap->permset;
    *tag = ap->tag;
    *id = ap->id;
    *name = __archive_aes_get_mbs(&ap->name);
    // Advances before returning, so the next call resumes after this item.
    entry->acl_p = ap->next;
    return ARCHIVE_OK;
}

// ---- ACL text ----

namespace {

// The text grows as it is written; running out of memory here cannot be reported.
class wide_text {
public:
    wide_text() = default;
    // The object owns its buffer; a copy would free it a second time.
    wide_text(const wide_text &) = delete;
    wide_text &operator=(const wide_text &) = delete;
    ~wide_text() { std::free(buf_); }

    void append(const wchar_t *s, std::size_t n) noexcept {
        // The extra one is room for the terminator, which is rewritten after every append so that
        // the buffer is always a complete string.
        reserve(length_ + n + 1);
        std::wmemcpy(buf_ + length_, s, n);
        length_ += n;
        buf_[length_] = L'\0';
    }
    void append(const wchar_t *s) noexcept { append(s, std::wcslen(s)); }
    void append(wchar_t c) noexcept { append(&c, 1); }
    void append_id(int id) noexcept {
        // A negative id, such as the -1 that stands for no id, is written as 0.
        const std::uint64_t value = id < 0 ? 0U : static_cast<unsigned>(id);
        // Twenty places hold the largest 64-bit value in decimal; an int id needs at most ten.
        std::array<unsigned char, 20> text{};
        const std::size_t n = kestrum::count_digits(value, 10);
        (void)kestrum::format_digits(std::span(text).first(n), value, {.base = 10});
        wchar_t digits[20];
        std::copy_n(text.begin(), n, digits);
        append(digits, n);
    }
    // Hands the buffer to the caller, who must release it with free. Reserving one character first
    // means that even an empty text comes back as a real, terminated string.
    wchar_t *release() noexcept {
        reserve(1);
        wchar_t *result = buf_;
        buf_ = nullptr;
        length_ = capacity_ = 0;
        return result;
    }

private:
    void reserve(std::size_t wanted) noexcept {
        if (wanted <= capacity_) return;
        // Starts at 64 characters and at least doubles, so many short appends cause few
        // reallocations. A larger request is met exactly: 200 wanted with 64 held gives 200.
        const std::size_t grown = std::max<std::size_t>(wanted, std::max<std::size_t>(64, capacity_ * 2));
        auto *p = static_cast<wchar_t *>(std::realloc(buf_, grown * sizeof(wchar_t)));
        if (p == nullptr) __archive_errx(1, "No memory to generate the text version of the ACL");
        if (buf_ == nullptr) p[0] = L'\0';
        buf_ = p;
        capacity_ = grown;
    }

    wchar_t *buf_ = nullptr;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
};

// perm may be mode bits in any of the three positions or a 4/2/1 permset.
void append_entry_w(wide_text &out, const wchar_t *prefix, int tag, const wchar_t *name, int perm, int id,
                    bool extra_id) noexcept {
    if (prefix != nullptr) out.append(prefix);
    // Owner and named user share a keyword, as do the two group tags; the middle field tells them
    // apart, being empty for the owning ones.
    switch (tag) {
    case ARCHIVE_ENTRY_ACL_USER_OBJ:
    case ARCHIVE_ENTRY_ACL_USER: out.append(L"user"); break;
    case ARCHIVE_ENTRY_ACL_GROUP_OBJ:
    case ARCHIVE_ENTRY_ACL_GROUP: out.append(L"group"); break;
    case ARCHIVE_ENTRY_ACL_MASK: out.append(L"mask"); break;
    case ARCHIVE_ENTRY_ACL_OTHER: out.append(L"other"); break;
    default: break;
    }
    out.append(L':');
    if (is_named(tag)) {
        if (name != nullptr) out.append(name);
        else out.append_id(id);
    }
    out.append(L':');
    // Each mask has one bit in all three positions, so 0040 from the mode and a plain permset of 4
    // both give "r".
    out.append((perm & 0444) ? L'r' : L'-');
    out.append((perm & 0222) ? L'w' : L'-');
    out.append((perm & 0111) ? L'x' : L'-');
    // The id is added as a fourth field only when a name filled the second; without a name the id
    // is already there.
    if (extra_id && is_named(tag) && name != nullptr && id != -1) {
        out.append(L':');
        out.append_id(id);
    }
}

}  // namespace

// Builds the text afresh on each call and stores it in the entry. Mode 0640 with user bob (id
// 1000, permset 4) and the access and extra-id flags gives
// "user::rw-,group::r--,other::---,user:bob:r--:1000".
const wchar_t *archive_entry_acl_text_w(struct archive_entry *entry, int flags) noexcept {
    free_acl_text(entry);
    int count = 0;
    // The style flags share no bits with the types, so flags can be tested against the item type
    // directly.
    for (const entry_acl_item *ap = entry->acl_head; ap != nullptr; ap = ap->next)
        if ((ap->type & flags) != 0) ++count;
    if (count == 0) return nullptr;

    const bool extra_id = (flags & ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID) != 0;
    wide_text out;
    bool first = true;
    if ((flags & ARCHIVE_ENTRY_ACL_TYPE_ACCESS) != 0) {
        const int mode = static_cast<int>(entry->mode);
        append_entry_w(out, nullptr, ARCHIVE_ENTRY_ACL_USER_OBJ, nullptr, mode & 0700, -1, false);
        out.append(L',');
        append_entry_w(out, nullptr, ARCHIVE_ENTRY_ACL_GROUP_OBJ, nullptr, mode & 0070, -1, false);
        out.append(L',');
        append_entry_w(out, nullptr, ARCHIVE_ENTRY_ACL_OTHER, nullptr, mode & 0007, -1, false);
        first = false;
        for (entry_acl_item *ap = entry->acl_head; ap != nullptr; ap = ap->next) {
            if (ap->type != ARCHIVE_ENTRY_ACL_TYPE_ACCESS) continue;
            out.append(L',');
            append_entry_w(out, nullptr, ap->tag, __archive_aes_get_wcs(&ap->name), ap->permset, ap->id,
                           extra_id);
        }
    }
    if ((flags & ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) != 0) {
        const wchar_t *prefix = (flags & ARCHIVE_ENTRY_ACL_STYLE_MARK_DEFAULT) != 0 ? L"default:" : nullptr;
        for (entry_acl_item *ap = entry->acl_head; ap != nullptr; ap = ap->next) {
            if (ap->type != ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) continue;
            // Default items need a leading comma only after earlier output, which is either the
            // access part or a previous default item.
            if (!first) out.append(L',');
            first = false;
            append_entry_w(out, prefix, ap->tag, __archive_aes_get_wcs(&ap->name), ap->permset, ap->id,
                           extra_id);
        }
    }
    entry->acl_text_w = out.release();
    return entry->acl_text_w;
}

// ---- ACL text parsing ----

namespace {

// A half-open range inside the text being parsed. It is not terminated, so the length must come
// from the two pointers. A default-made field is empty.
struct field_w {
    const wchar_t *start = nullptr;
    const wchar_t *end = nullptr;
    bool empty() const noexcept { return start == end; }
};

bool is_blank_w(wchar_t c) noexcept { return c == L' ' || c == L'\t' || c == L'\n'; }

// Reads one field; ":" separates fields of one entry, "," and newline end the entry.
field_w next_field_w(const wchar_t **wp, wchar_t *sep) noexcept {
    const wchar_t *p = *wp;
    while (is_blank_w(*p)) ++p;
    field_w f;
    f.start = p;
    while (*p != L'\0' && *p != L',' && *p != L':' && *p != L'\n') ++p;
    *sep = *p;
    // Trailing blanks are cut from the field only; p stays on the separator, which has already
    // been reported through sep.
    f.end = p;
    while (f.end > f.start && is_blank_w(f.end[-1])) --f.end;
    // Steps over the separator but never over the terminator, which the parser's loop needs to see
    // to stop.
    if (*p != L'\0') ++p;
    *wp = p;
    return f;
}

// A non-empty run of decimal digits; values past the int range saturate.
bool isint_w(field_w f, int *result) noexcept {
    if (f.empty()) return false;
    long long n = 0;
    for (const wchar_t *p = f.start; p < f.end; ++p) {
        if (*p < L'0' || *p > L'9') return false;
        // Clamping at each digit keeps n small enough that the next multiplication cannot
        // overflow. For "2147483648" the last step gives 2147483648, which is cut to 2147483647.
        // On failure the result is left untouched.
        n = std::min<long long>(n * 10 + (*p - L'0'), INT_MAX);
    }
    *result = static_cast<int>(n);
    return true;
}

// Letters may come in any order or case, and dashes add nothing: "r-x" gives 4 + 1 = 5. Any other
// character fails and leaves permset unwritten.
bool ismode_w(field_w f, int *permset) noexcept {
    if (f.empty()) return false;
    int bits = 0;
    for (const wchar_t *p = f.start; p < f.end; ++p) {
        switch (*p) {
        case L'r': case L'R': bits |= ARCHIVE_ENTRY_ACL_READ; break;
        case L'w': case L'W': bits |= ARCHIVE_ENTRY_ACL_WRITE; break;
        case L'x': case L'X': bits |= ARCHIVE_ENTRY_ACL_EXECUTE; break;
        case L'-': break;
        default: return false;
        }
    }
    *permset = bits;
    return true;
}

// Abbreviations such as "u" and "gr" name the keyword they begin.
bool prefix_w(field_w f, const wchar_t *keyword) noexcept {
    // Without this test an empty field would match every keyword, since comparing zero characters
    // succeeds.
    if (f.empty()) return false;
    const auto length = static_cast<std::size_t>(f.end - f.start);
    if (length > std::wcslen(keyword)) return false;
    return std::wmemcmp(f.start, keyword, length) == 0;
}

}  // namespace

// Splits the text into entries of colon-separated fields and passes each to the add function, so
// owner, group and other entries of an access ACL change the mode. Entries before a bad one have
// already taken effect when ARCHIVE_WARN is returned.
int __archive_entry_acl_parse_w(struct archive_entry *entry, const wchar_t *text, int default_type) noexcept {
    if (text == nullptr) return ARCHIVE_OK;
    while (*text != L'\0') {
        // Declared inside the loop so that fields absent from this entry are empty and not left
        // over from the last one.
        field_w field[4];
        int fields = 0;
        wchar_t sep;
        do {
            const field_w f = next_field_w(&text, &sep);
            // Fields past the fourth are dropped but still counted, as the checks on "other" and
            // "mask" depend on the true number.
            if (fields < 4) field[fields] = f;
            ++fields;
        } while (sep == L':');

        int id = -1;
        // A numeric second field is the id; otherwise a fourth field may supply it. Both
        // "user:1000:rwx" and "user:bob:rwx:1000" give id 1000, while "user:bob:rwx" gives -1.
        if (!isint_w(field[1], &id) && !(fields > 3 && isint_w(field[3], &id))) id = -1;

        int type = default_type;
        if (field[0].end - field[0].start > 7 && std::wmemcmp(field[0].start, L"default", 7) == 0) {
            type = ARCHIVE_ENTRY_ACL_TYPE_DEFAULT;
            field[0].start += 7;
        }

        int permset = 0;
        int tag;
        const wchar_t *name = nullptr;
        std::size_t name_length = 0;
        if (prefix_w(field[0], L"user") || prefix_w(field[0], L"group")) {
            const bool user = prefix_w(field[0], L"user");
            if (!ismode_w(field[2], &permset)) return ARCHIVE_WARN;
            // An id or a name makes it a named entry; with neither, as in "user::rwx", it is the
            // owning one. In "user:1000:rwx" the digits serve as both id and name.
            if (id != -1 || !field[1].empty()) {
                tag = user ? ARCHIVE_ENTRY_ACL_USER : ARCHIVE_ENTRY_ACL_GROUP;
                name = field[1].start;
                name_length = static_cast<std::size_t>(field[1].end - field[1].start);
            } else {
                tag = user ? ARCHIVE_ENTRY_ACL_USER_OBJ : ARCHIVE_ENTRY_ACL_GROUP_OBJ;
            }
        } else if (prefix_w(field[0], L"other") || prefix_w(field[0], L"mask")) {
            tag = prefix_w(field[0], L"other") ? ARCHIVE_ENTRY_ACL_OTHER : ARCHIVE_ENTRY_ACL_MASK;
            // Both the short form "other:r-x" and the long form "other::r-x" are accepted; in the
            // long form the middle field must be empty.
            const bool two_fields = fields == 2 && !field[1].empty() && ismode_w(field[1], &permset);
            const bool three_fields =
                fields == 3 && field[1].empty() && !field[2].empty() && ismode_w(field[2], &permset);
            if (!two_fields && !three_fields) return ARCHIVE_WARN;
        } else {
            return ARCHIVE_WARN;
        }
        archive_entry_acl_add_entry_w_len(entry, type, permset, tag, id, name, name_length);
    }
    return ARCHIVE_OK;
}

// ---- Extended attributes ----

void archive_entry_xattr_clear(struct archive_entry *entry) noexcept {
    while (entry->xattr_head != nullptr) {
        entry_xattr_item *next = entry->xattr_head->next;
        std::free(entry->xattr_head->name);
        std::free(entry->xattr_head->value);
        std::free(entry->xattr_head);
        entry->xattr_head = next;
    }
    entry->xattr_p = nullptr;
}

// Copies the name and value and puts the attribute at the head of the list. Repeated names are not
// merged. A NULL name, or no memory for the item or its name, adds nothing.
void archive_entry_xattr_add_entry(struct archive_entry *entry, const char *name, const void *value,
                                   size_t size) noexcept {
    if (name == nullptr) return;
    auto *xp = static_cast<entry_xattr_item *>(std::calloc(1, sizeof(entry_xattr_item)));
    if (xp == nullptr) return;
    xp->name = strdup(name);
    if (xp->name == nullptr) {
        std::free(xp);
        return;
    }
    if (value != nullptr && size > 0) {
        xp->value = std::malloc(size);
        // If the value cannot be allocated, the attribute is still added, with a NULL value and
        // size 0, so size never claims bytes that are not there.
        if (xp->value != nullptr) {
            std::memcpy(xp->value, value, size);
            xp->size = size;
        }
    }
    xp->next = entry->xattr_head;
    entry->xattr_head = xp;
}

int archive_entry_xattr_count(struct archive_entry *entry) noexcept {
    int count = 0;
    for (const entry_xattr_item *xp = entry->xattr_head; xp != nullptr; xp = xp->next) ++count;
    return count;
}

// Must be called before the first archive_entry_xattr_next, and again to restart the walk.
int archive_entry_xattr_reset(struct archive_entry *entry) noexcept {
    entry->xattr_p = entry->xattr_head;
    return archive_entry_xattr_count(entry);
}

int archive_entry_xattr_next(struct archive_entry *entry, const char **name, const void **value,
                             size_t *size) noexcept {
    if (entry->xattr_p == nullptr) {
        *name = nullptr;
        *value = nullptr;
        *size = 0;
        return ARCHIVE_WARN;
    }
    *name = entry->xattr_p->name;
    *value = entry->xattr_p->value;
    *size = entry->xattr_p->size;
    // The pointers handed out belong to the entry and stay valid until the attributes are cleared;
    // only the walk position moves on.
    entry->xattr_p = entry->xattr_p->next;
    return ARCHIVE_OK;
}
