"""Shell archives end to end: a tree written by ostrel as plain shar and as shar dump is recreated
by sh in an empty directory, names that mean something to the shell included."""
import os
import stat
import unittest

from e2e_support import TempDirTest, ostrel_checked, require, run, snapshot

# Every name a shell could misread, each as a file holding text.
NAMES = (
    "plain.txt", "my file", "it's", 'say "hi"', "$(touch pwned)", "`touch pwned`", "a;touch pwned",
    "-n", "--help", "-rf", "line\nbreak", "back\\slash", "star*", "tab\there", "~tilde", "#hash",
    "semi;colon & amp", "SHAR_END",
)
# A body that holds the end marker as a line, NUL bytes and bytes of no encoding.
BINARY = b"\x00\x01SHAR_END\nSHAR_END\n\xff\xfe\x00end\n`\nbegin 644 x\n" + bytes(range(256))


class SharTest(TempDirTest):
    def build_tree(self, with_binary):
        top = self.path("tree")
        os.makedirs(os.path.join(top, "dir with space", "deeper"))
        os.makedirs(os.path.join(top, "-dash dir"))
        for i, name in enumerate(NAMES):
            where = ("dir with space", "-dash dir", "")[i % 3]
            with open(os.path.join(top, where, name), "wb") as f:
                f.write(b"text of " + name.encode() + b"\n")
        open(os.path.join(top, "empty"), "wb").close()
        open(os.path.join(top, "dir with space", "deeper", "it's empty"), "wb").close()
        with open(os.path.join(top, "dir with space", "deeper", "two lines"), "wb") as f:
            f.write(b"one\ntwo\n")
        os.symlink("dir with space/deeper", os.path.join(top, "link to dir"))
        os.symlink("-n", os.path.join(top, "-link"))
        os.symlink("no such target's", os.path.join(top, "dangling"))
        if with_binary:
            with open(os.path.join(top, "binary.bin"), "wb") as f:
                f.write(BINARY)
            os.chmod(os.path.join(top, "binary.bin"), 0o600)
            os.chmod(os.path.join(top, "-dash dir"), 0o700)
            os.chmod(os.path.join(top, "empty"), 0o640)
        return top

    def names_list(self, top):
        """Every path in the tree as a NUL-separated names file: the names go to the archive as
        they are, a leading "-" included (a walk from "." would give them all "./" first)."""
        names = []
        for root, dirs, files in os.walk(top):
            for n in sorted(dirs + files):
                names.append(os.path.relpath(os.path.join(root, n), top))
        with open(self.path("names"), "wb") as f:
            f.write(b"".join(n.encode() + b"\0" for n in names))
        return self.path("names")

    def recreate(self, fmt, with_binary):
        require("sh")
        if fmt == "shardump":
            require("uudecode")
        top = self.build_tree(with_binary)
        script = self.path(fmt + ".sh")
        rc, out, err = ostrel_checked("-cf", script, "--format", fmt, "-n", "--null", "-T",
                                      self.names_list(top), cwd=top)
        self.assertEqual(rc, 0, err)
        out_dir = self.path("out-" + fmt)
        os.mkdir(out_dir)
        rc, out, err = run(["sh", script], cwd=out_dir)
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.lexists(os.path.join(out_dir, "pwned")))
        return snapshot(top, times=False), snapshot(out_dir, times=False), script

    def test_plain_recreates_the_tree(self):
        want, got, _ = self.recreate("shar", with_binary=False)
        self.assertEqual(sorted(got), sorted(want))
        for rel, item in want.items():
            # Plain shar restores no modes: the shell's umask decides them.
            self.assertEqual(got[rel]["type"], item["type"], rel)
            self.assertEqual(got[rel].get("data"), item.get("data"), rel)
            self.assertEqual(got[rel].get("target"), item.get("target"), rel)

    def test_dump_recreates_contents_and_modes(self):
        want, got, _ = self.recreate("shardump", with_binary=True)
        self.assertEqual(got, want)

    def test_dump_never_changes_through_a_link(self):
        """chmod on a symbolic link would change its target: a file outside the tree here."""
        require("sh", "uudecode")
        victim = self.path("victim")
        with open(victim, "wb") as f:
            f.write(b"keep")
        os.chmod(victim, 0o600)
        top = self.path("tree")
        os.mkdir(top)
        os.symlink(victim, os.path.join(top, "to-victim"))
        script = self.path("links.sh")
        rc, out, err = ostrel_checked("-cf", script, "--format", "shardump", "-C", top, "to-victim")
        self.assertEqual(rc, 0, err)
        with open(script, "rb") as f:
            text = f.read()
        self.assertNotIn(b"chmod", text)
        os.mkdir(self.path("out"))
        run(["sh", script], cwd=self.path("out"), check=True)
        self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)
        self.assertEqual(os.readlink(self.path("out", "to-victim")), victim)


if __name__ == "__main__":
    unittest.main()
