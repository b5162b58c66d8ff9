"""Shared helpers for the end-to-end tests of both programs: run the built programs, find the
independent peers, build trees and compare them.  Each program's tests run from their own
folder and reach this module through PYTHONPATH."""
import os
import pty
import select
import shutil
import stat
import termios
import subprocess
import tempfile
import time
import unittest

OSTREL = os.environ.get("OSTREL", "ostrel")
PUMET = os.environ.get("PUMET", os.path.join(os.path.dirname(OSTREL), "pumet"))


def in_ci():
    """A CI run (CI=true) installs every peer, so there a missing one is a fault of the run."""
    return os.environ.get("CI", "").lower() == "true"


def have(tool):
    """Whether a peer is on PATH.  Only answers: a test that needs a peer calls require()."""
    return shutil.which(tool) is not None


def require(*tools):
    """The one place that finds peers: returns their full paths.  A missing peer skips the test
    (or the subtest) on a laptop and fails it in CI."""
    paths = [shutil.which(t) for t in tools]
    missing = [t for t, p in zip(tools, paths) if p is None]
    if missing:
        message = "missing peer: " + ", ".join(missing)
        if in_ci():
            raise AssertionError(message + " (CI installs every peer)")
        raise unittest.SkipTest(message)
    return paths


def run(args, cwd=None, input=None, check=False, env=None, preexec_fn=None):
    """Runs a command; returns (status, stdout bytes, stderr bytes).  A program named without a
    path is a peer and goes through require(), so that no test can lean on a missing one."""
    if os.sep not in args[0]:
        require(args[0])
    proc = subprocess.run(args, cwd=cwd, input=input, capture_output=True, env=env, timeout=600,
                          preexec_fn=preexec_fn)
    if check and proc.returncode != 0:
        raise AssertionError(f"{args} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
    return proc.returncode, proc.stdout, proc.stderr


def ostrel(*args, cwd=None, input=None, check=False):
    return run([OSTREL, *args], cwd=cwd, input=input, check=check)


def pumet(*args, cwd=None, input=None, check=False):
    return run([PUMET, *args], cwd=cwd, input=input, check=check)


SANITIZER_MARKS = (b"AddressSanitizer", b"LeakSanitizer", b"runtime error:")


def check_sanitizers(err):
    """A sanitizer report fails the test whatever the exit status says."""
    for mark in SANITIZER_MARKS:
        if mark in err:
            raise AssertionError("sanitizer report:\n" + err.decode(errors="replace"))


def program_checked(program, *args, cwd=None, input=None, env=None, preexec_fn=None):
    """Runs one of the built programs with extra environment variables, checking its standard
    error for sanitizer reports; returns (status, stdout bytes, stderr bytes)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    rc, out, err = run([program, *args], cwd=cwd, input=input, env=full_env, preexec_fn=preexec_fn)
    check_sanitizers(err)
    return rc, out, err


def ostrel_checked(*args, cwd=None, input=None, env=None, preexec_fn=None):
    return program_checked(OSTREL, *args, cwd=cwd, input=input, env=env, preexec_fn=preexec_fn)


def pumet_checked(*args, cwd=None, input=None, env=None, preexec_fn=None):
    return program_checked(PUMET, *args, cwd=cwd, input=input, env=env, preexec_fn=preexec_fn)


def as_nobody():
    """preexec_fn that drops root to an ordinary user, for whom permissions still apply."""
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def read_question(test, sock, end=b" (y/N)? "):
    """Reads one interactive question, up to its end (ostrel's yes/no ending by default), from
    the socket standing in for the terminal; the program closing it first fails the test."""
    text = b""
    while not text.endswith(end):
        chunk = sock.recv(4096)
        test.assertTrue(chunk, text)
        text += chunk
    return text


def reap(proc):
    """Ends a child that a failed test left running, so that no process outlives its test."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def answer_on_terminal(test, args, answers, question_end, cwd=None, input=b"", timeout=60):
    """Runs a program in a session of its own whose controlling terminal is a fresh
    pseudo-terminal, for questions asked on "/dev/tty" while standard input and output carry
    data.  Each question, read up to question_end (bytes), gets the next of answers (bytes,
    line end included), an empty line once they run out.  Returns (status, stdout bytes, stderr bytes, questions); the echo of
    the answers is turned off, so the questions hold only what the program wrote."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    slave_name = os.ttyname(slave)

    def own_terminal():
        os.setsid()
        fd = os.open(slave_name, os.O_RDWR)  # the first terminal a session leader opens is its own
        os.close(fd)

    # Files rather than pipes: the program may ask before it has read all its input.
    in_file, out_file, err_file = (tempfile.TemporaryFile() for _ in range(3))
    in_file.write(input)
    in_file.seek(0)
    proc = subprocess.Popen(args, cwd=cwd, stdin=in_file, stdout=out_file, stderr=err_file,
                            preexec_fn=own_terminal)
    test.addCleanup(reap, proc)
    questions = []
    try:
        deadline = time.monotonic() + timeout
        pending = b""
        remaining = list(answers)
        while proc.poll() is None or select.select([master], [], [], 0)[0]:
            test.assertLess(time.monotonic(), deadline, "no end after questions %r" % questions)
            ready, _, _ = select.select([master], [], [], 0.1)
            if not ready:
                continue
            pending += os.read(master, 4096)
            while question_end in pending:
                question, pending = pending.split(question_end, 1)
                questions.append(question + question_end)
                os.write(master, remaining.pop(0) if remaining else b"\n")
        proc.wait(timeout=max(1, deadline - time.monotonic()))
        out_file.seek(0)
        err_file.seek(0)
        out, err = out_file.read(), err_file.read()
    finally:
        # Held open here until the end, so that the terminal never hangs up between questions.
        os.close(slave)
        os.close(master)
        in_file.close()
        out_file.close()
        err_file.close()
    check_sanitizers(err)
    return proc.returncode, out, err, questions


def write_file(path, data=b"", mode=None, when=None):
    """Writes a file, making its directories; the mode and the time are set when given."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if when is not None:
        os.utime(path, (when, when))


def text(n, seed=1):
    """Compressible but not trivial bytes."""
    words = [b"archive ", b"entry ", b"block ", b"header ", b"\n"]
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out += words[(x >> 16) % len(words)]
    return bytes(out[:n])


class TempDirTest(unittest.TestCase):
    """Each test gets a scratch directory under $TMPDIR; everything it makes lives below it, and
    it goes when the test ends, however the test ends (a skip or failure in setUp included)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestrum-e2e-")
        self.addCleanup(remove_tree, self.tmp)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


def remove_tree(top):
    """Removes a scratch tree, also below directories a test left without write or search
    permission."""
    for root, dirs, _ in os.walk(top):
        for d in dirs:
            p = os.path.join(root, d)
            if not os.path.islink(p):
                os.chmod(p, 0o755)
    shutil.rmtree(top, ignore_errors=True)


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
