#include "system/signal_wakeup.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/platform.h"
#include "system/io.h"

namespace corvel {
namespace {

// The write end for each signal: the only state the handler touches.
constinit std::array<int, NSIG> writeEnds = [] {
    std::array<int, NSIG> ends{};
    ends.fill(-1);
    return ends;
}();

extern "C" void onWakeSignal(int signal) {
    int savedErrno = errno;
    char byte = 0;
    ssize_t ignored = ::write(writeEnds[static_cast<std::size_t>(signal)], &byte, 1);
    (void)ignored;
    errno = savedErrno;
}

}  // namespace

int wakeOnSignal(int signal, int flags) {
    std::array<int, 2> ends{};
    bool piped = platform::openPipe(ends) == 0;
    if (piped) {
        for (int fd : ends) setNonBlocking(fd, true);
        writeEnds[static_cast<std::size_t>(signal)] = ends[1];
    }
    struct sigaction action {};
    action.sa_handler = onWakeSignal;
    action.sa_flags = SA_RESTART | flags;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    return piped ? ends[0] : -1;
}

void drainWakeups(int readEnd) {
    std::array<char, 64> drained{};
    while (readEnd >= 0 && ::read(readEnd, drained.data(), drained.size()) > 0) {
    }
}

}  // namespace corvel
