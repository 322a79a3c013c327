/*
 * Keeps a queue of sent input and an offset up to which the far side has confirmed it.
 * Acknowledgements eat the queue from the front, and after a reconnect settle turns what remains
 * into either bytes to resend or a loss report.
 */
#include "client/input_ledger.h"

#include <algorithm>

namespace corvel {

void InputLedger::sent(Bytes bytes, Clock::time_point typedAt) {
    if (bytes.empty()) return;
    Typed typed{ByteBuffer(), typedAt};
    typed.bytes.append(bytes);
    unacknowledged_.push_back(std::move(typed));
}

void InputLedger::acknowledged(std::uint64_t offset) {
    // An offset may end inside an entry. With 10 acknowledged, entries of 4 and 6 bytes and an
    // offset of 16, the first entry goes, and the second loses 2 bytes and keeps 4.
    while (acknowledged_ < offset && !unacknowledged_.empty()) {
        ByteBuffer& oldest = unacknowledged_.front().bytes;
        std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(offset - acknowledged_, oldest.size()));
        oldest.consume(taken);
        acknowledged_ += taken;
        if (oldest.empty()) unacknowledged_.pop_front();
    }
    // Counting goes on from where the far side says, whatever this side knew of.
    if (unacknowledged_.empty()) acknowledged_ = std::max(acknowledged_, offset);
}

std::size_t InputLedger::unacknowledgedBytes() const {
    std::size_t total = 0;
    for (const Typed& typed : unacknowledged_) total += typed.bytes.size();
    return total;
}

InputLedger::Settlement InputLedger::settle(std::uint64_t delivered, bool certain, Clock::time_point lossNoticedAt) {
    acknowledged(delivered);
    Settlement settlement;
    if (unacknowledged_.empty()) return settlement;
    // The oldest remaining entry decides for all of them.
    Clock::time_point firstTyped = unacknowledged_.front().at;
    // All or nothing: later keys without the earlier ones could change what they mean.
    if (certain && firstTyped >= lossNoticedAt - resendWindow) {
        // The entries stay in the ledger until acknowledged, so the resent bytes must not be
        // recorded with sent() a second time.
        for (const Typed& typed : unacknowledged_) settlement.resend.append(typed.bytes.bytes());
        return settlement;
    }
    settlement.lost = unacknowledgedBytes();
    settlement.lostTypedAt = firstTyped;
    settlement.uncertain = !certain;
    unacknowledged_.clear();
    return settlement;
}

}  // namespace corvel
