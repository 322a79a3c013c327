#pragma once

// A TCP relay on 127.0.0.1 that can freeze as a network does: while frozen it moves no byte
// either way and closes nothing, and connections made meanwhile are accepted and held the
// same way. Thawed, everything held flows on. It runs on a thread of its own.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "system/io.h"

namespace corvel::test {

class FreezingRelay {
public:
    // Relays to `targetPort` on 127.0.0.1; port() is 0 when no port could be had.
    explicit FreezingRelay(int targetPort);
    ~FreezingRelay();
    FreezingRelay(const FreezingRelay&) = delete;
    FreezingRelay& operator=(const FreezingRelay&) = delete;

    int port() const { return port_; }
    void freeze();
    void thaw();
    // Connections accepted so far, frozen or not.
    int accepted() const { return accepted_.load(); }

private:
    struct Pair;
    void run();
    void wake();
    void acceptOne();

    int targetPort_;
    int port_ = 0;
    OwnedFd listener_;
    OwnedFd wakeRead_, wakeWrite_;
    std::atomic<bool> frozen_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::vector<std::unique_ptr<Pair>> pairs_;  // the relay thread's alone
    std::thread thread_;
};

}  // namespace corvel::test
