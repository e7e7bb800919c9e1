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
// to be voiced (`needed`); a stream runs the model while such frames come, and stops only once
// they have stopped for a while (`kQuietFrames`) and the model's own decision has let go of the
// speech (its hysteresis released): a skipped window means "no speech", which a frame too quiet
// to be voiced cannot contradict, and a model still hearing speech would have gone on hearing it.
// When a needed frame comes after a skipped stretch, the stream first runs the model over the
// windows it skipped (kept for that, `kWarmupWindows` at most), from the recurrent state and the
// decision it was left in: after a short stretch the state and the decision are exactly what a
// model that heard every window would hold. After a longer one (a quiet line, whose state has
// settled), the last windows are run again from the state of the quiet the stream stopped in, and
// the decision starts afresh: the detector's Started, Confirmed and Ended stay within two frames
// of a model that heard every frame (the sweep of scenes in the tests).
//
// Threads: a stream belongs to its session (one strand); `run_pass` runs on one thread at a time
// (its lane of the frame clock). They meet in the stream's slot: a ring of windows the stream
// writes and publishes with a release store, and whose results the pass publishes the same way;
// no lock, no allocation per frame or window. Creating and dropping streams takes the batch's
// mutex.
//
// Failures cost answers, never the call: a window the library refused, a pass that threw (the
// batch's buffers could not grow) and a window that found the stream's slot full (the batch has
// fallen a ring behind) get no answer, and the frames that needed them are judged on the level
// alone by the detector (counted, `unanswered`). A batch that stops running costs only its calls'
// model, likewise: the detector judges the frames that waited too long on the level, and the batch
// reports the stall in the log once (`note_late`).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Skipped windows run again before the first needed frame after a skipped stretch: 768 ms
    // at most.
    static constexpr std::size_t kWarmupWindows = 24;
    // Not-needed frames in a row after which the model may stop running: 1 s. Longer than the
    // dips between a speaker's syllables, so a stream is not warmed up again within a sentence,
    // and long enough for the model's state to have settled on the quiet (a warm-up from an
    // earlier state hears the next voice sooner than a model that heard every window would).
    static constexpr std::uint32_t kQuietFrames = 50;
    // Windows a new stream runs whatever its line, so that the model's state has settled on the
    // line's own quiet before it first stops: 1 s.
    static constexpr std::uint64_t kSettleWindows = 32;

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
        std::uint64_t failures = 0;  // runs the library refused or passes that failed (no answers)
    };
    Stats stats() const;
    std::size_t streams() const;

    // A detector had to judge a frame without the model's answer, which was late: the first of a
    // stall is logged (then again only after 10 s without any). Any thread.
    void note_late();

    struct Slot;

private:
    friend class SileroStream;
    void detach(const Slot* slot);
    struct Values;  // the library's tensors over `input_` … for one batch size
    Values& values_for(std::size_t batch);
    void release_values();
    void run_rounds(std::size_t n, std::uint64_t rounds);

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
    bool pass_failed_reported_ = false;

    std::atomic<std::uint64_t> passes_{0}, runs_{0}, windows_{0}, failures_{0};
    std::atomic<std::int64_t> last_late_{0};  // [steady clock ticks] of the last late frame
};

// One call's model over a `SileroBatch`; see the top of this file.
class SileroStream final : public SpeechModel {
public:
    ~SileroStream() override;
    SileroStream(const SileroStream&) = delete;
    SileroStream& operator=(const SileroStream&) = delete;

    SpeechAnswer push(std::span<const std::int16_t> frame, bool needed) override;
    SpeechAnswer answer(std::uint64_t ticket) override;
    void late() override { batch_->note_late(); }

    // Windows handed to the batch so far (warm-up ones included), and windows skipped.
    std::uint64_t runs() const { return entries_; }
    std::uint64_t skipped() const { return skipped_; }
    bool active() const { return active_; }
    // Windows whose results have been read, and the model's probability for the last of them.
    std::uint64_t judged() const { return consumed_; }
    float probability() const { return probability_; }
    // Windows that got no answer: the slot was full, the library refused, the pass failed.
    std::uint64_t ring_full() const { return ring_full_; }
    std::uint64_t unanswered() const { return unanswered_; }
    // The count of this stream's windows the batch has judged: it grows when answers are in. Any
    // thread (the frame clock's nudge reads it); it owns what it reads.
    std::function<std::uint64_t()> progress() const;

private:
    friend class SileroBatch;
    static constexpr std::size_t kInput = SileroModel::kInput;
    static constexpr std::size_t kJobs = 256;  // windows judged or skipped, answers kept

    SileroStream(std::shared_ptr<SileroBatch> batch, std::shared_ptr<SileroBatch::Slot> slot, float threshold, bool gate);

    void window_complete();
    void activate();
    void add_run(const std::array<float, kInput>& input, bool from_rest);
    void add_job(std::uint8_t kind, std::uint64_t entry = 0);
    void make_room();
    void apply();
    bool released() const { return applied_ == created_ && !judge_.detected; }

    struct Job {
        std::uint8_t kind = 0;  // see silero_batch.cpp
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
    std::uint64_t stopped_for_ = 0;  // windows skipped since the model last ran
    std::uint64_t entries_ = 0;    // slot entries written
    std::uint64_t consumed_ = 0;   // slot entries whose result was read (or given up)
    std::uint64_t skipped_ = 0, ring_full_ = 0, unanswered_ = 0;
    float probability_ = 0;
    std::array<Job, kJobs> jobs_{};
    std::array<SpeechAnswer::State, kJobs> after_{};  // the decision after each job
    std::uint64_t created_ = 0, applied_ = 0;
    SileroHysteresis judge_;
};

}  // namespace vortell::engine::audio
