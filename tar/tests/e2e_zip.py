"""Zip on both sides: archives made by Info-ZIP zip and Python's zipfile listed and extracted by
ostrel from a file and from a pipe; archives ostrel writes read back by unzip, zipfile and 7z;
hostile names and damaged members."""
import os
import random
import stat
import subprocess
import time
import unittest
import zipfile

from e2e_support import TempDirTest, ostrel_checked, outside_listing, require, run, snapshot, text, write_file

OLD = 1577836800  # 2020-01-01 00:00:00 UTC, an even second for DOS times


def make_tree(top, with_link=True):
    for rel, data, mode in (("plain.txt", b"hello\n", 0o644), ("big.txt", text(200000), 0o640),
                            ("empty", b"", 0o600), ("tool", b"#!/bin/sh\n", 0o755),
                            ("sub/deep/n\u00e4me-\u6587.txt", "non-ASCII name\n".encode(), 0o644)):
        write_file(os.path.join(top, rel), data, mode, OLD)
    if with_link:
        os.symlink("plain.txt", os.path.join(top, "link"))
    for d in ("sub/deep", "sub", ""):
        os.utime(os.path.join(top, d), (OLD, OLD))
    return snapshot(top)


def without(snap, *keys, types=None):
    """The snapshot with some fields left out (of every item, or of items of the given types)."""
    out = {}
    for rel, item in snap.items():
        item = dict(item)
        if types is None or item["type"] in types:
            for k in keys:
                item.pop(k, None)
        out[rel] = item
    return out


class InfoZipArchivesTests(TempDirTest):
    """Stored, deflated and streamed archives with directories, links and non-ASCII names."""

    def setUp(self):
        super().setUp()
        require("zip")
        self.src = self.path("src")
        os.makedirs(self.src)
        self.want = make_tree(self.src)

    def archives(self):
        """label -> (archive, whether it holds the link)."""
        made = {}
        for label, options in (("stored", ["-0"]), ("deflated", [])):
            target = self.path(label + ".zip")
            run(["zip", "-qry", *options, target, "."], cwd=self.src, check=True)
            made[label] = (target, True)
        # Descriptors are forced with -fd, or come by themselves into a pipe, where zip cannot
        # seek back.  zip stores nothing that way, and links are stored, so they stay out.
        target = self.path("descriptors.zip")
        run(["zip", "-qr", "-fd", target, ".", "-x", "link"], cwd=self.src, check=True)
        made["descriptors"] = (target, False)
        target = self.path("streamed.zip")
        names = run(["find", ".", "-mindepth", "1", "!", "-name", "link"], cwd=self.src, check=True)[1]
        with open(target, "wb") as out:
            zip_proc = subprocess.Popen(["zip", "-q", "-", "-@"], cwd=self.src, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
            cat = subprocess.Popen(["cat"], stdin=zip_proc.stdout, stdout=out)
            zip_proc.stdout.close()
            zip_proc.communicate(names)
            cat.wait()
        with open(target, "rb") as f:
            self.assertIn(b"PK\x07\x08", f.read(), "the streamed archive has descriptors")
        made["streamed"] = (target, False)
        return made

    def expected(self, has_link):
        want = dict(self.want)
        if not has_link:
            del want["link"]
        return want

    def test_extract_from_a_file_restores_the_tree(self):
        for label, (archive, has_link) in self.archives().items():
            with self.subTest(label):
                out = self.path("out-" + label)
                os.makedirs(out)
                rc, _, err = ostrel_checked("-xf", archive, "-C", out)
                self.assertEqual(rc, 0, err)
                self.assertEqual(snapshot(out), self.expected(has_link))

    def test_extract_from_a_pipe_gets_names_sizes_times_and_data(self):
        # A pipe gives no central directory: modes are the defaults and links arrive as files
        # holding their target.
        for label, (archive, has_link) in self.archives().items():
            with self.subTest(label):
                out = self.path("pipe-" + label)
                os.makedirs(out)
                with open(archive, "rb") as f:
                    data = f.read()
                rc, _, err = ostrel_checked("-xf", "-", "-C", out, input=data)
                self.assertEqual(rc, 0, err)
                got = snapshot(out)
                if has_link:
                    self.assertEqual(got.pop("link")["data"], b"plain.txt")
                self.assertEqual(without(got, "mode"), without(self.expected(False), "mode"))

    def test_listing_from_file_and_pipe_names_every_member(self):
        for label, (archive, has_link) in self.archives().items():
            with self.subTest(label):
                rc, names, _ = run(["unzip", "-Z1", archive], check=True)
                expected = sorted(names.decode().split("\n")[:-1])
                rc, out, err = ostrel_checked("-tf", archive)
                self.assertEqual((rc, sorted(out.decode().split("\n")[:-1])), (0, expected), err)
                with open(archive, "rb") as f:
                    rc, out, err = ostrel_checked("-tvf", "-", input=f.read())
                self.assertEqual(rc, 0, err)
                lines = out.decode().split("\n")[:-1]
                self.assertEqual(len(lines), len(expected))
                big = [l for l in lines if l.endswith(" big.txt")]
                self.assertEqual(len(big), 1)
                self.assertIn(" 200000 ", big[0])
                rc, out, err = ostrel_checked("-tvf", archive)
                link = [l for l in out.decode().split("\n") if " link" in l]
                if has_link:
                    self.assertTrue(link and link[0].startswith("l") and link[0].endswith("link -> plain.txt"), link)


class PythonZipfileTests(TempDirTest):
    """zipfile writes no Unix times: the DOS time, as local time, is all there is."""

    def test_stored_and_deflated_members_read_right(self):
        when = (2021, 6, 7, 8, 9, 10)
        members = {"a/one.txt": text(5000), "a/two.bin": bytes(range(256)) * 40, "a/empty": b"",
                   "\u00fcml\u00e4ut.txt": b"umlaut\n"}
        for label, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED)):
            with self.subTest(label):
                archive = self.path(label + ".zip")
                with zipfile.ZipFile(archive, "w", method) as z:
                    z.writestr(zipfile.ZipInfo("a/", when), b"")
                    for name, data in members.items():
                        info = zipfile.ZipInfo(name, when)
                        info.compress_type = method
                        info.external_attr = 0o640 << 16
                        z.writestr(info, data)
                for source in ("file", "pipe"):
                    out = self.path(label + "-" + source)
                    os.makedirs(out)
                    if source == "file":
                        rc, _, err = ostrel_checked("-xf", archive, "-C", out)
                    else:
                        with open(archive, "rb") as f:
                            rc, _, err = ostrel_checked("-xf", "-", "-C", out, input=f.read())
                    self.assertEqual(rc, 0, err)
                    stamp = int(time.mktime(when + (0, 0, -1)))
                    for name, data in members.items():
                        full = os.path.join(out, name)
                        with open(full, "rb") as f:
                            self.assertEqual(f.read(), data, name)
                        self.assertEqual(int(os.stat(full).st_mtime), stamp, name)
                        if source == "file":
                            self.assertEqual(stat.S_IMODE(os.stat(full).st_mode), 0o640, name)


class WriterTests(TempDirTest):
    """What ostrel writes, unzip, zipfile and 7z read back to the source tree."""

    def setUp(self):
        super().setUp()
        self.src = self.path("src")
        os.makedirs(self.src)
        self.want = make_tree(self.src, with_link=False)

    def write(self, *options):
        archive = self.path("w.zip")
        if os.path.exists(archive):
            os.unlink(archive)
        rc, _, err = ostrel_checked("--format", "zip", *options, "-cf", archive, "-C", self.src, ".")
        self.assertEqual(rc, 0, err)
        return archive

    def test_peers_read_back_the_tree(self):
        require("unzip", "7z")
        for option in ("deflate", "store"):
            with self.subTest(option):
                archive = self.write("--options", "zip:compression=" + option)
                rc, out, err = run(["unzip", "-t", archive])
                self.assertEqual(rc, 0, out + err)
                with zipfile.ZipFile(archive) as z:
                    self.assertIsNone(z.testzip())
                    expected = 8 if option == "deflate" else 0
                    for info in z.infolist():
                        self.assertEqual(info.compress_type, expected, info.filename)
                        rel = os.path.normpath(info.filename)
                        if rel in self.want and "size" in self.want[rel]:
                            self.assertEqual(info.file_size, self.want[rel]["size"], rel)
                            self.assertEqual(info.external_attr >> 16,
                                             stat.S_IFREG | self.want[rel]["mode"], rel)
                for peer, command in (("unzip", ["unzip", "-q", archive, "-d"]), ("7z", ["7z", "x", archive])):
                    out = self.path(option + "-" + peer)
                    os.makedirs(out)
                    args = command + ([out] if peer == "unzip" else ["-o" + out])
                    rc, stdout, err = run(args)
                    self.assertEqual(rc, 0, stdout + err)
                    got = snapshot(out)
                    # Directory times come last in unzip's pass; 7z keeps them; both are checked
                    # for files only, where every peer restores them.
                    self.assertEqual(without(got, "mtime", types={stat.S_IFDIR}),
                                     without(self.want, "mtime", types={stat.S_IFDIR}), peer)

    def test_links_are_refused_and_the_archive_stays_valid(self):
        os.symlink("plain.txt", os.path.join(self.src, "link"))
        archive = self.path("w.zip")
        rc, _, err = ostrel_checked("--format", "zip", "-cf", archive, "-C", self.src, ".")
        self.assertNotEqual(rc, 0)
        self.assertIn(b"Filetype not supported", err)
        rc, out, err = run(["unzip", "-t", archive])
        self.assertEqual(rc, 0, out + err)

    def test_every_name_of_a_hard_link_keeps_its_data(self):
        os.link(os.path.join(self.src, "big.txt"), os.path.join(self.src, "big-again.txt"))
        archive = self.write()
        with zipfile.ZipFile(archive) as z:
            for name in ("./big.txt", "./big-again.txt"):
                self.assertEqual(z.read(name), text(200000), name)

    def test_round_trip_through_ostrel(self):
        archive = self.write()
        out = self.path("back")
        os.makedirs(out)
        with open(archive, "rb") as f:
            rc, _, err = ostrel_checked("-xf", "-", "-C", out, input=f.read())
        self.assertEqual(rc, 0, err)
        self.assertEqual(without(snapshot(out), "mode"), without(self.want, "mode"))
        out = self.path("back-file")
        os.makedirs(out)
        rc, _, err = ostrel_checked("-xf", archive, "-C", out)
        self.assertEqual((rc, snapshot(out)), (0, self.want), err)


def without_access_times(path):
    """The archive's bytes with each local header's access time zeroed: reading the tree moves it."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            at = info.header_offset
            extra = at + 30 + int.from_bytes(data[at + 26:at + 28], "little")
            if data[extra:extra + 2] == b"UT" and data[extra + 4] & 2:
                data[extra + 9:extra + 13] = bytes(4)
    return bytes(data)


class WriterThreadsTests(TempDirTest):
    """Members deflated on several threads: the peers read them back, and no byte depends on how
    many threads made them."""

    def test_thread_counts_give_one_archive(self):
        require("unzip")
        src = self.path("src")
        files = {"small/%03d.txt" % i: text(0 if i % 9 == 0 else (i * 7919) % 30000, i) for i in range(400)}
        files["big.txt"] = text(1500000, 7)        # several blocks
        files["noise.bin"] = random.Random(1).randbytes(400000)  # blocks deflate cannot shrink
        for name, data in files.items():
            write_file(os.path.join(src, name), data, 0o644, OLD)
        made = {}
        for threads in (1, 2, 8):
            with self.subTest(threads=threads):
                archive = self.path("t%d.zip" % threads)
                rc, _, err = ostrel_checked("--format", "zip", "--options", "zip:threads=%d" % threads,
                                            "-cf", archive, "-C", src, ".")
                self.assertEqual(rc, 0, err)
                rc, out, err = run(["unzip", "-t", archive])
                self.assertEqual(rc, 0, out + err)
                with zipfile.ZipFile(archive) as z:
                    self.assertIsNone(z.testzip())
                    for name, data in files.items():
                        self.assertEqual(z.read("./" + name), data, name)
                made[threads] = without_access_times(archive)
        self.assertEqual(made[2], made[8])


def raw_zip(path, members):
    """members: (name, data, unix mode or None)."""
    with zipfile.ZipFile(path, "w") as z:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
            info.create_system = 3
            if mode is not None:
                info.external_attr = mode << 16
            z.writestr(info, data)


class HostileTests(TempDirTest):
    """One row per attack; nothing may change outside the extraction directory."""

    ATTACKS = [
        ("dot-dot name", [("../escaped", b"x", None)]),
        ("absolute name", [("/tmp-kestrum-zip-abs/escaped", b"x", None)]),
        ("link out, then a file through it", [("l", b"../outside", 0o120777), ("l/escaped", b"x", None)]),
        ("absolute link, then a file through it", [("m", b"/", 0o120777), ("m/tmp/escaped", b"x", None)]),
    ]

    def test_nothing_lands_outside(self):
        for label, members in self.ATTACKS:
            with self.subTest(label):
                top = self.path(label.replace(" ", "_"))
                out = os.path.join(top, "out")
                os.makedirs(os.path.join(top, "outside"))
                archive = os.path.join(top, "a.zip")
                raw_zip(archive, members)
                os.makedirs(out)
                before = outside_listing(top)
                rc, _, err = ostrel_checked("-xf", archive, "-C", out)
                after = [p for p in outside_listing(top) if not p.startswith("out")]
                self.assertEqual(after, [p for p in before if not p.startswith("out")], err)
                self.assertFalse(os.path.exists("/tmp-kestrum-zip-abs"))
                self.assertFalse(os.path.exists("/tmp/escaped"))


class DamageTests(TempDirTest):
    """Damaged members give a message and a failing status; members before them stay."""

    def test_bad_crc_and_truncation(self):
        archive = self.path("a.zip")
        raw_zip(archive, [("first", b"intact\n", 0o100644), ("second", text(3000), 0o100644)])
        with open(archive, "rb") as f:
            data = bytearray(f.read())
        second = data.find(b"PK\x03\x04", 4)
        body = second + 30 + len("second")
        bad_crc = bytearray(data)
        bad_crc[body + 100] ^= 0x20  # stored data: only the checksum can tell
        cases = [("bad CRC", bytes(bad_crc), b"ZIP bad CRC"),
                 ("truncated member", bytes(data[:body + 500]), b"Truncated ZIP file data")]
        for label, damaged, message in cases:
            with self.subTest(label):
                out = self.path("out-" + label.replace(" ", "_"))
                os.makedirs(out)
                rc, _, err = ostrel_checked("-xf", "-", "-C", out, input=damaged)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                with open(os.path.join(out, "first"), "rb") as f:
                    self.assertEqual(f.read(), b"intact\n")


if __name__ == "__main__":
    unittest.main()
