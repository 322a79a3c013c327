// The takeover path: clients on real sockets, each sending any bytes, one taking the session
// over from the last at points the input chooses (mid-frame too), some going away after what
// they sent, with a real pipe standing in for the child's input, as slow as the input says.
// Each client's input reaches the child whole and in the order the clients came, an older
// client's before a newer one's, and nothing a client sent after it was replaced; no client's
// half frame is read as the start of another's stream; what the daemon holds stays bounded.
// Clients are admitted as admitClient does: the last one retired as replaced, then settled.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "oracle.h"
#include "session/client_input.h"
#include "system/io.h"

namespace {

using namespace corvel;
using corvel::fuzz::expect;

// A client's end of its socket and every byte that reached the daemon's end while it was the
// client (or before): what the child must get from it.
struct Client {
    int fd = -1;
    std::string sent;
    bool current = true;
    FrameDecoder framing;  // where its frames start
    bool stuck = false;    // its socket took only part of a send: it sends no more
};

// The payloads of the input frames in `stream`, including the start of one cut short, as the
// format defines them. Types that would end the session or its input become an unused type.
std::string inputOf(const std::string& stream) {
    std::string input;
    FrameDecoder decoder;
    Bytes rest = asBytes(stream);
    while (std::optional<FramePiece> piece = decoder.next(rest)) {
        if (static_cast<FrameType>(piece->type) == FrameType::input)
            input += fuzz::textOf(piece->bytes);
    }
    return input;
}

// Any bytes, except that terminate (which ends the process) and endInput (which closes the
// child's input) become an unused type wherever one of the client's frames starts.
std::string framesFrom(FuzzedDataProvider& input, FrameDecoder& framing) {
    std::string bytes = input.ConsumeRandomLengthString(256);
    for (std::size_t at = 0; at < bytes.size();) {
        if (framing.atFrameStart() && (bytes[at] == 5 || bytes[at] == 68)) bytes[at] = 6;
        Bytes rest = asBytes(bytes).subspan(at);
        std::size_t before = rest.size();
        if (!framing.next(rest)) break;
        at += before - rest.size();
    }
    return bytes;
}

struct StandIn {
    int input[2] = {-1, -1};
    std::string received;
    StandIn() {
        expect(::pipe(input) == 0, "a pipe for the child's input");
        setNonBlocking(input[0], true);
        setNonBlocking(input[1], true);
    }
    ~StandIn() {
        ::close(input[0]);
        ::close(input[1]);
    }
    void drain(std::size_t limit) {
        char buffer[4096];
        ssize_t n;
        while (limit > 0 && (n = ::read(input[0], buffer, std::min(sizeof buffer, limit))) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
            limit -= static_cast<std::size_t>(n);
        }
    }
};

// One pass of the event loop's reading, as far as clients and the child's input go.
void servePass(Session& session, std::uint8_t* buffer) {
    if (departingMayBeRead(session)) readDepartingClient(session);
    if (session.link.client >= 0 && clientMayBeRead(session)) {
        ssize_t n = ::read(session.link.client, buffer, bufferSize);
        if (n > 0) takeClientBytes(session, Bytes(buffer, static_cast<std::size_t>(n)));
        if (n == 0) dropClient(session.link);
    }
    resumeClientInput(session);
    settleDepartingClients(session);
    if (!session.link.stream.unhandled.empty()) resumeClientInput(session);
}

// Nothing is left to read or to hand over.
bool quiet(const Session& session) {
    int waiting = 0;
    if (session.link.client >= 0) ::ioctl(session.link.client, FIONREAD, &waiting);
    return session.link.departing.empty() && session.child.input.empty() &&
           session.link.stream.unhandled.empty() && waiting == 0;
}

void checkBounds(const Session& session, const std::vector<Client>& clients, const StandIn& child) {
    expect(session.link.stream.unhandled.size() <= bufferSize * 2,
           "the attached client's waiting bytes are bounded");
    expect(session.child.input.size() <= inputQueueLimit + bufferSize,
           "the child's input queue is bounded");
    std::string expected;
    for (const Client& client : clients) expected += inputOf(client.sent);
    expect(expected.starts_with(child.received),
           "the child gets the clients' input in order, nothing else");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvel::fuzz::ignoreBrokenPipes();
    FuzzedDataProvider input(data, size);
    static StandIn child;
    child.drain(SIZE_MAX);
    child.received.clear();
    Session session;
    session.pipeMode = true;
    session.extensionsOffered = input.ConsumeBool();
    session.child.writeFD = child.input[1];
    session.child.pid = ::getpid();
    std::vector<Client> clients;
    auto attach = [&] {
        int pair[2];
        expect(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "a socket pair");
        setNonBlocking(pair[0], true);
        setNonBlocking(pair[1], true);
        if (!clients.empty()) clients.back().current = false;
        retireClient(session.link, Retirement::replaced);
        settleDepartingClients(session);
        session.link.client = pair[0];
        clients.push_back(Client{pair[1], {}, true, {}, false});
    };
    attach();
    while (input.remaining_bytes() > 0 && clients.size() < 16) {
        switch (input.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
                attach();
                break;
            case 1: {  // the latest client, or one replaced already, sends
                Client& client =
                    clients[input.ConsumeIntegralInRange<std::size_t>(0, clients.size() - 1)];
                std::string bytes = framesFrom(input, client.framing);
                if (client.stuck) break;
                ssize_t n = ::write(client.fd, bytes.data(), bytes.size());
                if (n > 0 && client.current)
                    client.sent.append(bytes, 0, static_cast<std::size_t>(n));
                client.stuck = n != static_cast<ssize_t>(bytes.size());
                break;
            }
            case 2:  // the latest client goes away after what it sent
                if (clients.back().fd >= 0) ::shutdown(clients.back().fd, SHUT_WR);
                break;
            case 3:
                child.drain(input.ConsumeIntegralInRange<std::size_t>(0, 512));
                break;
            default:
                servePass(session, session.readBuffer.get());
                break;
        }
        checkBounds(session, clients, child);
    }
    // Everything the clients sent while they were the client reaches the child, in order.
    for (int pass = 0; pass < 4096 && !quiet(session); ++pass) {
        child.drain(SIZE_MAX);
        servePass(session, session.readBuffer.get());
    }
    child.drain(SIZE_MAX);
    std::string expected;
    for (const Client& client : clients) expected += inputOf(client.sent);
    expect(child.received == expected,
           "every client's input reaches the child, in the order the clients came");
    dropClient(session.link);
    closeDepartingClients(session.link);
    if (session.link.noticed) ::close(session.link.noticed->fd);
    for (const Client& client : clients) ::close(client.fd);
    return 0;
}
