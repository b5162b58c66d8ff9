// The ISO9660 reader alone, on arbitrary bytes.
//
// Run:  fuzz_format_iso9660 -max_total_time=60 <writable copy of fuzz/corpus/fuzz_format_iso9660>
//
// Seeds, made from a small tree t/ (a.txt, a hard link and a symbolic link to it, a chain of
// directories a/b/c/d/e/f/g/h/i holding x, deep enough to be relocated, and z.txt of 42500
// compressible bytes); without padding, so placeholders point just past the last block:
//   genisoimage -quiet -no-pad -o plain.iso t
//   genisoimage -quiet -no-pad -R -J -o rr_joliet.iso t
//   xorriso -no_rc -outdev xorriso_reloc.iso -padding 0 -compliance deep_paths_off \
//       -rr_reloc_dir rr_moved -map t /
//   xorriso -no_rc -outdev xorriso_zisofs.iso -padding 0 -map t / -set_filter_r --zisofs / --
#include <cstddef>
#include <cstdint>

#include "archive.h"
#include "fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return fuzz_client::read_all(data, size, {archive_read_support_format_iso9660});
}
