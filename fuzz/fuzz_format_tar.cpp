// The tar reader alone (with the reader of empty input, which takes what tar refuses at length 0).
#include "fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return fuzz_client::read_all(data, size,
                                 {archive_read_support_format_tar, archive_read_support_format_empty});
}
