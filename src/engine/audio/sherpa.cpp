#include "engine/audio/sherpa.h"

#include <memory>
#include <mutex>
#include <optional>

#include <dlfcn.h>
#include <fmt/format.h>

#include "engine/audio/file_stamp.h"
#include "engine/audio/resources.h"

namespace vortell::engine::audio {

namespace {

template <class F>
void bind(void* handle, const char* name, F& fn, std::string& missing) {
    fn = reinterpret_cast<F>(::dlsym(handle, name));
    if (fn == nullptr && missing.empty()) missing = name;
}

}  // namespace

std::expected<const SherpaLibrary*, std::string> SherpaLibrary::open(const std::filesystem::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return std::unexpected(fmt::format("biblioteca sherpa-onnx {} nu se poate încărca: {}", path.string(),
                                           why ? why : "motiv necunoscut"));
    }
    auto lib = std::make_unique<SherpaLibrary>();
    const char* (*version)() = nullptr;
    std::string missing;
    bind(handle, "SherpaOnnxGetVersionStr", version, missing);
    bind(handle, "SherpaOnnxCreateVoiceActivityDetector", lib->vad_.create, missing);
    bind(handle, "SherpaOnnxDestroyVoiceActivityDetector", lib->vad_.destroy, missing);
    bind(handle, "SherpaOnnxVoiceActivityDetectorAcceptWaveform", lib->vad_.accept_waveform, missing);
    bind(handle, "SherpaOnnxVoiceActivityDetectorEmpty", lib->vad_.empty, missing);
    bind(handle, "SherpaOnnxVoiceActivityDetectorDetected", lib->vad_.detected, missing);
    bind(handle, "SherpaOnnxVoiceActivityDetectorClear", lib->vad_.clear, missing);
    if (!missing.empty()) {
        ::dlclose(handle);
        return std::unexpected(fmt::format("biblioteca sherpa-onnx {} nu are funcția {}", path.string(), missing));
    }
    // The structures above are those of one version; any other may lay them out differently.
    const char* found = version();
    if (found == nullptr || std::string_view(found) != kSherpaVersion) {
        const std::string v = found ? found : "?";
        ::dlclose(handle);
        return std::unexpected(
            fmt::format("biblioteca sherpa-onnx {} are versiunea {}, nu {}", path.string(), v, kSherpaVersion));
    }
    lib->handle_ = handle;
    lib->version_ = found;
    return lib.release();  // lives as long as the process, like the mapping
}

std::expected<const SherpaLibrary*, std::string> SherpaLibrary::load(const std::filesystem::path& path) {
    // The loads are one at a time: a caller that comes during one waits for it, and takes its
    // library or its failure.
    static std::mutex mu;
    static const SherpaLibrary* loaded = nullptr;  // GUARDED_BY(mu); never unloaded
    struct Failure {
        std::filesystem::path path;
        FileStamp stamp;  // of what was at `path` before the attempt
        std::string error;
    };
    static std::optional<Failure> failed;  // GUARDED_BY(mu)
    std::lock_guard lock(mu);
    if (loaded != nullptr) return loaded;
    // Taken before the attempt, so that a file changed while it ran is tried again next time.
    const FileStamp now = stamp_of(path);
    if (failed && failed->path == path && failed->stamp == now) return std::unexpected(failed->error);
    auto opened = open(path);
    if (opened) {
        loaded = *opened;
        failed.reset();
        return loaded;
    }
    failed = Failure{path, now, opened.error()};
    return opened;
}

std::expected<const SherpaLibrary*, std::string> SherpaLibrary::shared() {
    const auto path = bundled_sherpa_library();
    if (!path) return std::unexpected(fmt::format("biblioteca {} lipsește", kSherpaLibraryFile));
    return load(*path);
}

void* SherpaLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace vortell::engine::audio
