// The ustar and pax writers: header fields byte by byte, the limits plain ustar cannot pass, the
// extended-header records, and archives read back by Python's tarfile, GNU tar and our own reader.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "archive_write_private.h"
#include "archive_write_set_format_ustar.h"
#include "format_writer_util.h"
#include "tar_test_util.h"
#include "test_kit.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Tar is laid out in units of this size: a header takes one block and data is padded to a whole
// number of them. Offsets such as 1024 or 2560 further down are multiples of it.
constexpr std::size_t block = 512;
// 2^33 is the first value that needs twelve octal digits (100000000000). Eleven digits stop at
// 77777777777, one below it, which is why this number serves as the edge for both size and mtime.
constexpr std::int64_t eight_gib = std::int64_t{1} << 33;

using writer_test::entry_ptr;
using writer_test::make_entry;
using writer_test::member;

using setter_fn = int (*)(struct archive *) noexcept;
// One row per writer under test. The two flags drive the expectations: full implies pax, while the
// restricted writer has pax without full, so its extended headers depend on the entry.
struct writer_kind {
    const char *name;
    setter_fn setter;
    bool pax;   // any pax form
    bool full;  // pax interchange: an extended header for every entry
};
const writer_kind ustar_kind{"ustar", archive_write_set_format_ustar, false, false};
const writer_kind pax_kind{"pax", archive_write_set_format_pax, true, true};
const writer_kind restricted_kind{"restricted", archive_write_set_format_pax_restricted, true, false};

// Takes every byte until `limit`, then fails every write, so a huge entry costs only its headers.
struct sink {
    // The check looks at what is already held, not at what the new write would bring, so the last
    // accepted write may pass the limit. With limit 2048 and 1536 bytes held, a write of 1024
    // still goes in whole and the next one fails.
    std::string bytes;
    std::size_t limit = std::string::npos;
    static ssize_t write(struct archive *, void *self, const void *buffer, std::size_t length) {
        auto *s = static_cast<sink *>(self);
        // A negative return is how a write callback reports failure to the library. Returning the
        // full length below tells it that nothing is left to send again.
        if (s->bytes.size() >= s->limit) return -1;
        s->bytes.append(static_cast<const char *>(buffer), length);
        return static_cast<ssize_t>(length);
    }
};

struct header_result {
    int status;
    std::string message;
    std::int64_t size_after;  // the caller's entry size once the header is written
};

// What one run of a writer left behind. The headers vector runs parallel to the entries given in,
// with refused ones included, so index i means the same entry in both.
struct written {
    std::string bytes;
    std::vector<header_result> headers;
    int close_status = ARCHIVE_OK;
};

// Building a std::string from a null pointer is undefined, so a handle with no error text has to
// be turned into an empty string first.
const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// Writes with no blocking, so the bytes are exactly what the format produced.
template <class Prepare>
written write_entries(const writer_kind &kind, const std::vector<entry_ptr> &entries, Prepare prepare,
                      std::size_t limit = std::string::npos) {
    // The sink lives on this stack frame and the handle keeps a pointer to it, so the handle must
    // be finished before the function returns.
    written out;
    sink s;
    s.limit = limit;
    struct archive *a = archive_write_new();
    EXPECT_EQ(kind.setter(a), ARCHIVE_OK);
    archive_write_set_bytes_per_block(a, 0);
    EXPECT_EQ(archive_write_open(a, &s, nullptr, sink::write, nullptr), ARCHIVE_OK);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        archive_entry *e = entries[i].get();
        const int r = archive_write_header(a, e);
        // The size is read back from the caller's entry after the header call because a writer may
        // change the entry: a directory given with size 5 comes back with 0. The message is taken
        // now, before a later call on the handle can replace it.
        out.headers.push_back({r, r == ARCHIVE_OK ? "" : text_or_empty(archive_error_string(a)), archive_entry_size(e)});
        // Status codes get smaller as they get worse, so this lets through ARCHIVE_OK and
        // ARCHIVE_WARN and skips the callback for a refused entry. A warned entry still gets its
        // data call, which the pax test for sockets relies on.
        if (r >= ARCHIVE_WARN) prepare(a, i);
    }
    // The end blocks reach the sink during this call, so the bytes may be moved out only after it.
    // It also releases the handle.
    out.close_status = archive_write_finish(a);
    out.bytes = std::move(s.bytes);
    return out;
}

// Builds the entries first and then hands each member's data over by index, so entries and members
// must stay in the same order. The lambda may hold members by reference because write_entries
// calls it before returning.
written write_members(const writer_kind &kind, const std::vector<member> &members) {
    std::vector<entry_ptr> entries;
    for (const member &m : members) entries.push_back(make_entry(m));
    return write_entries(kind, entries, [&](struct archive *a, std::size_t i) {
        const std::string &data = members[i].data;
        if (!data.empty()) archive_write_data(a, data.data(), data.size());
    });
}

written write_one(const writer_kind &kind, const member &m) { return write_members(kind, {m}); }

// The width is cut short if the output ends early, and a start beyond the end throws
// std::out_of_range, which GoogleTest reports as a failed test.
std::string field(const std::string &bytes, std::size_t header_at, std::size_t offset, std::size_t width) {
    return bytes.substr(header_at + offset, width);
}

// A text field as a C reader sees it: up to the first NUL.
std::string text_field(const std::string &bytes, std::size_t header_at, std::size_t offset, std::size_t width) {
    std::string f = field(bytes, header_at, offset, width);
    // A field filled to its last byte has no NUL. find then gives npos and substr returns the
    // whole width, so a 100-byte name comes back complete.
    return f.substr(0, f.find('\0'));
}

// Parsing stops at the first character that is not an octal digit, so "00000000043 " gives 35 and
// the trailing space does no harm. A base-256 field starts with a byte that is no digit and makes
// stoll throw, so this suits octal fields alone.
std::int64_t octal_field(const std::string &bytes, std::size_t header_at, std::size_t offset, std::size_t width) {
    return std::stoll(text_field(bytes, header_at, offset, width), nullptr, 8);
}

// The keyword=value records of the extended header at `header_at`, in order.
std::vector<std::pair<std::string, std::string>> pax_records(const std::string &bytes, std::size_t header_at) {
    std::vector<std::pair<std::string, std::string>> records;
    // The size field of the extended header (offset 124, 12 bytes) counts the record bytes without
    // the padding, so the zeros that fill the last block are not parsed as records.
    const auto size = static_cast<std::size_t>(octal_field(bytes, header_at, 124, 12));
    std::string body = bytes.substr(header_at + block, size);
    while (!body.empty()) {
        const std::size_t space = body.find(' ');
        const std::size_t length = std::stoul(body.substr(0, space));
        // A record's length covers its own digits, the space, the text and the newline. In "14
        // uid=300000\n" the space is at 2, so the text starts at 3 and runs for 14 - 2 - 2 = 10
        // characters, "uid=300000".
        const std::string record = body.substr(space + 1, length - space - 2);
        EXPECT_EQ(body[length - 1], '\n');
        // Splitting at the first equals sign leaves later ones in the value, where they are legal,
        // for instance in a path.
        const std::size_t eq = record.find('=');
        records.emplace_back(record.substr(0, eq), record.substr(eq + 1));
        body.erase(0, length);
    }
    return records;
}

// Gives lookup by keyword at the cost of order; tests that care about order use the vector. If a
// keyword is repeated, the first record is kept. Looking up a missing keyword with [] gives an
// empty string, so a comparison with the wanted value fails instead of crashing.
std::map<std::string, std::string> record_map(const std::vector<std::pair<std::string, std::string>> &records) {
    return {records.begin(), records.end()};
}

// Switches the process-wide locale for one scope. An unknown name leaves the locale as it was and
// sets ok to false, so a test that depends on the switch has to check ok.
struct locale_guard {
    // This member must stay ahead of ok: members are initialised in declaration order, and the old
    // name has to be copied before the constructor body's setlocale call changes it. It is a copy
    // because a later setlocale may overwrite the returned text.
    std::string saved = std::setlocale(LC_ALL, nullptr);
    bool ok;
    explicit locale_guard(const char *name) : ok(std::setlocale(LC_ALL, name) != nullptr) {}
    ~locale_guard() { std::setlocale(LC_ALL, saved.c_str()); }
};

// ---- Peers ----

struct command_result {
    // Stays at -1 when the command could not be started or did not exit by itself, so a check
    // against 0 also catches those cases.
    int exit_code;
    std::string out, err;
};

// GNU tar names every keyword it does not know; that is chatter, not a fault in the archive.
std::string without_unknown_keyword_notes(const std::string &err) {
    // Filters line by line and puts back the newline that getline removes. If nothing but the
    // notes was there, the result is empty, and that is what the callers compare with.
    std::istringstream lines(err);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.find("Ignoring unknown extended header keyword") == std::string::npos) kept += line + "\n";
    return kept;
}

// Prints one line of fifteen tab-separated columns per member, in the order python_read takes them
// apart. Names and data go out as hex, so tabs, newlines or bytes that are not UTF-8 cannot upset
// the columns, and "-" stands for empty. The time is floored, not truncated, to match whole
// seconds before the epoch. With "first" it reads a single header and no data, which allows an
// archive whose body is absent.
const char peer_script[] = R"PY(
import sys, tarfile
def hx(s):
    return s.encode('utf-8', 'surrogateescape').hex() if s else '-'
tf = tarfile.open(sys.argv[1], 'r:', encoding='utf-8', errors='surrogateescape')
first_only = sys.argv[2] == 'first'
for ti in ([tf.next()] if first_only else tf.getmembers()):
    data = tf.extractfile(ti).read().hex() if ti.isreg() and not first_only else ''
    print('\t'.join([hx(ti.name), ti.type.decode('latin-1'), str(ti.size), '%o' % ti.mode,
                     str(ti.uid), str(ti.gid), hx(ti.uname), hx(ti.gname), str(int(ti.mtime // 1)),
                     hx(ti.linkname), str(ti.devmajor), str(ti.devminor), data or '-',
                     ','.join(sorted(ti.pax_headers)) or '-', ti.pax_headers.get('mtime', '-')]))
)PY";

// Filled by position from the script's columns, so the order of these fields, the script's print
// list and the indices in python_read must change together. Numbers stay as text and are compared
// as text.
struct peer_member {
    std::string name, type, size, mode, uid, gid, uname, gname, mtime, linkname, devmajor, devminor, data,
        pax_keys, pax_mtime;
};

std::string unhex(const std::string &h) {
    if (h == "-") return "";
    std::string out;
    // Takes two digits at a time: "636166c3a9" becomes the five bytes of "caf" and a two-byte
    // letter.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Fixture for tests that hand an archive to another program. Each peer is asked for with
// have_python or have_gnu_tar, and where it is absent the test still runs its other checks.
class tar_peers : public ::testing::Test {
protected:
    // Must be declared before dir, which is initialised from its path.
    test_kit::scratch_dir scratch{"kestrum-tarw"};
    fs::path dir = scratch.path();

    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before a test starts Python.
    void SetUp() override { std::ofstream(dir / "peer.py") << peer_script; }

    // With the default name each call overwrites the file of the one before, which suits loops
    // that read an archive back at once. The GNU tar checks pass a name of their own. The stream
    // is a temporary here too, so the bytes are flushed before the path is returned.
    fs::path save(const std::string &bytes, const std::string &name = "out.tar") {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // popen gives one pipe, so standard error goes to a file and is read afterwards; the two
    // streams stay apart, and tests can demand that the peer said nothing. The shell truncates
    // that file on each run.
    command_result run(const std::string &command) {
        const fs::path err = dir / "stderr.txt";
        command_result r{-1, "", ""};
        FILE *p = popen((command + " 2>" + err.string()).c_str(), "r");
        if (p == nullptr) return r;
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int status = pclose(p);
        // WEXITSTATUS means something only for a normal exit; a peer stopped by a signal is
        // reported as -1.
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(err);
        r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return r;
    }

    static bool have_python() { return test_kit::peer_available("python3"); }
    static bool have_gnu_tar() { return test_kit::peer_available("tar"); }

    // Saves the bytes, runs the script and turns its lines into members. Failures here are EXPECT
    // and ADD_FAILURE because the ASSERT macros return without a value and do not compile in a
    // function that returns one. Callers therefore check the number of members before they index.
    std::vector<peer_member> python_read(const std::string &bytes, bool first_only = false) {
        const fs::path archive = save(bytes);
        const command_result r = run("python3 " + (dir / "peer.py").string() + " " + archive.string() +
                                     (first_only ? " first" : " all"));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<peer_member> members;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::istringstream cols(line);
            for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
            // The script writes "-" for an empty value, so no column is empty and getline cannot
            // lose a trailing one. Any other count means that the script and this parser disagree.
            if (f.size() != 15) {
                ADD_FAILURE() << "bad peer line: " << line;
                continue;
            }
            members.push_back({unhex(f[0]), f[1], f[2], f[3], f[4], f[5], unhex(f[6]), unhex(f[7]), f[8],
                               unhex(f[9]), f[10], f[11], f[12] == "-" ? "" : unhex(f[12]), f[13], f[14]});
        }
        return members;
    }
};

// ---- ustar: where a long path is cut ----

struct split_case {
    // The prefix length has three meanings: 0 says the path sits whole in the name field, a
    // positive number says where it is cut, and no value says the writer must refuse it.
    const char *why;
    std::string path;
    std::optional<std::size_t> prefix_length;  // nothing: the path cannot be stored
};

TEST_F(tar_peers, UstarSplitsLongPathsAtASlashThatFitsBothFields) {
    const std::string p155 = std::string(100, 'a') + "/" + std::string(54, 'b');  // 155 bytes
    // The name field holds 100 bytes and the prefix 155; the slash between them is stored in
    // neither, so at most 256 bytes fit. The cut must leave 1 to 100 bytes after it and 1 to 155
    // before it. For 50 + 1 + 10 + 1 + 80 = 142 bytes, the earliest cut is at 142 - 101 = 41, and
    // the first slash from there is at 50, leaving a name of 91 bytes. A slash at 0 would give an
    // empty prefix, and readers would then lose it.
    const split_case cases[] = {
        {"99 bytes", std::string(99, 'n'), 0},
        {"100 bytes fill the name field", std::string(100, 'n'), 0},
        {"101 bytes and no slash", std::string(101, 'n'), std::nullopt},
        {"only slash at byte 60", std::string(60, 'p') + "/" + std::string(89, 'n'), 60},
        {"no slash in the last 101 bytes", std::string(30, 'p') + "/" + std::string(119, 'n'), std::nullopt},
        {"256 bytes: both fields full", p155 + "/" + std::string(100, 'c'), 155},
        {"prefix would need 156 bytes", p155 + "x/" + std::string(99, 'c'), std::nullopt},
        {"the usable slash is the last byte", std::string(150, 'd') + "/", std::nullopt},
        {"first slash after the cut point wins", std::string(50, 'a') + "/" + std::string(10, 'b') + "/" +
                                                     std::string(80, 'c'), 50},
        {"a leading slash is no prefix", "/" + std::string(100, 'x'), std::nullopt},
        {"leading slash, then a usable one", "/x/" + std::string(99, 'y'), 2},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.why);
        member m{.path = c.path, .data = "x"};
        // The second member shows that the handle is still usable after a refusal. As a refused
        // entry writes nothing, its header then sits at byte 0.
        const written w = write_members(ustar_kind, {m, member{.path = "next"}});
        ASSERT_EQ(w.headers.size(), 2U);
        EXPECT_EQ(w.headers[1].status, ARCHIVE_OK);
        if (!c.prefix_length) {
            EXPECT_EQ(w.headers[0].status, ARCHIVE_FAILED);
            EXPECT_EQ(w.headers[0].message, "Pathname too long");
            EXPECT_EQ(w.bytes.size(), 3 * block);  // only "next" and the end blocks
            EXPECT_EQ(text_field(w.bytes, 0, 0, 100), "next");
            continue;
        }
        EXPECT_EQ(w.headers[0].status, ARCHIVE_OK);
        const std::size_t n = *c.prefix_length;
        EXPECT_EQ(text_field(w.bytes, 0, 345, 155), c.path.substr(0, n));
        // Skips the slash at the cut, which the archive does not store. For the 150-byte path cut
        // at 60, the name is the 150 - 61 = 89 bytes from offset 61; with no prefix, the
        // comparison starts at 0.
        EXPECT_EQ(field(w.bytes, 0, 0, 100).substr(0, c.path.size() - (n ? n + 1 : 0)),
                  c.path.substr(n ? n + 1 : 0));
        // The joined name is the real proof: a reader that follows the format has to put prefix,
        // slash and name together into the path that was given.
        if (have_python()) {
            const auto peer = python_read(w.bytes);
            ASSERT_EQ(peer.size(), 2U);
            EXPECT_EQ(peer[0].name, c.path);
        }
    }
}

// ---- ustar: what it cannot hold fails the entry and writes nothing ----

struct limit_case {
    // A row with a null message is the last value that fits; the others must give exactly this
    // text. The rows come in pairs around an edge where they can.
    const char *why;
    member m;
    const char *message;  // nullptr: fits
};

TEST_F(tar_peers, UstarRejectsValuesItCannotHold) {
    // Numeric ids get six octal digits in strict form, so 0777777 (262143) fits and 262144 does
    // not. Names may fill their 32 bytes with no terminator. Size and mtime have eleven digits,
    // and a negative time has no octal form. When both ids are too large the two messages are
    // joined, so the formatter must go on checking after its first complaint.
    const limit_case cases[] = {
        {"link of 100 bytes", {.path = "l", .type = AE_IFLNK, .symlink = std::string(100, 't')}, nullptr},
        {"link of 101 bytes", {.path = "l", .type = AE_IFLNK, .symlink = std::string(101, 't')},
         "Link contents too long"},
        {"hard link of 101 bytes", {.path = "h", .hardlink = std::string(101, 't')}, "Link contents too long"},
        {"symlink of 2000 bytes", {.path = "l", .type = AE_IFLNK, .symlink = std::string(2000, 't')},
         "Link contents too long"},
        {"user name of 32 bytes", {.path = "f", .uname = std::string(32, 'u')}, nullptr},
        {"user name of 33 bytes", {.path = "f", .uname = std::string(33, 'u')}, "Username too long"},
        {"group name of 33 bytes", {.path = "f", .gname = std::string(33, 'g')}, "Group name too long"},
        {"largest uid", {.path = "f", .uid = 0777777}, nullptr},
        {"uid one past six digits", {.path = "f", .uid = 0777777 + 1}, "Numeric user ID too large"},
        {"uid above 2097151", {.path = "f", .uid = 2097152}, "Numeric user ID too large"},
        {"gid one past six digits", {.path = "f", .gid = 0777777 + 1}, "Numeric group ID too large"},
        {"uid and gid too large", {.path = "f", .uid = 0777777 + 1, .gid = 0777777 + 1},
         "Numeric user ID too large; Numeric group ID too large"},
        {"size of 8 GiB", {.path = "f", .size = eight_gib}, "File size out of range"},
        {"mtime past eleven digits", {.path = "f", .mtime = eight_gib}, "File modification time too large"},
        {"mtime before the epoch", {.path = "f", .mtime = -1}, "File modification time too large"},
        {"device major too large", {.path = "c", .type = AE_IFCHR, .rdevmajor = 0777777 + 1},
         "Major device number too large"},
        {"device minor too large", {.path = "b", .type = AE_IFBLK, .rdevminor = 0777777 + 1},
         "Minor device number too large"},
        {"socket", {.path = "s", .type = AE_IFSOCK}, "tar format cannot archive socket"},
        {"no file type", {.path = "t", .type = 0}, "tar format cannot archive this (mode=0644)"},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.why);
        const written w = write_members(ustar_kind, {c.m, member{.path = "next"}});
        ASSERT_EQ(w.headers.size(), 2U);
        EXPECT_EQ(w.headers[1].status, ARCHIVE_OK);
        if (c.message == nullptr) {
            EXPECT_EQ(w.headers[0].status, ARCHIVE_OK) << w.headers[0].message;
            // Both members are without data: two headers and two end blocks.
            EXPECT_EQ(w.bytes.size(), 4 * block);
            continue;
        }
        EXPECT_EQ(w.headers[0].status, ARCHIVE_FAILED);
        EXPECT_EQ(w.headers[0].message, c.message);
        EXPECT_EQ(w.bytes.size(), 3 * block);
        EXPECT_EQ(text_field(w.bytes, 0, 0, 100), "next");
    }
}

// ---- the header formatter, field by field ----

struct formatter : ::testing::Test {
    // No output is opened, since these tests call the formatter on a buffer. The second member is
    // the same object seen through its private type, so the handle is released once, in the
    // destructor; it must also be declared first.
    struct archive *handle = archive_write_new();
    archive_write *a = reinterpret_cast<archive_write *>(handle);
    ~formatter() override { archive_write_finish(handle); }

    // Returns the 512 bytes whatever the status was, because the tests also look at the block left
    // by a failed call. With strict set, numbers must fit plain ustar; without it, the wider forms
    // may be used.
    std::string format(const member &m, int strict, int *status = nullptr) {
        char out[block];
        const entry_ptr e = make_entry(m);
        const int r = __archive_write_format_header_ustar(a, out, e.get(), -1, strict);
        if (status != nullptr) *status = r;
        return std::string(out, block);
    }
};

TEST_F(formatter, NumbersInStrictAndWideForms) {
    int status;
    std::string h = format({.path = "f", .perm = 04755}, 1, &status);
    EXPECT_EQ(status, ARCHIVE_OK);
    // Six digits, a space and a NUL: the strict layout of an eight-byte number.
    EXPECT_EQ(h.substr(100, 8), "004755 \0"s);
    // The literal is written in two parts because "\000" would be read as one octal escape, a
    // single NUL, and lose the version digits.
    EXPECT_EQ(h.substr(257, 8), "ustar\0" "00"s);
    // The sum is taken over the block with eight spaces in place of the checksum.
    std::string spaced = h;
    spaced.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    // Bytes are summed as unsigned. Where char is signed, a byte of 0x80 or more would otherwise
    // lower the sum.
    for (const char c : spaced) sum += static_cast<unsigned char>(c);
    // The checksum ends with a NUL and then a space, the reverse of the mode field above.
    EXPECT_EQ(h.substr(148, 8), tar_test::octal(sum, 6) + "\0 "s);

    h = format({.path = "big", .size = eight_gib}, 1, &status);
    EXPECT_EQ(status, ARCHIVE_FAILED);
    // On overflow in strict form the field is capped at its largest value and the call reports
    // failure, so the caller has to heed the status and not the bytes.
    EXPECT_EQ(h.substr(124, 12), "77777777777 ");
    h = format({.path = "big", .size = eight_gib}, 0, &status);
    EXPECT_EQ(status, ARCHIVE_OK);
    EXPECT_EQ(h.substr(124, 12), "100000000000");  // twelve digits, no terminator

    h = format({.path = "id", .uid = 300000}, 0, &status);
    // 300000 is 1111740 in octal, seven digits. The wide form gives up the space to make room and
    // keeps the NUL.
    EXPECT_EQ(h.substr(108, 8), "1111740\0"s);
    h = format({.path = "id", .uid = 077777777 + 1u}, 0, &status);
    // 077777777 + 1 is 2^24, nine octal digits in an eight-byte field. The top bit of the first
    // byte marks base-256, and the number follows with its high byte first: 01 00 00 00 in the
    // last four bytes.
    EXPECT_EQ(h.substr(108, 8), "\x80\0\0\0\x01\0\0\0"s);  // base-256 beyond eight digits

    // Base-256 spans the whole mtime field: readers take all twelve bytes, so a terminator
    // left in the last one would change the value.
    h = format({.path = "old", .mtime = -1}, 0, &status);
    EXPECT_EQ(status, ARCHIVE_OK);
    // Base-256 is two's complement, so -1 is ones in all twelve bytes.
    EXPECT_EQ(h.substr(136, 12), std::string(12, '\xff'));
    h = format({.path = "late", .mtime = eight_gib}, 0);
    // The same number that the size field took as twelve octal digits goes to base-256 here. The
    // 02 has four bytes after it, which makes 2 * 2^32 = 2^33.
    EXPECT_EQ(h.substr(136, 12), "\x80\0\0\0\0\0\0\x02\0\0\0\0"s);
    // The entry has no data, so its header followed by two zero blocks is already a complete
    // archive for the reader.
    const tar_test::read_log log = tar_test::read_memory(h + std::string(1024, '\0'));
    ASSERT_EQ(log.entries.size(), 1U);
    EXPECT_EQ(log.entries[0].mtime, eight_gib);
}

// ---- ustar data: cut to the size, padded to the block ----

TEST(ustar_data, IsCutToTheSizeAndPaddedWithZeros) {
    // Drives the handle directly instead of through write_entries, because the return values of
    // the data calls are what is being tested.
    sink s;
    struct archive *a = archive_write_new();
    archive_write_set_format_ustar(a);
    archive_write_set_bytes_per_block(a, 0);
    ASSERT_EQ(archive_write_open(a, &s, nullptr, sink::write, nullptr), ARCHIVE_OK);
    entry_ptr one = make_entry({.path = "one", .data = "x"});
    ASSERT_EQ(archive_write_header(a, one.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(a, "xyz", 3), 1);  // only the entry's size is kept
    entry_ptr short_one = make_entry({.path = "short", .size = 600});
    // There is no call to end an entry. The writer completes the one before as part of the next
    // header, or in the finish call for the last one.
    ASSERT_EQ(archive_write_header(a, short_one.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(a, "ab", 2), 2);  // the rest becomes zeros
    entry_ptr d = make_entry({.path = "d", .type = AE_IFDIR, .perm = 0755, .size = 5});
    ASSERT_EQ(archive_write_header(a, d.get()), ARCHIVE_OK);
    // The writer changes the caller's entry: a directory gets its slash and loses its size. Code
    // that reuses an entry after the header call sees these changes.
    EXPECT_STREQ(archive_entry_pathname(d.get()), "d/");
    EXPECT_EQ(archive_entry_size(d.get()), 0);
    EXPECT_EQ(archive_write_finish(a), ARCHIVE_OK);

    const std::string &b = s.bytes;
    // In order: header and one data block for "one", header and two data blocks for "short" (600
    // bytes rounded up to 1024), the directory's header, two end blocks. This puts the headers at
    // 0, 1024 and 2560.
    ASSERT_EQ(b.size(), 512 + 512 + 512 + 1024 + 512 + 1024);
    EXPECT_EQ(b.substr(512, 512), "x" + std::string(511, '\0'));
    // Of the 1022 zeros, 598 make up the size that was promised and 424 pad the block.
    EXPECT_EQ(b.substr(1536, 1024), "ab" + std::string(1022, '\0'));
    EXPECT_EQ(text_field(b, 2560, 0, 100), "d/");
    EXPECT_EQ(b[2560 + 156], '5');
    EXPECT_EQ(b.substr(2560 + 124, 12), "00000000000 ");
    EXPECT_EQ(b.substr(3072), std::string(1024, '\0'));
}

// ---- all three writers against the peers ----

// What fits plain ustar; the pax forms take these too.
std::vector<member> common_members() {
    // The order of the rows matters. Rows 0 and 2 are looked up by index in the restricted-form
    // check, and the hard link must follow the file of 99 bytes it points to, or GNU tar could not
    // link it. That link claims a size of 12, yet no data may follow its header.
    const std::string p155 = std::string(100, 'a') + "/" + std::string(54, 'b');
    return {
        {.path = std::string(99, 'n'), .data = "ninety-nine\n"},
        {.path = std::string(100, 'm'), .data = std::string(700, 'q')},
        {.path = "d", .type = AE_IFDIR, .perm = 0755},
        {.path = std::string(60, 'p') + "/" + std::string(89, 'n'), .data = "split at sixty\n"},
        {.path = p155 + "/" + std::string(100, 'c'), .data = "both fields full\n"},
        {.path = "d/sym", .type = AE_IFLNK, .perm = 0777, .symlink = std::string(99, 't') + "x"},
        {.path = "d/hard", .size = 12, .hardlink = std::string(99, 'n')},
        {.path = "fifo", .type = AE_IFIFO},
        {.path = "cdev", .type = AE_IFCHR, .perm = 0600, .rdevmajor = 1, .rdevminor = 3},
        {.path = "owned", .uid = 0777777, .gid = 0777777, .uname = std::string(32, 'u'), .gname = "g"},
    };
}

// What only pax can carry.
std::vector<member> pax_members() {
    // 21 parts of 46 bytes make 966, and "leaf" brings the path to 970. Each part stays well below
    // the usual 255-byte limit for one name, because GNU tar extracts these files for real.
    std::string deep;
    while (deep.size() < 950) deep += std::string(45, 'e') + "/";
    std::string segments;
    while (segments.size() < 2000) segments += "segment/";
    segments.resize(2000);
    // Each row breaks some ustar limit or carries something ustar would lose. The two fraction
    // rows differ on purpose: the short path needs no extended header in restricted form and drops
    // its nanoseconds, while the 200-byte path has one anyway and keeps them. The long hard link
    // must come after the 300-byte path it names.
    return {
        {.path = std::string(101, 'o'), .data = "one over\n"},
        {.path = std::string(155, 'f'), .data = "155\n"},
        {.path = std::string(255, 'g'), .data = "longest single name\n"},
        {.path = "d/" + std::string(254, 'h'), .data = "256 bytes\n"},
        {.path = "d300/" + std::string(150, 'i') + "/" + std::string(144, 'j'), .data = "300\n"},
        {.path = deep + "leaf", .data = "a thousand bytes deep\n"},
        {.path = "d/" + std::string(200, 'k'), .data = "long last part\n"},
        {.path = "d/sym101", .type = AE_IFLNK, .perm = 0777, .symlink = std::string(101, 's')},
        {.path = "d/sym2000", .type = AE_IFLNK, .perm = 0777, .symlink = segments},
        {.path = "longhard", .hardlink = "d300/" + std::string(150, 'i') + "/" + std::string(144, 'j')},
        {.path = "caf\xc3\xa9/na\xc3\xafve.txt", .data = "utf-8\n", .uname = "j\xc3\xb6s\xc3\xa9",
         .gname = "gr\xc3\xbcppe"},
        {.path = "caf\xc3\xa9/link", .type = AE_IFLNK, .perm = 0777, .symlink = "na\xc3\xafve.txt"},
        {.path = "bigids", .uid = 300000, .gid = 3000000, .uname = std::string(40, 'v')},
        {.path = "fraction", .mtime = 1234567890, .mtime_nsec = 500000000},
        {.path = std::string(200, 'r') + "/fraction", .mtime = 1234567890, .mtime_nsec = 1,
         .restricted_keeps_nsec = true},
        {.path = "before1970", .mtime = -1000},
        {.path = "far-future", .mtime = eight_gib + 7},
    };
}

bool is_dir(const member &m) { return m.type == AE_IFDIR; }

// The writers store a directory with a trailing slash, so one is added here unless the path has it
// already. back() needs a directory's path to be non-empty.
std::string stored_path(const member &m) { return is_dir(m) && m.path.back() != '/' ? m.path + "/" : m.path; }

std::string type_flag(const member &m) {
    // Must come before the switch: a hard link in these tables keeps the regular-file type and
    // would otherwise be expected as "0".
    if (!m.hardlink.empty()) return "1";
    switch (m.type) {
    case AE_IFLNK: return "2";
    case AE_IFCHR: return "3";
    case AE_IFBLK: return "4";
    case AE_IFDIR: return "5";
    case AE_IFIFO: return "6";
    default: return "0";
    }
}

// The size the writer should record, not the one the caller set. Links, directories and devices
// count as 0 even when the member carries a size.
std::int64_t data_size(const member &m) {
    return m.type == AE_IFREG && m.hardlink.empty() ? static_cast<std::int64_t>(m.data.size()) : 0;
}

// GoogleTest finds this by argument-dependent lookup and prints the writer's name in failures in
// place of the struct's raw bytes.
void PrintTo(const writer_kind &kind, std::ostream *os) { *os << kind.name; }

class tar_writer_peers : public tar_peers, public ::testing::WithParamInterface<writer_kind> {};

TEST_P(tar_writer_peers, PythonGnuTarAndOurReaderSeeEveryMemberAsWritten) {
    const writer_kind kind = GetParam();
    // The writers convert names from the current locale to UTF-8. Under the plain C locale the
    // accented names would give warnings, and the checks for ARCHIVE_OK would fail.
    locale_guard utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok);
    // The common members go in first, so that their indices are the same for every writer.
    std::vector<member> members = common_members();
    if (kind.pax)
        for (member &m : pax_members()) members.push_back(std::move(m));

    const written w = write_members(kind, members);
    ASSERT_EQ(w.headers.size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(w.headers[i].status, ARCHIVE_OK) << members[i].path << ": " << w.headers[i].message;
        // Shows that the caller's entry was corrected as well: "d/hard" goes in with 12 and must
        // come back with 0.
        EXPECT_EQ(w.headers[i].size_after, data_size(members[i])) << members[i].path;
    }
    EXPECT_EQ(w.close_status, ARCHIVE_OK);
    EXPECT_EQ(w.bytes.size() % block, 0U);

    // Our own reader.
    const tar_test::read_log log = tar_test::read_memory(w.bytes, 700);
    EXPECT_EQ(log.final_status, ARCHIVE_EOF) << log.final_message;
    ASSERT_EQ(log.entries.size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const member &m = members[i];
        const tar_test::entry_seen &e = log.entries[i];
        SCOPED_TRACE(m.path);
        EXPECT_EQ(e.status, ARCHIVE_OK) << e.message;
        EXPECT_EQ(e.path, stored_path(m));
        EXPECT_EQ(e.size, data_size(m));
        EXPECT_EQ(e.flat(), data_size(m) > 0 ? m.data : "");
        EXPECT_EQ(e.symlink, m.symlink);
        EXPECT_EQ(e.hardlink, m.hardlink);
        EXPECT_EQ(e.mode & 07777, m.perm);
        EXPECT_EQ(e.uid, m.uid);
        EXPECT_EQ(e.gid, m.gid);
        EXPECT_EQ(e.uname, m.uname);
        EXPECT_EQ(e.gname, m.gname);
        EXPECT_EQ(e.mtime, m.mtime);
        // The interchange form records the fraction for every entry, the restricted form only
        // where something else brought an extended header, and ustar has no place for it.
        const bool keeps_nsec = kind.full || (kind.pax && m.restricted_keeps_nsec);
        EXPECT_EQ(e.mtime_ns, keeps_nsec ? m.mtime_nsec : 0);
        if (m.type == AE_IFCHR) {
            EXPECT_EQ(e.rdevmajor, m.rdevmajor);
            EXPECT_EQ(e.rdevminor, m.rdevminor);
        }
    }

    if (have_python()) {
        const auto peer = python_read(w.bytes);
        ASSERT_EQ(peer.size(), members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            const member &m = members[i];
            const peer_member &p = peer[i];
            SCOPED_TRACE(m.path);
            std::string name = stored_path(m);
            if (is_dir(m)) name.pop_back();  // tarfile drops a directory's slash
            EXPECT_EQ(p.name, name);
            EXPECT_EQ(p.type, type_flag(m));
            EXPECT_EQ(p.size, std::to_string(data_size(m)));
            EXPECT_EQ(p.mode, (std::ostringstream() << std::oct << m.perm).str());
            EXPECT_EQ(p.uid, std::to_string(m.uid));
            EXPECT_EQ(p.gid, std::to_string(m.gid));
            EXPECT_EQ(p.uname, m.uname);
            EXPECT_EQ(p.gname, m.gname);
            EXPECT_EQ(p.mtime, std::to_string(m.mtime));
            EXPECT_EQ(p.linkname, m.hardlink.empty() ? m.symlink : m.hardlink);
            EXPECT_EQ(p.data, data_size(m) > 0 ? m.data : "");
            if (m.type == AE_IFCHR) {
                EXPECT_EQ(p.devmajor + "," + p.devminor, "1,3");
            }
            if (!kind.pax) {
                EXPECT_EQ(p.pax_keys, "-");
            }
            if (kind.full) {
                EXPECT_NE(p.pax_keys.find("SCHILY.ino"), std::string::npos);
            }
            const bool keeps_nsec = kind.full || (kind.pax && m.restricted_keeps_nsec);
            if (m.mtime_nsec != 0) {
                // Trailing zeros are dropped, so 500000000 ns reads ".5" and 1 ns ".000000001".
                // This expression knows just these two fractions; a new row with another one needs
                // its text added here.
                EXPECT_EQ(p.pax_mtime, keeps_nsec ? (m.mtime_nsec == 1 ? "1234567890.000000001" : "1234567890.5")
                                                  : "-");
            }
        }
        if (!kind.full) {
            // A member plain ustar holds needs no extended header in the restricted form.
            EXPECT_EQ(peer[0].pax_keys, "-");
            EXPECT_EQ(peer[2].pax_keys, "-");
        }
    }

    if (have_gnu_tar()) {
        const fs::path archive = save(w.bytes, "gnu.tar");
        // Literal quoting stops tar from escaping the non-ASCII names, which would no longer match
        // the tables.
        const command_result list = run("tar --quoting-style=literal -tvf " + archive.string());
        EXPECT_EQ(list.exit_code, 0) << list.err;
        EXPECT_EQ(without_unknown_keyword_notes(list.err), "");
        std::istringstream lines(list.out);
        std::vector<std::string> listed;
        for (std::string line; std::getline(lines, line);) listed.push_back(line);
        ASSERT_EQ(listed.size(), members.size()) << list.out;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const member &m = members[i];
            std::string tail = " " + stored_path(m);
            if (!m.hardlink.empty()) tail += " link to " + m.hardlink;
            if (!m.symlink.empty()) tail += " -> " + m.symlink;
            // Only the end of a line is compared. The front holds owner, size and date in tar's
            // own layout, and the date depends on the time zone.
            EXPECT_TRUE(listed[i].ends_with(tail)) << listed[i] << "\nwanted the end: " << tail;
        }

        const fs::path out = dir / "x";
        fs::create_directory(out);
        // Making a device node needs privileges, so cdev is left out. The owner option keeps a run
        // as root from applying the made-up ids, and the timestamp warning is silenced because the
        // far-future member would trigger it and the error output must be empty.
        const command_result x = run("tar -xf " + archive.string() + " -C " + out.string() +
                                     " --no-same-owner --warning=no-timestamp --exclude=cdev");
        EXPECT_EQ(x.exit_code, 0) << x.err;
        EXPECT_EQ(without_unknown_keyword_notes(x.err), "");
        for (const member &m : members) {
            SCOPED_TRACE(m.path);
            const fs::path p = out / m.path;
            struct stat st;
            if (m.type == AE_IFCHR) continue;
            // lstat, because the symbolic links point to targets that do not exist and stat would
            // fail on them.
            ASSERT_EQ(lstat(p.c_str(), &st), 0);
            if (!m.hardlink.empty()) {
                struct stat target;
                ASSERT_EQ(lstat((out / m.hardlink).c_str(), &target), 0);
                // Equal inode numbers prove that tar made a real link and not a second file.
                EXPECT_EQ(st.st_ino, target.st_ino);
            } else if (m.type == AE_IFLNK) {
                EXPECT_EQ(fs::read_symlink(p).string(), m.symlink);
            } else if (m.type == AE_IFDIR) {
                EXPECT_TRUE(S_ISDIR(st.st_mode));
            } else if (m.type == AE_IFIFO) {
                EXPECT_TRUE(S_ISFIFO(st.st_mode));
            } else {
                std::ifstream in(p, std::ios::binary);
                const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_EQ(got, m.data);
            }
        }
    }
}

// The lambda turns the writer's name into the test's suffix. GoogleTest wants these suffixes
// unique and made of letters, digits and underscores, which a new writer_kind name has to respect.
INSTANTIATE_TEST_SUITE_P(writers, tar_writer_peers, ::testing::Values(ustar_kind, pax_kind, restricted_kind),
                         [](const ::testing::TestParamInfo<writer_kind> &info) { return std::string(info.param.name); });

// ---- One handle, many headers ----

// The writers keep scratch entries and names from one header to the next: an archive of many
// entries must hold exactly the bytes of each entry written alone, whatever came before it --
// records, long and non-ASCII names, attributes, a header that was refused or warned about.
TEST(tar_writers, EachHeaderIsWhatItsEntryAloneWouldMake) {
    locale_guard utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok);
    // There is a slash, but 120 bytes follow it and the name field takes 100, so ustar refuses
    // this path and the pax forms need a record.
    const std::string long_path = "dir/" + std::string(120, 'L');  // no slash to split at
    std::vector<member> members = {
        {.path = long_path, .data = "first", .uname = std::string(40, 'u'), .gname = "gr\xc3\xbcppe",
         .mtime_nsec = 250},
        {.path = "b", .data = "plain"},
        {.path = "bad\xff-name", .data = "raw"},  // not UTF-8: a warning and raw-byte records
        {.path = "c", .data = "after the warning"},
        {.path = "sock", .type = AE_IFSOCK},       // refused before anything is written
        {.path = "\xc3\xa9t\xc3\xa9/dir", .type = AE_IFDIR, .perm = 0755},
        {.path = "ln", .type = AE_IFLNK, .symlink = std::string(150, 't')},
        {.path = "hard", .hardlink = long_path},
        {.path = std::string(60, 'p') + "/" + std::string(60, 'q'), .data = "split"},  // ustar prefix
        {.path = "e", .data = "last"},
    };
    // Makes a fresh entry on each call, because writing changes an entry and a used one would not
    // be the same input. The attribute goes on the first member alone, so a scratch entry that
    // kept it would show up in the later headers.
    const auto with_attribute = [](const member &m, std::size_t i) {
        entry_ptr e = make_entry(m);
        if (i == 0) archive_entry_xattr_add_entry(e.get(), "user.note", "xyz", 3);
        return e;
    };
    for (const writer_kind &kind : {ustar_kind, pax_kind, restricted_kind}) {
        SCOPED_TRACE(kind.name);
        std::vector<entry_ptr> all;
        std::string expected;
        std::vector<int> statuses;
        for (std::size_t i = 0; i < members.size(); ++i) {
            all.push_back(with_attribute(members[i], i));
            std::vector<entry_ptr> one;
            one.push_back(with_attribute(members[i], i));
            // Runs the member on a handle of its own, where nothing can be left over from an
            // earlier header. This is the reference the shared handle is held to.
            const written alone = write_entries(kind, one, [&](struct archive *a, std::size_t) {
                archive_write_data(a, members[i].data.data(), members[i].data.size());
            });
            ASSERT_GE(alone.bytes.size(), 2 * block);
            // Without blocking the output ends in exactly two zero blocks, so cutting 1024 bytes
            // leaves the entry itself. A refused entry leaves an empty string and adds nothing to
            // the expected archive.
            expected += alone.bytes.substr(0, alone.bytes.size() - 2 * block);  // less its end blocks
            statuses.push_back(alone.headers[0].status);
        }
        expected += std::string(2 * block, '\0');
        const written together = write_entries(kind, all, [&](struct archive *a, std::size_t i) {
            archive_write_data(a, members[i].data.data(), members[i].data.size());
        });
        ASSERT_EQ(together.headers.size(), members.size());
        for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(together.headers[i].status, statuses[i]) << i;
        EXPECT_NE(std::count(statuses.begin(), statuses.end(), ARCHIVE_OK), 0);
        // With the line above this demands a mix of accepted and not accepted members for each
        // writer. Otherwise the test could pass without a header ever following a refused or
        // warned one.
        EXPECT_NE(std::count(statuses.begin(), statuses.end(), ARCHIVE_OK), static_cast<long>(members.size()));
        EXPECT_EQ(together.bytes.size(), expected.size());
        // Compared inside EXPECT_TRUE so that a failure prints one offset instead of two whole
        // archives. std::mismatch gets both ends and stops at the shorter side.
        EXPECT_TRUE(together.bytes == expected) << "first difference at byte "
                                                << std::mismatch(together.bytes.begin(), together.bytes.end(),
                                                                 expected.begin(), expected.end()).first -
                                                       together.bytes.begin();
    }
}

// ---- pax: the extended header itself ----

TEST(pax_header, RestrictedWritesOneOnlyWhenUstarCannotHoldTheEntry) {
    const member plain{.path = "dir/file", .data = "abc"};
    written w = write_one(restricted_kind, plain);
    EXPECT_EQ(w.bytes.size(), block * 4);  // header, data, end blocks
    EXPECT_EQ(w.bytes[156], '0');

    w = write_one(pax_kind, plain);
    // Extended header, its body, the entry's header, data and two end blocks. The three records
    // fit in one block, which puts the entry's own header at 1024 below.
    ASSERT_EQ(w.bytes.size(), block * 6);
    EXPECT_EQ(w.bytes[156], 'x');
    EXPECT_EQ(text_field(w.bytes, 0, 0, 100), "dir/PaxHeader/file");
    EXPECT_EQ(w.bytes.substr(257, 8), "ustar\0" "00"s);
    auto records = record_map(pax_records(w.bytes, 0));
    EXPECT_EQ(records.size(), 3U);
    EXPECT_EQ(records["SCHILY.nlink"], "1");
    EXPECT_TRUE(records.contains("SCHILY.dev"));
    EXPECT_TRUE(records.contains("SCHILY.ino"));
    EXPECT_EQ(text_field(w.bytes, 1024, 0, 100), "dir/file");

    // A sub-second time alone is not worth an extended header; an attribute brings one, and the
    // time comes along with it.
    member nanos{.path = "n", .mtime_nsec = 5};
    w = write_one(restricted_kind, nanos);
    EXPECT_EQ(w.bytes.size(), block * 3);
    entry_ptr e = make_entry(nanos);
    archive_entry_xattr_add_entry(e.get(), "user.a b", "xyz", 3);
    std::vector<entry_ptr> one;
    one.push_back(std::move(e));
    w = write_entries(restricted_kind, one, [](struct archive *, std::size_t) {});
    ASSERT_EQ(w.bytes[156], 'x');
    records = record_map(pax_records(w.bytes, 0));
    EXPECT_EQ(records["mtime"], "1234567890.000000005");
    // The space in the attribute's name is percent-encoded in the keyword. The value is base64:
    // the three bytes "xyz" make exactly four characters and need no padding.
    EXPECT_EQ(records["KESTRUM.xattr.user.a%20b"], "eHl6");
    const tar_test::read_log log = tar_test::read_memory(w.bytes);
    ASSERT_EQ(log.entries.size(), 1U);
    EXPECT_EQ(log.entries[0].mtime_ns, 5);
}

struct name_case {
    const char *why;
    std::string path;
    std::string header_name;  // the extended header's own name
};

// A pax time is a decimal number: 1.5 seconds before the epoch (seconds -2, 500000000 ns) is
// "-1.5", never "-2.5"; our reader and Python's tarfile both take it back as written.
TEST(pax_header, TimesBeforeTheEpochKeepTheirFraction) {
    // The seconds are floored and the nanoseconds count forward from them, so the value is sec +
    // nsec / 10^9.
    struct time_case { std::int64_t sec; long nsec; const char *record; };
    // For a negative time with a fraction, the printed whole part is sec + 1 and the fraction is
    // 10^9 - nsec: -2 and 500000000 give 1 and .5 behind a minus. With sec = -1 the whole part is
    // 0, which has no sign of its own, so the minus must be written separately. With no fraction,
    // as in -7, the seconds are printed as they are.
    constexpr time_case cases[] = {
        {-2, 500000000, "-1.5"},
        {-1, 500000000, "-0.5"},
        {-1, 1, "-0.999999999"},
        {-7, 0, "-7"},
    };
    for (const time_case &c : cases) {
        SCOPED_TRACE(c.record);
        const written w = write_one(pax_kind, {.path = "t", .mtime = c.sec, .mtime_nsec = c.nsec});
        auto records = record_map(pax_records(w.bytes, 0));
        EXPECT_EQ(records["mtime"], c.record);
        const tar_test::read_log log = tar_test::read_memory(w.bytes);
        ASSERT_EQ(log.entries.size(), 1U);
        EXPECT_EQ(log.entries[0].mtime, c.sec);
        EXPECT_EQ(log.entries[0].mtime_ns, c.nsec);
    }
}

TEST(pax_header, ExtendedHeaderNames) {
    // "PaxHeader" goes in before the last part of the path, once trailing slashes and a final "/."
    // are gone. Paths with no last part left get a fixed word instead. The interchange writer is
    // used because it makes an extended header even for these short names.
    const name_case cases[] = {
        {"file in a directory", "dir/file", "dir/PaxHeader/file"},
        {"no directory", "file", "PaxHeader/file"},
        {"directory", "dir/sub/", "dir/PaxHeader/sub"},
        {"the root", "/", "/PaxHeader/rootdir"},
        {"the current directory", "./", "PaxHeader/currentdir"},
        {"trailing slash-dot", "a/b/.", "a/PaxHeader/b"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.why);
        const written w = write_one(pax_kind, {.path = c.path, .type = static_cast<mode_t>(c.path.back() == '/' ? AE_IFDIR : AE_IFREG)});
        EXPECT_EQ(text_field(w.bytes, 0, 0, 100), c.header_name);
    }
}

TEST(pax_header, RecordLengthsCountTheirOwnDigits) {
    locale_guard utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok);
    // Non-ASCII names always get a "path" record: 44 two-byte letters and 2 or 3 ASCII bytes.
    std::string e44;
    // 44 letters of two bytes make 88 bytes, so the two paths are 90 and 91 bytes long.
    for (int i = 0; i < 44; ++i) e44 += "\xc3\xa9";
    // For 90 bytes, "path=", the space and the newline bring the count to 97, and two digits make
    // 99. For 91 bytes it is 98, and two digits would give 100, which takes three; so the length
    // is 98 + 3 = 101. A writer that worked out the digits once and did not look again would get
    // this wrong.
    for (const auto &[path, length] : {std::pair{e44 + "ab", "99 "s}, std::pair{e44 + "abc", "101 "s}}) {
        const written w = write_one(restricted_kind, {.path = path});
        const std::size_t data_at = block;
        EXPECT_EQ(w.bytes.substr(data_at, length.size()), length);
        EXPECT_EQ(w.bytes.substr(data_at + length.size(), 5 + path.size() + 1), "path=" + path + "\n");
    }
}

TEST(pax_header, LargeValuesGoToRecordsAndTheHeaderKeepsWhatFits) {
    written w = write_one(restricted_kind, {.path = "ids", .uid = 300000, .gid = 7});
    ASSERT_EQ(w.bytes[156], 'x');
    auto records = pax_records(w.bytes, 0);
    ASSERT_EQ(records.size(), 4U);  // uid, then device, inode and link count
    EXPECT_EQ(records[0], std::pair("uid"s, "300000"s));
    EXPECT_EQ(field(w.bytes, 0, 108, 8), "777777 \0"s);  // the extended header's own uid is capped
    // Offset 1024 is the entry's own header, after the extended header and one block of records.
    // It may use the seven-digit form, while the extended header stays within strict ustar.
    EXPECT_EQ(field(w.bytes, 1024, 108, 8), "1111740\0"s);

    // A 150-byte symbolic-link target: the record holds it, the header a marker.
    const std::string target(150, 'L');
    w = write_one(restricted_kind, {.path = "s", .type = AE_IFLNK, .symlink = target});
    records = pax_records(w.bytes, 0);
    EXPECT_EQ(records[0], std::pair("linkpath"s, target));
    // A reader that does not understand the records sees this placeholder in the link field, not a
    // target cut short.
    EXPECT_EQ(text_field(w.bytes, 1024, 157, 100), "././@LongSymLink");
    EXPECT_EQ(w.bytes[1024 + 156], '2');

    // A hard link never carries data, whatever size the caller gave.
    w = write_one(pax_kind, {.path = "h", .size = eight_gib + 1, .hardlink = std::string(150, 'H')});
    EXPECT_EQ(w.headers[0].size_after, 0);
    records = pax_records(w.bytes, 0);
    EXPECT_EQ(record_map(records).count("size"), 0U);
    EXPECT_EQ(text_field(w.bytes, 1024, 157, 100), "././@LongHardLink");
    EXPECT_EQ(field(w.bytes, 1024, 124, 12), "00000000000 ");
    EXPECT_EQ(w.bytes.size(), 5 * block);  // extended header, its body, header, end blocks
}

TEST_F(tar_peers, An8GibFileIsDescribedWholeInPaxAndRefusedByUstar) {
    const std::int64_t size = eight_gib + 5;
    const member huge{.path = "huge", .size = size};
    for (const writer_kind &kind : {pax_kind, restricted_kind}) {
        SCOPED_TRACE(kind.name);
        std::vector<entry_ptr> one;
        one.push_back(make_entry(huge));
        // The sink refuses the data after the headers, so only they are ever produced.
        const written w = write_entries(kind, one, [](struct archive *, std::size_t) {}, 4 * block);
        ASSERT_EQ(w.headers[0].status, ARCHIVE_OK);
        EXPECT_EQ(w.headers[0].size_after, size);
        ASSERT_GE(w.bytes.size(), 3 * block);
        EXPECT_EQ(record_map(pax_records(w.bytes, 0))["size"], std::to_string(size));
        // 2^33 + 5 in octal fills all twelve bytes. Eleven digits could not hold it, so the header
        // and the "size" record both give the whole number.
        EXPECT_EQ(field(w.bytes, 1024, 124, 12), "100000000005");
        if (have_python()) {
            // Reads the first header alone, since the 8 GiB of data it announces is not in the
            // file.
            const auto peer = python_read(w.bytes, true);
            ASSERT_EQ(peer.size(), 1U);
            EXPECT_EQ(peer[0].name, "huge");
            EXPECT_EQ(peer[0].size, std::to_string(size));
        }
    }
    const written w = write_one(ustar_kind, huge);
    EXPECT_EQ(w.headers[0].status, ARCHIVE_FAILED);
    EXPECT_EQ(w.headers[0].message, "File size out of range");
    // Two end blocks and nothing else: the refused entry left no trace.
    EXPECT_EQ(w.bytes, std::string(1024, '\0'));
}

TEST_F(tar_peers, LinkTargetsOfAnyLengthAreStoredWhole) {
    // The lengths sit around the 100 bytes of the link field and around 1024, then go well beyond
    // both.
    for (const std::size_t length : {100u, 101u, 1023u, 1024u, 1025u, 2000u, 5000u, 70000u}) {
        SCOPED_TRACE(length);
        // Each part holds the length reached so far (dir0/dir5/dir10/dir16/ and so on), so the
        // text does not repeat, and a target that was shifted or joined from wrong pieces would
        // not compare equal.
        std::string target;
        while (target.size() < length) target += "dir" + std::to_string(target.size()) + "/";
        target.resize(length);
        const std::vector<member> members = {{.path = "sym", .type = AE_IFLNK, .symlink = target},
                                             {.path = "hard", .hardlink = target}};
        const written w = write_members(restricted_kind, members);
        ASSERT_EQ(w.headers[0].status, ARCHIVE_OK);
        ASSERT_EQ(w.headers[1].status, ARCHIVE_OK);
        const tar_test::read_log log = tar_test::read_memory(w.bytes);
        ASSERT_EQ(log.entries.size(), 2U);
        EXPECT_EQ(log.entries[0].symlink, target);
        EXPECT_EQ(log.entries[1].hardlink, target);
        if (have_python()) {
            const auto peer = python_read(w.bytes);
            ASSERT_EQ(peer.size(), 2U);
            EXPECT_EQ(peer[0].linkname, target);
            EXPECT_EQ(peer[1].linkname, target);
        }
    }
}

// Whatever the path, the name in each header must split into prefix and name: a name that did
// not would leave the header's name field empty.
TEST(pax_header, ShortenedNamesAlwaysSplit) {
    // The lengths bracket the 100-byte name and the 155-byte prefix, at one, two and five
    // directories deep. Each combination is tried as a relative file and as an absolute directory,
    // since leading and trailing slashes change where a name can be cut.
    std::vector<std::string> paths;
    for (const std::size_t dir_len : {1u, 20u, 54u, 98u, 99u, 100u, 154u, 155u, 156u, 200u})
        for (const std::size_t file_len : {1u, 50u, 88u, 89u, 98u, 99u, 100u, 101u, 200u})
            for (const std::size_t depth : {1u, 2u, 5u}) {
                std::string p;
                for (std::size_t d = 0; d < depth; ++d) p += std::string(dir_len, static_cast<char>('a' + d)) + "/";
                paths.push_back(p + std::string(file_len, 'z'));
                paths.push_back("/" + p + std::string(file_len, 'z') + "/");
            }
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        const written w = write_one(restricted_kind, {.path = path, .type = static_cast<mode_t>(path.back() == '/' ? AE_IFDIR : AE_IFREG)});
        ASSERT_EQ(w.headers[0].status, ARCHIVE_OK) << w.headers[0].message;
        const tar_test::read_log log = tar_test::read_memory(w.bytes);
        ASSERT_EQ(log.entries.size(), 1U);
        EXPECT_EQ(log.entries[0].path, path);
        // Stays 0 when the path fits plain ustar and the entry's header comes first.
        std::size_t main_at = 0;
        if (w.bytes[156] == 'x') {
            EXPECT_NE(text_field(w.bytes, 0, 0, 100), "");
            const auto body = static_cast<std::size_t>(octal_field(w.bytes, 0, 124, 12));
            // Rounds the record bytes up to whole blocks to step over the padding: 700 bytes
            // become (700 + 511) / 512 * 512 = 1024, so the entry's header is at 1536.
            main_at = block + (body + block - 1) / block * block;
        }
        EXPECT_NE(text_field(w.bytes, main_at, 0, 100), "");
    }
}

TEST_F(tar_peers, NamesTheLocaleCannotReadAreStoredAsRawBytes) {
    // In the C locale the two bytes above 0x7f cannot be converted to UTF-8, so the writer has to
    // fall back to the bytes as given.
    locale_guard c("C");
    const std::string raw = "caf\xc3\xa9";
    member m{.path = raw, .data = "x", .uname = ""};
    written w = write_one(restricted_kind, m);
    // A warning and not a refusal: the entry is written and its path survives byte for byte.
    ASSERT_EQ(w.headers[0].status, ARCHIVE_WARN);
    EXPECT_EQ(w.headers[0].message, "Can't translate pathname '" + raw + "' to UTF-8");
    const auto records = pax_records(w.bytes, 0);
    ASSERT_GE(records.size(), 2U);
    // hdrcharset has to come before the path record, because it tells a reader that takes records
    // in order not to treat the bytes as UTF-8.
    EXPECT_EQ(records[0], std::pair("hdrcharset"s, "BINARY"s));
    EXPECT_EQ(records[1], std::pair("path"s, raw));
    if (have_python()) {
        const auto peer = python_read(w.bytes);
        ASSERT_EQ(peer.size(), 1U);
        EXPECT_EQ(peer[0].name, raw);
    }

    // Empty owner names convert to nothing in every locale: no warning, no record.
    w = write_one(restricted_kind, {.path = "plain", .uname = "", .gname = ""});
    EXPECT_EQ(w.headers[0].status, ARCHIVE_OK) << w.headers[0].message;
    EXPECT_EQ(w.bytes.size(), 3 * block);
}

TEST(pax_header, SocketsAndUntypedEntriesAreSkippedWithAWarning) {
    struct {
        mode_t type;
        const char *message;
    } const cases[] = {
        {AE_IFSOCK, "tar format cannot archive socket"},
        {0, "tar format cannot archive this (type=00)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // The ustar writer refuses such entries, but the pax writer warns, so write_entries goes
        // on to offer the three bytes of data. They must not end up in front of the next header.
        const written w = write_members(pax_kind, {{.path = "odd", .type = c.type, .data = "abc"}, {.path = "next"}});
        EXPECT_EQ(w.headers[0].status, ARCHIVE_WARN);
        EXPECT_EQ(w.headers[0].message, c.message);
        EXPECT_EQ(w.headers[1].status, ARCHIVE_OK);
        EXPECT_EQ(text_field(w.bytes, 0, 0, 100), "PaxHeader/next");
        // The five blocks belong to "next" and the end: extended header, records, header and two
        // zero blocks.
        EXPECT_EQ(w.bytes.size(), 5 * block);  // nothing of "odd", and its data was dropped
    }
}

TEST(tar_format_selection, CodesAndNamesReachTheTarWriters) {
    // A row with a name is selected by that name and its code is ignored; a row without one is
    // selected by code. The plain TAR code leads to the restricted pax writer.
    struct {
        int code;
        const char *name;
        int want_code;
        const char *want_name;
    } const cases[] = {
        {ARCHIVE_FORMAT_TAR, nullptr, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, "restricted POSIX pax interchange"},
        {ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, nullptr, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange"},
        {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, nullptr, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED,
         "restricted POSIX pax interchange"},
        {ARCHIVE_FORMAT_TAR_USTAR, nullptr, ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar"},
        {0, "pax", ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange"},
        {0, "posix", ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange"},
        {0, "ustar", ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar"},
    };
    for (const auto &c : cases) {
        struct archive *a = archive_write_new();
        // Selecting twice releases the first writer's state (the sanitizer would see a leak).
        ASSERT_EQ(archive_write_set_format_ustar(a), ARCHIVE_OK);
        ASSERT_EQ(c.name != nullptr ? archive_write_set_format_by_name(a, c.name) : archive_write_set_format(a, c.code),
                  ARCHIVE_OK);
        // The code and the name are set as soon as a format is chosen, with no output opened and
        // no header written.
        EXPECT_EQ(archive_format(a), c.want_code);
        EXPECT_STREQ(archive_format_name(a), c.want_name);
        EXPECT_EQ(reinterpret_cast<archive_write *>(a)->pad_uncompressed, 1);
        archive_write_finish(a);
    }
}

}  // namespace
