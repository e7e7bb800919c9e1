/*
 * Decides how a text-to-speech stage can be made to speak a language. `voice_for` finds the gender
 * of the current voice with `gender_of`, then applies a plain language list or the rule of the
 * stage's provider, and several of those rules choose a replacement through `pick`. The answer is
 * the same stage, a changed copy or nothing; `voice_speaks` builds on that by checking that the
 * answer equals its input. `suggest_voice` tries the agent's voice, then a local one, then the
 * fallback. No state is kept between calls: what is installed or listed comes from the shelf
 * passed in.
 */
#include "languages/voices.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/util.h"
#include "languages/builtin_voices.h"
#include "languages/call_lang.h"
#include "providers/azure.h"
#include "providers/http.h"
#include "providers/model_lists.h"

namespace vortell::languages {
namespace {

using models::StageConfig;
using models::StageKind;
using providers::VoiceOption;
using providers::http::iso639_1;
using List = std::span<const std::string_view>;

// The languages each text-to-speech service or model speaks.
constexpr std::array<std::string_view, 57> kOpenAi = {
    "af", "ar", "hy", "az", "be", "bs", "bg", "ca", "zh", "hr", "cs", "da", "nl", "en", "et",
    "fi", "fr", "gl", "de", "el", "he", "hi", "hu", "is", "id", "it", "ja", "kn", "kk", "ko",
    "lv", "lt", "mk", "ms", "mr", "mi", "ne", "no", "fa", "pl", "pt", "ro", "ru", "sr", "sk",
    "sl", "es", "sw", "sv", "tl", "ta", "th", "tr", "uk", "ur", "vi", "cy"};
// The size in the type has to equal the number of codes. With fewer codes the array would end in
// empty entries, and an empty code would then count as spoken.
constexpr std::array<std::string_view, 44> kCartesia = {
    "en", "fr", "de", "es", "pt", "zh", "ja", "hi", "it", "ko", "nl", "pl", "ru", "sv", "tr",
    "tl", "bg", "ro", "ar", "cs", "el", "fi", "hr", "ms", "sk", "da", "ta", "uk", "hu", "no",
    "vi", "bn", "th", "he", "ka", "id", "te", "gu", "kn", "ml", "mr", "pa", "or", "ur"};
constexpr std::array<std::string_view, 32> kElevenLabs = {
    "en", "ja", "zh", "de", "hi", "fr", "ko", "pt", "it", "es", "id", "nl", "tr", "fil", "pl", "sv",
    "bg", "ro", "ar", "cs", "el", "fi", "hr", "ms", "sk", "da", "ta", "uk", "ru", "hu", "no", "vi"};
constexpr std::array<std::string_view, 31> kSupertonic = {
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi"};
constexpr std::array<std::string_view, 23> kGemini = {"ar", "bn", "de", "en", "es", "fr", "hi", "id",
                                                      "it", "ja", "ko", "mr", "nl", "pl", "pt", "ro",
                                                      "ru", "ta", "te", "th", "tr", "uk", "vi"};
constexpr std::array<std::string_view, 11> kSarvam = {"hi", "bn", "ta", "te", "kn", "ml",
                                                      "mr", "gu", "pa", "or", "en"};
constexpr std::array<std::string_view, 10> kRimeCoda = {"en", "ar", "nl", "fr", "de", "hi", "it", "ja", "pt", "es"};
constexpr std::array<std::string_view, 4> kRimeOther = {"en", "fr", "de", "es"};
constexpr std::array<std::string_view, 8> kKokoro = {"en", "es", "fr", "hi", "it", "ja", "pt", "zh"};

// The default Azure voices of the core languages: female (the default) and male.
struct AzureDefault {
    std::string_view code, female, male;
};
constexpr std::array<AzureDefault, 4> kAzureDefaults = {{
    {"ro", "ro-RO-AlinaNeural", "ro-RO-EmilNeural"},
    {"en", "en-US-AvaNeural", "en-US-AndrewNeural"},
    {"it", "it-IT-ElsaNeural", "it-IT-DiegoNeural"},
    {"es", "es-ES-ElviraNeural", "es-ES-AlvaroNeural"},
}};

// Codes match as whole, case-sensitive text, so "RO" or "ro-RO" isn't found where "ro" is listed.
bool in(List list, std::string_view code) { return std::find(list.begin(), list.end(), code) != list.end(); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A voice made of spaces alone counts as absent.
bool blank(const std::optional<std::string>& v) { return !v || util::trim(*v).empty(); }

// The text after the last "-" (the whole text without one).
std::string_view after_last_dash(std::string_view s) {
    // "x-en" gives "en", and "x" gives "x".
    const auto at = s.rfind('-');
    return at == std::string_view::npos ? s : s.substr(at + 1);
}

std::optional<StageConfig> if_in(List list, const StageConfig& tts, std::string_view code) {
    if (in(list, code)) return tts;
    return std::nullopt;
}

// Kind, provider and model stay as they were, so the copy differs from the input in its voice
// alone.
StageConfig with_voice(const StageConfig& tts, std::string voice) {
    StageConfig out = tts;
    out.voice = std::move(voice);
    return out;
}

std::optional<StageConfig> elevenlabs(const StageConfig& tts, std::string_view m, std::string_view code) {
    // The English-only models are caught first. The two v2 names are compared whole because a
    // search would also catch longer names: "eleven_flash_v2_5" passes on and, for "ro", is
    // accepted by the general list below.
    if (contains(m, "monolingual") || contains(m, "english") || m == "eleven_flash_v2" || m == "eleven_turbo_v2") {
        return code == "en" ? std::optional(tts) : std::nullopt;
    }
    if (contains(m, "multilingual_v2") || contains(m, "multilingual_v1")) {
        // These models take the general list less three codes: "ro" keeps the stage, "hu" gives
        // none.
        const bool refused = code == "hu" || code == "no" || code == "vi";
        return in(kElevenLabs, code) && !refused ? std::optional(tts) : std::nullopt;
    }
    // A v3 model accepts the union of two lists: "af" comes only from `kOpenAi` and "fil" only
    // from `kElevenLabs`, yet both keep the stage.
    if (!contains(m, "v3")) return if_in(kElevenLabs, tts, code);
    return in(kOpenAi, code) || in(kElevenLabs, code) ? std::optional(tts) : std::nullopt;
}

std::optional<StageConfig> rime(const StageConfig& tts, std::string_view m, std::string_view code,
                                const std::optional<std::string>& gender, const VoiceShelf& shelf) {
    const List langs = m == "coda" ? List(kRimeCoda) : List(kRimeOther);
    if (!in(langs, iso639_1(code))) return std::nullopt;
    const auto listed = shelf.listed("rime");
    // Without a voice list, or with a voice that isn't in it, the voice's own language is unknown,
    // and the stage is kept on the strength of the model's languages alone.
    if (!listed.empty() && tts.voice) {
        const auto it = std::find_if(listed.begin(), listed.end(), [&](const VoiceOption& v) { return v.id == *tts.voice; });
        if (it != listed.end() && it->language && iso639_1(*it->language) != code) {
            if (auto other = pick(listed, code, gender)) return with_voice(tts, std::move(*other));
        }
    }
    return tts;
}

std::optional<StageConfig> deepgram(const StageConfig& tts, std::string_view code,
                                    const std::optional<std::string>& gender, const VoiceShelf& shelf) {
    // The language is read from the end of the name, and a stage without a voice is judged by its
    // model: "x-en" speaks "en" and no other code.
    const std::string_view text = blank(tts.voice) ? std::string_view(tts.model) : std::string_view(*tts.voice);
    if (after_last_dash(text) == code) return tts;
    auto voices = shelf.listed("deepgram");
    // The built-in models are added after the provider's own list, so a listed voice is preferred.
    // They carry no gender and can only be chosen as the first voice of the language.
    for (const auto& m : providers::static_models("deepgram", models::PipelineStage::tts)) {
        voices.push_back(VoiceOption{m.id, m.id, std::string(after_last_dash(m.id)), std::nullopt, std::nullopt});
    }
    if (auto other = pick(voices, code, gender)) return with_voice(tts, std::move(*other));
    return std::nullopt;
}

std::optional<StageConfig> azure(const StageConfig& tts, std::string_view code,
                                 const std::optional<std::string>& gender, const VoiceShelf& shelf) {
    // The size test keeps a bare "ro" from passing for a Romanian voice; "ro-RO-AlinaNeural"
    // passes it and is kept together with its model.
    if (tts.voice && tts.voice->size() > 2 && iso639_1(*tts.voice) == code) return tts;
    for (const auto& d : kAzureDefaults) {
        if (d.code != code) continue;
        StageConfig out = tts;
        out.model = "neural";
        // An unknown gender compares unequal to "male" and so gets the female voice.
        out.voice = std::string(gender == "male" ? d.male : d.female);
        return out;
    }
    auto listed = shelf.listed("azure_speech");
    // The stage returned below is set to model "neural", so voices of other families must not
    // reach the choice.
    std::erase_if(listed, [](const VoiceOption& v) { return providers::azure::family_of(v.id) != "neural"; });
    if (auto other = pick(listed, code, gender)) {
        StageConfig out = tts;
        out.model = "neural";
        out.voice = std::move(*other);
        return out;
    }
    return std::nullopt;
}

bool piper_speaks(const PiperVoice& v, std::string_view code) { return v.language && iso639_1(*v.language) == code; }

std::optional<StageConfig> piper(const StageConfig& tts, std::string_view code, const VoiceShelf& shelf) {
    // The configured voice is looked for on the whole shelf before another is considered. In a
    // single pass, an earlier voice of the same language would replace it.
    for (const auto& v : shelf.piper) {
        if (v.id == tts.model && piper_speaks(v, code)) return tts;
    }
    for (const auto& v : shelf.piper) {
        // For Piper the model is the voice, so the id goes into the model and the voice is left
        // empty.
        if (piper_speaks(v, code)) return StageConfig{tts.kind, tts.provider, v.id, std::nullopt};
    }
    return std::nullopt;
}

std::optional<StageConfig> kokoro(const StageConfig& tts, std::string_view code,
                                  const std::optional<std::string>& gender, const VoiceShelf& shelf) {
    if (code.size() != 2 || !shelf.kokoro || !in(kKokoro, code)) return std::nullopt;
    // A voice whose language isn't known is treated like one of another language and is replaced.
    if (tts.voice) {
        if (auto tag = builtin::kokoro_voice_language(*tts.voice); tag && iso639_1(*tag) == code) return tts;
    }
    if (auto other = pick(builtin::kokoro_voices(), code, gender)) return with_voice(tts, std::move(*other));
    return std::nullopt;
}

// Has to name the same providers as the chain in `voice_for`. One that is missing here would count
// as speaking any language; one that is only here would count as speaking none.
constexpr std::array<std::string_view, 11> kJudged = {
    "rime", "openai", "gemini", "sarvam", "cartesia", "deepgram", "elevenlabs", "azure_speech",
    "local_piper", "local_kokoro", "local_supertonic"};

}  // namespace

std::optional<std::string> pick(std::span<const VoiceOption> voices, std::string_view code,
                                const std::optional<std::string>& gender) {
    // Remembers the first voice of the language while the search for the gender goes on. With a
    // female "ro" voice followed by a male one, "male" gives the second, and an unknown gender the
    // first.
    const VoiceOption* first = nullptr;
    for (const auto& v : voices) {
        if (!v.language || iso639_1(*v.language) != code) continue;
        if (!first) first = &v;
        if (!gender) break;
        if (v.gender == gender) return v.id;
    }
    if (first) return first->id;
    return std::nullopt;
}

std::optional<std::string> gender_of(const StageConfig& tts, const VoiceShelf& shelf) {
    if (blank(tts.voice)) return std::nullopt;
    const std::string& voice = *tts.voice;
    // The default voices are compared whatever the provider is, before a list is consulted.
    for (const auto& d : kAzureDefaults) {
        if (voice == d.female) return std::string("female");
        if (voice == d.male) return std::string("male");
    }
    std::vector<VoiceOption> list;
    if (tts.provider == "local_kokoro") {
        list = builtin::kokoro_voices();
    } else if (tts.provider == "azure_speech") {
        // The shelf's entries come first, so their gender wins when a voice is in both lists.
        list = shelf.listed("azure_speech");
        auto statics = providers::azure::static_voices();
        list.insert(list.end(), statics.begin(), statics.end());
    } else if (tts.provider == "local_supertonic") {
        list = builtin::supertonic_voices();
    } else {
        list = shelf.listed(tts.provider);
    }
    for (const auto& v : list) {
        // The first entry with the id decides, even when it states no gender.
        if (v.id == voice) return v.gender;
    }
    return std::nullopt;
}

std::optional<StageConfig> voice_for(const StageConfig& tts, std::string_view code, const VoiceShelf& shelf) {
    const auto gender = gender_of(tts, shelf);
    // Only the ElevenLabs and Rime rules use the normalised model name; the returned stage keeps
    // the model as it was written.
    const std::string m = util::lower_ascii(util::trim(tts.model));
    const std::string& p = tts.provider;
    if (p == "openai") return if_in(kOpenAi, tts, code);
    if (p == "gemini") return if_in(kGemini, tts, code);
    if (p == "sarvam") return if_in(kSarvam, tts, code);
    if (p == "cartesia") return if_in(kCartesia, tts, code);
    if (p == "local_supertonic") return if_in(kSupertonic, tts, code);
    if (p == "elevenlabs") return elevenlabs(tts, m, code);
    if (p == "rime") return rime(tts, m, code, gender, shelf);
    if (p == "deepgram") return deepgram(tts, code, gender, shelf);
    if (p == "azure_speech") return azure(tts, code, gender, shelf);
    if (p == "local_piper") return piper(tts, code, shelf);
    if (p == "local_kokoro") return kokoro(tts, code, gender, shelf);
    // A provider without a rule gets no stage, although `voice_speaks` answers true for it.
    return std::nullopt;
}

bool voice_speaks(const StageConfig& tts, std::string_view code, const VoiceShelf& shelf) {
    if (!in(kJudged, tts.provider)) return true;
    const auto adapted = voice_for(tts, code, shelf);
    // An answer that had to change the voice or the model means that the stage doesn't speak the
    // language as configured.
    return adapted && *adapted == tts;
}

std::optional<StageConfig> local_voice_for(std::string_view code, const std::optional<std::string>& gender,
                                           const VoiceShelf& shelf) {
    if (shelf.supertonic && in(kSupertonic, code)) {
        auto presets = builtin::supertonic_voices();
        // The presets are stamped with the wanted code so that `pick` accepts them, since one
        // preset serves every language in the list. Only the gender then decides between them.
        for (auto& p : presets) p.language = std::string(code);
        return StageConfig{StageKind::local, "local_supertonic", "supertonic-3", pick(presets, code, gender)};
    }
    if (shelf.kokoro) {
        if (auto voice = pick(builtin::kokoro_voices(), code, gender)) {
            return StageConfig{StageKind::local, "local_kokoro", "kokoro-82m-v1", std::move(voice)};
        }
    }
    for (const auto& v : shelf.piper) {
        if (piper_speaks(v, code)) return StageConfig{StageKind::local, "local_piper", v.id, std::nullopt};
    }
    return std::nullopt;
}

std::optional<StageConfig> suggest_voice(const models::AgentInput& agent, models::AgentLanguage language,
                                         const VoiceShelf& shelf) {
    const auto lang = CallLang::of_agent(language);
    // Tried first for cloud and local voices alike, so the provider changes only when its own
    // voices can't serve the language.
    if (auto adapted = voice_for(agent.tts, lang.code(), shelf)) return adapted;
    if (agent.tts.kind == StageKind::local) {
        // The gender comes from the voice being replaced, so a male Kokoro voice leads to a male
        // Supertonic preset where there is one.
        if (auto local = local_voice_for(lang.code(), gender_of(agent.tts, shelf), shelf)) return local;
    }
    if (agent.fallbacks.tts) return voice_for(*agent.fallbacks.tts, lang.code(), shelf);
    return std::nullopt;
}

}  // namespace vortell::languages
