"""ostrel's compressed archives end to end: what it writes with any thread count is what the
standard tools check and decode to the plain archive's bytes; what the parallel tools write
(many blocks, many frames) ostrel reads from files and standard input; damage in a later block
or frame is reported with the entries before it kept; -a picks the compressor from the name."""
import os
import random
import unittest

from e2e_support import TempDirTest, ostrel_checked, require, run, snapshot

MAGIC = {
    "gzip": b"\x1f\x8b",
    "bzip2": b"BZh",
    "xz": b"\xfd7zXZ\x00",
    "lzma": b"\x5d\x00\x00",
    "compress": b"\x1f\x9d",
    "zstd": b"\x28\xb5\x2f\xfd",
}

# option, the tool's check, the tool's decoder, and whether the compressor takes "threads"
COMPRESSORS = [
    ("-z", ["gzip", "-t"], ["gzip", "-dc"], True),
    ("-J", ["xz", "-t"], ["xz", "-dc"], True),
    ("--zstd", ["zstd", "-q", "-t"], ["zstd", "-q", "-dc"], True),
]


def ost(*args, input=None):
    """ostrel that must succeed; its standard output."""
    status, out, err = ostrel_checked(*args, input=input)
    if status != 0:
        raise AssertionError(f"ostrel {args} failed ({status}): {err.decode(errors='replace')}")
    return out


class CompressionThreads(TempDirTest):
    def setUp(self):
        super().setUp()
        self.src = self.path("src")
        rng = random.Random(7)
        words = [b"alpha ", b"beta ", b"gamma\n", b"delta ", b"epsilon "]
        # Forty files of mixed text and noise: several MiB, so that parallel streams get many
        # blocks and a damaged one lies behind whole entries.
        for i in range(40):
            os.makedirs(os.path.join(self.src, "d%d" % (i % 4)), exist_ok=True)
            parts = []
            for _ in range(1500):
                parts.append(rng.randbytes(48) if rng.random() < 0.3 else b"".join(rng.choices(words, k=12)))
            with open(os.path.join(self.src, "d%d" % (i % 4), "f%02d" % i), "wb") as f:
                f.write(b"".join(parts))
        ost("-cf", self.path("plain.tar"), "-C", self.src, ".")
        with open(self.path("plain.tar"), "rb") as f:
            self.plain = f.read()

    def extracted(self, archive, stdin=False):
        out = self.path("out")
        os.makedirs(out)
        if stdin:
            with open(archive, "rb") as f:
                ost("-xf", "-", "-C", out, input=f.read())
        else:
            ost("-xf", archive, "-C", out)
        tree = snapshot(out)
        run(["rm", "-rf", out], check=True)
        return tree

    def test_every_thread_count_writes_what_the_tools_check_and_decode(self):
        for option, check, decoder, threaded in COMPRESSORS:
            require(check[0])
            for threads in (1, 2, 8) if threaded else (None,):
                with self.subTest(option=option, threads=threads):
                    archive = self.path("a.out")
                    args = ["-c", option, "-f", archive, "-C", self.src, "."]
                    if threads is not None:
                        args[1:1] = ["--options", "threads=%d" % threads]
                    ost(*args)
                    run(check + [archive], check=True)
                    _, decoded, _ = run(decoder + [archive], check=True)
                    # The compressed archive is padded to whole blocks before compression.
                    self.assertEqual(decoded.rstrip(b"\0"), self.plain.rstrip(b"\0"))
                    self.assertEqual(self.extracted(archive), snapshot(self.src))

    def test_ostrel_compresses_on_every_processor_unless_told(self):
        if (os.cpu_count() or 1) < 2:
            self.skipTest("one processor: the default is one thread")
        for option in ("-J", "-z"):
            made = {}
            for name, options in (("default", []), ("two", ["--options", "threads=2"]),
                                  ("one", ["--options", "threads=1"])):
                archive = self.path(name + ".out")
                ost("-c", option, "-f", archive, *options, "-C", self.src, ".")
                with open(archive, "rb") as f:
                    made[name] = f.read()[10:]  # past gzip's header and its time stamp
            # Parallel streams are cut into blocks the same way whatever the number of workers.
            self.assertEqual(made["default"], made["two"], option)
            self.assertNotEqual(made["default"], made["one"], option)

    def test_streams_of_the_parallel_tools_read_from_files_and_standard_input(self):
        half = len(self.plain) // 2
        zstd_frames = b"".join(run(["zstd", "-q", "-c"], input=part, check=True)[1]
                               for part in (self.plain[:half], self.plain[half:]))
        streams = {
            "pigz": run(["pigz", "-p", "4", "-b", "64", "-c"], input=self.plain, check=True)[1],
            "xz -T0": run(["xz", "-T0", "--block-size=65536", "-c"], input=self.plain, check=True)[1],
            "zstd -T0": run(["zstd", "-q", "-T0", "-B65536", "-c"], input=self.plain, check=True)[1],
            "two zstd frames": zstd_frames,
        }
        want = snapshot(self.src)
        for name, data in streams.items():
            archive = self.path("peer.out")
            with open(archive, "wb") as f:
                f.write(data)
            for stdin in (False, True):
                with self.subTest(stream=name, stdin=stdin):
                    self.assertEqual(self.extracted(archive, stdin), want)

    def test_damage_in_a_later_block_or_frame_keeps_the_entries_before_it(self):
        half = len(self.plain) // 2
        first = run(["zstd", "-q", "-c"], input=self.plain[:half], check=True)[1]
        second = run(["zstd", "-q", "-c"], input=self.plain[half:], check=True)[1]
        xz_blocks = run(["xz", "-T0", "--block-size=65536", "-c"], input=self.plain, check=True)[1]
        ours = self.path("ours.tzst")
        ost("--zstd", "--options", "threads=4", "-cf", ours, "-C", self.src, ".")
        with open(ours, "rb") as f:
            ours_zstd = f.read()
        ours_gz = self.path("ours.tgz")
        ost("-z", "--options", "threads=4", "-cf", ours_gz, "-C", self.src, ".")
        with open(ours_gz, "rb") as f:
            ours_gzip = f.read()
        cases = [
            ("ostrel's parallel gzip", ours_gzip, len(ours_gzip) * 3 // 4, b"gzip"),
            ("xz block", xz_blocks, len(xz_blocks) * 3 // 4, b"Lzma library error"),
            ("second zstd frame", first + second, len(first) + len(second) // 2, b"zstd"),
            ("ostrel's threaded zstd", ours_zstd, len(ours_zstd) * 3 // 4, b"zstd"),
        ]
        names = ost("-tf", self.path("plain.tar")).split()
        for what, data, at, message in cases:
            with self.subTest(damage=what):
                damaged = bytearray(data)
                damaged[at] ^= 0x55
                archive = self.path("damaged.out")
                with open(archive, "wb") as f:
                    f.write(bytes(damaged))
                status, out, err = ostrel_checked("-tf", archive)
                self.assertNotEqual(status, 0)
                self.assertIn(message, err)
                listed = out.split()
                self.assertGreater(len(listed), 5, err)
                self.assertEqual(listed, names[:len(listed)])

    def test_auto_compress_follows_the_archive_name(self):
        suffixes = {
            ".tar.gz": "gzip", ".tgz": "gzip", ".taz": "gzip", ".tar.bz2": "bzip2", ".tbz": "bzip2",
            ".tbz2": "bzip2", ".tar.xz": "xz", ".txz": "xz", ".tar.lzma": "lzma", ".tlz": "lzma",
            ".tar.Z": "compress", ".taZ": "compress", ".tar.zst": "zstd", ".tzst": "zstd",
        }
        small = self.path("small")
        os.makedirs(small)
        with open(os.path.join(small, "x"), "wb") as f:
            f.write(b"hello\n" * 100)
        for suffix, compression in list(suffixes.items()) + [(".tar", None), (".z", None)]:
            with self.subTest(suffix=suffix):
                archive = self.path("auto" + suffix)
                ost("-caf", archive, "-C", small, "x")
                with open(archive, "rb") as f:
                    head = f.read(8)
                if compression is None:
                    self.assertTrue(all(not head.startswith(m) for m in MAGIC.values()), head)
                else:
                    self.assertTrue(head.startswith(MAGIC[compression]), head)
                self.assertEqual(ost("-tf", archive), b"x\n")
        # An explicit choice wins over the name.
        archive = self.path("explicit.tar.gz")
        ost("-c", "-a", "--zstd", "-f", archive, "-C", small, "x")
        with open(archive, "rb") as f:
            self.assertTrue(f.read(4) == MAGIC["zstd"])


if __name__ == "__main__":
    unittest.main()
