// Where the shipped files of the audio path are found: the Silero speech model
// "silero_vad_v5.onnx" and the sherpa-onnx library (with its onnxruntime beside it). The program's
// entry (main, before it chooses the window, `vortell invoke` or a helper process) stores its own
// resource folder, the folder the running program lies in, and every lookup then tries only it:
// its "resources" folder, then the folder itself. So a build (which places the files in
// "resources" beside the program), an install folder, a copy moved anywhere and the self-update
// layout (app/<version>/vortell with app/<version>/resources) each use their own files, and a
// copy without them finds none rather than the build machine's. Only a process that sets no folder
// (test programs) looks in the third_party/ cache of the source tree that scripts/bootstrap fills.
#pragma once

#include <filesystem>
#include <optional>

namespace vortell::engine::audio {

inline constexpr const char* kSileroModelFile = "silero_vad_v5.onnx";

// Set once at start-up, before the first call starts; later calls are ignored.
void set_resource_dir(const std::filesystem::path& dir);
// The folder of the running program (/proc/self/exe, links resolved), or none.
std::optional<std::filesystem::path> program_dir();

// The first existing file among: resource folder/"resources"/file, resource folder/file; with no
// folder set, the development cache.
std::optional<std::filesystem::path> bundled_model();
std::optional<std::filesystem::path> bundled_sherpa_library();

}  // namespace vortell::engine::audio
