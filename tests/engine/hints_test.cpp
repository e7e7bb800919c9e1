// Recognition hints: the vocabulary checked and cleaned when an agent is saved, and the prompt and
// keywords each call hands to the recognisers.
#include "engine/prompt/hints.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/i18n.h"

namespace vortell::engine::stt_hints {
namespace {

using models::SttTerm;

std::vector<SttTerm> terms(std::initializer_list<SttTerm> list) { return list; }

TEST(Normalize, CleansTheVocabulary) {
    auto v = terms({{"  Cluj   Napoca\t", 2.0f},
                    {"   ", 5.0f},
                    {"Brașov", 3.0f},
                    {"BRASOV", 9.0f},
                    {"Ana", 1.0f},
                    {"Bob", 1.0f + 0x1p-23f},
                    {"Edge", 0.1f},
                    {"Top", 10.0f},
                    {std::string(60, 'x'), std::nullopt}});
    ASSERT_TRUE(normalize(v).has_value());
    const auto expected = terms({{"Cluj Napoca", 2.0f},
                                 {"Brașov", 3.0f},
                                 {"Ana", std::nullopt},
                                 {"Bob", std::nullopt},
                                 {"Edge", 0.1f},
                                 {"Top", 10.0f},
                                 {std::string(60, 'x'), std::nullopt}});
    EXPECT_EQ(v, expected);
}

TEST(Normalize, RefusalsNameTheFirstFaultyTerm) {
    const i18n::ScopedLanguage english(i18n::UiLanguage::en);
    std::vector<SttTerm> many;
    for (int i = 0; i < 101; ++i) many.push_back({"t" + std::to_string(i), std::nullopt});
    auto with_twin = many;
    with_twin[100].text = "T0";  // folds like "t0": 100 distinct terms remain
    ASSERT_TRUE(normalize(with_twin).has_value());
    EXPECT_EQ(with_twin.size(), 100u);

    struct Case {
        std::vector<SttTerm> vocabulary;
        const char* message;
    };
    const std::string long61 = "ăbcdefghijklmnopqrstuvwxyz" + std::string(35, 'z');
    const Case cases[] = {
        {many, "You can have at most 100 words to recognise."},
        {terms({{long61, std::nullopt}}), "“ăbcdefghijklmnopqrst…”: a word to recognise can have at most 60 characters."},
        {terms({{"ok", 0.09f}}), "The importance of “ok” must be between 0.1 and 10."},
        {terms({{"ok", 10.5f}}), "The importance of “ok” must be between 0.1 and 10."},
        {terms({{"ok", std::nanf("")}}), "The importance of “ok” must be between 0.1 and 10."},
        // The first faulty term decides; the count is checked last.
        {terms({{"first", 20.0f}, {long61, std::nullopt}}), "The importance of “first” must be between 0.1 and 10."},
    };
    for (const auto& c : cases) {
        auto v = c.vocabulary;
        const auto r = normalize(v);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
        EXPECT_EQ(r.error().message, c.message);
        // Left as it was (texts compared: a NaN boost equals nothing).
        ASSERT_EQ(v.size(), c.vocabulary.size());
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].text, c.vocabulary[i].text);
    }
}

models::AgentInput agent(std::string name, std::vector<SttTerm> vocabulary) {
    models::AgentInput a;
    a.name = std::move(name);
    a.advanced.stt_tuning.vocabulary = std::move(vocabulary);
    return a;
}

TEST(Build, PromptAndKeywords) {
    const auto hints = build(agent("Ana", terms({{"Cluj-Napoca", std::nullopt}, {"ana", 5.0f}, {"  ", 9.0f}})), false);
    EXPECT_EQ(hints.prompt, "Ana. Cluj-Napoca.");
    const std::vector<providers::SttKeyword> keywords = {{"ana", 5.0f}, {"Cluj-Napoca", 1.0f}};
    EXPECT_EQ(hints.keywords, keywords);

    EXPECT_EQ(build(agent("", {}), false), SttHints{});
    EXPECT_EQ(build(agent("  Desk  ", {}), false).prompt, "Desk");
    EXPECT_EQ(build(agent("", terms({{"a", std::nullopt}, {"b", 2.0f}})), false).prompt, "b, a.");
    // The name is cut to 60 characters.
    EXPECT_EQ(build(agent(std::string(70, 'n'), {}), false).prompt, std::string(60, 'n'));
}

TEST(Build, EqualWeightsKeepTheirOrderAndThePromptStopsAtItsBudget) {
    // Name "N" (1) + 30 terms of 20 characters: each adds 22, so the count after k terms is
    // 1 + 22k; the 16th would reach 1 + 330 + 20 = 351 >= 347, so 15 terms are taken.
    std::vector<SttTerm> v;
    for (int i = 0; i < 30; ++i) v.push_back({fmt::format("term{:02}", i) + std::string(14, 'x'), std::nullopt});
    const auto hints = build(agent("N", v), false);
    std::string expected = "N. ";
    for (int i = 0; i < 15; ++i) expected += (i ? ", " : "") + v[static_cast<std::size_t>(i)].text;
    EXPECT_EQ(hints.prompt, expected + ".");
    ASSERT_EQ(hints.keywords.size(), 30u);
    EXPECT_EQ(hints.keywords[29].text, v[29].text);
}

TEST(Build, NoLocalitiesForAgentsThatDoNotSpeakRomanian) {
    auto a = agent("Desk", {});
    a.language = models::AgentLanguage::en_us;
    a.prompt = "We deliver in Cluj and Brașov.";
    EXPECT_EQ(build(a, true), (SttHints{"Desk", {}}));
}

// Place names from a stand-in for the locality index, which records what it was asked.
struct FakePlaces {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::size_t>> asked;
    PlaceNames fn() {
        return [this](std::string_view text, std::size_t budget) {
            asked.emplace_back(std::string(text), budget);
            return names;
        };
    }
};

TEST(Build, RomanianAgentsThatLookPlacesUpHearTheirLocalities) {
    FakePlaces places{{"Cluj-Napoca", "Brașov"}, {}};
    auto a = agent("Ana", terms({{"Dental", std::nullopt}}));
    a.prompt = "Avem cabinete în Cluj și Brașov.";
    const auto hints = build(a, true, places.fn());
    EXPECT_EQ(hints.prompt, "Ana. Dental. Cluj-Napoca, Brașov.");
    const std::vector<providers::SttKeyword> keywords = {{"Dental", 1.0f}, {"Cluj-Napoca", 0.5f}, {"Brașov", 0.5f}};
    EXPECT_EQ(hints.keywords, keywords);
    // The prompt's names within what is left of 346 characters ("Ana" and "Dental" with its
    // separator took 3 + 8), the keywords' within 400; both from the agent's instructions.
    const std::vector<std::pair<std::string, std::size_t>> asked = {{a.prompt, 335}, {a.prompt, 400}};
    EXPECT_EQ(places.asked, asked);

    // Nothing else in the prompt: the names alone. "auto" counts as Romanian.
    places.asked.clear();
    auto bare = agent("", {});
    bare.language = models::AgentLanguage::auto_;
    EXPECT_EQ(build(bare, true, places.fn()).prompt, "Cluj-Napoca, Brașov.");

    // Without the place-lookup setting, or for another language, the index is not asked.
    places.asked.clear();
    EXPECT_EQ(build(a, false, places.fn()).prompt, "Ana. Dental.");
    a.language = models::AgentLanguage::es_es;
    EXPECT_EQ(build(a, true, places.fn()).keywords.size(), 1u);
    EXPECT_TRUE(places.asked.empty());
}

// A prompt that leaves fewer than 60 characters gets no names, but the keywords still do.
TEST(Build, NoRoomForLocalitiesInTheLongPrompt) {
    FakePlaces places{{"Iași"}, {}};
    std::vector<SttTerm> v;
    // "N" + 13 terms of 20 characters with separators: 1 + 13 * 22 = 287, leaving 59.
    for (int i = 0; i < 13; ++i) v.push_back({fmt::format("term{:02}", i) + std::string(14, 'x'), std::nullopt});
    const auto hints = build(agent("N", v), true, places.fn());
    EXPECT_FALSE(hints.prompt.ends_with("Iași."));
    EXPECT_EQ(hints.keywords.back(), (providers::SttKeyword{"Iași", 0.5f}));
    ASSERT_EQ(places.asked.size(), 1u);
    EXPECT_EQ(places.asked[0].second, 400u);
    // One term fewer leaves 81: the names come in.
    v.pop_back();
    EXPECT_TRUE(build(agent("N", v), true, places.fn()).prompt.ends_with("xx. Iași."));
}

}  // namespace
}  // namespace vortell::engine::stt_hints
