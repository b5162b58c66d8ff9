"""ostrel and cpio archives: what GNU cpio writes in each of its forms ostrel lists and extracts
to the tree GNU cpio extracts, and what ostrel writes as newc or odc GNU cpio extracts to the
source tree, hard links included."""
import os
import shutil
import subprocess
import unittest

from e2e_support import TempDirTest, ostrel_checked, require, run, snapshot

WHEN = 1577836800  # 2020-01-01 00:00:00 UTC


def make_tree(top):
    """Files of sizes that exercise every padding rule, names of odd and even lengths, a
    symbolic link, an empty directory and two sets of hard links."""
    os.makedirs(os.path.join(top, "dir", "sub"))
    os.makedirs(os.path.join(top, "empty"))
    contents = {
        "a": b"",
        "bb": b"x",
        "ccc": b"hello",
        "dir/dddd": bytes(range(256)) * 40 + b"tail",
        "dir/sub/e": b"1234",
        "dir/sub/odd name with spaces": b"spaced\n",
    }
    for rel, data in contents.items():
        with open(os.path.join(top, rel), "wb") as f:
            f.write(data)
    os.symlink("../ccc", os.path.join(top, "dir", "to_ccc"))
    os.link(os.path.join(top, "ccc"), os.path.join(top, "dir", "ccc_link"))
    with open(os.path.join(top, "three"), "wb") as f:
        f.write(b"three names\n")
    os.link(os.path.join(top, "three"), os.path.join(top, "dir", "three_b"))
    os.link(os.path.join(top, "three"), os.path.join(top, "dir", "sub", "three_c"))
    for root, dirs, files in os.walk(top, topdown=False):
        for name in files + dirs:
            os.utime(os.path.join(root, name), (WHEN, WHEN), follow_symlinks=False)
    os.utime(top, (WHEN, WHEN))


def names_depth_first(top):
    """The names GNU cpio is given, contents before their directory so that directory times
    survive either extractor."""
    _, out, _ = run(["find", ".", "-depth", "-print"], cwd=top, check=True)
    return out


class GnuCpioArchivesTests(TempDirTest):
    """Archives GNU cpio makes in odc, newc, crc and bin."""

    FORMATS = ["odc", "newc", "crc", "bin"]

    def setUp(self):
        super().setUp()
        require("cpio", "find")
        self.src = self.path("src")
        make_tree(self.src)

    def gnu_archive(self, form):
        archive = self.path(form + ".cpio")
        with open(archive, "wb") as out:
            subprocess.run(["cpio", "--quiet", "-o", "-H", form], cwd=self.src, input=names_depth_first(self.src),
                           stdout=out, check=True)
        return archive

    def test_listed_like_gnu_cpio(self):
        for form in self.FORMATS:
            with self.subTest(form=form):
                archive = self.gnu_archive(form)
                _, gnu, _ = run(["cpio", "--quiet", "-it", "-F", archive], check=True)
                rc, ours, err = ostrel_checked("-tf", archive)
                self.assertEqual(rc, 0, err)
                self.assertEqual(ours.decode().splitlines(), gnu.decode().splitlines())
                rc, verbose, err = ostrel_checked("-tvf", archive)
                self.assertEqual(rc, 0, err)
                lines = verbose.decode().splitlines()
                self.assertEqual(len(lines), len(gnu.decode().splitlines()))
                link_line = next(line for line in lines if line.endswith("dir/to_ccc -> ../ccc"))
                self.assertTrue(link_line.startswith("l"), link_line)

    def test_extracted_like_gnu_cpio(self):
        for form in self.FORMATS:
            with self.subTest(form=form):
                archive = self.gnu_archive(form)
                gnu_dest = self.path(form + "-gnu")
                our_dest = self.path(form + "-ours")
                os.makedirs(gnu_dest)
                os.makedirs(our_dest)
                with open(archive, "rb") as f:
                    subprocess.run(["cpio", "--quiet", "-idm"], cwd=gnu_dest, stdin=f, check=True)
                rc, _, err = ostrel_checked("-xf", archive, "-C", our_dest)
                self.assertEqual(rc, 0, err)
                ours = snapshot(our_dest)
                self.assertEqual(ours, snapshot(gnu_dest))
                # Both agree with the source, and the linked names are linked again.
                self.assertEqual(ours, snapshot(self.src))
                self.assertEqual(ours["three"]["links"], ("dir/sub/three_c", "dir/three_b", "three"))

    def test_compressed_archive_is_read_through_its_filter(self):
        require("gzip")
        archive = self.gnu_archive("newc")
        run(["gzip", "-9", archive], check=True)
        our_dest = self.path("gz-ours")
        os.makedirs(our_dest)
        rc, _, err = ostrel_checked("-xf", archive + ".gz", "-C", our_dest)
        self.assertEqual(rc, 0, err)
        self.assertEqual(snapshot(our_dest), snapshot(self.src))


class OstrelWritesCpioTests(TempDirTest):
    """What ostrel writes with --format newc, odc and cpio."""

    def setUp(self):
        super().setUp()
        require("cpio")
        self.src = self.path("src")
        make_tree(self.src)

    def test_gnu_cpio_extracts_the_source_tree(self):
        for form in ["newc", "odc", "cpio"]:
            with self.subTest(form=form):
                archive = self.path(form + ".out")
                rc, _, err = ostrel_checked("--format", form, "-cf", archive, "-C", self.src, ".")
                self.assertEqual(rc, 0, err)
                dest = self.path(form + "-dest")
                os.makedirs(dest)
                with open(archive, "rb") as f:
                    subprocess.run(["cpio", "--quiet", "-idm"], cwd=dest, stdin=f, check=True)
                got = snapshot(dest)
                want = snapshot(self.src)
                # ostrel walks directories before their contents, so GNU cpio, which sets a
                # directory's time when it meets the directory, cannot keep those times.
                for tree in (got, want):
                    for item in tree.values():
                        if item["type"] == 0o040000:
                            item.pop("mtime", None)
                self.assertEqual(got, want)
                self.assertEqual(got["ccc"]["links"], ("ccc", "dir/ccc_link"))

    def test_ostrel_reads_back_what_it_writes(self):
        for form in ["newc", "odc"]:
            with self.subTest(form=form):
                archive = self.path(form + ".rt")
                rc, _, err = ostrel_checked("--format", form, "-cf", archive, "-C", self.src, ".")
                self.assertEqual(rc, 0, err)
                dest = self.path(form + "-rt")
                os.makedirs(dest)
                rc, _, err = ostrel_checked("-xf", archive, "-C", dest)
                self.assertEqual(rc, 0, err)
                self.assertEqual(snapshot(dest), snapshot(self.src))


if __name__ == "__main__":
    unittest.main()
