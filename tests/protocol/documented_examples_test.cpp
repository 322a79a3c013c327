// The worked examples of docs/protocol.md, read as frames: each example's bytes must be whole
// frames whose lengths say what follows them.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace corvel {
namespace {

std::string protocolDocument() {
    std::ifstream in(CORVEL_PROTOCOL_DOC);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::uint8_t> hexBytes(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    std::istringstream words(hex);
    std::string word;
    while (words >> word) bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return bytes;
}

// A payload the document gives as text: `\n` a line feed, `\e` the ESC byte.
void appendText(std::vector<std::uint8_t>& bytes, const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'e')) {
            bytes.push_back(text[++i] == 'n' ? 0x0A : 0x1B);
        } else {
            bytes.push_back(static_cast<std::uint8_t>(text[i]));
        }
    }
}

struct Example {
    std::string where;
    std::vector<std::uint8_t> bytes;
};

// Every code span of hex byte pairs; a header whose payload the document writes as text in
// the next code span ("`40 00 00 00 04` `wait`") takes that text as its payload.
std::vector<Example> documentedExamples(const std::string& document) {
    static const std::string hex = R"((?:[0-9A-Fa-f]{2}\s+)+[0-9A-Fa-f]{2})";
    static const std::regex example("`(" + hex + ")`(?:\\s+(?:then\\s+)?`(?!" + hex + "`)([^`]*)`)?");
    std::vector<Example> examples;
    for (std::sregex_iterator it(document.begin(), document.end(), example), end; it != end; ++it) {
        const std::smatch& match = *it;
        Example found{match.str(0).substr(0, 40), hexBytes(match.str(1))};
        if (found.bytes.size() == frameHeaderSize && match[2].matched) appendText(found.bytes, match.str(2));
        examples.push_back(found);
    }
    return examples;
}

TEST(DocumentedExamples, AreWholeFrames) {
    std::vector<Example> examples = documentedExamples(protocolDocument());
    ASSERT_GE(examples.size(), 20U);
    for (const Example& example : examples) {
        FrameAssembler frames;
        frames.feed(Bytes(example.bytes.data(), example.bytes.size()));
        std::size_t framed = 0;
        while (std::optional<Frame> frame = frames.next()) framed += frameHeaderSize + frame->payload.size();
        EXPECT_EQ(framed, example.bytes.size()) << example.where;
    }
}

}  // namespace
}  // namespace corvel
