// The sherpa-onnx C library (version 1.13.4 exactly), loaded at run time with dlopen so that the
// application starts without it and can say clearly what is missing. The library finds its
// onnxruntime beside itself.
//
// Only the structures of that version are declared (the library ships no header); each was
// checked against the library's own layout, and `sizeof` is pinned below so a wrong declaration
// fails to build. Zero a structure before filling it.
//
// One library is loaded at a time, shared by whatever uses it: the speech model (silero.h) and the
// local voices (local_models/engines/tts_bridge.h) hold it while they live, and a loaded speech
// model lives as long as the process. A load that failed is remembered with the stamp of what it
// depended on (library_stamp.h: the library and the onnxruntime beside it, a missing one's absence
// included) and tried again once that has changed, so a library or an onnxruntime copied in or
// repaired after a start is used from the next load on, without a restart. A library that loaded
// but that nothing holds any more (it could not make the speech model, say) is not kept against
// its files: once they have changed, the next load unloads it and loads them afresh. The functions
// may be called from any thread, each detector or engine by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "engine/audio/library_stamp.h"
#include "engine/audio/ort.h"

namespace vortell::engine::audio {

namespace sherpa {

struct SileroVadModelConfig {
    const char* model;
    float threshold;
    float min_silence_duration;  // [s]
    float min_speech_duration;   // [s]
    std::int32_t window_size;    // [samples]
    float max_speech_duration;   // [s]
};
static_assert(sizeof(SileroVadModelConfig) == 32);

// Same fields as the Silero configuration; unused by us and kept zeroed.
struct TenVadModelConfig {
    const char* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    std::int32_t window_size;
    float max_speech_duration;
};
static_assert(sizeof(TenVadModelConfig) == 32);

struct VadModelConfig {
    SileroVadModelConfig silero_vad;
    std::int32_t sample_rate;
    std::int32_t num_threads;
    const char* provider;
    std::int32_t debug;
    TenVadModelConfig ten_vad;
};
static_assert(sizeof(VadModelConfig) == 88);

struct VoiceActivityDetector;  // opaque

// The functions of the voice-activity interface.
struct VadApi {
    VoiceActivityDetector* (*create)(const VadModelConfig* config, float buffer_size_s);
    void (*destroy)(VoiceActivityDetector* detector);
    void (*accept_waveform)(VoiceActivityDetector* detector, const float* samples, std::int32_t n);
    std::int32_t (*empty)(VoiceActivityDetector* detector);
    std::int32_t (*detected)(VoiceActivityDetector* detector);
    void (*clear)(VoiceActivityDetector* detector);
};

}  // namespace sherpa

inline constexpr const char* kSherpaVersion = "1.13.4";
inline constexpr const char* kSherpaLibraryFile = "libsherpa-onnx-c-api.so";

class SherpaLibrary {
public:
    using Ptr = std::shared_ptr<const SherpaLibrary>;

    // The library at `path`. The one loaded is returned while anything else holds it, whatever
    // path is named; once nothing does, it is returned while the stamp of `path` (library_stamp.h)
    // is the one it was loaded with, and otherwise unloaded and `path` loaded afresh. A failure is
    // remembered with that stamp and given again while it is the same; a changed stamp is tried
    // anew. The error (Romanian, for the log) says why it cannot be used: not found, not loadable,
    // a missing function, another version, or an earlier copy that could not be unloaded. Calls are
    // one at a time: one that comes during a load waits for it. The loads' state is kept for the
    // process (never destroyed), so a library in use is never unloaded at its end.
    static std::expected<Ptr, std::string> load(const std::filesystem::path& path);
    // `load` of `bundled_sherpa_library()`, or the reason there is none.
    static std::expected<Ptr, std::string> shared();
    // The `generation` of the library loaded while something holds it (a load is then given that
    // one, whatever its files are); 0 when none is loaded or nothing holds it. Waits while a load
    // runs, as `load` does.
    static std::uint64_t held_generation();

    SherpaLibrary(const SherpaLibrary&) = delete;
    SherpaLibrary& operator=(const SherpaLibrary&) = delete;
    // Unloads the library (dlclose), its onnxruntime environment released first. Runs only once
    // nothing holds it: every detector, voice and model over it is gone.
    ~SherpaLibrary();

    const sherpa::VadApi& vad() const { return vad_; }
    const std::string& version() const { return version_; }
    // Any other function of the library, or null.
    void* symbol(const char* name) const;
    // Which load of the process this library is (1, 2, ...): a library unloaded and loaded again
    // is another one.
    std::uint64_t generation() const { return generation_; }
    // The onnxruntime environment over this library's onnxruntime (`api`, its table), made by the
    // first caller and handed to every later one; its error text when it could not be made.
    std::expected<ort::Env*, std::string> ort_env(const ort::Api& api) const;

private:
    SherpaLibrary() = default;
    static std::expected<std::unique_ptr<SherpaLibrary>, std::string> open(const std::filesystem::path& path);

    void* handle_ = nullptr;
    std::string version_;
    sherpa::VadApi vad_{};
    std::uint64_t generation_ = 0;
    mutable std::once_flag env_once_;
    mutable ort::Api env_api_;         // set once by `env_once_`
    mutable ort::Env* env_ = nullptr;  // set once by `env_once_`
    mutable std::string env_error_;    // set once by `env_once_`
};

}  // namespace vortell::engine::audio
