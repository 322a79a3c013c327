// The input record as the next connection's proxy reads it: any text at all, as a file a
// killed proxy, a full disk or another program left. A count is read only from its form
// (20 digits, a space, 10 digits, a line feed, nothing else), and is the number those
// digits spell; what the record's writer writes always reads back as written.

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "corvel/input_record.h"
#include "oracle.h"

namespace {

using corvel::fuzz::expect;
using corvel::tool::InputRecordContents;

bool digits(const std::string& text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// The number the digits spell, as a decimal string compared against the largest value.
bool fits(const std::string& digitsText, const char* largest) {
    std::size_t first = digitsText.find_first_not_of('0');
    std::string value = first == std::string::npos ? "0" : digitsText.substr(first);
    std::string most = largest;
    return value.size() < most.size() || (value.size() == most.size() && value <= most);
}

void checkParse(const std::string& text) {
    std::optional<InputRecordContents> read = corvel::tool::parseInputRecord(text);
    bool form = text.size() == 32 && digits(text, 0, 20) && text[20] == ' ' &&
                digits(text, 21, 10) && text[31] == '\n' &&
                fits(text.substr(0, 20), "18446744073709551615") &&
                fits(text.substr(21, 10), "4294967295");
    expect(read.has_value() == form, "a record is read exactly when it has the documented form");
    if (!read) return;
    char written[33];
    (void)std::snprintf(written, sizeof written, "%020" PRIu64 " %010" PRIu32 "\n", read->delivered,
                        read->round);
    expect(text == written, "the count and round read are the ones the digits spell");
}

// The record as a proxy takes it over from a file: a count not read from its form is never
// believed over the client's own.
void checkTake(const std::string& text, std::uint64_t clientSays) {
    static const std::string path = corvel::fuzz::scratchDirectory() + "/job.sock.input-1f";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    expect(fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
           "scratch written");
    ::close(fd);
    std::optional<corvel::tool::InputRecord> record =
        corvel::tool::InputRecord::take(path, clientSays, 0, [] { return false; });
    expect(record && record->certain(), "an unlocked record is taken");
    std::optional<InputRecordContents> read = corvel::tool::parseInputRecord(text);
    std::uint64_t expected = read && read->delivered > clientSays ? read->delivered : clientSays;
    expect(record->delivered() == expected,
           "the count taken is the record's when it is valid and larger");
    if (expected == UINT64_MAX) return;
    record->note(record->delivered() + 1);
    std::optional<corvel::tool::InputRecord> next =
        corvel::tool::InputRecord::take(path, 0, 1, [] { return false; });
    record.reset();
    expect(next && next->delivered() == expected + 1, "a noted count is what the next proxy finds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    checkParse(text);
    if (data[0] & 1) checkTake(text, data[0] >> 1);
    return 0;
}
