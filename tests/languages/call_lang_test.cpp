// Call languages: parsing what the model or a setting names, names in the rule languages and the
// language rules of the system prompt.
#include "languages/call_lang.h"

#include <gtest/gtest.h>

namespace vortell::languages {
namespace {

using models::AgentLanguage;

// The strict comparison of neighbours proves the order and also rules out duplicate codes.
// Javanese is listed under "jw", so the code "jv" finds nothing.
TEST(CallLang, TableHasTheHundredLanguagesInCodeOrder) {
    const auto table = language_table();
    ASSERT_EQ(table.size(), 100u);
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].code, table[i].code) << table[i].code;
    EXPECT_EQ(table_name("jw"), "Javanese");
    EXPECT_FALSE(table_name("jv"));
}

// White space is trimmed, case is folded and everything after the first "-" or "_" is dropped
// before aliases apply: "YUE-HK" gives "yue" and "IW" gives "he". Language names, unknown codes
// and a tag with nothing before its separator give no value.
TEST(CallLang, ParseNormalisesTagsAndAliases) {
    struct Case {
        const char* text;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"  EN-us ", "en"}, {"pt_BR", "pt"}, {"IW", "he"},  {"nb", "no"},     {"in", "id"},
        {"od", "or"},       {"or", "or"},    {"fil", "fil"}, {"YUE-HK", "yue"}, {"jv", std::nullopt},
        {"english", std::nullopt}, {"xx", std::nullopt}, {"", std::nullopt}, {"-ro", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = CallLang::parse(c.text);
        if (!c.code) {
            EXPECT_FALSE(got) << c.text;
        } else {
            // The assertion ends the test here on a missing value, so the next line never
            // dereferences an empty optional.
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(got->code(), *c.code) << c.text;
        }
    }
}

// The automatic setting resolves to Romanian. A language made from an agent setting keeps its
// region in the BCP 47 tag, while one parsed from a bare code yields just that code. Languages
// outside the core set have no core index.
TEST(CallLang, AgentLanguagesCoreIndexAndBcp47) {
    EXPECT_EQ(CallLang::of_agent(AgentLanguage::auto_).code(), "ro");
    EXPECT_EQ(CallLang::of_agent(AgentLanguage::es_es).bcp47(), "es-ES");
    EXPECT_EQ(CallLang::of_agent(AgentLanguage::it_it).core(), 2);
    EXPECT_EQ(CallLang::parse("yue")->bcp47(), "yue");
    EXPECT_FALSE(CallLang::parse("de")->core());
}

// The number passed to name() picks the rule language: 0 Romanian, 1 English, 2 Italian, 3
// Spanish. Core languages are translated into it, whereas others keep an English name with the
// code, or the code twice when there is no name, as for "or".
TEST(CallLang, NamesFollowTheRuleLanguageOnlyForCoreLanguages) {
    const auto de = *CallLang::parse("de");
    for (std::uint8_t r = 0; r < 4; ++r) EXPECT_EQ(de.name(r), "German (de)");
    EXPECT_EQ(CallLang::parse("ro")->name(0), "română");
    EXPECT_EQ(CallLang::parse("ro")->name(1), "Romanian");
    EXPECT_EQ(CallLang::parse("es")->name(3), "español");
    EXPECT_EQ(CallLang::parse("or")->name(2), "or (or)");
}

TEST(CallLang, LanguageRules) {
    // For English the rule is the same English sentence whatever the rule language is.
    for (std::uint8_t r = 0; r < 4; ++r) EXPECT_EQ(language_rule(r, *CallLang::parse("en")), "Speak in English.\n");
    const auto fr = *CallLang::parse("fr");
    EXPECT_EQ(language_rule(0, *CallLang::parse("de")), "Vorbește în limba German (de).\n");
    EXPECT_EQ(language_rule(2, fr), "Parla in French (fr).\n");
    EXPECT_EQ(language_rule(3, fr), "Habla en French (fr).\n");

    const AgentLanguage three[] = {AgentLanguage::ro_ro, AgentLanguage::en_us, AgentLanguage::it_it};
    EXPECT_EQ(list_names(1, three), "Romanian (ro), English (en), Italian (it)");
    // A list holding only the automatic setting must read as Romanian, both in the names and in
    // the base language of the rule.
    const AgentLanguage automatic[] = {AgentLanguage::auto_};
    EXPECT_EQ(list_names(1, automatic), "Romanian (ro)");
    // With no languages there is no rule text at all, not a sentence with an empty list.
    EXPECT_EQ(multilingual_rule(1, {}), "");
    const std::string one = multilingual_rule(1, automatic);
    EXPECT_TRUE(one.starts_with("You can speak these languages: Romanian (ro). When the caller")) << one;
    EXPECT_NE(one.find("Your base language is Romanian. Do not switch"), std::string::npos);
    EXPECT_TRUE(one.ends_with("and go on.\n"));
    const std::string ro = multilingual_rule(0, three);
    EXPECT_TRUE(ro.starts_with("Poți vorbi aceste limbi: română (ro), engleză (en), italiană (it). ")) << ro;
    EXPECT_NE(ro.find("Limba ta de bază e română."), std::string::npos);
}

// The old rule is found by its exact text, built from the same rule language and the old call
// language, so the caller must pass the pair that produced the prompt. The prompt is edited in
// place, and an earlier identical line is left alone.
TEST(CallLang, SwapRuleReplacesOnlyTheLastOccurrence) {
    const auto ro = *CallLang::parse("ro");
    const auto de = *CallLang::parse("de");
    const std::string rule = language_rule(0, ro);
    std::string prompt = "A\n" + rule + "B\n" + rule + "C\n";
    swap_rule(prompt, 0, ro, de);
    EXPECT_EQ(prompt, "A\n" + rule + "B\nVorbește în limba German (de).\nC\n");
    // When the old rule does not occur, the prompt stays as it was and the new rule is not
    // appended.
    std::string without = "Nothing to swap here.\n";
    swap_rule(without, 0, ro, de);
    EXPECT_EQ(without, "Nothing to swap here.\n");
}

}  // namespace
}  // namespace vortell::languages
