/*
 * Checks the server-sent-events parser by feeding it text and comparing the events it returns. One
 * helper drives a parser from the first feed to finish(), and the table of cases runs through it
 * at several piece sizes, so a result that depends on where the input was cut fails. The limit
 * tests feed parsers directly, because they also look at overflow() between calls.
 */
#include <gtest/gtest.h>

#include "providers/sse.h"

namespace vortell::providers::sse {
namespace {

// A piece of 0 feeds the whole text at once. Otherwise substr shortens the last piece: 10 bytes
// with piece 3 go in as 3, 3, 3 and 1. finish() comes last, since it can still return a block that
// no blank line closed.
std::vector<SseEvent> parse_all(const std::string& text, std::size_t piece = 0, SseLimits limits = {}) {
    SseParser p(limits);
    std::vector<SseEvent> out;
    if (piece == 0) piece = text.size() ? text.size() : 1;
    for (std::size_t i = 0; i < text.size(); i += piece)
        for (auto& e : p.feed(std::string_view(text).substr(i, piece))) out.push_back(e);
    if (auto e = p.finish()) out.push_back(*e);
    return out;
}

SseEvent ev(std::string data, std::optional<std::string> name = std::nullopt) { return {std::move(name), std::move(data)}; }

struct Case {
    const char* name;
    std::string input;
    std::vector<SseEvent> expected;
};

class SseParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(SseParserCases, SameEventsWhateverTheChunkBoundaries) {
    const auto& c = GetParam();
    // One-byte pieces separate each CR from its LF and split every multi-byte character; the
    // larger sizes move the cuts to other places.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}})
        EXPECT_EQ(parse_all(c.input, piece), c.expected) << c.name << " piece " << piece;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SseParserCases,
    ::testing::Values(
        Case{"lf", "event: a\ndata: x\n\ndata: y\n\n", {ev("x", "a"), ev("y")}},
        Case{"crlf", "event: a\r\ndata: x\r\n\r\ndata: y\r\n\r\n", {ev("x", "a"), ev("y")}},
        Case{"no space, two spaces, bare field", "data:x\n\ndata:  y\n\ndata\n\n", {ev("x"), ev(" y"), ev("")}},
        Case{"two data lines joined", "data: a\ndata: b\n\n", {ev("a\nb")}},
        Case{"event without data is dropped and not carried", "event: lone\n\ndata: z\n\n", {ev("z")}},
        Case{"comments and unknown fields ignored", ": ping\nid: 5\nretry: 10\ndata: q\n\n", {ev("q")}},
        Case{"last block without blank line", "data: end", {ev("end")}},
        Case{"last block without closing blank line", "data: end\n", {ev("end")}},
        Case{"multi-byte characters across pieces", "data: șțăîâ€😀\n\n", {ev("șțăîâ€😀")}},
        Case{"invalid UTF-8 replaced", std::string("data: a\xff\xc3(\n\n"), {ev("a\xEF\xBF\xBD\xEF\xBF\xBD(")}},
        Case{"lone carriage return does not end a line", "data: a\rb\n\n", {ev("a\rb")}}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores here, and names must stay
        // distinct after the replacement. "two data lines joined" becomes "two_data_lines_joined".
        std::string n = info.param.name;
        // The cast matters because isalnum is undefined for negative char values.
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(SseParser, LineAndEventLimitsStopTheParser) {
    SseParser lines(SseLimits{.max_line_bytes = 16, .max_event_bytes = 1024});
    EXPECT_TRUE(lines.feed("data: short\n\n").size() == 1);
    // These 70 bytes hold no line feed, so the 16-byte limit has to apply to a line still being
    // collected.
    EXPECT_TRUE(lines.feed("data: " + std::string(64, 'x')).empty());  // no line feed yet
    EXPECT_TRUE(lines.overflow());

    SseParser events(SseLimits{.max_line_bytes = 64, .max_event_bytes = 40});
    std::string many;
    // Each line is 14 bytes before its line feed, well under 64. Only the joined data, 10 * 10 + 9
    // = 109 bytes, breaks a limit.
    for (int i = 0; i < 10; ++i) many += "data: 0123456789\n";
    EXPECT_TRUE(events.feed(many + "\n").empty());
    EXPECT_TRUE(events.overflow());
    // After an overflow finish() must not hand out the partial event.
    EXPECT_FALSE(events.finish().has_value());

    // The limit is the data's own size, its lines joined by line feeds: 40 bytes pass, 41 do not.
    const struct {
        // Joining counts: 13 + 1 + 13 + 1 + 12 is 40, while three lines of 13 make 41.
        std::string text;
        bool passes;
    } cases[] = {
        {"data: " + std::string(40, 'x') + "\n\n", true},
        {"data: " + std::string(41, 'x') + "\n\n", false},
        {"data: " + std::string(13, 'x') + "\ndata: " + std::string(13, 'x') + "\ndata: " + std::string(12, 'x') + "\n\n", true},
        {"data: " + std::string(13, 'x') + "\ndata: " + std::string(13, 'x') + "\ndata: " + std::string(13, 'x') + "\n\n", false},
    };
    for (const auto& c : cases) {
        SseParser p(SseLimits{.max_line_bytes = 64, .max_event_bytes = 40});
        const auto got = p.feed(c.text);
        EXPECT_EQ(p.overflow(), !c.passes) << c.text;
        if (c.passes) {
            ASSERT_EQ(got.size(), 1u) << c.text;
            EXPECT_EQ(got[0].data.size(), 40u);
        }
    }
}

}  // namespace
}  // namespace vortell::providers::sse
