"""ostrel -x on archives built to reach outside the extraction directory, hang the run or
exhaust it: one table, each row an attack that some version let through.  After every row
nothing beside the target directory may have changed, and the exit status and message must
be the documented ones."""
import os
import shutil
import stat
import tarfile
import unittest

from e2e_list_extract import member, write_tar
from e2e_support import TempDirTest, ostrel_checked, snapshot

# Deeper than one system call accepts as a path.
DEEP = "/".join(["d" * 100] * 45)


def hostile_cases(outside):
    """(reason, members, options, status, message or None, root only)."""
    return [
        ("hard link with data to a FIFO made just before: opening it for writing waits forever",
         [member("f", tarfile.FIFOTYPE), member("h", tarfile.LNKTYPE, linkname="f", data=b"evil")],
         (), 1, "h: Can't create 'h'", False),
        ("hard link with data to a device node made just before: the data would go to the device",
         [member("c", tarfile.CHRTYPE, devmajor=1, devminor=3),
          member("h", tarfile.LNKTYPE, linkname="c", data=b"evil")],
         (), 1, "h: Can't create 'h'", True),
        ("hard link with data to a link pointing out: the data would be written through it",
         [member("s", tarfile.SYMTYPE, linkname=outside + "/secret"),
          member("h", tarfile.LNKTYPE, linkname="s", data=b"evil")],
         (), 1, "h: Can't create 'h'", False),
        ("link deeper than one path lookup reaches, then a file through it",
         [member(DEEP + "/s", tarfile.SYMTYPE, linkname=outside),
          member(DEEP + "/s/secret", data=b"evil")],
         (), 1, "Cannot extract through symlink " + DEEP + "/s", False),
        ("chain of links, the last one pointing out, then a file through the first",
         [member("b", tarfile.SYMTYPE, linkname="../outside"), member("a", tarfile.SYMTYPE, linkname="b"),
          member("a/secret", data=b"evil")],
         (), 1, "a/secret: Cannot extract through symlink a", False),
        ("hard-link target reached through a chain of links to the parent",
         [member("s", tarfile.SYMTYPE, linkname=".."), member("t", tarfile.SYMTYPE, linkname="s"),
          member("h", tarfile.LNKTYPE, linkname="t/outside/secret", data=b"evil")],
         (), 1, "h: Cannot extract through symlink t", False),
        ("directory with a mode, replaced by a link out: the mode at close must not follow it",
         [member("d/", tarfile.DIRTYPE, mode=0o777), member("d", tarfile.SYMTYPE, linkname=outside),
          member("d/secret", data=b"evil")],
         ("-p",), 1, "d/secret: Cannot extract through symlink d", False),
        ("stripping the first element leaves a climbing name and hard-link target",
         [member("x/../secret", data=b"evil"),
          member("x/h", tarfile.LNKTYPE, linkname="x/../../outside/secret", data=b"evil")],
         ("--strip-components", "1"), 1, "../secret: Path contains '..'", False),
        ("substitution that makes names climb or absolute",
         [member("up", data=b"evil"), member("abs", data=b"moved inside")],
         ("-s", ",^up$,../outside/secret,", "-s", ",^abs$," + outside + "/secret,"),
         1, "../outside/secret: Path contains '..'", False),
        ("pax path with a NUL hiding a climbing tail",
         [member("x", data=b"evil", pax_headers={"path": "a\x00/../../outside/secret"})],
         (), 0, None, False),
    ]


class OutsideTest(TempDirTest):
    """A target directory and beside it an outside tree that no extraction may change."""

    def setUp(self):
        super().setUp()
        self.parent = self.path("parent")
        self.target = os.path.join(self.parent, "target")
        self.outside = os.path.join(self.parent, "outside")
        os.makedirs(self.target)
        os.mkdir(self.outside, 0o755)
        with open(os.path.join(self.outside, "secret"), "wb") as f:
            f.write(b"secret")
        for p in (os.path.join(self.outside, "secret"), self.outside):
            os.utime(p, (981173106, 981173106))

    def outside_state(self):
        """The outside tree, and every object beside the target and one level above it."""
        state = {"outside": snapshot(self.outside)}
        for top in (self.tmp, self.parent):
            for name in sorted(os.listdir(top)):
                st = os.lstat(os.path.join(top, name))
                state[os.path.join(top, name)] = (st.st_mode, st.st_nlink, st.st_size, st.st_mtime_ns)
        state.pop(self.target)  # its own times change with what lands inside
        return state


class HostileArchiveTests(OutsideTest):
    def test_nothing_outside_changes(self):
        archive = self.path("hostile.tar")
        for reason, members, options, status, message, root_only in hostile_cases(self.outside):
            if root_only and os.geteuid() != 0:
                continue
            with self.subTest(reason):
                shutil.rmtree(self.target)
                os.mkdir(self.target)
                write_tar(archive, members, fmt=tarfile.PAX_FORMAT)
                before = self.outside_state()
                rc, _, err = ostrel_checked("-xf", archive, *options, cwd=self.target)
                err = err.decode(errors="replace")
                self.assertEqual(self.outside_state(), before, err)
                self.assertEqual(rc, status, err)
                if message is not None:
                    self.assertIn(message, err)
                self.assertEqual(stat.S_IMODE(os.stat(self.outside).st_mode), 0o755)


if __name__ == "__main__":
    unittest.main()
