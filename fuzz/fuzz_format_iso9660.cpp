// The ISO9660 reader alone: volume descriptors, the directory tree, Rock Ridge, Joliet, zisofs.
#include "fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return fuzz_client::read_all(data, size, {archive_read_support_format_iso9660});
}
