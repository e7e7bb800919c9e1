// The Silero speech model for every call at once: each call's 32 ms windows are handed to one
// shared batch, and one batched run of the model judges the windows of all calls together.
//
//   session strand: Vad -> SileroStream::push(frame, needed) -> window complete -> its slot
//   frame clock:    SileroBatch::run_pass: every slot's new windows -> one run [calls, 576]
//                   (states [2, calls, 128]) -> probabilities and states back into the slots
//   session strand, next tick: SileroStream::answer -> the speech decision of each frame
//
// Why: most of a run's cost is per run (the runtime's plan, its arena, the dispatch of each of
// the network's steps), so a run over 300 windows costs far less than 300 runs over one, and the
// arithmetic left is shared out across the batch. A batched window's result equals the one it
// gets alone: the network treats each row of the batch on its own.
//
// Only where it can matter. The detector's decision needs the model only for frames loud enough
// to be voiced (`needed`); a stream runs the model while such frames come and for a short while
// after (`kQuietFrames`), and skips the windows of a quiet line (the caller silent while the agent
// speaks, the gaps between turns): a skipped window means "no speech", which a frame too quiet to
// be voiced cannot contradict. When a needed frame comes after a skipped stretch, the stream
// first runs the model again over the last `kWarmupWindows` windows heard (kept for that), from
// the recurrent state it was left in when it stopped, so the state and the two-window hysteresis
// are what they would have been, as nearly as 128 ms of context gives them: the detector's
// Started, Confirmed and Ended stay within two frames of a model that heard every frame (tested
// on the phrases the tests speak; most come out on the same frame, none more than one apart).
//
// Threads: a stream belongs to its session (one strand); `run_pass` runs on one thread at a time
// (the frame clock's). They meet in the stream's slot: a ring of windows the stream writes and
// publishes with a release store, and whose results the pass publishes the same way; no lock, no
// allocation per frame or window. Creating and dropping streams takes the batch's mutex.
//
// A batch that stops running (its thread stalled) costs only its calls' model: a stream whose
// slot is full stops running the model (its windows count as skipped) until the batch catches up,
// and the detector, after its queue's worth of waiting, judges on the level alone.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/audio/silero.h"
#include "engine/audio/vad.h"

namespace vortell::engine::audio {

class SileroStream;

class SileroBatch : public std::enable_shared_from_this<SileroBatch> {
public:
    // Windows run again before the first needed frame after a skipped stretch: 128 ms.
    static constexpr std::size_t kWarmupWindows = 4;
    // Not-needed frames in a row after which the model stops running: 200 ms, longer than the
    // dips between a speaker's syllables, so a stream is not warmed up again within a sentence.
    static constexpr std::uint32_t kQuietFrames = 10;

    explicit SileroBatch(std::shared_ptr<const SileroModel> model);
    ~SileroBatch();
    SileroBatch(const SileroBatch&) = delete;
    SileroBatch& operator=(const SileroBatch&) = delete;

    // A call's stream over this batch (threshold clamped to 0.05 … 0.95). `gate` false runs the
    // model on every window (for comparisons).
    std::unique_ptr<SileroStream> stream(float threshold, bool gate = true);

    // Judges every window the streams handed over since the last pass: one run of the model per
    // position in the streams' queues (normally one; a stream warming up adds a few of its own).
    // From one thread at a time. Allocates only when a batch larger than any before is seen.
    void run_pass();

    struct Stats {
        std::uint64_t passes = 0;
        std::uint64_t runs = 0;     // runs of the model
        std::uint64_t windows = 0;  // windows judged
        std::uint64_t failures = 0;  // runs the library refused (their windows count as silence)
    };
    Stats stats() const;
    std::size_t streams() const;

    struct Slot;

private:
    friend class SileroStream;
    void detach(const Slot* slot);
    struct Values;  // the library's tensors over `input_` … for one batch size
    Values& values_for(std::size_t batch);
    void release_values();

    const std::shared_ptr<const SileroModel> model_;

    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Slot>> slots_;  // GUARDED_BY(mu_)

    // The pass's own (one thread at a time).
    std::vector<std::shared_ptr<Slot>> pass_;
    std::vector<std::uint64_t> base_, count_;
    std::vector<std::size_t> rows_;  // slot index of each row of the current run
    std::size_t capacity_ = 0;       // rows the buffers hold
    std::vector<float> input_, state_, next_state_, probability_;
    std::int64_t rate_ = 16000;
    std::vector<std::unique_ptr<Values>> values_;  // by batch size; made on first use

    std::atomic<std::uint64_t> passes_{0}, runs_{0}, windows_{0}, failures_{0};
};

// One call's model over a `SileroBatch`; see the top of this file.
class SileroStream final : public SpeechModel {
public:
    ~SileroStream() override;
    SileroStream(const SileroStream&) = delete;
    SileroStream& operator=(const SileroStream&) = delete;

    SpeechAnswer push(std::span<const std::int16_t> frame, bool needed) override;
    std::optional<bool> answer(std::uint64_t ticket) override;

    // Windows handed to the batch so far (warm-up ones included), and windows skipped.
    std::uint64_t runs() const { return entries_; }
    std::uint64_t skipped() const { return skipped_; }
    bool active() const { return active_; }
    // Windows whose results have been read, and the model's probability for the last of them.
    std::uint64_t judged() const { return consumed_; }
    float probability() const { return probability_; }

private:
    friend class SileroBatch;
    static constexpr std::size_t kInput = SileroModel::kInput;
    static constexpr std::size_t kJobs = 256;  // windows judged or skipped, answers kept

    SileroStream(std::shared_ptr<SileroBatch> batch, std::shared_ptr<SileroBatch::Slot> slot, float threshold, bool gate);

    void window_complete();
    void activate();
    void add_run(const std::array<float, kInput>& input);
    void add_skip();
    void make_room();
    void apply();

    struct Job {
        bool run = false;         // false: a skipped window
        std::uint64_t entry = 0;  // the slot entry of a run
    };

    std::shared_ptr<SileroBatch> batch_;
    std::shared_ptr<SileroBatch::Slot> slot_;
    const bool gate_;

    std::array<float, kInput> window_{};  // the context, then the new samples
    std::size_t filled_ = 0;              // new samples in `window_`
    std::array<std::array<float, kInput>, SileroBatch::kWarmupWindows> history_{};  // last windows heard
    std::size_t history_len_ = 0, history_next_ = 0;

    bool active_ = false;
    std::uint32_t quiet_ = 0;      // not-needed frames in a row
    std::uint64_t entries_ = 0;    // slot entries written
    std::uint64_t consumed_ = 0;   // slot entries whose result was read (or given up)
    std::uint64_t skipped_ = 0;
    float probability_ = 0;
    std::array<Job, kJobs> jobs_{};
    std::array<bool, kJobs> after_{};  // the decision after each job
    std::uint64_t created_ = 0, applied_ = 0;
    SileroHysteresis judge_;
};

}  // namespace vortell::engine::audio
