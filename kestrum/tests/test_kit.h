// What every GoogleTest program of the tree shares: scratch directories that remove themselves,
// reading and writing whole files, and the one place that decides whether an independent peer
// tool is there.
//
// A missing peer skips the test on a developer's machine; in a CI run (CI=true in the
// environment) every peer is installed by scripts/deps.sh, so a missing one is a failure.
#ifndef KESTRUM_TESTS_TEST_KIT_H_INCLUDED
#define KESTRUM_TESTS_TEST_KIT_H_INCLUDED

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace test_kit {

// Removes `name` under the directory `parent` and everything below it, opening up directories a
// test made unreadable or unwritable on the way. Names are resolved one level at a time, so trees
// deeper than a path can name go too, and a symbolic link is removed, never followed.
inline void remove_at(int parent, const char *name) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 && errno == EACCES && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && ::fchmodat(parent, name, S_IRWXU, 0) == 0)
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        (void)::unlinkat(parent, name, 0);
        return;
    }
    (void)::fchmod(fd, S_IRWXU);
    if (DIR *d = ::fdopendir(fd)) {
        std::vector<std::string> names;
        while (const struct dirent *e = ::readdir(d))
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
        for (const auto &n : names) remove_at(::dirfd(d), n.c_str());
        ::closedir(d);
    } else {
        ::close(fd);
    }
    (void)::unlinkat(parent, name, AT_REMOVEDIR);
}

inline void remove_tree(const std::string &path) { remove_at(AT_FDCWD, path.c_str()); }

// The bytes of a file, or "<missing>" when it cannot be opened, so that a file that was never
// written does not pass for an empty one.
inline std::string slurp(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Writes `data` to `path`, replacing what was there.
inline void spit(const std::string &path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << path;
    ::close(fd);
}

// A fresh directory under $TMPDIR (through ::testing::TempDir(), /tmp when unset), removed with
// everything in it when the owner goes out of scope, whatever the test left there.
class scratch_dir {
public:
    explicit scratch_dir(std::string_view prefix = "kestrum") {
        std::string templ = ::testing::TempDir() + std::string(prefix) + "-XXXXXX";
        if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
        EXPECT_FALSE(path_.empty()) << "cannot make a scratch directory from " << templ;
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    ~scratch_dir() {
        if (!path_.empty()) remove_tree(path_);
    }

    const std::string &path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

    // Writes `contents` to `name` inside the directory and returns its full path.
    std::string file(std::string_view name, std::string_view contents) const {
        const std::string p = *this / name;
        spit(p, contents);
        return p;
    }
    // The same with a name of its own, for tests that only need some file holding `contents`.
    std::string new_file(std::string_view contents) { return file("f" + std::to_string(serial_++), contents); }

private:
    std::string path_;
    int serial_ = 0;
};

// CI=true in any letter case, as the end-to-end tests' support reads it.
inline bool ci_run() {
    const char *ci = std::getenv("CI");
    if (ci == nullptr || std::strlen(ci) != 4) return false;
    for (int i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(ci[i])) != "true"[i]) return false;
    return true;
}

inline bool on_path(std::string_view tool) {
    const char *path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + std::string(tool);
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

// True when the peer can serve as an oracle. "tar" means GNU tar: other tars answer differently.
inline bool have_peer(std::string_view tool) {
    static std::map<std::string, bool, std::less<>> known;
    if (const auto it = known.find(tool); it != known.end()) return it->second;
    bool ok = on_path(tool);
    if (ok && tool == "tar") ok = std::system("tar --version 2>/dev/null | grep -q 'GNU tar'") == 0;
    if (ok && tool == "python3") ok = std::system("python3 -c 'import tarfile, zipfile' >/dev/null 2>&1") == 0;
    known.emplace(std::string(tool), ok);
    return ok;
}

// The missing ones of `tools`, each after a space; empty when all are there.
inline std::string missing_peers(std::initializer_list<std::string_view> tools) {
    std::string missing;
    for (const std::string_view t : tools)
        if (!have_peer(t)) missing += " " + std::string(t);
    return missing;
}

// For a test that can still check other things without the peer: true when it is there; a
// missing one is recorded as a failure in a CI run.
inline bool peer_available(std::string_view tool) {
    if (have_peer(tool)) return true;
    if (ci_run()) ADD_FAILURE() << "missing peer: " << tool << " (a CI run installs every peer)";
    return false;
}

}  // namespace test_kit

// Ends the test (or SetUp) unless every named peer is there: a skip on a developer's machine, a
// failure in a CI run.
#define REQUIRE_PEER(...)                                                                              \
    if (const std::string kit_missing_ = ::test_kit::missing_peers({__VA_ARGS__}); kit_missing_.empty()) { \
    } else if (::test_kit::ci_run())                                                                   \
        GTEST_FAIL() << "missing peer:" << kit_missing_ << " (a CI run installs every peer)";         \
    else                                                                                               \
        GTEST_SKIP() << "missing peer:" << kit_missing_

#endif
