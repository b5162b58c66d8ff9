"""ar archives end to end: libraries made by binutils ar (symbol table, long names) and BSD-style
archives built here list and extract with ostrel, and what ostrel writes in both ar dialects is
read by binutils ar to the same members."""
import os
import unittest

from e2e_support import TempDirTest, outside_listing, ostrel_checked, require, run

SHORT_C = b"int short_fn(void) { return 1; }\n"
LONG_C = b"int long_fn(void) { return 2; }\n"
LONG_NAME = "a_name_over_fifteen_bytes.o"


def ar_header(name, size, mode=b"100644"):
    def field(value, width):
        value = value if isinstance(value, bytes) else value.encode()
        return value.ljust(width, b" ")
    return (field(name, 16) + field(b"1700000000", 12) + field(b"0", 6) + field(b"0", 6) +
            field(mode, 8) + field(str(size), 10) + b"`\n")


def ar_member(name, data):
    return ar_header(name, len(data)) + data + (b"\n" if len(data) % 2 else b"")


def bsd_long_member(name, data):
    name = name.encode()
    body = name + data
    return ar_header("#1/%d" % len(name), len(body)) + body + (b"\n" if len(body) % 2 else b"")


class ArTest(TempDirTest):
    def write(self, rel, data):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        return full

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def make_library(self):
        """A library made by binutils with a symbol table and a string table."""
        require("cc", "ar")
        self.write("src/a.c", SHORT_C)
        self.write("src/b.c", LONG_C)
        self.write("src/odd.txt", b"abc")
        run(["cc", "-c", "a.c", "-o", "a.o"], cwd=self.path("src"), check=True)
        run(["cc", "-c", "b.c", "-o", LONG_NAME], cwd=self.path("src"), check=True)
        run(["ar", "rcs", "lib.a", "a.o", LONG_NAME, "odd.txt"], cwd=self.path("src"), check=True)
        return self.path("src", "lib.a")

    def test_binutils_library_lists_and_extracts(self):
        lib = self.make_library()
        rc, out, err = ostrel_checked("-tf", lib)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode().splitlines(), ["/", "//", "a.o", LONG_NAME, "odd.txt"])
        os.mkdir(self.path("x"))
        rc, out, err = ostrel_checked("-xvf", lib, cwd=self.path("x"))
        self.assertEqual(rc, 0, err)
        # The symbol and string tables describe the library; they are not files to make.
        self.assertEqual(sorted(os.listdir(self.path("x"))), sorted(["a.o", LONG_NAME, "odd.txt"]))
        for name in ("a.o", LONG_NAME, "odd.txt"):
            self.assertEqual(self.read("x", name), self.read("src", name), name)
        rc, out, err = ostrel_checked("-tvvf", lib)
        self.assertIn(b"Archive Format: ar (GNU/SVR4)", out)

    def test_bsd_archive_built_here(self):
        archive = (b"!<arch>\n" + ar_member("__.SYMDEF", b"\0" * 8) +
                   bsd_long_member("name with spaces.o", b"spaced") +
                   bsd_long_member(LONG_NAME, b"long member\n") + ar_member("short.o", b"odd"))
        self.write("bsd.a", archive)
        rc, out, err = ostrel_checked("-tf", self.path("bsd.a"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode().splitlines(),
                         ["__.SYMDEF", "name with spaces.o", LONG_NAME, "short.o"])
        os.mkdir(self.path("x"))
        rc, out, err = ostrel_checked("-xf", self.path("bsd.a"), cwd=self.path("x"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(os.listdir(self.path("x"))),
                         sorted(["name with spaces.o", LONG_NAME, "short.o"]))
        self.assertEqual(self.read("x", "name with spaces.o"), b"spaced")
        self.assertEqual(self.read("x", LONG_NAME), b"long member\n")
        self.assertEqual(self.read("x", "short.o"), b"odd")
        # binutils reads the same archive to the same members.
        require("ar")
        rc, out, err = run(["ar", "t", self.path("bsd.a")])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode().splitlines(), ["name with spaces.o", LONG_NAME, "short.o"])

    def test_written_archives_read_by_binutils(self):
        require("ar")
        files = {"odd.txt": b"abc", "even.txt": b"even", "empty": b"", "sub/nested.o": b"\0\1\2\n"}
        bsd_files = dict(files, **{LONG_NAME: b"long\n", "with space.o": b"sp"})
        for fmt, members in (("ar", bsd_files), ("argnu", files), ("arsvr4", files), ("arbsd", bsd_files)):
            with self.subTest(fmt=fmt):
                src = self.path(fmt, "src")
                for rel, data in members.items():
                    self.write(os.path.join(fmt, "src", rel), data)
                archive = self.path(fmt, "out.a")
                rc, out, err = ostrel_checked("-cf", archive, "--format", fmt, *sorted(members), cwd=src)
                self.assertEqual(rc, 0, err)
                stored = [os.path.basename(m) for m in sorted(members)]  # ar keeps base names
                rc, out, err = run(["ar", "t", archive])
                self.assertEqual(rc, 0, err)
                self.assertEqual(out.decode().splitlines(), stored)
                os.mkdir(self.path(fmt, "x"))
                run(["ar", "x", archive], cwd=self.path(fmt, "x"), check=True)
                for rel, data in members.items():
                    self.assertEqual(self.read(fmt, "x", os.path.basename(rel)), data, rel)
                # And ostrel reads back what it wrote.
                rc, out, err = ostrel_checked("-tf", archive)
                self.assertEqual(out.decode().splitlines(), stored)

    def test_refused_members_leave_a_sound_archive(self):
        """A directory and a long GNU name are refused; the members around them, the odd one
        before them included, stay readable."""
        require("ar")
        self.write("src/a_odd", b"abc")
        self.write("src/dir/inner", b"in")
        self.write("src/" + LONG_NAME, b"no table for me")
        self.write("src/z_last", b"last")
        archive = self.path("gnu.a")
        rc, out, err = ostrel_checked("-cf", archive, "--format", "argnu", "a_odd", "dir", LONG_NAME, "z_last",
                                      cwd=self.path("src"))
        self.assertNotEqual(rc, 0)
        self.assertIn(b"Regular file required for non-pseudo member", err)
        self.assertIn(b"Can't find string table", err)
        rc, out, err = run(["ar", "t", archive])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode().splitlines(), ["a_odd", "inner", "z_last"])
        os.mkdir(self.path("x"))
        run(["ar", "x", archive], cwd=self.path("x"), check=True)
        self.assertEqual(self.read("x", "z_last"), b"last")

    def test_damaged_archives(self):
        lib = self.make_library()
        with open(lib, "rb") as f:
            whole = f.read()
        good = b"!<arch>\n" + ar_member("first.o/", b"1234")
        rows = (
            ("member cut short", good + ar_header("cut.o/", 100) + b"little", b"Truncated ar archive"),
            ("library cut short", whole[:len(whole) - 500], b"Truncated ar archive"),
            ("BSD name longer than the member", good + ar_header("#1/50", 10) + b"n" * 10, b"Bad input file size"),
            ("string table offset past its end", good + ar_member("//", b"x.o/\n") + ar_member("/99", b"d"),
             b"Can't find long filename for entry"),
        )
        for why, data, message in rows:
            with self.subTest(why=why):
                self.write("damaged.a", data)
                out_dir = self.path("x-" + why.replace(" ", "_"))
                os.mkdir(out_dir)
                rc, out, err = ostrel_checked("-xf", self.path("damaged.a"), cwd=out_dir)
                self.assertEqual(rc, 1, why)
                self.assertIn(message, err, why)
                if data.startswith(good):
                    self.assertEqual(self.read(out_dir, "first.o"), b"1234", why)

    def test_names_cannot_escape(self):
        archive = (b"!<arch>\n" + ar_member("//", b"../../escaped.o/\n") + ar_member("/0", b"gnu") +
                   bsd_long_member("../bsd_escaped", b"bsd") + ar_member("inside.o/", b"in"))
        self.write("top/evil.a", archive)
        os.makedirs(self.path("top", "x", "deep"))
        before = outside_listing(self.path("top"))
        rc, out, err = ostrel_checked("-xf", self.path("top", "evil.a"), cwd=self.path("top", "x", "deep"))
        self.assertEqual(rc, 1)
        self.assertEqual(self.read("top", "x", "deep", "inside.o"), b"in")
        after = [p for p in outside_listing(self.path("top")) if not p.startswith("x/deep/")]
        self.assertEqual(after, [p for p in before if not p.startswith("x/deep/")])


if __name__ == "__main__":
    unittest.main()
