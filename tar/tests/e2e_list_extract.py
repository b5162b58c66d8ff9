"""ostrel -t and -x end to end: listings and extracted trees against GNU tar and Python's
tarfile, hostile archives that try to write outside the target directory, the filtering
options, and damaged or compressed input."""
import io
import os
import random
import resource
import signal
import socket
import stat
import subprocess
import tarfile
import time
import unittest

from e2e_support import (OSTREL, TempDirTest, as_nobody, check_sanitizers, ostrel_checked,
                         read_question, reap, require, run, snapshot)

OLD = 981173106  # 2001-02-03 04:05:06 UTC
UTC = {"TZ": "UTC"}


def ost(*args, cwd=None, input=None, env=None, preexec_fn=None):
    return ostrel_checked(*args, cwd=cwd, input=input, env=env, preexec_fn=preexec_fn)


def member(name, kind=tarfile.REGTYPE, data=b"", mode=0o644, linkname="", mtime=OLD, **attrs):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = mtime
    info.linkname = linkname
    info.size = len(data)
    for key, value in attrs.items():
        setattr(info, key, value)
    return info, data


def write_tar(path, members, fmt=tarfile.USTAR_FORMAT):
    """path may also be a binary file object."""
    target = {"fileobj": path} if hasattr(path, "write") else {"name": path}
    with tarfile.open(mode="w", format=fmt, **target) as tf:
        for info, data in members:
            tf.addfile(info, io.BytesIO(data) if data else None)


def set_time(path, when=OLD):
    os.utime(path, (when, when), follow_symlinks=False)


def build_tree(top, long_link=True):
    """A tree with the objects extraction must get right; every time is fixed."""
    rng = random.Random(7)
    os.makedirs(top)
    files = {
        "a.txt": (b"hello\n", 0o644),
        "exec.sh": (b"#!/bin/sh\necho hi\n", 0o755),
        "private": (b"secret", 0o600),
        "readonly": (b"ro", 0o444),
        "empty": (b"", 0o644),
        "big.bin": (bytes(rng.getrandbits(8) for _ in range(150000)), 0o644),
        "sub/inner.txt": (b"inner\n", 0o640),
        "sub/deeper/leaf": (b"leaf", 0o644),
        "closed/in.txt": (b"inside a read-only directory", 0o644),
        "closed/more/x": (b"x", 0o644),
        "tight/t": (b"t", 0o600),
        "p" * 60 + "/" + "q" * 60 + "/" + "f" * 80: (b"long path", 0o644),
    }
    for rel, (data, mode) in files.items():
        full = os.path.join(top, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, mode)
    os.mkdir(os.path.join(top, "emptydir"))
    os.link(os.path.join(top, "a.txt"), os.path.join(top, "sub", "hard_a"))
    os.symlink("a.txt", os.path.join(top, "rel_link"))
    os.symlink("does/not/exist", os.path.join(top, "dangling"))
    os.symlink("sub", os.path.join(top, "dir_link"))
    if long_link:
        os.symlink("t" * 130, os.path.join(top, "long_link"))
    # Times last, deepest first, so that creating children does not disturb them.
    for root, dirs, names in os.walk(top, topdown=False):
        for name in names + dirs:
            full = os.path.join(root, name)
            set_time(full, OLD + len(full))
    os.chmod(os.path.join(top, "closed", "more"), 0o555)
    os.chmod(os.path.join(top, "closed"), 0o555)
    os.chmod(os.path.join(top, "tight"), 0o700)


def data_segments(path):
    """(start, end) of every data region, as the file system reports them."""
    segments = []
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        pos = 0
        while pos < size:
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            segments.append((start, end))
            pos = end
    finally:
        os.close(fd)
    return segments


def make_sparse_files(top):
    os.makedirs(top)
    layouts = {
        "hole_at_end": [(1 << 20, b"middle" * 100)],
        "data_at_end": [(2 << 20, b"tail" * 1250)],
        "several": [(0, b"head"), (1 << 20, b"one"), (3 << 20, b"two")],
        "all_hole": [],
    }
    sizes = {"hole_at_end": 4 << 20, "data_at_end": (2 << 20) + 5000, "several": 5 << 20,
             "all_hole": 3 << 20}
    for name, pieces in layouts.items():
        full = os.path.join(top, name)
        with open(full, "wb") as f:
            for offset, data in pieces:
                f.seek(offset)
                f.write(data)
            f.truncate(sizes[name])
        set_time(full)
    with open(os.path.join(top, "dense"), "wb") as f:
        f.write(b"d" * 70000)
    return sorted(layouts) + ["dense"]


class ListingTests(TempDirTest):
    """-t output: plain names like GNU tar, the long format, the summary line, escaping."""

    def test_plain_listing_matches_gnu_tar(self):
        require("tar")
        tree = self.path("tree")
        build_tree(tree)
        sparse = self.path("sparse")
        make_sparse_files(sparse)
        cases = [("gnu", tree, []), ("ustar", None, []), ("posix", tree, []),
                 ("gnu", sparse, ["--sparse"]), ("posix", sparse, ["--sparse-version=1.0"]),
                 ("posix", sparse, ["--sparse-version=0.1"])]
        ustar_tree = self.path("ustar_tree")
        build_tree(ustar_tree, long_link=False)
        for fmt, top, extra in cases:
            with self.subTest(fmt=fmt, extra=extra):
                archive = self.path(f"list-{fmt}-{len(extra)}-{os.path.basename(top or 'u')}.tar")
                run(["tar", f"--format={fmt}", *extra, "-cf", archive, "-C", top or ustar_tree, "."],
                    check=True)
                _, want, _ = run(["tar", "-tf", archive], check=True)
                rc, got, err = ost("-tf", archive)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(got.decode().splitlines(), want.decode().splitlines())
                with open(archive, "rb") as f:
                    rc, got_stdin, _ = ost("-tf", "-", input=f.read())
                self.assertEqual((rc, got_stdin), (0, got))

    def test_long_listing_format(self):
        now = int(time.time())
        recent, future = now - 3600, now + 400 * 86400
        archive = self.path("long.tar")
        write_tar(archive, [
            member("dir/", tarfile.DIRTYPE, mode=0o755, uname="alice", gname="staff"),
            member("dir/file.txt", data=b"x" * 1234, uid=1000, gid=100, uname="alice", gname="staff"),
            member("lnk", tarfile.SYMTYPE, mode=0o777, linkname="dir/file.txt", mtime=recent,
                   uname="root", gname="root"),
            member("hard", tarfile.LNKTYPE, linkname="dir/file.txt", uname="alice", gname="staff"),
            member("tty9", tarfile.CHRTYPE, mode=0o620, devmajor=4, devminor=9, uid=0, gid=5,
                   uname="", gname=""),
            member("sda1", tarfile.BLKTYPE, mode=0o660, devmajor=8, devminor=1, uname="root",
                   gname="disk"),
            member("future", mtime=future, uname="averyverylongname", gname="g"),
            member("wide", data=b"12345", uname="bob", gname="averyverylonggroupname"),
            member("after", data=b"x" * 1234, uname="alice", gname="staff"),
            member("ctl\x01\tname", uname="alice", gname="staff"),
        ])
        rc, out, err = ost("-tvf", archive, env=UTC)
        self.assertEqual((rc, err), (0, b""))
        recent_text = time.strftime("%b %e %H:%M", time.gmtime(recent))
        future_text = time.strftime("%b %e  %Y", time.gmtime(future))
        self.assertEqual(out.decode().splitlines(), [
            "drwxr-xr-x  0 alice  staff       0 Feb  3  2001 dir/",
            "-rw-r--r--  0 alice  staff    1234 Feb  3  2001 dir/file.txt",
            f"lrwxrwxrwx  0 root   root        0 {recent_text} lnk -> dir/file.txt",
            "hrw-r--r--  0 alice  staff       0 Feb  3  2001 hard link to dir/file.txt",
            "crw--w----  0 0      5         4,9 Feb  3  2001 tty9",
            "brw-rw----  0 root   disk      8,1 Feb  3  2001 sda1",
            # A longer owner widens the column for this and every later line ...
            f"-rw-r--r--  0 averyverylongname g" + " " * 11 + f"0 {future_text} future",
            # ... and a group plus size that overflow theirs widen that one.
            "-rw-r--r--  0 bob" + " " * 15 + "averyverylonggroupname 5 Feb  3  2001 wide",
            "-rw-r--r--  0 alice" + " " * 13 + "staff" + " " * 15 + "1234 Feb  3  2001 after",
            "-rw-r--r--  0 alice" + " " * 13 + "staff" + " " * 18 + "0 Feb  3  2001 ctl\\001\\tname",
        ])

        # Dates are shown in local time: the time of day moves with the zone, and so may the day.
        rc, out, _ = ost("-tvf", archive, "dir/", "lnk", env={"TZ": "JST-9"})
        self.assertEqual(rc, 0)
        recent_local = time.strftime("%b %e %H:%M", time.gmtime(recent + 9 * 3600))
        self.assertEqual(out.decode().splitlines(), [
            "drwxr-xr-x  0 alice  staff       0 Feb  3  2001 dir/",
            "-rw-r--r--  0 alice  staff    1234 Feb  3  2001 dir/file.txt",
            f"lrwxrwxrwx  0 root   root        0 {recent_local} lnk -> dir/file.txt",
        ])
        late = self.path("late.tar")
        # 00:05 UTC on 4 February 2001: still the 3rd five hours west.
        write_tar(late, [member("late", mtime=OLD + 20 * 3600, uname="alice", gname="staff")])
        for zone, day in (("JST-9", 4), ("UTC", 4), ("EST5EDT", 3)):
            rc, out, _ = ost("-tvf", late, env={"TZ": zone})
            self.assertEqual((rc, out.decode()),
                             (0, f"-rw-r--r--  0 alice  staff       0 Feb  {day}  2001 late\n"), zone)

        rc, out, _ = ost("-tvf", archive, "--numeric-owner", "dir/file.txt", "tty9", env=UTC)
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode().splitlines(), [
            "-rw-r--r--  0 1000   100      1234 Feb  3  2001 dir/file.txt",
            "crw--w----  0 0      5         4,9 Feb  3  2001 tty9",
        ])

    def test_summary_line_names_format_and_compression(self):
        require("tar")
        tree = self.path("tree")
        build_tree(tree)
        cases = [("gnu", "", "GNU tar format", "none"),
                 ("posix", "-z", "POSIX pax interchange format", "gzip"),
                 ("ustar", "-j", "POSIX ustar format", "bzip2"),
                 ("gnu", "-J", "GNU tar format", "xz")]
        for fmt, zflag, format_name, compression in cases:
            with self.subTest(fmt=fmt, zflag=zflag):
                archive = self.path(f"sum-{fmt}{zflag}.tar")
                run(["tar", f"--format={fmt}", *([zflag] if zflag else []), "-cf", archive,
                     "-C", tree, "sub"], check=True)
                _, names, _ = run(["tar", "-tf", archive], check=True)
                rc, out, err = ost("-tvvf", archive)
                self.assertEqual((rc, err), (0, b""))
                lines = out.decode().splitlines()
                self.assertEqual(lines[-1], f"Archive Format: {format_name},  Compression: {compression}")
                self.assertEqual(len(lines), len(names.splitlines()) + 1)
                rc, out, _ = ost("-tvf", archive)
                self.assertNotIn(b"Archive Format", out)
        # The name of an external decompressor outlives the filter that held it.
        rc, out, err = ost("-tvvf", self.path("sum-posix-z.tar"), "--use-compress-program", "gzip -d")
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(out.endswith(
            b"Archive Format: POSIX pax interchange format,  Compression: Program: gzip -d\n"))

    def test_control_characters_are_escaped_on_the_terminal(self):
        archive = self.path("ctl.tar")
        names = {"a\x01b": "a\\001b", "tab\there": "tab\\there", "back\\slash": "back\\\\slash",
                 "nl\nname": "nl\\nname", "\x1b[31mred": "\\033[31mred"}
        members = [member(n, data=b"z") for n in names]
        members.append(member("lnk", tarfile.SYMTYPE, linkname="\x07bell", mode=0o777))
        write_tar(archive, members)
        escaped = list(names.values())
        rc, out, _ = ost("-tf", archive)
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode().split("\n")[:-1], escaped + ["lnk"])
        rc, out, _ = ost("-tvf", archive)
        self.assertTrue(out.decode().splitlines()[-1].endswith(" lnk -> \\abell"))
        self.assertNotIn(b"\x1b", out)
        self.assertNotIn(b"\x01", out)
        # The names of extracted entries reach the terminal the same way.
        target = self.path("x")
        os.mkdir(target)
        rc, _, err = ost("-xvf", archive, cwd=target)
        self.assertEqual(rc, 0)
        self.assertEqual(err.decode().split("\n")[:-1], ["x " + e for e in escaped] + ["x lnk"])
        self.assertTrue(os.path.isfile(os.path.join(target, "nl\nname")))

    def test_listing_goes_to_stderr_with_O(self):
        archive = self.path("o.tar")
        write_tar(archive, [member("one", data=b"1"), member("two", data=b"2")])
        rc, out, err = ost("-tOf", archive)
        self.assertEqual((rc, out, err), (0, b"", b"one\ntwo\n"))

    def test_unmatched_pattern_is_reported_and_the_rest_listed(self):
        archive = self.path("p.tar")
        write_tar(archive, [member("d/one", data=b"1"), member("d/two", data=b"2"),
                            member("e/three", data=b"3")])
        rc, out, err = ost("-tf", archive, "d", "missing", "e/th*")
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"d/one\nd/two\ne/three\n")
        self.assertIn(b"ostrel: missing: Not found in archive\n", err)
        self.assertNotIn(b"d: Not found", err)
        self.assertTrue(err.endswith(b"Error exit delayed from previous errors.\n"))


class ExtractLikePeersTests(TempDirTest):
    """Trees restored by ostrel equal those GNU tar restores from the same archives."""

    def compare_with_gnu_tar(self, archive, *ostrel_options):
        ref, got = self.path("ref"), self.path("got")
        for d in (ref, got):
            if os.path.exists(d):
                subprocess.run(["chmod", "-R", "u+rwx", d], check=True)
                subprocess.run(["rm", "-rf", d], check=True)
            os.mkdir(d)
        run(["tar", "-xf", archive, "-C", ref], check=True)
        rc, _, err = ost("-xf", archive, "-C", got, *ostrel_options)
        self.assertEqual((rc, err), (0, b""), archive)
        want, have_ = snapshot(ref), snapshot(got)
        self.assertEqual(sorted(have_), sorted(want))
        for rel in want:
            self.assertEqual(have_[rel], want[rel], rel)
        return ref, got

    def test_gnu_tar_archives(self):
        require("tar")
        tree = self.path("tree")
        build_tree(tree)
        ustar_tree = self.path("ustar_tree")
        build_tree(ustar_tree, long_link=False)
        for fmt in ("gnu", "ustar", "posix"):
            with self.subTest(fmt=fmt):
                archive = self.path(f"{fmt}.tar")
                top = ustar_tree if fmt == "ustar" else tree
                run(["tar", f"--format={fmt}", "-cf", archive, "-C", top, "."], check=True)
                _, got = self.compare_with_gnu_tar(archive)
                # One inode for both names of the hard-linked file; the read-only directory
                # still got its files and its mode at the end.
                a, b = os.stat(os.path.join(got, "a.txt")), os.stat(os.path.join(got, "sub", "hard_a"))
                self.assertEqual((a.st_ino, a.st_nlink), (b.st_ino, 2))
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(got, "closed")).st_mode), 0o555)
                self.assertTrue(os.path.isfile(os.path.join(got, "closed", "more", "x")))

    def test_python_tarfile_archives(self):
        require("tar")
        tree = self.path("tree")
        build_tree(tree)
        ustar_tree = self.path("ustar_tree")
        build_tree(ustar_tree, long_link=False)
        for fmt in (tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT):
            with self.subTest(fmt=fmt):
                archive = self.path(f"py{fmt}.tar")
                with tarfile.open(archive, "w", format=fmt) as tf:
                    tf.add(ustar_tree if fmt == tarfile.USTAR_FORMAT else tree, arcname=".")
                self.compare_with_gnu_tar(archive)

    def test_pax_global_headers_apply_like_peers(self):
        """Made by tarfile with a global header: its records stand for every member under
        the member's own records, as GNU tar and tarfile read them."""
        require("tar")
        archive = self.path("global.tar")
        # Global `path` is left out: we never apply it (it would give every member one name),
        # while both peers do.
        glob = {"mtime": "1234567890", "uid": "4321", "gid": "4322", "uname": "gl-user",
                "gname": "gl-group", "comment": "made for the test"}
        members = [("a", {}), ("b", {"mtime": "1111111111", "uid": "99", "uname": "own-user"}),
                   ("d/", {}), ("d/c", {"gid": "7"})]
        with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT, pax_headers=glob) as tf:
            for name, own in members:
                info = tarfile.TarInfo(name.rstrip("/"))
                info.mtime, info.uid, info.gid, info.uname, info.gname = OLD, 1, 2, "u", "g"
                info.pax_headers = own
                if name.endswith("/"):
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    tf.addfile(info)
                else:
                    info.size = 2
                    tf.addfile(info, io.BytesIO(b"hi"))
        with tarfile.open(archive) as tf:
            want = [(m.name, int(m.mtime), m.uid, m.gid, m.uname, m.gname) for m in tf]
        rc, out, err = ost("-tvf", archive, "--numeric-owner", env=UTC)
        self.assertEqual((rc, err), (0, b""))
        got_ids = [(line.split()[-1].rstrip("/"), int(line.split()[2]), int(line.split()[3]))
                   for line in out.decode().splitlines()]
        self.assertEqual(got_ids, [(n, uid, gid) for n, _, uid, gid, _, _ in want])
        rc, out, _ = ost("-tvf", archive, env=UTC)
        self.assertEqual(rc, 0)
        got_names = [tuple(line.split()[2:4]) for line in out.decode().splitlines()]
        self.assertEqual(got_names, [(un, gn) for _, _, _, _, un, gn in want])
        _, got = self.compare_with_gnu_tar(archive)  # the times, as GNU tar restores them
        for name, mtime, *_ in want:
            self.assertEqual(int(os.lstat(os.path.join(got, name)).st_mtime), mtime, name)

    def test_incremental_dumps_restore_their_directories(self):
        """Each directory of a --listed-incremental archive carries a list of names as its
        body: it is no file content, and the directory is restored like any other."""
        require("tar")
        tree = self.path("tree")
        build_tree(tree)
        archive = self.path("incremental.tar")
        run(["tar", "--listed-incremental", self.path("snapshot.snar"), "-cf", archive, "-C", tree, "."],
            check=True)
        _, want, _ = run(["tar", "-tf", archive], check=True)
        rc, got, err = ost("-tvf", archive)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual([line.split(None, 8)[-1].split(" -> ")[0].split(" link to ")[0]
                          for line in got.decode().splitlines()], want.decode().splitlines())
        self.compare_with_gnu_tar(archive)

    def test_sparse_files_keep_their_holes(self):
        require("tar")
        src = self.path("sparse")
        names = make_sparse_files(src)
        if data_segments(os.path.join(src, "hole_at_end")) == [(0, 4 << 20)]:
            self.skipTest("file system reports no holes")
        variants = [("gnu", ["--sparse"]), ("posix", ["--sparse-version=0.0"]),
                    ("posix", ["--sparse-version=0.1"]), ("posix", ["--sparse-version=1.0"])]
        for fmt, extra in variants:
            with self.subTest(fmt=fmt, extra=extra):
                archive = self.path(f"sparse-{fmt}-{extra[0][-3:]}.tar")
                run(["tar", f"--format={fmt}", *extra, "-cf", archive, "-C", src, "."], check=True)
                ref, got = self.compare_with_gnu_tar(archive)
                for name in names:
                    r, g = os.path.join(ref, name), os.path.join(got, name)
                    self.assertEqual(os.stat(g).st_size, os.stat(r).st_size, name)
                    self.assertEqual(data_segments(g), data_segments(r), name)
                    self.assertLessEqual(os.stat(g).st_blocks, os.stat(r).st_blocks + 16, name)
                self.assertLess(os.stat(os.path.join(got, "hole_at_end")).st_blocks * 512, 1 << 20)
                rc, out, _ = ost("-tvf", archive)
                line = [l for l in out.decode().splitlines() if l.endswith("hole_at_end")][0]
                self.assertIn(f" {4 << 20} ", line)

    def test_files_that_cannot_be_written_fail_the_run_by_name(self):
        # Small files are made on worker threads: what fails there must still be told.
        archive = self.path("sizes.tar")
        members = [member("d/", tarfile.DIRTYPE, mode=0o755)]
        members += [member(f"d/f{i}", data=b"small %d" % i) for i in range(60)]
        members[20:20] = [member("d/big1", data=b"x" * 8192)]
        members[45:45] = [member("d/big2", data=b"y" * 8192)]
        write_tar(archive, members)
        target = self.path("target")
        os.mkdir(target)

        def preexec():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        rc, _, err = ost("-xf", archive, cwd=target, preexec_fn=preexec)
        self.assertEqual(rc, 1, err)
        for name in (b"d/big1", b"d/big2"):
            self.assertEqual(err.count(name + b": Write failed: File too large"), 1, err)
        for i in range(60):
            with open(os.path.join(target, "d", f"f{i}"), "rb") as f:
                self.assertEqual(f.read(), b"small %d" % i)

    def test_restrictive_directory_filled_by_unprivileged_user(self):
        archive = self.path("closed.tar")
        write_tar(archive, [
            member("closed/", tarfile.DIRTYPE, mode=0o555),
            member("closed/a", data=b"a"),
            member("closed/inner/", tarfile.DIRTYPE, mode=0o500),
            member("closed/inner/b", data=b"b", mode=0o600),
        ])
        target = self.path("target")
        os.mkdir(target)
        preexec = None
        if os.geteuid() == 0:
            # Root writes into any directory; only an ordinary user shows the fixups at work.
            os.chmod(self.tmp, 0o755)
            os.chmod(archive, 0o644)
            os.chown(target, 65534, 65534)

            def preexec():
                os.setgid(65534)
                os.setuid(65534)
        proc = subprocess.run([OSTREL, "-xf", archive], cwd=target, capture_output=True,
                              preexec_fn=preexec, timeout=600)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        closed = os.path.join(target, "closed")
        self.assertEqual(stat.S_IMODE(os.stat(closed).st_mode), 0o555)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(closed, "inner")).st_mode), 0o500)
        with open(os.path.join(closed, "a"), "rb") as f:
            self.assertEqual(f.read(), b"a")
        with open(os.path.join(closed, "inner", "b"), "rb") as f:
            self.assertEqual(f.read(), b"b")
        self.assertEqual(int(os.stat(closed).st_mtime), OLD)


class PathSafetyTests(TempDirTest):
    """Nothing beside the extraction directory changes, whatever the archive says."""

    def setUp(self):
        super().setUp()
        self.parent = self.path("parent")
        self.target = os.path.join(self.parent, "target")
        os.makedirs(self.target)
        self.victim = os.path.join(self.parent, "victim")
        with open(self.victim, "wb") as f:
            f.write(b"original")
        self.outside_dir = os.path.join(self.parent, "outside")
        os.mkdir(self.outside_dir, 0o755)
        with open(os.path.join(self.outside_dir, "secret"), "wb") as f:
            f.write(b"secret")
        set_time(self.outside_dir)
        self.archive = self.path("hostile.tar")

    def outside_state(self):
        """Everything under the scratch directory except the target's contents."""
        top = os.path.join("parent", "target")
        return {k: v for k, v in snapshot(self.tmp).items()
                if k != top and not k.startswith(top + os.sep)}

    def extract(self, members, *options, cwd=None):
        write_tar(self.archive, members)
        before = self.outside_state()
        rc, _, err = ost("-xf", self.archive, *options, cwd=cwd or self.target)
        self.assertEqual(self.outside_state(), before, err.decode(errors="replace"))
        return rc, err.decode(errors="replace")

    def read_target(self, rel):
        with open(os.path.join(self.target, rel), "rb") as f:
            return f.read()

    def test_names_that_climb_out_are_refused(self):
        for name in ("../x", "a/../../x", "../../x", "ok/../../../x"):
            with self.subTest(name=name):
                rc, err = self.extract([member(name, data=b"evil"), member("after", data=b"fine")])
                self.assertEqual(rc, 1)
                self.assertIn("Path contains '..'", err)
                self.assertEqual(self.read_target("after"), b"fine")

    def test_absolute_names_land_inside(self):
        absolute = self.parent + "/abs_escape"
        # Only the first removal of a run is announced, here a "/.." prefix.
        rc, err = self.extract([member("/../../up_escape", data=b"two"), member(absolute, data=b"one"),
                                member("//" + self.parent + "/second", data=b"three")])
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.count("Removing leading"), 1)
        self.assertIn("Removing leading drive letter from member names", err)
        self.assertEqual(self.read_target(absolute.lstrip("/")), b"one")
        self.assertEqual(self.read_target("up_escape"), b"two")
        self.assertEqual(self.read_target(self.parent.lstrip("/") + "/second"), b"three")

        rc, err = self.extract([member(self.parent + "/plain", data=b"p")])
        self.assertEqual((rc, err), (0, "ostrel: Removing leading '/' from member names\n"))

    def test_symlink_in_archive_is_not_written_through(self):
        for target in (self.victim, "../victim"):
            with self.subTest(link=target):
                rc, err = self.extract([member("l", tarfile.SYMTYPE, linkname=target, mode=0o777),
                                        member("l", data=b"evil")])
                self.assertEqual(rc, 0, err)
                self.assertFalse(os.path.islink(os.path.join(self.target, "l")))
                self.assertEqual(self.read_target("l"), b"evil")

    def test_link_to_outside_directory_is_not_descended(self):
        for target in (self.outside_dir, "../outside"):
            with self.subTest(link=target):
                rc, err = self.extract([member("x", tarfile.SYMTYPE, linkname=target, mode=0o777),
                                        member("x/evil", data=b"evil"),
                                        member("x/secret", data=b"evil"),
                                        member("after", data=b"fine")])
                self.assertEqual(rc, 1)
                self.assertIn("x/evil: Cannot extract through symlink x", err)
                self.assertEqual(self.read_target("after"), b"fine")
                os.unlink(os.path.join(self.target, "x"))
        # A directory of the archive, checked once, then replaced by a link to the outside.
        rc, err = self.extract([member("y/", tarfile.DIRTYPE, mode=0o755),
                                member("y", tarfile.SYMTYPE, linkname="../outside", mode=0o777),
                                member("y/evil", data=b"evil")])
        self.assertEqual(rc, 1)
        self.assertIn("y/evil: Cannot extract through symlink y", err)

    def test_existing_symlink_on_disk(self):
        os.symlink(self.outside_dir, os.path.join(self.target, "lnk"))
        rc, err = self.extract([member("lnk/secret", data=b"evil")])
        self.assertEqual(rc, 1)
        self.assertIn("lnk/secret: Cannot extract through symlink lnk", err)
        self.assertTrue(os.path.islink(os.path.join(self.target, "lnk")))
        # -U removes the link in the way and makes a real directory there.
        rc, err = self.extract([member("lnk/secret", data=b"mine")], "-U")
        self.assertEqual((rc, err), (0, ""))
        self.assertFalse(os.path.islink(os.path.join(self.target, "lnk")))
        self.assertEqual(self.read_target("lnk/secret"), b"mine")

    def test_hard_link_targets_stay_inside(self):
        victim_rel_abs = self.victim  # absolute: made relative like any name
        cases = [
            ("absolute", [member("h", tarfile.LNKTYPE, linkname=victim_rel_abs)]),
            ("dotdot", [member("h", tarfile.LNKTYPE, linkname="../victim")]),
            ("dotdot-inner", [member("h", tarfile.LNKTYPE, linkname="a/../../victim")]),
            # A symbolic link already restored must not carry the link target outside.
            ("through-symlink", [member("s", tarfile.SYMTYPE, linkname=self.parent, mode=0o777),
                                 member("h", tarfile.LNKTYPE, linkname="s/victim")]),
        ]
        for label, links in cases:
            with self.subTest(case=label):
                # A later file of the same name, and a link carrying data, must not reach the
                # victim either.
                carrying = member("hd", tarfile.LNKTYPE, linkname=links[-1][0].linkname,
                                  data=b"evil via data")
                rc, err = self.extract(links + [carrying, member("h", data=b"evil"),
                                                member("after", data=b"fine")], "-C", self.target)
                self.assertEqual(rc, 1, err)
                self.assertEqual(os.stat(self.victim).st_nlink, 1)
                self.assertEqual(self.read_target("after"), b"fine")
                for name in ("h", "hd", "s"):
                    p = os.path.join(self.target, name)
                    if os.path.lexists(p):
                        os.unlink(p)

    def test_directory_fixup_does_not_follow_a_later_symlink(self):
        outside_before = os.stat(self.outside_dir)
        for mode in (0o700, 0o555, 0o750):
            with self.subTest(mode=oct(mode)):
                rc, err = self.extract([
                    # A time of its own, so that one landing outside would show.
                    member("d/", tarfile.DIRTYPE, mode=mode, mtime=OLD + 12345),
                    member("d", tarfile.SYMTYPE, linkname=self.outside_dir, mode=0o777),
                ], "-p")
                after = os.stat(self.outside_dir)
                self.assertEqual(stat.S_IMODE(after.st_mode), stat.S_IMODE(outside_before.st_mode))
                self.assertEqual(after.st_mtime_ns, outside_before.st_mtime_ns)
                os.unlink(os.path.join(self.target, "d"))

    def test_keep_old_files_keeps_an_existing_symlink(self):
        link = os.path.join(self.target, "l")
        os.symlink(self.victim, link)
        rc, err = self.extract([member("l", data=b"evil"), member("after", data=b"fine")], "-k")
        self.assertEqual(rc, 1)
        self.assertIn("l: Already exists", err)
        self.assertEqual(os.readlink(link), self.victim)
        self.assertEqual(self.read_target("after"), b"fine")

    def test_absolute_paths_with_P_are_written_where_they_point(self):
        elsewhere = self.path("elsewhere")
        os.mkdir(elsewhere)
        name = elsewhere + "/placed"
        write_tar(self.archive, [member(name, data=b"here")])
        rc, _, err = ost("-xPf", self.archive, cwd=self.target)
        self.assertEqual((rc, err), (0, b""))
        with open(name, "rb") as f:
            self.assertEqual(f.read(), b"here")
        self.assertEqual(os.listdir(self.target), [])
        # Without -P the same archive stays inside.
        os.unlink(name)
        rc, _, _ = ost("-xf", self.archive, cwd=self.target)
        self.assertEqual(rc, 0)
        self.assertFalse(os.path.exists(name))
        self.assertEqual(self.read_target(name.lstrip("/")), b"here")
        # ".." and links on the way are taken as they come too, when asked for.
        write_tar(self.archive, [member("../up_placed", data=b"up"),
                                 member("s", tarfile.SYMTYPE, linkname="../outside", mode=0o777),
                                 member("s/through", data=b"via link")])
        rc, _, err = ost("-xPf", self.archive, cwd=self.target)
        self.assertEqual((rc, err), (0, b""))
        with open(os.path.join(self.parent, "up_placed"), "rb") as f:
            self.assertEqual(f.read(), b"up")
        with open(os.path.join(self.outside_dir, "through"), "rb") as f:
            self.assertEqual(f.read(), b"via link")

    @unittest.skipUnless(os.geteuid() == 0, "--chroot needs root")
    def test_chroot_keeps_absolute_paths_inside(self):
        escaped = "/etc/ostrel-chroot-test"
        write_tar(self.archive, [member(escaped, data=b"jailed")])
        try:
            # The sanitizer runtime cannot read its own files once the root has moved.
            rc, _, err = ost("-xPf", self.archive, "--chroot", cwd=self.target,
                             env={"ASAN_OPTIONS": "detect_leaks=0"})
            self.assertEqual(rc, 0, err)
            self.assertFalse(os.path.exists(escaped))
        finally:
            if os.path.exists(escaped):
                os.unlink(escaped)
        self.assertEqual(self.read_target("etc/ostrel-chroot-test"), b"jailed")

    def test_archive_is_never_overwritten_by_its_own_member(self):
        inner = os.path.join(self.target, "self.tar")
        # A member below its name would need a directory where the archive is.
        members = [member("first", data=b"1"), member("self.tar", data=b"not the archive"),
                   member("self.tar/below", data=b"x"), member("last", data=b"2")]
        write_tar(inner, members)
        with open(inner, "rb") as f:
            original = f.read()
        for options in ([], ["-U"]):
            with self.subTest(options=options):
                rc, _, err = ost("-xf", "self.tar", *options, cwd=self.target)
                self.assertEqual(rc, 1)
                self.assertIn(b"self.tar: Refusing to overwrite archive", err)
                with open(inner, "rb") as f:
                    self.assertEqual(f.read(), original)
                self.assertEqual(self.read_target("last"), b"2")


class OptionTests(TempDirTest):
    """Filters and extraction policies chosen on the command line."""

    def setUp(self):
        super().setUp()
        self.target = self.path("target")
        os.mkdir(self.target)

    def names_in_target(self):
        found = []
        for root, dirs, files in os.walk(self.target):
            for name in dirs + files:
                found.append(os.path.relpath(os.path.join(root, name), self.target))
        return sorted(found)

    def test_newer_dates(self):
        archive = self.path("dates.tar")
        y2000, y2010, y2020 = 946684800, 1262304000, 1577836800
        with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as tf:
            for name, when in (("old", y2000), ("equal", y2010), ("new", y2020)):
                info, _ = member(name, mtime=when)
                info.pax_headers = {"ctime": str(when)}
                tf.addfile(info)
        rc, out, _ = ost("-tf", archive, "--newer-mtime", "2010-01-01 00:00:00 UTC")
        self.assertEqual((rc, out), (0, b"new\n"))  # an equal time does not count as newer
        rc, out, _ = ost("-tf", archive, "--newer", "1 Jan 2005 00:00 UTC")
        self.assertEqual((rc, out), (0, b"equal\nnew\n"))
        ref = self.path("ref")
        open(ref, "w").close()
        os.utime(ref, (y2010, y2010))
        rc, out, _ = ost("-xvf", archive, "--newer-mtime-than", ref, cwd=self.target)
        self.assertEqual((rc, self.names_in_target()), (0, ["new"]))
        rc, out, err = ost("-tf", archive, "--newer", "not a date at all")
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b"Can't parse date 'not a date at all'", err)

    def test_fast_read_stops_after_the_last_pattern_matched(self):
        archive = self.path("q.tar")
        write_tar(archive, [member("a", data=b"a"), member("b", data=b"b"), member("c", data=b"c")])
        with open(archive, "rb") as f:
            data = bytearray(f.read())
        data[512 * 2 + 148:512 * 2 + 156] = b"0000000\0"  # b's header no longer sums up
        with open(archive, "wb") as f:
            f.write(data)
        rc, out, err = ost("-tqf", archive, "a")
        self.assertEqual((rc, out, err), (0, b"a\n", b""))
        rc, out, err = ost("-tf", archive, "a")
        self.assertEqual((rc, out), (1, b"a\n"))
        self.assertIn(b"Damaged tar archive", err)
        rc, _, err = ost("-xqf", archive, "a", cwd=self.target)
        self.assertEqual((rc, err, self.names_in_target()), (0, b"", ["a"]))
        # Without patterns -q has nothing to wait for and reads everything.
        write_tar(archive, [member("a", data=b"a"), member("b", data=b"b")])
        rc, out, _ = ost("-tqf", archive)
        self.assertEqual((rc, out), (0, b"a\nb\n"))

    def test_to_stdout_writes_data_only(self):
        archive = self.path("o.tar")
        write_tar(archive, [member("a", data=b"AAA"), member("d/", tarfile.DIRTYPE, mode=0o755),
                            member("d/b", data=b"BBB"), member("l", tarfile.SYMTYPE, linkname="a")])
        rc, out, err = ost("-xOf", archive, cwd=self.target)
        self.assertEqual((rc, out, err), (0, b"AAABBB", b""))
        self.assertEqual(self.names_in_target(), [])
        rc, out, _ = ost("-xOf", archive, "d/b", cwd=self.target)
        self.assertEqual((rc, out), (0, b"BBB"))

    def test_keep_unlink_and_modification_time(self):
        archive = self.path("k.tar")
        write_tar(archive, [member("a", data=b"new"), member("b", data=b"b")])
        with open(os.path.join(self.target, "a"), "wb") as f:
            f.write(b"old")
        rc, _, err = ost("-xkf", archive, cwd=self.target)
        self.assertEqual(rc, 1)
        self.assertIn(b"a: Already exists", err)
        self.assertTrue(err.endswith(b"ostrel: Error exit delayed from previous errors.\n"))
        with open(os.path.join(self.target, "a"), "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertEqual(int(os.stat(os.path.join(self.target, "b")).st_mtime), OLD)

        # Without -k the file is replaced, through a fresh inode: a hard link elsewhere keeps
        # the old data.
        keeper = self.path("keeper")
        os.link(os.path.join(self.target, "a"), keeper)
        for options in ([], ["-U"]):
            rc, _, err = ost("-xf", archive, *options, cwd=self.target)
            self.assertEqual((rc, err), (0, b""))
            with open(keeper, "rb") as f:
                self.assertEqual(f.read(), b"old")
            with open(os.path.join(self.target, "a"), "rb") as f:
                self.assertEqual(f.read(), b"new")

        before = time.time()
        rc, _, _ = ost("-xmf", archive, cwd=self.target)
        self.assertEqual(rc, 0)
        self.assertGreaterEqual(os.stat(os.path.join(self.target, "b")).st_mtime, before - 5)

    def test_patterns_exclusions_and_names_file(self):
        archive = self.path("pat.tar")
        write_tar(archive, [member("d/keep", data=b"k"), member("d/skip1", data=b"s"),
                            member("d/skip2", data=b"s"), member("odd\nname", data=b"o"),
                            member("plain", data=b"p"), member("other", data=b"x")])
        rc, _, err = ost("-xf", archive, "--exclude", "d/skip*", "d/*", "missing", cwd=self.target)
        self.assertEqual(rc, 1)
        self.assertIn(b"missing: Not found in archive", err)
        self.assertEqual(self.names_in_target(), ["d", "d/keep"])

        names = self.path("names")
        with open(names, "wb") as f:
            f.write(b"odd\nname\0plain\0")
        rc, _, err = ost("-xf", archive, "--null", "-T", names, cwd=self.path("target"))
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(self.names_in_target(), ["d", "d/keep", "odd\nname", "plain"])

    def test_interactive_asks_on_the_terminal_side(self):
        archive = self.path("w.tar")
        write_tar(archive, [member("yes1", data=b"1"), member("no\x01", data=b"2"),
                            member("yes2", data=b"3")])
        ours, theirs = socket.socketpair()
        ours.settimeout(120)
        proc = subprocess.Popen([OSTREL, "-xwf", archive], cwd=self.target, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=theirs)
        theirs.close()
        questions = []
        try:
            for answer in (b"  y\n", b"n\n", b"Yes\n"):
                questions.append(read_question(self, ours))
                ours.sendall(answer)
            self.assertEqual(proc.wait(timeout=120), 0)
        finally:
            reap(proc)
            ours.close()
        self.assertEqual(questions, [b"extract 'yes1' (y/N)? ", b"extract 'no\\001' (y/N)? ",
                                     b"extract 'yes2' (y/N)? "])
        self.assertEqual(self.names_in_target(), ["yes1", "yes2"])

    def test_progress_report_on_sigusr1(self):
        size = 1 << 20
        buf = io.BytesIO()
        write_tar(buf, [member("big", data=b"b" * size)])
        data = buf.getvalue()
        proc = subprocess.Popen([OSTREL, "-xf", "-"], cwd=self.target, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            proc.stdin.write(data[:200000])
            proc.stdin.flush()
            # The handler is installed long before any data reaches the disk.
            big = os.path.join(self.target, "big")
            deadline = time.monotonic() + 120
            while not (os.path.exists(big) and os.path.getsize(big) > 0):
                self.assertLess(time.monotonic(), deadline, "no data restored")
                time.sleep(0.01)
            proc.send_signal(signal.SIGUSR1)
            proc.stdin.write(data[200000:])
            proc.stdin.close()
            err = proc.stderr.read()
            self.assertEqual(proc.wait(timeout=120), 0, err)
        finally:
            reap(proc)
            proc.stderr.close()
        text = err.decode()
        self.assertRegex(text, r"^In: \d+ bytes, compression -?\d+%;  Out: 1 files, \d+ bytes\n"
                               r"Current: big \(1048576 bytes\)\n$")
        self.assertEqual(os.path.getsize(big), size)


class BadInputTests(TempDirTest):
    """Damaged, unwritable and compressed input."""

    def setUp(self):
        super().setUp()
        self.target = self.path("target")
        os.mkdir(self.target)

    def test_damaged_archives_keep_what_came_before(self):
        buf = io.BytesIO()
        rng = random.Random(3)
        payload = bytes(rng.getrandbits(8) for _ in range(30000))
        write_tar(buf, [member("first", data=b"first data"), member("second", data=payload),
                        member("third", data=b"third data")])
        good = buf.getvalue()
        truncated = good[:1024 + 512 + 10000]
        bad_sum = bytearray(good)
        bad_sum[1024 + 148:1024 + 156] = b"0000000\0"
        cases = [("truncated", bytes(truncated), "Truncated"),
                 ("bad checksum", bytes(bad_sum), "Damaged tar archive")]
        for label, data, message in cases:
            with self.subTest(case=label):
                archive = self.path(label.replace(" ", "_") + ".tar")
                with open(archive, "wb") as f:
                    f.write(data)
                target = self.path("t-" + label.replace(" ", "_"))
                os.mkdir(target)
                rc, _, err = ost("-xf", archive, cwd=target)
                self.assertEqual(rc, 1)
                self.assertIn(message, err.decode())
                self.assertTrue(err.endswith(b"Error exit delayed from previous errors.\n"))
                with open(os.path.join(target, "first"), "rb") as f:
                    self.assertEqual(f.read(), b"first data")
                rc, out, err = ost("-tf", archive)
                self.assertEqual(rc, 1)
                self.assertTrue(out.startswith(b"first\n"))
                if label == "truncated":
                    self.assertFalse(os.path.exists(os.path.join(target, "third")))
                else:
                    # The reader passes over the damaged member and finds the next header.
                    self.assertFalse(os.path.exists(os.path.join(target, "second")))
                    with open(os.path.join(target, "third"), "rb") as f:
                        self.assertEqual(f.read(), b"third data")

    def test_junk_in_a_number_field_is_damage_as_gnu_tar_sees_it(self):
        """A header whose size has junk after its digits claims no body of that size: the
        member after it is found, not swallowed as data and hidden from the listing."""
        require("tar")
        buf = io.BytesIO()
        write_tar(buf, [member("first", data=b"1"), member("cover"), member("hidden", data=b"h")])
        data = bytearray(buf.getvalue())
        cover = data[1024:1536]
        cover[124:136] = b"00000002000x"  # would read as 1024 bytes if the "x" were ignored
        cover[148:156] = b" " * 8
        cover[148:156] = b"%06o\0 " % sum(cover)
        data[1024:1536] = cover
        archive = self.path("junk.tar")
        with open(archive, "wb") as f:
            f.write(data)
        _, want, _ = run(["tar", "-tf", archive])
        rc, got, err = ost("-tf", archive)
        self.assertEqual(got, want)
        self.assertEqual(got, b"first\nhidden\n")
        self.assertEqual(rc, 1)
        self.assertIn(b"Damaged tar archive", err)

    def test_entry_that_cannot_be_created_does_not_stop_the_run(self):
        archive = self.path("c.tar")
        write_tar(archive, [member("blocker/child", data=b"c"), member("next", data=b"n")])
        with open(os.path.join(self.target, "blocker"), "wb") as f:
            f.write(b"I am a file")
        for verbose in ("", "v"):
            with self.subTest(verbose=verbose):
                rc, _, err = ost(f"-xk{verbose}f", archive, cwd=self.target)
                self.assertEqual(rc, 1)
                lines = err.decode().splitlines()
                prefix = "x " if verbose else ""
                # One message, from where the fault was seen.
                self.assertEqual(lines[0], prefix + "blocker/child: Can't create directory 'blocker': File exists")
                if verbose:
                    self.assertEqual(lines[1], "x next")
                self.assertEqual(lines[-1], "ostrel: Error exit delayed from previous errors.")
                with open(os.path.join(self.target, "next"), "rb") as f:
                    self.assertEqual(f.read(), b"n")
                with open(os.path.join(self.target, "blocker"), "rb") as f:
                    self.assertEqual(f.read(), b"I am a file")
                os.unlink(os.path.join(self.target, "next"))

    def test_compressed_archives(self):
        require("tar")
        tree = self.path("tree")
        build_tree(tree)
        for flag, tool in (("-z", "gzip"), ("-j", "bzip2"), ("-J", "xz")):
            with self.subTest(compression=tool):
                require(tool)  # a missing tool shows as a skip, not as a pass
                archive = self.path("c.tar." + tool)
                run(["tar", flag, "-cf", archive, "-C", tree, "."], check=True)
                _, want, _ = run(["tar", "-tf", archive], check=True)
                rc, got, _ = ost("-tf", archive)
                self.assertEqual((rc, got), (0, want))
                with open(archive, "rb") as f:
                    packed = f.read()
                rc, got, _ = ost("-tf", "-", input=packed)
                self.assertEqual((rc, got), (0, want))
                ref, out = self.path("ref-" + tool), self.path("out-" + tool)
                os.mkdir(ref)
                os.mkdir(out)
                run(["tar", "-xf", archive, "-C", ref], check=True)
                rc, _, err = ost("-xf", "-", cwd=out, input=packed)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(snapshot(out), snapshot(ref))
                rc, got, _ = ost(flag, "-tf", archive)  # the letter is accepted and changes nothing
                self.assertEqual((rc, got), (0, want))

    def test_not_an_archive(self):
        garbage = self.path("garbage")
        with open(garbage, "wb") as f:
            f.write(b"this is not an archive\n" * 100)
        rc, out, err = ost("-tf", garbage)
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b"ostrel: ", err)
        rc, _, err = ost("-tf", self.path("missing.tar"))
        self.assertEqual(rc, 1)
        self.assertIn(b"Error opening archive: ", err)



class FailureReportTests(TempDirTest):
    """A file cut short is not passed off as whole; output that cannot be written and failed
    system calls are reported with their reason."""

    def setUp(self):
        super().setUp()
        rng = random.Random(5)
        self.payload = bytes(rng.getrandbits(8) for _ in range(200000))
        self.archive = self.path("a.tar")
        write_tar(self.archive, [member("small", data=b"small\n"),
                                 member("big", data=self.payload, mode=0o755)])

    def assert_cut_short(self, size, mode, mtime, limit):
        """A damaged file: no longer than what could arrive, and all of it the archive's
        bytes, private, and dated when it was written rather than when it was archived."""
        self.assertLessEqual(size, limit)
        self.assertEqual(mode & 0o7777, 0o600)
        self.assertNotEqual(mtime, OLD)

    def test_truncated_archive_leaves_a_short_undated_file(self):
        with open(self.archive, "rb") as f:
            cut = f.read()[:3 * 512 + 50000]
        with open(self.path("cut.tar"), "wb") as f:
            f.write(cut)
        target = self.path("t")
        os.mkdir(target)
        rc, _, err = ost("-xf", self.path("cut.tar"), cwd=target)
        self.assertEqual(rc, 1)
        self.assertEqual(err, b"big: Truncated tar archive\nostrel: Error exit delayed from previous errors.\n")
        big = os.path.join(target, "big")
        st = os.stat(big)
        self.assert_cut_short(st.st_size, st.st_mode, int(st.st_mtime), 50000)
        with open(big, "rb") as f:
            self.assertEqual(f.read(), self.payload[:st.st_size])
        st = os.stat(os.path.join(target, "small"))
        self.assertEqual((st.st_size, int(st.st_mtime)), (6, OLD), "a whole file keeps its time")

    def test_full_disk_leaves_a_short_undated_file(self):
        # A 64 KiB file system of our own, in a mount namespace: where none can be made the
        # test is skipped.
        if run(["unshare", "-rm", "true"])[0] != 0:
            self.skipTest("no mount namespace here")
        mnt = self.path("mnt")
        os.mkdir(mnt)
        script = ('mount -t tmpfs -o size=64k tmpfs "$1" || exit 99; cd "$1"; "$2" -xf "$3"; echo "$?";'
                  ' stat -c "%s %a %Y" big')
        rc, out, err = run(["unshare", "-rm", "sh", "-c", script, "sh", mnt, OSTREL, self.archive])
        if rc == 99:
            self.skipTest("no tmpfs mount here")
        check_sanitizers(err)
        status, stat_line = out.decode().split("\n")[:2]
        self.assertEqual(status, "1")
        self.assertEqual(err, b"big: Write failed: No space left on device\n"
                              b"ostrel: Error exit delayed from previous errors.\n")
        size, mode, mtime = stat_line.split()
        self.assert_cut_short(int(size), int(mode, 8), int(mtime), 64 * 1024)

    def run_to_full_device(self, *args):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([OSTREL, *args], cwd=self.tmp, stdout=full, stderr=subprocess.PIPE,
                                  timeout=600)
        check_sanitizers(proc.stderr)
        return proc.returncode, proc.stderr.decode()

    def test_output_that_cannot_be_written_fails_the_run(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        lost = "ostrel: Write error on standard output: No space left on device\n"
        delayed = "ostrel: Error exit delayed from previous errors.\n"
        cases = [
            (("-tf", self.archive), lost + delayed),
            (("-tvf", self.archive), lost + delayed),
            (("-tvvvf", self.archive), lost + delayed),
            (("-xOf", self.archive), "small: Write error: No space left on device\n" + delayed),
            (("--version",), lost),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_to_full_device(*args), (1, message))

    def test_failed_system_calls_give_their_reason(self):
        rc, _, err = ost("-tf", "missing.tar", cwd=self.tmp)
        self.assertEqual((rc, err), (1, b"ostrel: Error opening archive: Failed to open 'missing.tar': "
                                       b"No such file or directory\n"))
        rc, _, err = ost("-cf", "out.tar", "@missing.tar", cwd=self.tmp)
        self.assertIn(b"ostrel: Failed to open 'missing.tar': No such file or directory\n", err)
        # A directory the user may not write to.
        archive = self.path("h.tar")
        write_tar(archive, [member("h", data=b"h")])
        target = self.path("closed")
        os.mkdir(target, 0o555)
        preexec = None
        if os.geteuid() == 0:
            os.chmod(self.tmp, 0o755)
            os.chmod(archive, 0o644)
            preexec = as_nobody
        try:
            rc, _, err = ostrel_checked("-xf", archive, cwd=target, preexec_fn=preexec)
        finally:
            os.chmod(target, 0o755)
        self.assertEqual((rc, err), (1, b"h: Can't create 'h': Permission denied\n"
                                        b"ostrel: Error exit delayed from previous errors.\n"))


class StandardInputDecodingTests(TempDirTest):
    """Every compression is found from the data alone, also when the archive comes on standard
    input; damage and failing programs are reported, never taken as success."""

    def test_every_compression_from_standard_input(self):
        require("tar")
        tree = self.path("tree")
        build_tree(tree)
        archive = self.path("plain.tar")
        run(["tar", "-cf", archive, "-C", tree, "."], check=True)
        _, want, _ = run(["tar", "-tf", archive], check=True)
        ref = self.path("ref")
        os.mkdir(ref)
        run(["tar", "-xf", archive, "-C", ref], check=True)
        with open(archive, "rb") as f:
            plain = f.read()
        encoders = [(["gzip", "-c"], "gzip"), (["bzip2", "-c"], "bzip2"), (["xz", "-c"], "xz"),
                    (["xz", "--format=lzma", "-c"], "lzma"), (["compress", "-c"], "compress (.Z)"),
                    (["uuencode", "plain.tar"], "uu"), (["uuencode", "-m", "plain.tar"], "uu")]
        for command, name in encoders:
            with self.subTest(command=command):
                require(command[0])
                rc, packed, _ = run(command, input=plain)
                self.assertIn(rc, (0, 2))  # compress says 2 when the output is no smaller
                rc, got, err = ost("-tf", "-", input=packed)
                self.assertEqual((rc, got, err), (0, want, b""))
                rc, got, _ = ost("-tvvvf", "-", input=packed)
                self.assertTrue(got.decode().endswith("Compression: " + name + "\n"), got[-80:])
                out = self.path("out-" + "-".join(command).replace("=", ""))
                os.mkdir(out)
                rc, _, err = ost("-xf", "-", cwd=out, input=packed)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(snapshot(out), snapshot(ref))

    def test_damage_at_the_stream_end_and_failing_programs(self):
        require("gzip")
        archive = self.path("a.tar")
        write_tar(archive, [member("only", data=b"payload" * 1000)])
        with open(archive, "rb") as f:
            plain = f.read()
        _, packed, _ = run(["gzip", "-c"], input=plain, check=True)
        bad_crc = packed[:-8] + bytes([packed[-8] ^ 0xFF]) + packed[-7:]
        cases = [("-tf", bad_crc, [], "Damaged gzip member: CRC-32 mismatch"),
                 ("-tf", packed[:-3], [], "Truncated gzip input"),
                 ("-tf", packed, ["--use-compress-program", "gzip -dc; exit 3"],
                  "Child process exited with status 3")]
        for mode, data, extra, message in cases:
            with self.subTest(message=message):
                rc, out, err = ost(mode, "-", *extra, input=data)
                self.assertEqual((rc, out), (1, b"only\n"))
                self.assertIn(message, err.decode())
        rc, _, err = ost("-cf", self.path("out.gz"), "--use-compress-program", "cat >/dev/null; exit 3",
                         "a.tar", cwd=self.tmp)
        self.assertEqual(rc, 1)
        self.assertIn("Filter exited with failure.", err.decode())


if __name__ == "__main__":
    unittest.main()
