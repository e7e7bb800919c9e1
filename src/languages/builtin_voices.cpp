/*
 * Builds lists of VoiceOption records from compiled-in data alone. For Kokoro the voice name
 * carries everything: kokoro_voices walks the name table and derives the display name, language
 * and gender from parts of each name. Supertonic has no names to read, so gender and label come
 * from the speaker number. Nothing mutable is shared, and each list is a fresh vector that the
 * caller owns.
 */
#include "languages/builtin_voices.h"

#include <algorithm>
#include <array>

#include "core/i18n.h"

namespace vortell::languages::builtin {
namespace {

using providers::VoiceOption;

// Callers receive the voices in this order, which is why em_santa stands last and not beside
// em_alex; sorting the table would move voices.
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
    // "af_heart" gives "heart" here and "Heart" below; a name without "_" is kept whole.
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

}  // namespace

// Reads the first letter only and does not check the name against the table, so "bm_xyz" still
// gives "en-GB". Capitals match no case.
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
        // A second letter other than f or m leaves the gender null.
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
        // The five female presets come first and the numbering restarts for the male ones: sid 7
        // is male and 7 % 5 + 1 = 3, "Male voice 3" in English.
        const bool female = sid < 5;
        out.push_back(VoiceOption{std::to_string(sid), i18n::format(female ? kFemale : kMale, sid % 5 + 1),
                                  std::string("ro-RO"), std::string(female ? "female" : "male"), std::nullopt});
    }
    return out;
}

}  // namespace vortell::languages::builtin
