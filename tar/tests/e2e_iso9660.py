"""ostrel -t and -x on CD-ROM images made by genisoimage and xorriso: plain ISO9660, Rock Ridge
(with directories nested deep enough to be relocated), Joliet and zisofs-compressed files, each
listed and extracted from a file and from a pipe and compared with the tree it was made from;
the options that turn each extension off; images cut short."""
import os
import random
import stat
import unittest

from e2e_support import TempDirTest, ostrel_checked, require, run, snapshot

OLD = 981173106  # 2001-02-03 04:05:06 UTC
DEEP = [f"d{i}" for i in range(1, 13)]  # past the 8 levels plain ISO9660 allows


def set_time(path, when=OLD):
    os.utime(path, (when, when), follow_symlinks=False)


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def fix_times(top):
    """Every time in the tree fixed, directories last (writing into one changes its time)."""
    for root, dirs, files in os.walk(top, topdown=False):
        for name in files + dirs:
            set_time(os.path.join(root, name))
    set_time(top)


def rich_tree(top, deep=True, links=True):
    """The objects Rock Ridge carries: long names, modes, symbolic and hard links, empty files,
    a file of several blocks and, with `deep`, directories nested past the ISO9660 limit."""
    rng = random.Random(13)
    write(os.path.join(top, "a file with a rather long name.txt"), b"long name\n")
    write(os.path.join(top, "script.sh"), b"#!/bin/sh\necho hi\n", 0o755)
    write(os.path.join(top, "private"), b"secret\n", 0o600)
    write(os.path.join(top, "empty1"), b"")
    write(os.path.join(top, "empty2"), b"")
    write(os.path.join(top, "blocks.bin"), bytes(rng.getrandbits(8) for _ in range(70000)))
    write(os.path.join(top, "sub", "inner.txt"), b"inner\n" * 100)
    os.makedirs(os.path.join(top, "sub", "emptydir"))
    if links:
        os.symlink("sub/inner.txt", os.path.join(top, "link"))
        os.symlink("/absolute/target", os.path.join(top, "sub", "abs"))
        os.symlink("../a file with a rather long name.txt", os.path.join(top, "sub", "up"))
        os.link(os.path.join(top, "blocks.bin"), os.path.join(top, "hard.bin"))
    if deep:
        deepest = os.path.join(top, *DEEP)
        write(os.path.join(deepest, "deep.txt"), b"deep\n")
        write(os.path.join(top, *DEEP[:9], "side.txt"), b"side\n")
    fix_times(top)


def names_and_data(top):
    """What survives an image without Rock Ridge: names, types and contents."""
    return {rel: (item["type"], item.get("data")) for rel, item in snapshot(top, times=False).items()}


class IsoTest(TempDirTest):
    def make_image(self, tool, args, src, name="image.iso", after=()):
        image = self.path(name)
        if tool == "xorriso":
            cmd = ["xorriso", "-no_rc", "-outdev", image, *args, "-map", src, "/", *after]
        else:
            cmd = ["genisoimage", "-quiet", *args, "-o", image, src]
        rc, _, err = run(cmd)
        self.assertEqual(rc, 0, err.decode(errors="replace"))
        return image

    def listing(self, image, *options):
        rc, out, err = ostrel_checked(*options, "-tf", image)
        self.assertEqual(rc, 0, err.decode(errors="replace"))
        return out.decode().splitlines()

    def extract(self, image, *options, pipe=False, name="out"):
        out = self.path(name)
        os.makedirs(out)
        if pipe:
            with open(image, "rb") as f:
                rc, _, err = ostrel_checked(*options, "-xf", "-", "-C", out, input=f.read())
        else:
            rc, _, err = ostrel_checked(*options, "-xf", image, "-C", out)
        self.assertEqual(rc, 0, err.decode(errors="replace"))
        self.assertEqual(err, b"")
        return out


class RockRidge(IsoTest):
    """Rock Ridge images extract to the source tree itself: names, modes, times, links."""

    def check_image(self, tool, args):
        require(tool)
        src = self.path("src")
        rich_tree(src)
        image = self.make_image(tool, args, src)
        with open(image, "rb") as f:
            self.assertTrue(b"RE\x04\x01" in f.read(), "no directory was relocated")
        listed = self.listing(image)
        self.assertEqual(listed[0], ".")
        self.assertIn("/".join(DEEP) + "/deep.txt", listed)
        self.assertFalse([p for p in listed if "rr_moved" in p], listed)
        self.assertEqual(len(listed), len(set(listed)))
        want = snapshot(src)
        for pipe in (False, True):
            with self.subTest(pipe=pipe):
                out = self.extract(image, pipe=pipe, name=f"out{int(pipe)}")
                self.assertEqual(snapshot(out), want)

    def test_genisoimage(self):
        self.check_image("genisoimage", ["-R"])

    def test_genisoimage_unpadded(self):
        # Without padding, empty files and placeholders point just past the last block.
        self.check_image("genisoimage", ["-R", "-no-pad"])

    def test_xorriso(self):
        self.check_image("xorriso", ["-compliance", "deep_paths_off", "-rr_reloc_dir", "rr_moved"])

    def test_xorriso_hidden_relocation_directory(self):
        self.check_image("xorriso", ["-compliance", "deep_paths_off", "-rr_reloc_dir", ".rr_moved"])

    def test_verbose_listing_shows_links_and_modes(self):
        require("genisoimage")
        src = self.path("src")
        rich_tree(src, deep=False)
        image = self.make_image("genisoimage", ["-R"], src)
        rc, out, err = ostrel_checked("-tvf", image, env={"TZ": "UTC"})
        self.assertEqual(rc, 0, err)
        text = out.decode()
        self.assertRegex(text, r"lrwxrwxrwx .* link -> sub/inner.txt\n")
        self.assertRegex(text, r"-rwxr-xr-x .* script.sh\n")
        self.assertRegex(text, r" (hard|blocks)\.bin link to (blocks|hard)\.bin\n")
        self.assertIn("Feb  3  2001", text)


class Joliet(IsoTest):
    def test_joliet_names_without_rock_ridge(self):
        require("genisoimage")
        src = self.path("src")
        rich_tree(src, deep=False, links=False)
        write(os.path.join(src, "caf\u00e9 \u00fcber.txt"), b"unicode\n")
        image = self.make_image("genisoimage", ["-J"], src)
        out = self.extract(image)
        self.assertEqual(names_and_data(out), names_and_data(src))

    def test_rock_ridge_wins_over_joliet(self):
        require("xorriso")
        src = self.path("src")
        rich_tree(src)
        image = self.make_image("xorriso", ["-joliet", "on"], src)
        self.assertEqual(snapshot(self.extract(image)), snapshot(src))

    def test_options_turn_each_extension_off(self):
        require("genisoimage")
        src = self.path("src")
        write(os.path.join(src, "Mixed Case Name.txt"), b"m\n")
        write(os.path.join(src, "sub", "x.dat"), b"x\n")
        os.symlink("x.dat", os.path.join(src, "sub", "ln"))
        fix_times(src)
        image = self.make_image("genisoimage", ["-R", "-J"], src)
        cases = [
            ([], {".", "Mixed Case Name.txt", "sub", "sub/x.dat", "sub/ln"}),
            (["--options", "iso9660:!rockridge"], {".", "Mixed Case Name.txt", "sub", "sub/x.dat", "sub/ln"}),
            (["--options", "iso9660:rockridge=off"], {".", "Mixed Case Name.txt", "sub", "sub/x.dat", "sub/ln"}),
            (["--options", "iso9660:!joliet"], {".", "Mixed Case Name.txt", "sub", "sub/x.dat", "sub/ln"}),
            # plain ISO9660 names, version suffix removed
            (["--options", "iso9660:!rockridge,!joliet"], {".", "MIXED_CA.TXT", "SUB", "SUB/X.DAT", "SUB/LN"}),
        ]
        for options, want in cases:
            with self.subTest(options=options):
                self.assertEqual(set(self.listing(image, *options)), want)
        out = self.extract(image, "--options", "iso9660:!rockridge")
        mode = stat.S_IMODE(os.stat(os.path.join(out, "sub", "x.dat")).st_mode)
        self.assertEqual(mode, 0o400, "without Rock Ridge there are no modes")
        self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(out, "sub", "ln")).st_mode), "nor symbolic links")


class Plain(IsoTest):
    def test_plain_names_and_data(self):
        require("genisoimage")
        src = self.path("src")
        for rel, data in [("README", b"readme\n"), ("A.TXT", b"a\n"), ("SUB/B.DAT", b"b" * 5000),
                          ("SUB/INNER/C", b""), ("BIG.BIN", os.urandom(300000))]:
            write(os.path.join(src, rel), data)
        fix_times(src)
        image = self.make_image("genisoimage", [], src)
        listed = self.listing(image)
        self.assertEqual(set(listed), {".", "README", "A.TXT", "SUB", "SUB/B.DAT", "SUB/INNER", "SUB/INNER/C",
                                       "BIG.BIN"})
        for pipe in (False, True):
            with self.subTest(pipe=pipe):
                out = self.extract(image, pipe=pipe, name=f"out{int(pipe)}")
                self.assertEqual(names_and_data(out), names_and_data(src))


class Zisofs(IsoTest):
    def zisofs_image(self):
        require("xorriso")
        src = self.path("src")
        write(os.path.join(src, "text.txt"), b"".join(b"line %d of compressible text\n" % i for i in range(30000)))
        write(os.path.join(src, "sub", "zeros.bin"), bytes(300000))
        write(os.path.join(src, "sub", "tiny.txt"), b"t" * 40000)
        write(os.path.join(src, "random.bin"), os.urandom(50000))  # stays uncompressed
        fix_times(src)
        image = self.make_image("xorriso", [], src, after=["-set_filter_r", "--zisofs", "/", "--"])
        with open(image, "rb") as f:
            self.assertIn(bytes([0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07]), f.read())
        return src, image

    def test_extracts_inflated(self):
        src, image = self.zisofs_image()
        # Listing passes over the compressed bodies without inflating them.
        self.assertEqual(set(self.listing(image)), {".", "text.txt", "sub", "sub/zeros.bin", "sub/tiny.txt",
                                                    "random.bin"})
        for pipe in (False, True):
            with self.subTest(pipe=pipe):
                out = self.extract(image, pipe=pipe, name=f"out{int(pipe)}")
                self.assertEqual(snapshot(out), snapshot(src))

    def test_without_rock_ridge_the_body_stays_compressed(self):
        src, image = self.zisofs_image()
        out = self.extract(image, "--options", "iso9660:!rockridge,!joliet")
        with open(os.path.join(out, "TEXT.TXT"), "rb") as f:
            body = f.read()
        self.assertTrue(body.startswith(bytes([0x37, 0xE4, 0x53, 0x96])))
        self.assertLess(len(body), os.path.getsize(os.path.join(src, "text.txt")))


def rename_in_place(image, old, new):
    """Rewrites the Rock Ridge name `old` as `new` (not longer), padding the entry's system use
    area with a "PD" entry so that the entries after it stay where they are."""
    entry = b"NM" + bytes([5 + len(old), 1, 0]) + old
    at = image.find(entry)
    assert at >= 0 and image.find(entry, at + 1) < 0, old
    replacement = b"NM" + bytes([5 + len(new), 1, 0]) + new
    pad = len(entry) - len(replacement)
    if pad:
        assert pad >= 4
        replacement += b"PD" + bytes([pad, 1]) + bytes(pad - 4)
    return image[:at] + replacement + image[at + len(entry):]


class Hostile(IsoTest):
    """Names a crafted image gives its entries must not lead the extraction outside its target."""

    def test_climbing_names_stay_inside(self):
        require("genisoimage")
        src = self.path("src")
        write(os.path.join(src, "dddddddddddd", "secret"), b"evil\n")
        write(os.path.join(src, "fffffffffffffffff"), b"evil\n")
        fix_times(src)
        with open(self.make_image("genisoimage", ["-R"], src), "rb") as f:
            image = f.read()
        image = rename_in_place(image, b"dddddddddddd", b"..")
        image = rename_in_place(image, b"fffffffffffffffff", b"../outside/secret")
        parent = self.path("parent")
        target, outside = os.path.join(parent, "target"), os.path.join(parent, "outside")
        os.makedirs(target)
        write(os.path.join(outside, "secret"), b"secret\n")
        fix_times(outside)
        before = snapshot(parent)
        rc, out, err = ostrel_checked("-xf", "-", "-C", target, input=image)
        self.assertEqual(rc, 1, err)
        self.assertIn(b"Path contains '..'", err)
        after = snapshot(parent)
        self.assertEqual({k: v for k, v in after.items() if not k.startswith("target")},
                         {k: v for k, v in before.items() if not k.startswith("target")})


class Damaged(IsoTest):
    def test_cut_images_report_damage(self):
        require("genisoimage")
        src = self.path("src")
        rich_tree(src, deep=False)
        image = self.make_image("genisoimage", ["-R"], src)
        with open(image, "rb") as f:
            whole = f.read()
        start_of_data = whole.find(b"long name\n")
        cuts = [
            32768 + 100,          # inside the first volume descriptor
            32768 + 2048 + 10,    # after the primary, before the terminator
            49152 - 1,            # one byte short of every descriptor
            start_of_data + 3,    # inside a file's data
        ]
        for cut in cuts:
            with self.subTest(cut=cut):
                rc, out, err = ostrel_checked("-tf", "-", input=whole[:cut])
                self.assertNotEqual(rc, 0, out)
                self.assertTrue(err, "a cut image must say why it failed")
                target = self.path(f"out{cut}")
                os.makedirs(target)
                rc, _, err = ostrel_checked("-xf", "-", "-C", target, input=whole[:cut])
                self.assertNotEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
