#include "corvel/input_record.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "system/session_files.h"

namespace corvel::tool {
namespace {

// How long an earlier round's proxy is given to stop when asked, and then after being killed.
constexpr auto askedStopWait = std::chrono::milliseconds(2000);
constexpr auto killedStopWait = std::chrono::milliseconds(1000);
// A holder of the same round is a rival attempt, which its client gives up on (and which then
// ends) as soon as this one or another gets through; one that still holds on after this long
// serves no client and is stopped too.
constexpr auto rivalGrace = std::chrono::milliseconds(3000);
constexpr int reopenAttempts = 4;

// The decimal number that `digits` spell, when each is one and it fits in `most`.
std::optional<std::uint64_t> decimalField(std::string_view digits, std::uint64_t most) {
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (most - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<InputRecordContents> readContents(int fd) {
    // One byte more than a record: a longer file is none either.
    char text[inputRecordLength + 1] = {};
    if (::pread(fd, text, sizeof text, 0) != static_cast<ssize_t>(inputRecordLength)) return std::nullopt;
    return parseInputRecord(std::string_view(text, inputRecordLength));
}

// Locks the record for a proxy of `round`. A holder of an earlier round is stopped: asked
// first (SIGTERM, which a proxy answers by handing what it has to the session and leaving),
// then killed. A holder of this round is waited for a while, and one of a later round until
// this proxy's client gives up on it.
bool lockRecord(int fd, std::uint32_t round, const std::function<bool()>& abandoned, bool& gaveUp) {
    auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> askedAt;
    bool killed = false;
    for (;;) {
        if (lockWholeFile(fd)) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
        if (abandoned()) {
            gaveUp = true;
            return false;
        }
        auto now = std::chrono::steady_clock::now();
        // A holder that has only just taken the lock may not have written its round yet.
        std::optional<InputRecordContents> holder =
            now - start >= std::chrono::milliseconds(20) ? readContents(fd) : std::nullopt;
        bool stale = askedAt || (holder && (holder->round < round || (holder->round == round && now - start >= rivalGrace)));
        if (stale && (!askedAt || (!killed && now - *askedAt >= askedStopWait))) {
            if (pid_t pid = lockHolderOf(fd); pid > 0) ::kill(pid, askedAt ? SIGKILL : SIGTERM);
            killed = askedAt.has_value();
            if (!askedAt) askedAt = now;
        } else if (killed && now - *askedAt >= askedStopWait + killedStopWait) {
            return false;
        }
        ::usleep(10000);
    }
}

}  // namespace

std::optional<InputRecordContents> parseInputRecord(std::string_view text) {
    if (text.size() != inputRecordLength || text[20] != ' ' || text.back() != '\n') return std::nullopt;
    std::optional<std::uint64_t> delivered = decimalField(text.substr(0, 20), UINT64_MAX);
    std::optional<std::uint64_t> round = decimalField(text.substr(21, 10), UINT32_MAX);
    if (!delivered || !round) return std::nullopt;
    return InputRecordContents{*delivered, static_cast<std::uint32_t>(*round)};
}

std::optional<InputRecord> InputRecord::take(const std::string& path, std::uint64_t clientSays, std::uint32_t round,
                                             const std::function<bool()>& abandoned) {
    OwnedFd fd;
    bool gaveUp = false;
    // A record removed between our open and our lock (as abandoned, or by a rival attempt
    // that made it and gave up) counts nothing any more: the path is opened again.
    for (int attempt = 0; attempt < reopenAttempts; ++attempt) {
        fd = openInputRecord(path);
        if (fd.get() < 0 || !lockRecord(fd.get(), round, abandoned, gaveUp)) {
            fd.reset();
            break;
        }
        if (identityOf(fd.get()) == identityAt(path.c_str())) break;
        fd.reset();
    }
    if (fd.get() < 0) {
        if (gaveUp) return std::nullopt;
        return InputRecord(path, OwnedFd(), clientSays, round, false);
    }
    std::optional<InputRecordContents> last = readContents(fd.get());
    std::uint64_t delivered = last ? std::max(clientSays, last->delivered) : clientSays;
    // Whatever the file held, it holds one record from now on.
    (void)::ftruncate(fd.get(), static_cast<off_t>(inputRecordLength));
    // After a lost link the record must be there: one that is gone leaves the count unknown.
    bool certain = last.has_value() || round == 0;
    InputRecord record(path, std::move(fd), delivered, round, certain);
    record.inherited_ = last.has_value();
    record.note(delivered);
    return record;
}

void InputRecord::note(std::uint64_t delivered) {
    delivered_ = delivered;
    if (fd_.get() < 0) return;
    char text[inputRecordLength + 1];
    (void)std::snprintf(text, sizeof text, "%020" PRIu64 " %010" PRIu32 "\n", delivered, round_);
    (void)::pwrite(fd_.get(), text, inputRecordLength, 0);
}

void InputRecord::forget() {
    if (fd_.get() >= 0) removeOwnFile(path_.c_str(), identityOf(fd_.get()));
}

void InputRecord::keep() {
    if (fd_.get() >= 0) (void)::futimens(fd_.get(), nullptr);
}

void InputRecord::dropUnused() {
    if (!inherited_) forget();
}

}  // namespace corvel::tool
