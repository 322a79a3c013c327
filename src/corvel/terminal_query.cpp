#include "corvel/terminal_query.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace corvel::tool {

void TerminalQuery::start() {
    bool ownTerminal = console_.interactive() && console_.style() == TerminalMode::Style::raw && screen_.isTerminal();
    if (asked_ || !ownTerminal) return;
    asked_ = true;
    probe_.emplace();
    deadline_ = clock_.now() + answerTimeout;
    screen_.show(TerminalProbe::queries());
}

std::optional<int> TerminalQuery::msLeft() const {
    if (!probe_) return std::nullopt;
    return clock_.msUntil(deadline_);
}

ByteBuffer TerminalQuery::filter(Bytes typed) { return probe_->filter(typed); }

std::optional<std::string> TerminalQuery::takeLateAnswersNote() {
    if (probe_->takeLateAnswers() == 0 || saidLateAnswers_) return std::nullopt;
    saidLateAnswers_ = true;
    return "[this terminal answered corvel's query about itself after " + std::to_string(answerTimeout.count()) +
           " s; the late answer was not typed]";
}

TerminalQuery::Progress TerminalQuery::check() {
    Progress progress;
    if (!probe_) return progress;
    bool timeUp = clock_.now() >= deadline_;
    if (probe_->finished() || (timeUp && probe_->late())) {
        progress.reportChanged = takeReport();
        probe_.reset();
        return progress;
    }
    if (!timeUp) return progress;
    progress.typed = probe_->giveUp();
    progress.reportChanged = takeReport();
    deadline_ = clock_.now() + lateAnswerTimeout;
    return progress;
}

// What the terminal has said so far; true when that is more than before.
bool TerminalQuery::takeReport() {
    ByteBuffer report = encodeTerminalReport(probe_->report());
    Bytes said = report.bytes();
    if (said.empty() || (report_ && std::equal(said.begin(), said.end(), report_->bytes().begin(), report_->bytes().end()))) {
        return false;
    }
    report_ = std::move(report);
    return true;
}

void TerminalQuery::swallowAnswers(int drainTimeoutMs) {
    if (!probe_ || probe_->late()) return;
    screen_.drain(drainTimeoutMs);  // the queries themselves may still be queued
    auto until = std::min(deadline_, clock_.now() + answersAtLeaveTimeout);
    while (!probe_->finished()) {
        pollfd input{console_.keysFd(), POLLIN, 0};
        int ready = clock_.wait({&input, 1}, clock_.msUntil(until));
        if (ready == 0 || (ready < 0 && errno != EINTR)) break;
        if (ready < 0) continue;
        std::array<std::uint8_t, 4096> buffer;
        ssize_t n = console_.readKeys(buffer);
        if (n <= 0) break;
        (void)probe_->filter(Bytes(buffer.data(), static_cast<std::size_t>(n)));
    }
    probe_.reset();
}

}  // namespace corvel::tool
