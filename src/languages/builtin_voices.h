// The fixed voice and language tables of single providers that the language decisions consult:
// Azure's built-in Romanian voices and its voice families, the Kokoro and Supertonic voice
// tables, which Deepgram transcription models hear which language, and the languages Sarvam
// transcribes.
//
// These tables belong to the speech clients and local engines; until those areas carry them,
// the languages area keeps its own copy here, and nothing outside it should depend on this file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/types.h"

namespace vortell::languages::builtin {

// The ten built-in Azure voices (two neural, eight MAI), all "ro-RO", each with its gender.
std::vector<providers::VoiceOption> azure_static_voices();
// "mai-voice-2-flash", "mai-voice-2" or "neural", from the end of the voice id.
std::string azure_family_of(std::string_view voice_id);

// The 54 Kokoro voices in speaker order: id the name, language by its first letter, gender by
// its second.
std::vector<providers::VoiceOption> kokoro_voices();
// The language tag of a Kokoro voice name's first letter ("af_heart" gives "en-US"); none for an
// unknown letter.
std::optional<std::string> kokoro_voice_language(std::string_view voice);

// The ten Supertonic presets: id the speaker id in decimal, language "ro-RO", gender.
std::vector<providers::VoiceOption> supertonic_voices();

// Whether the Deepgram transcription model `model` can serve the language `code` (a lower-case
// primary subtag). English-only models serve only English; the multilingual Flux model ten
// languages; the older "enhanced" and "base" models no Romanian.
bool deepgram_model_hears(std::string_view model, std::string_view code);

// Sarvam's transcription code ("hi-IN", "od-IN" for "or") of a language tag; none when Sarvam
// does not transcribe it.
std::optional<std::string> sarvam_stt_language(std::string_view tag);

}  // namespace vortell::languages::builtin
