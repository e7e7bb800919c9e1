/*
 * Checks how a call opens and how built-in phrases are recognised, with tables of cases run
 * through parameterised tests. An opening is decided by the owner's explicit choice, then by
 * whether the caller speaks first, then by the first message, where a blank or built-in greeting
 * leaves the opening to the model. Greetings and filler phrases are chosen by a language index,
 * and the tables show 0 as Romanian, 1 as English, 2 as Italian and 3 as Spanish. Built-in filler
 * lists are swapped for those of another language, while a list that differs in any way is
 * returned unchanged.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/agent.h"
#include "models/agent_fillers.h"

namespace vortell::models {
namespace {

struct OpeningCase {
    // Empty when the owner has made no choice; only then do the other two fields matter.
    std::optional<OpeningMode> chosen;
    bool caller_speaks_first;
    const char* first_message;
    OpeningMode expected;
    // GoogleTest finds this function by argument type and uses it to show the parameter; without
    // it a failing case would appear as raw bytes.
    friend void PrintTo(const OpeningCase& c, std::ostream* os) { *os << '"' << c.first_message << '"'; }
};

class Opening : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(Opening, FirstRuleThatAppliesDecides) {
    AgentInput in;
    in.advanced.opening = GetParam().chosen;
    in.advanced.caller_speaks_first = GetParam().caller_speaks_first;
    in.first_message = GetParam().first_message;
    EXPECT_EQ(in.opening(), GetParam().expected);
}

using M = OpeningMode;
// Each group of rows isolates one rule. "Salut, sunt Ana." gives caller_first when the caller
// speaks first and fixed when not, so the flag is looked at before the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Opening,
    ::testing::Values(
        // The owner's choice wins whatever the other fields hold.
        OpeningCase{M::fixed, false, "  ", M::fixed},
        OpeningCase{M::generated, true, "Salut", M::generated},
        OpeningCase{M::caller_first, false, "Hello! How can I help you?", M::caller_first},
        OpeningCase{std::nullopt, true, "Salut, sunt Ana.", M::caller_first},
        // Blank or a built-in greeting (after trimming Unicode white space): the model opens.
        OpeningCase{std::nullopt, false, "", M::generated},
        OpeningCase{std::nullopt, false, " \t\n\u00A0\u3000\u2028", M::generated},
        OpeningCase{std::nullopt, false, "  Hello! How can I help you?\n", M::generated},
        OpeningCase{std::nullopt, false, "\u2003Bună ziua! Cu ce vă pot ajuta?\u00A0", M::generated},
        // Anything else is spoken as written.
        OpeningCase{std::nullopt, false, "hello! how can i help you?", M::fixed},
        OpeningCase{std::nullopt, false, "Hello!  How can I help you?", M::fixed},
        OpeningCase{std::nullopt, false, "Salut, sunt Ana.", M::fixed}));

struct GreetingCase {
    const char* text;
    bool expected;
    friend void PrintTo(const GreetingCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class DefaultGreeting : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(DefaultGreeting, MatchesTheTrimmedTextByteForByte) {
    EXPECT_EQ(is_default_first_message(GetParam().text), GetParam().expected);
}

// Blank text is not a default greeting, though it opens the call the same way, so opening() has to
// treat blank separately. Apart from white space at the ends every byte counts: a missing "¡" or
// an added "!" is enough to make it the owner's own text.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultGreeting,
    ::testing::Values(GreetingCase{"", false}, GreetingCase{"   ", false},
                      GreetingCase{" ¡Buenos días! ¿En qué puedo ayudarle? ", true},
                      GreetingCase{"Bună ziua! Cu ce vă pot ajuta?", true},
                      GreetingCase{"Buongiorno! Come posso aiutarla?\r\n", true},
                      GreetingCase{"Hello! How can I help you?", true},
                      // "ă" as a plus a combining breve is not the precomposed letter.
                      GreetingCase{"Buna\u0306 ziua! Cu ce va\u0306 pot ajuta?", false},
                      GreetingCase{"Buenos días! ¿En qué puedo ayudarle?", false},
                      GreetingCase{"Hello! How can I help you?!", false}));

TEST(BuiltinTexts, GreetingsAndFillersAreTheDocumentedOnes) {
    // Sizes in bytes, not characters: the Romanian greeting has 30 characters, two of them "ă" at
    // two bytes each, which makes 32.
    const std::size_t greeting_bytes[] = {32, 26, 32, 41};
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(builtin_greeting(i).size(), greeting_bytes[i]);
    // An index beyond the four languages falls back to the first one.
    EXPECT_EQ(builtin_greeting(9), builtin_greeting(0));
    for (bool tool : {false, true}) {
        for (std::uint8_t lang = 0; lang < 4; ++lang) {
            const auto list = builtin_fillers(tool, lang);
            EXPECT_EQ(list.size(), lang == 1 ? 2u : 3u);
            for (auto phrase : list) {
                // These three bytes are the single ellipsis character in UTF-8; three separate
                // dots look alike but would not match a built-in list.
                EXPECT_TRUE(phrase.ends_with("\xE2\x80\xA6")) << phrase;
                EXPECT_FALSE(phrase.ends_with("...")) << phrase;
            }
        }
    }
}

using List = std::vector<std::string>;
const List kRoReply = {"Un moment…", "Imediat…", "Da, o clipă…"};
const List kEnReply = {"One moment…", "Just a second…"};
// The Italian and Spanish reply lists both begin with "Un momento…", so one phrase cannot identify
// a list; all of them must match, in order.
const List kItReply = {"Un momento…", "Subito…", "Sì, un attimo…"};
const List kEsReply = {"Un momento…", "Enseguida…", "Sí, un segundo…"};
const List kRoTool = {"Verific acum…", "Mă uit imediat…", "O secundă, verific…"};
const List kEnTool = {"Let me check…", "Checking now…"};
const List kItTool = {"Controllo subito…", "Verifico un attimo…", "Un secondo, controllo…"};
const List kEsTool = {"Lo compruebo ahora…", "Lo miro enseguida…", "Un segundo, lo compruebo…"};

struct FillerCase {
    List input;
    bool tool;
    // Index of the language wanted. As with greetings, one out of range means the first: 7 turns
    // the English tool phrases into the Romanian ones.
    std::uint8_t target;
    List expected;
    friend void PrintTo(const FillerCase& c, std::ostream* os) {
        *os << (c.tool ? "tool" : "reply") << " -> " << int(c.target) << " [";
        for (const auto& p : c.input) *os << '"' << p << "\" ";
        *os << ']';
    }
};

class LocalizeFillers : public ::testing::TestWithParam<FillerCase> {};

TEST_P(LocalizeFillers, ReplacesOnlyBuiltinLists) {
    // A copy, so that the last check can compare it with the parameter and show that
    // localize_fillers left its argument alone.
    const List input = GetParam().input;
    EXPECT_EQ(localize_fillers(input, GetParam().tool, GetParam().target), GetParam().expected);
    EXPECT_EQ(input, GetParam().input);
}

// The source language is not passed in but recognised from the list: kEsReply with target 2 is
// matched as Spanish and becomes kItReply. A list already in the target language comes back the
// same.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalizeFillers,
    ::testing::Values(
        FillerCase{kRoReply, false, 1, kEnReply}, FillerCase{kRoReply, false, 3, kEsReply},
        FillerCase{kRoReply, false, 0, kRoReply}, FillerCase{kItReply, false, 2, kItReply},
        FillerCase{kEsReply, false, 2, kItReply}, FillerCase{kEnReply, false, 3, kEsReply},
        FillerCase{kEnTool, true, 0, kRoTool}, FillerCase{kEnTool, true, 7, kRoTool},
        FillerCase{kItTool, true, 1, kEnTool}, FillerCase{kEsTool, true, 2, kItTool},
        FillerCase{kRoTool, true, 3, kEsTool},
        // Lists the owner changed are spoken as written.
        FillerCase{{"Subito…", "Un momento…", "Sì, un attimo…"}, false, 1, {"Subito…", "Un momento…", "Sì, un attimo…"}},
        FillerCase{{"Un momento…", "Subito…", "Sì, un attimo!"}, false, 1, {"Un momento…", "Subito…", "Sì, un attimo!"}},
        FillerCase{{"Un momento…", "Subito…", "Sì, un attimo…", "Ecco…"}, false, 1,
                   {"Un momento…", "Subito…", "Sì, un attimo…", "Ecco…"}},
        FillerCase{{"Un momento...", "Subito...", "Sì, un attimo..."}, false, 1,
                   {"Un momento...", "Subito...", "Sì, un attimo..."}},
        FillerCase{{" Un moment…", "Imediat…", "Da, o clipă…"}, false, 1, {" Un moment…", "Imediat…", "Da, o clipă…"}},
        FillerCase{{"One moment…"}, false, 0, {"One moment…"}},
        FillerCase{{}, false, 1, {}}, FillerCase{{}, true, 2, {}},
        // The other kind's lists are never matched.
        FillerCase{kRoReply, true, 1, kRoReply}, FillerCase{kEnTool, false, 0, kEnTool}));

}  // namespace
}  // namespace vortell::models
