#pragma once

// A Session in the test's process, with real socket pairs for the connections that receive
// its output: the daemon's end goes into a link, the test reads frames from the other.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "link/side_clients.h"
#include "protocol/frame.h"
#include "session/session.h"
#include "system/io.h"

namespace corvel::test {

class SessionFixture : public testing::Test {
protected:
    void TearDown() override {
        dropClient(session_.link);
        for (SideClient& client : session_.side.clients) dropClient(client.link);
        for (int fd : peers_) ::close(fd);
    }

    // Connects `link` to a new peer; the peer's descriptor is returned for reading.
    int connect(ClientLink& link) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        setNonBlocking(ends[0], true);
        setNonBlocking(ends[1], true);
        link.client = ends[0];
        peers_.push_back(ends[1]);
        return ends[1];
    }

    // A watcher of the side socket, as its hello left it.
    SideClient& addWatcher() {
        session_.side.path = "side";  // the daemon serves watchers
        SideClient client;
        client.link.sideClient = true;
        client.role = SideRole::watcher;
        session_.side.clients.push_back(std::move(client));
        return session_.side.clients.back();
    }

    // Every whole frame that has reached `peer`, once all that `link` holds is written.
    static std::vector<Frame> framesAt(int peer, ClientLink& link) {
        FrameAssembler frames;
        std::vector<std::uint8_t> buffer(65'536);
        for (bool more = true; more;) {
            EXPECT_TRUE(flushOutbox(link));
            more = !link.outbox.empty();
            ssize_t n;
            while ((n = ::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
                frames.feed(Bytes(buffer.data(), static_cast<std::size_t>(n)));
                more = true;
            }
        }
        std::vector<Frame> all;
        while (std::optional<Frame> frame = frames.next()) all.push_back(std::move(*frame));
        return all;
    }

    static std::vector<FrameType> kinds(const std::vector<Frame>& frames) {
        std::vector<FrameType> all;
        for (const Frame& frame : frames) all.push_back(frame.kind());
        return all;
    }

    static std::vector<std::string> payloads(const std::vector<Frame>& frames) {
        std::vector<std::string> all;
        for (const Frame& frame : frames) all.emplace_back(frame.payload.text());
        return all;
    }

    Session session_;

private:
    std::vector<int> peers_;
};

}  // namespace corvel::test
