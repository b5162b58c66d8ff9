"""ostrel where it used to part ways with the peers: compressed output the decoders take as it
is, appending after a label or global header, renamed hard links, cut bzip2 input, runaway gzip
header fields, failing output, and the walk order GNU tar needs to keep directory times."""
import io
import os
import random
import tarfile
import unittest

from e2e_support import TempDirTest, ostrel_checked, require, run, text, write_file

OLD = 1577836800  # 2020-01-01 00:00:00 UTC


def gnu_names(archive, *options):
    rc, out, err = run(["tar", *options, "-tf", archive])
    return rc, out.decode().split(), err


class CompressedOutputTests(TempDirTest):
    """A compressed stream to a file or a pipe ends at its last byte; the peers check it whole."""

    CASES = [
        # (ostrel option, checker that fails on trailing zeros, GNU tar option)
        ("--lzma", ["xz", "--format=lzma", "-t"], "--lzma"),
        ("-J", ["xz", "-t"], "-J"),
        ("-j", ["bzip2", "-t"], "-j"),
        ("-z", ["gzip", "-t"], "-z"),
        ("-Z", ["compress", "-d", "-c"], "-Z"),
    ]

    def setUp(self):
        super().setUp()
        write_file(self.path("src", "a"), text(30000))
        write_file(self.path("src", "b"), text(700, 2))

    def check_stream(self, data, checker, gnu_option, why):
        rc, _, err = run(checker, input=data)
        self.assertEqual((rc, err), (0, b""), why)
        archive = self.path("check")
        with open(archive, "wb") as f:
            f.write(data)
        rc, names, err = gnu_names(archive, gnu_option)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(names), ["src/", "src/a", "src/b"])

    def test_files_and_pipes_end_with_the_stream(self):
        require("xz", "bzip2", "gzip", "compress", "tar")
        for option, checker, gnu_option in self.CASES:
            with self.subTest(option):
                out = self.path("out" + option)
                rc, _, err = ostrel_checked("-c", option, "-b", "20", "-f", out, "src", cwd=self.tmp)
                self.assertEqual(rc, 0, err)
                with open(out, "rb") as f:
                    data = f.read()
                self.assertNotEqual(len(data) % 10240, 0)
                self.check_stream(data, checker, gnu_option, "file")

                rc, piped, err = ostrel_checked("-c", option, "-f", "-", "src", cwd=self.tmp)
                self.assertEqual(rc, 0, err)
                self.assertNotEqual(len(piped) % 10240, 0)
                self.check_stream(piped, checker, gnu_option, "pipe")

    def test_uncompressed_output_keeps_whole_blocks(self):
        rc, piped, err = ostrel_checked("-c", "-f", "-", "src", cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(piped) % 10240, 0)
        out = self.path("out.tar")
        rc, _, err = ostrel_checked("-c", "-b", "20", "-f", out, "src", cwd=self.tmp)
        self.assertEqual(rc, 0, err)
        self.assertEqual(os.path.getsize(out) % 10240, 0)

    def test_output_that_fails_is_an_error(self):
        if not os.path.exists("/dev/full"):
            raise unittest.SkipTest("no /dev/full")
        # Incompressible, so that every compressor has whole blocks to write while it still
        # takes data in.
        write_file(self.path("src", "noise"), random.Random(5).randbytes(300000))
        for option in ["", "-Z", "-z", "-j", "-J", "--lzma"]:
            with self.subTest(option or "none"):
                args = ["-c"] + ([option] if option else []) + ["-f", "/dev/full", "src"]
                rc, _, err = ostrel_checked(*args, cwd=self.tmp)
                self.assertEqual(rc, 1, err)
                self.assertIn(b"Write error", err)


class AppendAfterArchiveHeadersTests(TempDirTest):
    """A volume label or a global header before the end mark describes the archive; appended
    members go after it, at the end mark, and it stays."""

    def label_archive(self, path):
        info = tarfile.TarInfo("THE LABEL")
        info.type = b"V"
        info.mtime = OLD
        with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as t:
            body = b"first\n"
            first = tarfile.TarInfo("first")
            first.size = len(body)
            first.mtime = OLD
            t.addfile(first, io.BytesIO(body))
            t.addfile(info)

    def global_archive(self, path):
        with tarfile.open(path, "w", format=tarfile.PAX_FORMAT,
                          pax_headers={"comment": "kept after appending"}) as t:
            pass
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data[156:157], b"g", "the fixture starts with a global header")

    def test_append_keeps_the_last_header(self):
        require("tar")
        write_file(self.path("new"), b"new member\n")
        for name, build, before in [("label", self.label_archive, ["first"]),
                                    ("global", self.global_archive, [])]:
            with self.subTest(name):
                archive = self.path(name + ".tar")
                build(archive)
                with open(archive, "rb") as f:
                    original = f.read()
                # Everything up to the end mark: the headers and bodies already there.
                end = len(original.rstrip(b"\0"))
                end = (end + 511) // 512 * 512
                rc, _, err = ostrel_checked("-rf", archive, "new", cwd=self.tmp)
                self.assertEqual(rc, 0, err)
                with open(archive, "rb") as f:
                    appended = f.read()
                self.assertEqual(appended[:end], original[:end], "nothing before the end mark changes")
                rc, names, err = gnu_names(archive)
                self.assertEqual(rc, 0, err)
                self.assertEqual(names[-1], "new")
                with tarfile.open(archive) as t:
                    self.assertEqual([m.name for m in t.getmembers() if m.type != b"V"], before + ["new"])
                    member = t.extractfile("new")
                    self.assertEqual(member.read(), b"new member\n")
                    if name == "global":
                        self.assertEqual(t.pax_headers.get("comment"), "kept after appending")
                rc, out, err = ostrel_checked("-tf", archive)
                self.assertEqual((rc, out.decode().split()), (0, before + ["new"]), err)


class RenamedHardLinkTests(TempDirTest):
    """-s renames a hard-link target as it renames the member it names; a symbolic-link target
    is text, rewritten only by rules with the s flag."""

    def setUp(self):
        super().setUp()
        write_file(self.path("src", "dir", "file"), b"archived data\n")
        os.link(self.path("src", "dir", "file"), self.path("src", "dir", "link"))
        os.symlink("dir/file", self.path("src", "dir", "sym"))

    def assert_linked(self, top):
        file, link = os.path.join(top, "new", "file"), os.path.join(top, "new", "link")
        self.assertTrue(os.path.samefile(file, link))
        with open(link, "rb") as f:
            self.assertEqual(f.read(), b"archived data\n")

    def test_create_renames_link_targets(self):
        require("tar")
        archive = self.path("a.tar")
        rc, _, err = ostrel_checked("-cf", archive, "-s", ",^dir,new,", "dir", cwd=self.path("src"))
        self.assertEqual(rc, 0, err)
        with tarfile.open(archive) as t:
            links = {m.name: m.linkname for m in t.getmembers() if m.islnk() or m.issym()}
        self.assertEqual(links, {"new/link": "new/file", "new/sym": "dir/file"})
        os.mkdir(self.path("gnu"))
        rc, _, err = run(["tar", "-xf", archive], cwd=self.path("gnu"))
        self.assertEqual(rc, 0, err)
        self.assert_linked(self.path("gnu"))

    def test_symlink_targets_follow_only_the_s_flag(self):
        archive = self.path("a.tar")
        rc, _, err = ostrel_checked("-cf", archive, "-s", ",dir,new,s", "dir", cwd=self.path("src"))
        self.assertEqual(rc, 0, err)
        with tarfile.open(archive) as t:
            self.assertEqual(t.getmember("new/sym").linkname, "new/file")
            self.assertEqual(t.getmember("new/link").linkname, "new/file")

    def test_extract_links_to_the_renamed_member_not_to_what_stands_on_disk(self):
        require("tar")
        archive = self.path("gnu.tar")
        rc, _, err = run(["tar", "-cf", archive, "dir"], cwd=self.path("src"))
        self.assertEqual(rc, 0, err)
        out = self.path("out")
        # An unrelated dir/file already there must not become new/link.
        write_file(os.path.join(out, "dir", "file"), b"something else\n")
        rc, _, err = ostrel_checked("-xf", archive, "-s", ",^dir,new,", cwd=out)
        self.assertEqual(rc, 0, err)
        self.assert_linked(out)
        with open(os.path.join(out, "dir", "file"), "rb") as f:
            self.assertEqual(f.read(), b"something else\n")
        self.assertEqual(os.readlink(os.path.join(out, "new", "sym")), "dir/file")


class CutBzip2Tests(TempDirTest):
    """A bzip2 stream cut in its end marker still holds every block; what bzip2 -dc recovers,
    ostrel recovers too, and the cut is still reported."""

    def test_cut_before_the_end_marker(self):
        require("bzip2", "tar")
        # Three blocks at level 1; the last one holds the end of big and all of last.
        write_file(self.path("src", "big"), text(280000, 3))
        write_file(self.path("src", "last"), b"the last member\n")
        tar_path = self.path("a.tar")
        rc, _, err = run(["tar", "-cf", tar_path, "-C", self.path("src"), "big", "last"])
        self.assertEqual(rc, 0, err)
        with open(tar_path, "rb") as f:
            raw = f.read()
        _, compressed, _ = run(["bzip2", "-1", "-c"], input=raw, check=True)
        cut = self.path("cut.tar.bz2")
        with open(cut, "wb") as f:
            f.write(compressed[:-10])  # the end marker: the bytes after the last block's last bit
        _, recovered, _ = run(["bzip2", "-dc", cut])
        members_end = raw.index(b"the last member\n") + 16
        self.assertEqual(recovered[:members_end], raw[:members_end], "the peer recovers every member")

        out = self.path("out")
        os.mkdir(out)
        rc, _, err = ostrel_checked("-xf", cut, cwd=out)
        self.assertIn(b"Truncated bzip2 input", err)
        self.assertEqual(rc, 1, err)
        with open(os.path.join(out, "last"), "rb") as f:
            self.assertEqual(f.read(), b"the last member\n")
        with open(os.path.join(out, "big"), "rb") as f:
            self.assertEqual(f.read(), text(280000, 3))


class RunawayGzipHeaderTests(TempDirTest):
    def test_name_without_end_is_a_damaged_header(self):
        path = self.path("endless.gz")
        with open(path, "wb") as f:
            f.write(b"\x1f\x8b\x08\x08\0\0\0\0\0\x03" + b"n" * (4 << 20))
        rc, _, err = ostrel_checked("-tf", path)
        self.assertEqual(rc, 1)
        self.assertIn(b"Damaged gzip header", err)


class WalkOrderTests(TempDirTest):
    """Each subdirectory's subtree comes right after it, so GNU tar, which sets a directory's
    time once the members after it leave it, keeps every directory time."""

    def test_gnu_tar_keeps_directory_times(self):
        require("tar")
        src = self.path("src")
        for d in ["top/a/deep", "top/b", "top/c"]:
            os.makedirs(os.path.join(src, d))
        for f in ["top/a/deep/f", "top/a/g", "top/b/h", "top/c/i", "top/j"]:
            write_file(os.path.join(src, f), f.encode(), when=OLD)
        for n, d in enumerate(["top/a/deep", "top/a", "top/b", "top/c", "top"]):
            os.utime(os.path.join(src, d), (OLD + n, OLD + n))
        archive = self.path("a.tar")
        rc, _, err = ostrel_checked("-cf", archive, "top", cwd=src)
        self.assertEqual(rc, 0, err)

        rc, out, err = ostrel_checked("-tf", archive)
        names = [n.rstrip("/") for n in out.decode().split()]
        for d in ["top/a", "top/a/deep", "top/b", "top/c"]:
            inside = [i for i, n in enumerate(names) if n.startswith(d + "/")]
            at = names.index(d)
            self.assertEqual(inside, list(range(at + 1, at + 1 + len(inside))), f"{d} walked whole: {names}")

        out_dir = self.path("gnu")
        os.mkdir(out_dir)
        rc, _, err = run(["tar", "-xf", archive], cwd=out_dir)
        self.assertEqual(rc, 0, err)
        for n, d in enumerate(["top/a/deep", "top/a", "top/b", "top/c", "top"]):
            self.assertEqual(int(os.stat(os.path.join(out_dir, d)).st_mtime), OLD + n, d)


if __name__ == "__main__":
    unittest.main()
