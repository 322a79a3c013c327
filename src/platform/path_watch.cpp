// The parts of PathWatch and DirectoryWatch that are the same on every platform: owning its descriptors.

#include <unistd.h>

#include <utility>

#include "platform/platform.h"

namespace corvel::platform {

PathWatch::~PathWatch() { close(); }

PathWatch::PathWatch(PathWatch&& other) noexcept
    : events_(std::exchange(other.events_, -1)), target_(std::exchange(other.target_, -1)) {}

PathWatch& PathWatch::operator=(PathWatch&& other) noexcept {
    if (this != &other) {
        close();
        events_ = std::exchange(other.events_, -1);
        target_ = std::exchange(other.target_, -1);
    }
    return *this;
}

void PathWatch::close() {
    if (events_ >= 0) ::close(events_);
    if (target_ >= 0) ::close(target_);
    events_ = target_ = -1;
}

DirectoryWatch::~DirectoryWatch() {
    for (const auto& [path, fd] : files_) ::close(fd);
    if (directory_ >= 0) ::close(directory_);
    if (events_ >= 0) ::close(events_);
}

}  // namespace corvel::platform
