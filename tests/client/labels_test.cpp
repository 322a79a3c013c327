#include <gtest/gtest.h>

#include <string>

#include "client/session_start.h"

namespace corvel {
namespace {

// What `corvel new --label` takes: the status file keeps it as given, so that `ls --label`
// with the same words finds the session.
TEST(Labels, OnlyKeysOfNameCharactersAndValuesOfTextAreTaken) {
    const std::pair<std::string, bool> cases[] = {
        {"project=corvel", true},
        {"a.b-c_d/e=with = signs and spaces", true},
        {"k=", true},
        {"k=caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"=v", false},
        {"k", false},
        {"k y=v", false},
        {"k=a\tb", false},
        {"k=a\x7f", false},
        {"k=\xff", false},              // not UTF-8
        {"k=\xc1\x9b", false},          // an overlong form
        {"k=\xed\xa0\x80", false},      // a surrogate
        {"k=\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"k=\xe2\x82", false},          // cut short
    };
    for (const auto& [label, taken] : cases) {
        EXPECT_EQ(isLabel(label), taken) << testing::PrintToString(label);
    }
}

}  // namespace
}  // namespace corvel
