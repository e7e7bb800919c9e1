#include "engine/audio/sherpa.h"

#include <optional>

#include <dlfcn.h>
#include <fmt/format.h>

#include "engine/audio/resources.h"

namespace vortell::engine::audio {

namespace {

template <class F>
void bind(void* handle, const char* name, F& fn, std::string& missing) {
    fn = reinterpret_cast<F>(::dlsym(handle, name));
    if (fn == nullptr && missing.empty()) missing = name;
}

// The loads of the process, one at a time under `mu`. Never destroyed: a library in use at the
// process's end (a model, a stuck thread's detector) is never unloaded under it.
struct Loads {
    std::mutex mu;
    SherpaLibrary::Ptr current;  // GUARDED_BY(mu): the library loaded, if any
    std::filesystem::path current_path;  // GUARDED_BY(mu)
    LibraryStamp current_stamp;          // GUARDED_BY(mu): what `current` was loaded from
    struct Failure {
        std::filesystem::path path;
        LibraryStamp stamp;  // of what the load depended on, taken before it
        std::string error;
    };
    std::optional<Failure> failed;  // GUARDED_BY(mu)
    // A library unloaded that may still be mapped: a dlopen of its path would give that mapping
    // back rather than read the changed file.
    std::optional<std::filesystem::path> lingering;  // GUARDED_BY(mu)
    std::uint64_t generations = 0;                   // GUARDED_BY(mu)
};

Loads& loads() {
    static auto* const l = new Loads();
    return *l;
}

}  // namespace

std::expected<std::unique_ptr<SherpaLibrary>, std::string> SherpaLibrary::open(const std::filesystem::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return std::unexpected(fmt::format("biblioteca sherpa-onnx {} nu se poate încărca: {}", path.string(),
                                           why ? why : "motiv necunoscut"));
    }
    std::unique_ptr<SherpaLibrary> lib(new SherpaLibrary());
    lib->handle_ = handle;  // closed by its destructor on every way out below
    const char* (*version)() = nullptr;
    std::string missing;
    bind(handle, "SherpaOnnxGetVersionStr", version, missing);
    bind(handle, "SherpaOnnxCreateVoiceActivityDetector", lib->vad_.create, missing);
    bind(handle, "SherpaOnnxDestroyVoiceActivityDetector", lib->vad_.destroy, missing);
    bind(handle, "SherpaOnnxVoiceActivityDetectorAcceptWaveform", lib->vad_.accept_waveform, missing);
    bind(handle, "SherpaOnnxVoiceActivityDetectorEmpty", lib->vad_.empty, missing);
    bind(handle, "SherpaOnnxVoiceActivityDetectorDetected", lib->vad_.detected, missing);
    bind(handle, "SherpaOnnxVoiceActivityDetectorClear", lib->vad_.clear, missing);
    if (!missing.empty())
        return std::unexpected(fmt::format("biblioteca sherpa-onnx {} nu are funcția {}", path.string(), missing));
    // The structures above are those of one version; any other may lay them out differently.
    const char* found = version();
    if (found == nullptr || std::string_view(found) != kSherpaVersion) {
        const std::string v = found ? found : "?";
        return std::unexpected(
            fmt::format("biblioteca sherpa-onnx {} are versiunea {}, nu {}", path.string(), v, kSherpaVersion));
    }
    lib->version_ = found;
    return lib;
}

std::expected<SherpaLibrary::Ptr, std::string> SherpaLibrary::load(const std::filesystem::path& path) {
    Loads& s = loads();
    std::lock_guard lock(s.mu);
    // Something holds the library (a model, a voice, a detector): it stays loaded whatever its
    // files do meanwhile, and is what every load gets; nothing is looked at.
    if (s.current && s.current.use_count() > 1) return s.current;
    // Taken before the attempt, so that a file changed while it ran is tried again next time.
    const LibraryStamp now = stamp_library(path);
    if (s.current) {
        if (s.current_path == path && s.current_stamp == now) return s.current;
        // Nothing holds it and its files have changed (or another is asked for): it goes, so that
        // the files are loaded afresh rather than the mapping of what they were.
        s.lingering = s.current_path;
        s.current.reset();
    }
    if (s.failed && s.failed->path == path && s.failed->stamp == now) return std::unexpected(s.failed->error);
    auto remember = [&](std::string error) -> std::expected<Ptr, std::string> {
        s.failed = Loads::Failure{path, now, error};
        return std::unexpected(std::move(error));
    };
    if (s.lingering) {
        // The loader keeps a library mapped while another of its users remains (one marked never to
        // be unloaded, a thread's destructors still due): a dlopen of its path would hand back the
        // old mapping, not the changed file.
        if (void* still = ::dlopen(s.lingering->c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            ::dlclose(still);
            return remember(fmt::format(
                "biblioteca sherpa-onnx {} s-a schimbat, dar cea încărcată înainte nu s-a putut descărca; se "
                "folosește după o repornire",
                s.lingering->string()));
        }
        s.lingering.reset();
    }
    auto opened = open(path);
    if (!opened) return remember(std::move(opened.error()));
    (*opened)->generation_ = ++s.generations;
    s.current = Ptr(std::move(*opened));
    s.current_path = path;
    s.current_stamp = now;
    s.failed.reset();
    return s.current;
}

std::expected<SherpaLibrary::Ptr, std::string> SherpaLibrary::shared() {
    const auto path = bundled_sherpa_library();
    if (!path) return std::unexpected(fmt::format("biblioteca {} lipsește", kSherpaLibraryFile));
    return load(*path);
}

std::uint64_t SherpaLibrary::held_generation() {
    Loads& s = loads();
    std::lock_guard lock(s.mu);
    return s.current && s.current.use_count() > 1 ? s.current->generation_ : 0;
}

SherpaLibrary::~SherpaLibrary() {
    if (env_ != nullptr) env_api_.release_env(env_);
    if (handle_ != nullptr) ::dlclose(handle_);
}

void* SherpaLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

std::expected<ort::Env*, std::string> SherpaLibrary::ort_env(const ort::Api& api) const {
    std::call_once(env_once_, [&] {
        env_api_ = api;
        env_error_ = api.take(api.create_env(ort::kLogError, "vortell", &env_));
    });
    if (env_ == nullptr) return std::unexpected(env_error_);
    return env_;
}

}  // namespace vortell::engine::audio
