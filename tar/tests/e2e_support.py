"""Shared helpers for the end-to-end tests: run the built programs, build trees, compare trees."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

OSTREL = os.environ.get("OSTREL", "ostrel")
PUMET = os.environ.get("PUMET", os.path.join(os.path.dirname(OSTREL), "pumet"))


def have(tool):
    """A peer that is missing skips the test on a laptop; CI installs every peer."""
    return shutil.which(tool) is not None


def require(*tools):
    missing = [t for t in tools if not have(t)]
    if missing:
        raise unittest.SkipTest("missing peer: " + ", ".join(missing))


def run(args, cwd=None, input=None, check=False, env=None, preexec_fn=None):
    """Runs a command; returns (status, stdout bytes, stderr bytes)."""
    proc = subprocess.run(args, cwd=cwd, input=input, capture_output=True, env=env, timeout=600,
                          preexec_fn=preexec_fn)
    if check and proc.returncode != 0:
        raise AssertionError(f"{args} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
    return proc.returncode, proc.stdout, proc.stderr


def ostrel(*args, cwd=None, input=None, check=False):
    return run([OSTREL, *args], cwd=cwd, input=input, check=check)


SANITIZER_MARKS = (b"AddressSanitizer", b"LeakSanitizer", b"runtime error:")


def ostrel_checked(*args, cwd=None, input=None, env=None, preexec_fn=None):
    """Runs ostrel with extra environment variables; a sanitizer report fails the test whatever
    the exit status says."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    rc, out, err = run([OSTREL, *args], cwd=cwd, input=input, env=full_env, preexec_fn=preexec_fn)
    for mark in SANITIZER_MARKS:
        if mark in err:
            raise AssertionError("sanitizer report:\n" + err.decode(errors="replace"))
    return rc, out, err


def as_nobody():
    """preexec_fn that drops root to an ordinary user, for whom permissions still apply."""
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def read_question(test, sock):
    """Reads one interactive question, up to its " (y/N)? " end, from the socket standing in for
    the terminal; the program closing it first fails the test."""
    text = b""
    while not text.endswith(b" (y/N)? "):
        chunk = sock.recv(4096)
        test.assertTrue(chunk, text)
        text += chunk
    return text


def reap(proc):
    """Ends a child that a failed test left running, so that no process outlives its test."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()


class TempDirTest(unittest.TestCase):
    """Each test gets a scratch directory; everything it makes lives below it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestrum-e2e-")

    def tearDown(self):
        for root, dirs, _ in os.walk(self.tmp):
            for d in dirs:
                p = os.path.join(root, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


def snapshot(top, times=True):
    """What a tree holds, by relative path: type, mode, size, mtime, link target, data, link groups."""
    result = {}
    inodes = {}
    for root, dirs, files in os.walk(top):
        for name in sorted(dirs + files):
            full = os.path.join(root, name)
            rel = os.path.relpath(full, top)
            st = os.lstat(full)
            item = {"type": stat.S_IFMT(st.st_mode), "mode": stat.S_IMODE(st.st_mode)}
            if times and not stat.S_ISLNK(st.st_mode):
                item["mtime"] = int(st.st_mtime)
            if stat.S_ISLNK(st.st_mode):
                item["target"] = os.readlink(full)
            elif stat.S_ISREG(st.st_mode):
                item["size"] = st.st_size
                with open(full, "rb") as f:
                    item["data"] = f.read()
                if st.st_nlink > 1:
                    inodes.setdefault((st.st_dev, st.st_ino), []).append(rel)
            result[rel] = item
    for group in inodes.values():
        for rel in group:
            result[rel]["links"] = tuple(sorted(group))
    return result


def outside_listing(top):
    """Every path below top, to prove an extraction wrote nothing beside its target directory."""
    found = []
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(root, name), top))
    return sorted(found)
