// Every decompression filter and every format reader at once, as a program that reads whatever it
// is given sets up its handle: stacked filters and the bidding between readers get exercised here.
#include "fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return fuzz_client::read_all(data, size,
                                 {archive_read_support_compression_all, archive_read_support_format_all});
}
