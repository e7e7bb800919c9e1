// The Silero speech model for every call at once: the calls of a frame clock's lane hear their
// caller through it, and one batched run of the model judges the windows of all of them.
//
//   transport:  caller audio -> the call's caller feed (a ring of samples)
//   lane pass:  SileroBatch::run_pass: every call's new audio, looked at in the feed -> its 32 ms
//               windows -> one run [calls, 576] (states [2, calls, 128]) -> each window's decision
//               published; then the lane wakes the sessions
//   session:    takes the feed's audio -> Vad -> SileroStream::push(frame, needed, end) -> the
//               decision after the last window complete by the frame's end, already there
//
// Why the lane hears the audio itself: a caller's frame is judged in the pass that first sees it,
// and its session is woken once, with the answer; had the session handed the windows over, each
// would wait for the next pass and the session would be woken twice.
//
// Why a batch: most of a run's cost is per run (the runtime's plan, its arena, the dispatch of
// each of the network's steps), so a run over 300 windows costs far less than 300 runs over one,
// and the arithmetic left is shared out across the batch. A batched window's result equals the
// one it gets alone: the network treats each row of the batch on its own.
//
// Every window of every call: the model hears the whole call. A gate that ran the model only
// around the caller's voice was tried and taken out: to keep its decisions those of a model that
// heard every window it had to run on for a second after each voice and replay the windows it had
// skipped when the voice came back (runs of a batch of one or two, each paying the whole cost of
// a run), and after a quiet longer than its replay it still drifted up to 160 ms from the model
// that heard everything. Measured on callers who talk the whole call (bench_silero,
// `BM_SileroTalkingCallers`), it cost more CPU than the model on every window. The stream's
// windows are counted from the first 20 ms frame boundary of the feed on (the detector keeps to
// the same grid, `Vad::accept`).
//
// Threads: the stream's hearing and decisions belong to the lane (`run_pass`, one thread
// at a time); the session reads the decisions the pass published (with a release store of how
// many windows are decided and how far the audio was heard). No lock, no allocation per frame or
// window. Creating and dropping streams takes the batch's mutex.
//
// Failures cost answers, never the call: a window the library refused and a pass that threw (the
// batch's buffers could not grow) get no decision, and the frames that needed them are judged on
// the level alone by the detector (counted, `unanswered`). A lane that stops running costs only
// its calls' model, likewise: the sessions take their audio anyway after a while (see the
// session's pacing), the detector judges the frames that waited too long on the level, and the
// batch reports the stall in the log, at most once per 10 s (`note_late`).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/audio/silero.h"
#include "engine/audio/spsc_ring.h"
#include "engine/audio/vad.h"

namespace vortell::engine::audio {

class SileroStream;

class SileroBatch : public std::enable_shared_from_this<SileroBatch> {
public:
    // Audio a pass hears of one call at most (the rest waits for the next pass): 256 ms, what a
    // lane that fell behind catches up by per pass.
    static constexpr std::size_t kPassSamples = 8 * SileroModel::kWindow;

    explicit SileroBatch(std::shared_ptr<const SileroModel> model);
    ~SileroBatch();
    SileroBatch(const SileroBatch&) = delete;
    SileroBatch& operator=(const SileroBatch&) = delete;

    // A call's stream over this batch, hearing the caller in `feed` (from the next 20 ms frame
    // boundary of what it holds now on), its decisions taken at `threshold` (clamped to 0.05 …
    // 0.95).
    std::unique_ptr<SileroStream> stream(std::shared_ptr<SampleRing> feed, float threshold);

    // Hears every stream's new audio and judges its windows: one run of the model per position
    // in the streams' queues (normally one; a stream catching up after a late pass adds a few),
    // then the decisions are published. From one thread at a time. Allocates only when a batch larger than
    // any before is seen. `heard`, when given, is told how many windows the pass is about to judge
    // (the frame clock lets a pass with more to judge use more CPU).
    void run_pass(void (*heard)(std::size_t windows) = nullptr);

    struct Stats {
        std::uint64_t passes = 0;
        std::uint64_t runs = 0;      // runs of the model
        std::uint64_t windows = 0;   // windows judged
        std::uint64_t failures = 0;  // runs the library refused or passes that failed (no answers)
    };
    Stats stats() const;
    std::size_t streams() const;

    // A detector had to judge a frame without the model's answer, which was late: the first of a
    // stall is logged, then at most once per 10 s while frames go on being late. Any thread;
    // `note_late_at` takes the time (tests).
    void note_late() { note_late_at(std::chrono::steady_clock::now()); }
    void note_late_at(std::chrono::steady_clock::time_point now);
    static constexpr std::chrono::seconds kLateWarningEvery{10};

    // Tests: while on, each pass spins on its CPU before it runs the model (a library caught in a
    // loop); `test_spun_since` is when the last pass to do so began spinning (epoch: none yet).
    void test_spin(bool on) { test_spin_.store(on, std::memory_order_relaxed); }
    std::chrono::steady_clock::time_point test_spun_since() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(test_spun_since_.load(std::memory_order_acquire)));
    }

    struct Tap;

private:
    friend class SileroStream;
    void detach(const Tap* tap);
    struct Values;  // the library's tensors over `input_` … for one batch size
    Values& values_for(std::size_t batch);
    void release_values();
    void run_rounds(std::size_t n, std::size_t rounds);

    const std::shared_ptr<const SileroModel> model_;

    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Tap>> taps_;  // GUARDED_BY(mu_)
    std::vector<std::shared_ptr<Tap>> gone_;  // GUARDED_BY(mu_): dropped, their feeds not yet let go

    // The pass's own (one thread at a time).
    std::vector<std::shared_ptr<Tap>> pass_;
    std::vector<std::size_t> rows_;  // tap index of each row of the current run
    std::size_t capacity_ = 0;       // rows the buffers hold
    std::vector<float> input_, state_, next_state_, probability_;
    std::int64_t rate_ = 16000;
    std::vector<std::unique_ptr<Values>> values_;  // by batch size; made on first use
    bool pass_failed_reported_ = false;

    std::atomic<std::uint64_t> passes_{0}, runs_{0}, windows_{0}, failures_{0};
    std::atomic<std::int64_t> last_warned_{0};  // [steady clock ticks] of the last warning; 0: none
    std::atomic<bool> in_pass_{false};
    std::atomic<bool> test_spin_{false};
    std::atomic<std::int64_t> test_spun_since_{0};  // [steady clock ticks]
};

// One call's model over a `SileroBatch`, as its detector sees it; see the top of this file.
class SileroStream final : public SpeechModel {
public:
    ~SileroStream() override;
    SileroStream(const SileroStream&) = delete;
    SileroStream& operator=(const SileroStream&) = delete;

    // The frame's samples are not used (the lane heard them in the feed): its answer is the
    // decision after the last window complete by `end`, `later` while that is not decided yet,
    // `none` for a frame that did not come through the feed.
    SpeechAnswer push(std::span<const std::int16_t> frame, bool needed, std::uint64_t end) override;
    SpeechAnswer answer(std::uint64_t ticket) override;
    void late() override { batch_->note_late(); }

    // How far the call's audio has been heard and its windows decided (a position in the feed):
    // frames ending there are answered at once. Any thread (the frame clock's nudge reads it);
    // the function owns what it reads.
    std::uint64_t heard() const;
    std::function<std::uint64_t()> progress() const;
    // Whether the batch is inside a pass now. Read on the lane's thread in a later phase of the
    // same pass, true means the pass goes on in a thread the lane was taken from (the model is
    // stuck): the call's frames are not worth waiting for it. Any thread; owns what it reads.
    std::function<bool()> in_pass() const;

    // Windows handed to the model so far.
    std::uint64_t runs() const;
    // Windows decided, and the model's probability for the last window it judged.
    std::uint64_t judged() const;
    float probability() const;
    // Windows that got no answer: the library refused, the pass failed.
    std::uint64_t unanswered() const;

private:
    friend class SileroBatch;
    SileroStream(std::shared_ptr<SileroBatch> batch, std::shared_ptr<SileroBatch::Tap> tap);

    std::shared_ptr<SileroBatch> batch_;
    std::shared_ptr<SileroBatch::Tap> tap_;
};

}  // namespace vortell::engine::audio
