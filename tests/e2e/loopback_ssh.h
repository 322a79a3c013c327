#pragma once

// An sshd of a test's or benchmark's own on 127.0.0.1: the machine's own ssh setup (a system
// sshd, ~/.ssh, /etc/ssh) is neither used nor changed.

#include <string>

namespace corvel::test {

inline constexpr const char* sshdPath = "/usr/sbin/sshd";

// A port that was free on 127.0.0.1 a moment ago; 0 when none could be had.
int freeLoopbackPort();

// Writes `directory`/sshd_config, for an sshd on 127.0.0.1:`port` that lets the current user
// in with `directory`/user_key (authorized_keys holds its public half), and
// `directory`/ssh_config, for an ssh that reaches it with that key and asks nothing.
void writeLoopbackSshConfigs(const std::string& directory, int port);

// The line sshd logs once it listens.
std::string sshdListeningLine(int port);

}  // namespace corvel::test
