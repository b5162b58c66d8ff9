"""The library as a user gets it: a plain optimised build, installed into a scratch prefix, and
programs built against the installed files alone, through pkg-config and through the CMake
package."""
import io
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("KESTRUM_SOURCE_DIR", Path(__file__).resolve().parents[2]))
# Kept between runs (inside the outer build directory) so that a rerun rebuilds only what changed.
BUILD = Path(os.environ.get("KESTRUM_INSTALL_BUILD", SOURCE / "build-install-check"))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CC = os.environ.get("CC", "cc")
VERSION = os.environ.get("KESTRUM_VERSION")
JOBS = str(min(os.cpu_count() or 1, 4))

LIST_C = r"""
#include <stdio.h>
#include <archive.h>
#include <archive_entry.h>

int main(int argc, char **argv) {
    struct archive *a = archive_read_new();
    struct archive_entry *entry;
    int r;
    archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    if (argc < 2 || archive_read_open_filename(a, argv[1], 10240) != ARCHIVE_OK) {
        fprintf(stderr, "%s\n", archive_error_string(a));
        return 1;
    }
    printf("%s\n", archive_version_string());
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK)
        printf("%s %lld\n", archive_entry_pathname(entry), (long long)archive_entry_size(entry));
    printf("%s\n", archive_compression_name(a));
    if (r != ARCHIVE_EOF) fprintf(stderr, "%s\n", archive_error_string(a));
    archive_read_finish(a);
    return r == ARCHIVE_EOF ? 0 : 1;
}
"""

CONSUMER_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(list C)
find_package(kestrum REQUIRED)
add_executable(list list.c)
target_link_libraries(list PRIVATE kestrum::kestrum)
"""
# The archive, linked from a C-only project, must bring its own libraries and the C++ runtime.
CONSUMER_STATIC = """add_executable(list_static list.c)
target_link_libraries(list_static PRIVATE kestrum::kestrum_static)
"""

MEMBERS = {"top/a.txt": b"alpha\n", "top/sub/b.bin": bytes(range(256)) * 5}


def run(args, env=None, cwd=None):
    proc = subprocess.run(args, capture_output=True, text=True, env=env, cwd=cwd, timeout=800)
    if proc.returncode != 0:
        raise AssertionError(f"{args} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc.stdout


def public_functions(include_dir):
    """Every function the installed headers declare (callback typedefs are types, not functions)."""
    names = set()
    for header in ("archive.h", "archive_entry.h"):
        text = (include_dir / header).read_text()
        text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
        text = re.sub(r"^#.*$", "", text, flags=re.M)
        text = re.sub(r"\btypedef\b[^;]*;", "", text)
        names |= set(re.findall(r"\b(archive_\w+)\s*\(", text))
    return names


class InstalledLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        BUILD.mkdir(parents=True, exist_ok=True)
        run([CMAKE, "-S", str(SOURCE), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release",
             "-DKESTRUM_TESTS=OFF", "-DKESTRUM_SANITIZE=OFF", "-DKESTRUM_FUZZ=OFF",
             "-DKESTRUM_BENCH=OFF", f"-DCMAKE_C_COMPILER={CC}",
             f"-DCMAKE_CXX_COMPILER={os.environ.get('CXX', 'c++')}"])
        run([CMAKE, "--build", str(BUILD), "-j", JOBS])
        cls.scratch = tempfile.TemporaryDirectory(prefix="kestrum_install_")
        cls.addClassCleanup(cls.scratch.cleanup)  # runs even when the set-up below fails
        cls.tmp = Path(cls.scratch.name)
        cls.prefix = cls.tmp / "prefix"
        run([CMAKE, "--install", str(BUILD), "--prefix", str(cls.prefix)])
        pc = list(cls.prefix.glob("lib*/pkgconfig/kestrum.pc"))
        assert len(pc) == 1, pc
        cls.libdir = pc[0].parent.parent
        cls.archive = cls.tmp / "sample.tar.gz"
        with tarfile.open(cls.archive, "w:gz", format=tarfile.USTAR_FORMAT) as tar:
            for name, data in MEMBERS.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        (cls.tmp / "list.c").write_text(LIST_C)

    def expect_listing(self, program, env=None):
        out = run([str(program), str(self.archive)], env=env)
        want = [f"kestrum {VERSION}" if VERSION else out.splitlines()[0]]
        want += [f"{name} {len(data)}" for name, data in MEMBERS.items()] + ["gzip"]
        self.assertEqual(out.splitlines(), want)

    def test_layout(self):
        lib, so = self.libdir, f"libkestrum.so.{VERSION}"
        expected = ["include/archive.h", "include/archive_entry.h", "bin/ostrel",
                    "share/man/man1/ostrel.1", "share/man/man3/kestrum.3"]
        expected = [self.prefix / p for p in expected]
        expected += [lib / "libkestrum.a", lib / "libkestrum_fe.a", lib / "libkestrum.so",
                     lib / "cmake/kestrum/kestrumConfig.cmake",
                     lib / "cmake/kestrum/kestrumConfigVersion.cmake"]
        pumet = (SOURCE / "cpio/cpio.cpp").exists()
        for path in (self.prefix / "bin/pumet", self.prefix / "share/man/man1/pumet.1"):
            (self.assertTrue if pumet else self.assertFalse)(path.exists(), path)
        for path in expected:
            self.assertTrue(path.exists(), path)
        # libxml2 and libcrypto are opened when first needed, so nothing installed loads them at start.
        for binary in (self.prefix / "bin/ostrel", lib / "libkestrum.so"):
            needed = run(["readelf", "-d", str(binary)])
            for name in ("libxml2", "libcrypto"):
                self.assertNotIn(name, needed, binary)
        if VERSION:
            self.assertTrue((lib / so).is_file(), so)
            soname = run(["readelf", "-d", str(lib / so)])
            self.assertIn(f"[libkestrum.so.{VERSION.split('.')[0]}]", soname)
        # The manual pages must render cleanly, not merely exist.
        if shutil.which("groff"):
            for page in self.prefix.glob("share/man/man*/*"):
                proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", str(page)],
                                      capture_output=True, text=True)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""), page)

    def test_versions_agree(self):
        out = run([str(self.prefix / "bin/ostrel"), "--version"])
        if VERSION:
            self.assertEqual(out, f"ostrel {VERSION} - kestrum {VERSION}\n")
        header = (self.prefix / "include/archive.h").read_text()
        string = re.search(r'#define ARCHIVE_VERSION_STRING "([^"]*)"', header).group(1)
        self.assertEqual(out.split(" - ")[1].strip(), string)

    def test_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=str(self.libdir / "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "--static", "kestrum"], env=env).split()
        program = self.tmp / "list_pc"
        run([CC, str(self.tmp / "list.c"), *flags, "-o", str(program)])
        # The linker prefers the shared library, so the program finds it at run time.
        self.expect_listing(program, env=dict(os.environ, LD_LIBRARY_PATH=str(self.libdir)))
        # The private libraries alone must complete a link against the archive.
        static_flags = [str(self.libdir / "libkestrum.a") if f == "-lkestrum" else f for f in flags]
        static_program = self.tmp / "list_static"
        run([CC, str(self.tmp / "list.c"), *static_flags, "-o", str(static_program)])
        self.assertNotIn("libkestrum", run(["readelf", "-d", str(static_program)]))
        self.expect_listing(static_program)

    def test_cmake_package(self):
        project = self.tmp / "consumer"
        project.mkdir()
        (project / "CMakeLists.txt").write_text(CONSUMER_CMAKE + CONSUMER_STATIC)
        shutil.copy(self.tmp / "list.c", project / "list.c")
        build = project / "build"
        run([CMAKE, "-S", str(project), "-B", str(build), f"-DCMAKE_PREFIX_PATH={self.prefix}",
             f"-DCMAKE_C_COMPILER={CC}"])
        run([CMAKE, "--build", str(build)])
        self.expect_listing(build / "list")
        self.assertIn("libkestrum.so", run(["readelf", "-d", str(build / "list")]))
        self.expect_listing(build / "list_static")
        self.assertNotIn("libkestrum", run(["readelf", "-d", str(build / "list_static")]))

    def test_shared_library_exports_only_the_public_interface(self):
        out = run(["nm", "-D", "--defined-only", str(self.libdir / "libkestrum.so")])
        exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
        self.assertTrue(exported)
        self.assertEqual(sorted(exported - public_functions(self.prefix / "include")), [])


if __name__ == "__main__":
    unittest.main()
