#include "corvel/loop_clock.h"

#include "platform/platform.h"

namespace corvel::tool {
namespace {

class SystemClock final : public LoopClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
    InputLedger::Clock::time_point wallNow() const override { return InputLedger::Clock::now(); }
    int wait(std::span<pollfd> entries, int timeoutMs) override {
        return platform::pollDescriptors(entries.data(), entries.size(), timeoutMs);
    }
};

}  // namespace

LoopClock& systemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace corvel::tool
