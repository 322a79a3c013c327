#include "session/persistence.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "protocol/session_paths.h"
#include "session/command_line.h"
#include "session/program_output.h"
#include "session/session.h"
#include "system/io.h"

namespace corvel {
namespace {

using Clock = std::chrono::steady_clock;

// A shell's prompt comes in a few writes; the revive command is typed once none has come for
// this long, after the line editor has taken the terminal.
constexpr auto promptSettle = std::chrono::milliseconds(200);

std::int64_t secondsSince1970() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The session's name: its socket is SESSION_DIR/NAME.sock.
std::string sessionNameOf(const std::string& socketPath) {
    std::string name = socketPath.substr(socketPath.rfind('/') + 1);
    constexpr std::string_view extension = ".sock";
    if (name.ends_with(extension)) name.resize(name.size() - extension.size());
    return name;
}

LaunchKind launchKindOf(const Session& session) {
    if (session.pipeMode) return LaunchKind::programOnPipes;
    return session.launch.programOnTerminal ? LaunchKind::programOnTerminal : LaunchKind::shell;
}

// Where the shell was last: where it said it is (OSC 7), else where the foreground process is.
std::string lastDirectory(const Session& session) {
    const std::optional<std::string>& url = session.currentModes.directoryUrl();
    if (std::optional<std::string> path = url ? pathOfFileUrl(*url) : std::nullopt) return *path;
    pid_t foreground = session.child.foregroundGroup > 0 ? session.child.foregroundGroup : session.child.pid;
    std::string directory = platform::workingDirectoryOf(foreground);
    return directory.empty() ? platform::workingDirectoryOf(session.child.pid) : directory;
}

SessionRecord recordOf(const Session& session, SessionEnd end) {
    const LaunchSettings& launch = session.launch;
    LaunchKind kind = launchKindOf(session);
    ByteBuffer history = session.history.contents();
    SessionRecord record{
        .name = session.persistence.name,
        .session = session.sessionID,
        .launch = kind,
        .shell = kind == LaunchKind::shell ? launch.shell : launch.executable.value_or(""),
        .arguments = kind == LaunchKind::shell ? std::vector<std::string>() : launch.execArguments,
        .directory = lastDirectory(session),
        .title = session.currentModes.title().value_or(""),
        .labels = session.labels,
        .startedAt = session.startedAt,
        .lastWriteAt = secondsSince1970(),
        .end = end,
        .exitStatus = end == SessionEnd::exited ? session.child.exitCode.value_or(0) : 0,
        .reviveCommand = session.persistence.reviveCommand,
        .outputOffset = session.outputTotal,
        .history = std::vector<std::uint8_t>(history.data(), history.data() + history.size()),
    };
    return record;
}

// A failure is said once when writing starts to fail, as the status file's is.
void writeRecord(Session& session, SessionEnd end) {
    Persistence& persistence = session.persistence;
    bool written = persistence.store->write(recordOf(session, end));
    if (!written && !persistence.writeFailed) {
        writeMessage("не удалось записать историю сеанса " + persistence.name + ": " + std::strerror(errno) + "\n");
    }
    persistence.writeFailed = !written;
    if (written) {
        persistence.policy.written(Clock::now());
    } else {
        persistence.policy.writeFailed(Clock::now());
    }
}

std::string localTime(std::int64_t seconds) {
    auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32] = "";
    bool known = ::localtime_r(&time, &parts) != nullptr && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) > 0;
    return known ? text : "an unknown time";
}

// The saved history, then one line on a fresh line in plain attributes that tells where it
// ends. Nothing of it is input: no command of the earlier session runs again.
void takeSavedHistory(Session& session, const SessionRecord& record) {
    session.outputTotal = record.outputOffset - record.history.size();
    takeEarlierOutput(session, Bytes(record.history.data(), record.history.size()));
    std::string line = "\r\n\x1b[0m[history of " + record.name + " restored from " + localTime(record.lastWriteAt) +
                       "; a new shell starts here]\r\n";
    takeEarlierOutput(session, Bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    session.persistence.reviveCommand = record.reviveCommand;
    // A record made elsewhere may hold anything: only text that cannot run is typed.
    if (typesWithoutRunning(record.reviveCommand)) session.persistence.typing = record.reviveCommand;
}

// The revive command goes to the shell as typed keys, with no line end: it waits at the prompt.
void typeReviveCommand(Session& session, Clock::time_point now) {
    Persistence& persistence = session.persistence;
    if (!persistence.typeAt || now < *persistence.typeAt) return;
    persistence.typeAt.reset();
    if (!session.child.exitCode) writeInput(session.child, asBytes(persistence.typing));
    persistence.typing.clear();
}

// A record that does not read is left as it is, for the user to look at or forget: this
// session does not write over it.
bool reviveHistory(Session& session) {
    RecordRead read = session.persistence.store->read(session.persistence.name);
    if (!read.record) {
        writeMessage("история сеанса " + session.persistence.name + " не восстановлена и не сохраняется: " +
                     read.problem + "\n");
        return false;
    }
    takeSavedHistory(session, *read.record);
    return true;
}

}  // namespace

void startPersisting(Session& session, std::optional<std::string> reviveCommand) {
    if (!hasWord(session.arguments, "--persist")) return;
    Persistence& persistence = session.persistence;
    persistence.reviveCommand = std::move(reviveCommand).value_or("");
    persistence.name = sessionNameOf(session.files.paths().socket);
    std::string directory = defaultStateDirectory();
    std::string problem = directory.empty() ? "не известен домашний каталог" : "";
    // A record is named after the session: a name no record may have is refused once, here.
    bool nameFits = isPlainName(persistence.name) && persistence.name.size() <= recordNameLimit;
    if (!nameFits) problem = "имя сеанса не годится для записи";
    if (nameFits && !directory.empty()) persistence.store = RecordStore::open(directory, problem);
    if (!persistence.store) {
        writeMessage("история сеанса не сохраняется: " + directory + ": " + problem + "\n");
        return;
    }
    if (hasWord(session.arguments, "--revive") && !reviveHistory(session)) {
        persistence.store.reset();
        return;
    }
    persistence.policy.historyMoved(Clock::now());  // the first record at once; typing waits for the prompt
}

void notePersistedChange(Session& session) {
    Persistence& persistence = session.persistence;
    if (!persistence.store) return;
    Clock::time_point now = Clock::now();
    persistence.policy.historyMoved(now);
    if (!persistence.typing.empty()) persistence.typeAt = now + promptSettle;
}

std::optional<Clock::time_point> persistenceDue(const Session& session) {
    const Persistence& persistence = session.persistence;
    if (!persistence.store) return std::nullopt;
    std::optional<Clock::time_point> write = persistence.policy.nextWriteAt();
    if (!write || !persistence.typeAt) return write ? write : persistence.typeAt;
    return std::min(*write, *persistence.typeAt);
}

void servePersistence(Session& session, Clock::time_point now) {
    if (!session.persistence.store) return;
    typeReviveCommand(session, now);
    if (!session.persistence.policy.writeDue(now)) return;
    writeRecord(session, session.child.exitCode ? SessionEnd::exited : SessionEnd::running);
}

void writeLastRecord(Session& session) {
    if (!session.persistence.store) return;
    writeRecord(session, session.child.exitCode ? SessionEnd::exited : SessionEnd::daemonGone);
}

}  // namespace corvel
