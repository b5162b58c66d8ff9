// Entry ACLs (list, walk, text in both directions) and extended attributes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive_entry.h"

namespace {

using namespace std::literals;

// Ties an entry to its scope through unique_ptr, so a test that returns early from a failed
// ASSERT_ still frees it. The tests never free the names, values and texts the entry functions
// return, and use them only while the owning entry_ptr is alive.
struct entry_deleter {
    void operator()(archive_entry *e) const noexcept { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

// The types and style flags are bits: they are joined with | to ask for both types or to add a
// style, and RoundTrips masks them with & to learn which type a row asked for.
constexpr int ACCESS = ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
constexpr int DEFAULT = ARCHIVE_ENTRY_ACL_TYPE_DEFAULT;
constexpr int EXTRA_ID = ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID;
constexpr int MARK_DEFAULT = ARCHIVE_ENTRY_ACL_STYLE_MARK_DEFAULT;

// Makes a null result comparable: a view built straight from a null pointer is undefined, while
// "<null>" gives a readable mismatch in the failure output.
std::wstring_view wsv(const wchar_t *s) { return s == nullptr ? L"<null>"sv : std::wstring_view(s); }

// One step of an ACL walk, with the name held by value. The defaulted comparison covers the five
// fields, so whole walks can be compared as vectors, order included.
struct item {
    int type, permset, tag, id;
    std::string name;
    bool operator==(const item &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print items when a vector
// comparison fails; without it the items would show as raw bytes.
std::ostream &operator<<(std::ostream &os, const item &i) {
    return os << "{" << i.type << "," << i.permset << "," << i.tag << "," << i.id << ",\"" << i.name << "\"}";
}

// Collects what one pass over the entries of type `want` yields. It needs at least one matching
// entry: with none, the first next call returns ARCHIVE_WARN instead of ARCHIVE_EOF, and the check
// after the loop fails.
std::vector<item> walk(archive_entry *e, int want) {
    std::vector<item> out;
    // The reset has to come first, because next without a walk in progress only warns. It also
    // rewinds, so the same entry can be walked again.
    archive_entry_acl_reset(e, want);
    int type, permset, tag, id;
    const char *name;
    int r;
    while ((r = archive_entry_acl_next(e, want, &type, &permset, &tag, &id, &name)) == ARCHIVE_OK)
        out.push_back({type, permset, tag, id, name == nullptr ? "" : name});
    // Any status but ARCHIVE_OK leaves the loop, so this tells the regular end from a walk that
    // broke off.
    EXPECT_EQ(r, ARCHIVE_EOF);
    return out;
}

// ---- Text round trips: text -> list -> text ----

struct round_trip_case {
    // Printed with a failing check, since the loop over the table has no other way to name the
    // row.
    const char *why;
    const wchar_t *text;
    // The type given to entries without a "default" prefix. A prefixed one such as "defaultuser"
    // becomes a default entry even when this is ACCESS.
    int parse_type;
    // Passed on when writing the text: the type bits select entries, EXTRA_ID appends the numeric
    // id, and MARK_DEFAULT puts "default:" in front of default entries.
    int flags;
    const wchar_t *want;
};

// Access texts open with user, group and other because those three come from the mode; a row that
// sets none of them still wants "user::---,group::---,other::---". The remaining entries follow in
// input order, so "user:joe" and "mask" move behind "other" in the Solaris access row. Default
// entries are all kept in the list and therefore retain the order of the input, as the default
// rows show.
const round_trip_case round_trips[] = {
    {"pax access with ids", L"user::rwx,group::r-x,other::r--,user:ops:rw-:1001", ACCESS, ACCESS | EXTRA_ID,
     L"user::rwx,group::r-x,other::r--,user:ops:rw-:1001"},
    {"ids dropped without the flag", L"user::rwx,group::r-x,other::r--,user:ops:rw-:1001", ACCESS, ACCESS,
     L"user::rwx,group::r-x,other::r--,user:ops:rw-"},
    {"Solaris access order and two-field mask/other",
     L"user::rw-,user:joe:r--:1001,group::r--,mask:r--,other:r--", ACCESS, ACCESS | EXTRA_ID,
     L"user::rw-,group::r--,other::r--,user:joe:r--:1001,mask::r--"},
    {"Solaris default entries, access part", L"user::rwx,group::r-x,mask:r-x,other:r-x,defaultuser::rwx,"
                                            L"defaultuser:joe:rw-:1001,defaultgroup::r-x,defaultmask:r-x,"
                                            L"defaultother:---",
     ACCESS, ACCESS | EXTRA_ID, L"user::rwx,group::r-x,other::r-x,mask::r-x"},
    {"Solaris default entries, default part", L"user::rwx,group::r-x,mask:r-x,other:r-x,defaultuser::rwx,"
                                             L"defaultuser:joe:rw-:1001,defaultgroup::r-x,defaultmask:r-x,"
                                             L"defaultother:---",
     ACCESS, DEFAULT | EXTRA_ID | MARK_DEFAULT,
     L"default:user::rwx,default:user:joe:rw-:1001,default:group::r-x,default:mask::r-x,default:other::---"},
    {"pax default ACL", L"user::rwx,user:alice:r-x:1500,group::r-x,mask::r-x,other::---", DEFAULT,
     DEFAULT | EXTRA_ID, L"user::rwx,user:alice:r-x:1500,group::r-x,mask::r-x,other::---"},
    {"named entries without ids stay apart", L"user:alice:rw-,user:bob:r--,group:staff:r-x", ACCESS,
     ACCESS | EXTRA_ID, L"user::---,group::---,other::---,user:alice:rw-,user:bob:r--,group:staff:r-x"},
    {"abbreviations, blanks and newlines", L" u::rw-\n g : staff : r-x : 50\no::r--\n", ACCESS,
     ACCESS | EXTRA_ID, L"user::rw-,group::---,other::r--,group:staff:r-x:50"},
    {"a numeric name is also the id", L"user:1000:r--", ACCESS, ACCESS | EXTRA_ID,
     L"user::---,group::---,other::---,user:1000:r--:1000"},
    {"id without a name prints the id", L"user::r--:77", ACCESS, ACCESS,
     L"user::---,group::---,other::---,user:77:r--"},
    {"upper-case permissions", L"group:wheel:RWX:0", ACCESS, ACCESS | EXTRA_ID,
     L"user::---,group::---,other::---,group:wheel:rwx:0"},
    {"both types in one text", L"user:a:r--:1,defaultuser:b:-w-:2", ACCESS, ACCESS | DEFAULT | EXTRA_ID,
     L"user::---,group::---,other::---,user:a:r--:1,user:b:-w-:2"},
};

TEST(AclText, RoundTrips) {
    for (const auto &c : round_trips) {
        entry_ptr e(archive_entry_new());
        EXPECT_EQ(__archive_entry_acl_parse_w(e.get(), c.text, c.parse_type), ARCHIVE_OK) << c.why;
        EXPECT_EQ(wsv(archive_entry_acl_text_w(e.get(), c.flags)), c.want) << c.why;
        // The text it writes reads back to the same text.
        entry_ptr again(archive_entry_new());
        // A string can't be built from a null pointer, so a row whose wanted result is null does
        // not belong in this table.
        const std::wstring written = archive_entry_acl_text_w(e.get(), c.flags);
        // Default entries written without a mark look just like access entries, so the second
        // parse has to be told the type again.
        const int type = (c.flags & ACCESS) ? ACCESS : DEFAULT;
        // A text holding both types is not read back: unmarked, "user:b:-w-:2" would return as an
        // access entry although it was a default one.
        if ((c.flags & (ACCESS | DEFAULT)) != (ACCESS | DEFAULT)) {
            EXPECT_EQ(__archive_entry_acl_parse_w(again.get(), written.c_str(), type),
                      (c.flags & MARK_DEFAULT) ? ARCHIVE_WARN : ARCHIVE_OK)
                << c.why;  // "default:" marks are written but not read
            // For marked rows the parse has just been refused, so there is no second text to
            // compare.
            if (!(c.flags & MARK_DEFAULT)) {
                EXPECT_EQ(wsv(archive_entry_acl_text_w(again.get(), c.flags)), c.want) << c.why;
            }
        }
    }
}

// Default entries are used so that no user, group and other parts from the mode are put in front,
// and the output can equal the input exactly.
TEST(AclText, LongNamesRoundTrip) {
    // 70000 characters is more than a 16-bit length could hold, and the shorter name precedes it
    // in the same text.
    const std::wstring user(5000, L'u'), group(70000, L'g');
    const std::wstring text = L"user:" + user + L":rw-:1,group:" + group + L":r--:2";
    entry_ptr e(archive_entry_new());
    ASSERT_EQ(__archive_entry_acl_parse_w(e.get(), text.c_str(), DEFAULT), ARCHIVE_OK);
    EXPECT_EQ(wsv(archive_entry_acl_text_w(e.get(), DEFAULT | EXTRA_ID)), text);
    // The entry holds two ACL entries, but neither is an access entry, so the answer is null and
    // not an empty text.
    EXPECT_EQ(archive_entry_acl_text_w(e.get(), ACCESS | EXTRA_ID), nullptr);
}

TEST(AclText, ParsedItems) {
    entry_ptr e(archive_entry_new());
    ASSERT_EQ(__archive_entry_acl_parse_w(e.get(), L"user::rwx,user:backup:r--:1005,mask::r-x,other:r--", ACCESS),
              ARCHIVE_OK);
    // User rwx gives 7, the absent group gives 0 and other r-- gives 4. The mask r-x is kept in
    // the list and leaves the mode alone.
    EXPECT_EQ(archive_entry_mode(e.get()), 0704u);
    // The first three items are made up from the mode, with id -1 and no name; the stored entries
    // follow in the order they were parsed.
    EXPECT_EQ(walk(e.get(), ACCESS), (std::vector<item>{
                                         {ACCESS, 7, ARCHIVE_ENTRY_ACL_USER_OBJ, -1, ""},
                                         {ACCESS, 0, ARCHIVE_ENTRY_ACL_GROUP_OBJ, -1, ""},
                                         {ACCESS, 4, ARCHIVE_ENTRY_ACL_OTHER, -1, ""},
                                         {ACCESS, 4, ARCHIVE_ENTRY_ACL_USER, 1005, "backup"},
                                         {ACCESS, 5, ARCHIVE_ENTRY_ACL_MASK, -1, ""},
                                     }));

    entry_ptr d(archive_entry_new());
    ASSERT_EQ(__archive_entry_acl_parse_w(d.get(), L"defaultgroup::r-x", ACCESS), ARCHIVE_OK);
    // The prefix outranks the ACCESS argument. A default walk has no items from the mode, so this
    // one entry is the whole result.
    EXPECT_EQ(walk(d.get(), DEFAULT),
              (std::vector<item>{{DEFAULT, 5, ARCHIVE_ENTRY_ACL_GROUP_OBJ, -1, ""}}));

    entry_ptr big(archive_entry_new());
    ASSERT_EQ(__archive_entry_acl_parse_w(big.get(), L"user:x:r--:99999999999", ACCESS), ARCHIVE_OK);
    // The named user is last, behind the three items from the mode.
    EXPECT_EQ(walk(big.get(), ACCESS).back().id, 2147483647);  // saturates

    // A null text counts as nothing to parse, not as an error.
    EXPECT_EQ(__archive_entry_acl_parse_w(e.get(), nullptr, ACCESS), ARCHIVE_OK);
}

// Each text is parsed into a fresh entry, so no row can lean on what an earlier one left behind.
TEST(AclText, MalformedTextIsRefused) {
    const struct {
        const wchar_t *text;
        const char *why;
    } bad[] = {
        {L"bogus::rwx", "unknown tag"},
        {L"user::rwz", "bad permission letter"},
        {L"user::", "empty permission field"},
        {L"user", "no permission field"},
        {L"default:user::rwx", "the colon form of the default mark is not read"},
        {L"other", "other without permissions"},
        {L"other::", "other with an empty permission field"},
        {L"mask:r-x:", "three fields with a non-empty second"},
        {L"other:x:r--", "three fields with a qualifier"},
        {L"mask::r-x:5", "four fields"},
        {L":rwx", "empty tag"},
        {L"user::rwx,\n", "an empty entry after the last separator"},
    };
    for (const auto &b : bad) {
        entry_ptr e(archive_entry_new());
        EXPECT_EQ(__archive_entry_acl_parse_w(e.get(), b.text, ACCESS), ARCHIVE_WARN) << b.why;
    }

    // Entries before the bad one stay.
    entry_ptr e(archive_entry_new());
    EXPECT_EQ(__archive_entry_acl_parse_w(e.get(), L"user:a:r--:1,bogus::rwx,user:b:r--:2", ACCESS), ARCHIVE_WARN);
    // Three items come from the mode and one is user a. User b stands behind the bad entry and is
    // not added; had parsing gone on, the size would be 5.
    EXPECT_EQ(walk(e.get(), ACCESS).size(), 4u);
}

TEST(AclText, NothingMatchingGivesNull) {
    entry_ptr e(archive_entry_new());
    archive_entry_set_mode(e.get(), 0755);
    // A mode alone is no ACL: the three access items are only reported once an extended access
    // entry exists.
    EXPECT_EQ(archive_entry_acl_text_w(e.get(), ACCESS), nullptr);
    archive_entry_acl_add_entry(e.get(), DEFAULT, 7, ARCHIVE_ENTRY_ACL_USER_OBJ, -1, nullptr);
    EXPECT_EQ(archive_entry_acl_text_w(e.get(), ACCESS), nullptr);
    // Only the stored default entry is written; the group and other bits of mode 0755 do not leak
    // into it.
    EXPECT_EQ(wsv(archive_entry_acl_text_w(e.get(), DEFAULT)), L"user::rwx");
}

// ---- List operations ----

TEST(AclList, AccessOwnerGroupOtherGoIntoTheMode) {
    entry_ptr e(archive_entry_new());
    // The file type bits are set beforehand to show that the permission updates below keep them.
    archive_entry_set_mode(e.get(), 0100000);
    archive_entry_acl_add_entry(e.get(), ACCESS, 6, ARCHIVE_ENTRY_ACL_USER_OBJ, -1, nullptr);
    archive_entry_acl_add_entry_w(e.get(), ACCESS, 5, ARCHIVE_ENTRY_ACL_GROUP_OBJ, -1, nullptr);
    // 0xC is binary 1100; its low three bits are 100, so other receives 4. The three calls also
    // cover the narrow, wide and counted-wide forms of the function.
    archive_entry_acl_add_entry_w_len(e.get(), ACCESS, 0xC, ARCHIVE_ENTRY_ACL_OTHER, -1, nullptr, 0);
    EXPECT_EQ(archive_entry_mode(e.get()), 0100654u);  // only the low three bits count
    // Nothing reached the list, so the count is 0 although the permissions were stored.
    EXPECT_EQ(archive_entry_acl_count(e.get(), ACCESS | DEFAULT), 0);

    // The same tag with the default type does go into the list, and the mode stays as it was.
    archive_entry_acl_add_entry(e.get(), DEFAULT, 6, ARCHIVE_ENTRY_ACL_USER_OBJ, -1, nullptr);
    EXPECT_EQ(archive_entry_acl_count(e.get(), DEFAULT), 1);
    EXPECT_EQ(archive_entry_mode(e.get()), 0100654u);

    archive_entry_acl_add_entry(e.get(), 0x300, 6, ARCHIVE_ENTRY_ACL_USER, 1, "x");  // not a single type
    EXPECT_EQ(archive_entry_acl_count(e.get(), DEFAULT), 1);
}

// User 1001 is added twice and ends with the later permissions and name. Group 1001 shares the id
// but not the tag, so it stays a separate entry.
TEST(AclList, SameTypeTagAndIdReplaces) {
    entry_ptr e(archive_entry_new());
    archive_entry_acl_add_entry(e.get(), ACCESS, 4, ARCHIVE_ENTRY_ACL_USER, 1001, "old");
    archive_entry_acl_add_entry_w(e.get(), ACCESS, 6, ARCHIVE_ENTRY_ACL_USER, 1001, L"new");
    archive_entry_acl_add_entry(e.get(), ACCESS, 1, ARCHIVE_ENTRY_ACL_GROUP, 1001, "grp");
    EXPECT_EQ(walk(e.get(), ACCESS), (std::vector<item>{
                                         {ACCESS, 0, ARCHIVE_ENTRY_ACL_USER_OBJ, -1, ""},
                                         {ACCESS, 0, ARCHIVE_ENTRY_ACL_GROUP_OBJ, -1, ""},
                                         {ACCESS, 0, ARCHIVE_ENTRY_ACL_OTHER, -1, ""},
                                         {ACCESS, 6, ARCHIVE_ENTRY_ACL_USER, 1001, "new"},
                                         {ACCESS, 1, ARCHIVE_ENTRY_ACL_GROUP, 1001, "grp"},
                                     }));
    // An empty name clears the stored one.
    archive_entry_acl_add_entry(e.get(), ACCESS, 6, ARCHIVE_ENTRY_ACL_USER, 1001, "");
    // With the name gone, the id takes its place in the text even without EXTRA_ID; the group
    // still has its name and shows no id.
    EXPECT_EQ(wsv(archive_entry_acl_text_w(e.get(), ACCESS)),
              L"user::---,group::---,other::---,user:1001:rw-,group:grp:--x");
}

TEST(AclList, CountResetAndWalk) {
    entry_ptr e(archive_entry_new());
    EXPECT_EQ(archive_entry_acl_count(e.get(), ACCESS), 0);
    EXPECT_EQ(archive_entry_acl_reset(e.get(), ACCESS), 0);
    int type, permset, tag, id;
    // Starts as a non-null value so that the check below proves the failed call overwrote it.
    const char *name = "x";
    EXPECT_EQ(archive_entry_acl_next(e.get(), ACCESS, &type, &permset, &tag, &id, &name), ARCHIVE_WARN);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(id, -1);

    archive_entry_set_mode(e.get(), 0640);
    archive_entry_acl_add_entry(e.get(), ACCESS, 7, ARCHIVE_ENTRY_ACL_USER, 12, "twelve");
    archive_entry_acl_add_entry(e.get(), DEFAULT, 7, ARCHIVE_ENTRY_ACL_USER, 13, "thirteen");
    // One stored entry plus the three from the mode. Those three are added once when access is
    // asked for, hence 4 + 1 = 5 for both types together.
    EXPECT_EQ(archive_entry_acl_count(e.get(), ACCESS), 4);
    EXPECT_EQ(archive_entry_acl_count(e.get(), DEFAULT), 1);
    EXPECT_EQ(archive_entry_acl_count(e.get(), ACCESS | DEFAULT), 5);
    EXPECT_EQ(walk(e.get(), ACCESS), (std::vector<item>{
                                         {ACCESS, 6, ARCHIVE_ENTRY_ACL_USER_OBJ, -1, ""},
                                         {ACCESS, 4, ARCHIVE_ENTRY_ACL_GROUP_OBJ, -1, ""},
                                         {ACCESS, 0, ARCHIVE_ENTRY_ACL_OTHER, -1, ""},
                                         {ACCESS, 7, ARCHIVE_ENTRY_ACL_USER, 12, "twelve"},
                                     }));
    EXPECT_EQ(walk(e.get(), DEFAULT), (std::vector<item>{{DEFAULT, 7, ARCHIVE_ENTRY_ACL_USER, 13, "thirteen"}}));
    // The walk ends in the idle state.
    EXPECT_EQ(archive_entry_acl_next(e.get(), ACCESS, &type, &permset, &tag, &id, &name), ARCHIVE_WARN);

    archive_entry_acl_clear(e.get());
    EXPECT_EQ(archive_entry_acl_count(e.get(), ACCESS | DEFAULT), 0);
    EXPECT_EQ(archive_entry_acl_text_w(e.get(), ACCESS), nullptr);
}

TEST(AclList, WideNameWithLength) {
    entry_ptr e(archive_entry_new());
    // The length wins over the terminator, so only "abc" is stored. Below, length 0 means no name
    // at all, and the id 4 is printed in the name's place without being repeated at the end.
    archive_entry_acl_add_entry_w_len(e.get(), DEFAULT, 4, ARCHIVE_ENTRY_ACL_USER, 3, L"abcdef", 3);
    archive_entry_acl_add_entry_w_len(e.get(), DEFAULT, 4, ARCHIVE_ENTRY_ACL_GROUP, 4, L"abc", 0);
    EXPECT_EQ(wsv(archive_entry_acl_text_w(e.get(), DEFAULT | EXTRA_ID)), L"user:abc:r--:3,group:4:r--");
}

// ---- Extended attributes ----

TEST(Xattr, NewestFirstAndEndOfList) {
    entry_ptr e(archive_entry_new());
    // The leading zero byte would cut the value to nothing if it were handled as a C string, so
    // the size must be what counts.
    const unsigned char binary[] = {0, 1, 2, 0xff};
    archive_entry_xattr_add_entry(e.get(), "user.bin", binary, sizeof binary);
    archive_entry_xattr_add_entry(e.get(), "user.empty", nullptr, 0);
    EXPECT_EQ(archive_entry_xattr_count(e.get()), 2);
    EXPECT_EQ(archive_entry_xattr_reset(e.get()), 2);

    const char *name;
    const void *value;
    size_t size;
    ASSERT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), ARCHIVE_OK);
    EXPECT_STREQ(name, "user.empty");
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), ARCHIVE_OK);
    EXPECT_STREQ(name, "user.bin");
    ASSERT_EQ(size, sizeof binary);
    EXPECT_NE(value, static_cast<const void *>(binary));  // a copy
    EXPECT_EQ(std::memcmp(value, binary, size), 0);
    // This list ends with ARCHIVE_WARN, unlike the ACL walk with its ARCHIVE_EOF, and the three
    // outputs are cleared so that no pointer from the previous step remains.
    EXPECT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), ARCHIVE_WARN);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(size, 0u);

    archive_entry_xattr_clear(e.get());
    EXPECT_EQ(archive_entry_xattr_reset(e.get()), 0);
}

}  // namespace
