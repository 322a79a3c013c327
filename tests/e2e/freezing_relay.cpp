#include "e2e/freezing_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/platform.h"

namespace corvel::test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

}  // namespace

// One relayed connection: bytes read from one side wait in its buffer until the other side
// takes them; an end of file is passed on once they have.
struct FreezingRelay::Pair {
    struct Direction {
        std::vector<std::uint8_t> buffer;
        bool ended = false;     // the source reached end of file
        bool passedOn = false;  // and the sink was told
    };
    std::array<OwnedFd, 2> sides;  // the client's, the target's
    std::array<Direction, 2> toward;  // toward[i]: bytes read from sides[i]

    bool done() const { return toward[0].passedOn && toward[1].passedOn; }

    // Moves what poll said can move; false once the pair failed.
    bool step(const std::array<pollfd, 2>& polled) {
        for (int from = 0; from < 2; ++from) {
            int to = 1 - from;
            Direction& d = toward[from];
            if (d.buffer.empty() && !d.ended && (polled[from].revents & (POLLIN | POLLHUP | POLLERR))) {
                d.buffer.resize(65536);
                ssize_t n = ::read(sides[from].get(), d.buffer.data(), d.buffer.size());
                d.buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) d.ended = true;
            }
            if (!d.buffer.empty() && (polled[to].revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = sendNoSignal(sides[to].get(), d.buffer.data(), d.buffer.size());
                if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
                if (n > 0) d.buffer.erase(d.buffer.begin(), d.buffer.begin() + n);
            }
            if (d.ended && d.buffer.empty() && !d.passedOn) {
                ::shutdown(sides[to].get(), SHUT_WR);
                d.passedOn = true;
            }
        }
        return true;
    }
};

FreezingRelay::FreezingRelay(int targetPort) : targetPort_(targetPort) {
    std::array<int, 2> wakePipe{};
    if (::pipe(wakePipe.data()) != 0) return;
    wakeRead_.reset(wakePipe[0]);
    wakeWrite_.reset(wakePipe[1]);
    setNonBlocking(wakeRead_.get(), true);
    listener_.reset(platform::openSocket(AF_INET, SOCK_STREAM));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (listener_.get() < 0 || ::bind(listener_.get(), generic, length) != 0 || ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), generic, &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

FreezingRelay::~FreezingRelay() {
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
}

void FreezingRelay::freeze() {
    frozen_ = true;
    wake();
}

void FreezingRelay::thaw() {
    frozen_ = false;
    wake();
}

void FreezingRelay::wake() {
    if (wakeWrite_.get() >= 0) (void)!::write(wakeWrite_.get(), "x", 1);
}

void FreezingRelay::acceptOne() {
    OwnedFd client(platform::acceptConnection(listener_.get()));
    if (client.get() < 0) return;
    ++accepted_;
    OwnedFd target(platform::openSocket(AF_INET, SOCK_STREAM));
    sockaddr_in address = loopback(targetPort_);
    if (target.get() < 0 || ::connect(target.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    auto pair = std::make_unique<Pair>();
    pair->sides = {std::move(client), std::move(target)};
    for (OwnedFd& side : pair->sides) setNonBlocking(side.get(), true);
    pairs_.push_back(std::move(pair));
}

void FreezingRelay::run() {
    std::vector<pollfd> set;
    while (!stopping_) {
        bool frozen = frozen_;
        set.assign({{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}});
        if (!frozen) {
            for (const auto& pair : pairs_) {
                for (int side = 0; side < 2; ++side) {
                    const Pair::Direction& from = pair->toward[side];
                    const Pair::Direction& into = pair->toward[1 - side];
                    short events = (from.buffer.empty() && !from.ended ? POLLIN : 0) | (into.buffer.empty() ? 0 : POLLOUT);
                    set.push_back({events != 0 ? pair->sides[side].get() : -1, events, 0});
                }
            }
        }
        if (::poll(set.data(), set.size(), -1) < 0 && errno != EINTR) return;
        if (set[1].revents) {
            char drained[64];
            while (::read(wakeRead_.get(), drained, sizeof drained) > 0) {
            }
        }
        if (set[0].revents) acceptOne();
        if (frozen || frozen_) continue;
        for (std::size_t i = 0; i < pairs_.size() && 2 + 2 * i + 1 < set.size(); ++i) {
            std::array<pollfd, 2> polled{set[2 + 2 * i], set[2 + 2 * i + 1]};
            if (!pairs_[i]->step(polled)) pairs_[i]->toward[0].passedOn = pairs_[i]->toward[1].passedOn = true;
        }
        std::erase_if(pairs_, [](const std::unique_ptr<Pair>& pair) { return pair->done(); });
    }
}

}  // namespace corvel::test
