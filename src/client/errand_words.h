#pragma once

// What `corvel` and libcorvel say about an errand that failed: one sentence for each code,
// made from the facts that came with it, without the tool's "corvel: " lead.

#include <string>

#include "client/errands.h"

namespace corvel {

// The sentence for `failure` of an errand to `target`. A time that ran out is named by the
// caller (`timeGiven`: "--timeout", say), which alone knows what the user gave. A start's
// failure has none: the lines it said are its facts.
std::string errandSentence(const ErrandTarget& target, const ErrandFailure& failure,
                           const std::string& timeGiven = "the time given");

}  // namespace corvel
