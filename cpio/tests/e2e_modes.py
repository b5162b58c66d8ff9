"""pumet's four modes from end to end, with GNU cpio (and GNU tar for ustar) as the independent
peer: what one side writes the other reads back to the same tree."""
import grp
import math
import os
import pwd
import stat
import subprocess
import time
import unittest

from e2e_support import (PUMET, TempDirTest, answer_on_terminal, check_sanitizers, pumet_checked,
                         require, run, snapshot)

CPIO_FORMATS = ("odc", "newc")          # what pumet writes in the cpio family
PEER_FORMATS = ("odc", "newc", "crc", "bin")  # what GNU cpio writes and pumet reads


def make_tree(top):
    """Directories, plain and empty files, odd modes, a hard-link pair across directories, a
    symbolic link and a FIFO: what every cpio format can carry."""
    os.makedirs(os.path.join(top, "d", "e"))
    files = {
        "d/a": b"hello\n",
        "d/e/big": bytes(range(256)) * 400 + b"tail",
        "d/empty": b"",
        "d/exec": b"#!/bin/sh\n",
        "top": b"x" * 513,
    }
    for rel, data in files.items():
        with open(os.path.join(top, rel), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(top, "d/exec"), 0o755)
    os.chmod(os.path.join(top, "top"), 0o600)
    with open(os.path.join(top, "d/h1"), "wb") as f:
        f.write(b"linked data\n")
    os.link(os.path.join(top, "d/h1"), os.path.join(top, "d/e/h2"))
    os.symlink("a", os.path.join(top, "d/l"))
    os.mkfifo(os.path.join(top, "d/fifo"))
    old = time.mktime((2001, 2, 3, 4, 5, 6, 0, 0, -1))
    for rel in list(files) + ["d/h1", "d/fifo"]:
        os.utime(os.path.join(top, rel), (old, old))


def names_of(top, dirs_first=True):
    """The names find(1) would print below top, parents before their contents."""
    found = []
    for root, dirs, files in os.walk(top):
        dirs.sort()
        rel_root = os.path.relpath(root, top)
        if rel_root != ".":
            found.append(rel_root)
        for name in sorted(files):
            found.append(os.path.normpath(os.path.join(rel_root, name)))
        for name in dirs:
            full = os.path.join(root, name)
            if os.path.islink(full):
                found.append(os.path.normpath(os.path.join(rel_root, name)))
    return found


def file_times(top):
    """Modification times of everything but directories and links (extraction changes those
    of directories while it fills them)."""
    return {rel: item["mtime"] for rel, item in snapshot(top).items()
            if item["type"] not in (stat.S_IFDIR, stat.S_IFLNK)}


def blocks_line(n):
    return f"{n} {'block' if n == 1 else 'blocks'}\n".encode()


class CopyOut(TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.path("src")
        make_tree(self.src)
        self.names = "".join(n + "\n" for n in names_of(self.src)).encode()

    def archive(self, *args, names=None):
        rc, out, err = pumet_checked("-o", *args, cwd=self.src,
                                     input=self.names if names is None else names)
        self.assertEqual(rc, 0, err)
        return out, err

    def test_peer_extracts_the_source_tree(self):
        for fmt in CPIO_FORMATS + ("ustar",):
            with self.subTest(fmt=fmt):
                data, err = self.archive("-H", fmt)
                # The count is of 512-byte blocks of archive data, the last one partly filled.
                self.assertEqual(err, blocks_line(math.ceil(len(data) / 512)))
                out = self.path("out-" + fmt)
                os.mkdir(out)
                if fmt == "ustar":
                    require("tar")
                    run(["tar", "-xpf", "-"], cwd=out, input=data, check=True)
                else:
                    require("cpio")
                    run(["cpio", "-idm", "--quiet"], cwd=out, input=data, check=True)
                self.assertEqual(snapshot(out, times=False), snapshot(self.src, times=False))
                self.assertEqual(file_times(out), file_times(self.src))

    def test_default_format_is_odc(self):
        data, _ = self.archive(names=b"top\n")
        self.assertTrue(data.startswith(b"070707"), data[:16])
        self.assertEqual(data, self.archive("-c", names=b"top\n")[0])
        # The trailer alone is less than one block: the count rounds up, in the singular.
        data, err = self.archive(names=b"")
        self.assertEqual((len(data), err), (512, b"1 block\n"))

    def test_null_separated_names_and_archive_file(self):
        fmt = "odc"
        odd = "d/new\nline"
        with open(os.path.join(self.src, odd), "wb") as f:
            f.write(b"odd name")
        target = self.path("named.out")
        _, err = self.archive("-0", "-H", fmt, "-O", target, names=b"top\0" + odd.encode() + b"\0")
        rc, listing, _ = pumet_checked("-it", "--quiet", "-I", target)
        self.assertEqual(rc, 0)
        self.assertEqual(listing, b"top\n" + odd.encode() + b"\n")
        rc2, listing2, _ = pumet_checked("-t", "--quiet", "-F", target)
        self.assertEqual(listing2, listing)

    def test_absolute_names_stay_absolute(self):
        fmt = "odc"
        name = os.path.join(self.src, "top")
        data, _ = self.archive("-H", fmt, names=name.encode() + b"\n")
        _, listing, _ = pumet_checked("-it", "--quiet", input=data)
        self.assertEqual(listing, name.encode() + b"\n")

    def test_compression(self):
        fmt = "odc"
        magics = {"-z": b"\x1f\x8b", "-j": b"BZh", "-y": b"BZh", "-J": b"\xfd7zXZ",
                  "--lzma": b"\x5d\x00\x00", "-Z": b"\x1f\x9d", "--zstd": b"\x28\xb5\x2f\xfd"}
        # The compressors that run on threads, and the tool that decodes each for GNU cpio.
        decoders = {"-z": "gzip", "-J": "xz", "--zstd": "zstd"}
        plain, _ = self.archive("-H", fmt)
        _, plain_list, _ = pumet_checked("-it", "--quiet", input=plain)
        for option, magic in magics.items():
            with self.subTest(option=option):
                data, err = self.archive(option, "-H", fmt)
                self.assertTrue(data.startswith(magic), data[:8])
                # The count is taken before compression.
                self.assertEqual(err, blocks_line(math.ceil(len(plain) / 512)))
                rc, listing, _ = pumet_checked("-it", "--quiet", input=data)
                self.assertEqual(rc, 0)
                self.assertEqual(listing, plain_list)
                if option in decoders:
                    _, decoded, _ = run([decoders[option], "-dc"], input=data, check=True)
                    self.assertEqual(decoded, plain)
                    _, peer_list, _ = run(["cpio", "-it", "--quiet"], input=decoded, check=True)
                    self.assertEqual(peer_list, plain_list)

    def test_quiet_verbose_and_unreadable(self):
        fmt = "odc"
        _, err = self.archive("--quiet", "-H", fmt, names=b"top\n")
        self.assertEqual(err, b"")
        _, err = self.archive("-v", "--quiet", "-H", fmt, names=b"top\nd/a\n")
        self.assertEqual(err, b"top\nd/a\n")
        rc, data, err = pumet_checked("-o", "--quiet", "-H", fmt, cwd=self.src,
                                      input=b"missing\ntop\n")
        self.assertEqual(rc, 1)
        self.assertIn(b"pumet: Can't lstat missing: No such file or directory\n", err)
        _, listing, _ = pumet_checked("-it", "--quiet", input=data)
        self.assertEqual(listing, b"top\n")

    def test_entry_the_format_refuses_fails_the_run(self):
        import socket
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(os.path.join(self.src, "sock"))
        rc, data, err = pumet_checked("-o", "--quiet", "-H", "ustar", cwd=self.src,
                                      input=b"top\nsock\n")
        self.assertEqual(rc, 1, err)
        self.assertIn(b"sock: tar format cannot archive socket", err)
        _, listing, _ = pumet_checked("-it", "--quiet", input=data)
        self.assertEqual(listing, b"top\n")

    def test_owner_override(self):
        fmt = "odc"
        data, _ = self.archive("-R", "1000:1001", "--quiet", "-H", fmt, names=b"top\n")
        _, listing, _ = pumet_checked("-itvn", "--quiet", input=data)
        self.assertRegex(listing, rb"^-rw-------   \d 1000     1001          513 ")

    def test_restore_atime(self):
        fmt = "odc"
        path = os.path.join(self.src, "d/a")
        atime = time.mktime((2000, 1, 1, 0, 0, 0, 0, 0, -1))
        mtime = os.stat(path).st_mtime_ns
        os.utime(path, ns=(int(atime * 1e9), mtime))
        self.archive("-a", "--quiet", "-H", fmt, names=b"d/a\nd/l\n")
        st = os.stat(path)
        self.assertEqual(st.st_atime, atime)
        self.assertEqual(st.st_mtime_ns, mtime)  # put back to the nanosecond


class CopyInAndList(TempDirTest):
    def setUp(self):
        super().setUp()
        require("cpio")
        self.src = self.path("src")
        make_tree(self.src)
        self.names = "".join(n + "\n" for n in names_of(self.src)).encode()

    def peer_archive(self, fmt, names=None):
        _, data, _ = run(["cpio", "-o", "-H", fmt, "--quiet"], cwd=self.src,
                         input=self.names if names is None else names, check=True)
        return data

    def formats(self):
        return ("ustar",) + PEER_FORMATS

    def test_extracts_the_tree_the_peer_extracts(self):
        for fmt in self.formats():
            with self.subTest(fmt=fmt):
                data = self.peer_archive(fmt)
                ref, got = self.path("ref-" + fmt), self.path("got-" + fmt)
                os.mkdir(ref)
                os.mkdir(got)
                run(["cpio", "-idm", "--quiet"], cwd=ref, input=data, check=True)
                rc, out, err = pumet_checked("-idm", cwd=got, input=data)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, b"")
                self.assertEqual(err, blocks_line(math.ceil(len(data) / 512)))
                self.assertEqual(snapshot(got, times=False), snapshot(ref, times=False))
                self.assertEqual(file_times(got), file_times(ref))

    def test_listing_matches_the_peer(self):
        for fmt in self.formats():
            with self.subTest(fmt=fmt):
                data = self.peer_archive(fmt)
                _, want, want_err = run(["cpio", "-it"], input=data, check=True)
                rc, got, err = pumet_checked("-it", input=data)
                self.assertEqual(rc, 0, err)
                self.assertEqual(got, want)
                if fmt == "ustar":
                    # The peer stops counting inside the end marker; the whole archive is read.
                    self.assertEqual(err, blocks_line(math.ceil(len(data) / 512)))
                    continue  # tar stores no link counts either, so the long lines differ
                self.assertEqual(err, want_err)
                for flags in ("-itv", "-itvn"):
                    _, want, _ = run(["cpio", flags, "--quiet"], input=data, check=True)
                    _, got, _ = pumet_checked(flags, "--quiet", input=data)
                    # The one difference: a later name of a hard-linked file says which earlier
                    # name it links to.
                    self.assertIn(b" d/e/h2 link to d/h1\n", got, flags)
                    self.assertEqual(got.replace(b" link to d/h1\n", b"\n"), want, flags)

    def test_listing_that_cannot_be_written_fails_the_run(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        data = self.peer_archive("odc")
        for flags in ("-it", "-itv"):
            with self.subTest(flags=flags):
                with open("/dev/full", "wb") as full:
                    proc = subprocess.run([PUMET, flags, "--quiet"], input=data, stdout=full,
                                          stderr=subprocess.PIPE, timeout=600)
                check_sanitizers(proc.stderr)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(b"Write error on standard output: No space left on device", proc.stderr)

    def test_long_lines(self):
        fmt = "odc"
        now = time.time()
        os.utime(os.path.join(self.src, "d/a"), (now, now))
        rc, data, err = pumet_checked("-o", "--quiet", "-H", fmt, cwd=self.src,
                                      input=b"d/a\ntop\nd/l\n")
        self.assertEqual(rc, 0, err)
        _, listing, _ = pumet_checked("-itv", "--quiet", input=data)
        lines = listing.decode().splitlines()
        self.assertEqual(len(lines), 3, listing)
        user = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        recent = time.strftime("%b %e %H:%M", time.localtime(now))
        old = time.strftime("%b %e  %Y", time.localtime(os.stat(os.path.join(self.src, "top")).st_mtime))
        links = 1 if fmt != "ustar" else 0
        self.assertEqual(lines[0], "-rw-r--r-- %3d %-8s %-8s %8s %12s d/a" % (links, user, group, 6, recent))
        self.assertEqual(lines[1], "-rw------- %3d %-8s %-8s %8s %12s top" % (links, user, group, 513, old))
        self.assertTrue(lines[2].startswith("lrwxrwxrwx "), lines[2])
        self.assertTrue(lines[2].endswith(" d/l -> a"), lines[2])
        _, numeric, _ = pumet_checked("-itvn", "--quiet", input=data)
        self.assertIn(" %-8d %-8d " % (os.getuid(), os.getgid()), numeric.decode())

    def test_patterns_and_exclusions(self):
        data = self.peer_archive("ustar")
        patterns = self.path("patterns")
        with open(patterns, "w") as f:
            f.write("d/e/*\n")
        cases = [  # options, patterns, names listed
            ([], ["d/a", "top"], b"d/a\ntop\n"),
            (["-f", "d/e*"], ["d/*"], b"d/\nd/a\nd/fifo\nd/h1\nd/l\n"),  # a pattern's * spans "/"
            (["-E", patterns], [], b"d/e/\nd/e/big\nd/e/h2\n"),
        ]
        for opts, pats, want in cases:
            with self.subTest(opts=opts, pats=pats):
                rc, got, _ = pumet_checked("-it", "--quiet", *opts, *pats, input=data)
                self.assertEqual(rc, 0)
                self.assertEqual(b"".join(sorted(got.splitlines(keepends=True))), want)
        got_dir = self.path("sub")
        os.mkdir(got_dir)
        rc, out, err = pumet_checked("-idv", "--quiet", "d/e/*", cwd=got_dir, input=data)
        self.assertEqual(rc, 0)
        self.assertTrue(err.startswith(b"d/e/h2: "), err)
        self.assertEqual(sorted(out.splitlines()), [b"d/e/", b"d/e/big", b"d/e/h2"])
        # In tar archives the second name of a file only links to the first, left out here.
        self.assertEqual(sorted(os.listdir(os.path.join(got_dir, "d/e"))), ["big"])

    def test_parent_directories_need_d(self):
        data = self.peer_archive("ustar", names=b"d/e/big\n")
        out = self.path("out")
        os.mkdir(out)
        rc, _, err = pumet_checked("-i", "--quiet", cwd=out, input=data)
        self.assertFalse(os.path.exists(os.path.join(out, "d")))
        self.assertIn(b"d/e/big: ", err)
        rc, _, err = pumet_checked("-id", "--quiet", cwd=out, input=data)
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.isfile(os.path.join(out, "d/e/big")))

    def test_newer_files_stay_unless_unconditional(self):
        data = self.peer_archive("ustar", names=b"top\n")
        out = self.path("out")
        os.mkdir(out)
        with open(os.path.join(out, "top"), "wb") as f:
            f.write(b"newer")
        rc, _, err = pumet_checked("-i", "--quiet", cwd=out, input=data)
        self.assertEqual(rc, 0)
        self.assertEqual(err, b"top: File on disk is not older; skipping.\n")
        with open(os.path.join(out, "top"), "rb") as f:
            self.assertEqual(f.read(), b"newer")
        rc, _, err = pumet_checked("-iu", "--quiet", cwd=out, input=data)
        self.assertEqual(rc, 0, err)
        with open(os.path.join(out, "top"), "rb") as f:
            self.assertEqual(f.read(), b"x" * 513)

    def test_modification_times_need_m(self):
        data = self.peer_archive("ustar", names=b"top\n")
        for flags, kept in (("-i", False), ("-im", True)):
            out = self.path("out" + flags)
            os.mkdir(out)
            pumet_checked(flags, "--quiet", cwd=out, input=data)
            same = os.stat(os.path.join(out, "top")).st_mtime == os.stat(os.path.join(self.src, "top")).st_mtime
            self.assertEqual(same, kept, flags)

    def test_owner_override(self):
        if os.geteuid() != 0:
            self.skipTest("only root gives files away")
        data = self.peer_archive("ustar", names=b"top\nd\n")
        out = self.path("out")
        os.mkdir(out)
        rc, _, err = pumet_checked("-i", "-R", "1000", "--quiet", cwd=out, input=data)
        self.assertEqual(rc, 0, err)
        for rel in ("top", "d"):
            self.assertEqual(os.lstat(os.path.join(out, rel)).st_uid, 1000, rel)

    def test_interactive_rename(self):
        data = self.peer_archive("ustar", names=b"top\nd/a\nd/exec\n")
        out = self.path("out")
        os.mkdir(out)
        os.mkdir(os.path.join(out, "d"))
        rc, _, err, questions = answer_on_terminal(
            self, [PUMET, "-ir", "--quiet"], [b"\n", b".\n", b"  renamed\n"],
            b"(Enter/./(new name))? ", cwd=out, input=data)
        self.assertEqual(rc, 0, err)
        self.assertEqual(questions, [b"top (Enter/./(new name))? ", b"d/a (Enter/./(new name))? ",
                                     b"d/exec (Enter/./(new name))? "])
        self.assertEqual(sorted(os.listdir(out)), ["d", "renamed"])  # top skipped
        self.assertTrue(os.path.isfile(os.path.join(out, "d/a")))

    def test_rename_on_copy_out(self):
        rc, data, err, questions = answer_on_terminal(
            self, [PUMET, "-or", "--quiet", "-H", "ustar"], [b"other\n", b"\n"],
            b"(Enter/./(new name))? ", cwd=self.src, input=b"top\nd/a\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(questions), 2)
        _, listing, _ = pumet_checked("-it", "--quiet", input=data)
        self.assertEqual(listing, b"other\n")


class Pass(TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.path("src")
        make_tree(self.src)
        self.names = "".join(n + "\n" for n in names_of(self.src)).encode()

    def test_copies_the_tree(self):
        dest = self.path("dest")
        os.mkdir(dest)
        rc, _, err = pumet_checked("-pdm", dest, cwd=self.src, input=self.names)
        self.assertEqual(rc, 0, err)
        self.assertTrue(err.endswith(b" blocks\n") or err.endswith(b" block\n"), err)
        self.assertEqual(snapshot(dest, times=False), snapshot(self.src, times=False))
        self.assertEqual(file_times(dest), file_times(self.src))
        # Copies: no name in the destination is the source's file.
        self.assertNotEqual(os.stat(os.path.join(dest, "d/a")).st_ino,
                            os.stat(os.path.join(self.src, "d/a")).st_ino)

    def test_hard_links_stay_one_file(self):
        dest = self.path("dest")
        os.mkdir(dest)
        os.link(os.path.join(self.src, "top"), os.path.join(self.src, "top2"))
        rc, _, err = pumet_checked("-p", "--quiet", dest + "/", cwd=self.src, input=b"top\ntop2\n")
        self.assertEqual(rc, 0, err)
        a, b = (os.stat(os.path.join(dest, n)) for n in ("top", "top2"))
        self.assertEqual((a.st_ino, a.st_nlink), (b.st_ino, 2))
        self.assertNotEqual(a.st_ino, os.stat(os.path.join(self.src, "top")).st_ino)

    def test_link_option_links_to_the_source(self):
        dest = self.path("dest")
        os.mkdir(dest)
        rc, _, err = pumet_checked("-pld", "--quiet", dest, cwd=self.src, input=self.names)
        self.assertEqual(rc, 0, err)
        for rel in ("d/a", "d/e/big", "top"):
            self.assertEqual(os.stat(os.path.join(dest, rel)).st_ino,
                             os.stat(os.path.join(self.src, rel)).st_ino, rel)
        self.assertEqual(os.readlink(os.path.join(dest, "d/l")), "a")

    def test_link_across_file_systems_copies(self):
        other = None
        for candidate in ("/dev/shm", "/run", "/tmp"):
            if os.path.isdir(candidate) and os.access(candidate, os.W_OK) and \
                    os.stat(candidate).st_dev != os.stat(self.tmp).st_dev:
                other = candidate
                break
        if other is None:
            self.skipTest("no second writable file system")
        import tempfile
        import shutil
        dest = tempfile.mkdtemp(prefix="kestrum-e2e-", dir=other)
        self.addCleanup(shutil.rmtree, dest, True)
        rc, _, err = pumet_checked("-plv", "--quiet", dest, cwd=self.src, input=b"top\n")
        self.assertEqual(rc, 0, err)
        lines = err.splitlines()
        # The name, the link's failure on a line of its own, then the fallback; no blank line.
        self.assertEqual(len(lines), 3, err)
        self.assertEqual(lines[0], (dest + "/top").encode())
        self.assertTrue(lines[1].startswith(b"pumet: ") and lines[1].endswith(b"cross-device link"), err)
        self.assertEqual(lines[2], b"pumet: Copying file instead")
        with open(os.path.join(dest, "top"), "rb") as f:
            self.assertEqual(f.read(), b"x" * 513)

    def test_verbose_names_the_destinations(self):
        dest = self.path("dest")
        os.mkdir(dest)
        rc, _, err = pumet_checked("-pdv", dest, cwd=self.src, input=b"top\n/" + self.src.lstrip("/").encode() + b"/d\n")
        self.assertEqual(rc, 0, err)
        lines = err.splitlines()
        self.assertEqual(lines[0], (dest + "/top").encode())
        # Absolute sources land below the target, without their leading "/".
        self.assertEqual(lines[1], (dest + self.src + "/d").encode())


if __name__ == "__main__":
    unittest.main()
