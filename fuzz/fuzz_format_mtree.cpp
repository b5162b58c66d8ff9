// The mtree reader alone: lines, continuations, /set and /unset, keyword values. Data comes from
// files below the current directory that the description happens to name.
#include "fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return fuzz_client::read_all(data, size, {archive_read_support_format_mtree});
}
