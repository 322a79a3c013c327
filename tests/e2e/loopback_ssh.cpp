#include "e2e/loopback_ssh.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "system/io.h"

namespace corvel::test {

int freeLoopbackPort() {
    OwnedFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (probe.get() < 0 || ::bind(probe.get(), generic, length) != 0 || ::getsockname(probe.get(), generic, &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

void writeLoopbackSshConfigs(const std::string& directory, int port) {
    std::ofstream(directory + "/sshd_config")
        << "ListenAddress 127.0.0.1:" << port << "\n"
        << "HostKey " << directory << "/host_key\n"
        << "PidFile " << directory << "/sshd.pid\n"
        << "AuthorizedKeysFile " << directory << "/authorized_keys\n"
        << "AuthenticationMethods publickey\n"
        << "PermitRootLogin prohibit-password\n"
        // The key files live under /tmp, which others can write to.
        << "StrictModes no\n"
        // PAM needs root; without it sshd also runs as an ordinary user.
        << "UsePAM no\n"
        << "LogLevel INFO\n";
    std::ofstream(directory + "/ssh_config")
        << "Host *\n"
        << "  Port " << port << "\n"
        << "  IdentityFile " << directory << "/user_key\n"
        << "  IdentitiesOnly yes\n"
        << "  UserKnownHostsFile " << directory << "/known_hosts\n"
        << "  GlobalKnownHostsFile /dev/null\n"
        << "  StrictHostKeyChecking no\n"
        << "  BatchMode yes\n"
        << "  LogLevel ERROR\n";
}

std::string sshdListeningLine(int port) { return "Server listening on 127.0.0.1 port " + std::to_string(port) + "."; }

}  // namespace corvel::test
