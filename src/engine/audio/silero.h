// The Silero v5 speech model, run through the onnxruntime that ships with sherpa-onnx: one 20 ms
// frame at a time in, "is speech going on now" out. Speech starts after two windows in a row over
// the threshold and ends after two in a row under it by 0.15.
//
// Two ways to run it: `Silero` judges one call's windows as they complete, on the caller's thread
// (one run per window per call); `SileroBatch` (silero_batch.h) gathers the windows of every call
// and judges them in one run per tick on a thread of its own, which is what calls use.
//
// The model file is verified once per file (size, then SHA-256 of the shipped file); the outcome,
// good or bad, is remembered with the file's stamp (file_stamp.h), so a damaged file is not read
// again for every call, and a file copied in, repaired or replaced since is checked anew. A file
// of another size is refused before a byte of it is read. The first caller of a path reads and
// hashes it on its own thread; a caller that comes meanwhile waits for that check's outcome and
// never reads the file again (at start-up the first is the speech model's preload, at a normal
// priority: a call that comes during it waits for the preload's check, not for a second one of its
// own). The checks are shared state under a mutex held for the lookup only, never while the file is
// read or hashed. The shared models have a mutex of their own, held while the first caller of a
// path loads it, so callers arriving together load it once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/audio/ort.h"
#include "engine/audio/sherpa.h"
#include "engine/audio/vad.h"

namespace vortell::engine::audio {

// The shipped model: its size [bytes] and SHA-256 (lower-case hex).
inline constexpr std::uint64_t kSileroModelBytes = 2327524;
inline constexpr const char* kSileroModelSha256 = "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f";

// Checks the model file, once while it stays the same file; the error text (Romanian, for the log)
// when it is not the shipped model. While another thread checks the same path, waits for its
// outcome.
std::expected<void, std::string> verify_model(const std::filesystem::path& path);

// The model itself, loaded once and shared by every call's detector: onnxruntime runs one session
// from several threads at once, so a call only owns its recurrent state and its buffers. One
// window of the model is the 512 new samples preceded by the last 64 of the window before.
class SileroModel {
public:
    static constexpr std::size_t kWindow = 512;   // new samples judged at a time
    static constexpr std::size_t kContext = 64;   // samples of the previous window shown again
    static constexpr std::size_t kInput = kContext + kWindow;
    static constexpr std::size_t kStateWidth = 128;  // the state is [2, batch, 128]
    static constexpr std::size_t kState = 2 * kStateWidth;

    // A model of its own (the file checked by `verify_model`, then loaded); the errors say why not.
    // It holds `lib` while it lives.
    static std::expected<std::shared_ptr<const SileroModel>, std::string> open(const SherpaLibrary::Ptr& lib,
                                                                                const std::filesystem::path& path);
    // The one model of the process for `path`, loaded on first use; a failure is not remembered.
    static std::expected<std::shared_ptr<const SileroModel>, std::string> shared(const SherpaLibrary::Ptr& lib,
                                                                                  const std::filesystem::path& path);

    SileroModel(const SileroModel&) = delete;
    SileroModel& operator=(const SileroModel&) = delete;
    ~SileroModel();

    const ort::Api& api() const { return api_; }
    const ort::MemoryInfo* memory() const { return memory_; }
    // One step: inputs window, state, rate; outputs probability, next state, each over a batch
    // of windows ([batch, 576], [2, batch, 128], scalar; [batch, 1], [2, batch, 128]). False
    // when the library refused (nothing is logged: this runs for every window of every call).
    bool run(const ort::Value* const* inputs, ort::Value** outputs) const;

private:
    SileroModel() = default;

    SherpaLibrary::Ptr lib_;  // kept loaded while the session made over it lives
    ort::Api api_;
    ort::Session* session_ = nullptr;
    ort::MemoryInfo* memory_ = nullptr;
};

// The model file at `path` (verified), loaded once per process over the process's shared
// sherpa-onnx library; the errors are those of `Silero::load`. A model loaded is kept for the
// process. A failure is remembered with what the load found (the model file's stamp, the library
// found and the stamp of what its load reads: the library and the onnxruntime beside it, or that
// one is missing): while they stay the same, the next load gives the same failure at the cost of a
// few stats and header reads, so a model that cannot be loaded is not read or loaded again for every
// call; once any of those files has changed (copied in, repaired) the next load tries again, and a
// library that loaded but could not make the model is unloaded and its changed files loaded afresh.
// It blocks while the model is loaded, here or on another thread (the preload's at start-up, which
// loads it on its own thread).
using LoadedSilero = std::expected<std::shared_ptr<const SileroModel>, std::string>;
LoadedSilero shared_silero_model(const std::filesystem::path& path);
// The same, waited for holding no thread (platform/runtime/prepared.h): the load is started on
// `pool` (the prepare pool) when none is under way; one under way is joined. A load that threw,
// or a wait cancelled, is an error of its own.
boost::asio::awaitable<LoadedSilero> wait_silero_model(boost::asio::thread_pool& pool, const std::filesystem::path& path);
// The model once loaded; else the last load's failure, if it failed and no new attempt is under
// way; else none (no load has ended yet, or one is trying again). Neither blocks nor loads.
std::optional<LoadedSilero> settled_silero_model(const std::filesystem::path& path);

// The speech decision over the model's window probabilities.
struct SileroHysteresis {
    float threshold = 0.5f;
    int above = 0;  // windows in a row over the threshold, while no speech
    int below = 0;  // windows in a row under the lower threshold, while speech
    bool detected = false;

    // The threshold as the agent's settings give it, clamped to 0.05 … 0.95 (NaN: 0.5).
    static float clamp(float threshold);
    // Takes the next window's probability; the decision after it.
    bool judge(float probability);
    // Forgets everything heard: no speech.
    void reset() {
        above = below = 0;
        detected = false;
    }
};

// One call's model, judging each window as it completes, every frame (`needed` is not used): the
// reference the batched streams are held to, and the detector of code that has no frame clock.
class Silero final : public SpeechModel {
public:
    static constexpr std::size_t kWindow = SileroModel::kWindow;

    // A detector over the process's shared model (threshold clamped to 0.05 … 0.95). The errors
    // are those of `verify_model`, or "sherpa-onnx nu a putut încărca {path}: {why}".
    static std::expected<Silero, std::string> load(const SherpaLibrary::Ptr& lib, const std::filesystem::path& path,
                                                   float threshold);
    // The same with the process's shared library.
    static std::expected<Silero, std::string> load(const std::filesystem::path& path, float threshold);
    // A detector over the given model; its buffers are made here, once.
    static std::expected<Silero, std::string> over(std::shared_ptr<const SileroModel> model, float threshold);

    Silero(Silero&& other) noexcept = default;
    Silero& operator=(Silero&& other) noexcept = default;
    ~Silero() override = default;

    // One frame of at most 512 samples (the engine sends 320); whether speech is going on now.
    bool push(std::span<const std::int16_t> frame);
    SpeechAnswer push(std::span<const std::int16_t> frame, bool needed, std::uint64_t end) override;
    SpeechAnswer answer(std::uint64_t) override { return SpeechAnswer::now(detected_); }

    std::uint64_t windows() const { return windows_; }
    bool detected() const { return detected_; }
    // The model's speech probability for the last complete window.
    float probability() const;

private:
    struct Buffers;
    struct ReleaseBuffers {
        void operator()(Buffers* b) const;
    };

    Silero(std::shared_ptr<const SileroModel> model, std::unique_ptr<Buffers, ReleaseBuffers> buffers, float threshold);
    void judge();

    std::shared_ptr<const SileroModel> model_;
    std::unique_ptr<Buffers, ReleaseBuffers> buffers_;  // on the heap: the library holds their addresses
    SileroHysteresis judge_;
    std::size_t filled_ = 0;     // new samples in the current window
    std::uint64_t windows_ = 0;  // complete windows fed
    bool detected_ = false;
};

}  // namespace vortell::engine::audio
