#include "corvel/input_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/session_paths.h"

namespace corvel::tool {
namespace {

struct RecordText {
    const char* text;
    std::optional<InputRecordContents> read;
};

// Only the 20 digits, a space, the 10 digits and the line feed make a record; what strtoull
// would also take (a sign, leading blanks) or cannot hold (beyond 64 bits) makes none.
TEST(InputRecord, ReadsOnlyItsDocumentedForm) {
    const RecordText cases[] = {
        {"00000000000000000042 0000000003\n", InputRecordContents{42, 3}},
        {"18446744073709551615 4294967295\n", InputRecordContents{UINT64_MAX, UINT32_MAX}},
        {"00000000000000000000 0000000000\n", InputRecordContents{0, 0}},
        {"-0000000000000000001 0000000000\n", std::nullopt},
        {"+0000000000000000042 0000000000\n", std::nullopt},
        {"                  42 0000000000\n", std::nullopt},
        {"00000000000000000042 -000000001\n", std::nullopt},
        {"00000000000000000042 +000000001\n", std::nullopt},
        {"18446744073709551616 0000000000\n", std::nullopt},
        {"99999999999999999999 0000000000\n", std::nullopt},
        {"00000000000000000042 4294967296\n", std::nullopt},
        {"x-000000000000000001 0000000000\n", std::nullopt},
        {"00000000000000000042 0000000003", std::nullopt},
        {"00000000000000000042 0000000003\n\n", std::nullopt},
        {"0000000000000000042 00000000003\n", std::nullopt},
        {"00000000000000000042_0000000003\n", std::nullopt},
        {"00000000000000000042 0000000003 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const RecordText& record : cases) {
        EXPECT_EQ(parseInputRecord(record.text), record.read) << '"' << record.text << '"';
    }
}

TEST(InputRecord, IsNamedAfterTheSocketAndTheAttach) {
    EXPECT_EQ(inputRecordPathFor("/tmp/s/job.sock", "1f"), "/tmp/s/job.sock.input-1f");
    EXPECT_TRUE(isInputRecordOf("/tmp/s/job.sock", "job.sock.input-1f"));
    EXPECT_TRUE(isInputRecordOf("job.sock", "job.sock.input-0123456789abcdefABCDEF0123456789"));
    EXPECT_FALSE(isInputRecordOf("/tmp/s/job.sock", "job.sock.input-"));
    EXPECT_FALSE(isInputRecordOf("/tmp/s/job.sock", "job.sock.input-1g"));
    EXPECT_FALSE(
        isInputRecordOf("/tmp/s/job.sock", "job.sock.input-0123456789abcdef0123456789abcdef0"));
    EXPECT_FALSE(isInputRecordOf("/tmp/s/job.sock", "jo.sock.input-1f"));
    EXPECT_FALSE(isInputRecordOf("/tmp/s/job.sock", "other.sock.input-1f"));
    EXPECT_FALSE(isInputRecordOf("/tmp/s/job.sock", "job.sock.lock"));
}

}  // namespace
}  // namespace corvel::tool
