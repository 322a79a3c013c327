// The parts of PathWatch and DirectoryWatch that are the same on every platform: owning its descriptors.

#include <unistd.h>

#include <utility>

#include "platform/platform.h"

namespace corvel::platform {

PathWatch::~PathWatch() { close(); }

PathWatch::PathWatch(PathWatch&& other) noexcept
    : events_(std::exchange(other.events_, -1)), targets_(std::exchange(other.targets_, {})) {}

PathWatch& PathWatch::operator=(PathWatch&& other) noexcept {
    if (this != &other) {
        close();
        events_ = std::exchange(other.events_, -1);
        targets_ = std::exchange(other.targets_, {});
    }
    return *this;
}

void PathWatch::close() {
    if (events_ >= 0) ::close(events_);
    for (int target : targets_) ::close(target);
    events_ = -1;
    targets_.clear();
}

DirectoryWatch::~DirectoryWatch() {
    for (const auto& [path, fd] : files_) ::close(fd);
    if (directory_ >= 0) ::close(directory_);
    if (events_ >= 0) ::close(events_);
}

}  // namespace corvel::platform
