"""mtree descriptions end to end: what `ostrel --format mtree` writes for a tree is accepted by an
independent mtree checking that tree, with digests equal to those the usual tools compute; and
descriptions made by that mtree are read back by ostrel with the right types, modes, sizes and
link targets."""
import hashlib
import os
import re
import unittest

from e2e_support import TempDirTest, ostrel_checked, require, run

WHEN = 1577836800

# Keyword option, the keyword written, and how an independent tool computes the digest.
DIGESTS = (
    ("md5", "md5digest", ["md5sum"]),
    ("sha1", "sha1digest", ["sha1sum"]),
    ("sha256", "sha256digest", ["sha256sum"]),
    ("sha384", "sha384digest", ["sha384sum"]),
    ("sha512", "sha512digest", ["sha512sum"]),
    ("rmd160", "rmd160digest", ["openssl", "dgst", "-rmd160", "-r"]),
)


def make_tree(top, odd_name="b#c"):
    os.makedirs(os.path.join(top, "dir with space", "deep"))
    files = {
        "a.txt": b"abc",
        "empty": b"",
        "dir with space/" + odd_name: b"hello\n" * 1000,
        "dir with space/deep/big": bytes(range(256)) * 4096,
    }
    for rel, data in files.items():
        with open(os.path.join(top, rel), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(top, "a.txt"), 0o600)
    os.symlink("a.txt", os.path.join(top, "link"))
    os.link(os.path.join(top, "a.txt"), os.path.join(top, "hard"))
    os.mkfifo(os.path.join(top, "fifo"))
    for root, dirs, names in os.walk(top):
        for n in dirs + names:
            os.utime(os.path.join(root, n), (WHEN, WHEN), follow_symlinks=False)
    return files


def parse_spec(text):
    """Entry lines of a full-path description: name -> keyword dict, /set defaults applied."""
    entries, defaults = {}, {}
    text = re.sub(r"\\\n\s*", " ", text)
    for line in text.splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "/set":
            defaults.update(w.split("=", 1) for w in words[1:])
            continue
        if words[0] == "/unset":
            for w in words[1:]:
                defaults.pop(w, None)
            continue
        name = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), words[0])
        kw = dict(defaults)
        kw.update(w.split("=", 1) for w in words[1:] if "=" in w)
        entries[os.path.normpath(name)] = kw
    return entries


class WrittenDescription(TempDirTest):
    def setUp(self):
        super().setUp()
        self.mtree, = require("mtree")
        self.tree = self.path("tree")
        self.files = make_tree(self.tree)

    def write_spec(self, options):
        spec = self.path("spec")
        args = ["--format", "mtree"] + (["--options", options] if options else [])
        rc, _, err = ostrel_checked(*args, "-cf", spec, "-C", self.tree, ".")
        self.assertEqual(rc, 0, err)
        with open(spec, encoding="ascii") as f:
            return spec, f.read()

    def test_peer_accepts_the_description(self):
        for options in ("", "mtree:use-set", "mtree:indent,mtree:use-set,mtree:sha256",
                        "mtree:all", "mtree:cksum,mtree:md5,mtree:sha1"):
            with self.subTest(options=options):
                spec, _ = self.write_spec(options)
                rc, out, err = run([self.mtree, "-f", spec, "-p", self.tree])
                self.assertEqual(rc, 0, out + err)
                self.assertEqual(out.strip(), b"", out)

    def test_peer_finds_a_changed_tree(self):
        spec, _ = self.write_spec("mtree:sha256")
        with open(os.path.join(self.tree, "empty"), "wb") as f:
            f.write(b"x")
        os.utime(os.path.join(self.tree, "empty"), (WHEN, WHEN))
        rc, out, _ = run([self.mtree, "-f", spec, "-p", self.tree])
        self.assertNotEqual(rc, 0)
        self.assertIn(b"empty", out)

    def test_digests_match_the_usual_tools(self):
        _, text = self.write_spec(",".join("mtree:" + d[0] for d in DIGESTS) + ",mtree:cksum")
        entries = parse_spec(text)
        for rel, data in self.files.items():
            kw = entries[os.path.normpath("./" + rel)]
            for _, keyword, tool in DIGESTS:
                with self.subTest(file=rel, digest=keyword):
                    paths = require(tool[0])
                    _, out, _ = run([paths[0], *tool[1:]], input=data, check=True)
                    self.assertEqual(kw[keyword], out.split()[0].decode())
            _, out, _ = run(["cksum"], input=data, check=True)
            self.assertEqual(kw["cksum"], out.split()[0].decode())
            self.assertEqual(kw["size"], str(len(data)))
        self.assertEqual(entries["link"]["link"], "a.txt")
        self.assertEqual(entries["fifo"]["type"], "fifo")


class PeerDescription(TempDirTest):
    """Descriptions made by the peer, listed and copied by ostrel, which reads the data from the
    files the description names, relative to the current directory."""

    def setUp(self):
        super().setUp()
        self.mtree, = require("mtree")
        self.tree = self.path("tree")
        # The peer writes '#' as "\\#", and a line holding a '#' does not continue onto the next.
        self.files = make_tree(self.tree, odd_name="b+c")

    def peer_spec(self, *flags, signature=False):
        rc, out, err = run([self.mtree, "-c", *flags, "-p", self.tree])
        self.assertEqual(rc, 0, err)
        spec = self.path("peer.spec")
        # The peer starts with comments of its own and no signature: its text is recognised as
        # it is, and a signature put in front must change nothing.
        with open(spec, "wb") as f:
            f.write((b"#mtree\n" if signature else b"") + out)
        return spec

    def test_listing_has_types_modes_sizes_and_targets(self):
        want = {  # name -> (mode text, size)
            ".": ("drwxr-xr-x", 0), "a.txt": ("-rw-------", 3), "empty": ("-rw-r--r--", 0),
            "fifo": ("prw-r--r--", 0), "link -> a.txt": ("lrwxrwxrwx", 0),
            "hard link to a.txt": ("-rw-------", 3),
            "dir with space": ("drwxr-xr-x", 0), "dir with space/b+c": ("-rw-r--r--", 6000),
            "dir with space/deep": ("drwxr-xr-x", 0),
            "dir with space/deep/big": ("-rw-r--r--", 256 * 4096),
        }
        for flags, signature in (((), False), (("-K", "sha256digest"), False),
                                 (("-k", "type,mode,size,link"), False), ((), True)):
            with self.subTest(flags=flags, signature=signature):
                spec = self.peer_spec(*flags, signature=signature)
                rc, out, err = ostrel_checked("-tvf", spec, cwd=self.tree)
                self.assertEqual(rc, 0, err)
                got = {}
                for line in out.decode().splitlines():
                    fields = line.split(None, 8)
                    got[fields[8]] = (fields[0], int(fields[4]))
                if got.get("hard link to a.txt") is None:  # whichever name the peer lists first
                    want_now = dict(want)
                    want_now["a.txt link to hard"] = want_now.pop("hard link to a.txt")
                    want_now["hard"] = want_now.pop("a.txt")
                else:
                    want_now = want
                self.assertEqual(got, want_now)

    def test_copy_holds_the_named_files(self):
        spec = self.peer_spec("-K", "sha256digest")
        out_dir = self.path("out")
        os.mkdir(out_dir)
        rc, _, err = ostrel_checked("-cf", self.path("copy.tar"), "@" + spec, cwd=self.tree)
        self.assertEqual(rc, 0, err)
        rc, _, err = ostrel_checked("-xf", self.path("copy.tar"), "-C", out_dir)
        self.assertEqual(rc, 0, err)
        for rel, data in self.files.items():
            with open(os.path.join(out_dir, rel), "rb") as f:
                self.assertEqual(f.read(), data, rel)
        self.assertEqual(os.readlink(os.path.join(out_dir, "link")), "a.txt")
        self.assertEqual(os.stat(os.path.join(out_dir, "a.txt")).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.join(out_dir, "a.txt")).st_ino,
                         os.stat(os.path.join(out_dir, "hard")).st_ino)

    def test_our_description_reads_back(self):
        spec = self.path("ours.spec")
        rc, _, err = ostrel_checked("--format", "mtree", "--options", "mtree:use-set,mtree:indent",
                                    "-cf", spec, "-C", self.tree, ".")
        self.assertEqual(rc, 0, err)
        rc, out, err = ostrel_checked("-tf", spec, cwd=self.tree)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(out.decode().split("\n")[:-1]),
                         sorted([".", "./a.txt", "./empty", "./fifo", "./link", "./hard",
                                 "./dir with space", "./dir with space/b+c",
                                 "./dir with space/deep", "./dir with space/deep/big"]))


if __name__ == "__main__":
    unittest.main()
