// Model and voice lists: the built-in table, merging with a service's list, the counting phrase
// and the parsers of single providers' raw lists.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "providers/deepgram.h"
#include "providers/elevenlabs.h"
#include "providers/model_lists.h"

namespace vortell::providers {
namespace {

using S = PipelineStage;

ModelOption api(std::string id, std::string name = "") {
    return ModelOption{id, name.empty() ? id : name, std::nullopt, ModelSource::api};
}
std::vector<std::string> ids(const std::vector<ModelOption>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
}

struct PhraseCase {
    std::uint64_t count;
    const char* ro;
};

class ModelsPhrase : public ::testing::TestWithParam<PhraseCase> {};

TEST_P(ModelsPhrase, Romanian) {
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    EXPECT_EQ(models_phrase(GetParam().count), GetParam().ro);
}

INSTANTIATE_TEST_SUITE_P(Counts, ModelsPhrase,
                         ::testing::Values(PhraseCase{0, "0 modele disponibile"},
                                           PhraseCase{1, "1 model disponibil"},
                                           PhraseCase{2, "2 modele disponibile"},
                                           PhraseCase{19, "19 modele disponibile"},
                                           PhraseCase{20, "20 de modele disponibile"},
                                           PhraseCase{100, "100 de modele disponibile"},
                                           PhraseCase{101, "101 modele disponibile"},
                                           PhraseCase{119, "119 modele disponibile"},
                                           PhraseCase{120, "120 de modele disponibile"},
                                           PhraseCase{1000, "1000 de modele disponibile"}));

TEST(ModelsPhraseOtherLanguages, SingularAndPlural) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    EXPECT_EQ(models_phrase(1), "1 model available");
    EXPECT_EQ(models_phrase(20), "20 models available");
    i18n::ScopedLanguage it(i18n::UiLanguage::it);
    EXPECT_EQ(models_phrase(0), "0 modelli disponibili");
    i18n::ScopedLanguage es(i18n::UiLanguage::es);
    EXPECT_EQ(models_phrase(1), "1 modelo disponible");
}

TEST(StaticModels, TableRowsAndDescriptions) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const auto openai = static_models("openai", S::llm);
    EXPECT_EQ(ids(openai), (std::vector<std::string>{"gpt-6-luna", "gpt-6.1-terra", "gpt-6.2-astra"}));
    EXPECT_EQ(openai[0].source, ModelSource::static_list);
    EXPECT_EQ(openai[0].description, "Fastest; recommended for calls");
    EXPECT_TRUE(static_models("local_whisper", S::stt).empty());
    EXPECT_TRUE(static_models("hume", S::tts).empty());
    EXPECT_EQ(json::to_text(static_models("gemini", S::llm)[1]),
              "{\"id\":\"gemini-3.6-flash\",\"name\":\"gemini-3.6-flash\",\"description\":null,\"source\":\"static\"}");
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    EXPECT_EQ(static_models("groq", S::stt)[1].description, "Cea mai bună acuratețe");
}

TEST(MergeModels, Cases) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    EXPECT_EQ(merge_models("openai", S::llm, {}), static_models("openai", S::llm));

    const auto merged = merge_models("openai", S::llm, {api("gpt-6.2-astra", "Astra"), api("x-1")});
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0], (ModelOption{"gpt-6.2-astra", "Astra", "Most capable; higher latency", ModelSource::api}));
    EXPECT_EQ(merged[1].id, "x-1");

    const auto deepgram = merge_models("deepgram", S::stt, {api("nova-3", "Nova 3")});
    EXPECT_EQ(ids(deepgram), ids(static_models("deepgram", S::stt)));
    EXPECT_EQ(deepgram[0].name, "Nova 3");
    EXPECT_EQ(deepgram[0].source, ModelSource::api);
    EXPECT_EQ(deepgram[1].source, ModelSource::static_list);

    const auto chatgpt = merge_models("chatgpt", S::llm, {api("a"), api("a")});
    EXPECT_EQ(chatgpt.size(), 2u);
    EXPECT_EQ(ids(merge_models("chatgpt", S::llm, {})), (std::vector<std::string>{"gpt-6-luna", "gpt-6.1-sol"}));

    EXPECT_EQ(ids(merge_models("anthropic", S::llm, {api("z"), api("z"), api("claude-haiku-4-5")})),
              (std::vector<std::string>{"claude-haiku-4-5", "z"}));
}

TEST(Parsers, DeepgramTranscriptionModels) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const auto body = json::parse(R"({"stt":[
        {"canonical_name":"nova-3","languages":["en","ro-RO"]},
        {"name":"nova-3","languages":["en"]},
        {"canonical_name":"whisper","batch":false},
        {"canonical_name":"five","batch":"yes","languages":["en","es","fr","de","it"]},
        {"canonical_name":"two","languages":["en","es"]},
        {"canonical_name":7}
    ]})");
    ASSERT_TRUE(body);
    const auto list = deepgram::parse_stt_models(*body);
    ASSERT_EQ(ids(list), (std::vector<std::string>{"nova-3", "five", "two"}));
    EXPECT_EQ(list[0].description, "Supports Romanian");
    EXPECT_EQ(list[1].description, "5 languages, no Romanian");
    EXPECT_EQ(list[2].description, "English only — doesn't work with Romanian agents");
}

TEST(Parsers, DeepgramVoicesAndElevenLabs) {
    const auto body = json::parse(R"({"tts":[
        {"canonical_name":"aura-2-thalia-en","name":"thalia","languages":["en"],
         "metadata":{"tags":["Feminine","Warm"],"sample":"https://x/s.wav"}},
        {"canonical_name":"aura-2-orion-en","metadata":{"tags":["MALE"]}},
        {"name":"no id"}
    ]})");
    ASSERT_TRUE(body);
    const auto voices = deepgram::parse_voices(*body);
    ASSERT_EQ(voices.size(), 2u);
    EXPECT_EQ(voices[0], (VoiceOption{"aura-2-thalia-en", "Thalia", "en", "female", "https://x/s.wav"}));
    EXPECT_EQ(voices[1], (VoiceOption{"aura-2-orion-en", "aura-2-orion-en", std::nullopt, "male", std::nullopt}));

    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const auto eleven = json::parse(R"([
        {"model_id":"eleven_v3","name":"Eleven v3","languages":[{"language_id":"ro"}]},
        {"model_id":"sts","can_do_text_to_speech":false},
        {"model_id":"plain"}
    ])");
    ASSERT_TRUE(eleven);
    const auto models = elevenlabs::parse_models(*eleven);
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0], (ModelOption{"eleven_v3", "Eleven v3", "Supports Romanian", ModelSource::api}));
    EXPECT_EQ(models[1].description, std::nullopt);
}

TEST(Voices, OpenAiAndDeepgramBuiltIn) {
    EXPECT_EQ(openai_voices(std::nullopt).size(), 13u);
    EXPECT_EQ(openai_voices(std::string("gpt-4o-mini-tts")).size(), 13u);
    EXPECT_EQ(openai_voices(std::string("tts-1-hd")).size(), 9u);
    EXPECT_EQ(openai_voices(std::nullopt)[0].name, "Marin");

    const auto aura = deepgram_static_voices();
    ASSERT_EQ(aura.size(), 5u);
    std::vector<std::string> names, langs;
    for (const auto& v : aura) {
        names.push_back(v.name);
        langs.push_back(v.language.value_or(""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Thalia", "Celeste", "Julius", "Agathe", "Livia"}));
    EXPECT_EQ(langs, (std::vector<std::string>{"en", "es", "de", "fr", "it"}));
}

}  // namespace
}  // namespace vortell::providers
