// The side socket's protocol, on real sockets: side clients that say hello with a role (or
// with anything else, or not at all), senders whose input frames come in pieces, and an
// attached client typing at the same time, with a pipe standing in for the child's input.
// A hello with one role is welcomed, anything else is closed unanswered; each sender frame
// reaches the child whole, in the sender's order, never inside an attached client's frame;
// a sender that closes its side hears the count of its bytes the child was handed.

#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "oracle.h"
#include "session/client_input.h"
#include "session/side_door.h"
#include "system/io.h"

namespace {

using namespace corvel;
using corvel::fuzz::expect;

enum class Hello { watch, send, wait, anyNames, notHello };

struct Peer {
    int fd = -1;
    Hello hello = Hello::notHello;
    std::string helloNames;           // the names its hello gave
    std::vector<std::string> frames;  // a sender's input payloads, each of its own tag byte
    std::string pending;              // bytes still to write, in order
    bool tooLong = false;             // it announced a frame longer than a sender may send
    bool shut = false;
    std::string received;
};

std::string frameText(FrameType type, const std::string& payload) {
    return std::string(frame(type, asBytes(payload)).text());
}

// Names as decodeNames reads them: split at line feeds, empty ones skipped.
std::size_t rolesIn(const std::string& names) {
    std::set<std::string> roles;
    std::size_t start = 0;
    while (start <= names.size()) {
        std::size_t end = std::min(names.find('\n', start), names.size());
        std::string name = names.substr(start, end - start);
        if (name == "watch" || name == "send" || name == "wait") roles.insert(name);
        start = end + 1;
    }
    return roles.size();
}

Peer scriptFor(FuzzedDataProvider& input, std::uint8_t& nextTag) {
    Peer peer;
    peer.hello = static_cast<Hello>(input.ConsumeIntegralInRange<int>(0, 4));
    const char* fixed[] = {"watch", "send", "wait"};
    if (peer.hello <= Hello::wait) peer.helloNames = fixed[static_cast<int>(peer.hello)];
    if (peer.hello == Hello::anyNames) peer.helloNames = input.ConsumeRandomLengthString(24);
    if (peer.hello == Hello::notHello) {
        peer.pending =
            frameText(static_cast<FrameType>(input.ConsumeIntegralInRange<int>(1, 63)), "x");
        return peer;
    }
    peer.pending = frameText(FrameType::hello, peer.helloNames);
    if (peer.hello != Hello::send) return peer;
    for (int n = input.ConsumeIntegralInRange<int>(0, 6); n > 0 && nextTag != 0; --n) {
        std::string payload(input.ConsumeIntegralInRange<std::size_t>(0, 3000),
                            static_cast<char>(nextTag++));
        peer.frames.push_back(payload);
        peer.pending += frameText(FrameType::input, payload);
    }
    if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
        peer.tooLong = true;
        ByteBuffer header;
        appendFrameHeader(header, static_cast<std::uint8_t>(FrameType::input),
                          senderFrameLimit + 1);
        peer.pending += header.text();
    }
    return peer;
}

void writeSome(int fd, std::string& pending, std::size_t most) {
    ssize_t n = ::write(fd, pending.data(), std::min(most, pending.size()));
    if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
}

void readAll(Peer& peer) {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(peer.fd, buffer, sizeof buffer)) > 0)
        peer.received.append(buffer, static_cast<std::size_t>(n));
}

std::vector<Frame> framesIn(const std::string& bytes) {
    FrameAssembler frames;
    frames.feed(asBytes(bytes));
    std::vector<Frame> all;
    while (std::optional<Frame> frame = frames.next()) all.push_back(std::move(*frame));
    return all;
}

// The stretches of the child's input, one per tag byte, in order: each frame's bytes come
// together, never split by another's.
std::vector<std::pair<std::uint8_t, std::size_t>> runsOf(const std::string& received) {
    std::vector<std::pair<std::uint8_t, std::size_t>> runs;
    for (char c : received) {
        auto tag = static_cast<std::uint8_t>(c);
        if (runs.empty() || runs.back().first != tag) runs.emplace_back(tag, 0);
        ++runs.back().second;
    }
    return runs;
}

struct World {
    Session session;
    int childInput[2] = {-1, -1};
    std::string childReceived;
    std::vector<Peer> peers;
    int owner = -1;  // the attached client's end

    void drainChild() {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(childInput[0], buffer, sizeof buffer)) > 0)
            childReceived.append(buffer, static_cast<std::size_t>(n));
    }
    void pass() {
        // A pass takes none of the session's time: senders never give up on an attached
        // client that stalls mid-frame (the end-to-end suite tests that rule), so the oracle
        // does not hang on how fast this machine runs.
        session.clientHeardAt = std::chrono::steady_clock::now();
        std::vector<pollfd> set;
        addSidePollEntries(session, set);
        (void)::poll(set.data(), set.size(), 0);
        serveSideDoor(session, set, false);
        if (session.link.client >= 0 && clientMayBeRead(session)) {
            ssize_t n = ::read(session.link.client, session.readBuffer.get(), bufferSize);
            if (n > 0)
                takeClientBytes(session,
                                Bytes(session.readBuffer.get(), static_cast<std::size_t>(n)));
        }
        resumeClientInput(session);
        drainChild();
        for (Peer& peer : peers) readAll(peer);
    }
};

int connectSide(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    expect(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
           "the side socket takes a client");
    setNonBlocking(fd, true);
    return fd;
}

// A sender's tags are handed out in the order of its frames.
void checkSenderOrder(const Peer& peer, const std::string& childReceived) {
    std::set<std::uint8_t> its;
    for (const std::string& payload : peer.frames) {
        if (!payload.empty()) its.insert(static_cast<std::uint8_t>(payload[0]));
    }
    std::vector<std::uint8_t> order;
    for (const auto& run : runsOf(childReceived)) {
        if (its.count(run.first) != 0) order.push_back(run.first);
    }
    expect(std::is_sorted(order.begin(), order.end()),
           "a sender's frames arrive in the order it sent them");
}

void checkPeer(const Peer& peer, const std::map<std::uint8_t, std::size_t>& delivered) {
    std::vector<Frame> frames = framesIn(peer.received);
    bool oneRole = peer.hello != Hello::notHello && rolesIn(peer.helloNames) == 1;
    expect(oneRole != frames.empty(),
           "a hello with one role is answered, anything else closed unanswered");
    if (!oneRole || peer.hello == Hello::anyNames) return;
    auto welcome = std::find_if(frames.begin(), frames.end(),
                                [](const Frame& f) { return f.kind() == FrameType::welcome; });
    expect(welcome != frames.end() &&
               std::string(welcome->payload.text()).starts_with(peer.helloNames),
           "the welcome names the role");
    if (peer.hello != Hello::send || peer.tooLong) return;
    std::uint64_t sent = 0;
    for (const std::string& payload : peer.frames) {
        sent += payload.size();
        if (!payload.empty())
            expect(delivered.at(static_cast<std::uint8_t>(payload[0])) == payload.size(),
                   "a sender's frame arrives whole");
    }
    std::optional<InputAck> ack = decodeInputAck(frames.back().payload.bytes());
    expect(frames.back().kind() == FrameType::inputAck && frames.back().payload.size() == inputAckSize && ack &&
               ack->delivered == sent,
           "a sender that closed hears the count of what the child was handed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvel::fuzz::ignoreBrokenPipes();
    FuzzedDataProvider input(data, size);
    World world;
    Session& session = world.session;
    session.pipeMode = true;
    session.files = corvel::DaemonFiles(corvel::fuzz::scratchDirectory() + "/s.sock");
    openSideDoor(session);
    expect(::pipe(world.childInput) == 0, "a pipe for the child's input");
    setNonBlocking(world.childInput[0], true);
    setNonBlocking(world.childInput[1], true);
    session.child.writeFD = world.childInput[1];
    session.child.pid = ::getpid();
    int pair[2];
    expect(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "a socket pair");
    setNonBlocking(pair[0], true);
    session.link.client = pair[0];
    world.owner = pair[1];
    std::string ownerPending;
    std::uint8_t ownerTag = 1, senderTag = 0x80;

    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
                if (world.peers.size() < 4) {
                    world.peers.push_back(scriptFor(input, senderTag));
                    world.peers.back().fd = connectSide(session.side.path);
                }
                break;
            case 1:
                if (!world.peers.empty()) {
                    Peer& peer = world.peers[input.ConsumeIntegralInRange<std::size_t>(
                        0, world.peers.size() - 1)];
                    writeSome(peer.fd, peer.pending,
                              input.ConsumeIntegralInRange<std::size_t>(1, 4000));
                }
                break;
            case 2:
                if (ownerTag < 0x80)
                    ownerPending +=
                        frameText(FrameType::input,
                                  std::string(input.ConsumeIntegralInRange<std::size_t>(0, 3000),
                                              static_cast<char>(ownerTag++)));
                writeSome(world.owner, ownerPending,
                          input.ConsumeIntegralInRange<std::size_t>(1, 4000));
                break;
            default:
                world.pass();
                break;
        }
    }
    // Everything is sent, each sender closes its side, and the session serves until all is in.
    for (int round = 0; round < 2000; ++round) {
        bool allSent = ownerPending.empty();
        writeSome(world.owner, ownerPending, SIZE_MAX);
        for (Peer& peer : world.peers) {
            writeSome(peer.fd, peer.pending, SIZE_MAX);
            allSent = allSent && peer.pending.empty();
            if (peer.pending.empty() && !peer.shut) peer.shut = ::shutdown(peer.fd, SHUT_WR) == 0;
        }
        world.pass();
        if (allSent && session.side.clients.empty() && session.child.input.empty()) break;
    }

    std::map<std::uint8_t, std::size_t> delivered;
    std::uint8_t lastOwner = 0;
    for (auto [tag, length] : runsOf(world.childReceived)) {
        expect(delivered.emplace(tag, length).second,
               "each frame's input comes together, in one stretch");
        if (tag >= 0x80) continue;
        expect(tag > lastOwner, "the attached client's frames arrive in order");
        lastOwner = tag;
    }
    for (const Peer& peer : world.peers) {
        checkSenderOrder(peer, world.childReceived);
        checkPeer(peer, delivered);
    }

    closeSideDoor(session);
    dropClient(session.link);
    ::close(session.spareFD);  // the daemon keeps it for its life; each input has a session of its own
    for (const Peer& peer : world.peers) ::close(peer.fd);
    ::close(world.owner);
    ::close(world.childInput[0]);
    ::close(world.childInput[1]);
    return 0;
}
