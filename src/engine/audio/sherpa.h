// The sherpa-onnx C library (version 1.13.4 exactly), loaded at run time with dlopen so that the
// application starts without it and can say clearly what is missing. The library finds its
// onnxruntime beside itself.
//
// Only the structures of that version are declared (the library ships no header); each was
// checked against the library's own layout, and `sizeof` is pinned below so a wrong declaration
// fails to build. Zero a structure before filling it.
//
// The library is loaded once per process and never unloaded; the functions may be called from
// any thread, each detector or engine by one thread at a time. A load that failed is tried again
// once the file has changed (file_stamp.h): a library copied in or repaired after a start is used
// from the next load on, without a restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <expected>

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
    // The library at `path`, loaded by the first call that succeeds; later calls return that
    // library whatever path they name. A failure is remembered with what was at `path` and given
    // again while the file there is the same; a changed file is tried anew. The error (Romanian,
    // for the log) says why it cannot be used: not found, not loadable, a missing function, or
    // another version. Calls are one at a time: one that comes during a load waits for it.
    static std::expected<const SherpaLibrary*, std::string> load(const std::filesystem::path& path);
    // `load` of `bundled_sherpa_library()`, or the reason there is none.
    static std::expected<const SherpaLibrary*, std::string> shared();

    const sherpa::VadApi& vad() const { return vad_; }
    const std::string& version() const { return version_; }
    // Any other function of the library, or null.
    void* symbol(const char* name) const;

private:
    static std::expected<const SherpaLibrary*, std::string> open(const std::filesystem::path& path);

    void* handle_ = nullptr;
    std::string version_;
    sherpa::VadApi vad_{};
};

}  // namespace vortell::engine::audio
