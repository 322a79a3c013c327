// The status file as the start-up check and the corvel tool read it.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/status_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (std::optional<corvel::StatusFields> fields = corvel::decodeStatus(text)) {
        if (std::optional<pid_t> daemon = corvel::recordedDaemon(*fields); daemon && *daemon < 1) std::abort();
        // What was read back encodes again, whatever bytes its strings hold.
        if (!corvel::decodeStatus(corvel::encodeStatus(*fields))) std::abort();
    }
    return 0;
}
