"""ostrel and cpio archives: what GNU cpio writes in each of its forms ostrel lists and extracts
to the tree GNU cpio extracts, and what ostrel writes as newc or odc GNU cpio extracts to the
source tree, hard links included."""
import os
import stat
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


def without_directory_times(tree):
    """A snapshot without directory times: GNU cpio sets a directory's time when it meets the
    directory, so files extracted into it afterwards change it again."""
    for item in tree.values():
        if stat.S_ISDIR(item["type"]):
            item.pop("mtime", None)
    return tree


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
                # ostrel walks directories before their contents.
                got = without_directory_times(snapshot(dest))
                self.assertEqual(got, without_directory_times(snapshot(self.src)))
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


RPM_SPEC = """Name: kestrumdemo
Version: 1.0
Release: 1
Summary: files for the reader to find
License: MIT
BuildArch: noarch
%description
A package built by the tests.
%install
cp -a %{_sourcedir}/opt %{buildroot}/
%files
/opt/kestrumdemo
"""


class RpmPackageTests(TempDirTest):
    """A package rpmbuild makes lists and extracts as its payload does through rpm2cpio and GNU
    cpio, whatever compressed the payload."""

    PAYLOADS = ["w9.gzdio", "w6.xzdio", "w9.bzdio"]

    def setUp(self):
        super().setUp()
        require("rpmbuild", "rpm2cpio", "cpio")
        top = self.path("src", "opt", "kestrumdemo")
        make_tree(top)
        with open(self.path("demo.spec"), "w") as f:
            f.write(RPM_SPEC)

    def build(self, payload):
        top = self.path("rpm-" + payload)
        run(["rpmbuild", "-bb", "--quiet", "--define", "_topdir " + top, "--define", "_tmppath " + self.tmp,
             "--define", "_sourcedir " + self.path("src"), "--define", "_binary_payload " + payload,
             "--define", "__os_install_post %{nil}", self.path("demo.spec")], check=True)
        found = [os.path.join(root, f) for root, _, files in os.walk(top) for f in files if f.endswith(".rpm")]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def gnu(self, package, *cpio_args, cwd=None):
        payload = subprocess.run(["rpm2cpio", package], capture_output=True, check=True).stdout
        return subprocess.run(["cpio", "--quiet", *cpio_args], input=payload, cwd=cwd, capture_output=True,
                              check=True).stdout

    def test_listed_and_extracted_like_its_payload(self):
        for payload in self.PAYLOADS:
            with self.subTest(payload=payload):
                package = self.build(payload)
                rc, ours, err = ostrel_checked("-tf", package)
                self.assertEqual(rc, 0, err)
                self.assertEqual(ours.decode().splitlines(), self.gnu(package, "-it").decode().splitlines())
                gnu_dest = self.path(payload + "-gnu")
                our_dest = self.path(payload + "-ours")
                os.makedirs(gnu_dest)
                os.makedirs(our_dest)
                self.gnu(package, "-idm", cwd=gnu_dest)
                rc, _, err = ostrel_checked("-xf", package, "-C", our_dest)
                self.assertEqual(rc, 0, err)
                # Payloads list directories before their contents.
                ours = without_directory_times(snapshot(our_dest))
                self.assertEqual(ours, without_directory_times(snapshot(gnu_dest)))
                self.assertEqual(ours["opt/kestrumdemo/ccc"]["data"], b"hello")
                self.assertEqual(ours["opt/kestrumdemo/three"]["links"][0], "opt/kestrumdemo/dir/sub/three_c")


if __name__ == "__main__":
    unittest.main()
