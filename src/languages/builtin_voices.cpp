#include "languages/builtin_voices.h"

#include <algorithm>
#include <array>

#include "core/i18n.h"
#include "core/util.h"
#include "providers/http.h"

namespace vortell::languages::builtin {
namespace {

using providers::VoiceOption;

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

struct AzureVoice {
    std::string_view id, name, gender;
};
constexpr std::array<AzureVoice, 10> kAzure = {{
    {"ro-RO-AlinaNeural", "Alina", "female"},
    {"ro-RO-EmilNeural", "Emil", "male"},
    {"ro-RO-Elena:MAI-Voice-2-Flash", "Elena (MAI Flash)", "female"},
    {"ro-RO-Ioana:MAI-Voice-2-Flash", "Ioana (MAI Flash)", "female"},
    {"ro-RO-Andrei:MAI-Voice-2-Flash", "Andrei (MAI Flash)", "male"},
    {"ro-RO-Radu:MAI-Voice-2-Flash", "Radu (MAI Flash)", "male"},
    {"ro-RO-Elena:MAI-Voice-2", "Elena (MAI HD)", "female"},
    {"ro-RO-Ioana:MAI-Voice-2", "Ioana (MAI HD)", "female"},
    {"ro-RO-Andrei:MAI-Voice-2", "Andrei (MAI HD)", "male"},
    {"ro-RO-Radu:MAI-Voice-2", "Radu (MAI HD)", "male"},
}};

constexpr std::array<std::string_view, 54> kKokoro = {
    "af_alloy",   "af_aoede",   "af_bella",    "af_heart",    "af_jessica",  "af_kore",
    "af_nicole",  "af_nova",    "af_river",    "af_sarah",    "af_sky",      "am_adam",
    "am_echo",    "am_eric",    "am_fenrir",   "am_liam",     "am_michael",  "am_onyx",
    "am_puck",    "am_santa",   "bf_alice",    "bf_emma",     "bf_isabella", "bf_lily",
    "bm_daniel",  "bm_fable",   "bm_george",   "bm_lewis",    "ef_dora",     "em_alex",
    "ff_siwis",   "hf_alpha",   "hf_beta",     "hm_omega",    "hm_psi",      "if_sara",
    "im_nicola",  "jf_alpha",   "jf_gongitsune", "jf_nezumi", "jf_tebukuro", "jm_kumo",
    "pf_dora",    "pm_alex",    "pm_santa",    "zf_xiaobei",  "zf_xiaoni",   "zf_xiaoxiao",
    "zf_xiaoyi",  "zm_yunjian", "zm_yunxi",    "zm_yunxia",   "zm_yunyang",  "em_santa",
};

// Kokoro's display name: the part between the first "_" and the next, capitalised.
std::string kokoro_display(std::string_view voice) {
    std::string_view part = voice;
    if (const auto us = voice.find('_'); us != std::string_view::npos) {
        part = voice.substr(us + 1);
        part = part.substr(0, part.find('_'));
    }
    std::string out(part);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

constexpr i18n::Text kFemale{"Voce feminină {}", "Female voice {}", "Voce femminile {}", "Voz femenina {}"};
constexpr i18n::Text kMale{"Voce masculină {}", "Male voice {}", "Voce maschile {}", "Voz masculina {}"};

constexpr std::array<std::string_view, 17> kSarvamTwo = {"as", "bn", "en", "gu", "hi", "kn", "ks", "ml", "mr",
                                                         "ne", "od", "pa", "sa", "sd", "ta", "te", "ur"};
constexpr std::array<std::string_view, 6> kSarvamThree = {"brx", "doi", "kok", "mai", "mni", "sat"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::vector<VoiceOption> azure_static_voices() {
    std::vector<VoiceOption> out;
    for (const auto& v : kAzure) {
        out.push_back(VoiceOption{std::string(v.id), std::string(v.name), std::string("ro-RO"),
                                  std::string(v.gender), std::nullopt});
    }
    return out;
}

std::string azure_family_of(std::string_view voice_id) {
    const std::string id = util::lower_ascii(voice_id);
    if (ends_with(id, ":mai-voice-2-flash")) return "mai-voice-2-flash";
    if (ends_with(id, ":mai-voice-2")) return "mai-voice-2";
    return "neural";
}

std::optional<std::string> kokoro_voice_language(std::string_view voice) {
    if (voice.empty()) return std::nullopt;
    switch (voice[0]) {
        case 'a': return "en-US";
        case 'b': return "en-GB";
        case 'e': return "es-ES";
        case 'f': return "fr-FR";
        case 'h': return "hi-IN";
        case 'i': return "it-IT";
        case 'j': return "ja-JP";
        case 'p': return "pt-BR";
        case 'z': return "zh-CN";
        default: return std::nullopt;
    }
}

std::vector<VoiceOption> kokoro_voices() {
    std::vector<VoiceOption> out;
    out.reserve(kKokoro.size());
    for (std::string_view name : kKokoro) {
        std::optional<std::string> gender;
        if (name.size() > 1 && name[1] == 'f') gender = "female";
        if (name.size() > 1 && name[1] == 'm') gender = "male";
        out.push_back(VoiceOption{std::string(name), kokoro_display(name), kokoro_voice_language(name),
                                  std::move(gender), std::nullopt});
    }
    return out;
}

std::vector<VoiceOption> supertonic_voices() {
    std::vector<VoiceOption> out;
    for (int sid = 0; sid < 10; ++sid) {
        const bool female = sid < 5;
        out.push_back(VoiceOption{std::to_string(sid), i18n::format(female ? kFemale : kMale, sid % 5 + 1),
                                  std::string("ro-RO"), std::string(female ? "female" : "male"), std::nullopt});
    }
    return out;
}

bool deepgram_model_hears(std::string_view model, std::string_view code) {
    if (code == "en") return true;
    const std::string m = util::lower_ascii(util::trim(model));
    const bool general = m == "nova-3" || m == "nova-2" || m == "nova-3-general" || m == "nova-2-general";
    const bool english_only =
        !general && (m.find("phonecall") != std::string::npos || m.starts_with("nova-3-") ||
                     m.starts_with("nova-2-") || m == "nova" || m.starts_with("nova-general") ||
                     m == "flux-general-en");
    if (m == "flux-general-multi") {
        constexpr std::array<std::string_view, 10> kFlux = {"en", "es", "fr", "de", "hi", "ru", "pt", "ja", "it", "nl"};
        return in(kFlux, code);
    }
    if (code == "ro") return !(m.starts_with("enhanced") || m.starts_with("base") || english_only);
    return !english_only;
}

std::optional<std::string> sarvam_stt_language(std::string_view tag) {
    std::string code = providers::http::iso639_1(tag);
    if (code == "or") code = "od";
    if (in(kSarvamTwo, code) || in(kSarvamThree, code)) return code + "-IN";
    return std::nullopt;
}

}  // namespace vortell::languages::builtin
