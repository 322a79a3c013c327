// corvel detach: ends the attachment of whoever is attached, telling that client why.

#include "corvel/commands.h"

namespace corvel::tool {

int detachSession(const Target& target) {
    notice("corvel: detach is not available yet for " + target.name);
    return exitWith::failed;
}

}  // namespace corvel::tool
