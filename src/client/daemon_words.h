#pragma once

// What a daemon that did not come up said on its standard error, relayed as the start's own
// messages: its Russian lines as they are, each with its meaning in English beside it.

#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// How the daemon says that it cannot write its status file.
constexpr std::string_view statusWriteFailure = "не удалось записать файл состояния";

// Appends to `said` what the daemon of session `name` wrote before it listened, a line at a
// time, each as "session NAME LEAD: ...".
void relayDaemonWords(const std::string& name, const std::string& words, const std::string& lead,
                      std::vector<std::string>& said);

}  // namespace corvel
