// The upgrade state's reader on any bytes: a state is taken whole or not at all, nothing is
// read past the input, and a state it takes writes back to one it takes again, piece for piece.

#include <cstdint>
#include <vector>

#include "oracle.h"
#include "session/upgrade_state.h"

namespace {

using namespace corvel;
using corvel::fuzz::expect;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> state(data, data + size);  // its own buffer, so that a read past it is seen
    Session session;
    if (!loadSession(state, session)) return 0;
    ByteBuffer again = saveSession(session);
    Session resumed;
    expect(loadSession(again.bytes(), resumed), "a state that was taken writes back to one that is taken");
    expect(resumed.history.contents().text() == session.history.contents().text(), "the history reads back");
    expect(carriedDescriptors(resumed) == carriedDescriptors(session), "the descriptors carried read back");
    return 0;
}
