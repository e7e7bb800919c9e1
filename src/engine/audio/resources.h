// Where the shipped files of the audio path are found: the Silero speech model
// "silero_vad_v5.onnx" and the sherpa-onnx library. The shell sets the application's resource
// folder once at start-up; a development build also looks in the third_party/ cache of the
// source tree that scripts/bootstrap fills.
#pragma once

#include <filesystem>
#include <optional>

namespace vortell::engine::audio {

inline constexpr const char* kSileroModelFile = "silero_vad_v5.onnx";

// Set once at start-up, before the first call starts; later calls are ignored.
void set_resource_dir(const std::filesystem::path& dir);

// The first existing file among: resource folder/"resources"/file, resource folder/file (only
// when the folder was set), then the development cache.
std::optional<std::filesystem::path> bundled_model();
std::optional<std::filesystem::path> bundled_sherpa_library();

}  // namespace vortell::engine::audio
