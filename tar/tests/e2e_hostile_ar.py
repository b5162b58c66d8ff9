"""ostrel -x on ar archives whose member names are built to reach outside the extraction
directory: one table, each row an attack through one of the ways an ar member is named (the
header's own name, a "/N" offset into the string table, a "#1/N" name stored with the data).
After every row nothing beside the target directory may have changed."""
import os
import shutil
import stat
import unittest

from e2e_ar import ar_member, bsd_long_member
from e2e_hostile import HostileArchiveTests
from e2e_support import ostrel_checked


def gnu_archive(names_and_data):
    """A GNU/SVR4 archive: every name goes through the string table as "/N"."""
    table = b""
    members = b""
    for name, data in names_and_data:
        members += ar_member("/%d" % len(table), data)
        table += name.encode() + b"/\n"
    return b"!<arch>\n" + ar_member("//", table) + members


def bsd_archive(names_and_data):
    return b"!<arch>\n" + b"".join(bsd_long_member(n, d) for n, d in names_and_data)


def hostile_ar_cases(outside):
    """(reason, archive bytes, status, message or None, where the data lands inside or None)."""
    climb = "../outside/secret"
    return [
        ("short name climbing out", b"!<arch>\n" + ar_member("../secret/", b"evil"),
         1, "../secret: Path contains '..'", None),
        ("string-table name that is the parent itself", gnu_archive([("..", b"evil")]),
         1, "..: Path contains '..'", None),
        ("BSD name climbing out", bsd_archive([(climb, b"evil")]),
         1, climb + ": Path contains '..'", None),
        ("offset into the middle of a name, where the parent begins",
         b"!<arch>\n" + ar_member("//", b"a../\n") + ar_member("/1", b"evil"),
         1, "..: Path contains '..'", None),
        # A "/" may only end a name there: a table with a climbing or absolute name is refused
        # whole, and its members keep their "/N" names, which land inside.
        ("string table holding a climbing name", gnu_archive([(climb, b"inside")]),
         1, "Invalid string table", "0"),
        ("string table holding an absolute name", gnu_archive([(outside + "/secret", b"inside")]),
         1, "Invalid string table", "0"),
        ("absolute BSD name", bsd_archive([(outside + "/secret", b"moved inside")]),
         0, None, outside.lstrip("/") + "/secret"),
        ("short name that is the parent itself", b"!<arch>\n" + ar_member("..", b"evil"),
         1, "..: Path contains '..'", None),
        ("absolute short name: lands inside", b"!<arch>\n" + ar_member("/tmp/secret/", b"x"),
         0, None, "tmp/secret"),
        ("short name with slashes: an ordinary subdirectory inside", b"!<arch>\n" + ar_member("a/b/", b"inside"),
         0, None, "a/b"),
        ("BSD name whose NUL hides a climbing tail", bsd_archive([("x\0/../../outside/secret", b"inside")]),
         0, None, "x"),
        ("offset past the string table", b"!<arch>\n" + ar_member("//", b"a/\n") + ar_member("/99", b"x"),
         1, "Can't find long filename for entry", None),
    ]


class HostileArTests(HostileArchiveTests):
    def test_nothing_outside_changes(self):
        archive = self.path("hostile.a")
        for reason, data, status, message, lands in hostile_ar_cases(self.outside):
            with self.subTest(reason):
                shutil.rmtree(self.target)
                os.mkdir(self.target)
                with open(archive, "wb") as f:
                    f.write(data)
                before = self.outside_state()
                rc, _, err = ostrel_checked("-xf", archive, cwd=self.target)
                err = err.decode(errors="replace")
                self.assertEqual(self.outside_state(), before, err)
                self.assertEqual(rc, status, err)
                if message is not None:
                    self.assertIn(message, err)
                if lands is not None:
                    self.assertTrue(os.path.lexists(os.path.join(self.target, lands)), err)
                self.assertEqual(stat.S_IMODE(os.stat(self.outside).st_mode), 0o755)


# The tar table is run by its own module.
del HostileArchiveTests

if __name__ == "__main__":
    unittest.main()
