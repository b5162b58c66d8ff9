// The disk writer with worker threads: small files made meanwhile must come out as they would
// one at a time, whatever entries come between them, and what a worker finds wrong is reported
// with the file's name and status, never lost.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include "write_disk_test_util.h"

namespace {

using namespace write_disk_test;
using namespace std::literals;

constexpr int extract_flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT;

// Drops one " <mark>..." field of a snapshot line (the fields come before any contents).
std::string without_field(std::string v, const char *mark) {
    const std::size_t at = v.find(mark);
    if (at == std::string::npos) return v;
    const std::size_t end = v.find(' ', at + 1);
    return v.erase(at, end == std::string::npos ? std::string::npos : end - at);
}

// What a restored tree looks like, less what differs between two restores of it (change
// times, and the clock's times of what the archive gives none): keyed by the name below `top`.
std::map<std::string, std::string> describe_tree(const std::string &top) {
    std::map<std::string, std::string> all, out;
    snapshot_into(top, "", all);
    for (const auto &[path, v] : all) {
        std::string kept = without_field(v, " c");
        if (!S_ISREG(std::stoul(v))) kept = without_field(kept, " m");
        out[path.substr(top.size())] = kept;
    }
    return out;
}

class WriteDiskWorkers : public WriteDisk {
protected:
    // One tree with everything that must meet pending files: overwrites of a name just
    // written, near and far; hard links to files just written; links, directories, FIFOs and
    // large files between them; data placed with a gap; a file and then a directory below its
    // name.  Every file gets its own contents, mode and time.
    void restore_mixed_tree(const std::string &top) {
        set(extract_flags);
        EXPECT_OK(put_dir(top));
        int n = 0;
        auto file = [&](const std::string &rel, std::size_t size = 0) {
            const std::string path = top + "/" + rel;
            std::string data = rel + ":" + std::to_string(n) + std::string(size, static_cast<char>('a' + n % 26));
            auto e = new_entry(path, AE_IFREG | (0600 | static_cast<mode_t>((n % 8) << 3)));
            archive_entry_set_size(e.get(), static_cast<int64_t>(data.size()));
            archive_entry_set_mtime(e.get(), 1000000 + n, 0);
            ++n;
            SCOPED_TRACE(path);
            EXPECT_OK(put(e.get(), data));
        };
        for (int dir = 0; dir < 3; ++dir) {
            const std::string rel = "d" + std::to_string(dir);
            const std::string d = top + "/" + rel;
            EXPECT_OK(put_dir(d));
            for (int i = 0; i < 70; ++i) {
                file(rel + "/f" + std::to_string(i), static_cast<std::size_t>(i * 37 % 500 + 1));
                if (i % 9 == 4) file(rel + "/f" + std::to_string(i - 2));  // overwrites one just written
                if (i == 21) EXPECT_OK(put_hardlink(d + "/h21", d + "/f21"));
                if (i == 30) EXPECT_OK(put_symlink(d + "/s30", "f30"));
                if (i == 40) EXPECT_OK(put_dir(d + "/sub"));
                if (i > 40 && i < 50) file(rel + "/sub/g" + std::to_string(i));
                if (i == 50) {
                    auto fifo = new_entry(d + "/p50", AE_IFIFO | 0644);
                    EXPECT_OK(put(fifo.get()));
                }
                if (i == 60) file(rel + "/big", 1 << 21);  // made as it comes
            }
            file(rel + "/f1");  // again, long after the first
        }
        // Placed blocks with a gap between them: the gap stays a hole.
        auto e = new_entry(top + "/d0/gap", AE_IFREG | 0644);
        archive_entry_set_size(e.get(), 20000);
        archive_entry_set_mtime(e.get(), 1000000, 0);
        ASSERT_EQ(archive_write_header(d, e.get()), ARCHIVE_OK);
        EXPECT_EQ(archive_write_data_block(d, "head", 4, 0), ARCHIVE_OK);
        EXPECT_EQ(archive_write_data_block(d, "tail", 4, 16000), ARCHIVE_OK);
        EXPECT_EQ(archive_write_finish_entry(d), ARCHIVE_OK) << error();
        // A name first given to a file, then to a directory with files below it.
        file("d1/turns");
        EXPECT_OK(put_dir(top + "/d1/turns"));
        file("d1/turns/inner");
        EXPECT_EQ(archive_write_close(d), ARCHIVE_OK) << error();
    }
};

TEST_F(WriteDiskWorkers, FilesComeOutAsTheyWouldOneAtATime) {
    restore_mixed_tree("one");
    ASSERT_EQ(archive_write_disk_set_threads(d, 4), ARCHIVE_OK);
    restore_mixed_tree("many");
    const auto one = describe_tree("one"), many = describe_tree("many");
    EXPECT_GT(one.size(), 250u);
    EXPECT_EQ(many.size(), one.size());
    for (const auto &[name, v] : one) {
        const auto it = many.find(name);
        EXPECT_TRUE(it != many.end() && it->second == v)
            << name << ": " << v.substr(0, 80) << " | " << (it != many.end() ? it->second.substr(0, 80) : "missing");
    }
    // A later entry of the same name wins: the last copies carry no letters after the number.
    for (const char *name : {"many/d2/f1", "many/d0/f2", "many/d1/f29"}) {
        const std::string got = slurp(name);
        EXPECT_EQ(got.find_first_not_of("0123456789", got.find(':') + 1), std::string::npos) << name << ": " << got;
    }
    struct stat a{}, b{};
    ASSERT_TRUE(lstat_ok("many/d1/h21", &a));
    ASSERT_TRUE(lstat_ok("many/d1/f21", &b));
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    ASSERT_TRUE(lstat_ok("one/d0/gap", &a));
    ASSERT_TRUE(lstat_ok("many/d0/gap", &b));
    if (holes_supported()) {
        EXPECT_LT(b.st_blocks * 512, 16000) << "the gap stays a hole";
    }
}

// A real failure of the system in a worker: files beyond the size limit cannot be written.  Each
// is reported once, by a later finish or the close, named and with its status; every other file
// is whole.
TEST_F(WriteDiskWorkers, DeferredWriteFailuresAreReportedWithTheirNames) {
    ASSERT_EQ(archive_write_disk_set_threads(d, 3), ARCHIVE_OK);
    set(extract_flags);
    EXPECT_OK(put_dir("t"));
    const std::string small = "small file";
    const std::string large(4096, 'L');

    struct rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 1024;
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

    std::string reports;
    int worst = ARCHIVE_OK;
    auto note = [&](int status) {
        if (status == ARCHIVE_OK) return;
        worst = std::min(worst, status);
        reports += error() + "\n";
    };
    for (int i = 0; i < 100; ++i) {
        const bool too_large = i == 10 || i == 11 || i == 70;
        const std::string name = "t/f" + std::to_string(i);
        auto e = new_entry(name, AE_IFREG | 0644);
        const std::string &data = too_large ? large : small;
        archive_entry_set_size(e.get(), static_cast<int64_t>(data.size()));
        note(archive_write_header(d, e.get()));
        EXPECT_EQ(archive_write_data(d, data.data(), data.size()), static_cast<ssize_t>(data.size()))
            << "the data waits for a worker";
        note(archive_write_finish_entry(d));
    }
    note(archive_write_close(d));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(worst, ARCHIVE_WARN) << reports;
    for (const char *name : {"t/f10", "t/f11", "t/f70"}) {
        const std::string line = name + ": Write failed: "s + std::strerror(EFBIG);
        EXPECT_EQ(reports.find(line), reports.rfind(line)) << "reported once: " << reports;
        EXPECT_NE(reports.find(line), std::string::npos) << reports;
        struct stat st{};
        ASSERT_TRUE(lstat_ok(name, &st));
        EXPECT_EQ(st.st_size, 1024) << "as far as it could be written";
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "a short file is left private";
    }
    for (int i = 0; i < 100; ++i) {
        if (i == 10 || i == 11 || i == 70) continue;
        EXPECT_EQ(slurp("t/f" + std::to_string(i)), small) << i;
    }
    EXPECT_EQ(archive_write_close(d), ARCHIVE_OK) << "nothing is reported twice";
}

// The handle's default makes every file before the calls return; the workers stop when asked.
TEST_F(WriteDiskWorkers, OneThreadMakesEachFileAtOnce) {
    set(extract_flags);
    ASSERT_EQ(archive_write_disk_set_threads(d, 3), ARCHIVE_OK);
    EXPECT_OK(put_dir("t"));
    EXPECT_OK(put_file("t/a", "aaa"));
    ASSERT_EQ(archive_write_disk_set_threads(d, 1), ARCHIVE_OK);  // waits for t/a
    EXPECT_EQ(slurp("t/a"), "aaa");
    EXPECT_OK(put_file("t/b", "bbb"));
    EXPECT_EQ(slurp("t/b"), "bbb");
}

}  // namespace
