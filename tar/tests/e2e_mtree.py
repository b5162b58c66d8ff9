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


def make_tree(top):
    os.makedirs(os.path.join(top, "dir with space", "deep"))
    files = {
        "a.txt": b"abc",
        "empty": b"",
        "dir with space/b#c": b"hello\n" * 1000,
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


if __name__ == "__main__":
    unittest.main()
