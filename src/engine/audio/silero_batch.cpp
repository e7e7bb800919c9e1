#include "engine/audio/silero_batch.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"

namespace vortell::engine::audio {

namespace {

constexpr std::size_t kFrame = Vad::kFrameLen;
constexpr std::size_t kWindow = SileroModel::kWindow;
constexpr std::size_t kInput = SileroModel::kInput;
constexpr std::size_t kContext = SileroModel::kContext;
// Windows one stream may complete in one pass: what a pass hears of it at most, and the one its
// last samples of the pass before had begun.
constexpr std::size_t kPassWindows = SileroBatch::kPassSamples / kWindow + 1;
// Decisions kept for the detector to read: about 8 s of windows. One read after the lane has gone
// on past it (less a pass's windows, which the lane may be writing) is none.
constexpr std::size_t kDecisions = 256;
constexpr std::uint64_t kDecisionsSafe = kDecisions - kPassWindows - 1;

constexpr std::uint8_t kNoSpeech = 0, kSpeech = 1, kNoAnswer = 2;

spdlog::logger& audio_logger() {
    static spdlog::logger& l = log::get("engine.audio");
    return l;
}

}  // namespace

// One call's stream, on its lane: what it heard of the feed, the model's state, the windows of
// the current pass; and the decisions the session reads.
struct SileroBatch::Tap {
    struct Step {
        bool failed = true;  // no answer (not run yet, the library refused, the pass failed)
        float probability = 0;
    };

    // Set at creation.
    std::shared_ptr<SampleRing> feed;
    std::uint64_t origin = 0;  // the feed position of the first frame heard (a frame boundary)

    // The lane's.
    std::uint64_t at = 0;                // the feed position of the next sample looked at
    std::array<float, kInput> window{};  // the context, then the new samples
    std::size_t filled = 0;              // new samples in `window`
    std::uint64_t windows = 0;           // complete windows
    std::array<float, SileroModel::kState> state{};  // [2][128]
    SileroHysteresis judge;
    std::array<std::array<float, kInput>, kPassWindows> inputs{};  // the windows of this pass, in order
    std::array<Step, kPassWindows> steps{};
    std::size_t runs_len = 0;  // windows of this pass

    // Published by the lane.
    std::array<std::atomic<std::uint8_t>, kDecisions> decisions{};
    std::atomic<std::uint64_t> decided{0};  // windows decided
    std::atomic<std::uint64_t> heard{0};    // every window complete by this feed position is decided
    std::atomic<std::uint64_t> ran{0}, unanswered{0};
    std::atomic<float> probability{0};

    void hear(std::span<const std::int16_t> piece);
    void window_complete();
    void decide();
};

struct SileroBatch::Values {
    const ort::Api* api = nullptr;
    std::array<ort::Value*, 3> inputs{};
    std::array<ort::Value*, 2> outputs{};
    bool ok = false;
    ~Values() {
        for (ort::Value* v : inputs)
            if (v != nullptr) api->release_value(v);
        for (ort::Value* v : outputs)
            if (v != nullptr) api->release_value(v);
    }
};

void SileroBatch::Tap::hear(std::span<const std::int16_t> piece) {
    if (at < origin) {
        const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(origin - at, piece.size()));
        piece = piece.subspan(skip);
        at += skip;
    }
    for (std::int16_t x : piece) {
        window[kContext + filled++] = static_cast<float>(x) / 32768.0f;
        if (filled == kWindow) window_complete();
    }
    at += piece.size();
}

void SileroBatch::Tap::window_complete() {
    // Bounded by construction (a pass hears at most `kPassSamples`); a window beyond would be
    // dropped rather than written past the end.
    if (runs_len < kPassWindows) {
        inputs[runs_len] = window;
        steps[runs_len] = Step{};
        ++runs_len;
        ran.fetch_add(1, std::memory_order_relaxed);
    }
    ++windows;
    std::copy(window.end() - kContext, window.end(), window.begin());
    filled = 0;
}

void SileroBatch::Tap::decide() {
    const std::uint64_t first = windows - runs_len;
    for (std::size_t i = 0; i < runs_len; ++i) {
        const Step& s = steps[i];
        std::uint8_t d = kNoAnswer;
        if (s.failed) {
            unanswered.fetch_add(1, std::memory_order_relaxed);
        } else {
            probability.store(s.probability, std::memory_order_relaxed);
            d = judge.judge(s.probability) ? kSpeech : kNoSpeech;
        }
        decisions[(first + i) % kDecisions].store(d, std::memory_order_relaxed);
    }
    runs_len = 0;
    decided.store(windows, std::memory_order_release);
    heard.store(at, std::memory_order_release);
}

SileroBatch::SileroBatch(std::shared_ptr<const SileroModel> model) : model_(std::move(model)) {}

SileroBatch::~SileroBatch() = default;

std::unique_ptr<SileroStream> SileroBatch::stream(std::shared_ptr<SampleRing> feed, float threshold) {
    auto tap = std::make_shared<Tap>();
    const std::uint64_t from = feed->written();
    tap->at = from;
    tap->origin = (from + kFrame - 1) / kFrame * kFrame;
    tap->heard.store(tap->origin, std::memory_order_relaxed);
    tap->judge.threshold = SileroHysteresis::clamp(threshold);
    feed->attach_looker(from);
    tap->feed = std::move(feed);
    {
        std::lock_guard lock(mu_);
        taps_.push_back(tap);
    }
    return std::unique_ptr<SileroStream>(new SileroStream(shared_from_this(), std::move(tap)));
}

void SileroBatch::detach(const Tap* tap) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(taps_.begin(), taps_.end(), [&](const auto& t) { return t.get() == tap; });
    if (it == taps_.end()) return;
    // The lane lets go of the feed at its next pass, between two looks.
    gone_.push_back(std::move(*it));
    std::swap(*it, taps_.back());
    taps_.pop_back();
}

std::size_t SileroBatch::streams() const {
    std::lock_guard lock(mu_);
    return taps_.size();
}

SileroBatch::Stats SileroBatch::stats() const {
    return Stats{passes_.load(std::memory_order_relaxed), runs_.load(std::memory_order_relaxed),
                 windows_.load(std::memory_order_relaxed), failures_.load(std::memory_order_relaxed)};
}

void SileroBatch::release_values() { values_.clear(); }

SileroBatch::Values& SileroBatch::values_for(std::size_t batch) {
    constexpr std::size_t kWidth = SileroModel::kStateWidth;
    if (batch > capacity_) {
        // The tensors point into the buffers: they go with them. Should the buffers not grow
        // (std::bad_alloc), nothing points into them and the pass fails whole.
        release_values();
        capacity_ = 0;
        const std::size_t rows = std::max({batch, input_.size() / kInput * 2, std::size_t{16}});
        input_.assign(rows * kInput, 0.0f);
        state_.assign(rows * 2 * kWidth, 0.0f);
        next_state_.assign(rows * 2 * kWidth, 0.0f);
        probability_.assign(rows, 0.0f);
        capacity_ = rows;
    }
    if (values_.size() <= batch) values_.resize(capacity_ + 1);
    if (!values_[batch]) {
        auto v = std::make_unique<Values>();
        const ort::Api& api = model_->api();
        const ort::MemoryInfo* mem = model_->memory();
        v->api = &api;
        const auto b = static_cast<std::int64_t>(batch);
        const std::int64_t input_shape[] = {b, static_cast<std::int64_t>(kInput)};
        const std::int64_t state_shape[] = {2, b, static_cast<std::int64_t>(kWidth)};
        const std::int64_t prob_shape[] = {b, 1};
        const std::size_t state_bytes = 2 * batch * kWidth * sizeof(float);
        std::string error = api.take(api.tensor_over(mem, input_.data(), batch * kInput * sizeof(float), input_shape, 2,
                                                     ort::kFloat, &v->inputs[0]));
        if (error.empty())
            error = api.take(api.tensor_over(mem, state_.data(), state_bytes, state_shape, 3, ort::kFloat, &v->inputs[1]));
        if (error.empty())
            error = api.take(api.tensor_over(mem, &rate_, sizeof rate_, nullptr, 0, ort::kInt64, &v->inputs[2]));
        if (error.empty())
            error = api.take(api.tensor_over(mem, probability_.data(), batch * sizeof(float), prob_shape, 2, ort::kFloat,
                                             &v->outputs[0]));
        if (error.empty())
            error = api.take(
                api.tensor_over(mem, next_state_.data(), state_bytes, state_shape, 3, ort::kFloat, &v->outputs[1]));
        v->ok = error.empty();
        values_[batch] = std::move(v);
    }
    return *values_[batch];
}

void SileroBatch::run_pass(void (*heard)(std::size_t windows)) {
    struct InPass {
        std::atomic<bool>& flag;
        explicit InPass(std::atomic<bool>& f) : flag(f) { flag.store(true, std::memory_order_relaxed); }
        ~InPass() { flag.store(false, std::memory_order_release); }
    } in_pass(in_pass_);
    // The lane never waits for the mutex (a call starting or ending holds it on a runtime thread,
    // which a busy machine may keep from a CPU): while it is taken, this pass hears the streams of
    // the last one, and the new and gone ones are seen at the next.
    if (std::unique_lock lock(mu_, std::try_to_lock); lock) {
        pass_.assign(taps_.begin(), taps_.end());
        for (const auto& t : gone_) t->feed->detach_looker();
        gone_.clear();  // the taps themselves may go: no pass holds them any more
    }
    if (test_spin_.load(std::memory_order_relaxed)) {
        test_spun_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
        while (test_spin_.load(std::memory_order_relaxed)) {
        }
    }
    const std::size_t n = pass_.size();
    std::uint64_t total = 0;
    try {
        std::size_t rounds = 0;
        for (const auto& t : pass_) {
            t->feed->look(kPassSamples, [&](std::span<const std::int16_t> piece) { t->hear(piece); });
            rounds = std::max(rounds, t->runs_len);
            total += t->runs_len;
        }
        if (heard != nullptr) heard(total);
        run_rounds(n, rounds);
    } catch (...) {
        // What this pass had not judged gets no answer; the calls go on and the next pass tries
        // again (normally with room to grow by then).
        failures_.fetch_add(1, std::memory_order_relaxed);
        if (!pass_failed_reported_) {
            pass_failed_reported_ = true;
            try {
                audio_logger().error("detector: o trecere a modelului de vorbire a eșuat; cadrele ei se judecă pe nivel");
            } catch (...) {
            }
        }
    }
    for (const auto& t : pass_) t->decide();
    // `pass_` stays until the next pass takes the streams anew: should it find the mutex taken,
    // it hears these again (a gone one's feed is let go only once a pass has the mutex).
    passes_.fetch_add(1, std::memory_order_relaxed);
    windows_.fetch_add(total, std::memory_order_relaxed);
}

void SileroBatch::run_rounds(std::size_t n, std::size_t rounds) {
    constexpr std::size_t kWidth = SileroModel::kStateWidth;
    // One run per position in the queues: a call's windows must go through the model in order,
    // each starting from the state the one before left.
    for (std::size_t r = 0; r < rounds; ++r) {
        rows_.clear();
        for (std::size_t i = 0; i < n; ++i)
            if (pass_[i]->runs_len > r) rows_.push_back(i);
        const std::size_t batch = rows_.size();
        Values& v = values_for(batch);
        for (std::size_t b = 0; b < batch; ++b) {
            Tap& t = *pass_[rows_[b]];
            const auto& in = t.inputs[r];
            std::copy(in.begin(), in.end(), input_.begin() + static_cast<std::ptrdiff_t>(b * kInput));
            for (std::size_t k = 0; k < 2; ++k)
                std::copy_n(t.state.data() + k * kWidth, kWidth, state_.data() + (k * batch + b) * kWidth);
        }
        const bool ok = v.ok && model_->run(v.inputs.data(), v.outputs.data());
        runs_.fetch_add(1, std::memory_order_relaxed);
        if (!ok) failures_.fetch_add(1, std::memory_order_relaxed);
        for (std::size_t b = 0; b < batch; ++b) {
            Tap& t = *pass_[rows_[b]];
            Tap::Step& s = t.steps[r];
            if (!ok) continue;  // no answer; the state keeps what it had
            s.failed = false;
            s.probability = probability_[b];
            for (std::size_t k = 0; k < 2; ++k)
                std::copy_n(next_state_.data() + (k * batch + b) * kWidth, kWidth, t.state.data() + k * kWidth);
        }
    }
}

void SileroBatch::note_late_at(std::chrono::steady_clock::time_point at) {
    using namespace std::chrono;
    // The window runs from the last warning, not from the last late frame: in a stall every frame
    // is late, and a window each of them restarted would never end.
    const auto now = at.time_since_epoch().count();
    auto last = last_warned_.load(std::memory_order_relaxed);
    if (last != 0 && now - last < duration_cast<steady_clock::duration>(kLateWarningEvery).count()) return;
    if (!last_warned_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;  // another frame's
    audio_logger().warn("detector: modelul de vorbire nu răspunde la timp; cadrele care îl așteaptă se judecă pe "
                        "nivel (prag, zgomot de fond, zumzet constant)");
}

// ---- the stream, as the detector sees it ----------------------------------------------------

SileroStream::SileroStream(std::shared_ptr<SileroBatch> batch, std::shared_ptr<SileroBatch::Tap> tap)
    : batch_(std::move(batch)), tap_(std::move(tap)) {}

SileroStream::~SileroStream() { batch_->detach(tap_.get()); }

std::uint64_t SileroStream::heard() const { return tap_->heard.load(std::memory_order_acquire); }

std::function<std::uint64_t()> SileroStream::progress() const {
    return [tap = tap_] { return tap->heard.load(std::memory_order_acquire); };
}

std::function<bool()> SileroStream::in_pass() const {
    return [batch = batch_] { return batch->in_pass_.load(std::memory_order_acquire); };
}

std::uint64_t SileroStream::runs() const { return tap_->ran.load(std::memory_order_relaxed); }
std::uint64_t SileroStream::judged() const { return tap_->decided.load(std::memory_order_acquire); }
float SileroStream::probability() const { return tap_->probability.load(std::memory_order_relaxed); }
std::uint64_t SileroStream::unanswered() const { return tap_->unanswered.load(std::memory_order_relaxed); }

SpeechAnswer SileroStream::push(std::span<const std::int16_t>, bool needed, std::uint64_t end) {
    if (end == kNoPosition) return SpeechAnswer::none();  // the model never heard it
    if (!needed) return SpeechAnswer::now(false);  // its answer is never read
    return answer(end);
}

SpeechAnswer SileroStream::answer(std::uint64_t end) {
    const SileroBatch::Tap& t = *tap_;
    // Once the lane has heard the frame, every window complete by its end is decided.
    if (t.heard.load(std::memory_order_acquire) < end) return SpeechAnswer::later(end);
    if (end <= t.origin) return SpeechAnswer::none();
    const std::uint64_t complete = (end - t.origin) / kWindow;
    if (complete == 0) return SpeechAnswer::now(false);
    const std::uint64_t w = complete - 1;
    if (t.decided.load(std::memory_order_acquire) - w > kDecisionsSafe) return SpeechAnswer::none();
    const std::uint8_t d = t.decisions[w % kDecisions].load(std::memory_order_relaxed);
    // Read while the lane went on past it: long forgotten (a session far behind).
    if (t.decided.load(std::memory_order_acquire) - w > kDecisionsSafe) return SpeechAnswer::none();
    if (d == kNoAnswer) return SpeechAnswer::none();
    return SpeechAnswer::now(d == kSpeech);
}

}  // namespace vortell::engine::audio
