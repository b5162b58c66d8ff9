// Entry record: life cycle, multi-form text, numbers, mode string, flags, status record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive_entry.h"
#include "archive_entry_private.h"
#include "kestrum_support.h"

namespace {

using namespace std::literals;

// Lets unique_ptr release an entry through the library's own free function, so a test that leaves
// early on a failed assertion does not leak it.
struct entry_deleter {
    void operator()(archive_entry *e) const noexcept { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

// The caller owns the result. It is null if the library could not create an entry, and the
// life-cycle test checks for that first.
entry_ptr make_entry() { return entry_ptr(archive_entry_new()); }

// Makes library strings comparable by content. A null pointer, the getters' answer for "not set",
// turns into "<null>", since a string_view must not be built from null; a missing value then shows
// up readably in a failed comparison and stays distinct from an empty string.
std::string_view sv(const char *s) { return s == nullptr ? "<null>"sv : std::string_view(s); }
std::wstring_view wsv(const wchar_t *s) { return s == nullptr ? L"<null>"sv : std::wstring_view(s); }

// Sets the locale for one test and puts "C" back afterwards.
class locale_guard {
public:
    // setlocale changes the whole process, not just this test. It returns null and leaves the
    // locale alone when the name is not installed; ok() reports that, so a test can skip itself.
    explicit locale_guard(const char *name) { ok_ = std::setlocale(LC_ALL, name) != nullptr; }
    // Goes back to "C", the locale a C++ program starts in, and not to whatever was set before, so
    // guards should not be nested.
    ~locale_guard() { std::setlocale(LC_ALL, "C"); }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// Every field set to something other than its zero value.
void fill_everything(archive_entry *e) {
    // The times and their nanoseconds all differ (1001 to 1004, 11 to 14), so a copy that mixes up
    // two of them is noticed.
    archive_entry_set_atime(e, 1001, 11);
    archive_entry_set_ctime(e, 1002, 12);
    archive_entry_set_mtime(e, 1003, 13);
    archive_entry_set_birthtime(e, 1004, 14);
    archive_entry_set_gid(e, 77);
    archive_entry_set_uid(e, 88);
    // Inode and size both need more than 32 bits, which exposes a copy that goes through a
    // narrower type.
    archive_entry_set_ino64(e, 0x123456789LL);
    archive_entry_set_mode(e, AE_IFREG | 0640);
    archive_entry_set_nlink(e, 3);
    archive_entry_set_size(e, 1LL << 40);
    // The device is given in two halves and the rdev as one value, so copying is tested for both
    // ways of holding a device number.
    archive_entry_set_devmajor(e, 8);
    archive_entry_set_devminor(e, 3);
    archive_entry_set_rdev(e, makedev(4, 5));
    archive_entry_set_fflags(e, 0x10, 0x20);
    // The texts go in through different doors: narrow for the group, wide for the user, UTF-8 for
    // the path. expect_everything then reads some of them in a form that was not the one given.
    archive_entry_copy_gname(e, "staff");
    archive_entry_copy_uname_w(e, L"ops");
    archive_entry_update_pathname_utf8(e, "dir/file");
    archive_entry_copy_hardlink(e, "dir/first");
    archive_entry_copy_symlink(e, "target");
    archive_entry_copy_sourcepath(e, "/src/dir/file");
    archive_entry_acl_add_entry(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 6, ARCHIVE_ENTRY_ACL_USER, 1001, "backup");
    archive_entry_acl_add_entry(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 5, ARCHIVE_ENTRY_ACL_GROUP_OBJ, -1, nullptr);
    archive_entry_xattr_add_entry(e, "user.a", "1", 1);
}

// The counterpart of fill_everything: the two must change together, a new field getting a setter
// there and a check here. It only reads through getters, so a test can call it repeatedly on the
// same entry, though a getter may convert and store another text form on the way.
void expect_everything(archive_entry *e) {
    EXPECT_EQ(archive_entry_atime(e), 1001);
    EXPECT_EQ(archive_entry_atime_nsec(e), 11);
    EXPECT_EQ(archive_entry_ctime(e), 1002);
    EXPECT_EQ(archive_entry_ctime_nsec(e), 12);
    EXPECT_EQ(archive_entry_mtime(e), 1003);
    EXPECT_EQ(archive_entry_mtime_nsec(e), 13);
    EXPECT_EQ(archive_entry_birthtime(e), 1004);
    EXPECT_EQ(archive_entry_birthtime_nsec(e), 14);
    EXPECT_TRUE(archive_entry_atime_is_set(e) && archive_entry_ctime_is_set(e) && archive_entry_mtime_is_set(e) &&
                archive_entry_birthtime_is_set(e) && archive_entry_size_is_set(e));
    EXPECT_EQ(archive_entry_gid(e), 77u);
    EXPECT_EQ(archive_entry_uid(e), 88u);
    EXPECT_EQ(archive_entry_ino(e), 0x123456789LL);
    EXPECT_EQ(archive_entry_mode(e), static_cast<mode_t>(AE_IFREG | 0640));
    EXPECT_EQ(archive_entry_nlink(e), 3u);
    EXPECT_EQ(archive_entry_size(e), 1LL << 40);
    // Set as halves 8 and 3 and read back whole; the rdev below goes the other way, set whole and
    // read as 4 and 5.
    EXPECT_EQ(archive_entry_dev(e), makedev(8, 3));
    EXPECT_EQ(archive_entry_rdevmajor(e), 4u);
    EXPECT_EQ(archive_entry_rdevminor(e), 5u);
    unsigned long set = 0, clear = 0;
    archive_entry_fflags(e, &set, &clear);
    EXPECT_EQ(set, 0x10u);
    EXPECT_EQ(clear, 0x20u);
    EXPECT_EQ(sv(archive_entry_gname(e)), "staff");
    EXPECT_EQ(sv(archive_entry_uname(e)), "ops");
    EXPECT_EQ(wsv(archive_entry_uname_w(e)), L"ops");
    EXPECT_EQ(sv(archive_entry_pathname(e)), "dir/file");
    EXPECT_EQ(wsv(archive_entry_pathname_w(e)), L"dir/file");
    EXPECT_EQ(sv(archive_entry_hardlink(e)), "dir/first");
    EXPECT_EQ(sv(archive_entry_symlink(e)), "target");
    EXPECT_EQ(sv(archive_entry_sourcepath(e)), "/src/dir/file");
    // One access entry was added, yet 4 are counted: the owner, group and other entries that
    // follow from the mode are included. The default list gains nothing from the mode and stays at
    // 1.
    EXPECT_EQ(archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS), 4);
    EXPECT_EQ(archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT), 1);
    EXPECT_EQ(archive_entry_xattr_count(e), 1);
}

// The state of a new entry, which a cleared one must also return to. Zero alone does not prove
// that a time or size is unset, since zero is a legal value, so the marks are checked separately.
void expect_pristine(archive_entry *e) {
    EXPECT_EQ(archive_entry_atime(e), 0);
    EXPECT_EQ(archive_entry_ctime(e), 0);
    EXPECT_EQ(archive_entry_birthtime_nsec(e), 0);
    EXPECT_EQ(archive_entry_mtime_nsec(e), 0);
    EXPECT_FALSE(archive_entry_atime_is_set(e) || archive_entry_ctime_is_set(e) || archive_entry_mtime_is_set(e) ||
                 archive_entry_birthtime_is_set(e) || archive_entry_size_is_set(e));
    EXPECT_EQ(archive_entry_uid(e), 0u);
    EXPECT_EQ(archive_entry_gid(e), 0u);
    EXPECT_EQ(archive_entry_ino64(e), 0);
    EXPECT_EQ(archive_entry_nlink(e), 0u);
    EXPECT_EQ(archive_entry_size(e), 0);
    EXPECT_EQ(archive_entry_mode(e), 0u);
    EXPECT_EQ(archive_entry_filetype(e), 0u);
    EXPECT_EQ(archive_entry_dev(e), 0u);
    EXPECT_EQ(archive_entry_rdev(e), 0u);
    EXPECT_EQ(archive_entry_devmajor(e), 0u);
    // Starting from 1 shows that the getter really stores zeros instead of leaving the variables
    // alone.
    unsigned long set = 1, clear = 1;
    archive_entry_fflags(e, &set, &clear);
    EXPECT_EQ(set, 0u);
    EXPECT_EQ(clear, 0u);
    EXPECT_EQ(archive_entry_pathname(e), nullptr);
    EXPECT_EQ(archive_entry_pathname_w(e), nullptr);
    EXPECT_EQ(archive_entry_uname(e), nullptr);
    EXPECT_EQ(archive_entry_gname(e), nullptr);
    EXPECT_EQ(archive_entry_hardlink(e), nullptr);
    EXPECT_EQ(archive_entry_symlink(e), nullptr);
    EXPECT_EQ(archive_entry_sourcepath(e), nullptr);
    EXPECT_EQ(archive_entry_fflags_text(e), nullptr);
    EXPECT_EQ(archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS | ARCHIVE_ENTRY_ACL_TYPE_DEFAULT), 0);
    EXPECT_EQ(archive_entry_xattr_count(e), 0);
    // With no file type set the first character is "?". The string has eleven characters, the last
    // being a space or, with an access ACL, a plus sign.
    EXPECT_EQ(sv(archive_entry_strmode(e)), "?--------- ");
}

TEST(EntryLifeCycle, NewEntryIsEmpty) {
    auto e = make_entry();
    ASSERT_NE(e, nullptr);
    expect_pristine(e.get());
    // Both clear and free must accept a null entry; clear hands the null back.
    EXPECT_EQ(archive_entry_clear(nullptr), nullptr);
    archive_entry_free(nullptr);
}

TEST(EntryLifeCycle, CloneCopiesEveryFieldAndSharesNothing) {
    auto e = make_entry();
    fill_everything(e.get());
    // Fills the source's cached status record before cloning. The last line of the test then asks
    // the clone for its record after the source is gone, which would go wrong if the two shared
    // the cache.
    ASSERT_NE(archive_entry_stat(e.get()), nullptr);
    entry_ptr copy(archive_entry_clone(e.get()));
    ASSERT_NE(copy, nullptr);
    expect_everything(copy.get());

    // Changing or freeing the source must not reach the clone.
    archive_entry_copy_pathname(e.get(), "changed");
    archive_entry_acl_clear(e.get());
    e.reset();
    expect_everything(copy.get());
    EXPECT_EQ(archive_entry_stat(copy.get())->st_size, 1LL << 40);
}

TEST(EntryLifeCycle, ClearResetsEveryField) {
    auto e = make_entry();
    fill_everything(e.get());
    ASSERT_NE(archive_entry_stat(e.get()), nullptr);
    // Clear returns the entry it was given, and resets it although its status record was already
    // cached.
    EXPECT_EQ(archive_entry_clear(e.get()), e.get());
    expect_pristine(e.get());
    // Still usable after clearing.
    archive_entry_copy_pathname(e.get(), "again");
    EXPECT_EQ(sv(archive_entry_pathname(e.get())), "again");
}

// A writer copies each caller's entry into one scratch entry that it keeps: nothing of an
// earlier, fuller entry may show through the next copy, in any text form.
TEST(EntryLifeCycle, CopyIntoAUsedEntryLeavesNothingOfItsLastValue) {
    auto full = make_entry();
    fill_everything(full.get());
    auto plain = make_entry();
    archive_entry_copy_pathname(plain.get(), "p");
    archive_entry_set_mode(plain.get(), AE_IFREG | 0600);

    // The one entry that is reused throughout: filled from the full entry, then from the plain
    // one, then from the full one again, so that both shrinking and growing are covered.
    auto scratch = make_entry();
    EXPECT_EQ(__archive_entry_copy(scratch.get(), full.get()), scratch.get());
    expect_everything(scratch.get());
    ASSERT_NE(archive_entry_pathname_w(scratch.get()), nullptr);  // its wide buffer is in use
    __archive_entry_copy(scratch.get(), plain.get());
    EXPECT_EQ(sv(archive_entry_pathname(scratch.get())), "p");
    // The wide form was L"dir/file" a moment ago and has to be made afresh from the new narrow
    // text.
    EXPECT_EQ(wsv(archive_entry_pathname_w(scratch.get())), L"p");
    EXPECT_EQ(archive_entry_uname(scratch.get()), nullptr);
    EXPECT_EQ(archive_entry_uname_w(scratch.get()), nullptr);
    EXPECT_EQ(archive_entry_symlink(scratch.get()), nullptr);
    EXPECT_EQ(archive_entry_hardlink(scratch.get()), nullptr);
    EXPECT_EQ(archive_entry_acl_count(scratch.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS), 0);
    EXPECT_EQ(archive_entry_xattr_count(scratch.get()), 0);
    EXPECT_EQ(archive_entry_mode(scratch.get()), AE_IFREG | 0600);
    __archive_entry_copy(scratch.get(), full.get());
    expect_everything(scratch.get());
    // Copying an entry onto itself must change nothing. A copy that emptied its destination first
    // would destroy its own source here.
    EXPECT_EQ(__archive_entry_copy(scratch.get(), scratch.get()), scratch.get());
    expect_everything(scratch.get());
}

// The wide form's buffer outlives each value: a longer value after a shorter one, a shorter
// after a longer, a value cleared and one set from the buffer's own text all read back whole.
TEST(EntryText, WideFormsFollowEveryNewValueOfAReusedEntry) {
    const std::string longer(300, 'n');
    auto e = make_entry();
    // The order of the steps matters, because each value meets the buffer left by the one before:
    // "a/b" is followed by 300 characters, then by a single one.
    const struct step {
        const char *why;
        std::string narrow;
    } steps[] = {
        {"short first", "a/b"},
        {"longer than the buffer", longer},
        {"short again", "c"},
        {"empty", ""},
        {"after empty", "d/e"},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.why);
        archive_entry_copy_pathname(e.get(), s.narrow.c_str());
        const wchar_t *w = archive_entry_pathname_w(e.get());
        if (s.narrow.empty()) {
            EXPECT_EQ(w, nullptr);
            continue;
        }
        ASSERT_NE(w, nullptr);
        // Widening char by char is a correct conversion here because the texts are plain ASCII.
        EXPECT_EQ(wsv(w), std::wstring(s.narrow.begin(), s.narrow.end()));
    }
    archive_entry_clear(e.get());
    EXPECT_EQ(archive_entry_pathname_w(e.get()), nullptr);

    // A tail of the wide form stored back moves down in place; a wide value then a narrow one.
    archive_entry_copy_pathname_w(e.get(), (L"./" + std::wstring(longer.begin(), longer.end())).c_str());
    // The pointer passed in lies inside the entry's own wide buffer, 2 characters along, past the
    // "./". Source and destination overlap, so the text has to be moved in a way that allows for
    // that.
    archive_entry_copy_pathname_w(e.get(), archive_entry_pathname_w(e.get()) + 2);
    EXPECT_EQ(sv(archive_entry_pathname(e.get())), longer);
    archive_entry_copy_pathname(e.get(), "x");
    EXPECT_EQ(wsv(archive_entry_pathname_w(e.get())), L"x");
    // The return value 1 says that the name could be expressed in the current locale; the tests
    // with non-ASCII and malformed names get 0.
    EXPECT_EQ(archive_entry_update_pathname_utf8(e.get(), longer.c_str()), 1);
    EXPECT_EQ(wsv(archive_entry_pathname_w(e.get())), std::wstring(longer.begin(), longer.end()));
}

// Attributes are added at the front, so a, b, c are listed as "cba". The clone is filled by
// walking that list and adding at the front again, which turns the order round to "abc". ACL
// entries keep the order in which they were added.
TEST(EntryLifeCycle, CloneKeepsAclOrderAndReversesAttributes) {
    auto e = make_entry();
    archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 4, ARCHIVE_ENTRY_ACL_USER, 1, "one");
    archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 2, ARCHIVE_ENTRY_ACL_USER, 2, "two");
    archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 1, ARCHIVE_ENTRY_ACL_GROUP, 3, "three");
    for (const char *name : {"a", "b", "c"}) archive_entry_xattr_add_entry(e.get(), name, name, 1);

    // Lists the attribute names in the order the entry yields them. The reset has to come first,
    // since next continues from a position kept in the entry. Each value was stored equal to its
    // one-letter name, so the comparison also shows that name and value stay paired.
    auto names = [](archive_entry *x) {
        std::string out;
        const char *name;
        const void *value;
        size_t size;
        archive_entry_xattr_reset(x);
        while (archive_entry_xattr_next(x, &name, &value, &size) == ARCHIVE_OK) {
            out += name;
            EXPECT_EQ(size, 1u);
            EXPECT_EQ(std::memcmp(value, name, 1), 0);
        }
        return out;
    };
    EXPECT_EQ(names(e.get()), "cba");
    entry_ptr copy(archive_entry_clone(e.get()));
    EXPECT_EQ(names(copy.get()), "abc");
    // The mode was never set, so the three entries taken from it show no permissions. The added
    // ones show one bit each: 4 is r, 2 is w and 1 is x.
    EXPECT_EQ(wsv(archive_entry_acl_text_w(copy.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS)),
              L"user::---,group::---,other::---,user:one:r--,user:two:-w-,group:three:--x");
}

// ---- Multi-form text ----

TEST(EntryText, NarrowTextReadsBackInEveryForm) {
    auto e = make_entry();
    archive_entry_copy_pathname(e.get(), "a/b.txt");
    EXPECT_EQ(sv(archive_entry_pathname(e.get())), "a/b.txt");
    EXPECT_EQ(wsv(archive_entry_pathname_w(e.get())), L"a/b.txt");
    EXPECT_EQ(sv(__archive_aes_get_utf8(&e->pathname)), "a/b.txt");

    archive_entry_copy_uname_w(e.get(), L"root");
    EXPECT_EQ(sv(archive_entry_uname(e.get())), "root");
    EXPECT_EQ(sv(__archive_aes_get_utf8(&e->uname)), "root");

    // A later set replaces every form.
    archive_entry_copy_pathname(e.get(), "c");
    EXPECT_EQ(wsv(archive_entry_pathname_w(e.get())), L"c");
    // Null removes the value in every form, unlike an empty string, whose narrow form still reads
    // back as "".
    archive_entry_set_pathname(e.get(), nullptr);
    EXPECT_EQ(archive_entry_pathname(e.get()), nullptr);
    EXPECT_EQ(archive_entry_pathname_w(e.get()), nullptr);
    // Storing null through the UTF-8 setter also clears the name, and it counts as success.
    EXPECT_EQ(archive_entry_update_pathname_utf8(e.get(), nullptr), 1);
    EXPECT_EQ(archive_entry_pathname(e.get()), nullptr);
}

// An empty name is not the same as no name: the narrow getter returns "", but the wide one returns
// null. Code that looks only at the wide form cannot tell the two apart.
TEST(EntryText, EmptyNarrowTextHasNoWideForm) {
    auto e = make_entry();
    archive_entry_copy_pathname(e.get(), "");
    EXPECT_EQ(archive_entry_pathname_w(e.get()), nullptr);
    EXPECT_EQ(sv(archive_entry_pathname(e.get())), "");
}

TEST(EntryText, NonAsciiNamesInUtf8Locale) {
    locale_guard utf8("C.UTF-8");
    // A system without this locale cannot run the checks, so the test is skipped instead of
    // failing.
    if (!utf8.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
    const char *utf8_name = "caf\xc3\xa9/\xe2\x82\xac";  // café/€
    const wchar_t *wide_name = L"caf\u00e9/\u20ac";

    auto a = make_entry();
    EXPECT_EQ(archive_entry_update_pathname_utf8(a.get(), utf8_name), 1);
    EXPECT_EQ(sv(archive_entry_pathname(a.get())), utf8_name);
    EXPECT_EQ(wsv(archive_entry_pathname_w(a.get())), wide_name);

    // Starting from the wide form alone, both byte forms can be derived; in this locale they are
    // identical.
    auto b = make_entry();
    archive_entry_copy_pathname_w(b.get(), wide_name);
    EXPECT_EQ(sv(archive_entry_pathname(b.get())), utf8_name);
    EXPECT_EQ(sv(__archive_aes_get_utf8(&b->pathname)), utf8_name);

    auto c = make_entry();
    archive_entry_copy_pathname(c.get(), utf8_name);  // the locale's own bytes
    // Only the multibyte form was given: no UTF-8 form is guessed from it...
    EXPECT_EQ(__archive_aes_get_utf8(&c->pathname), nullptr);
    // This call does more than check a value: it makes the wide form that the UTF-8 lookup after
    // it depends on, so the order of these lines matters.
    EXPECT_EQ(wsv(archive_entry_pathname_w(c.get())), wide_name);
    // ...but once the wide form exists, UTF-8 follows from it.
    EXPECT_EQ(sv(__archive_aes_get_utf8(&c->pathname)), utf8_name);
}

TEST(EntryText, NonAsciiNamesInCLocale) {
    locale_guard c_locale("C");
    const char *utf8_name = "caf\xc3\xa9";
    const wchar_t *wide_name = L"caf\u00e9";

    // The locale cannot express the name, so the narrow getter hands out UTF-8.
    auto a = make_entry();
    archive_entry_copy_pathname_w(a.get(), wide_name);
    EXPECT_EQ(sv(archive_entry_pathname(a.get())), utf8_name);

    auto b = make_entry();
    // Returns 0 because the "C" locale has no way to write é, but the name is stored all the same,
    // and both the narrow and wide getters can still serve it.
    EXPECT_EQ(archive_entry_update_pathname_utf8(b.get(), utf8_name), 0);
    EXPECT_EQ(sv(archive_entry_pathname(b.get())), utf8_name);
    EXPECT_EQ(wsv(archive_entry_pathname_w(b.get())), wide_name);

    // Bytes that are not text in this locale have no wide form.
    auto c = make_entry();
    archive_entry_copy_pathname(c.get(), utf8_name);
    EXPECT_EQ(sv(archive_entry_pathname(c.get())), utf8_name);
    EXPECT_EQ(archive_entry_pathname_w(c.get()), nullptr);
}

TEST(EntryText, InvalidUtf8IsKeptAsGiven) {
    auto e = make_entry();
    // The byte c3 opens a two-byte UTF-8 sequence and must be followed by one from 80 to bf; 41 is
    // the letter A, so the text is malformed. The call reports 0 and keeps the bytes, and no wide
    // form can be made from them.
    EXPECT_EQ(archive_entry_update_pathname_utf8(e.get(), "bad\xc3\x41"), 0);
    EXPECT_EQ(sv(archive_entry_pathname(e.get())), "bad\xc3\x41");
    EXPECT_EQ(archive_entry_pathname_w(e.get()), nullptr);
}

// Each setter is given a pointer into the very field it is about to overwrite. If it released or
// cleared the old text before copying, it would read memory that is already gone.
TEST(EntryText, StoringAFieldsOwnTextBackIsSafe) {
    auto e = make_entry();
    archive_entry_copy_pathname(e.get(), "some/long/path/name");
    // Skips the five characters of "some/", so the new value is a tail of the old one.
    archive_entry_copy_pathname(e.get(), archive_entry_pathname(e.get()) + 5);
    EXPECT_EQ(sv(archive_entry_pathname(e.get())), "long/path/name");

    archive_entry_copy_pathname_w(e.get(), archive_entry_pathname_w(e.get()));
    EXPECT_EQ(wsv(archive_entry_pathname_w(e.get())), L"long/path/name");

    archive_entry_update_pathname_utf8(e.get(), "x/y");
    archive_entry_update_pathname_utf8(e.get(), __archive_aes_get_utf8(&e->pathname) + 2);
    EXPECT_EQ(sv(archive_entry_pathname(e.get())), "y");
}

TEST(EntryText, LinkMarksFollowTheSetters) {
    auto e = make_entry();
    archive_entry_copy_link(e.get(), "x");  // neither mark: stored as hard-link text, still unmarked
    EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
    EXPECT_EQ(archive_entry_symlink(e.get()), nullptr);
    // Sets the mark by hand, inside the entry, to show that the text was stored all along and that
    // the getter goes by the mark.
    e->set_marks |= AE_HAS_HARDLINK;
    EXPECT_EQ(sv(archive_entry_hardlink(e.get())), "x");

    // Storing null takes the mark away again, so both the narrow and wide getters return null.
    archive_entry_copy_hardlink(e.get(), nullptr);
    EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
    EXPECT_EQ(archive_entry_hardlink_w(e.get()), nullptr);

    archive_entry_copy_symlink_w(e.get(), L"t");
    EXPECT_EQ(sv(archive_entry_symlink(e.get())), "t");
    archive_entry_update_link_utf8(e.get(), "u");  // marked symlink: the link setter goes there
    EXPECT_EQ(wsv(archive_entry_symlink_w(e.get())), L"u");
    EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);

    EXPECT_EQ(archive_entry_update_hardlink_utf8(e.get(), "h"), 1);
    EXPECT_EQ(sv(archive_entry_hardlink(e.get())), "h");
    archive_entry_set_symlink(e.get(), nullptr);
    EXPECT_EQ(archive_entry_symlink(e.get()), nullptr);
}

// ---- Numbers ----

TEST(EntryNumbers, TimesAndSizeMarks) {
    auto e = make_entry();
    // Seconds may be negative while nanoseconds count forward from them: -5 and 999999999 stand
    // for a moment just before -4. Both parts must come back exactly as given.
    archive_entry_set_mtime(e.get(), -5, 999999999);
    EXPECT_TRUE(archive_entry_mtime_is_set(e.get()));
    EXPECT_EQ(archive_entry_mtime(e.get()), -5);
    EXPECT_EQ(archive_entry_mtime_nsec(e.get()), 999999999);
    // Unsetting also zeroes the value, so a caller that skips the is_set check sees 0 and not the
    // old time.
    archive_entry_unset_mtime(e.get());
    EXPECT_FALSE(archive_entry_mtime_is_set(e.get()));
    EXPECT_EQ(archive_entry_mtime(e.get()), 0);
    EXPECT_EQ(archive_entry_mtime_nsec(e.get()), 0);

    // A size of 0 counts as set; whether the size is known is recorded apart from its value.
    archive_entry_set_size(e.get(), 0);
    EXPECT_TRUE(archive_entry_size_is_set(e.get()));
    archive_entry_set_size(e.get(), 12);
    archive_entry_unset_size(e.get());
    EXPECT_FALSE(archive_entry_size_is_set(e.get()));
    EXPECT_EQ(archive_entry_size(e.get()), 0);
}

// Type and permissions share one number, and each setter replaces its own part. Setting
// permissions 0100644 on 040755 gives 040644: the directory type stays and the regular-file type
// in the argument is dropped.
TEST(EntryNumbers, ModeTypeAndPermissions) {
    auto e = make_entry();
    archive_entry_set_mode(e.get(), 040755);
    archive_entry_set_perm(e.get(), 0100644);  // the argument's type bits are ignored
    EXPECT_EQ(archive_entry_mode(e.get()), 040644u);
    archive_entry_set_perm(e.get(), 07777);
    EXPECT_EQ(archive_entry_mode(e.get()), 047777u);
    archive_entry_set_filetype(e.get(), AE_IFLNK | 0111);  // only the type bits are taken
    EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(AE_IFLNK | 07777));
    EXPECT_EQ(archive_entry_filetype(e.get()), static_cast<mode_t>(AE_IFLNK));
}

TEST(EntryNumbers, DeviceSplitAndWhole) {
    auto e = make_entry();
    archive_entry_set_devmajor(e.get(), 8);
    archive_entry_set_devminor(e.get(), 1);
    EXPECT_EQ(archive_entry_dev(e.get()), makedev(8, 1));
    // Both parts are too big for 8 bits, so a split that kept just the low bytes would return
    // other numbers.
    const dev_t big = makedev(300, 70000);  // beyond the old 8/8-bit split
    archive_entry_set_dev(e.get(), big);
    EXPECT_EQ(archive_entry_devmajor(e.get()), major(big));
    EXPECT_EQ(archive_entry_devminor(e.get()), minor(big));
    EXPECT_EQ(archive_entry_dev(e.get()), big);

    archive_entry_set_rdev(e.get(), makedev(4, 64));
    EXPECT_EQ(archive_entry_rdevmajor(e.get()), 4u);
    EXPECT_EQ(archive_entry_rdevminor(e.get()), 64u);
    // The major number 4 set just before is lost here, so a caller who switches from the whole
    // form to halves has to set both.
    archive_entry_set_rdevminor(e.get(), 65);  // now held split: the major half starts from 0
    EXPECT_EQ(archive_entry_rdev(e.get()), makedev(0, 65));
    archive_entry_set_rdevmajor(e.get(), 4);
    EXPECT_EQ(archive_entry_rdev(e.get()), makedev(4, 65));

    // At this point rdev is held as halves and dev as a whole value, and the clone must carry each
    // over correctly.
    auto clone = entry_ptr(archive_entry_clone(e.get()));
    EXPECT_EQ(archive_entry_rdev(clone.get()), makedev(4, 65));
    EXPECT_EQ(archive_entry_dev(clone.get()), big);
}

// ---- Mode string ----

struct strmode_case {
    unsigned mode;
    const char *hardlink;
    // All eleven characters, including the trailing space that stands where the ACL's plus sign
    // would go.
    const char *want;
};
// A special bit shares its place with an execute bit: the letter is small when execute is set too
// and a capital when it is not. So 04744 gives "rws" for the owner, while 04644 gives "rwS".
constexpr strmode_case strmode_cases[] = {
    {0100644, nullptr, "-rw-r--r-- "},
    {0104644, nullptr, "-rwSr--r-- "},  // set-user-id without owner execute
    {0104744, nullptr, "-rwsr--r-- "},
    {0102710, nullptr, "-rwx--s--- "},
    {0102700, nullptr, "-rwx--S--- "},
    {0101777, nullptr, "-rwxrwxrwt "},
    {0101776, nullptr, "-rwxrwxrwT "},
    {040755, nullptr, "drwxr-xr-x "},
    {0120777, nullptr, "lrwxrwxrwx "},
    {020620, nullptr, "crw--w---- "},
    {060660, nullptr, "brw-rw---- "},
    {010644, nullptr, "prw-r--r-- "},
    {0140755, nullptr, "srwxr-xr-x "},
    {0000644, "other", "hrw-r--r-- "},  // a typeless tar hard link
    {0000644, nullptr, "?rw-r--r-- "},
    {0170644, nullptr, "?rw-r--r-- "},  // no such type
};

TEST(EntryStrmode, Table) {
    for (const auto &c : strmode_cases) {
        auto e = make_entry();
        archive_entry_set_mode(e.get(), c.mode);
        // A null hard link, as in most rows, leaves the entry unmarked. Just the row with "other"
        // gets the "h", and it gets it because its mode has no type.
        archive_entry_copy_hardlink(e.get(), c.hardlink);
        EXPECT_EQ(sv(archive_entry_strmode(e.get())), c.want) << std::oct << c.mode;
    }
}

TEST(EntryStrmode, PlusForAnAccessAcl) {
    auto e = make_entry();
    archive_entry_set_mode(e.get(), 0100640);
    archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 7, ARCHIVE_ENTRY_ACL_USER, 5, "u");
    EXPECT_EQ(sv(archive_entry_strmode(e.get())), "-rw-r----- ");  // a default ACL does not count
    // The same user entry as before, now of the access type, replaces the final space with a plus
    // sign; the nine permission letters stay as the mode gives them.
    archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 7, ARCHIVE_ENTRY_ACL_USER, 5, "u");
    EXPECT_EQ(sv(archive_entry_strmode(e.get())), "-rw-r-----+");
}

// ---- File flags ----

TEST(EntryFflags, NoFlagIsKnownOnThisPlatform) {
    auto e = make_entry();
    const char *text = " ,nodump";
    // The result points into the caller's text at the first word that is not known. Here that is
    // offset 2, after the space and the comma, which are both separators.
    const char *unknown = archive_entry_copy_fflags_text(e.get(), text);
    EXPECT_EQ(unknown, text + 2);
    unsigned long set = 9, clear = 9;
    archive_entry_fflags(e.get(), &set, &clear);
    EXPECT_EQ(set, 0u);
    EXPECT_EQ(clear, 0u);
    // The text is kept exactly as it was given, separators included, even though no word in it was
    // recognised and both masks are 0.
    EXPECT_EQ(sv(archive_entry_fflags_text(e.get())), text);

    const wchar_t *wtext = L"uchg\tnodump";
    EXPECT_EQ(archive_entry_copy_fflags_text_w(e.get(), wtext), wtext);
    EXPECT_EQ(sv(archive_entry_fflags_text(e.get())), "uchg\tnodump");

    archive_entry_set_fflags(e.get(), 1, 0);  // discards the text; no row names bit 1
    EXPECT_EQ(archive_entry_fflags_text(e.get()), nullptr);
    // Text made up of separators alone contains no unknown word, so the result is null.
    EXPECT_EQ(archive_entry_copy_fflags_text(e.get(), " , "), nullptr);
}

// The rules for a platform that does name flags, on a table of its kind.
constexpr fflag_row sample_flags[] = {
    {"nosappnd", L"nosappnd", 0x1, 0},
    {"nouchg", L"nouchg", 0x2, 0},
    {"nodump", L"nodump", 0, 0x4},  // a flag whose "no" form is the one that sets a bit
};

// Names are stored with their "no" and written without it when the bit in the row's set column is
// set: 0x1 becomes "sappnd". Clearing 0x2 yields the stored name, "nouchg". For nodump the bit
// sits in the other column, so setting 0x4 gives "nodump" and clearing it gives "dump".
TEST(EntryFflags, TextFromMasks) {
    struct row {
        unsigned long set, clear;
        const char *want;
    };
    const row rows[] = {
        {0x1, 0, "sappnd"},
        {0x3, 0, "sappnd,uchg"},
        {0, 0x2, "nouchg"},            // clearing a bit names the "no" form
        {0, 0x4, "dump"},
        {0x4, 0, "nodump"},
        {0x1, 0x4, "sappnd,dump"},
        {0x8, 0, nullptr},             // no row for the bit
    };
    for (const auto &r : rows) {
        kestrum::owned_string out;
        // Returns false when no row matches any bit; there is then no text to compare.
        const bool made = __archive_fflags_to_text(sample_flags, r.set, r.clear, &out);
        if (r.want == nullptr) {
            EXPECT_FALSE(made);
        } else {
            EXPECT_EQ(sv(archive_string_text(&out)), r.want) << r.set << "/" << r.clear;
        }
    }
}

// An unknown word does not stop the parsing. For "bogus,uchg,worse" the known uchg still sets 0x2,
// and the result points to the first unknown word, at offset 0; "uchg bogus" reports offset 5.
TEST(EntryFflags, MasksFromText) {
    struct row {
        const char *text;
        unsigned long set, clear;
        std::ptrdiff_t unknown;  // offset of the first unknown word, -1 for none
    };
    const row rows[] = {
        {"uchg", 0x2, 0, -1},
        {"nouchg", 0, 0x2, -1},
        {"  sappnd,, uchg\t", 0x3, 0, -1},
        {"dump", 0, 0x4, -1},
        {"uc", 0x2, 0, -1},          // a word may abbreviate the name
        {"bogus,uchg,worse", 0x2, 0, 0},
        {"uchg bogus", 0x2, 0, 5},
        {"uchgx", 0, 0, 0},          // longer than any name
    };
    for (const auto &r : rows) {
        // Starts from 99 so that a mask the function fails to write cannot pass for a correct 0.
        unsigned long set = 99, clear = 99;
        const char *bad = __archive_strtofflags(sample_flags, r.text, &set, &clear);
        EXPECT_EQ(set, r.set) << r.text;
        EXPECT_EQ(clear, r.clear) << r.text;
        EXPECT_EQ(bad == nullptr ? -1 : bad - r.text, r.unknown) << r.text;

        // The same rows drive the wide parser. All the texts are ASCII, so widening each char is
        // enough, and offsets are the same in both forms.
        const std::wstring wide(r.text, r.text + std::strlen(r.text));
        const wchar_t *wbad = __archive_wcstofflags(sample_flags, wide.c_str(), &set, &clear);
        EXPECT_EQ(set, r.set) << r.text;
        EXPECT_EQ(wbad == nullptr ? -1 : wbad - wide.c_str(), r.unknown) << r.text;
    }
}

// ---- Status record ----

TEST(EntryStat, CopyStatAndBack) {
    // The braces zero the whole record first, so its remaining members hold no stray values. The
    // numbers set below differ from field to field, which would reveal two of them being swapped.
    struct stat st {};
    st.st_atim = {100, 1};
    st.st_ctim = {200, 2};
    st.st_mtim = {300, 3};
    st.st_dev = makedev(8, 2);
    st.st_gid = 20;
    st.st_uid = 30;
    st.st_ino = 4242;
    st.st_nlink = 2;
    st.st_rdev = makedev(1, 3);
    st.st_size = 5000;
    st.st_mode = S_IFREG | 0751;

    auto e = make_entry();
    archive_entry_set_birthtime(e.get(), 7, 7);
    archive_entry_copy_stat(e.get(), &st);
    EXPECT_TRUE(archive_entry_atime_is_set(e.get()) && archive_entry_ctime_is_set(e.get()) &&
                archive_entry_mtime_is_set(e.get()) && archive_entry_size_is_set(e.get()));
    EXPECT_EQ(archive_entry_birthtime(e.get()), 7);  // no place for it in the record: untouched
    // The device went in as one value from the record and can be read in halves.
    EXPECT_EQ(archive_entry_devminor(e.get()), 2u);
    EXPECT_EQ(archive_entry_ino64(e.get()), 4242);

    // Comparing the record that comes back with the one put in covers both directions of the
    // conversion, nanoseconds included.
    const struct stat *back = archive_entry_stat(e.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->st_atim.tv_sec, 100);
    EXPECT_EQ(back->st_atim.tv_nsec, 1);
    EXPECT_EQ(back->st_ctim.tv_nsec, 2);
    EXPECT_EQ(back->st_mtim.tv_sec, 300);
    EXPECT_EQ(back->st_dev, st.st_dev);
    EXPECT_EQ(back->st_gid, 20u);
    EXPECT_EQ(back->st_uid, 30u);
    EXPECT_EQ(back->st_ino, 4242u);
    EXPECT_EQ(back->st_nlink, 2u);
    EXPECT_EQ(back->st_rdev, st.st_rdev);
    EXPECT_EQ(back->st_size, 5000);
    EXPECT_EQ(back->st_mode, st.st_mode);
}

TEST(EntryStat, CacheIsRefilledOnlyAfterAChange) {
    auto e = make_entry();
    archive_entry_set_size(e.get(), 10);
    const struct stat *first = archive_entry_stat(e.get());
    ASSERT_NE(first, nullptr);
    // Scribbling on the cache shows whether the next call refills it.
    const_cast<struct stat *>(first)->st_size = 99;
    // The same pointer and the altered 99 together show that nothing was rebuilt, since nothing in
    // the entry had changed.
    EXPECT_EQ(archive_entry_stat(e.get()), first);
    EXPECT_EQ(first->st_size, 99);

    archive_entry_set_uid(e.get(), 5);
    // The new uid made the cached record stale. The rebuild takes all fields from the entry, so
    // the size returns to 10 and the 99 is gone.
    EXPECT_EQ(archive_entry_stat(e.get())->st_size, 10);
    EXPECT_EQ(archive_entry_stat(e.get())->st_uid, 5u);

    // Devices held split are combined into the record.
    archive_entry_set_rdevmajor(e.get(), 3);
    archive_entry_set_rdevminor(e.get(), 9);
    EXPECT_EQ(archive_entry_stat(e.get())->st_rdev, makedev(3, 9));

    // An access ACL's owner entry changes the mode, so the cache must follow.
    archive_entry_set_mode(e.get(), 0100600);
    // This call is needed to fill the cache with the old mode; otherwise the check after the ACL
    // change would prove nothing about the cache.
    EXPECT_EQ(archive_entry_stat(e.get())->st_mode, 0100600u);
    // The owner entry is not kept as a separate ACL item but goes into the mode's owner bits:
    // permission 4 replaces the 6 in 0600, which gives 0400.
    archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 4, ARCHIVE_ENTRY_ACL_USER_OBJ, -1, nullptr);
    EXPECT_EQ(archive_entry_stat(e.get())->st_mode, 0100400u);
}

}  // namespace
