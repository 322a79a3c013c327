// corvel: start, attach to, list and end corvel-session sessions.

#include <CLI/CLI.hpp>
#include <cstdlib>

#include "corvel/commands.h"

namespace {


using namespace corvel::tool;

constexpr const char* defaultName = "main";

const char* const environmentNote =
    "A new session gets TERM, COLORTERM, LANG, LC_*, HOME, USER, LOGNAME, SHELL, PATH, TMPDIR\n"
    "and XDG_RUNTIME_DIR from this environment, plus what --env names. Nothing else is passed\n"
    "on: the daemon's command line, where these values travel, is visible to other local users\n"
    "in the process list, so secrets in the environment must not go there by accident.\n"
    "CORVEL_SESSION and CORVEL_DIR are set to the session's name and directory.";

}  // namespace

static int run(int argc, char** argv) {
    CLI::App app{"corvel: terminal sessions that outlive their windows"};
    app.footer(std::string("Sessions live in $CORVEL_DIR, else $XDG_RUNTIME_DIR/corvel, else /tmp/corvel-UID.\n") +
               environmentNote);
    app.require_subcommand(0, 1);

    std::string name = defaultName;
    NewOptions newOptions;
    std::string detachKeyText = "^\\";

    auto addNewOptions = [&](CLI::App* command) {
        command->add_option("--dir", newOptions.workingDirectory, "working directory (default: the current one)");
        command->add_option("--shell", newOptions.shell, "login shell (default: $SHELL)");
        command->add_option("--env", newOptions.environment, "K=V for the session's environment; repeat it");
    };
    auto addAttachOptions = [&](CLI::App* command) {
        command->add_option("-e,--detach-key", detachKeyText, "detach key: ^X, one character, or none")
            ->capture_default_str();
    };

    CLI::App* create = app.add_subcommand("new", "start a session in the background");
    create->add_option("name", name, "session name")->required();
    addNewOptions(create);
    create->add_flag("--pipe", newOptions.pipe, "run PROGRAM behind pipes instead of a shell on a terminal");
    create->add_option("command", newOptions.command, "-- PROGRAM ARGS... (with --pipe)");
    create->footer(environmentNote);

    CLI::App* attach = app.add_subcommand("attach", "attach this terminal to a session");
    attach->add_option("name", name, "session name")->required();
    addAttachOptions(attach);

    CLI::App* open = app.add_subcommand("open", "attach to a session, starting it first if needed");
    open->add_option("name", name, "session name (default: main)");
    addNewOptions(open);
    addAttachOptions(open);
    open->footer(environmentNote);

    bool json = false, prune = false;
    CLI::App* list = app.add_subcommand("ls", "list sessions");
    list->add_flag("--json", json, "print JSON");
    list->add_flag("--prune", prune, "remove the files of sessions whose daemon is gone");

    CLI::App* end = app.add_subcommand("kill", "end a session (its shell is hung up)");
    end->add_option("name", name, "session name")->required();

    CLI::App* dump = app.add_subcommand("dump", "print a session's history and disconnect");
    dump->add_option("name", name, "session name")->required();
    dump->footer("Connecting takes the session over: an attached client is detached.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }

    std::string directory = corvel::defaultSessionDirectory();
    if (std::optional<std::string> problem = corvel::prepareSessionDirectory(directory)) {
        notice("corvel: " + *problem);
        return exitWith::failed;
    }
    if (*list) return listSessions(directory, json, prune);

    std::string error;
    std::optional<corvel::SessionPaths> paths = corvel::sessionPaths(directory, name, error);
    if (!paths) {
        notice("corvel: " + error);
        return exitWith::failed;
    }
    Target target{name, directory, *paths};
    std::optional<std::optional<std::uint8_t>> detachKey = parseDetachKey(detachKeyText);
    if (!detachKey) {
        notice("corvel: invalid detach key '" + detachKeyText + "'");
        return 2;
    }
    AttachOptions attachOptions{*detachKey};

    if (*create) return newSession(target, newOptions);
    if (*attach) return attachSession(target, attachOptions);
    if (*end) return killSession(target);
    if (*dump) return dumpSession(target);
    return openSession(target, newOptions, attachOptions);
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        notice(std::string("corvel: ") + error.what());
        return exitWith::failed;
    }
}
