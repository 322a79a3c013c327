// The arithmetic of a remote attach's resume. Output: the proxy replays from where the client
// left off when the history still holds it, so that what the client had and what it is sent
// are the session's output once, with nothing missing; else the whole history. Input: the
// client's ledger, acknowledged and settled by far sides that count correctly, never loses
// a key unseen, never sends one twice, and never sends a later key without the earlier ones.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "client/input_ledger.h"
#include "corvel/resume_point.h"
#include "oracle.h"

namespace {

using corvel::InputLedger;
using corvel::fuzz::expect;

void checkReplay(FuzzedDataProvider& input) {
    auto historySize = input.ConsumeIntegral<std::uint32_t>();
    auto historyEnd = input.ConsumeIntegralInRange<std::uint64_t>(historySize, UINT64_MAX);
    std::uint64_t historyStart = historyEnd - historySize;
    std::optional<std::uint64_t> from;
    if (input.ConsumeBool()) from = input.ConsumeIntegral<std::uint64_t>();
    bool sameSession = input.ConsumeBool();
    std::uint64_t start = corvel::tool::resumePoint(historyStart, historyEnd, from, sameSession);
    expect(start >= historyStart && start <= historyEnd, "the replay starts within the history");
    bool clientHasUpToStart = sameSession && from && *from == start;
    expect(clientHasUpToStart || start == historyStart,
           "a replay not joined to the client's output is whole");
    if (sameSession && from && *from >= historyStart && *from <= historyEnd) {
        expect(start == *from, "the client is sent exactly what follows what it has");
    }
}

void checkLedger(FuzzedDataProvider& input) {
    InputLedger ledger;
    std::string stream;  // every byte at its offset in the count the far side keeps
    std::uint64_t acknowledged = 0;
    auto now = InputLedger::Clock::time_point{} + std::chrono::hours(1);
    while (input.remaining_bytes() > 0) {
        now += std::chrono::milliseconds(input.ConsumeIntegralInRange<int>(0, 8000));
        switch (input.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: {
                std::string typed = input.ConsumeRandomLengthString(16);
                ledger.sent(corvel::asBytes(typed), now);
                stream += typed;
                break;
            }
            case 1:
                acknowledged =
                    input.ConsumeIntegralInRange<std::uint64_t>(acknowledged, stream.size());
                ledger.acknowledged(acknowledged);
                break;
            default: {
                std::uint64_t delivered =
                    input.ConsumeIntegralInRange<std::uint64_t>(acknowledged, stream.size());
                bool certain = input.ConsumeBool();
                InputLedger::Settlement settled = ledger.settle(delivered, certain, now);
                std::string missing = stream.substr(delivered);
                expect(settled.resend.size() + settled.lost == missing.size(),
                       "every key is delivered, resent or reported");
                expect(settled.resend.empty() || settled.lost == 0,
                       "keys are resent all together or not at all");
                expect(settled.resend.empty() || settled.resend.text() == missing,
                       "what is resent is what is missing");
                expect(settled.resend.empty() || certain,
                       "nothing is resent when the far side's count is uncertain");
                expect(settled.lost == 0 || settled.uncertain == !certain,
                       "a report says whether it is sure");
                acknowledged = delivered;
                if (settled.lost > 0) stream.resize(delivered);  // the reported keys are forgotten
            }
        }
        expect(ledger.acknowledgedOffset() == acknowledged,
               "the ledger counts what the far side acknowledged");
        expect(ledger.unacknowledgedBytes() == stream.size() - acknowledged,
               "the rest waits for an acknowledgement");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    checkReplay(input);
    checkLedger(input);
    return 0;
}
