"""Archives from a stranger given to pumet -i: nothing may be written outside the current
directory, and damage stops the run with the reader's message, keeping what came before."""
import io
import os
import tarfile
import unittest

from e2e_support import TempDirTest, outside_listing, pumet_checked, run, require


def tar_archive(members):
    """A ustar archive from (name, kind, payload) rows: kind "file" (payload is the data),
    "link" (hard link to payload), "symlink" (to payload), "dir"."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tf:
        for name, kind, payload in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1000000000
            if kind == "file":
                info.size = len(payload)
                tf.addfile(info, io.BytesIO(payload))
                continue
            info.type = {"link": tarfile.LNKTYPE, "symlink": tarfile.SYMTYPE,
                         "dir": tarfile.DIRTYPE}[kind]
            if kind == "dir":
                info.mode = 0o755
            else:
                info.linkname = payload
            tf.addfile(info)
    return buf.getvalue()


def odc_archive(members):
    """An odc archive from (name, mode, data, ino) rows, ended by the trailer."""
    out = b""
    for name, mode, data, ino in members + [("TRAILER!!!", 0, b"", 0)]:
        encoded = name.encode() + b"\0"
        out += b"070707" + b"%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o" % (
            1, ino, mode, 0, 0, 1, 0, 1000000000, len(encoded), len(data))
        out += encoded + data
    return out


class HostileNames(TempDirTest):
    def setUp(self):
        super().setUp()
        self.work = self.path("work")
        self.outside = self.path("outside")
        os.mkdir(self.work)
        os.mkdir(self.outside)
        self.victim = os.path.join(self.outside, "victim")
        with open(self.victim, "wb") as f:
            f.write(b"keep me")

    def extract(self, data, *args):
        return pumet_checked("-id", "--quiet", *args, cwd=self.work, input=data)

    def assert_outside_unchanged(self):
        self.assertEqual(outside_listing(self.outside), ["victim"])
        with open(self.victim, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertEqual(os.stat(self.victim).st_nlink, 1)

    def test_attacks(self):
        rel_victim = os.path.relpath(self.victim, self.work)   # "../outside/victim"
        rows = [
            # name of the row, members, what must exist below work afterwards
            ("absolute name", [(self.victim, "file", b"evil")], self.victim.lstrip("/")),
            ("dot-dot name", [(rel_victim, "file", b"evil")], None),
            ("dot-dot inside", [("a/../../outside/victim", "file", b"evil")], None),
            ("absolute link target", [("l", "link", self.victim)], None),
            ("dot-dot link target", [("l", "link", rel_victim)], None),
            ("through a symlink", [("s", "symlink", "../outside"), ("s/victim", "file", b"evil")], "s"),
            ("symlink then link", [("s", "symlink", "../outside"), ("l", "link", "s/victim")], "s"),
        ]
        for label, members, expected in rows:
            with self.subTest(label):
                for entry in os.listdir(self.work):
                    run(["rm", "-rf", os.path.join(self.work, entry)], check=True)
                rc, _, err = self.extract(tar_archive(members))
                self.assert_outside_unchanged()
                if expected is not None:
                    self.assertTrue(os.path.lexists(os.path.join(self.work, expected)), err)
                else:
                    self.assertNotEqual(err, b"", "a refused entry is reported")

    def test_absolute_names_restored_where_they_point_only_when_insecure(self):
        target = os.path.join(self.outside, "new")
        rc, _, err = self.extract(tar_archive([(target, "file", b"asked for")]), "--insecure")
        self.assertEqual(rc, 0, err)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"asked for")
        self.assertEqual(os.listdir(self.work), [])

    def test_absolute_link_target_inside_the_archive(self):
        # Both names lose their leading "/", so the link still finds its file.
        data = tar_archive([("/abs/file", "file", b"data"), ("/abs/link", "link", "/abs/file")])
        rc, _, err = self.extract(data)
        self.assertEqual(rc, 0, err)
        a, b = (os.stat(os.path.join(self.work, "abs", n)) for n in ("file", "link"))
        self.assertEqual(a.st_ino, b.st_ino)

    def test_cpio_attacks(self):
        rel_victim = os.path.relpath(self.victim, self.work)
        for label, name in (("absolute", self.victim), ("dot-dot", rel_victim)):
            with self.subTest(label):
                self.extract(odc_archive([(name, 0o100644, b"evil", 5)]))
                self.assert_outside_unchanged()


class DamagedArchives(TempDirTest):
    def setUp(self):
        super().setUp()
        self.work = self.path("work")
        os.mkdir(self.work)

    def extract(self, data):
        return pumet_checked("-i", "--quiet", cwd=self.work, input=data)

    def test_damage_stops_with_the_readers_message(self):
        good = tar_archive([("first", "file", b"a" * 600), ("second", "file", b"b" * 2000)])
        bad_checksum = bytearray(good)
        bad_checksum[1536 + 148:1536 + 156] = b"0000000\0"   # second header's checksum
        cases = [
            ("truncated data", good[:1536 + 512 + 700], b"pumet: Truncated tar archive"),
            ("damaged header", bytes(bad_checksum), b"pumet: Damaged tar archive"),
        ]
        for label, data, message in cases:
            with self.subTest(label):
                for entry in os.listdir(self.work):
                    os.unlink(os.path.join(self.work, entry))
                rc, out, err = self.extract(data)
                self.assertEqual(rc, 1)
                self.assertTrue(err.startswith(message), err)  # the reader's own words
                self.assertEqual(err.count(b"\n"), 1, err)
                with open(os.path.join(self.work, "first"), "rb") as f:
                    self.assertEqual(f.read(), b"a" * 600)

    def test_cpio_damage_stops_with_the_readers_message(self):
        good = odc_archive([("first", 0o100644, b"a" * 600, 1), ("second", 0o100644, b"b" * 2000, 2),
                            ("third", 0o100644, b"c", 3)])
        second = good.index(b"070707", 10)
        bad_magic = good[:second] + b"07x707" + good[second + 6:]
        cases = [
            ("truncated data", good[:second + 76 + 7 + 700]),
            ("bad magic", bad_magic),
            ("name beyond the data", good[:second + 59] + b"777777" + good[second + 65:second + 90]),
        ]
        for label, data in cases:
            with self.subTest(label):
                for entry in os.listdir(self.work):
                    os.unlink(os.path.join(self.work, entry))
                rc, _, err = self.extract(data)
                self.assertEqual(rc, 1, err)
                self.assertTrue(err.startswith(b"pumet: "), err)
                with open(os.path.join(self.work, "first"), "rb") as f:
                    self.assertEqual(f.read(), b"a" * 600)
                if label != "truncated data":  # there the second file is cut short, not absent
                    # The reader finds the third header past the damage and warns; copy-in takes
                    # any header warning as the end.
                    self.assertEqual(os.listdir(self.work), ["first"])

    def test_listing_damage_is_fatal(self):
        good = tar_archive([("first", "file", b"a"), ("second", "file", b"b")])
        rc, out, err = pumet_checked("-it", input=good[:1024 + 100])
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"first\n")
        self.assertTrue(err.startswith(b"pumet: "), err)

    def test_not_an_archive(self):
        rc, out, err = pumet_checked("-it", input=b"plain text, no archive\n" * 40)
        self.assertEqual(rc, 1)
        self.assertEqual(err, b"pumet: Unrecognized archive format\n")


if __name__ == "__main__":
    unittest.main()
