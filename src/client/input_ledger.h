#pragma once

// The input sent to a session on another machine that its far side has not yet said it
// handed to the session, with when it was typed. After a lost link, the count the next far
// side starts from decides its fate: what it lacks is sent again when it was typed just
// before the loss was noticed, or else reported, so that no key is lost unseen and none
// arrives twice.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "protocol/byte_buffer.h"

namespace corvel {

class InputLedger {
public:
    using Clock = std::chrono::system_clock;

    // Input typed this long before the loss of the link was noticed, or less, is sent again
    // after the reconnect; older input is reported instead: it would land out of its context.
    static constexpr std::chrono::seconds resendWindow{5};

    // What becomes of the input the far side did not receive.
    struct Settlement {
        ByteBuffer resend;                        // to send again, at once and before anything else
        std::size_t lost = 0;                     // bytes not delivered, and not to be sent again
        std::optional<Clock::time_point> lostTypedAt;  // when the first of them was typed
        bool uncertain = false;                   // they may have been delivered after all
    };

    void sent(Bytes bytes, Clock::time_point typedAt);
    // The far side has handed the input up to `offset` to the session.
    void acknowledged(std::uint64_t offset);
    // Where the acknowledged input ends: the next far side starts from there at the least.
    std::uint64_t acknowledgedOffset() const { return acknowledged_; }
    std::size_t unacknowledgedBytes() const;

    // A new far side says it starts from `delivered` (`certain` when it could read how far
    // the last one got): the rest is settled against the moment the loss was noticed. What
    // is reported is forgotten, and the input that follows goes on from `delivered`.
    Settlement settle(std::uint64_t delivered, bool certain, Clock::time_point lossNoticedAt);

private:
    struct Typed {
        ByteBuffer bytes;
        Clock::time_point at;
    };
    std::uint64_t acknowledged_ = 0;
    std::deque<Typed> unacknowledged_;  // from acknowledged_ on, oldest first
};

}  // namespace corvel
