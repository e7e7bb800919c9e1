/*
 * Keeps the agent's audio in one growing buffer and uses the wall clock to decide how much the
 * caller has heard and how much may go to the transport. Segments are opened with `begin`, audio
 * follows through `append`, and `pump` first advances `heard_`, then sends from `sent_` onwards.
 * After a `pause`, `resume_point` picks a position and `resume_at` moves both counters there, so
 * audio that was in flight is sent again.
 */
#include "engine/speech/playout.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <limits>

namespace vortell::engine {

namespace {
constexpr std::size_t kQuestionHeldMax = 24000;  // 1.5 s after a question still counts
constexpr std::size_t kSentenceRestartMax = 19200;  // 1.2 s: restart the sentence itself
constexpr std::size_t kQuietWindow = 9600;         // 0.6 s searched for a quiet point
constexpr std::size_t kQuietBlock = 160;           // 10 ms

bool ends_with_question(const std::string& text) {
    auto end = text.find_last_not_of(" \t\r\n\f\v");
    return end != std::string::npos && text[end] == '?';
}
}  // namespace

// Example: one 20 ms step is 20,000 µs × 16,000 ÷ 1,000,000 = 320 samples.
std::size_t samples_in(runtime::Clock::duration d) {
    if (d <= runtime::Clock::duration::zero()) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return static_cast<std::size_t>(static_cast<std::uint64_t>(us) * kSampleRateHz / 1000000u);
}

float level_of(std::span<const std::int16_t> samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0;
    for (std::int16_t x : samples) sum += static_cast<double>(x) * x;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())) / 32768.0);
}

Playout::Playout(bool paced) : paced_(paced) {}

// Replacing an empty last segment keeps the starts strictly ascending, which `segment_at` and the
// end-of-segment sums rely on.
void Playout::begin(SpeechKind kind, std::string text) {
    if (!segments_.empty() && segments_.back().start == samples_.size()) {
        segments_.back().text = std::move(text);
        segments_.back().kind = kind;
        return;
    }
    segments_.push_back(Segment{std::move(text), samples_.size(), kind});
}

void Playout::append(std::span<const std::int16_t> samples) {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void Playout::pump(time_point now, audio::Pump& out) {
    // Cleared even while paused, so the previous step's audio is not handed out twice.
    out.clear();
    if (paused_) return;
    if (anchor_) {
        // Measured from the anchor and not from the previous step, so the truncation in
        // `samples_in` does not add up. With 3,200 heard at the anchor, the target 60 ms later is
        // 3,200 + 960 = 4,160.
        const std::size_t target = anchor_->second + samples_in(now - anchor_->first);
        const std::size_t due = std::min(sent_, target);
        if (due > heard_) {
            out.heard.insert(out.heard.end(), samples_.begin() + static_cast<std::ptrdiff_t>(heard_),
                             samples_.begin() + static_cast<std::ptrdiff_t>(due));
            heard_ = due;
        }
        // Once nothing is in flight the anchor goes; kept, it would count the silence before the
        // next audio as playback.
        if (heard_ >= sent_) anchor_.reset();
    }
    if (sent_ < samples_.size()) {
        if (!anchor_) anchor_ = std::pair{now, heard_};
        std::size_t limit = samples_.size();
        if (paced_) {
            // At most 240 ms of agent audio is ever queued ahead of the caller.
            if (sent_ - heard_ >= kInFlightLow) return;
            // With 5,440 sent and 3,200 heard, 2,240 are in flight, so the limit becomes 7,040 and
            // up to 1,600 samples go out.
            limit = std::min(samples_.size(), heard_ + kAheadMax);
        }
        if (limit > sent_) {
            out.send.insert(out.send.end(), samples_.begin() + static_cast<std::ptrdiff_t>(sent_),
                            samples_.begin() + static_cast<std::ptrdiff_t>(limit));
            sent_ = limit;
        }
    }
}

std::optional<std::size_t> Playout::segment_at(std::size_t position) const {
    if (segments_.empty()) return std::nullopt;
    std::size_t found = 0;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        if (segments_[i].start <= position) found = i;
    }
    return found;
}

const Segment* Playout::current() const {
    auto i = segment_at(heard_);
    return i ? &segments_[*i] : nullptr;
}

bool Playout::rest_is(SpeechKind kind) const {
    if (segments_.empty() || heard_ >= samples_.size()) return false;
    const std::size_t from = segment_at(heard_).value_or(0);
    for (std::size_t i = from; i < segments_.size(); ++i) {
        // A last segment that has no audio yet does not affect the answer.
        if (segments_[i].start >= samples_.size()) break;
        if (segments_[i].kind != kind) return false;
    }
    return true;
}

// Recomputed from `heard_` on each call, so audio replayed after `resume_at` is not counted twice.
std::size_t Playout::heard_of(SpeechKind kind) const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        if (segments_[i].kind != kind) continue;
        const std::size_t start = segments_[i].start;
        const std::size_t end = i + 1 < segments_.size() ? segments_[i + 1].start : samples_.size();
        const std::size_t upto = std::min(end, heard_);
        if (upto > start) total += upto - start;
    }
    return total;
}

bool Playout::question_just_asked() const {
    auto cur = segment_at(heard_);
    if (!cur) return false;
    const Segment& seg = segments_[*cur];
    const std::size_t end = *cur + 1 < segments_.size() ? segments_[*cur + 1].start : samples_.size();
    // At least 1, so a segment without audio does not divide by zero. A question of 32,000 samples
    // counts once 19,200 are heard.
    const std::size_t length = std::max<std::size_t>(end > seg.start ? end - seg.start : 0, 1);
    const std::size_t played = heard_ > seg.start ? heard_ - seg.start : 0;
    if (seg.kind != SpeechKind::filler && ends_with_question(seg.text) &&
        static_cast<double>(played) / static_cast<double>(length) >= 0.6) {
        return true;
    }
    // Otherwise the nearest earlier segment that is not filler decides. `played` still measures
    // the current segment, so the question holds during its first 24,000 samples.
    for (std::size_t i = *cur; i-- > 0;) {
        if (segments_[i].kind == SpeechKind::filler) continue;
        return ends_with_question(segments_[i].text) && played < kQuestionHeldMax;
    }
    return false;
}

// `heard_` stays where the last `pump` left it, and dropping the anchor keeps the paused time from
// counting as playback later.
void Playout::pause() {
    paused_ = true;
    sent_ = heard_;
    anchor_.reset();
}

void Playout::resume_at(std::size_t position) {
    paused_ = false;
    position = std::min(position, samples_.size());
    heard_ = position;
    sent_ = position;
    anchor_.reset();
}

void Playout::reset() {
    samples_.clear();
    segments_.clear();
    anchor_.reset();
    sent_ = 0;
    heard_ = 0;
    paused_ = false;
}

std::size_t resume_point(const Playout& playout, std::size_t p) {
    p = std::min(p, playout.queued());
    std::size_t s = 0;
    if (auto i = playout.segment_at(p)) s = playout.segments()[*i].start;
    if (s > p) s = 0;
    if (p - s <= kSentenceRestartMax) return s;
    // With `p` = 40,000 and `s` = 10,000 the distance of 30,000 exceeds 19,200, so the search
    // covers 30,400 to 40,000 in 60 blocks.
    const std::size_t w = std::max(s, p > kQuietWindow ? p - kQuietWindow : 0);
    const auto& x = playout.samples();
    std::optional<std::size_t> best;
    std::uint64_t best_energy = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t b = w; b + kQuietBlock <= p; b += kQuietBlock) {
        std::uint64_t e = 0;
        for (std::size_t k = b; k < b + kQuietBlock; ++k) {
            const std::int64_t v = x[k];
            e += static_cast<std::uint64_t>(v * v);
        }
        if (e <= best_energy) {  // the later block on equal energy
            best_energy = e;
            best = b;
        }
    }
    return best ? *best : p;
}

}  // namespace vortell::engine
