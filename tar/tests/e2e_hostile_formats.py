"""ostrel -x on cpio archives and CD-ROM images built to reach outside the extraction directory
or to hang the run: one table per format, each row an attack.  After every row nothing beside
the target directory may have changed, and the exit status and message must be the documented
ones.  cpio archives are built here byte by byte; images are made by genisoimage from a tree
whose placeholder names are then overwritten in the image's Rock Ridge entries."""
import os
import shutil
import stat
import unittest

from e2e_hostile import OutsideTest
from e2e_support import ostrel_checked, require, run

WHEN = 981173106  # 2001-02-03 04:05:06 UTC
REG, DIR, LNK = stat.S_IFREG | 0o644, stat.S_IFDIR | 0o755, stat.S_IFLNK | 0o777


def newc(members):
    """A newc archive of (name, mode, data, inode, link count) members; a symbolic link's data
    is its target."""
    out = bytearray()

    def pad():
        out.extend(b"\0" * (-len(out) % 4))

    for name, mode, data, ino, nlink in [*members, ("TRAILER!!!", 0, b"", 0, 1)]:
        fields = [ino, mode, 0, 0, nlink, WHEN, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        out += b"070701" + b"".join(b"%08x" % f for f in fields) + name.encode() + b"\0"
        pad()
        out += data
        pad()
    return bytes(out)


def cpio_cases(outside):
    """(reason, members, status, message or None)."""
    up = "../outside/secret"
    return [
        ("name climbing out of the target", [(up, REG, b"evil", 1, 1)], 1, up + ": Path contains '..'"),
        ("absolute name: the leading '/' goes and it lands inside",
         [(outside + "/secret", REG, b"moved inside", 1, 1)], 0, None),
        ("symbolic link out, then a file through it",
         [("s", LNK, outside.encode(), 1, 1), ("s/secret", REG, b"evil", 2, 1)],
         1, "s/secret: Cannot extract through symlink s"),
        ("symbolic link to the parent, then a file through it",
         [("s", LNK, b"..", 1, 1), ("s/outside/secret", REG, b"evil", 2, 1)],
         1, "s/outside/secret: Cannot extract through symlink s"),
        ("later name of a file whose first name climbs: the hard-link target climbs",
         [(up, REG, b"evil", 7, 2), ("h", REG, b"evil", 7, 2)],
         1, "h: Hard-link target '../outside/secret' contains '..'"),
        ("later name of a file whose first name goes through a link out",
         [("s", LNK, outside.encode(), 1, 1), ("s/secret", REG, b"evil", 7, 2), ("h", REG, b"evil", 7, 2)],
         1, "h: Cannot extract through symlink s"),
        ("regular file sharing the inode of a link out: its data would go through the link",
         [("s", LNK, (outside + "/secret").encode(), 7, 2), ("h", REG, b"evil", 7, 2)],
         1, "h: Can't create 'h'"),
        ("link target with a NUL hiding a climbing tail",
         [("s", LNK, b"x\0/../../outside", 1, 1), ("s/secret", REG, b"inside", 2, 1)],
         1, "s/secret: Cannot extract through symlink s"),
    ]


def rr_name(old, new):
    """The bytes of a Rock Ridge "NM" entry naming `old`, and the same entry naming `new`."""
    assert len(old) == len(new)
    head = b"NM" + bytes([5 + len(old), 1, 0])
    return head + old.encode(), head + new.encode()


def iso_cases(outside):
    """(reason, tree builder, genisoimage options, patches to the image, status, message or
    None).  A tree builder makes the source tree from a helper that writes one file; each patch
    is an (old, new) pair of equally long byte strings, `old` occurring exactly once."""
    up = "../outside"
    up_name = "U" * len(up)
    abs_name = "A" * len(outside)
    up_secret = "../outside/secret"
    first_name = "F" * len(up_secret)

    def link_then_dir(src, write):
        os.symlink(outside, os.path.join(src, "ssss"))
        write("tttt/secret", b"evil")

    def linked(src, write):
        write(first_name, b"evil")
        os.link(os.path.join(src, first_name), os.path.join(src, "h"))

    rr = ("-R",)
    return [
        ("Rock Ridge name holding a climbing path", lambda src, write: write(up_name + "/secret", b"evil"), rr,
         [rr_name(up_name, up)], 1, "../outside/secret: Path contains '..'"),
        ("Rock Ridge name flagged as the parent directory", lambda src, write: write("P/outside/secret", b"evil"),
         rr, [(b"NM\x06\x01\x00P", b"NM\x06\x01\x04P")], 1, "../outside/secret: Path contains '..'"),
        ("absolute Rock Ridge name: the leading '/' goes and it lands inside",
         lambda src, write: write(abs_name + "/secret", b"moved inside"), rr, [rr_name(abs_name, outside)], 0, None),
        ("symbolic link out, then a directory of the same name with a file in it", link_then_dir, rr,
         [rr_name("tttt", "ssss")], 1, "Cannot extract through symlink ssss"),
        ("hard link whose first name climbs", linked, rr, [rr_name(first_name, up_secret)], 1, "Path contains '..'"),
        ("Joliet name holding a climbing path", lambda src, write: write(up_name, b"evil"), ("-J",),
         [(up_name.encode("utf-16-be"), up.encode("utf-16-be"))], 1, "../outside: Path contains '..'"),
    ]


class HostileFormatTest(OutsideTest):
    def check_row(self, archive, status, message):
        shutil.rmtree(self.target)
        os.mkdir(self.target)
        before = self.outside_state()
        rc, _, err = ostrel_checked("-xf", archive, cwd=self.target)
        err = err.decode(errors="replace")
        self.assertEqual(self.outside_state(), before, err)
        if status is None:
            self.assertIn(rc, (0, 1), err)
        else:
            self.assertEqual(rc, status, err)
        if message is not None:
            self.assertIn(message, err)
        self.assertEqual(stat.S_IMODE(os.stat(self.outside).st_mode), 0o755)
        return err


class HostileCpioTests(HostileFormatTest):
    def test_nothing_outside_changes(self):
        archive = self.path("hostile.cpio")
        for reason, members, status, message in cpio_cases(self.outside):
            with self.subTest(reason):
                with open(archive, "wb") as f:
                    f.write(newc(members))
                self.check_row(archive, status, message)


class HostileIsoTests(HostileFormatTest):
    def image(self, build, patches, name="hostile.iso", args=("-R",)):
        src = self.path("src")
        if os.path.exists(src):
            shutil.rmtree(src)
        os.mkdir(src)

        def write(rel, data):
            full = os.path.join(src, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)

        build(src, write)
        image = self.path(name)
        run(["genisoimage", "-quiet", *args, "-o", image, src], check=True)
        with open(image, "rb") as f:
            data = f.read()
        for old, new in patches:
            self.assertEqual(data.count(old), 1, old)
            data = data.replace(old, new)
        with open(image, "wb") as f:
            f.write(data)
        return image

    def test_nothing_outside_changes(self):
        require("genisoimage")
        for reason, build, args, patches, status, message in iso_cases(self.outside):
            with self.subTest(reason):
                self.check_row(self.image(build, patches, args=args), status, message)

    def test_relocated_directory_aimed_into_itself(self):
        """Two relocated directories, the second nested in the first; both placeholders are
        aimed at one of them in turn.  Aimed at the outer one, the inner placeholder lies in
        the very directory it names: that move is refused and the other placeholder places it.
        Either way the run ends, the file arrives inside the target and nothing outside changes."""
        require("genisoimage")
        outer = [f"d{i}" for i in range(1, 9)]

        def build(src, write):
            write("/".join(outer + ["A"] + [f"e{i}" for i in range(1, 9)] + ["B", "secret"]), b"deep")

        image = self.image(build, [])
        with open(image, "rb") as f:
            data = f.read()
        marks = [i for i in range(len(data)) if data.startswith(b"CL\x0c\x01", i)]
        self.assertEqual(len(marks), 2, "two directories should have been relocated")
        refused = 0
        for aimed in marks:
            with self.subTest(aimed=marks.index(aimed)):
                patched = bytearray(data)
                for m in marks:
                    patched[m + 4:m + 12] = data[aimed + 4:aimed + 12]
                looped = self.path("looped.iso")
                with open(looped, "wb") as f:
                    f.write(patched)
                err = self.check_row(looped, None, None)
                if "into itself" in err:
                    refused += 1
                    self.assertTrue(os.path.isdir(os.path.join(self.target, *outer)), err)
                found = [os.path.join(root, "secret") for root, _, files in os.walk(self.target) if "secret" in files]
                self.assertEqual(len(found), 1, err)
                with open(found[0], "rb") as f:
                    self.assertEqual(f.read(), b"deep")
        self.assertEqual(refused, 1)

if __name__ == "__main__":
    unittest.main()
