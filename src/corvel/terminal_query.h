#pragma once

// The terminal probe over one attach: the terminal is asked about itself once, when it is
// this client's own, for the session to answer with while none is attached; its answers are
// taken out of the keys, and what it said is kept as a report for each connection that takes
// one. The deadline is for its answers, then for late ones.

#include <chrono>
#include <optional>
#include <string>

#include "corvel/console.h"
#include "corvel/loop_clock.h"
#include "corvel/screen.h"
#include "term/terminal_probe.h"

namespace corvel::tool {

class TerminalQuery {
public:
    // How long a terminal may take to answer about itself; its answers are taken out of the
    // keys until then. Every terminal answers at once, but over a slow link to the terminal
    // (ssh to the machine corvel runs on) they take a round trip.
    static constexpr auto answerTimeout = std::chrono::seconds(3);
    // Answers that come later still are left out of the keys for this much longer; past it,
    // what looks like one is typed.
    static constexpr auto lateAnswerTimeout = std::chrono::seconds(30);
    // An attach that ends while the answers are due waits at most this long for them, so that
    // they are not typed into whatever reads the terminal next.
    static constexpr auto answersAtLeaveTimeout = std::chrono::seconds(1);

    TerminalQuery(Console& console, LoopClock& clock, Screen& screen)
        : console_(console), clock_(clock), screen_(screen) {}

    // Asks, the first time only, when keys and screen are this client's own raw terminal.
    void start();
    bool running() const { return probe_.has_value(); }
    // The milliseconds until its deadline, while it runs.
    std::optional<int> msLeft() const;
    // What was typed, without the terminal's answers.
    ByteBuffer filter(Bytes typed);
    // Late answers were left out of the keys: said once, since they held the terminal up.
    std::optional<std::string> takeLateAnswersNote();

    // Ends the probe once the terminal has answered or the time for late answers is up. When
    // the time to answer is up, what was held back as a possible answer is typed after all.
    struct Progress {
        ByteBuffer typed;            // keys after all
        bool reportChanged = false;  // the terminal said more: the report goes out again
    };
    Progress check();
    // What the terminal has said of itself, once it said something (a terminal-report payload).
    const std::optional<ByteBuffer>& report() const { return report_; }
    // The attach ends while the answers are still due: they are read and dropped (with any key
    // typed meanwhile), for a short while, rather than typed into whatever reads the terminal next.
    void swallowAnswers(int drainTimeoutMs);

private:
    bool takeReport();

    Console& console_;
    LoopClock& clock_;
    Screen& screen_;
    std::optional<TerminalProbe> probe_;
    LoopClock::Clock::time_point deadline_{};
    bool asked_ = false;
    bool saidLateAnswers_ = false;
    std::optional<ByteBuffer> report_;
};

}  // namespace corvel::tool
