"""ostrel -c, -r and -u end to end: archives written by ostrel are read back by GNU tar, Python's
tarfile and ostrel itself to exactly the source tree; appending and updating leave the entries
already there alone; and the operand, compression and filtering options."""
import io
import os
import random
import signal
import socket
import stat
import subprocess
import tarfile
import unittest

from e2e_support import (OSTREL, TempDirTest, as_nobody, ostrel_checked, read_question, reap,
                         require, run, snapshot)

OLD = 1577836800          # 2020-01-01 00:00:00 UTC
NEW = OLD + 400 * 86400   # a year and a bit later
UTF8 = {"LC_ALL": "C.UTF-8"}
BIG_UID = 3000000         # beyond ustar's octal field and the pax writer's threshold
TRUSTED = {"filter": "fully_trusted"} if hasattr(tarfile, "fully_trusted_filter") else {}

# Names and targets that plain ustar cannot hold.
DEEP_DIRS = ("d" * 120, "e" * 150)
DEEP_FILE = "f" * 200            # path over 255 bytes in all
FLAT_LONG = "n" * 150            # one element over 100 bytes: no prefix split helps
MID_TARGET = "t" * 130
LONG_TARGET = "u" * 2000


def ost(*args, cwd=None, input=None, env=None, preexec_fn=None):
    full_env = dict(UTF8)
    full_env.update(env or {})
    return ostrel_checked(*args, cwd=cwd, input=input, env=full_env, preexec_fn=preexec_fn)


def write_file(path, data=b"", mode=0o644, when=OLD):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.utime(path, (when, when))


def fix_times(top, when=OLD):
    """Every time in the tree, deepest first so that setting one does not disturb another."""
    for root, dirs, names in os.walk(top, topdown=False):
        for name in names + dirs:
            os.utime(os.path.join(root, name), (when, when), follow_symlinks=False)
    os.utime(top, (when, when))


def build_tree(top, ustar_safe):
    """Everything a tree can hold on this platform; with ustar_safe only what ustar can store."""
    rng = random.Random(11)
    write_file(os.path.join(top, "plain.txt"), b"hello\n")
    write_file(os.path.join(top, "exec.sh"), b"#!/bin/sh\necho hi\n", 0o755)
    write_file(os.path.join(top, "empty"))
    # Larger than the copy buffer, so the data goes in several pieces.
    write_file(os.path.join(top, "data.bin"), bytes(rng.getrandbits(8) for _ in range(150000)))
    write_file(os.path.join(top, "sub", "inner.txt"), b"inner\n", 0o640)
    write_file(os.path.join(top, "p" * 60, "q" * 60, "f" * 80), b"splits into prefix and name")
    write_file(os.path.join(top, "café", "日本語.txt"), "non-ASCII ✓".encode())
    os.makedirs(os.path.join(top, "emptydir"))
    os.mkfifo(os.path.join(top, "fifo"))
    os.link(os.path.join(top, "plain.txt"), os.path.join(top, "sub", "hard"))
    os.link(os.path.join(top, "plain.txt"), os.path.join(top, "hard2"))
    os.symlink("plain.txt", os.path.join(top, "rel_link"))
    os.symlink("no/such/thing", os.path.join(top, "dangling"))
    os.symlink("sub", os.path.join(top, "dir_link"))
    if not ustar_safe:
        deep = os.path.join(top, *DEEP_DIRS, DEEP_FILE)
        write_file(deep, b"deep")
        os.link(deep, os.path.join(top, "deep_hard"))
        write_file(os.path.join(top, FLAT_LONG), b"flat")
        os.symlink(MID_TARGET, os.path.join(top, "mid_link"))
        os.symlink(LONG_TARGET, os.path.join(top, "long_link"))
    fix_times(top)


def tar_names(archive, *flags):
    """Member names as GNU tar lists them."""
    _, out, _ = run(["tar", *flags, "-tf", archive], check=True)
    return out.decode().splitlines()


def end_of_entries(archive):
    """Offset of the end-of-archive marker: where the last member's data ends."""
    with tarfile.open(archive) as tf:
        tf.getmembers()
        return tf.offset


class CreateFormatsTests(TempDirTest):
    """Every object of a tree survives ostrel -c in each format, read back by three readers."""

    def setUp(self):
        super().setUp()
        self.full = self.path("tree")
        build_tree(self.full, ustar_safe=False)
        self.safe = self.path("safe", "tree")
        build_tree(self.safe, ustar_safe=True)

    def extract_each_way(self, archive, source):
        """GNU tar, tarfile and ostrel all restore exactly the source tree."""
        want = snapshot(source)
        for reader in ("gnu tar", "tarfile", "ostrel"):
            with self.subTest(reader=reader):
                dest = self.path("out-" + reader.replace(" ", "_") + "-" + os.path.basename(archive))
                os.mkdir(dest)
                if reader == "gnu tar":
                    # A directory's contents follow the rest of its parent: its time can only
                    # be set once everything is in.
                    run(["tar", "--delay-directory-restore", "-xf", archive, "-C", dest], check=True)
                elif reader == "tarfile":
                    with tarfile.open(archive) as tf:
                        tf.extractall(dest, **TRUSTED)
                else:
                    rc, _, err = ost("-xf", archive, "-C", dest)
                    self.assertEqual((rc, err), (0, b""))
                got = snapshot(os.path.join(dest, "tree"))
                self.assertEqual(sorted(got), sorted(want))
                for rel in want:
                    self.assertEqual(got[rel], want[rel], rel)

    def test_formats_that_hold_everything(self):
        require("tar")
        for fmt in (None, "pax", "posix"):
            with self.subTest(fmt=fmt):
                archive = self.path(f"{fmt}.tar")
                rc, out, err = ost("-cf", archive, *(["--format", fmt] if fmt else []), "tree",
                                   cwd=self.tmp)
                self.assertEqual((rc, out, err), (0, b"", b""))
                self.extract_each_way(archive, self.full)
                with tarfile.open(archive) as tf:
                    targets = {m.name: m.linkname for m in tf if m.issym()}
                self.assertEqual(targets["tree/long_link"], LONG_TARGET)  # stored whole

    def test_ustar_holds_what_fits(self):
        require("tar")
        archive = self.path("safe.tar")
        rc, _, err = ost("-cf", archive, "--format", "ustar", "tree", cwd=self.path("safe"))
        self.assertEqual((rc, err), (0, b""))
        self.extract_each_way(archive, self.safe)

    def test_ustar_refuses_what_does_not_fit_and_stores_the_rest(self):
        require("tar")
        archive = self.path("full.tar")
        rc, _, err = ost("-cf", archive, "--format", "ustar", "tree", cwd=self.tmp)
        self.assertEqual(rc, 1)
        deep_dir1 = "tree/" + DEEP_DIRS[0]
        deep_dir2 = deep_dir1 + "/" + DEEP_DIRS[1]
        # The writer files these under the system's name-too-long error, whose text follows.
        refused = {
            deep_dir1 + "/": "Pathname too long: File name too long",
            deep_dir2 + "/": "Pathname too long: File name too long",
            deep_dir2 + "/" + DEEP_FILE: "Pathname too long: File name too long",
            "tree/" + FLAT_LONG: "Pathname too long: File name too long",
            "tree/mid_link": "Link contents too long: File name too long",
            "tree/long_link": "Link contents too long: File name too long",
        }
        lines = err.decode().splitlines()
        for name, message in refused.items():
            self.assertIn(f"ostrel: {name}: {message}", lines)
        self.assertEqual(lines[-1], "ostrel: Error exit delayed from previous errors.")
        self.assertEqual(len(lines), len(refused) + 1, err)
        # Everything else went in, and the archive ends properly.
        listed = {n.rstrip("/") for n in tar_names(archive)}
        expected = {"tree"} | {"tree/" + rel for rel in snapshot(self.full)}
        expected -= {n.rstrip("/") for n in refused}
        self.assertEqual(listed, expected)
        # The deep file's second name took its data, since the first could not be stored.
        dest = self.path("x")
        os.mkdir(dest)
        run(["tar", "-xf", archive, "-C", dest], check=True)
        with open(os.path.join(dest, "tree", "deep_hard"), "rb") as f:
            self.assertEqual(f.read(), b"deep")

    @unittest.skipUnless(os.geteuid() == 0, "only root can give a file to another user")
    def test_uid_beyond_ustar(self):
        require("tar")
        os.chown(os.path.join(self.safe, "plain.txt"), BIG_UID, 0, follow_symlinks=False)
        top = self.path("safe")
        archive = self.path("uid.tar")
        rc, _, err = ost("-cf", archive, "tree", cwd=top)
        self.assertEqual((rc, err), (0, b""))
        with tarfile.open(archive) as tf:
            self.assertEqual(tf.getmember("tree/plain.txt").uid, BIG_UID)
        self.extract_each_way(archive, self.safe)
        for reader in ("gnu_tar", "ostrel"):
            st = os.lstat(self.path(f"out-{reader}-uid.tar", "tree", "plain.txt"))
            self.assertEqual(st.st_uid, BIG_UID, reader)

        rc, _, err = ost("-cf", self.path("uid-ustar.tar"), "--format", "ustar", "tree", cwd=top)
        self.assertEqual(rc, 1)
        # Both names of the file are refused: the second would have taken over the data.
        self.assertIn(b"ostrel: tree/plain.txt: Numeric user ID too large\n", err)
        self.assertNotIn("tree/plain.txt", tar_names(self.path("uid-ustar.tar")))


class BigFileTests(TempDirTest):
    """A file over 8 GiB, sparse on disk; only the headers of its archive are ever read."""

    def setUp(self):
        super().setUp()
        self.size = (8 << 30) + 1
        self.big = self.path("big")
        with open(self.big, "wb") as f:
            f.truncate(self.size)
        if os.stat(self.big).st_blocks * 512 > 1 << 20:
            self.skipTest("file system has no sparse files")

    def test_pax_records_the_size(self):
        proc = subprocess.Popen([OSTREL, "-cf", "-", "big"], cwd=self.tmp, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        try:
            head = b""
            while len(head) < 3072:
                chunk = proc.stdout.read(3072 - len(head))
                self.assertTrue(chunk, "archive ended early")
                head += chunk
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
        ext = tarfile.TarInfo.frombuf(head[:512], "utf-8", "surrogateescape")
        self.assertEqual((ext.type, ext.name), (tarfile.XHDTYPE, "PaxHeader/big"))
        records = head[512:512 + ext.size].decode().splitlines()
        self.assertIn(f"{len(f'xx size={self.size}') + 1} size={self.size}", records)
        main = tarfile.TarInfo.frombuf(head[512 + (ext.size + 511) // 512 * 512:][:512],
                                       "utf-8", "surrogateescape")
        self.assertEqual((main.name, main.size), ("big", self.size))
        # GNU tar names the whole size too; it then misses the data that was never sent.
        require("tar")
        _, listing, _ = run(["tar", "-tvf", "-"], input=head)
        self.assertEqual(listing.decode().split()[2:3], [str(self.size)], listing)

    def test_ustar_refuses_the_size(self):
        require("tar")
        write_file(self.path("small"), b"small")
        archive = self.path("u.tar")
        rc, _, err = ost("-cf", archive, "--format", "ustar", "small", "big", cwd=self.tmp)
        self.assertEqual((rc, err), (1, b"ostrel: big: File size out of range\n"
                                        b"ostrel: Error exit delayed from previous errors.\n"))
        self.assertEqual(tar_names(archive), ["small"])
        self.assertLess(os.path.getsize(archive), 1 << 20)


class AppendTests(TempDirTest):
    """-r puts new entries at the end-of-archive marker and nowhere else."""

    def setUp(self):
        super().setUp()
        write_file(self.path("a"), b"first")
        write_file(self.path("b"), b"second" * 1000)
        write_file(self.path("c"), b"appended")
        write_file(self.path("d", "e"), b"in a directory")

    def make_archive(self, maker, name):
        archive = self.path(name)
        if maker == "ostrel":
            self.assertEqual(ost("-cf", archive, "a", "b", cwd=self.tmp)[0], 0)
        else:
            run(["tar", f"--format={maker}", "-cf", archive, "a", "b"], cwd=self.tmp, check=True)
        return archive

    def test_append_after_the_last_entry(self):
        require("tar")
        for maker in ("ostrel", "gnu", "ustar", "posix"):
            with self.subTest(maker=maker):
                archive = self.make_archive(maker, f"{maker}.tar")
                with open(archive, "rb") as f:
                    before = f.read()
                end = end_of_entries(archive)
                rc, out, err = ost("-rf", archive, "c", "d", cwd=self.tmp)
                self.assertEqual((rc, out, err), (0, b"", b""))
                with open(archive, "rb") as f:
                    after = f.read()
                self.assertEqual(after[:end], before[:end])
                self.assertEqual(tar_names(archive), ["a", "b", "c", "d/", "d/e"])
                _, data, _ = run(["tar", "-xOf", archive, "d/e"], check=True)
                self.assertEqual(data, b"in a directory")
                # And once more: the second append goes after the first.
                self.assertEqual(ost("-rf", archive, "a", cwd=self.tmp)[0], 0)
                self.assertEqual(tar_names(archive), ["a", "b", "c", "d/", "d/e", "a"])

    def test_append_to_a_missing_archive_creates_it(self):
        require("tar")
        write_file(self.path(FLAT_LONG), b"long")
        # Restricted pax: a name ustar cannot hold still goes in.
        rc, _, err = ost("-rf", "new.tar", "a", FLAT_LONG, cwd=self.tmp)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(tar_names(self.path("new.tar")), ["a", FLAT_LONG])
        rc, _, err = ost("-rf", "new.tar", "c", cwd=self.tmp)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(tar_names(self.path("new.tar")), ["a", FLAT_LONG, "c"])

    def test_refusals_leave_the_archive_untouched(self):
        require("gzip", "xz")
        good = self.make_archive("ostrel", "good.tar")
        with open(good, "rb") as f:
            good_bytes = f.read()
        second_header = 512 + 512          # a's header and data come first
        bad_checksum = bytearray(good_bytes)
        bad_checksum[second_header + 148:second_header + 156] = b"0000000\0"
        cut_in_data = good_bytes[:second_header + 512 + 3000]
        _, gz, _ = run(["gzip", "-c", good], check=True)
        _, xz, _ = run(["xz", "-c", good], check=True)
        _, gz_junk, _ = run(["gzip", "-c"], input=b"not an archive at all" * 100, check=True)
        cases = [
            # (file name, contents, options, message)
            ("sum.tar", bytes(bad_checksum), [], "Can't read archive sum.tar: Damaged tar archive"),
            ("cut.tar", cut_in_data, [], "Can't read archive cut.tar: "),
            ("junk.tar", b"not an archive at all" * 100, [], "Can't read archive junk.tar: "),
            ("a.tar.gz", gz, [], "Cannot append to compressed archive."),
            ("a.tar.xz", xz, [], "Cannot append to compressed archive."),
            ("junk.gz", gz_junk, [], "Cannot append to compressed archive."),
        ]
        for mode in ("-r", "-u"):
            for name, contents, options, message in cases:
                with self.subTest(mode=mode, name=name):
                    target = self.path(name)
                    with open(target, "wb") as f:
                        f.write(contents)
                    rc, out, err = ost(mode, *options, "-f", name, "c", cwd=self.tmp)
                    self.assertEqual((rc, out), (1, b""))
                    self.assertTrue(err.decode().startswith("ostrel: " + message), err)
                    self.assertEqual(err.count(b"\n"), 1, err)
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), contents)

    def test_refusals_before_anything_is_opened(self):
        cases = [
            (["-rf", "-", "a"], "ostrel: Cannot append to stdout.\n"),
            (["-rf", "x.tar"], "ostrel: no files or directories specified\n"),
            (["-uf", "missing.tar", "a"], "ostrel: Cannot open missing.tar: No such file or directory\n"),
            (["-rf", "d", "a"], "ostrel: Cannot append to d: not a regular file.\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, _, err = ost(*args, cwd=self.tmp)
                self.assertEqual((rc, err.decode()), (1, message))
        self.assertFalse(os.path.exists(self.path("missing.tar")))
        self.assertFalse(os.path.exists(self.path("x.tar")))


class UpdateTests(TempDirTest):
    """-u adds only files newer than their archived copies, wherever they are in the tree."""

    def setUp(self):
        super().setUp()
        self.tree = self.path("tree")
        write_file(os.path.join(self.tree, "old", "f"), b"before")
        write_file(os.path.join(self.tree, "g"), b"unchanged")
        fix_times(self.tree)

    def archived(self, archive):
        with tarfile.open(archive) as tf:
            return [(m.name, tf.extractfile(m).read() if m.isreg() else None) for m in tf]

    def test_only_newer_files_are_added(self):
        require("tar")
        archive = self.path("u.tar")
        # Archived as "./tree/...": a leading "./" does not make a name different.
        run(["tar", "-cf", archive, "./tree"], cwd=self.tmp, check=True)
        before = self.archived(archive)
        # Changed in place: the directory's own time stays old.
        write_file(os.path.join(self.tree, "old", "f"), b"after", when=NEW)
        write_file(os.path.join(self.tree, "new"), b"new file", when=OLD - 86400)  # old, but absent
        os.utime(os.path.join(self.tree, "old"), (OLD, OLD))
        os.utime(self.tree, (OLD, OLD))

        rc, _, err = ost("-uvf", archive, "tree", cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(err.decode().splitlines()), ["a tree/new", "a tree/old/f"])
        after = self.archived(archive)
        self.assertEqual(after[:len(before)], before)
        self.assertEqual(sorted(after[len(before):]),
                         [("tree/new", b"new file"), ("tree/old/f", b"after")])
        self.assertEqual(len(tar_names(archive)), len(after))

        # Everything is now as new as its newest archived copy.
        rc, _, err = ost("-uf", archive, "tree", cwd=self.tmp)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(self.archived(archive), after)

    def test_newer_dates_also_search_old_directories(self):
        require("tar")
        reference = self.path("reference")
        write_file(reference, when=OLD + 86400)
        limit = os.stat(reference).st_ctime_ns
        changed = os.path.join(self.tree, "old", "f")
        # Rewritten in place, which moves neither time of its directory.  The clock may tick
        # coarsely: rewrite until the change is seen to come after the reference.
        while True:
            with open(changed, "r+b") as f:
                f.write(b"AFTER!")
            os.utime(changed, (NEW, NEW))
            if os.stat(changed).st_ctime_ns > limit:
                break
        for option in ("--newer-mtime-than", "--newer-than"):
            with self.subTest(option=option):
                archive = self.path(f"n{option}.tar")
                rc, _, err = ost("-cf", archive, option, "reference", "tree", cwd=self.tmp)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(tar_names(archive), ["tree/old/f"])


class ArchiveOperandTests(TempDirTest):
    """@archive copies another archive's entries unchanged, whatever its compression."""

    def setUp(self):
        super().setUp()
        top = self.path("src")
        write_file(os.path.join(top, "file"), b"payload" * 3000, 0o640)
        write_file(os.path.join(top, "dir", "inner"), b"inner")
        write_file(os.path.join(top, "l" * 120), b"gnu long name")
        os.link(os.path.join(top, "file"), os.path.join(top, "dir", "hard"))
        os.symlink("file", os.path.join(top, "sym"))
        os.mkfifo(os.path.join(top, "fifo"))
        fix_times(top)

    @staticmethod
    def members(archive):
        result = []
        with tarfile.open(archive) as tf:
            for m in tf:
                data = tf.extractfile(m).read() if m.isreg() else None
                result.append((m.name, m.type, m.size, m.mode, m.mtime, m.linkname, m.uid, m.gid,
                               m.uname, m.gname, data))
        return result

    def test_entries_are_copied_unchanged(self):
        require("tar", "gzip", "xz")
        for flag, suffix in (("", "tar"), ("-z", "tar.gz"), ("-J", "tar.xz")):
            with self.subTest(source=suffix):
                source = self.path("in." + suffix)
                run(["tar", *([flag] if flag else []), "-cf", source, "src"], cwd=self.tmp, check=True)
                out = self.path(f"out-{suffix}.tar")
                rc, _, err = ost("-cf", out, "@" + source, cwd=self.tmp)
                self.assertEqual((rc, err), (0, b""))
                plain = self.path("in.tar")
                self.assertEqual(self.members(out), self.members(plain))

    def test_operands_mix_and_standard_input(self):
        require("tar")
        source = self.path("in.tar")
        run(["tar", "-cf", source, "src/file", "src/sym"], cwd=self.tmp, check=True)
        write_file(self.path("before"), b"b")
        write_file(self.path("after"), b"a")
        with open(source, "rb") as f:
            data = f.read()
        rc, _, err = ost("-cf", "out.tar", "before", "@-", "after", cwd=self.tmp, input=data)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(tar_names(self.path("out.tar")), ["before", "src/file", "src/sym", "after"])

    def test_unreadable_source_is_reported(self):
        require("tar")
        write_file(self.path("x"), b"x")
        good = self.path("good.tar")
        run(["tar", "-cf", good, "src/file", "src/dir"], cwd=self.tmp, check=True)
        with open(good, "rb") as f:
            cut = f.read()[:512 + 5000]
        with open(self.path("cut.tar"), "wb") as f:
            f.write(cut)
        rc, _, err = ost("-cf", "out.tar", "@missing.tar", "@cut.tar", "x", cwd=self.tmp)
        self.assertEqual(rc, 1)
        lines = err.decode().splitlines()
        self.assertEqual(lines[0], "ostrel: Failed to open 'missing.tar': No such file or directory")
        self.assertEqual(lines[-1], "ostrel: Error exit delayed from previous errors.")
        self.assertEqual(len(lines), 3, err)
        # What could be copied is there, and the operands after it too.
        self.assertEqual(tar_names(self.path("out.tar")), ["src/file", "x"])


class CompressionTests(TempDirTest):
    def test_each_compressor(self):
        write_file(self.path("t", "a"), b"aaaa" * 5000)
        write_file(self.path("t", "b"), b"b")
        cases = [
            (["-z"], ["gzip", "-dc"], "-z"),
            (["-j"], ["bzip2", "-dc"], "-j"),
            (["-J"], ["xz", "-dc"], "-J"),
            (["--lzma"], ["xz", "--format=lzma", "-dc"], "--lzma"),
            (["-Z"], ["uncompress", "-c"], "-Z"),
            (["--use-compress-program", "gzip -3"], ["gzip", "-dc"], "-z"),
        ]
        for options, decoder, tar_flag in cases:
            with self.subTest(options=options):
                require(decoder[0], "tar")
                archive = self.path("out" + options[0].replace("-", "_"))
                rc, _, err = ost("-cf", archive, *options, "t", cwd=self.tmp)
                self.assertEqual((rc, err), (0, b""))
                with open(archive, "rb") as f:
                    _, plain, _ = run(decoder, input=f.read(), check=True)
                with tarfile.open(fileobj=io.BytesIO(plain)) as tf:
                    self.assertEqual(tf.extractfile("t/a").read(), b"aaaa" * 5000)
                self.assertEqual(sorted(tar_names(archive, tar_flag)), ["t/", "t/a", "t/b"])


class OperandTests(TempDirTest):
    """-C, -T, --exclude, -s, -n, --totals, -b, -H/-L and the verbose, interactive and progress
    outputs."""

    def setUp(self):
        super().setUp()
        write_file(self.path("A", "x"), b"x from A")
        write_file(self.path("A", "B", "y"), b"y from A/B")
        write_file(self.path("A", "B", "z.o"), b"object")
        write_file(self.path("A", "B", "deep", "w"), b"w")

    def names(self, archive="out.tar"):
        return tar_names(self.path(archive))

    def contents(self, member, archive="out.tar"):
        return run(["tar", "-xOf", self.path(archive), member], check=True)[1]

    def test_directory_changes_between_operands(self):
        require("tar")
        rc, _, err = ost("-cf", "out.tar", "-C", "A", "x", "-C", "B", "y", "-C/" + self.tmp.lstrip("/"),
                         "A/x", cwd=self.tmp)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(self.names(), ["x", "y", "A/x"])
        self.assertEqual(self.contents("y"), b"y from A/B")

        rc, _, err = ost("-cf", "out.tar", "A/x", "-C", cwd=self.tmp)
        self.assertEqual((rc, err), (1, b"ostrel: Missing argument for -C\n"
                                        b"ostrel: Error exit delayed from previous errors.\n"))
        self.assertEqual(self.names(), ["A/x"])

    def test_names_file(self):
        require("tar")
        cases = [
            ("lines", b"A/x\n-C\nA/B\ny\n\nz.o\n", [], ["A/x", "y", "z.o"]),
            ("nul", b"A/x\0A/B/y\0-C\0", ["--null"], None),  # "-C" is a name there
        ]
        for name, text, options, want in cases:
            with self.subTest(name=name):
                with open(self.path(name), "wb") as f:
                    f.write(text)
                rc, _, err = ost("-cf", "out.tar", *options, "-T", name, cwd=self.tmp)
                if want is None:
                    self.assertEqual((rc, err), (1, b"ostrel: -C: Cannot stat: No such file or directory\n"
                                                    b"ostrel: Error exit delayed from previous errors.\n"))
                    want = ["A/x", "A/B/y"]
                else:
                    self.assertEqual((rc, err), (0, b""))
                self.assertEqual(self.names(), want)
        with open(self.path("dangling"), "wb") as f:
            f.write(b"A/x\n-C\n")
        rc, _, err = ost("-cf", "out.tar", "-T", "dangling", cwd=self.tmp)
        self.assertEqual((rc, err), (1, b"ostrel: Unexpected end of filename list; directory expected after -C\n"))

    def test_selection_and_renaming(self):
        require("tar")
        cases = [
            (["--exclude", "*.o"], ["A/", "A/x", "A/B/", "A/B/y", "A/B/deep/", "A/B/deep/w"]),
            (["--exclude", "deep"], ["A/", "A/x", "A/B/", "A/B/y", "A/B/z.o"]),
            (["-n"], ["A/"]),
            # Accepted, and change nothing: no file carries a no-dump flag here.
            (["--nodump", "-l"], ["A/", "A/x", "A/B/", "A/B/y", "A/B/z.o", "A/B/deep/", "A/B/deep/w"]),
            (["-s", ",^A/B,renamed,"], ["A/", "A/x", "renamed/", "renamed/y", "renamed/z.o",
                                        "renamed/deep/", "renamed/deep/w"]),
            (["-s", ",.*\\.o$,,"], ["A/", "A/x", "A/B/", "A/B/y", "A/B/deep/", "A/B/deep/w"]),
        ]
        for options, want in cases:
            with self.subTest(options=options):
                rc, _, err = ost("-cf", "out.tar", *options, "A", cwd=self.tmp)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(sorted(self.names()), sorted(want))

    def test_totals_and_block_size(self):
        require("tar")
        rc, _, err = ost("-cf", "out.tar", "--totals", "A", cwd=self.tmp)
        self.assertEqual(rc, 0)
        self.assertEqual(err.decode(), f"Total bytes written: {os.path.getsize(self.path('out.tar'))}\n")
        rc, out, err = ost("-cf", "-", "-b", "3", "A", cwd=self.tmp)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(len(out) % 1536, 0)
        rc, _, _ = ost("-cf", "b.tar", "-b", "3", "A/x", cwd=self.tmp)
        self.assertEqual(os.path.getsize(self.path("b.tar")), 1536 * 2)
        self.assertEqual(self.names("b.tar"), ["A/x"])

    def test_bad_format_and_no_operands(self):
        rc, _, err = ost("-cf", "out.tar", "--format", "bogus", "A", cwd=self.tmp)
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith(b"Can't use format bogus: "), err)
        self.assertIn(b"Usage:\n", err)
        rc, _, err = ost("-cf", "out.tar", cwd=self.tmp)
        self.assertEqual((rc, err), (1, b"ostrel: no files or directories specified\n"))

    def test_following_links(self):
        require("tar")
        os.symlink("A", self.path("toA"))
        os.symlink("B", self.path("A", "toB"))
        cases = [
            ([], ["toA"]),
            (["-H"], ["toA/", "toA/x", "toA/toB", "toA/B/", "toA/B/y", "toA/B/z.o", "toA/B/deep/",
                      "toA/B/deep/w"]),
            (["-L"], ["toA/", "toA/x", "toA/toB/", "toA/toB/y", "toA/toB/z.o", "toA/toB/deep/",
                      "toA/toB/deep/w", "toA/B/", "toA/B/y", "toA/B/z.o", "toA/B/deep/",
                      "toA/B/deep/w"]),
        ]
        for options, want in cases:
            with self.subTest(options=options):
                rc, _, err = ost("-cf", "out.tar", *options, "toA", cwd=self.tmp)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(sorted(self.names()), sorted(want))

    def test_verbose_lines(self):
        rc, _, err = ost("-cvf", "out.tar", "A/x", "A/B", cwd=self.tmp)
        self.assertEqual(rc, 0)
        self.assertEqual(sorted(err.decode().splitlines()),
                         ["a A/B", "a A/B/deep", "a A/B/deep/w", "a A/B/y", "a A/B/z.o", "a A/x"])

    def test_interactive_asks_on_the_terminal_side(self):
        require("tar")
        write_file(self.path("q", "yes1"), b"1")
        write_file(self.path("q", "no\x01"), b"2")
        ours, theirs = socket.socketpair()
        ours.settimeout(120)
        proc = subprocess.Popen([OSTREL, "-cwf", "out.tar", "q/yes1", "q/no\x01", "q"],
                                cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=theirs)
        theirs.close()
        questions = []
        try:
            answers = {b"add 'q/yes1'": b" y\n", b"add 'q/no\\001'": b"n\n", b"add 'q'": b"Y\n"}
            while len(questions) < 5:
                text = read_question(self, ours)
                questions.append(text)
                key = text[:-len(b" (y/N)? ")]
                ours.sendall(answers.get(key, b"n\n"))
            self.assertEqual(proc.wait(timeout=120), 0)
        finally:
            reap(proc)
            ours.close()
        self.assertEqual(questions[:3], [b"add 'q/yes1' (y/N)? ", b"add 'q/no\\001' (y/N)? ",
                                         b"add 'q' (y/N)? "])
        self.assertEqual(sorted(questions[3:]), [b"add 'q/no\\001' (y/N)? ", b"add 'q/yes1' (y/N)? "])
        self.assertEqual(self.names(), ["q/yes1", "q/", "q/yes1"])

    def test_progress_report_on_sigusr1(self):
        size = 4 << 20
        write_file(self.path("big"), b"\x5a" * size)
        proc = subprocess.Popen([OSTREL, "-cf", "-", "big"], cwd=self.tmp, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            # Once data flows the handler is in place; the pipe then holds the writer back long
            # before the file's end.
            first = proc.stdout.read(1)
            self.assertTrue(first)
            proc.send_signal(signal.SIGUSR1)
            rest = proc.stdout.read()
            err = proc.stderr.read()
            self.assertEqual(proc.wait(timeout=120), 0, err)
        finally:
            reap(proc)
            proc.stdout.close()
            proc.stderr.close()
        self.assertRegex(err.decode(), r"^In: \d+ files, \d+ bytes; Out: \d+ bytes, compression -?\d+%\n"
                                       rf"Current: big \(\d+/{size} bytes\)\n$")
        with tarfile.open(fileobj=io.BytesIO(first + rest)) as tf:
            self.assertEqual(tf.extractfile("big").read(), b"\x5a" * size)


class UnreadableInputTests(TempDirTest):
    """Files and directories the walk cannot read are reported; the rest is archived."""

    def setUp(self):
        super().setUp()
        self.tree = self.path("tree")
        write_file(os.path.join(self.tree, "ok"), b"fine")
        write_file(os.path.join(self.tree, "secret"), b"hidden", 0o000)
        write_file(os.path.join(self.tree, "closed", "in"), b"unreachable")
        write_file(os.path.join(self.tree, "open", "in"), b"reachable")
        os.chmod(os.path.join(self.tree, "closed"), 0o000)

    def test_walk_goes_on(self):
        require("tar")
        preexec = None
        if os.geteuid() == 0:
            # Root reads everything; an ordinary user meets the permissions.
            os.chmod(self.tmp, 0o755)
            preexec = as_nobody
        rc, out, err = ost("-cf", "-", "tree", "missing", cwd=self.tmp, preexec_fn=preexec)
        self.assertEqual(rc, 1)
        self.assertEqual(sorted(err.decode().splitlines()), [
            "ostrel: Error exit delayed from previous errors.",
            "ostrel: missing: Cannot stat: No such file or directory",
            "ostrel: tree/closed: Couldn't visit directory: Permission denied",
            "ostrel: tree/secret: could not open file: Permission denied",
        ])
        archive = self.path("out.tar")
        with open(archive, "wb") as f:
            f.write(out)
        self.assertEqual(sorted(tar_names(archive)),
                         ["tree/", "tree/closed/", "tree/ok", "tree/open/", "tree/open/in"])


if __name__ == "__main__":
    unittest.main()
