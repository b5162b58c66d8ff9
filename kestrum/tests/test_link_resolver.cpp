// Hard-link resolution for each archive family.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive_entry.h"

namespace {

// Gives the smart pointer below its way to free a resolver, so the resolver and whatever it still
// holds go away even when an ASSERT leaves a test early.
struct resolver_deleter {
    void operator()(archive_entry_linkresolver *r) const noexcept { archive_entry_linkresolver_free(r); }
};
using resolver_ptr = std::unique_ptr<archive_entry_linkresolver, resolver_deleter>;

// The format code alone picks the linking rule. A resolver keeps its records between calls, so
// tests that loop over formats make a new one for each.
resolver_ptr make_resolver(int format) {
    resolver_ptr r(archive_entry_linkresolver_new());
    EXPECT_NE(r, nullptr);
    archive_entry_linkresolver_set_strategy(r.get(), format);
    return r;
}

// Calls that differ only in name describe one file, since inode 42 on device 1 is the default.
// `nlink` is the number of names the resolver should expect, not how many the test will pass. The
// size is 5 for each entry, which is where "[5]" in the expectations comes from. The caller owns
// the result until it goes to the resolver.
archive_entry *make_file(const std::string &name, unsigned nlink, std::int64_t ino = 42, dev_t dev = 1,
                         mode_t type = AE_IFREG) {
    archive_entry *e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_mode(e, type | 0644);
    archive_entry_set_nlink(e, nlink);
    archive_entry_set_dev(e, dev);
    archive_entry_set_ino64(e, ino);
    archive_entry_set_size(e, 5);
    return e;
}

// "b=>a" is a link to a without data; "c[5]" carries its 5 bytes; "-" is nothing.
std::string describe(archive_entry *e) {
    if (e == nullptr) return "-";
    std::string s = archive_entry_pathname(e);
    if (archive_entry_hardlink(e) != nullptr) s += std::string("=>") + archive_entry_hardlink(e);
    // An unset size is not the same as a size of zero: a link stripped of its data prints "b=>a",
    // while a link that keeps its size prints "b=>a[5]".
    if (archive_entry_size_is_set(e)) s += "[" + std::to_string(archive_entry_size(e)) + "]";
    return s;
}

// Passes each name through, then drains; returns what came out of each call as "entry|spare".
std::vector<std::string> run(archive_entry_linkresolver *r, const std::vector<archive_entry *> &in) {
    std::vector<std::string> out;
    // Records one call's result as text before freeing it, because the description reads from the
    // entries. Either pointer may be null here, as when the resolver holds an entry back.
    auto take = [&](archive_entry *e, archive_entry *f) {
        out.push_back(describe(e) + "|" + describe(f));
        archive_entry_free(e);  // whatever comes back belongs to the caller
        archive_entry_free(f);
    };
    for (archive_entry *entry : in) {
        // The spare pointer starts at a bogus address, so linkify has to overwrite it even when it
        // has nothing to return; a value left in place would be dereferenced by describe.
        archive_entry *e = entry, *f = reinterpret_cast<archive_entry *>(1);
        archive_entry_linkify(r, &e, &f);
        take(e, f);
    }
    // A null entry on input asks for one held entry per call, and a null entry on output ends the
    // drain. The spare must be null here, since a drained entry comes out alone.
    for (;;) {
        archive_entry *e = nullptr, *f = reinterpret_cast<archive_entry *>(1);
        archive_entry_linkify(r, &e, &f);
        EXPECT_EQ(f, nullptr);
        if (e == nullptr) break;
        take(e, nullptr);
        out.back() += " (drained)";
    }
    return out;
}

using strings = std::vector<std::string>;

TEST(LinkResolver, TarLinksLaterNamesToTheFirstWithoutData) {
    auto r = make_resolver(ARCHIVE_FORMAT_TAR_PAX_RESTRICTED);
    // With a link count of 3, a passes with its data and is remembered; b and c then come out as
    // links to a with no size.
    EXPECT_EQ(run(r.get(), {make_file("a", 3), make_file("b", 3), make_file("c", 3)}),
              (strings{"a[5]|-", "b=>a|-", "c=>a|-"}));
    // All three links were seen, so the inode is forgotten: d starts afresh.
    EXPECT_EQ(run(r.get(), {make_file("d", 3), make_file("e", 3)}), (strings{"d[5]|-", "e=>d|-"}));
}

TEST(LinkResolver, MtreeKeepsTheSizeOfLinks) {
    auto r = make_resolver(ARCHIVE_FORMAT_MTREE);
    EXPECT_EQ(run(r.get(), {make_file("a", 3), make_file("b", 3), make_file("c", 3)}),
              (strings{"a[5]|-", "b=>a[5]|-", "c=>a[5]|-"}));
}

TEST(LinkResolver, OldCpioKeepsDataOnEveryName) {
    // Zip, which stores no links at all, too.
    for (int format : {ARCHIVE_FORMAT_CPIO_POSIX, ARCHIVE_FORMAT_CPIO_BIN_LE, ARCHIVE_FORMAT_CPIO, ARCHIVE_FORMAT_ZIP}) {
        auto r = make_resolver(format);
        // No name waits for another and no arrow appears: each of the three comes out of its own
        // call with its 5 bytes.
        EXPECT_EQ(run(r.get(), {make_file("a", 3), make_file("b", 3), make_file("c", 3)}),
                  (strings{"a[5]|-", "b[5]|-", "c[5]|-"}))
            << std::hex << format;
    }
}

TEST(LinkResolver, NewCpioPutsTheDataOnTheLastName) {
    for (int format : {ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, ARCHIVE_FORMAT_CPIO_SVR4_CRC}) {
        auto r = make_resolver(format);
        // Entries lag one call behind. a is held, giving "-|-"; b pushes a out as a link to itself
        // without data and is held in turn; c completes the count of 3, so b comes out as a link
        // and c follows in the spare slot with the data.
        EXPECT_EQ(run(r.get(), {make_file("a", 3), make_file("b", 3), make_file("c", 3)}),
                  (strings{"-|-", "a=>a|-", "b=>a|c[5]"}))
            << std::hex << format;
    }
}

TEST(LinkResolver, NewCpioReleasesUnfinishedSetsWithDataAtTheEnd) {
    // The set of a and b expects 3 names and x expects 2, so b and x are still held when the input
    // ends. Their hash values are 43 and 6.
    auto r = make_resolver(ARCHIVE_FORMAT_CPIO_SVR4_NOCRC);
    // The drain goes by hash bucket: x (1 ^ 7) comes before b (1 ^ 42).
    EXPECT_EQ(run(r.get(), {make_file("a", 3), make_file("b", 3), make_file("x", 2, 7)}),
              (strings{"-|-", "a=>a|-", "-|-", "x[5]|- (drained)", "b[5]|- (drained)"}));
}

TEST(LinkResolver, NewCpioDrainsEveryHeldNameAndCanBeUsedAgain) {
    auto r = make_resolver(ARCHIVE_FORMAT_CPIO_SVR4_CRC);
    constexpr int held = 3000;  // enough to grow the table while holding them
    for (int i = 0; i < held; ++i) {
        // Each inode is different and expects 2 names, so no entry finds its partner. The null
        // results checked below mean the resolver has taken the entry, leaving nothing to free
        // here.
        archive_entry *e = make_file("n" + std::to_string(i), 2, 1000 + i), *f;
        archive_entry_linkify(r.get(), &e, &f);
        ASSERT_EQ(e, nullptr);
        ASSERT_EQ(f, nullptr);
    }
    // The drain need not follow insertion order, so entries are ticked off by number: a repeat
    // fails inside the loop and a lost one shows in the final count.
    std::vector<bool> seen(held);
    for (;;) {
        archive_entry *e = nullptr, *f;
        archive_entry_linkify(r.get(), &e, &f);
        if (e == nullptr) break;
        // Skips the leading "n", so "n17" gives 17.
        const int i = std::stoi(archive_entry_pathname(e) + 1);
        EXPECT_FALSE(seen[i]);
        seen[i] = true;
        EXPECT_EQ(describe(e), "n" + std::to_string(i) + "[5]");
        archive_entry_free(e);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), held);
    // A pair seen after the drain is resolved as usual.
    EXPECT_EQ(run(r.get(), {make_file("p", 2, 1), make_file("q", 2, 1)}), (strings{"-|-", "p=>p|q[5]"}));
}

TEST(LinkResolver, FreeingReleasesHeldEntries) {
    // Leaks here show up under the address sanitizer.
    auto r = make_resolver(ARCHIVE_FORMAT_CPIO_SVR4_NOCRC);
    for (const char *name : {"a", "b"}) {
        archive_entry *e = make_file(name, 4), *f;
        archive_entry_linkify(r.get(), &e, &f);
        // Frees nothing on the first pass, where a is held and `e` is null. On the second pass it
        // frees a, pushed out by b. With 4 names expected, b stays held and is left for the
        // resolver's own deleter.
        archive_entry_free(e);
    }
}

TEST(LinkResolver, DirectoriesDevicesAndSingleLinksPassUnchanged) {
    for (int format : {ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FORMAT_MTREE, ARCHIVE_FORMAT_CPIO_SVR4_NOCRC}) {
        for (mode_t type : {AE_IFDIR, AE_IFBLK, AE_IFCHR}) {
            auto r = make_resolver(format);
            // Both entries share device, inode and a link count of 2, so only the file type keeps
            // them from being paired.
            EXPECT_EQ(run(r.get(), {make_file("a", 2, 42, 1, type), make_file("b", 2, 42, 1, type)}),
                      (strings{"a[5]|-", "b[5]|-"}))
                << std::hex << format << " " << type;
        }
        auto r = make_resolver(format);
        // Here the type and inode would match, but a link count of 1 means no other name is
        // expected, so even the new cpio rule must not hold them back.
        EXPECT_EQ(run(r.get(), {make_file("a", 1), make_file("b", 1)}), (strings{"a[5]|-", "b[5]|-"}));
    }
}

TEST(LinkResolver, OtherFormatsUseTheTarRule) {
    for (int format : {ARCHIVE_FORMAT_SHAR_BASE, ARCHIVE_FORMAT_AR_GNU, 0}) {
        auto r = make_resolver(format);
        EXPECT_EQ(run(r.get(), {make_file("a", 2), make_file("b", 2)}), (strings{"a[5]|-", "b=>a|-"}));
    }
    resolver_ptr fresh(archive_entry_linkresolver_new());  // the strategy before any is set
    EXPECT_EQ(run(fresh.get(), {make_file("a", 2), make_file("b", 2)}), (strings{"a[5]|-", "b=>a|-"}));
    // Freeing a null resolver must do nothing; the check is simply that the call returns.
    archive_entry_linkresolver_free(nullptr);
}

TEST(LinkResolver, SameInodeOnAnotherDeviceIsAnotherFile) {
    // 1 ^ 6 and 0 ^ 7 are both 7. Telling the files apart takes a comparison of device and inode,
    // so c must find b and d must find a.
    auto r = make_resolver(ARCHIVE_FORMAT_TAR_USTAR);
    // dev ^ ino is the same for both, so they share a chain but must not match.
    EXPECT_EQ(run(r.get(), {make_file("a", 2, 6, 1), make_file("b", 2, 7, 0), make_file("c", 2, 7, 0),
                            make_file("d", 2, 6, 1)}),
              (strings{"a[5]|-", "b[5]|-", "c=>b|-", "d=>a|-"}));
}

TEST(LinkResolver, ManyInodesStayFindableAsTheTableGrows) {
    // Well past 2048 records, so the table doubles at least once; every second
    // inode collides in the hash with its neighbour on another device.
    constexpr int inodes = 5000;
    auto r = make_resolver(ARCHIVE_FORMAT_TAR_USTAR);
    // Neighbours 4 and 5 both get 100004. The loops XOR in the device, giving inode 100004 on
    // device 0 and 100005 on device 1, and the hash dev ^ ino is 100004 for both.
    auto ino_of = [](int i) { return static_cast<std::int64_t>(i / 2 * 2 + 100000); };
    auto dev_of = [](int i) { return static_cast<dev_t>(i % 2); };
    auto name_of = [](int i, char round) { return std::string(1, round) + std::to_string(i); };
    // The whole x round runs before y begins, so 5000 records are live together and y must find
    // those made before the table grew.
    for (char round : {'x', 'y'}) {
        for (int i = 0; i < inodes; ++i) {
            archive_entry *e = make_file(name_of(i, round), 3, ino_of(i) ^ dev_of(i), dev_of(i)), *f;
            archive_entry_linkify(r.get(), &e, &f);
            ASSERT_EQ(f, nullptr);
            if (round == 'x') {
                ASSERT_EQ(archive_entry_hardlink(e), nullptr) << i;
            } else {
                ASSERT_EQ(describe(e), name_of(i, 'y') + "=>" + name_of(i, 'x')) << i;
            }
            archive_entry_free(e);
        }
    }
    // The third name drops every record; a fourth round starts afresh.
    for (char round : {'z', 'w'}) {
        for (int i = 0; i < inodes; ++i) {
            archive_entry *e = make_file(name_of(i, round), 3, ino_of(i) ^ dev_of(i), dev_of(i)), *f;
            archive_entry_linkify(r.get(), &e, &f);
            if (round == 'z') {
                // The target is still the first name x, not the more recent y. This is the third
                // of 3 expected names, so it also uses up the record.
                ASSERT_EQ(describe(e), name_of(i, 'z') + "=>" + name_of(i, 'x')) << i;
            } else {
                // With the records gone, a fourth name counts as the first of a new set and
                // carries no link.
                ASSERT_EQ(archive_entry_hardlink(e), nullptr) << i;
            }
            archive_entry_free(e);
        }
    }
}

}  // namespace
