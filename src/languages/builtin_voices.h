// The fixed voice tables of the local engines that the language decisions consult: the Kokoro and
// Supertonic voices. (The cloud speech services' tables live with their clients in providers/.)
//
// These tables belong to the local engines; until that area carries them, the languages area
// keeps its own copy here, and nothing outside it should depend on this file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/types.h"

namespace vortell::languages::builtin {

// The 54 Kokoro voices in speaker order: id the name, language by its first letter, gender by
// its second.
std::vector<providers::VoiceOption> kokoro_voices();
// The language tag of a Kokoro voice name's first letter ("af_heart" gives "en-US"); none for an
// unknown letter.
std::optional<std::string> kokoro_voice_language(std::string_view voice);

// The ten Supertonic presets: id the speaker id in decimal, language "ro-RO", gender.
std::vector<providers::VoiceOption> supertonic_voices();

}  // namespace vortell::languages::builtin
