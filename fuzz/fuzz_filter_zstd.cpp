// The zstd filter alone (frames and skippable frames), with the tar reader reading whatever it
// decodes, the way a real read uses a filter's output.
#include "fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return fuzz_client::read_all(data, size,
                                 {archive_read_support_compression_zstd, archive_read_support_format_tar});
}
