// The cpio reader alone, in all its forms: odc, newc with and without checksum, binary in both
// byte orders.
//
// Seeds in fuzz/corpus/fuzz_format_cpio, made from a small tree t/ (a.txt, dir, dir/b.txt,
// symbolic link link, hard link hard of a.txt), names given in that order on standard input:
//   cpio -o -H odc > odc.cpio; cpio -o -H newc > newc.cpio; cpio -o -H crc > crc.cpio;
//   cpio -o -H bin > bin.cpio (little-endian here);
//   bin_be.cpio: bin.cpio with every 16-bit header word byte-swapped, names and data as they were
#include "fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return fuzz_client::read_all(data, size, {archive_read_support_format_cpio});
}
