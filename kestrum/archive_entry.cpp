// The entry record: life cycle, multi-form text, field access and file-flag text.
#include <sys/sysmacros.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "archive_entry.h"
#include "archive_codec.h"
#include "archive_entry_private.h"
#include "archive_private.h"
#include "archive_string.h"
#include "kestrum_support.h"

namespace {

// Callers hand back text they got from the same field (a path edited in place,
// a name re-stored after a look-up), so a source inside the destination buffer
// is copied aside before the destination is rewritten.
bool points_into(const archive_string &as, const void *p) noexcept {
    // With no buffer yet, no pointer can lie inside it, so a first assignment takes the plain copy
    // path.
    if (as.text == nullptr) return false;
    // The addresses are compared as integers because ordering pointers into unrelated objects is
    // unspecified in C++. The range runs to the capacity, not the length, so a pointer to the
    // terminator or to leftover bytes behind it also counts as inside.
    const auto begin = reinterpret_cast<std::uintptr_t>(as.text);
    const auto where = reinterpret_cast<std::uintptr_t>(p);
    return where >= begin && where < begin + as.capacity;
}

// Such a source is the buffer's own text or a tail of it (a name with its leading "./" or "/"
// cut), which moves down in place.
void assign_bytes(archive_string *as, const char *text, std::size_t limit) noexcept {
    if (points_into(*as, text)) {
        // What is left of the buffer from `text` onward bounds the scan, so strnlen cannot run off
        // the allocation even when `limit` is larger. With capacity 32 and a source two bytes in,
        // `room` is 30.
        const std::size_t room = as->capacity - static_cast<std::size_t>(text - as->text);
        const std::size_t length = strnlen(text, limit < room ? limit : room);
        // A length below `room` means a terminator was found or `limit` cut the text, so the moved
        // text and its NUL fit. For "./a/b" with the source at "a/b", three bytes move to the
        // front, the NUL goes to index 3 and the length becomes 3. The ranges may overlap, hence
        // memmove.
        if (length < room) {
            std::memmove(as->text, text, length);
            as->text[length] = '\0';
            as->length = length;
            return;
        }
        kestrum::owned_string aside;  // unterminated to the buffer's end: never from our own calls
        __archive_string_append(&aside, text, length);
        // The destination is emptied after the copy aside is complete, since until then it still
        // holds the source.
        archive_string_truncate(as);
        __archive_string_append(as, archive_string_text(&aside), aside.length);
        return;
    }
    archive_strncpy(as, text, limit);
}

// Room for `length` wide characters and a NUL in the holder's wide buffer, which is kept from
// value to value: an entry reused for file after file converts its names without allocating.
// The old contents are lost when it grows.
wchar_t *reserve_wide(aes *a, std::size_t length) noexcept {
    // The strict comparison reserves the place of the NUL: a capacity of 64 serves lengths up to
    // 63.
    if (length < a->wcs_capacity) return a->wcs;
    // Growth starts at 64 or the present capacity and doubles until it exceeds `length`: 64
    // characters lead to 128, 200 lead to 256.
    std::size_t capacity = a->wcs_capacity < 64 ? 64 : a->wcs_capacity;
    while (capacity <= length) capacity *= 2;
    // The new block is obtained before the old one is released, so a failed allocation leaves the
    // holder's buffer and capacity as they were and the caller sees nullptr.
    auto *grown = static_cast<wchar_t *>(std::malloc(capacity * sizeof(wchar_t)));
    if (grown == nullptr) return nullptr;
    std::free(a->wcs);
    a->wcs = grown;
    a->wcs_capacity = capacity;
    return grown;
}

// The wide form stops being valid; its buffer stays for the next one.
void drop_wide(aes *a) noexcept {
    // Validity is decided by the bit in `forms`. The buffer may be absent here, so the write of
    // the terminator is guarded.
    a->forms &= ~AES_HAS_WCS;
    if (a->wcs != nullptr) a->wcs[0] = L'\0';
}

// Gives the wide buffer back, where drop_wide would keep it. Pointer and capacity are reset
// together: with capacity 0 the next reserve_wide allocates again instead of returning a freed
// pointer, so the holder can still be used afterwards.
void free_wide(aes *a) noexcept {
    std::free(a->wcs);
    a->wcs = nullptr;
    a->wcs_capacity = 0;
    a->forms &= ~AES_HAS_WCS;
}

// Copies `length` wide characters into the holder's wide form; `text` may lie in that form.
void store_wide(aes *a, const wchar_t *text, std::size_t length, const char *out_of_memory) noexcept {
    const bool own = a->wcs != nullptr && text >= a->wcs && text < a->wcs + a->wcs_capacity;
    if (own && length < a->wcs_capacity) {
        // Source and destination share one buffer and may overlap, which wmemcpy does not allow.
        std::wmemmove(a->wcs, text, length);
    } else if (own) {
        // Grown, the buffer would lose the text: it is moved first.
        auto *copy = static_cast<wchar_t *>(std::malloc((length + 1) * sizeof(wchar_t)));
        if (copy == nullptr) __archive_errx(1, out_of_memory);
        std::wmemcpy(copy, text, length);
        std::free(a->wcs);
        a->wcs = copy;
        a->wcs_capacity = length + 1;
    } else {
        wchar_t *w = reserve_wide(a, length);
        if (w == nullptr) __archive_errx(1, out_of_memory);
        std::wmemcpy(w, text, length);
    }
    // The terminator is written here for the branches above in common, because the copies move
    // exactly `length` characters and no NUL.
    a->wcs[length] = L'\0';
    // The other bits are left alone, so a caller that is replacing the value has to reset `forms`
    // itself, as __archive_aes_copy_wcs_len does.
    a->forms |= AES_HAS_WCS;
}

// The wide form of the holder's UTF-8 text, in its own buffer; false when the text is not UTF-8.
bool wide_from_own_utf8(aes *a) noexcept {
    // The byte count is a sufficient bound for the wide length, since a UTF-8 character takes at
    // least one byte: "é" is two bytes but one wide character.
    const auto length = static_cast<std::size_t>(a->utf8.length);
    wchar_t *w = reserve_wide(a, length);
    if (w == nullptr) __archive_errx(1, "Out of memory");
    // A holder that never stored UTF-8 has a null text pointer, which is turned into an empty
    // view.
    const std::string_view text(a->utf8.text != nullptr ? a->utf8.text : "", a->utf8.text != nullptr ? length : 0);
    if (!kestrum::wide_from_utf8({w, length + 1}, text)) {
        // A failed conversion may leave partial output in the buffer, so the wide form is marked
        // invalid and emptied before reporting failure.
        drop_wide(a);
        return false;
    }
    a->forms |= AES_HAS_WCS;
    return true;
}

}  // namespace

// ---- Multi-form text ----

const char *__archive_aes_get_utf8(aes *a) noexcept {
    // A stored form is returned as it is; otherwise the wide form is converted once and kept for
    // later calls. The multibyte form is not consulted, so a holder with that form alone gives
    // nullptr.
    if (a->forms & AES_HAS_UTF8) return archive_string_text(&a->utf8);
    if (a->forms & AES_HAS_WCS) {
        // The converter appends, so remains of an earlier value or of a failed attempt are removed
        // first. The bit is set on success alone, which means a failed conversion is tried again
        // at the next call.
        archive_string_truncate(&a->utf8);
        if (__archive_strappend_w_utf8(&a->utf8, a->wcs) != nullptr) {
            a->forms |= AES_HAS_UTF8;
            return archive_string_text(&a->utf8);
        }
    }
    return nullptr;
}

// Prefers the stored multibyte text, then a conversion from the wide form, then UTF-8. The result
// points into the holder, so it lasts only until that text is changed or freed, and a caller
// cannot tell from it which encoding it received. An unset holder gives nullptr.
const char *__archive_aes_get_mbs(aes *a) noexcept {
    if (a->forms & AES_HAS_MBS) return archive_string_text(&a->mbs);
    if (a->forms & AES_HAS_WCS) {
        archive_string_truncate(&a->mbs);
        if (__archive_strappend_w_mbs(&a->mbs, a->wcs) != nullptr) {
            a->forms |= AES_HAS_MBS;
            return archive_string_text(&a->mbs);
        }
    }
    // Text the locale cannot express is still better handed out as UTF-8 than lost.
    return __archive_aes_get_utf8(a);
}

// Looks for the wide form first, then converts the multibyte text by the current locale, and falls
// back to UTF-8 when that fails or is missing. Empty multibyte text is not converted, so without
// another form it yields nullptr rather than an empty string.
const wchar_t *__archive_aes_get_wcs(aes *a) noexcept {
    if (a->forms & AES_HAS_WCS) return a->wcs;
    if ((a->forms & AES_HAS_MBS) && a->mbs.length > 0) {
        // In bytes, the multibyte length is at least the number of wide characters it can produce,
        // so it serves both as the buffer size and as the limit for mbstowcs.
        const std::size_t limit = a->mbs.length;
        wchar_t *w = reserve_wide(a, limit);
        if (w == nullptr) __archive_errx(1, "No memory for aes_get_wcs()");
        const std::size_t made = std::mbstowcs(w, a->mbs.text, limit);
        if (made != static_cast<std::size_t>(-1) && made != 0) {
            // mbstowcs writes no terminator when it fills its limit. For "abc" the limit is 3,
            // three characters are written and the NUL has to be put at index 3, for which
            // reserve_wide left room.
            w[made] = L'\0';
            a->forms |= AES_HAS_WCS;
            return a->wcs;
        }
        // An invalid sequence can stop mbstowcs after it has written some characters. They are cut
        // off before the UTF-8 fallback is tried.
        w[0] = L'\0';
    }
    if (a->forms & AES_HAS_UTF8) return wide_from_own_utf8(a) ? a->wcs : nullptr;
    return nullptr;
}

// Replaces the value by multibyte text and invalidates the other forms. `length` is an upper
// bound, since the copy also ends at a NUL. A null `text` unsets the value: the byte buffers keep
// their contents, but the getters go by `forms` and no longer hand them out.
void __archive_aes_copy_mbs_len(aes *a, const char *text, std::size_t length) noexcept {
    if (text == nullptr) {
        a->forms = 0;
        drop_wide(a);
        return;
    }
    a->forms = AES_HAS_MBS;
    // The text is copied before the UTF-8 buffer is emptied, because __archive_aes_get_mbs may
    // have handed out that very buffer and the caller may be passing it back.
    assign_bytes(&a->mbs, text, length);
    archive_string_truncate(&a->utf8);
    drop_wide(a);
}

// The null test comes before strlen, which must not be given a null pointer; the null then reaches
// the callee as a request to unset.
void __archive_aes_copy_mbs(aes *a, const char *text) noexcept {
    __archive_aes_copy_mbs_len(a, text, text == nullptr ? 0 : std::strlen(text));
}

// Replaces the value by wide text. Unlike the multibyte setter it takes exactly `length`
// characters and does not look for a terminator, so the source must really have that many. Null
// unsets the value.
void __archive_aes_copy_wcs_len(aes *a, const wchar_t *text, std::size_t length) noexcept {
    if (text == nullptr) {
        a->forms = 0;
        drop_wide(a);
        return;
    }
    store_wide(a, text, length, "No memory for aes_copy_wcs()");
    // store_wide has only added its bit, so the assignment removes those of the previous value's
    // other forms, whose buffers are then emptied.
    a->forms = AES_HAS_WCS;
    archive_string_truncate(&a->mbs);
    archive_string_truncate(&a->utf8);
}

void __archive_aes_copy_wcs(aes *a, const wchar_t *text) noexcept {
    __archive_aes_copy_wcs_len(a, text, text == nullptr ? 0 : std::wcslen(text));
}

// Stores UTF-8 and derives the wide and multibyte forms at once. Returns 1 when both conversions
// succeed or when null unsets the value, and 0 when the text is not valid UTF-8 or the locale
// cannot express it. A 0 does not mean the text was refused: the UTF-8 bytes are stored and
// readable either way.
int __archive_aes_update_utf8(aes *a, const char *text) noexcept {
    if (text == nullptr) {
        a->forms = 0;
        drop_wide(a);
        return 1;
    }
    // Copied before the multibyte buffer is emptied, as `text` may have come from there.
    assign_bytes(&a->utf8, text, std::strlen(text));
    archive_string_truncate(&a->mbs);
    drop_wide(a);
    a->forms = AES_HAS_UTF8;

    // The wide form is the bridge between UTF-8 and the locale's encoding, so without it the
    // multibyte form cannot be made.
    if (!wide_from_own_utf8(a)) return 0;

    // When this step fails the UTF-8 and wide forms stay valid, and the clear multibyte bit keeps
    // any partial output from being used.
    if (__archive_strappend_w_mbs(&a->mbs, a->wcs) == nullptr) return 0;
    a->forms |= AES_HAS_MBS;
    return 1;
}

// Duplicates the value into the destination's own buffers. Copying onto itself has to return
// early, because drop_wide would otherwise wipe the source's wide text before it is read.
void __archive_aes_copy(aes *dest, const aes *src) noexcept {
    if (dest == src) return;
    __archive_string_copy(&dest->mbs, &src->mbs);
    __archive_string_copy(&dest->utf8, &src->utf8);
    drop_wide(dest);
    // The wide form carries no stored length, so it is measured up to its first NUL; characters
    // behind an embedded NUL are not copied.
    if (src->forms & AES_HAS_WCS) store_wide(dest, src->wcs, std::wcslen(src->wcs), "No memory for aes_copy()");
    dest->forms = src->forms;
}

// Releases the three buffers and leaves the holder unset. This is for the end of an entry's life;
// between values empty_aes keeps the buffers instead.
void __archive_aes_clean(aes *a) noexcept {
    free_wide(a);
    __archive_string_free(&a->mbs);
    __archive_string_free(&a->utf8);
    a->forms = 0;
}

// ---- File-flag text ----

namespace {

// The platform names no file flags: only the terminating row.
constexpr fflag_row fflag_table[] = {
    {nullptr, nullptr, 0, 0},
};

// The view leaves out the terminating row, whose names are null and would be dereferenced by the
// loops. One row minus one gives an empty view here, so parsing recognises no word and formatting
// produces no text.
std::span<const fflag_row> platform_flags() noexcept {
    return std::span<const fflag_row>(fflag_table, std::size(fflag_table) - 1);
}

template <class Char>
bool is_flag_separator(Char c) noexcept {
    return c == Char('\t') || c == Char(' ') || c == Char(',');
}

// Tests whether the `length` characters of `word` are the beginning of `name`; the name may go on
// after them. `word` need not be terminated, as it usually points into a longer list.
template <class Char>
bool name_begins_with(const Char *name, const Char *word, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; ++i)
        if (name[i] != word[i]) return false;  // also stops at the end of a shorter name
    return true;
}

// Splits the text at tabs, spaces and commas and collects the bits of the words it knows. Unknown
// words do not stop the parse: the later ones still count, and the first unknown one is returned
// as a pointer into `text`, or nullptr if there is none. Null output pointers are skipped.
template <class Char>
const Char *text_to_fflags(std::span<const fflag_row> table, const Char *text, unsigned long *setp,
                           unsigned long *clearp) noexcept {
    unsigned long set = 0, clear = 0;
    const Char *failed = nullptr;
    const Char *start = text;
    while (is_flag_separator(*start)) ++start;
    while (*start != Char('\0')) {
        const Char *end = start;
        while (*end != Char('\0') && !is_flag_separator(*end)) ++end;
        const auto length = static_cast<std::size_t>(end - start);
        bool known = false;
        for (const fflag_row &row : table) {
            const Char *name;
            // The character size picks the table column, so a row needs both its narrow and its
            // wide name. The branch must be resolved at compile time, as the two columns have
            // different pointer types.
            if constexpr (sizeof(Char) == 1) name = row.name;
            else name = row.wname;
            // Rows hold the name with its "no" prefix, while their bits describe the flag without
            // it. For a row "nofoo" with set 4 and clear 0, the word "nofoo" adds 4 to `clear`,
            // and "foo", matched two characters in, adds 4 to `set`. The first matching row in
            // table order wins.
            if (name_begins_with(name, start, length)) {
                // The word names the "no" form: it reverses the flag.
                clear |= row.set;
                set |= row.clear;
                known = true;
                break;
            }
            if (name_begins_with(name + 2, start, length)) {
                set |= row.set;
                clear |= row.clear;
                known = true;
                break;
            }
        }
        // Words after the first unknown one do not replace it. The returned pointer is not cut at
        // the end of the word, so it runs on through the rest of the text.
        if (!known && failed == nullptr) failed = start;
        start = end;
        while (is_flag_separator(*start)) ++start;
    }
    if (setp != nullptr) *setp = set;
    if (clearp != nullptr) *clearp = clear;
    return failed;
}

}  // namespace

// Writes the names of the given bits, separated by commas, into `out`, whose old contents are
// dropped. A first pass finds the space, a second writes. Returns false with no text when no row
// covers a bit or memory runs out; bits without a row are otherwise left out silently.
bool __archive_fflags_to_text(std::span<const fflag_row> table, unsigned long set, unsigned long clear,
                              archive_string *out) noexcept {
    archive_string_truncate(out);
    std::size_t needed = 0;
    unsigned long bits = set | clear;
    for (const fflag_row &row : table) {
        if ((bits & (row.set | row.clear)) != 0) {
            // This is an upper bound: the full name with its prefix, plus one for a comma. For
            // rows "nofoo" (set 1) and "nobar" (set 2) with set 1 and clear 2, it counts 12 and
            // the text "foo,nobar" uses 9.
            needed += std::strlen(row.name) + 1;
            // Bits already accounted for are removed, so a further row for the same flag, such as
            // an alias, is not counted again. The second pass does the same, which makes the first
            // row's name the one written.
            bits &= ~(row.set | row.clear);
        }
    }
    if (needed == 0) return false;
    if (__archive_string_ensure(out, needed + 1) == nullptr) return false;

    bool first = true;
    for (const fflag_row &row : table) {
        const char *word;
        // Two characters are skipped to get the plain name when the flag is in the state the row
        // describes; the reversed state keeps the "no" prefix.
        if ((set & row.set) != 0 || (clear & row.clear) != 0) word = row.name + 2;
        else if ((set & row.clear) != 0 || (clear & row.set) != 0) word = row.name;
        else continue;
        set &= ~(row.set | row.clear);
        clear &= ~(row.set | row.clear);
        if (!first) __archive_strappend_char(out, ',');
        archive_string_append_text(out, word);
        first = false;
    }
    return out->length > 0;
}

const char *__archive_strtofflags(std::span<const fflag_row> table, const char *text, unsigned long *set,
                                  unsigned long *clear) noexcept {
    return text_to_fflags(table, text, set, clear);
}

const wchar_t *__archive_wcstofflags(std::span<const fflag_row> table, const wchar_t *text,
                                     unsigned long *set, unsigned long *clear) noexcept {
    return text_to_fflags(table, text, set, clear);
}

// ---- Life cycle ----

struct archive_entry *archive_entry_new(void) noexcept {
    // Zeroed memory is a valid empty entry: no forms, no buffers, no marks and an invalid stat
    // cache. The caller owns the result and releases it with archive_entry_free; a failed
    // allocation gives nullptr.
    return static_cast<archive_entry *>(std::calloc(1, sizeof(archive_entry)));
}

namespace {

// Unset, the text keeps its buffers for the next value.
void empty_aes(aes *a) noexcept {
    drop_wide(a);
    for (archive_string *form : {&a->mbs, &a->utf8}) {
        form->length = 0;
        if (form->text != nullptr) form->text[0] = '\0';
    }
    a->forms = 0;
}

}  // namespace

// A cleared entry keeps its text buffers and status record, so that one entry reused for file
// after file allocates nothing once its buffers have grown to the names it meets.
struct archive_entry *archive_entry_clear(struct archive_entry *entry) noexcept {
    if (entry == nullptr) return nullptr;
    // This list must name every text holder of the entry. One left out would have its buffers lost
    // in the memset below. archive_entry_free and __archive_entry_copy carry lists of their own
    // that have to be kept in step.
    aes *texts[] = {&entry->fflags_text, &entry->gname,      &entry->hardlink, &entry->pathname,
                    &entry->sourcepath,  &entry->symlink,    &entry->uname};
    aes kept[std::size(texts)];
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        empty_aes(texts[i]);
        // The holders are set aside because the memset wipes their pointers; they are put back
        // afterwards, already unset.
        kept[i] = *texts[i];
    }
    // The lists are released while their heads are still there, since the memset zeroes those too.
    archive_entry_acl_clear(entry);
    archive_entry_xattr_clear(entry);
    struct stat *stat_cache = entry->stat_cache;
    std::memset(static_cast<void *>(entry), 0, sizeof(*entry));
    for (std::size_t i = 0; i < std::size(texts); ++i) *texts[i] = kept[i];
    entry->stat_cache = stat_cache;  // stat_valid is 0: rebuilt when asked for
    return entry;
}

// Releases what the entry owns before the entry itself; null is accepted. Pointers obtained from
// its text getters die with it.
void archive_entry_free(struct archive_entry *entry) noexcept {
    if (entry == nullptr) return;
    for (aes *text : {&entry->fflags_text, &entry->gname, &entry->hardlink, &entry->pathname,
                      &entry->sourcepath, &entry->symlink, &entry->uname})
        __archive_aes_clean(text);
    archive_entry_acl_clear(entry);
    archive_entry_xattr_clear(entry);
    std::free(entry->stat_cache);
    std::free(entry);
}

// Returns a new entry that the caller must free, or nullptr when it cannot be allocated. `entry`
// is read without a null test, so it must be a real entry.
struct archive_entry *archive_entry_clone(struct archive_entry *entry) noexcept {
    archive_entry *copy = archive_entry_new();
    if (copy == nullptr) return nullptr;
    return __archive_entry_copy(copy, entry);
}

// Makes `copy` equal to `entry`, reusing the buffers `copy` already has. The early return matters,
// because clearing comes first and would destroy the source. The stat cache is not copied: `copy`
// keeps its own record, marked invalid by the clear. A new field in the entry must be added here
// or it stays zero in copies.
struct archive_entry *__archive_entry_copy(struct archive_entry *copy, struct archive_entry *entry) noexcept {
    if (copy == entry) return copy;
    archive_entry_clear(copy);

    copy->atime = entry->atime;
    copy->atime_nsec = entry->atime_nsec;
    copy->ctime = entry->ctime;
    copy->ctime_nsec = entry->ctime_nsec;
    copy->mtime = entry->mtime;
    copy->mtime_nsec = entry->mtime_nsec;
    copy->birthtime = entry->birthtime;
    copy->birthtime_nsec = entry->birthtime_nsec;
    copy->gid = entry->gid;
    copy->ino = entry->ino;
    copy->mode = entry->mode;
    copy->nlink = entry->nlink;
    copy->size = entry->size;
    copy->uid = entry->uid;
    // Both device forms travel with their split flag, so the copy goes on reading whichever form
    // the source used.
    copy->dev_split = entry->dev_split;
    copy->dev = entry->dev;
    copy->devmajor = entry->devmajor;
    copy->devminor = entry->devminor;
    copy->rdev_split = entry->rdev_split;
    copy->rdev = entry->rdev;
    copy->rdevmajor = entry->rdevmajor;
    copy->rdevminor = entry->rdevminor;

    copy->fflags_set = entry->fflags_set;
    copy->fflags_clear = entry->fflags_clear;
    __archive_aes_copy(&copy->fflags_text, &entry->fflags_text);
    __archive_aes_copy(&copy->gname, &entry->gname);
    __archive_aes_copy(&copy->hardlink, &entry->hardlink);
    __archive_aes_copy(&copy->pathname, &entry->pathname);
    __archive_aes_copy(&copy->sourcepath, &entry->sourcepath);
    __archive_aes_copy(&copy->symlink, &entry->symlink);
    // The marks are copied as a whole. The text copies work on the holders alone and do not touch
    // them.
    copy->set_marks = entry->set_marks;
    __archive_aes_copy(&copy->uname, &entry->uname);

    // The items are added anew instead of taking over the source's list head, as both entries
    // release their lists separately. The clear above made the lists empty, so nothing is added
    // twice.
    for (entry_acl_item *item = entry->acl_head; item != nullptr; item = item->next) {
        __archive_entry_acl_new_entry(copy, item->type, item->permset, item->tag, item->id, &item->name);
    }
    for (const entry_xattr_item *x = entry->xattr_head; x != nullptr; x = x->next)
        archive_entry_xattr_add_entry(copy, x->name, x->value, x->size);
    return copy;
}

// ---- Times ----

time_t archive_entry_atime(struct archive_entry *e) noexcept { return static_cast<time_t>(e->atime); }
long archive_entry_atime_nsec(struct archive_entry *e) noexcept { return e->atime_nsec; }
// Yields the masked bit, so test the result for nonzero rather than comparing it with 1. The same
// holds for the other `_is_set` getters.
int archive_entry_atime_is_set(struct archive_entry *e) noexcept { return e->set_marks & AE_HAS_ATIME; }
time_t archive_entry_birthtime(struct archive_entry *e) noexcept { return static_cast<time_t>(e->birthtime); }
long archive_entry_birthtime_nsec(struct archive_entry *e) noexcept { return e->birthtime_nsec; }
int archive_entry_birthtime_is_set(struct archive_entry *e) noexcept { return e->set_marks & AE_HAS_BIRTHTIME; }
time_t archive_entry_ctime(struct archive_entry *e) noexcept { return static_cast<time_t>(e->ctime); }
long archive_entry_ctime_nsec(struct archive_entry *e) noexcept { return e->ctime_nsec; }
int archive_entry_ctime_is_set(struct archive_entry *e) noexcept { return e->set_marks & AE_HAS_CTIME; }
time_t archive_entry_mtime(struct archive_entry *e) noexcept { return static_cast<time_t>(e->mtime); }
long archive_entry_mtime_nsec(struct archive_entry *e) noexcept { return e->mtime_nsec; }
int archive_entry_mtime_is_set(struct archive_entry *e) noexcept { return e->set_marks & AE_HAS_MTIME; }

namespace {
// Every time field is seconds, nanoseconds and a mark; setting stores both and marks it,
// unsetting stores zeros and clears the mark.
using seconds_field = decltype(archive_entry::mtime) archive_entry::*;
using nsec_field = decltype(archive_entry::mtime_nsec) archive_entry::*;
// Member pointers let one function serve the four times. Dropping `stat_valid` forces the cached
// stat record to be rebuilt, which any setter of a field shown there must do. Nanoseconds are
// narrowed to 32 bits and not carried into the seconds, so callers pass a normalised value.
void set_time(archive_entry *e, int mark, seconds_field sec, nsec_field nsec, time_t seconds,
              long nanoseconds) noexcept {
    e->stat_valid = 0;
    e->set_marks |= mark;
    e->*sec = seconds;
    e->*nsec = static_cast<std::int32_t>(nanoseconds);
}
void unset_time(archive_entry *e, int mark, seconds_field sec, nsec_field nsec) noexcept {
    set_time(e, mark, sec, nsec, 0, 0);
    // Comes after set_time, which has just switched the mark on.
    e->set_marks &= ~mark;
}
}  // namespace

void archive_entry_set_atime(struct archive_entry *e, time_t seconds, long nanoseconds) noexcept {
    set_time(e, AE_HAS_ATIME, &archive_entry::atime, &archive_entry::atime_nsec, seconds, nanoseconds);
}
void archive_entry_unset_atime(struct archive_entry *e) noexcept {
    unset_time(e, AE_HAS_ATIME, &archive_entry::atime, &archive_entry::atime_nsec);
}
void archive_entry_set_birthtime(struct archive_entry *e, time_t seconds, long nanoseconds) noexcept {
    set_time(e, AE_HAS_BIRTHTIME, &archive_entry::birthtime, &archive_entry::birthtime_nsec, seconds, nanoseconds);
}
void archive_entry_unset_birthtime(struct archive_entry *e) noexcept {
    unset_time(e, AE_HAS_BIRTHTIME, &archive_entry::birthtime, &archive_entry::birthtime_nsec);
}
void archive_entry_set_ctime(struct archive_entry *e, time_t seconds, long nanoseconds) noexcept {
    set_time(e, AE_HAS_CTIME, &archive_entry::ctime, &archive_entry::ctime_nsec, seconds, nanoseconds);
}
void archive_entry_unset_ctime(struct archive_entry *e) noexcept {
    unset_time(e, AE_HAS_CTIME, &archive_entry::ctime, &archive_entry::ctime_nsec);
}
void archive_entry_set_mtime(struct archive_entry *e, time_t seconds, long nanoseconds) noexcept {
    set_time(e, AE_HAS_MTIME, &archive_entry::mtime, &archive_entry::mtime_nsec, seconds, nanoseconds);
}
void archive_entry_unset_mtime(struct archive_entry *e) noexcept {
    unset_time(e, AE_HAS_MTIME, &archive_entry::mtime, &archive_entry::mtime_nsec);
}

// ---- Devices: converted between whole and split only when the other form is asked for ----

dev_t archive_entry_dev(struct archive_entry *e) noexcept {
    // `dev_split` tells which form was set last. Split numbers are joined here, and the result is
    // not stored.
    if (e->dev_split)
        return makedev(static_cast<unsigned int>(e->devmajor), static_cast<unsigned int>(e->devminor));
    return static_cast<dev_t>(e->dev);
}
dev_t archive_entry_devmajor(struct archive_entry *e) noexcept {
    return e->dev_split ? static_cast<dev_t>(e->devmajor) : major(static_cast<dev_t>(e->dev));
}
dev_t archive_entry_devminor(struct archive_entry *e) noexcept {
    return e->dev_split ? static_cast<dev_t>(e->devminor) : minor(static_cast<dev_t>(e->dev));
}
dev_t archive_entry_rdev(struct archive_entry *e) noexcept {
    if (e->rdev_split)
        return makedev(static_cast<unsigned int>(e->rdevmajor), static_cast<unsigned int>(e->rdevminor));
    return static_cast<dev_t>(e->rdev);
}
dev_t archive_entry_rdevmajor(struct archive_entry *e) noexcept {
    return e->rdev_split ? static_cast<dev_t>(e->rdevmajor) : major(static_cast<dev_t>(e->rdev));
}
dev_t archive_entry_rdevminor(struct archive_entry *e) noexcept {
    return e->rdev_split ? static_cast<dev_t>(e->rdevminor) : minor(static_cast<dev_t>(e->rdev));
}

// Storing a whole number makes the split parts irrelevant, though they keep their old values until
// one of them is set again.
void archive_entry_set_dev(struct archive_entry *e, dev_t d) noexcept {
    e->stat_valid = 0;
    e->dev_split = 0;
    e->dev = d;
}
// Switches to the split form without deriving the minor from a whole number set before; it stays
// what `devminor` last held. In a fresh entry, setting the whole device 8:1 and then major 9 reads
// back as 9:0, so major and minor are to be set together.
void archive_entry_set_devmajor(struct archive_entry *e, dev_t m) noexcept {
    e->stat_valid = 0;
    e->dev_split = 1;
    e->devmajor = m;
}
void archive_entry_set_devminor(struct archive_entry *e, dev_t m) noexcept {
    e->stat_valid = 0;
    e->dev_split = 1;
    e->devminor = m;
}
// The rdev fields follow the same rules as dev, with a split flag of their own, so one may be
// whole while the other is split.
void archive_entry_set_rdev(struct archive_entry *e, dev_t d) noexcept {
    e->stat_valid = 0;
    e->rdev_split = 0;
    e->rdev = d;
}
void archive_entry_set_rdevmajor(struct archive_entry *e, dev_t m) noexcept {
    e->stat_valid = 0;
    e->rdev_split = 1;
    e->rdevmajor = m;
}
void archive_entry_set_rdevminor(struct archive_entry *e, dev_t m) noexcept {
    e->stat_valid = 0;
    e->rdev_split = 1;
    e->rdevminor = m;
}

// ---- Mode ----

mode_t archive_entry_filetype(struct archive_entry *e) noexcept { return AE_IFMT & e->mode; }
mode_t archive_entry_mode(struct archive_entry *e) noexcept { return e->mode; }

// Replaces the type bits and keeps the permissions; stray bits of `type` outside the mask are
// ignored. A mode of 0100644 given type 0040000 becomes 0040644.
void archive_entry_set_filetype(struct archive_entry *e, unsigned int type) noexcept {
    e->stat_valid = 0;
    e->mode = (e->mode & ~static_cast<std::uint32_t>(AE_IFMT)) | (type & AE_IFMT);
}
void archive_entry_set_mode(struct archive_entry *e, mode_t m) noexcept {
    e->stat_valid = 0;
    e->mode = m;
}
// The counterpart of archive_entry_set_filetype: the type bits stay and everything outside the
// mask is replaced, including set-user-ID, set-group-ID and sticky. Type bits in `p` are ignored.
void archive_entry_set_perm(struct archive_entry *e, mode_t p) noexcept {
    e->stat_valid = 0;
    e->mode = (e->mode & AE_IFMT) | (p & ~static_cast<std::uint32_t>(AE_IFMT));
}

// ---- Other numbers ----

gid_t archive_entry_gid(struct archive_entry *e) noexcept { return e->gid; }
uid_t archive_entry_uid(struct archive_entry *e) noexcept { return e->uid; }
int64_t archive_entry_ino(struct archive_entry *e) noexcept { return e->ino; }
int64_t archive_entry_ino64(struct archive_entry *e) noexcept { return e->ino; }
unsigned int archive_entry_nlink(struct archive_entry *e) noexcept { return e->nlink; }
int64_t archive_entry_size(struct archive_entry *e) noexcept { return static_cast<std::int64_t>(e->size); }
// An unset size also reads as 0, so this mark is what tells an empty file from one whose size is
// unknown.
int archive_entry_size_is_set(struct archive_entry *e) noexcept { return e->set_marks & AE_HAS_SIZE; }

void archive_entry_set_gid(struct archive_entry *e, gid_t g) noexcept {
    e->stat_valid = 0;
    e->gid = g;
}
void archive_entry_set_uid(struct archive_entry *e, uid_t u) noexcept {
    e->stat_valid = 0;
    e->uid = u;
}
void archive_entry_set_ino(struct archive_entry *e, int64_t ino) noexcept {
    e->stat_valid = 0;
    e->ino = ino;
}
void archive_entry_set_ino64(struct archive_entry *e, int64_t ino) noexcept { archive_entry_set_ino(e, ino); }
void archive_entry_set_nlink(struct archive_entry *e, unsigned int n) noexcept {
    e->stat_valid = 0;
    e->nlink = n;
}
void archive_entry_set_size(struct archive_entry *e, int64_t s) noexcept {
    e->stat_valid = 0;
    e->size = static_cast<std::uint64_t>(s);
    e->set_marks |= AE_HAS_SIZE;
}
void archive_entry_unset_size(struct archive_entry *e) noexcept {
    archive_entry_set_size(e, 0);
    // archive_entry_set_size has just set the mark, so it is cleared last.
    e->set_marks &= ~AE_HAS_SIZE;
}

// ---- File flags ----

void archive_entry_fflags(struct archive_entry *e, unsigned long *set, unsigned long *clear) noexcept {
    *set = static_cast<unsigned long>(e->fflags_set);
    *clear = static_cast<unsigned long>(e->fflags_clear);
}

// Any stored text is dropped so that it cannot contradict the new masks; archive_entry_fflags_text
// then works from the masks.
void archive_entry_set_fflags(struct archive_entry *e, unsigned long set, unsigned long clear) noexcept {
    __archive_aes_copy_mbs(&e->fflags_text, nullptr);
    e->fflags_set = set;
    e->fflags_clear = clear;
}

// Stored text wins and comes back as it was given, including words the table does not know.
// Otherwise text is built from the masks and kept in the holder for the next call. With this
// platform's empty table nothing can be built, so masks alone give nullptr.
const char *archive_entry_fflags_text(struct archive_entry *e) noexcept {
    if (const char *stored = __archive_aes_get_mbs(&e->fflags_text); stored != nullptr) return stored;
    if (e->fflags_set == 0 && e->fflags_clear == 0) return nullptr;
    kestrum::owned_string built;
    if (!__archive_fflags_to_text(platform_flags(), static_cast<unsigned long>(e->fflags_set),
                                  static_cast<unsigned long>(e->fflags_clear), &built))
        return nullptr;
    // The text is copied into the holder because `built` is local and ends with this function.
    __archive_aes_copy_mbs(&e->fflags_text, built.text);
    return __archive_aes_get_mbs(&e->fflags_text);
}

// Keeps the text as given and sets both masks from the words recognised in it, replacing their
// former values. Returns the first unknown word, pointing into the caller's `text`, or nullptr.
// With the empty platform table the first word of any list is reported and both masks become 0.
// Null clears text and masks.
const char *archive_entry_copy_fflags_text(struct archive_entry *e, const char *text) noexcept {
    __archive_aes_copy_mbs(&e->fflags_text, text);
    if (text == nullptr) {
        e->fflags_set = e->fflags_clear = 0;
        return nullptr;
    }
    unsigned long set = 0, clear = 0;
    const char *unknown = __archive_strtofflags(platform_flags(), text, &set, &clear);
    e->fflags_set = set;
    e->fflags_clear = clear;
    return unknown;
}

// Wide counterpart of archive_entry_copy_fflags_text, with the same results for unknown words and
// null.
const wchar_t *archive_entry_copy_fflags_text_w(struct archive_entry *e, const wchar_t *text) noexcept {
    __archive_aes_copy_wcs(&e->fflags_text, text);
    if (text == nullptr) {
        e->fflags_set = e->fflags_clear = 0;
        return nullptr;
    }
    unsigned long set = 0, clear = 0;
    const wchar_t *unknown = __archive_wcstofflags(platform_flags(), text, &set, &clear);
    e->fflags_set = set;
    e->fflags_clear = clear;
    return unknown;
}

// ---- Names ----

const char *archive_entry_gname(struct archive_entry *e) noexcept { return __archive_aes_get_mbs(&e->gname); }
// The name getters may convert and store a form in the holder, so even a read can modify the
// entry; threads sharing one entry need their own locking. nullptr means unset or not convertible.
const wchar_t *archive_entry_gname_w(struct archive_entry *e) noexcept { return __archive_aes_get_wcs(&e->gname); }
const char *archive_entry_pathname(struct archive_entry *e) noexcept { return __archive_aes_get_mbs(&e->pathname); }
const wchar_t *archive_entry_pathname_w(struct archive_entry *e) noexcept {
    return __archive_aes_get_wcs(&e->pathname);
}
const char *archive_entry_sourcepath(struct archive_entry *e) noexcept {
    return __archive_aes_get_mbs(&e->sourcepath);
}
const char *archive_entry_uname(struct archive_entry *e) noexcept { return __archive_aes_get_mbs(&e->uname); }
const wchar_t *archive_entry_uname_w(struct archive_entry *e) noexcept { return __archive_aes_get_wcs(&e->uname); }

const char *archive_entry_hardlink(struct archive_entry *e) noexcept {
    // The mark decides whether the entry has a hard link at all; text in the holder without the
    // mark is not reported.
    return (e->set_marks & AE_HAS_HARDLINK) ? __archive_aes_get_mbs(&e->hardlink) : nullptr;
}
const wchar_t *archive_entry_hardlink_w(struct archive_entry *e) noexcept {
    return (e->set_marks & AE_HAS_HARDLINK) ? __archive_aes_get_wcs(&e->hardlink) : nullptr;
}
const char *archive_entry_symlink(struct archive_entry *e) noexcept {
    return (e->set_marks & AE_HAS_SYMLINK) ? __archive_aes_get_mbs(&e->symlink) : nullptr;
}
const wchar_t *archive_entry_symlink_w(struct archive_entry *e) noexcept {
    return (e->set_marks & AE_HAS_SYMLINK) ? __archive_aes_get_wcs(&e->symlink) : nullptr;
}

// The `set` and `copy` variants do the same thing: the text is copied into the entry and the
// caller keeps its own.
void archive_entry_set_gname(struct archive_entry *e, const char *t) noexcept { __archive_aes_copy_mbs(&e->gname, t); }
void archive_entry_copy_gname(struct archive_entry *e, const char *t) noexcept { __archive_aes_copy_mbs(&e->gname, t); }
void archive_entry_copy_gname_w(struct archive_entry *e, const wchar_t *t) noexcept {
    __archive_aes_copy_wcs(&e->gname, t);
}
// Passes on the result of __archive_aes_update_utf8, so 0 still leaves the name stored as UTF-8.
int archive_entry_update_gname_utf8(struct archive_entry *e, const char *t) noexcept {
    return __archive_aes_update_utf8(&e->gname, t);
}

void archive_entry_set_uname(struct archive_entry *e, const char *t) noexcept { __archive_aes_copy_mbs(&e->uname, t); }
void archive_entry_copy_uname(struct archive_entry *e, const char *t) noexcept { __archive_aes_copy_mbs(&e->uname, t); }
void archive_entry_copy_uname_w(struct archive_entry *e, const wchar_t *t) noexcept {
    __archive_aes_copy_wcs(&e->uname, t);
}
int archive_entry_update_uname_utf8(struct archive_entry *e, const char *t) noexcept {
    return __archive_aes_update_utf8(&e->uname, t);
}

void archive_entry_set_pathname(struct archive_entry *e, const char *t) noexcept {
    __archive_aes_copy_mbs(&e->pathname, t);
}
void archive_entry_copy_pathname(struct archive_entry *e, const char *t) noexcept {
    __archive_aes_copy_mbs(&e->pathname, t);
}
void archive_entry_copy_pathname_w(struct archive_entry *e, const wchar_t *t) noexcept {
    __archive_aes_copy_wcs(&e->pathname, t);
}
int archive_entry_update_pathname_utf8(struct archive_entry *e, const char *t) noexcept {
    return __archive_aes_update_utf8(&e->pathname, t);
}

void archive_entry_copy_sourcepath(struct archive_entry *e, const char *t) noexcept {
    __archive_aes_copy_mbs(&e->sourcepath, t);
}

namespace {
// Touches the given mark alone. Setting a hard link therefore does not withdraw a symlink set
// earlier, nor the other way round; the caller unsets the other with null.
void set_mark(archive_entry *e, int mark, bool on) noexcept {
    if (on) e->set_marks |= mark;
    else e->set_marks &= ~mark;
}
}  // namespace

void archive_entry_set_hardlink(struct archive_entry *e, const char *t) noexcept {
    __archive_aes_copy_mbs(&e->hardlink, t);
    // The mark follows the pointer, not the contents: an empty string still counts as a link,
    // while null removes it.
    set_mark(e, AE_HAS_HARDLINK, t != nullptr);
}
void archive_entry_copy_hardlink(struct archive_entry *e, const char *t) noexcept {
    archive_entry_set_hardlink(e, t);
}
void archive_entry_copy_hardlink_w(struct archive_entry *e, const wchar_t *t) noexcept {
    __archive_aes_copy_wcs(&e->hardlink, t);
    set_mark(e, AE_HAS_HARDLINK, t != nullptr);
}
int archive_entry_update_hardlink_utf8(struct archive_entry *e, const char *t) noexcept {
    // Set regardless of the conversion result, because the text is kept as UTF-8 even when 0 is
    // returned.
    set_mark(e, AE_HAS_HARDLINK, t != nullptr);
    return __archive_aes_update_utf8(&e->hardlink, t);
}

void archive_entry_set_symlink(struct archive_entry *e, const char *t) noexcept {
    __archive_aes_copy_mbs(&e->symlink, t);
    set_mark(e, AE_HAS_SYMLINK, t != nullptr);
}
void archive_entry_copy_symlink(struct archive_entry *e, const char *t) noexcept {
    archive_entry_set_symlink(e, t);
}
void archive_entry_copy_symlink_w(struct archive_entry *e, const wchar_t *t) noexcept {
    __archive_aes_copy_wcs(&e->symlink, t);
    set_mark(e, AE_HAS_SYMLINK, t != nullptr);
}
int archive_entry_update_symlink_utf8(struct archive_entry *e, const char *t) noexcept {
    set_mark(e, AE_HAS_SYMLINK, t != nullptr);
    return __archive_aes_update_utf8(&e->symlink, t);
}

namespace {
// Chooses the text that the link setters below write to: the symlink when its mark is set, even if
// the hard link is marked as well, and the hard link otherwise. Those setters change the text and
// leave the marks alone, so the kind of link has to be settled beforehand.
aes *link_holder(archive_entry *e) noexcept {
    return (e->set_marks & AE_HAS_SYMLINK) ? &e->symlink : &e->hardlink;
}
}  // namespace

// Null unsets the chosen text but not its mark; the getter then returns nullptr because the holder
// has no form left.
void archive_entry_set_link(struct archive_entry *e, const char *t) noexcept {
    __archive_aes_copy_mbs(link_holder(e), t);
}
void archive_entry_copy_link(struct archive_entry *e, const char *t) noexcept {
    __archive_aes_copy_mbs(link_holder(e), t);
}
void archive_entry_copy_link_w(struct archive_entry *e, const wchar_t *t) noexcept {
    __archive_aes_copy_wcs(link_holder(e), t);
}
int archive_entry_update_link_utf8(struct archive_entry *e, const char *t) noexcept {
    return __archive_aes_update_utf8(link_holder(e), t);
}
