/*
 * Pins the provider catalog: the order and flags of its rows, the plain lookup, the two lookups
 * that answer with an error, the names and descriptions per language, and the JSON forms of its
 * small types. Loops over the whole catalog hold the general rules, and single rows are then
 * checked by id. Names, descriptions and error messages depend on the current UI language, so
 * those tests set it with a ScopedLanguage before they ask for text. The lookups hand out pointers
 * to the catalog's own rows, which lets tests compare addresses.
 */
#include "core/catalog.h"

#include <gtest/gtest.h>

namespace vortell::catalog {
namespace {

using i18n::ScopedLanguage;
using i18n::UiLanguage;

// The comparison covers count and order at once, so a provider that is added, moved or renamed
// fails here until the list is changed to match. The exact lookup test also leans on this order,
// since it expects "openai" in the first row.
TEST(Catalog, HasTheTwentyTwoEntriesInListOrder) {
    std::vector<std::string_view> ids;
    for (const auto& p : all()) ids.push_back(p.id);
    const std::vector<std::string_view> expected = {
        "openai",     "anthropic",    "gemini",       "chatgpt",      "groq",
        "deepseek",   "deepgram",     "elevenlabs",   "cartesia",     "azure_speech",
        "gladia",     "soniox",       "rime",         "sarvam",       "hume",
        "neets",      "aicoustics",   "local_openai", "local_whisper", "local_piper",
        "local_supertonic", "local_kokoro"};
    EXPECT_EQ(ids, expected);
}

TEST(Catalog, KeysPagesAndComingSoonAgree) {
    int with_page = 0;
    for (const auto& p : all()) {
        // The equality works both ways: a row with any other kind of auth must not ask for a key.
        // "chatgpt" has an auth kind of its own, so its requires_key has to be false although it
        // does need a sign-in.
        EXPECT_EQ(p.requires_key, p.auth == ProviderAuth::api_key) << p.id;
        // The key page is optional. A row that has one must already be usable, so a provider
        // marked as coming soon carries no page.
        if (p.key_url) {
            ++with_page;
            EXPECT_TRUE(p.key_url->starts_with("https://")) << p.id;
            EXPECT_FALSE(p.coming_soon) << p.id;
        }
        // The id prefix and the row's data have to agree: whatever is named "local_" sits in the
        // local group and needs no sign-in.
        if (p.id.starts_with("local_")) {
            EXPECT_EQ(p.group, ProviderGroup::local) << p.id;
            EXPECT_EQ(p.auth, ProviderAuth::none) << p.id;
        }
    }
    // The total keeps the checks inside the loop from passing unnoticed when pages go missing,
    // because a row without a page skips them.
    EXPECT_EQ(with_page, 13);
    // The three flags stand for llm, stt and tts, in that order. This row has none of them; its
    // group is noise.
    EXPECT_EQ(get("aicoustics")->capabilities, (ProviderCapabilities{false, false, false}));
}

TEST(Catalog, RowsCarryTheirFlags) {
    const ProviderSpec* sarvam = get("sarvam");
    // A fatal check, because the lines after it dereference the pointer.
    ASSERT_NE(sarvam, nullptr);
    EXPECT_EQ(sarvam->name, "Sarvam AI");
    EXPECT_EQ(sarvam->group, ProviderGroup::voice);
    EXPECT_TRUE(sarvam->stt_without_romanian && sarvam->tts_without_romanian);
    EXPECT_EQ(sarvam->capabilities, (ProviderCapabilities{false, true, true}));

    // The two "without Romanian" flags are independent: this row has the one for tts and not the
    // one for stt, while "sarvam" has both.
    const ProviderSpec* deepgram = get("deepgram");
    EXPECT_FALSE(deepgram->stt_without_romanian);
    EXPECT_TRUE(deepgram->tts_without_romanian);
    EXPECT_TRUE(get("rime")->tts_without_romanian);
    EXPECT_TRUE(get("local_kokoro")->tts_without_romanian);
    EXPECT_EQ(get("groq")->capabilities, (ProviderCapabilities{true, true, false}));
    EXPECT_EQ(get("chatgpt")->auth, ProviderAuth::chatgpt);
    EXPECT_EQ(get("aicoustics")->group, ProviderGroup::noise);
}

// The lookup neither folds case, trims blanks nor treats a hyphen as an underscore, so callers
// must pass the id exactly as the catalog spells it. A miss, the empty id included, gives a null
// pointer.
TEST(Catalog, LookupIsExact) {
    for (const char* id : {"OpenAI", " openai", "openai ", "", "local-whisper"}) {
        EXPECT_EQ(get(id), nullptr) << '"' << id << '"';
    }
    // Comparing addresses shows that the result points into the catalog itself and is no copy.
    EXPECT_EQ(get("openai"), &all()[0]);
}

// The error quotes the id as the caller gave it, within the quotation marks of the current
// language. Each language has its own block so that its scope ends before the next one begins.
TEST(Catalog, RequireNamesTheMissingIdInTheUiLanguage) {
    {
        ScopedLanguage lang(UiLanguage::en);
        auto r = require("OpenAI");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::not_found);
        EXPECT_EQ(r.error().message, "The provider “OpenAI” doesn't exist.");
    }
    {
        ScopedLanguage lang(UiLanguage::ro);
        EXPECT_EQ(require("OpenAI").error().message, "Furnizorul „OpenAI” nu există.");
    }
    ASSERT_TRUE(require("openai"));
    // Two steps of access: the star unwraps the expected value, and the arrow follows the row
    // pointer inside it.
    EXPECT_EQ((*require("openai"))->name, "OpenAI");
}

// One refused id with its error code and its message in two languages. PrintTo makes a failing
// case show its id instead of a dump of the struct's bytes.
struct KeyedCase {
    const char* id;
    ErrorCode code;
    const char* english;
    const char* romanian;
    friend void PrintTo(const KeyedCase& c, std::ostream* os) { *os << c.id; }
};

class RequireKeyed : public ::testing::TestWithParam<KeyedCase> {};

// The id is looked up afresh under each language, because the message is built during the call.
// The code must be the same both times; only the text may differ.
TEST_P(RequireKeyed, RefusesWhatTakesNoKey) {
    const KeyedCase& c = GetParam();
    {
        ScopedLanguage lang(UiLanguage::en);
        auto r = require_keyed(c.id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.english);
    }
    {
        ScopedLanguage lang(UiLanguage::ro);
        auto r = require_keyed(c.id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.romanian);
    }
}

// The cases fix the order of the checks: an unknown id comes first, so "Hume" is not found while
// "hume" is coming soon, and only then does the kind of sign-in choose between the account message
// and the local one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequireKeyed,
    ::testing::Values(
        KeyedCase{"Hume", ErrorCode::not_found, "The provider “Hume” doesn't exist.",
                  "Furnizorul „Hume” nu există."},
        // Coming soon wins over requires_key.
        KeyedCase{"hume", ErrorCode::coming_soon, "Hume AI is coming soon.",
                  "Hume AI va fi disponibil în curând."},
        KeyedCase{"aicoustics", ErrorCode::coming_soon, "AI-Coustics is coming soon.",
                  "AI-Coustics va fi disponibil în curând."},
        KeyedCase{"neets", ErrorCode::coming_soon, "Neets.ai is coming soon.",
                  "Neets.ai va fi disponibil în curând."},
        // The account message, not the local one, although it needs no key either.
        KeyedCase{"chatgpt", ErrorCode::invalid_input,
                  "ChatGPT connects with your account (“Connect with ChatGPT”), not with an API "
                  "key.",
                  "ChatGPT se conectează cu contul tău („Conectează-te cu ChatGPT”), nu cu o "
                  "cheie API."},
        // The display name follows the language.
        KeyedCase{"local_whisper", ErrorCode::invalid_input,
                  "Local Whisper runs locally and doesn't use an API key.",
                  "Whisper local rulează local și nu folosește o cheie API."},
        KeyedCase{"local_openai", ErrorCode::invalid_input,
                  "Local LLM runs locally and doesn't use an API key.",
                  "LLM local rulează local și nu folosește o cheie API."},
        KeyedCase{"local_piper", ErrorCode::invalid_input,
                  "Piper runs locally and doesn't use an API key.",
                  "Piper rulează local și nu folosește o cheie API."}));

TEST(RequireKeyed, AcceptsTheThirteenKeyedProviders) {
    int accepted = 0;
    for (const auto& p : all()) {
        auto r = require_keyed(p.id);
        // The row's own flags predict the outcome. Of the 22 rows, 5 are local, 1 signs in with an
        // account and 3 are coming soon, which leaves 22 - 5 - 1 - 3 = 13.
        if (p.requires_key && !p.coming_soon) {
            ASSERT_TRUE(r) << p.id << ": " << r.error().message;
            EXPECT_EQ(*r, &p);
            ++accepted;
        } else {
            EXPECT_FALSE(r) << p.id;
        }
    }
    // The loop alone would still agree if a row's flags changed, since it reads the same flags;
    // the fixed total catches that.
    EXPECT_EQ(accepted, 13);
    EXPECT_TRUE(require_keyed("azure_speech"));
}

TEST(DisplayName, FollowsTheLanguageForThreeEntries) {
    struct Row {
        const char* id;
        // Indexed by the numeric value of UiLanguage, in the order Romanian, English, Italian,
        // Spanish. Reordering the enum would break each table of this shape.
        const char* forms[4];
    } rows[] = {
        {"chatgpt",
         {"ChatGPT (abonament)", "ChatGPT (subscription)", "ChatGPT (abbonamento)",
          "ChatGPT (suscripción)"}},
        {"local_openai", {"LLM local", "Local LLM", "LLM locale", "LLM local"}},
        {"local_whisper", {"Whisper local", "Local Whisper", "Whisper locale", "Whisper local"}},
        {"deepgram", {"Deepgram", "Deepgram", "Deepgram", "Deepgram"}},
        {"gemini", {"Google Gemini", "Google Gemini", "Google Gemini", "Google Gemini"}},
    };
    for (const auto& row : rows) {
        for (std::uint8_t lang = 0; lang < 4; ++lang) {
            // Lives for one pass, so the language is put back before the next one is set.
            ScopedLanguage scoped(static_cast<UiLanguage>(lang));
            EXPECT_EQ(display_name(*get(row.id)), row.forms[lang]) << row.id << " " << int(lang);
        }
    }
}

TEST(Description, FollowsTheLanguage) {
    // The reference stays good while the language changes, because it names the catalog row and
    // the text is chosen later, in description().
    const ProviderSpec& openai = *get("openai");
    const char* forms[4] = {"GPT, transcriere și voce", "GPT, transcription and voice",
                            "GPT, trascrizione e voce", "GPT, transcripción y voz"};
    for (std::uint8_t lang = 0; lang < 4; ++lang) {
        ScopedLanguage scoped(static_cast<UiLanguage>(lang));
        EXPECT_EQ(description(openai), forms[lang]);
        EXPECT_EQ(description(*get("anthropic")), "Claude");
    }
    ScopedLanguage es(UiLanguage::es);
    EXPECT_EQ(description(*get("local_kokoro")),
              "54 voces Kokoro en 9 idiomas, sin rumano, descargadas");
}

TEST(CatalogJson, EnumsAndCapabilitiesHaveTheirForms) {
    EXPECT_EQ(json::to_text(ProviderCapabilities{true, false, true}),
              R"({"llm":true,"stt":false,"tts":true})");
    EXPECT_EQ(json::to_text(ProviderGroup::noise), R"("noise")");
    EXPECT_EQ(json::to_text(ProviderAuth::api_key), R"("api_key")");
    EXPECT_EQ(json::from_text<ProviderAuth>(R"("none")"), ProviderAuth::none);
    EXPECT_EQ(json::from_text<ProviderGroup>(R"("local")"), ProviderGroup::local);
    // Enum names are matched with their case, so the capitalised form is refused and not mapped to
    // the local group.
    EXPECT_FALSE(json::from_text<ProviderGroup>(R"("Local")"));
    auto caps = json::from_text<ProviderCapabilities>(R"({"llm":false,"stt":true,"tts":false})");
    ASSERT_TRUE(caps);
    EXPECT_EQ(*caps, (ProviderCapabilities{false, true, false}));
}

}  // namespace
}  // namespace vortell::catalog
