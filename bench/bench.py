#!/usr/bin/env python3
"""Speed and peak-memory ratios of kestrum's programs against independent peers on the same data.

Run by hand through bench/run.sh (which builds the programs first).  Every row times "ours" and
"peer" on identical input, several times, keeps the best time of each and prints ours/peer next
to the row's target.  Memory rows compare our peak RSS on a larger input with the same command
on a smaller one: flat means the program streams.  The generated data lives in one temporary
directory that is removed at the end, also on Ctrl-C.

A row whose command fails says FAILED (exit N) and the run goes on; a row whose output is wrong
(entry count, byte count) says WRONG, because a fast wrong answer is not a result.
"""

import argparse
import json
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

MiB = 1 << 20
META_FILE = "meta.json"   # what a kept data directory holds, for --reuse


# ---------------------------------------------------------------------------------------------
# Sizes.  Full runs aim at a few minutes on two cores; --quick at about one minute.

@dataclass
class Sizes:
    big_file: int        # each of the 4 large files / tar members
    tree_files: int      # source-like tree
    tiny_files: int      # tree of tiny files
    corpus: int          # distinct text the trees are cut from
    comp_tar: int        # text tar for the compressor rows (xz -6 is about 1 MB/s here)
    dec_tar: int         # text tar for the decompressor rows
    min_runs: int
    max_runs: int
    budget: float        # seconds per row after which no further repetition starts


FULL = Sizes(big_file=256 * MiB, tree_files=30000, tiny_files=100000, corpus=32 * MiB,
             comp_tar=8 * MiB, dec_tar=64 * MiB, min_runs=3, max_runs=5, budget=10.0)
QUICK = Sizes(big_file=32 * MiB, tree_files=5000, tiny_files=20000, corpus=4 * MiB,
              comp_tar=2 * MiB, dec_tar=12 * MiB, min_runs=2, max_runs=3, budget=2.0)


def usable_cores():
    """The processors this run may use: under taskset fewer than the machine has."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def say(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Data.  Text is made of lines drawn from a pool with a skewed frequency, as in real code: a few
# lines ("}", "return 0;") are everywhere, most are rare.  Deterministic, so runs compare.

KEYWORDS = ("if else for while return int char const static void struct unsigned size_t auto "
            "std string_view span nullptr true false case switch break continue namespace "
            "template typename class public private include define ifdef endif").split()
SYLLABLES = ("ar ch iv e ent ry re ad wr it fo rm at da ta bu ff er len gth st us ok fa il na me "
             "pa th li nk hd r blk off").split()


def make_corpus(nbytes, seed=1):
    rng = random.Random(seed)
    words = set()
    while len(words) < 4000:
        w = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4)))
        if rng.random() < 0.3:
            w += "_" + "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 2)))
        words.add(w)
    vocab = KEYWORDS + sorted(words) + list("();{}[]=+-*&<>,.!") + ["->", "==", "!=", "0", "1"]
    rng.shuffle(vocab)
    vocab_cum = []
    total = 0.0
    for i in range(len(vocab)):
        total += 1.0 / (i + 1) ** 0.9
        vocab_cum.append(total)
    lines = []
    for _ in range(200000):
        depth = min(int(rng.expovariate(0.8)), 5)
        body = " ".join(rng.choices(vocab, cum_weights=vocab_cum, k=rng.randint(1, 12)))
        lines.append("    " * depth + body + rng.choice((";", ";", "", " {", ")", ",")) + "\n")
    line_cum = []
    total = 0.0
    for i in range(len(lines)):
        total += 1.0 / (i + 1) ** 0.6
        line_cum.append(total)
    out, size = [], 0
    while size < nbytes:
        chunk = "".join(rng.choices(lines, cum_weights=line_cum, k=1 << 14))
        out.append(chunk)
        size += len(chunk)
    return "".join(out).encode()[:nbytes]


@dataclass
class Meta:
    """What a correct reader must find in an archive: all members, and their data bytes."""
    entries: int
    data_bytes: int


def write_tree(root, nfiles, size_of, corpus, rng, per_dir=20):
    """Nested directories root/aN/bN/cN with per_dir files each; returns the archive's Meta
    (directories count as members, root included)."""
    dirs, data = 1, 0
    os.mkdir(root)
    made = set()
    exts = ("c", "h", "cpp", "txt", "md", "py")
    for i in range(nfiles):
        leaf = i // per_dir
        parts = (f"a{leaf // 100}", f"b{(leaf // 10) % 10}", f"c{leaf % 10}")
        path = root
        for p in parts:
            path = os.path.join(path, p)
            if path not in made:
                os.mkdir(path)
                made.add(path)
                dirs += 1
        size = size_of(rng)
        start = rng.randrange(0, max(1, len(corpus) - size))
        with open(os.path.join(path, f"n{i}.{exts[i % len(exts)]}"), "wb") as f:
            f.write(corpus[start:start + size])
        data += size
    return Meta(entries=dirs + nfiles, data_bytes=data)


def log_uniform(lo, hi):
    a, b = math.log(lo), math.log(hi)
    return lambda rng: int(math.exp(rng.uniform(a, b)))


def write_tar(path, members):
    """A plain ustar archive from (name, size, chunks) triples without the files existing, so
    the large archives cost no second copy on disk."""
    with open(path, "wb") as out:
        for name, size, chunks in members:
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = size, 0o644, 1700000000
            out.write(info.tobuf(format=tarfile.USTAR_FORMAT))
            written = 0
            for chunk in chunks:
                out.write(chunk)
                written += len(chunk)
            assert written == size
            out.write(b"\0" * (-size % 512))
        out.write(b"\0" * 1024)
        out.write(b"\0" * (-out.tell() % 10240))


def repeated(block, size):
    while size > 0:
        piece = block[:size]
        size -= len(piece)
        yield piece


def write_big_file(path, size, seed):
    block = random.Random(seed).randbytes(4 * MiB)
    with open(path, "wb") as f:
        for piece in repeated(block, size):
            f.write(piece)


# ---------------------------------------------------------------------------------------------
# Running and measuring.

@dataclass
class Cmd:
    argv: object                      # list, or a str run by bash with pipefail
    cwd: Optional[str] = None
    stdin: Optional[str] = None
    stdout: Optional[str] = None      # a file to keep; None sends output to /dev/null
    pre: Optional[Callable[[], None]] = None    # untimed, before each run
    post: Optional[Callable[[], None]] = None   # untimed, after each run (and after check)
    check: Optional[Callable[["Run"], Optional[str]]] = None   # after the first run only
    needs: tuple = ()                 # programs that must exist: a missing one skips the row


@dataclass
class Run:
    seconds: float
    rss_kib: int
    code: int
    stderr: str
    cmd: Cmd = None

    def out_text(self):
        with open(self.cmd.stdout, "rb") as f:
            return f.read().decode(errors="replace")


TIME = "/usr/bin/time"
RUN_TIMEOUT = 600   # seconds; far beyond any row's normal run


class RunTimeout(Exception):
    pass


def run_once(cmd, errfile):
    if cmd.pre:
        cmd.pre()   # may set argv (a fresh target directory)
    argv = cmd.argv
    if isinstance(argv, str):
        argv = ["bash", "-c", "set -o pipefail; " + argv]
    # Peak RSS comes from GNU time, not from our own wait4: a child of this (large) Python
    # process starts its high-water mark at the parent's size, so every program would seem to
    # need tens of MiB.  time is small, and for a pipeline it reports the largest stage.
    rssfile = errfile + ".rss"
    if os.access(TIME, os.X_OK):
        argv = [TIME, "-f", "%M", "-o", rssfile] + list(argv)
    fin = open(cmd.stdin, "rb") if cmd.stdin else subprocess.DEVNULL
    fout = open(cmd.stdout, "wb") if cmd.stdout else subprocess.DEVNULL
    with open(errfile, "wb") as ferr:
        try:
            start = time.perf_counter()
            # Its own process group, so that a hung run is killed with everything it started.
            proc = subprocess.Popen(argv, cwd=cmd.cwd, stdin=fin, stdout=fout, stderr=ferr,
                                    start_new_session=True)
            # A blocking wait: Popen.wait(timeout) polls with sleeps of up to 50 ms, which
            # would round every time measured.  A timer kills a hung run instead.
            killed = threading.Event()

            def kill():
                killed.set()
                os.killpg(proc.pid, signal.SIGKILL)
            timer = threading.Timer(RUN_TIMEOUT, kill)
            timer.start()
            try:
                code = proc.wait()
            except BaseException:   # Ctrl-C reaches us only: the run is in its own session
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                raise
            finally:
                timer.cancel()
            seconds = time.perf_counter() - start
            if killed.is_set():
                raise RunTimeout(f"timeout after {RUN_TIMEOUT}s")
        finally:
            for f in (fin, fout):
                if f is not subprocess.DEVNULL:
                    f.close()
    with open(errfile, "rb") as f:
        err = f.read().decode(errors="replace")
    rss = 0
    if os.path.exists(rssfile):
        with open(rssfile) as f:
            last = f.read().strip().splitlines()
        os.unlink(rssfile)
        if last and last[-1].strip().isdigit():
            rss = int(last[-1])
    return Run(seconds, rss, code, err, cmd)


@dataclass
class Row:
    name: str
    ours: Cmd
    peer: Cmd
    target: Optional[float]           # None: informational
    kind: str = "time"                # "time" or "mem"
    note: Optional[Callable[[], str]] = None
    result: dict = field(default_factory=dict)


def missing_programs(cmd, unbuilt):
    missing = []
    for prog in cmd.needs:
        if prog in unbuilt:
            missing.append(f"{os.path.basename(prog)} not built")
        elif shutil.which(prog) is None:
            missing.append(f"{prog} missing")
    return missing


def measure(row, sizes, work, unbuilt):
    """Alternates ours and peer so that drift in machine load hits both alike."""
    res = row.result
    if row.kind == "allocs":
        return measure_allocs(row, work, unbuilt)
    for side in ("ours", "peer"):
        miss = missing_programs(getattr(row, side), unbuilt)
        if miss:
            res["verdict"] = ("FAILED (" if side == "ours" else "SKIPPED (") + ", ".join(miss) + ")"
            return
    best = {"ours": None, "peer": None}
    elapsed, runs = 0.0, 0
    if row.kind == "mem" and not os.access(TIME, os.X_OK):
        res["verdict"] = f"SKIPPED (no {TIME})"
        return
    max_runs = sizes.max_runs if row.kind == "time" else 2
    while runs < max_runs:
        for side in ("ours", "peer"):
            cmd = getattr(row, side)
            try:
                try:
                    r = run_once(cmd, os.path.join(work, "stderr.txt"))
                except RunTimeout as e:
                    res["verdict"] = ("FAILED" if side == "ours" else "PEER FAILED") + f" ({e})"
                    return
                if r.code != 0:
                    label = "FAILED" if side == "ours" else "PEER FAILED"
                    res["verdict"] = f"{label} (exit {r.code})"
                    res["detail"] = first_lines(r.stderr)
                    return
                if runs == 0 and cmd.check:
                    problem = cmd.check(r)
                    if problem:
                        res["verdict"] = "WRONG" if side == "ours" else "PEER WRONG"
                        res["detail"] = problem
                        return
            finally:
                if cmd.post:
                    cmd.post()
            elapsed += r.seconds
            b = best[side]
            key = (lambda x: x.seconds) if row.kind == "time" else (lambda x: x.rss_kib)
            if b is None or key(r) < key(b):
                best[side] = r
        runs += 1
        if row.kind == "mem":
            continue
        per_pair = elapsed / runs
        if runs >= sizes.min_runs and elapsed >= sizes.budget:
            break
        if runs >= 2 and per_pair >= sizes.budget:       # slow rows: two pairs are enough
            break
        if per_pair >= 3 * sizes.budget:                 # very slow rows: one pair
            break
    ours, peer = best["ours"], best["peer"]
    res["runs"] = runs
    res["ours"], res["peer"] = ours, peer
    if row.kind == "time":
        ratio = ours.seconds / peer.seconds if peer.seconds > 0 else float("inf")
    else:
        ratio = ours.rss_kib / peer.rss_kib if peer.rss_kib > 0 else float("inf")
    res["ratio"] = ratio = round(ratio, 2)   # the verdict agrees with the printed ratio
    if row.target is None:
        res["verdict"] = "info"
    else:
        res["verdict"] = "OK" if ratio <= row.target else "SLOW" if row.kind == "time" else "GROWS"
    if row.note:
        try:
            res["note"] = row.note()
        except Exception as e:  # a note is decoration; never lose the row over it
            res["note"] = f"note failed: {e}"


# ---------------------------------------------------------------------------------------------
# Heap allocations in the steady state: the same command on a tree of 2N files ("ours") and of N
# files ("peer"), each counted once by the preloaded counter; what the larger tree costs beyond
# the smaller, per added entry, is what every further entry costs.

@dataclass
class AllocTree:
    path: str
    entries: int = 0      # known once made
    make: Optional[Callable[[], None]] = None


def alloc_cmd(counter, argv_text, cwd, tree, needs):
    """argv_text: a shell command with {run} where the counted program starts."""
    counts = tree.path + ".allocs"
    box = {}

    def pre():
        if tree.make:
            tree.make()
        if os.path.exists(counts):
            os.unlink(counts)
        cmd.argv = argv_text.format(run=f"env LD_PRELOAD={counter} COUNT_ALLOCS_OUT={counts}")

    def post():
        if os.path.exists(counts):
            with open(counts) as f:
                box["count"] = sum(int(x) for x in f.read().split())
            os.unlink(counts)

    cmd = Cmd(argv=None, cwd=cwd, pre=pre, post=post, needs=needs + (counter,))
    cmd.count_box, cmd.tree = box, tree
    return cmd


def measure_allocs(row, work, unbuilt):
    res = row.result
    for side in ("ours", "peer"):
        miss = missing_programs(getattr(row, side), unbuilt)
        if miss:
            res["verdict"] = "FAILED (" + ", ".join(miss) + ")"
            return
    for side in ("ours", "peer"):
        cmd = getattr(row, side)
        cmd.count_box.clear()
        try:
            r = run_once(cmd, os.path.join(work, "stderr.txt"))
            if r.code != 0:
                res["verdict"] = f"FAILED (exit {r.code})"
                res["detail"] = first_lines(r.stderr)
                return
            if cmd.check:
                problem = cmd.check(r)
                if problem:
                    res["verdict"], res["detail"] = "WRONG", problem
                    return
        finally:
            cmd.post()
        if "count" not in cmd.count_box:
            res["verdict"] = "FAILED (no allocation count)"
            return
    big, small = row.ours, row.peer
    added = big.tree.entries - small.tree.entries
    per_entry = (big.count_box["count"] - small.count_box["count"]) / added
    res["counts"] = (big.count_box["count"], small.count_box["count"])
    res["ratio"] = per_entry = round(per_entry, 2)
    res["runs"] = 1
    res["verdict"] = "OK" if per_entry <= row.target else "ALLOCS"
    res["note"] = f"{big.count_box['count']} allocations for {big.tree.entries} entries, " \
                  f"{small.count_box['count']} for {small.tree.entries}; ratio = allocations per added entry"


def first_lines(text, n=3):
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return " | ".join(lines[:n])[:300] if lines else "(no message)"


# ---------------------------------------------------------------------------------------------
# Checks: each compares a command's visible result with what the generator put in.

def archive_listing(path):
    """Members and data bytes as GNU tar sees them (it detects compression by itself)."""
    out = subprocess.run(["tar", "-tvf", path], capture_output=True, text=True,
                         errors="replace")
    if out.returncode != 0:
        return None, first_lines(out.stderr)
    count, data = 0, 0
    for line in out.stdout.splitlines():
        fields = line.split()
        count += 1
        if line.startswith("-") and len(fields) > 2 and fields[2].isdigit():
            data += int(fields[2])
    return Meta(count, data), None


def check_read_all(meta):
    def check(r):
        m = re.search(r"(\d+) entries (\d+) bytes", r.out_text())
        if not m:
            return "no summary line"
        got = Meta(int(m.group(1)), int(m.group(2)))
        return None if got == meta else f"read {got}, archive has {meta}"
    return check


def check_lines(meta):
    def check(r):
        n = len(r.out_text().splitlines())
        return None if n == meta.entries else f"listed {n} names, archive has {meta.entries}"
    return check


def check_archive(path, meta):
    def check(_r):
        got, err = archive_listing(path)
        if got is None:
            return f"GNU tar cannot read the output: {err}"
        return None if got == meta else f"output holds {got}, expected {meta}"
    return check


def check_cpio(path, meta):
    """Members and data bytes as GNU cpio lists them."""
    def check(_r):
        with open(path, "rb") as f:
            out = subprocess.run(["cpio", "-itv", "--quiet"], stdin=f, capture_output=True,
                                 text=True, errors="replace")
        if out.returncode != 0:
            return f"GNU cpio cannot read the output: {first_lines(out.stderr)}"
        count, data = 0, 0
        for line in out.stdout.splitlines():
            fields = line.split()
            count += 1
            if line.startswith("-") and len(fields) > 4 and fields[4].isdigit():
                data += int(fields[4])
        got = Meta(count, data)
        return None if got == meta else f"output holds {got}, expected {meta}"
    return check


def check_zip(path, meta):
    """Members and data bytes as Python's zipfile sees them, every CRC checked."""
    import zipfile

    def check(_r):
        try:
            with zipfile.ZipFile(path) as z:
                bad = z.testzip()
                infos = z.infolist()
        except (OSError, zipfile.BadZipFile) as e:
            return f"zipfile cannot read the output: {e}"
        if bad is not None:
            return f"bad CRC in {bad}"
        got = Meta(len(infos), sum(i.file_size for i in infos if not i.is_dir()))
        return None if got == meta else f"output holds {got}, expected {meta}"
    return check


def check_tree(dest, meta):
    def check(_r):
        count, data = 0, 0
        for top, dirs, files in os.walk(dest):
            count += len(dirs) + len(files)
            for f in files:
                data += os.lstat(os.path.join(top, f)).st_size
        got = Meta(count, data)
        return None if got == meta else f"extracted {got}, archive has {meta}"
    return check


# ---------------------------------------------------------------------------------------------
# The rows.

class Suite:
    def __init__(self, args, sizes, work, bindir, unbuilt):
        self.args, self.sizes, self.work = args, sizes, work
        self.ostrel = os.path.join(bindir, "ostrel")
        self.pumet = os.path.join(bindir, "pumet")
        self.read_all = os.path.join(bindir, "bench_read_all")
        self.recompress = os.path.join(bindir, "bench_recompress")
        self.count_allocs = os.path.join(bindir, "count_allocs.so")
        self.unbuilt = unbuilt
        self.meta = {}
        self.background = []
        self.cleanup = []       # run at the end, whatever happened
        self.serial = 0

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    # ---- data ----
    def prepare(self):
        s, w = self.sizes, self.work
        t0 = time.perf_counter()
        say(f"generating data in {w} ...")
        corpus = make_corpus(s.corpus)
        rng = random.Random(7)

        # Text tars first, so their slow compressions run while the rest is generated.
        for name, nbytes in (("comp", s.comp_tar), ("dec", s.dec_tar)):
            members, total = [], 0
            for i in range(max(1, nbytes // MiB)):
                start = rng.randrange(0, max(1, len(corpus) - MiB))
                piece = corpus[start:start + MiB]
                members.append((f"{name}/part{i:04d}.c", len(piece), [piece]))
                total += len(piece)
            write_tar(self.path(f"{name}.tar"), members)
            self.meta[name] = Meta(len(members), total)
        dec = self.path("dec.tar")
        for prog, ext in (("gzip -6", "gz"), ("bzip2 -9", "bz2"), ("xz -6 -T0 --block-size=8MiB", "xz")):
            with open(f"{dec}.{ext}", "wb") as out:
                self.background.append(subprocess.Popen(prog.split() + ["-c", dec], stdout=out))

        # Source-like tree, and a smaller one for the compressor rows of the front-end.
        self.meta["src"] = write_tree(self.path("src"), s.tree_files, log_uniform(100, 50000),
                                      corpus, rng)
        ctree_files = max(50, s.comp_tar // 8000)
        self.meta["ctree"] = write_tree(self.path("ctree"), ctree_files, log_uniform(100, 50000),
                                        corpus, rng)
        self.meta["tiny"] = write_tree(self.path("tiny"), s.tiny_files, lambda r: r.randint(0, 200),
                                       corpus, rng, per_dir=500)
        for name in ("src", "tiny"):
            subprocess.run(["tar", "-cf", f"{name}.tar", name], cwd=w, check=True)
            self.meta[f"{name}.tar"] = self.meta[name]
            # The tree as GNU cpio writes it, in newc for the list rows and odc for pumet's,
            # and its names as find prints them for pumet's copy-out and pass rows.
            subprocess.run(f"find {name} > {name}.names", shell=True, cwd=w, check=True)
            if shutil.which("cpio"):
                for fmt in ("newc", "odc"):
                    subprocess.run(f"cpio -o -H {fmt} --quiet < {name}.names > {name}.{fmt}",
                                   shell=True, cwd=w, check=True)
                self.meta[f"{name}.newc"] = self.meta[name]
        if shutil.which("zip"):
            subprocess.run(["zip", "-qr", "src.zip", "src"], cwd=w, check=True)
            self.meta["src.zip"] = self.meta["src"]

        # Large files: four on disk for the create rows; their tar, and one with members twice
        # as long for the memory row; one file four times as long for the create memory row.
        os.mkdir(self.path("big"))
        for i in range(4):
            write_big_file(self.path("big", f"f{i}"), s.big_file, seed=i)
        subprocess.run(["tar", "-cf", "big.tar", "big"], cwd=w, check=True)
        self.meta["big.tar"] = Meta(5, 4 * s.big_file)
        block = random.Random(11).randbytes(4 * MiB)
        write_tar(self.path("big2.tar"),
                  [(f"big2/f{i}", 2 * s.big_file, repeated(block, 2 * s.big_file))
                   for i in range(4)])
        self.meta["big2.tar"] = Meta(4, 8 * s.big_file)
        write_big_file(self.path("huge"), 4 * s.big_file, seed=5)

        # Rock Ridge images (with Joliet too, which is what 7z reads) of the source-like tree, of
        # the four large files and of one of them, for the ISO9660 rows.
        if shutil.which("xorriso"):
            for name, what in (("src.iso", "src"), ("big.iso", "big"), ("big1.iso", "big/f0")):
                subprocess.run(["xorriso", "-no_rc", "-outdev", name, "-joliet", "on",
                                "-map", what, "/" + what], cwd=w, check=True, capture_output=True)

        for p in self.background:
            if p.wait() != 0:
                raise RuntimeError(f"preparing compressed data failed: {p.args}")
        self.background = []
        with open(self.path(META_FILE), "w") as f:
            json.dump({"quick": self.args.quick,
                       "meta": {k: [v.entries, v.data_bytes] for k, v in self.meta.items()}}, f)
        say(f"data ready in {time.perf_counter() - t0:.1f}s")

    def load(self):
        with open(self.path(META_FILE)) as f:
            saved = json.load(f)
        if saved["quick"] != self.args.quick:
            raise SystemExit(f"{self.work} holds {'quick' if saved['quick'] else 'full'} data; "
                             "give the same --quick setting")
        self.meta = {k: Meta(*v) for k, v in saved["meta"].items()}
        shutil.rmtree(self.path("out"), ignore_errors=True)

    # ---- helpers ----
    def out(self, name):
        return self.path("out", name)

    def fresh_dir(self):
        self.serial += 1
        return self.path(f"x{self.serial}")

    def extract_cmd(self, argv_of, meta, needs):
        """A command that extracts into a new directory each run; the directory goes after."""
        box = {}

        def pre():
            box["dir"] = self.fresh_dir()
            os.mkdir(box["dir"])
            cmd.argv = argv_of(box["dir"])

        def post():
            if "dir" in box:
                subprocess.run(["rm", "-rf", box.pop("dir")], check=False)

        def check(r):
            return check_tree(box["dir"], meta)(r)

        cmd = Cmd(argv=None, cwd=self.work, pre=pre, post=post, check=check, needs=needs)
        return cmd

    def removing(self, path):
        def pre():
            if os.path.exists(path):
                os.unlink(path)
        return pre

    def size_note(self, ours_path, peer_path):
        def note():
            a, b = os.path.getsize(ours_path), os.path.getsize(peer_path)
            return f"size ours/peer {a / b:.3f}"
        return note

    # ---- rows ----
    def rows(self):
        w, m = self.work, self.meta
        ostrel, read_all, recompress = self.ostrel, self.read_all, self.recompress
        os.makedirs(self.path("out"), exist_ok=True)
        o = self.out
        rows = []

        def read_all_cmd(archive, meta, block=None):
            opts = ["-b", str(block)] if block else []
            return Cmd([read_all] + opts + [self.path(archive)], stdout=o("read_all.txt"),
                       check=check_read_all(meta), needs=(read_all,))

        # 1. Read path.
        rows.append(Row("read: read_all big.tar vs cat (bound)",
                        read_all_cmd("big.tar", m["big.tar"]),
                        Cmd(["cat", self.path("big.tar")], needs=("cat",)), 1.2))
        # A caller's block of 128 KiB (ostrel -b 256): the same bytes through a larger buffer.
        rows.append(Row("read: read_all -b 131072 big.tar vs cat",
                        read_all_cmd("big.tar", m["big.tar"], block=131072),
                        Cmd(["cat", self.path("big.tar")], needs=("cat",)), None))
        rows.append(Row("read: read_all big.tar vs tar -tf",
                        read_all_cmd("big.tar", m["big.tar"]),
                        Cmd(["tar", "-tf", self.path("big.tar")], needs=("tar",)), None))
        rows.append(Row(f"read: read_all tiny.tar ({self.sizes.tiny_files} files) vs tar -tf",
                        read_all_cmd("tiny.tar", m["tiny.tar"]),
                        Cmd(["tar", "-tf", self.path("tiny.tar")], needs=("tar",)), 1.0))
        rows.append(Row("mem: read_all big2.tar vs big.tar (RSS)",
                        read_all_cmd("big2.tar", m["big2.tar"]),
                        read_all_cmd("big.tar", m["big.tar"]), 1.1, kind="mem"))

        # 2. Decode.
        for ext, prog in (("gz", "gzip"), ("bz2", "bzip2"), ("xz", "xz")):
            peer = [prog, "-dc", self.path(f"dec.tar.{ext}")]
            if prog == "xz":
                peer.insert(1, "-T1")   # newer xz decompresses in threads; we use one
            rows.append(Row(f"decode: read_all dec.tar.{ext} vs {prog} -dc",
                            read_all_cmd(f"dec.tar.{ext}", m["dec"]),
                            Cmd(peer, needs=(prog,)), 1.1))

        # 3. Compress: the library's compressors, then the front-end's.
        comp = self.path("comp.tar")
        for lib, prog in (("gzip", "gzip -6"), ("xz", "xz -6 -T1")):
            ours_out, peer_out = o(f"lib.{lib}"), o(f"peer.{lib}")
            rows.append(Row(f"compress: library {lib} vs {prog} (comp.tar)",
                            Cmd([recompress, lib, comp, ours_out], pre=self.removing(ours_out),
                                check=check_archive(ours_out, m["comp"]), needs=(recompress,)),
                            Cmd(prog.split() + ["-c", comp], stdout=peer_out,
                                needs=(prog.split()[0],)),
                            1.1, note=self.size_note(ours_out, peer_out)))
        for letter, prog in (("z", "gzip -6"), ("J", "xz -6 -T1")):
            ours_out, peer_out = o(f"ostrel.{letter}"), o(f"tar.{letter}")
            rows.append(Row(f"compress: ostrel -cf - -{letter} ctree vs tar -cf - | {prog}",
                            Cmd([ostrel, "-cf", "-", f"-{letter}", "ctree"], cwd=w,
                                stdout=ours_out, check=check_archive(ours_out, m["ctree"]),
                                needs=(ostrel,)),
                            Cmd(f"tar -cf - ctree | {prog} > {peer_out}", cwd=w,
                                needs=("tar", prog.split()[0])),
                            1.1, note=self.size_note(ours_out, peer_out)))

        # 4. List and extract.
        for tree in ("src", "tiny"):
            archive, meta = self.path(f"{tree}.tar"), m[f"{tree}.tar"]
            rows.append(Row(f"list: ostrel -tf {tree}.tar vs tar -tf",
                            Cmd([ostrel, "-tf", archive], stdout=o("list.txt"),
                                check=check_lines(meta), needs=(ostrel,)),
                            Cmd(["tar", "-tf", archive], stdout=o("list.txt"),
                                check=check_lines(meta), needs=("tar",)), 0.8))
            rows.append(Row(f"extract: ostrel -xf {tree}.tar vs tar -xf",
                            self.extract_cmd(lambda d, a=archive: [ostrel, "-xf", a, "-C", d],
                                             meta, (ostrel,)),
                            self.extract_cmd(lambda d, a=archive: ["tar", "-xf", a, "-C", d],
                                             meta, ("tar",)), 0.8))

        # 5. Zip: a deflated archive of the source-like tree, listed and extracted, and made.
        if "src.zip" in m:
            archive, meta = self.path("src.zip"), m["src.zip"]
            rows.append(Row("list: ostrel -tf src.zip vs unzip -l",
                            Cmd([ostrel, "-tf", archive], stdout=o("list.txt"),
                                check=check_lines(meta), needs=(ostrel,)),
                            Cmd(["unzip", "-l", archive], stdout=o("list.txt"), needs=("unzip",)), 0.8))
            rows.append(Row("extract: ostrel -xf src.zip vs unzip -q",
                            self.extract_cmd(lambda d, a=archive: [ostrel, "-xf", a, "-C", d],
                                             meta, (ostrel,)),
                            self.extract_cmd(lambda d, a=archive: ["unzip", "-q", a, "-d", d],
                                             meta, ("unzip",)), 0.8))
        ours_out, peer_out = o("ostrel.zip"), o("info.zip")
        rows.append(Row("create: ostrel --format zip -cf src vs zip -qr",
                        Cmd([ostrel, "--format", "zip", "-cf", ours_out, "src"], cwd=w,
                            pre=self.removing(ours_out), check=check_zip(ours_out, m["src"]),
                            needs=(ostrel,)),
                        Cmd(["zip", "-qr", peer_out, "src"], cwd=w, pre=self.removing(peer_out),
                            needs=("zip",)),
                        0.8, note=self.size_note(ours_out, peer_out)))
        zip_out = o("big.zip")
        rows.append(Row("mem: ostrel --format zip -cf of a 4x file vs a 1x file (RSS)",
                        Cmd([ostrel, "--format", "zip", "-cf", zip_out, "huge"], cwd=w,
                            pre=self.removing(zip_out), post=self.removing(zip_out), needs=(ostrel,),
                            check=check_zip(zip_out, Meta(1, 4 * self.sizes.big_file))),
                        Cmd([ostrel, "--format", "zip", "-cf", zip_out, "big/f0"], cwd=w,
                            pre=self.removing(zip_out), post=self.removing(zip_out), needs=(ostrel,),
                            check=check_zip(zip_out, Meta(1, self.sizes.big_file))),
                        1.1, kind="mem"))

        # 6. ISO9660 images: extracting a Rock Ridge image, and listing it, against the peers
        # that read such images; memory must follow the directory tree, not the data.
        iso = self.path("src.iso")
        iso_listing = Meta(m["src"].entries + 1, m["src"].data_bytes)  # "." comes first
        rows.append(Row("list: ostrel -tf src.iso vs xorriso -find",
                        Cmd([ostrel, "-tf", iso], stdout=o("list.txt"),
                            check=check_lines(iso_listing), needs=(ostrel, "xorriso")),
                        Cmd(["xorriso", "-no_rc", "-indev", iso, "-find", "/"], stdout=o("list.txt"),
                            needs=("xorriso",)), 0.8))
        rows.append(Row("list: ostrel -tf src.iso vs 7z l",
                        Cmd([ostrel, "-tf", iso], stdout=o("list.txt"),
                            check=check_lines(iso_listing), needs=(ostrel, "xorriso")),
                        Cmd(["7z", "l", iso], stdout=o("list.txt"), needs=("7z", "xorriso")), 0.8))
        rows.append(Row("extract: ostrel -xf src.iso vs xorriso -extract",
                        self.extract_cmd(lambda d: [ostrel, "-xf", iso, "-C", d], m["src"],
                                         (ostrel, "xorriso")),
                        self.extract_cmd(lambda d: ["xorriso", "-no_rc", "-osirrox", "on", "-indev", iso,
                                                    "-extract", "/", d], m["src"], ("xorriso",)), 0.8))
        rows.append(Row("extract: ostrel -xf src.iso vs 7z x",
                        self.extract_cmd(lambda d: [ostrel, "-xf", iso, "-C", d], m["src"],
                                         (ostrel, "xorriso")),
                        self.extract_cmd(lambda d: ["7z", "x", "-y", "-bd", f"-o{d}", iso], m["src"],
                                         ("7z", "xorriso")), 0.8))
        rows.append(Row("mem: ostrel -xOf big.iso vs big1.iso (RSS)",
                        Cmd([ostrel, "-xOf", self.path("big.iso")],
                            needs=(ostrel, "xorriso")),
                        Cmd([ostrel, "-xOf", self.path("big1.iso")],
                            needs=(ostrel, "xorriso")), 1.1, kind="mem"))

        # 7. cpio archives: the same trees as newc, listed against GNU cpio.
        for tree in ("src", "tiny"):
            if f"{tree}.newc" not in m:
                continue
            archive, meta = self.path(f"{tree}.newc"), m[f"{tree}.newc"]
            rows.append(Row(f"list: ostrel -tf {tree}.newc vs cpio -it",
                            Cmd([ostrel, "-tf", archive], stdout=o("list.txt"),
                                check=check_lines(meta), needs=(ostrel,)),
                            Cmd(["cpio", "--quiet", "-it", "-F", archive], stdout=o("list.txt"),
                                check=check_lines(meta), needs=("cpio",)), 0.8))

        # 8. Create.
        for flags, suffix, tree in (("-cf", "tar", "src"), ("-czf", "tgz", "src"), ("-cf", "tar", "tiny")):
            ours_out, peer_out = o(f"ostrel.{suffix}"), o(f"gnu.{suffix}")
            rows.append(Row(f"create: ostrel {flags} {tree} vs tar {flags}",
                            Cmd([ostrel, flags, ours_out, tree], cwd=w,
                                pre=self.removing(ours_out),
                                check=check_archive(ours_out, m[tree]), needs=(ostrel,)),
                            Cmd(["tar", flags, peer_out, tree], cwd=w,
                                pre=self.removing(peer_out), needs=("tar",)),
                            1.0 if "z" in flags else 0.8, note=self.size_note(ours_out, peer_out)))
        # An mtree description with SHA-256 digests of the source-like tree: every byte is read
        # and hashed, nothing is written but one line per entry.
        spec_out = o("ostrel.mtree")

        def check_spec(_r):
            with open(spec_out, encoding="ascii") as f:
                n = sum(1 for line in f if not line.startswith("#"))
            return None if n == m["src"].entries else f"described {n} entries, tree has {m['src'].entries}"
        rows.append(Row("create: ostrel --format mtree --options sha256 -cf src vs mtree -c -K sha256digest",
                        Cmd([ostrel, "--format", "mtree", "--options", "sha256", "-cf", spec_out, "src"], cwd=w,
                            pre=self.removing(spec_out), check=check_spec, needs=(ostrel, "mtree")),
                        Cmd(["mtree", "-c", "-K", "sha256digest", "-p", "src"], cwd=w,
                            stdout=o("peer.mtree"), needs=("mtree",)), 0.8))
        rows.append(Row("mem: ostrel --format mtree --options sha256 of big vs big/f0 (RSS)",
                        Cmd([ostrel, "--format", "mtree", "--options", "sha256", "-cf", "/dev/null", "big"],
                            cwd=w, needs=(ostrel,)),
                        Cmd([ostrel, "--format", "mtree", "--options", "sha256", "-cf", "/dev/null", "big/f0"],
                            cwd=w, needs=(ostrel,)), 1.1, kind="mem"))
        # 6. pumet against GNU cpio on the same trees, in odc (pumet's default).
        pumet = self.pumet
        for tree in ("src", "tiny"):
            names, meta = self.path(f"{tree}.names"), m[tree]
            odc = self.path(f"{tree}.odc")
            ours_out, peer_out = o(f"pumet.{tree}.odc"), o(f"gnu.{tree}.odc")
            rows.append(Row(f"cpio: pumet -o {tree} vs cpio -o -H odc",
                            Cmd([pumet, "-o", "--quiet"], cwd=w, stdin=names, stdout=ours_out,
                                check=check_cpio(ours_out, meta), needs=(pumet, "cpio")),
                            Cmd(["cpio", "-o", "-H", "odc", "--quiet"], cwd=w, stdin=names,
                                stdout=peer_out, needs=("cpio",)),
                            0.8, note=self.size_note(ours_out, peer_out)))
            rows.append(Row(f"cpio: pumet -id < {tree}.odc vs cpio -id",
                            self.extract_cmd(lambda d, a=odc: f"cd {d} && {pumet} -id --quiet < {a}",
                                             meta, (pumet,)),
                            self.extract_cmd(lambda d, a=odc: f"cd {d} && cpio -id --quiet < {a}",
                                             meta, ("cpio",)), 0.8))
            rows.append(Row(f"cpio: pumet -itv < {tree}.odc vs cpio -itv",
                            Cmd([pumet, "-itv", "--quiet"], stdin=odc, stdout=o("list.txt"),
                                check=check_lines(meta), needs=(pumet,)),
                            Cmd(["cpio", "-itv", "--quiet"], stdin=odc, stdout=o("list.txt"),
                                check=check_lines(meta), needs=("cpio",)), 0.8))
            rows.append(Row(f"cpio: pumet -pd {tree} vs cpio -pd",
                            self.extract_cmd(lambda d, n=names: f"{pumet} -pd --quiet {d} < {n}",
                                             meta, (pumet,)),
                            self.extract_cmd(lambda d, n=names: f"cpio -pd --quiet {d} < {n}",
                                             meta, ("cpio",)), 0.8))

        rows += self.codec_rows()
        rows += self.alloc_rows()
        big = self.path("big")
        names = [f"f{i}" for i in range(4)]
        # Into a pipe, as archives usually travel; a file would add the disk's writeback, which
        # varies more than the difference measured (and cat into a file copies inside the
        # kernel, no bound at all).  /dev/null is a device: there one block goes per write.
        files = " ".join(names)
        rows.append(Row("create: ostrel -cf - bigfiles | cat vs cat | cat (bound)",
                        Cmd(f"{ostrel} -cf - {files} | cat", cwd=big, needs=(ostrel,)),
                        Cmd(f"cat {files} | cat", cwd=big, needs=("cat",)), 1.2))
        rows.append(Row("create: ostrel -cf - bigfiles > /dev/null vs cat",
                        Cmd([ostrel, "-cf", "-"] + names, cwd=big, needs=(ostrel,)),
                        Cmd(["cat"] + names, cwd=big, needs=("cat",)), None))
        big_out = o("big.tar")
        rows.append(Row("mem: ostrel -cf of a 4x file vs a 1x file (RSS)",
                        Cmd([ostrel, "-cf", big_out, "huge"], cwd=w, pre=self.removing(big_out),
                            post=self.removing(big_out), needs=(ostrel,),
                            check=check_archive(big_out, Meta(1, 4 * self.sizes.big_file))),
                        Cmd([ostrel, "-cf", big_out, "big/f0"], cwd=w, pre=self.removing(big_out),
                            post=self.removing(big_out), needs=(ostrel,),
                            check=check_archive(big_out, Meta(1, self.sizes.big_file))),
                        1.1, kind="mem"))
        return rows

    def alloc_trees(self):
        """Two trees of N and 2N small files whose names take every path of the tar writers:
        plain names, long ones that need ustar's prefix, non-ASCII ones (a pax record each).
        They go in a directory of their own (not into the data, which may be another run's),
        made when a row first needs them and removed at the end."""
        self.alloc_dir = tempfile.mkdtemp(prefix="kestrum-allocs-", dir=self.args.tmpdir)
        self.cleanup.append(lambda d=self.alloc_dir: shutil.rmtree(d, ignore_errors=True))
        n = 500 if self.args.quick else 2000
        trees = []
        for k in (1, 2):
            t = AllocTree(os.path.join(self.alloc_dir, f"t{k}"))

            def make(t=t, nfiles=k * n):
                if t.entries == 0:
                    t.entries = self.make_alloc_tree(t.path, nfiles)
            t.make = make
            trees.append(t)
        return trees

    def make_alloc_tree(self, root, nfiles, per_dir=25):
        name = os.path.basename(root)
        os.mkdir(root)
        entries, data = 1, 0
        for d in range(0, nfiles, per_dir):
            # Every third directory has a long name: its files' paths pass 100 bytes.
            dname = f"d{d // per_dir:04d}" + ("_" + "long" * 20 if d // per_dir % 3 == 0 else "")
            os.mkdir(os.path.join(root, dname))
            entries += 1
            for i in range(d, min(d + per_dir, nfiles)):
                fname = f"n{i}.c" if i % 4 else f"n{i}-\u00e9t\u00e9-\u03b1\u03b2.txt"
                body = (f"file {i}\n" * (i % 7 + 1)).encode()
                with open(os.path.join(root, dname, fname), "wb") as f:
                    f.write(body)
                entries += 1
                data += len(body)
        with open(root + ".names", "w", encoding="utf-8") as f:
            subprocess.run(["find", name], cwd=self.alloc_dir, stdout=f, check=True)
        return entries

    def alloc_rows(self):
        """Heap allocations per entry in the steady state of creating an archive: target 0, the
        entry, its names and the header blocks being reused from one entry to the next."""
        counter, ostrel, pumet = self.count_allocs, self.ostrel, self.pumet
        rows = []
        small, big = self.alloc_trees()
        cwd = self.alloc_dir
        for label, opts in (("", ""), ("--format pax ", "--format pax "), ("--format ustar ", "--format ustar ")):
            def cmd(t, opts=opts):
                name = os.path.basename(t.path)
                return alloc_cmd(counter, f"{{run}} {ostrel} {opts}-cf {name}.tar {name}", cwd, t, (ostrel,))
            rows.append(Row(f"allocs: ostrel {label}-cf per entry (2N vs N files)",
                            cmd(big), cmd(small), 0, kind="allocs"))

        def pumet_cmd(t):
            name = os.path.basename(t.path)
            return alloc_cmd(counter, f"{{run}} {pumet} -o --quiet < {name}.names > {name}.odc", cwd, t, (pumet,))
        rows.append(Row("allocs: pumet -o per entry (2N vs N files)", pumet_cmd(big), pumet_cmd(small),
                        0, kind="allocs"))
        return rows

    def codec_rows(self):
        """ostrel's threaded codecs against the pipelines users pick: GNU tar with the
        single-threaded tools (at most 0.4 from four cores up) and with the parallel ones (at
        most 1.0); reading a .tar.gz at most 0.7 of tar -xzf."""
        w, m, o, ostrel = self.work, self.meta, self.out, self.ostrel
        many = usable_cores() >= 4
        single, parallel = (0.4 if many else None), (1.0 if many else None)
        rows = []
        codecs = (("gzip", "-z", "pigz", "gz"), ("xz", "-J", "xz -T0", "xz"),
                  ("zstd", "--zstd", "zstd -T0", "zst"))
        for name, flag, fast, ext in codecs:
            archive = self.path(f"ctree.tar.{ext}")
            if not os.path.exists(archive) and shutil.which(fast.split()[0]):
                subprocess.run(["tar", "-I", fast, "-cf", archive, "ctree"], cwd=w, check=True)
            ours_out, peer_out = o(f"codec.ours.{ext}"), o(f"codec.peer.{ext}")
            ours = Cmd([ostrel, "-c", flag, "-f", ours_out, "ctree"], cwd=w, pre=self.removing(ours_out),
                       check=check_archive(ours_out, m["ctree"]), needs=(ostrel,))
            gnu_flag = {"-z": "-z", "-J": "-J", "--zstd": "--zstd"}[flag]
            rows.append(Row(f"codec: ostrel -c {flag} ctree vs tar -c {gnu_flag}", ours,
                            Cmd(["tar", "-c", gnu_flag, "-f", peer_out, "ctree"], cwd=w,
                                pre=self.removing(peer_out), needs=("tar", name)),
                            single, note=self.size_note(ours_out, peer_out)))
            rows.append(Row(f"codec: ostrel -c {flag} ctree vs tar -I '{fast}' -c", ours,
                            Cmd(["tar", "-I", fast, "-cf", peer_out, "ctree"], cwd=w,
                                pre=self.removing(peer_out), needs=("tar", fast.split()[0])),
                            parallel, note=self.size_note(ours_out, peer_out)))
            read_target = 0.7 if name == "gzip" else None
            rows.append(Row(f"codec: ostrel -x of ctree.tar.{ext} vs tar -x {gnu_flag}",
                            self.extract_cmd(lambda d, a=archive: [ostrel, "-xf", a, "-C", d],
                                             m["ctree"], (ostrel,)),
                            self.extract_cmd(lambda d, a=archive, f=gnu_flag: ["tar", f, "-xf", a, "-C", d],
                                             m["ctree"], ("tar", name)), read_target))
            if name == "gzip":
                rows.append(Row("codec: ostrel -x of ctree.tar.gz vs tar -I pigz -x",
                                self.extract_cmd(lambda d, a=archive: [ostrel, "-xf", a, "-C", d],
                                                 m["ctree"], (ostrel,)),
                                self.extract_cmd(lambda d, a=archive: ["tar", "-I", "pigz", "-xf", a, "-C", d],
                                                 m["ctree"], ("tar", "pigz")), parallel))
                rows.append(Row("codec: ostrel -tzf ctree.tar.gz vs tar -tzf",
                                Cmd([ostrel, "-tzf", archive], stdout=o("list.txt"),
                                    check=check_lines(m["ctree"]), needs=(ostrel,)),
                                Cmd(["tar", "-tzf", archive], stdout=o("list.txt"), needs=("tar",)), 0.7))
            # Peak memory stays flat as the input grows: four times the data, the same RSS. It
            # grows with the threads up to a bound per thread; a fixed count keeps the row about
            # the input, whatever the machine: the 1x file alone must keep them all busy, which
            # for xz's 24 MiB blocks means two.
            big_out = o(f"codec.big.{ext}")
            workers = 2 if ext == "xz" else 4
            four = ["--options", f"threads={workers}"]
            rows.append(Row(f"mem: ostrel -c {flag} threads={workers} of a 4x file vs a 1x file (RSS)",
                            Cmd([ostrel, "-c", flag] + four + ["-f", big_out, "huge"], cwd=w,
                                pre=self.removing(big_out), post=self.removing(big_out), needs=(ostrel,)),
                            Cmd([ostrel, "-c", flag] + four + ["-f", big_out, "big/f0"], cwd=w,
                                pre=self.removing(big_out), post=self.removing(big_out), needs=(ostrel,)),
                            1.1, kind="mem"))
        return rows


# ---------------------------------------------------------------------------------------------
# Output.

COLUMNS = (("row", 58), ("ours", 9), ("peer", 9), ("ratio", 6), ("target", 7), ("result", 8),
           ("RSS MiB ours/peer", 17))


def fmt_row(cells):
    return "  ".join(str(c).ljust(width) for c, (_, width) in zip(cells, COLUMNS)).rstrip()


def print_header():
    print(fmt_row([name for name, _ in COLUMNS]))
    print(fmt_row(["-" * width for _, width in COLUMNS]), flush=True)


def print_row(row):
    r = row.result
    verdict = r.get("verdict", "?")
    target = "-" if row.target is None else f"<={row.target:g}"
    if "ratio" not in r:
        print(fmt_row([row.name, "", "", "", target, verdict]))
    elif row.kind == "allocs":
        print(fmt_row([row.name, r["counts"][0], r["counts"][1], f"{r['ratio']:.2f}", target, verdict, "-"]))
    else:
        ours, peer = r["ours"], r["peer"]
        if row.kind == "time":
            a, b = f"{ours.seconds:.3f}s", f"{peer.seconds:.3f}s"
        else:
            a, b = f"{ours.rss_kib / 1024:.1f}M", f"{peer.rss_kib / 1024:.1f}M"
        rss = f"{ours.rss_kib / 1024:.1f}/{peer.rss_kib / 1024:.1f}" if ours.rss_kib else "-"
        print(fmt_row([row.name, a, b, f"{r['ratio']:.2f}", target, verdict, rss]))
    extra = [x for x in (r.get("detail"), r.get("note")) if x]
    if extra:
        print("    " + "; ".join(extra))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small data, about one minute")
    ap.add_argument("--bindir", required=True, help="directory holding ostrel and bench_*")
    ap.add_argument("--unbuilt", default="", help="comma-separated programs that failed to build")
    ap.add_argument("--only", default=None, help="regular expression: run matching rows only")
    ap.add_argument("--tmpdir", default=None, help="where the data goes (default: $TMPDIR)")
    ap.add_argument("--keep", action="store_true", help="keep the data directory")
    ap.add_argument("--reuse", default=None, metavar="DIR",
                    help="measure on the data a --keep run left in DIR (kept afterwards)")
    args = ap.parse_args()
    sizes = QUICK if args.quick else FULL
    bindir = os.path.abspath(args.bindir)
    unbuilt = {os.path.join(bindir, n) for n in args.unbuilt.split(",") if n}

    # Ctrl-C or a kill still removes the data: turn SIGTERM into the same exception path.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    if args.reuse:
        work, args.keep = os.path.abspath(args.reuse), True
    else:
        work = tempfile.mkdtemp(prefix="kestrum-bench-", dir=args.tmpdir)
    suite = Suite(args, sizes, work, bindir, unbuilt)
    counts = {}
    t0 = time.perf_counter()
    try:
        if args.reuse:
            suite.load()
        else:
            suite.prepare()
        rows = suite.rows()
        if args.only:
            rows = [r for r in rows if re.search(args.only, r.name)]
        print(f"kestrum benchmarks ({'quick' if args.quick else 'full'}): {usable_cores()} cores "
              f"({'codec targets apply' if usable_cores() >= 4 else 'codec rows print only'}), "
              f"best of up to {sizes.max_runs} runs per row, ratio = ours / peer "
              f"(memory rows: larger input / smaller input)")
        print_header()
        for row in rows:
            try:
                measure(row, sizes, work, unbuilt)
            except Exception as e:  # a broken row must not take the others down
                row.result["verdict"] = "ERROR"
                row.result["detail"] = f"{type(e).__name__}: {e}"
            print_row(row)
            v = row.result.get("verdict", "?").split(" ")[0]
            counts[v] = counts.get(v, 0) + 1
        print((", ".join(f"{n} {v}" for v, n in sorted(counts.items())) or "no rows") +
              f"; total {time.perf_counter() - t0:.0f}s")
    finally:
        for p in suite.background:
            p.kill()
            p.wait()
        for undo in suite.cleanup:
            undo()
        if args.keep:
            say(f"data kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    bad = sum(n for v, n in counts.items() if v not in ("OK", "info"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
