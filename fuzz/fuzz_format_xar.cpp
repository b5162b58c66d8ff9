// The xar reader alone: the header, the compressed table of contents and its XML, the heap with
// every encoding and checksum.
#include "fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return fuzz_client::read_all(data, size, {archive_read_support_format_xar});
}
