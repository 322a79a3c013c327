#pragma once

// Starting programs: every program this project starts (the shell, the pipe-mode program, the
// daemon that corvel starts) leads a session of its own, begins with every signal at its
// default disposition and none blocked, whatever the starter of this process ignored or
// blocked (a shell started from a script that ignores SIGINT must still stop on Ctrl-C), and
// inherits only the descriptors its request places on 0, 1 and 2 (and, when words are handed
// over, the launch words' descriptor).

#include <spawn.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/io.h"

namespace corvel {

// Words a started program must not get on its command line (where they would be read as
// options, and shown to everybody): one end of a socket pair lands on its
// launchWordsDescriptor, and the program reads the words from there to the end.
class WordsHandOver {
public:
    // False, with errno set, when no socket pair can be made.
    bool open();
    int programEnd() const { return programEnd_.get(); }
    // Once the program has started: writes `bytes` and closes. False when the program ended,
    // or had not taken them all, by the deadline; it then starts without them or not at all.
    bool deliver(std::string_view bytes, const Deadline& deadline);

private:
    OwnedFd ours_, programEnd_;
};

class Spawn {
public:
    Spawn();
    ~Spawn();
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    // File actions, carried out in the order given.
    void open(int fd, const std::string& path, int flags);
    void duplicate(int from, int to);
    void close(int fd);
    // The program finds the hand-over's end on launchWordsDescriptor.
    void handOver(const WordsHandOver& words);
    // The program stays in this process's session instead, so it can reach this terminal
    // (ssh asking for a password on /dev/tty).
    void stayInSession() { ownSession_ = false; }
    // The program starts in `directory` (when it can be entered; else where this process
    // is), and so does the resolution of a relative `path`. This process itself stays where
    // it was, so that relative paths it was given keep their meaning.
    void startIn(std::optional<std::string> directory) { directory_ = std::move(directory); }

    // Starts `path` with exactly `arguments` and `environment`; 0 or an error number.
    int start(pid_t* pid, const std::string& path, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment);

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool ownSession_ = true;
    int firstClosed_ = 3;  // descriptors from here up are closed in the program
    std::optional<std::string> directory_;
};

// Hands `strings` to `body` as a null-terminated vector of C strings, the shape of the
// argument and environment vectors of execv and posix_spawn. The copies live only while
// `body` runs; its result is returned unchanged.
template <typename Body>
auto withCStringArray(const std::vector<std::string>& strings, Body body) {
    std::vector<char*> slots;
    slots.reserve(strings.size() + 1);
    for (const std::string& s : strings) slots.push_back(::strdup(s.c_str()));
    slots.push_back(nullptr);
    struct Release {
        std::vector<char*>& slots;
        ~Release() {
            for (char* slot : slots) std::free(slot);
        }
    } release{slots};
    return body(slots.data());
}

}  // namespace corvel
