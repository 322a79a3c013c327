// The daemon's command-line reader: words separated by NUL bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "session/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"corvel-session"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    corvel::EnvAndArgs scanned = corvel::scanEnvAndArgs(words);
    if (scanned.environment.size() + scanned.execArguments.size() > words.size() / 2) std::abort();
    for (const char* option : {"--id", "--socket", "--dir", "--shell", "--exec", "--rows", "--cols", "--run-shell"}) {
        if (std::optional<std::string> found = corvel::value(words, option)) {
            if (!corvel::hasWord(words, option)) std::abort();
            if (std::optional<std::uint16_t> number = corvel::parseDimension(*found)) (void)*number;
        }
    }
    (void)corvel::chooseShell(words, nullptr);
    return 0;
}
