#include "engine/audio/silero_batch.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"

namespace vortell::engine::audio {

namespace {

// The kinds of a stream's jobs, in the order the answers come.
constexpr std::uint8_t kRun = 0;     // a window the batch judges
constexpr std::uint8_t kSkip = 1;    // a window skipped: no speech, the decision kept
constexpr std::uint8_t kNone = 2;    // a window that got no answer (the slot was full)
constexpr std::uint8_t kForget = 3;  // the decision starts afresh (a warm-up after a long stretch)

// A warm-up after a long skipped stretch runs from the state the stream stopped in (a state of
// quiet, since it stops only once the model let go), not from the model's initial state: the
// events of the sweep in the tests come out closer to a model that heard every frame.
constexpr bool kWarmupFromInitialState = false;

spdlog::logger& audio_logger() {
    static spdlog::logger& l = log::get("engine.audio");
    return l;
}

}  // namespace

// One call's windows on their way to the batch and back. The stream writes an entry's input and
// then publishes it (`submitted`, release); the pass reads the inputs it finds published, writes
// their probabilities and publishes them (`done`, release). The stream writes an entry again only
// once the pass is done with it and the stream has read its result.
struct SileroBatch::Slot {
    static constexpr std::size_t kEntries = 32;  // about a second of windows
    struct Entry {
        std::array<float, SileroModel::kInput> input{};
        bool from_rest = false;  // the model's state starts from its initial state for this window
        float probability = 0;
        bool failed = false;     // no answer (the library refused, the pass failed)
    };
    std::array<Entry, kEntries> entries{};
    std::atomic<std::uint64_t> submitted{0};
    std::atomic<std::uint64_t> done{0};
    std::array<float, SileroModel::kState> state{};  // the pass's only: [2][128]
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

SileroBatch::SileroBatch(std::shared_ptr<const SileroModel> model) : model_(std::move(model)) {}

SileroBatch::~SileroBatch() = default;

std::unique_ptr<SileroStream> SileroBatch::stream(float threshold, bool gate) {
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(mu_);
        slots_.push_back(slot);
    }
    return std::unique_ptr<SileroStream>(
        new SileroStream(shared_from_this(), std::move(slot), SileroHysteresis::clamp(threshold), gate));
}

void SileroBatch::detach(const Slot* slot) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.get() == slot; });
    if (it == slots_.end()) return;
    std::swap(*it, slots_.back());
    slots_.pop_back();
}

std::size_t SileroBatch::streams() const {
    std::lock_guard lock(mu_);
    return slots_.size();
}

SileroBatch::Stats SileroBatch::stats() const {
    return Stats{passes_.load(std::memory_order_relaxed), runs_.load(std::memory_order_relaxed),
                 windows_.load(std::memory_order_relaxed), failures_.load(std::memory_order_relaxed)};
}

void SileroBatch::release_values() { values_.clear(); }

SileroBatch::Values& SileroBatch::values_for(std::size_t batch) {
    constexpr std::size_t kInput = SileroModel::kInput, kWidth = SileroModel::kStateWidth;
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

void SileroBatch::run_pass() {
    {
        std::lock_guard lock(mu_);
        pass_.assign(slots_.begin(), slots_.end());
    }
    const std::size_t n = pass_.size();
    std::uint64_t total = 0;
    bool counted = false;
    try {
        if (base_.size() < n) {
            base_.resize(n);
            count_.resize(n);
        }
        std::uint64_t rounds = 0;
        for (std::size_t i = 0; i < n; ++i) {
            Slot& s = *pass_[i];
            base_[i] = s.done.load(std::memory_order_relaxed);  // only the pass writes it
            count_[i] = s.submitted.load(std::memory_order_acquire) - base_[i];
            rounds = std::max(rounds, count_[i]);
            total += count_[i];
        }
        counted = true;
        run_rounds(n, rounds);
    } catch (...) {
        // What this pass had not judged gets no answer; the calls go on and the next pass tries
        // again (normally with room to grow by then).
        failures_.fetch_add(1, std::memory_order_relaxed);
        for (std::size_t i = 0; counted && i < n; ++i) {
            Slot& s = *pass_[i];
            for (std::uint64_t k = 0; k < count_[i]; ++k) {
                Slot::Entry& e = s.entries[(base_[i] + k) % Slot::kEntries];
                if (!e.failed && e.probability < 0) e.failed = true;
            }
        }
        if (!pass_failed_reported_) {
            pass_failed_reported_ = true;
            try {
                audio_logger().error("detector: o trecere a modelului de vorbire a eșuat; cadrele ei se judecă pe nivel");
            } catch (...) {
            }
        }
    }
    // Without the counts (their buffers could not grow) nothing is published: the next pass
    // takes the same windows.
    for (std::size_t i = 0; counted && i < n; ++i)
        if (count_[i] > 0) pass_[i]->done.store(base_[i] + count_[i], std::memory_order_release);
    pass_.clear();
    passes_.fetch_add(1, std::memory_order_relaxed);
    windows_.fetch_add(total, std::memory_order_relaxed);
}

void SileroBatch::run_rounds(std::size_t n, std::uint64_t rounds) {
    constexpr std::size_t kInput = SileroModel::kInput, kWidth = SileroModel::kStateWidth;
    // Each entry of the pass is marked unjudged first, so a failure part way leaves no stale
    // probability behind.
    for (std::size_t i = 0; i < n; ++i)
        for (std::uint64_t k = 0; k < count_[i]; ++k) {
            Slot::Entry& e = pass_[i]->entries[(base_[i] + k) % Slot::kEntries];
            e.probability = -1;
            e.failed = false;
        }
    // One run per position in the queues: a call's windows must go through the model in order,
    // each starting from the state the one before left.
    for (std::uint64_t r = 0; r < rounds; ++r) {
        rows_.clear();
        for (std::size_t i = 0; i < n; ++i)
            if (count_[i] > r) rows_.push_back(i);
        const std::size_t batch = rows_.size();
        Values& v = values_for(batch);
        for (std::size_t b = 0; b < batch; ++b) {
            Slot& s = *pass_[rows_[b]];
            const Slot::Entry& e = s.entries[(base_[rows_[b]] + r) % Slot::kEntries];
            if (e.from_rest) s.state.fill(0.0f);
            std::copy(e.input.begin(), e.input.end(), input_.begin() + static_cast<std::ptrdiff_t>(b * kInput));
            for (std::size_t k = 0; k < 2; ++k)
                std::copy_n(s.state.data() + k * kWidth, kWidth, state_.data() + (k * batch + b) * kWidth);
        }
        const bool ok = v.ok && model_->run(v.inputs.data(), v.outputs.data());
        runs_.fetch_add(1, std::memory_order_relaxed);
        if (!ok) failures_.fetch_add(1, std::memory_order_relaxed);
        for (std::size_t b = 0; b < batch; ++b) {
            Slot& s = *pass_[rows_[b]];
            Slot::Entry& e = s.entries[(base_[rows_[b]] + r) % Slot::kEntries];
            if (ok) {
                e.probability = probability_[b];
                for (std::size_t k = 0; k < 2; ++k)
                    std::copy_n(next_state_.data() + (k * batch + b) * kWidth, kWidth, s.state.data() + k * kWidth);
            } else {
                e.failed = true;  // no answer; the state keeps what it had
            }
        }
    }
}

void SileroBatch::note_late() {
    using namespace std::chrono;
    const auto now = steady_clock::now().time_since_epoch().count();
    const auto last = last_late_.exchange(now, std::memory_order_relaxed);
    if (now - last < duration_cast<steady_clock::duration>(seconds(10)).count()) return;
    audio_logger().warn("detector: modelul de vorbire nu răspunde la timp; cadrele care îl așteaptă se judecă pe "
                        "nivel (prag, zgomot de fond, zumzet constant)");
}

// ---- the stream ------------------------------------------------------------------------------

SileroStream::SileroStream(std::shared_ptr<SileroBatch> batch, std::shared_ptr<SileroBatch::Slot> slot,
                           float threshold, bool gate)
    : batch_(std::move(batch)), slot_(std::move(slot)), gate_(gate), active_(!gate) {
    judge_.threshold = threshold;
}

SileroStream::~SileroStream() { batch_->detach(slot_.get()); }

std::function<std::uint64_t()> SileroStream::progress() const {
    return [slot = slot_] { return slot->done.load(std::memory_order_acquire); };
}

SpeechAnswer SileroStream::push(std::span<const std::int16_t> frame, bool needed) {
    apply();
    if (needed) {
        quiet_ = 0;
        if (!active_) activate();
    } else if (quiet_ < SileroBatch::kQuietFrames) {
        ++quiet_;
    }
    const std::size_t n = std::min(frame.size(), SileroModel::kWindow);
    for (std::size_t i = 0; i < n; ++i) {
        window_[SileroModel::kContext + filled_++] = static_cast<float>(frame[i]) / 32768.0f;
        if (filled_ == SileroModel::kWindow) window_complete();
    }
    // A frame that cannot be voiced: its answer is never read.
    if (!needed || created_ == 0) return SpeechAnswer::now(false);
    // The frame's answer is the decision after the last window complete by its end.
    return answer(created_ - 1);
}

SpeechAnswer SileroStream::answer(std::uint64_t ticket) {
    apply();
    if (ticket >= applied_) return SpeechAnswer::later(ticket);
    if (applied_ - ticket > kJobs) return SpeechAnswer::none();  // long forgotten (a stalled batch)
    return SpeechAnswer{after_[ticket % kJobs], 0};
}

void SileroStream::window_complete() {
    history_[history_next_] = window_;
    history_next_ = (history_next_ + 1) % history_.size();
    history_len_ = std::min(history_len_ + 1, history_.size());
    if (gate_ && !active_ && created_ < SileroBatch::kSettleWindows) activate();
    if (gate_ && active_ && quiet_ >= SileroBatch::kQuietFrames && released() && created_ >= SileroBatch::kSettleWindows) {
        active_ = false;
        stopped_for_ = 0;
    }
    if (active_) {
        add_run(window_, false);
    } else {
        ++skipped_;
        ++stopped_for_;
        add_job(kSkip);
    }
    std::copy(window_.end() - SileroModel::kContext, window_.end(), window_.begin());
    filled_ = 0;
}

void SileroStream::activate() {
    active_ = true;
    const std::size_t w = history_.size();
    // The windows skipped since the model last ran, oldest first: after a short stretch all of
    // them (the model then holds exactly what it would have), after a long one the last `w`,
    // with the decision started afresh.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(stopped_for_, history_len_));
    const bool whole = stopped_for_ <= history_len_;
    if (!whole) add_job(kForget);
    for (std::size_t i = 0; i < n; ++i)
        add_run(history_[(history_next_ + w - n + i) % w], !whole && i == 0 && kWarmupFromInitialState);
    stopped_for_ = 0;
}

void SileroStream::add_run(const std::array<float, kInput>& input, bool from_rest) {
    using Slot = SileroBatch::Slot;
    // The entry is free once the pass is done with it and its result was read.
    const std::uint64_t done = slot_->done.load(std::memory_order_acquire);
    if (entries_ >= done + Slot::kEntries || entries_ >= consumed_ + Slot::kEntries) {
        // The batch is a whole ring behind: this window gets no answer, and the frames that
        // needed it are judged on the level; the model goes on with the next window.
        ++ring_full_;
        add_job(kNone);
        return;
    }
    make_room();
    Slot::Entry& e = slot_->entries[entries_ % Slot::kEntries];
    e.input = input;
    e.from_rest = from_rest;
    add_job(kRun, entries_);
    ++entries_;
    slot_->submitted.store(entries_, std::memory_order_release);
}

void SileroStream::add_job(std::uint8_t kind, std::uint64_t entry) {
    make_room();
    jobs_[created_ % kJobs] = Job{kind, entry};
    ++created_;
}

void SileroStream::make_room() {
    if (created_ - applied_ < kJobs) return;
    // Answers of a batch stalled for seconds: the oldest is given up.
    const Job& j = jobs_[applied_ % kJobs];
    judge_.reset();
    if (j.kind == kRun) consumed_ = std::max(consumed_, j.entry + 1);
    after_[applied_ % kJobs] = SpeechAnswer::State::none;
    ++unanswered_;
    ++applied_;
}

void SileroStream::apply() {
    const std::uint64_t done = slot_->done.load(std::memory_order_acquire);
    while (applied_ < created_) {
        const Job& j = jobs_[applied_ % kJobs];
        SpeechAnswer::State after = SpeechAnswer::State::no_speech;
        switch (j.kind) {
            case kRun: {
                if (j.entry >= done) return;
                const auto& e = slot_->entries[j.entry % SileroBatch::Slot::kEntries];
                consumed_ = j.entry + 1;
                if (e.failed) {
                    ++unanswered_;
                    after = SpeechAnswer::State::none;
                    break;
                }
                probability_ = e.probability;
                after = judge_.judge(probability_) ? SpeechAnswer::State::speech : SpeechAnswer::State::no_speech;
                break;
            }
            case kSkip: after = judge_.detected ? SpeechAnswer::State::speech : SpeechAnswer::State::no_speech; break;
            case kNone:
                ++unanswered_;
                after = SpeechAnswer::State::none;
                break;
            case kForget: judge_.reset(); break;
        }
        after_[applied_ % kJobs] = after;
        ++applied_;
    }
}

}  // namespace vortell::engine::audio
