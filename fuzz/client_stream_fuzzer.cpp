// The client byte stream as the daemon handles it: any frames, split anyhow, with real
// pipes standing in for the child. Checks that memory stays bounded and the stream in step.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link/client_messages.h"
#include "session/session.h"
#include "util/io.h"

namespace {

using namespace corvel;

struct Child {
    int input[2];
    Child() {
        if (::pipe(input) != 0) std::abort();
        setNonBlocking(input[0], true);
        setNonBlocking(input[1], true);
    }
    ~Child() {
        ::close(input[0]);
        ::close(input[1]);
    }
    void drain() {
        char buffer[65536];
        while (::read(input[0], buffer, sizeof buffer) > 0) {
        }
    }
};

// terminate ends the process by design; it is turned into an unused type so the run goes on.
std::vector<std::uint8_t> withoutTerminate(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> stream(data, data + size);
    FrameDecoder decoder;
    Bytes rest(stream);
    while (!rest.empty()) {
        if (decoder.atFrameStart() && rest[0] == static_cast<std::uint8_t>(FrameType::terminate)) {
            stream[stream.size() - rest.size()] = 6;
        }
        if (!decoder.next(rest)) break;
    }
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static Child child;
    Session session;
    session.pipeMode = data[0] & 1;  // resize acts only in terminal mode
    session.readFD = child.input[0];
    session.writeFD = child.input[1];
    session.childPID = ::getpid();
    std::vector<std::uint8_t> stream = withoutTerminate(data + 1, size - 1);
    // Cut the stream into reads of varying sizes, as a socket would deliver it; the first
    // byte picks where the sequence of sizes starts.
    std::size_t at = 0, step = 1 + (data[0] >> 1);
    while (at < stream.size()) {
        std::size_t length = std::min(stream.size() - at, step);
        if (clientMayBeRead(session)) {
            handleClientBytes(session, Bytes(stream.data() + at, length));
            at += length;
        }
        child.drain();
        processInbox(session);
        step = step * 3 % 4099 + 1;
        if (session.inbox.size() > readSize * 2 || session.childInput.size() > childInputLimitBytes + readSize) {
            std::abort();  // the bound that keeps a client from growing the daemon
        }
        if (!session.inbox.empty() && session.childInput.empty()) {
            std::abort();  // frames left waiting with no input ahead of them would wait forever
        }
    }
    child.drain();
    return 0;
}
