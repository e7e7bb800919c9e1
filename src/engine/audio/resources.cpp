/*
 * Turns the name of a shipped file into the path of the first candidate that is a regular file.
 * Both bundled lookups go through first_file, which reads the folder kept by set_resource_dir
 * under resource_mu. program_dir only reports the executable's folder and stores nothing, so its
 * result affects lookups only once passed to set_resource_dir.
 */
#include "engine/audio/resources.h"

#include <mutex>
#include <vector>

#include "engine/audio/sherpa.h"

#ifndef VORTELL_THIRD_PARTY_DIR
#define VORTELL_THIRD_PARTY_DIR ""
#endif

namespace vortell::engine::audio {

namespace {

std::mutex resource_mu;
std::optional<std::filesystem::path> resource_dir;  // GUARDED_BY(resource_mu)

std::optional<std::filesystem::path> first_file(const char* name, const std::filesystem::path& dev) {
    std::vector<std::filesystem::path> candidates;
    {
        // The lock covers only building the candidate paths, so the disk checks below never hold
        // up another thread.
        std::lock_guard lock(resource_mu);
        if (resource_dir) {
            candidates.push_back(*resource_dir / "resources" / name);
            candidates.push_back(*resource_dir / name);
        }
    }
    // A program that knows its folder uses its own files only: a copy whose folder lacks them
    // must say so, not quietly load the build machine's.
    if (candidates.empty() && !std::string_view(VORTELL_THIRD_PARTY_DIR).empty()) candidates.push_back(dev);
    for (const auto& c : candidates) {
        // With an error_code, a path that is missing or cannot be examined counts as no match and
        // the next one is tried, where the other overload would throw.
        std::error_code ec;
        if (std::filesystem::is_regular_file(c, ec)) return c;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> program_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

void set_resource_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(resource_mu);
    if (!resource_dir) resource_dir = dir;
}

std::optional<std::filesystem::path> bundled_model() {
    return first_file(kSileroModelFile,
                      std::filesystem::path(VORTELL_THIRD_PARTY_DIR) / "vad-web-0.0.31" / "dist" / kSileroModelFile);
}

std::optional<std::filesystem::path> bundled_sherpa_library() {
    return first_file(kSherpaLibraryFile,
                      std::filesystem::path(VORTELL_THIRD_PARTY_DIR) / "sherpa-onnx-1.13.4" / kSherpaLibraryFile);
}

}  // namespace vortell::engine::audio
