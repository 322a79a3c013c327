// corvel-idle-loop: the floor for an idle session daemon. A fresh program that waits in poll,
// one second at a time, on a pseudo-terminal's master and a listening Unix socket, as an idle
// corvel-session does, and does nothing else when it wakes.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
        std::fprintf(stderr, "usage: corvel-idle-loop <socket path>\n");
        return 2;
    }
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 1;
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);  // held open: no hang-up to report
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, argv[1]);
    ::unlink(argv[1]);  // left by an earlier run
    if (slave < 0 || listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        return 1;
    }
    pollfd set[] = {{listener, POLLIN, 0}, {master, POLLIN, 0}};
    for (;;) ::poll(set, 2, 1000);
}
