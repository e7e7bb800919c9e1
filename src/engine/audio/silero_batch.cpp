#include "engine/audio/silero_batch.h"

#include <algorithm>

namespace vortell::engine::audio {

// One call's windows on their way to the batch and back. The stream writes an entry's input and
// then publishes it (`submitted`, release); the pass reads the inputs it finds published, writes
// their probabilities and publishes them (`done`, release). The stream writes an entry again only
// once the pass is done with it and the stream has read its result.
struct SileroBatch::Slot {
    static constexpr std::size_t kEntries = 32;  // about a second of windows
    struct Entry {
        std::array<float, SileroModel::kInput> input{};
        float probability = 0;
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
        // The tensors point into the buffers: they go with them.
        release_values();
        capacity_ = std::max({batch, capacity_ * 2, std::size_t{16}});
        input_.assign(capacity_ * kInput, 0.0f);
        state_.assign(capacity_ * 2 * kWidth, 0.0f);
        next_state_.assign(capacity_ * 2 * kWidth, 0.0f);
        probability_.assign(capacity_, 0.0f);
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
    constexpr std::size_t kInput = SileroModel::kInput, kWidth = SileroModel::kStateWidth;
    {
        std::lock_guard lock(mu_);
        pass_.assign(slots_.begin(), slots_.end());
    }
    const std::size_t n = pass_.size();
    if (base_.size() < n) {
        base_.resize(n);
        count_.resize(n);
    }
    std::uint64_t rounds = 0, total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Slot& s = *pass_[i];
        base_[i] = s.done.load(std::memory_order_relaxed);  // only the pass writes it
        count_[i] = s.submitted.load(std::memory_order_acquire) - base_[i];
        rounds = std::max(rounds, count_[i]);
        total += count_[i];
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
                e.probability = 0;  // a refused run is heard as silence; the state keeps what it had
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        if (count_[i] > 0) pass_[i]->done.store(base_[i] + count_[i], std::memory_order_release);
    pass_.clear();
    passes_.fetch_add(1, std::memory_order_relaxed);
    windows_.fetch_add(total, std::memory_order_relaxed);
}

// ---- the stream ------------------------------------------------------------------------------

SileroStream::SileroStream(std::shared_ptr<SileroBatch> batch, std::shared_ptr<SileroBatch::Slot> slot,
                           float threshold, bool gate)
    : batch_(std::move(batch)), slot_(std::move(slot)), gate_(gate), active_(!gate) {
    judge_.threshold = threshold;
}

SileroStream::~SileroStream() { batch_->detach(slot_.get()); }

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
    const std::uint64_t ticket = created_ - 1;
    apply();
    if (ticket < applied_) return SpeechAnswer::now(after_[ticket % kJobs]);
    return SpeechAnswer::later(ticket);
}

std::optional<bool> SileroStream::answer(std::uint64_t ticket) {
    apply();
    if (ticket >= applied_) return std::nullopt;
    if (applied_ - ticket > kJobs) return false;  // long forgotten (a stalled batch)
    return after_[ticket % kJobs];
}

void SileroStream::window_complete() {
    history_[history_next_] = window_;
    history_next_ = (history_next_ + 1) % history_.size();
    history_len_ = std::min(history_len_ + 1, history_.size());
    if (gate_ && active_ && quiet_ >= SileroBatch::kQuietFrames) active_ = false;
    if (active_) {
        add_run(window_);
    } else {
        add_skip();
    }
    std::copy(window_.end() - SileroModel::kContext, window_.end(), window_.begin());
    filled_ = 0;
}

void SileroStream::activate() {
    active_ = true;
    // The last windows heard, oldest first, from the state the model was left in when it last
    // ran (it had just heard the line go quiet): closer to where running all along would have
    // brought it than the initial state is (the detector's events moved less in the tests).
    const std::size_t n = history_len_;
    const std::size_t w = history_.size();
    for (std::size_t i = 0; i < n && active_; ++i) add_run(history_[(history_next_ + w - n + i) % w]);
}

void SileroStream::add_run(const std::array<float, kInput>& input) {
    using Slot = SileroBatch::Slot;
    // The entry is free once the pass is done with it and its result was read.
    const std::uint64_t done = slot_->done.load(std::memory_order_acquire);
    if (entries_ >= done + Slot::kEntries || entries_ >= consumed_ + Slot::kEntries) {
        // The batch is a whole ring behind: no model until it catches up (a later needed frame
        // warms it up again).
        active_ = false;
        add_skip();
        return;
    }
    make_room();
    slot_->entries[entries_ % Slot::kEntries].input = input;
    jobs_[created_ % kJobs] = Job{true, entries_};
    ++created_;
    ++entries_;
    slot_->submitted.store(entries_, std::memory_order_release);
}

void SileroStream::add_skip() {
    ++skipped_;
    make_room();
    jobs_[created_ % kJobs] = Job{false, 0};
    ++created_;
}

void SileroStream::make_room() {
    if (created_ - applied_ < kJobs) return;
    // Answers of a batch stalled for seconds: the oldest is given up as silence.
    const Job& j = jobs_[applied_ % kJobs];
    judge_.reset();
    if (j.run) consumed_ = std::max(consumed_, j.entry + 1);
    after_[applied_ % kJobs] = false;
    ++applied_;
}

void SileroStream::apply() {
    const std::uint64_t done = slot_->done.load(std::memory_order_acquire);
    while (applied_ < created_) {
        const Job& j = jobs_[applied_ % kJobs];
        if (j.run) {
            if (j.entry >= done) break;
            probability_ = slot_->entries[j.entry % SileroBatch::Slot::kEntries].probability;
            judge_.judge(probability_);
            consumed_ = j.entry + 1;
        } else {
            judge_.reset();  // a skipped window: the line was too quiet for speech
        }
        after_[applied_ % kJobs] = judge_.detected;
        ++applied_;
    }
}

}  // namespace vortell::engine::audio
