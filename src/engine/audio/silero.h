// The Silero v5 speech model through sherpa-onnx's voice-activity interface: one 20 ms frame at
// a time in, "is speech going on now" out. Only that decision is used; the detector's own
// speech segments are discarded as they appear.
//
// The model file is verified once per path per run (size and SHA-256 of the shipped file); the
// outcome, good or bad, is remembered, so a damaged file is not read again for every call. The
// remembered results are the only shared state: a mutex held for the lookup and the record only,
// never while the file is read or hashed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "engine/audio/sherpa.h"
#include "engine/audio/vad.h"

namespace vortell::engine::audio {

// The shipped model: its size [bytes] and SHA-256 (lower-case hex).
inline constexpr std::uint64_t kSileroModelBytes = 2327524;
inline constexpr const char* kSileroModelSha256 = "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f";

// Checks the model file once per run; the error text (Romanian, for the log) when it is not the
// shipped model.
std::expected<void, std::string> verify_model(const std::filesystem::path& path);

class Silero final : public SpeechModel {
public:
    static constexpr std::size_t kWindow = 512;  // samples the model judges at a time

    // Verifies the model and creates its detector (threshold clamped to 0.05 … 0.95). The errors
    // are those of `verify_model`, or "sherpa-onnx nu a putut încărca {path}".
    static std::expected<Silero, std::string> load(const SherpaLibrary& lib, const std::filesystem::path& path,
                                                   float threshold);
    // The same with the process's shared library.
    static std::expected<Silero, std::string> load(const std::filesystem::path& path, float threshold);

    Silero(Silero&& other) noexcept;
    Silero& operator=(Silero&& other) noexcept;
    ~Silero() override;

    // One frame of at most 512 samples (the engine sends 320).
    bool push(std::span<const std::int16_t> frame) override;

    std::uint64_t windows() const { return windows_; }
    bool detected() const { return detected_; }

private:
    Silero(const sherpa::VadApi* api, sherpa::VoiceActivityDetector* detector) : api_(api), detector_(detector) {}

    const sherpa::VadApi* api_ = nullptr;
    sherpa::VoiceActivityDetector* detector_ = nullptr;
    std::array<float, kWindow> buffer_{};
    std::size_t carry_ = 0;     // samples fed, modulo the window
    std::uint64_t windows_ = 0; // complete windows fed
    bool detected_ = false;
};

}  // namespace vortell::engine::audio
