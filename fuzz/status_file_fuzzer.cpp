// The status file as the start-up check and the corvel tool read it.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "record/status_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    corvel::RecordedDaemon recorded = corvel::readRecordedDaemon(text);
    if (recorded.pid && *recorded.pid < 1) std::abort();
    if (std::optional<corvel::StatusFields> fields = corvel::decodeStatus(text)) {
        // What was read back encodes again, whatever bytes its strings hold.
        if (!corvel::decodeStatus(corvel::encodeStatus(*fields))) std::abort();
    }
    return 0;
}
