// ostrel's create mode run in-process, where its reading ahead can be switched off: the archive,
// the messages and the exit status must not depend on how many workers read the files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ostrel.h"
#include "scratch_cwd.h"
#include "test_kit.h"

namespace {

struct run_result {
    std::string archive;
    std::string messages;
    int exit_status = 0;
    bool operator==(const run_result &) const = default;
};

run_result create(const std::string &archive, const char *format, char follow, int threads) {
    std::vector<char *> operands{const_cast<char *>("top"), nullptr};
    ostrel settings{};
    settings.mode = 'c';
    settings.archive_path = archive.c_str();
    settings.create_format = format;
    settings.follow_mode = follow;
    settings.read_ahead_threads = threads;
    settings.argc = 1;
    settings.argv = operands.data();
    testing::internal::CaptureStderr();
    tar_mode_c(&settings);
    run_result r;
    r.messages = testing::internal::GetCapturedStderr();
    r.exit_status = settings.exit_status;
    r.archive = test_kit::slurp(archive);
    ::unlink(archive.c_str());
    return r;
}

class Create : public scratch_cwd_test {
protected:
    Create() : scratch_cwd_test("ostrel-create") {}
};

// Every kind of name the walk meets: files around the largest size read ahead, hard links
// (which the new cpio format holds back to the end of the walk), links to files, directories
// and nowhere, a file that cannot be opened, and enough names for the reading ahead to run
// through its slots many times.
TEST_F(Create, ArchiveDoesNotDependOnReadingAhead) {
    for (const char *d : {"top", "top/empty", "top/a", "top/b", "top/many", "out"})
        ASSERT_EQ(::mkdir(d, 0755), 0) << d;
    ASSERT_EQ(::chmod("out", 0777), 0);
    for (const std::size_t size : {0, 1, 512, 65535, 65536, 65537, 300000})
        test_kit::spit("top/a/s" + std::to_string(size), std::string(size, 'd'));
    for (int i = 0; i < 60; ++i)
        test_kit::spit("top/many/f" + std::to_string(i), std::string(static_cast<std::size_t>(i * 101), 'm'));
    test_kit::spit("top/a/h1", std::string(1000, 'h'));
    ASSERT_EQ(::link("top/a/h1", "top/b/h2"), 0);
    ASSERT_EQ(::link("top/a/h1", "top/many/h3"), 0);
    ASSERT_EQ(::symlink("../a/s512", "top/b/file-link"), 0);
    ASSERT_EQ(::symlink("../many", "top/b/dir-link"), 0);
    ASSERT_EQ(::symlink("nowhere", "top/b/dangling"), 0);
    test_kit::spit("top/b/locked", "no one may read this");
    ASSERT_EQ(::chmod("top/b/locked", 0), 0);

    // The superuser reads every file; an ordinary user meets the locked one.
    const bool privileged = ::geteuid() == 0;
    if (privileged && ::seteuid(65534) != 0) GTEST_SKIP() << "cannot drop privileges";
    for (const char *format : {static_cast<const char *>(nullptr), "ustar", "newc", "zip"}) {
        for (const char follow : {'\0', 'L'}) {
            SCOPED_TRACE(std::string(format != nullptr ? format : "default") + " " + (follow ? "-L" : "-P"));
            const run_result alone = create(base_ + "/out/a", format, follow, 0);
            EXPECT_NE(alone.messages.find("top/b/locked"), std::string::npos) << alone.messages;
            EXPECT_EQ(alone.exit_status, 1);
            for (const int threads : {1, 4})
                EXPECT_EQ(create(base_ + "/out/a", format, follow, threads), alone) << threads << " workers";
        }
    }
    if (privileged) {
        ASSERT_EQ(::seteuid(0), 0);
    }
}

}  // namespace
