/*
 * Builds a loop of synthetic key sounds and plays it out in paced pieces. `synthesize` draws a
 * timetable of words and pauses from one random generator, lets `strike` add each sound to a float
 * buffer, then levels, filters and converts the result to 16 bits. `TypingSound` reads that shared
 * loop at its own `loop_pos_`. Each `render` first settles which turn it is in, then starts or
 * stops the sound, mixes any fading tail into the agent's audio, and last moves samples from
 * `queue_` to `heard` and makes new ones for `send`. `started_in_turn_` and `tool_started_` carry
 * the decision from step to step.
 */
#include "engine/audio/typing_sound.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vortell::engine::audio {

namespace {

constexpr float kRate = 16000.0f;
constexpr std::uint64_t kLoopSeed = 0x7970696E67A11CE5ull;  // fixed: the same loop on every run
constexpr float kLoopSeconds = 45.0f;
// Strikes are cut off here. Even the slowest decay, about 7 ms for a space, has fallen below 0.3 %
// by then, so the cut is not heard as a click.
constexpr std::size_t kStrikeMax = 720;  // 45 ms
constexpr std::size_t kFade = 1280;      // 80 ms
constexpr std::size_t kFadeIn = 240;     // 15 ms
constexpr std::size_t kAhead = 960;      // 60 ms
// The line must have been quiet this long before typing may start, so it does not fill short gaps
// in speech.
constexpr auto kRecentlyBusy = std::chrono::milliseconds(250);
// A tool must have run this long before it can start the typing; quicker ones stay silent.
constexpr auto kLongTool = std::chrono::milliseconds(300);
constexpr float kTargetRms = 0.03981072f;  // −28 dBFS

// Audio EQ Cookbook biquads: coefficients in 64-bit, run in 32-bit, direct form I.
struct Biquad {
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    // Dividing by a0 here lets `run` leave that term out of its sum.
    static Biquad make(double b0, double b1, double b2, double a0, double a1, double a2) {
        Biquad q;
        q.b0 = static_cast<float>(b0 / a0);
        q.b1 = static_cast<float>(b1 / a0);
        q.b2 = static_cast<float>(b2 / a0);
        q.a1 = static_cast<float>(a1 / a0);
        q.a2 = static_cast<float>(a2 / a0);
        return q;
    }
    static Biquad band_pass(double f0, double q) {  // constant 0 dB peak gain
        const double w0 = 2 * std::numbers::pi * f0 / kRate, alpha = std::sin(w0) / (2 * q), c = std::cos(w0);
        return make(alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha);
    }
    static Biquad high_pass(double f0, double q) {
        const double w0 = 2 * std::numbers::pi * f0 / kRate, alpha = std::sin(w0) / (2 * q), c = std::cos(w0);
        return make((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
    }
    static Biquad low_pass(double f0, double q) {
        const double w0 = 2 * std::numbers::pi * f0 / kRate, alpha = std::sin(w0) / (2 * q), c = std::cos(w0);
        return make((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
    }
    // The last two inputs and outputs are kept between calls, so one filter must see one signal,
    // in order, from its first sample.
    float run(float x) {
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Level varies by a normal spread of 2.2 dB: a draw of 1 gives 10^0.11, a gain of about 1.29.
float jitter(TypingRng& rng) { return std::pow(10.0f, rng.normal() * 2.2f / 20.0f); }
// Gaps between keys are log-normal around 135 ms; a draw of 1 gives about 188 ms. The clamp keeps
// rare extreme draws between 65 and 420 ms.
float interval(TypingRng& rng) { return std::clamp(0.135f * std::exp(0.33f * rng.normal()), 0.065f, 0.42f); }
std::size_t at(float t) { return static_cast<std::size_t>(kRate * t); }

// The level is measured inside the spans only, so the pauses between bursts do not pull it down,
// but the gain is applied to the whole buffer.
void normalise(std::vector<float>& buf, const std::vector<std::pair<std::size_t, std::size_t>>& spans, bool clip) {
    double sum = 0.0;
    std::size_t len = 0;
    for (auto [a, b] : spans) {
        for (std::size_t i = a; i < b && i < buf.size(); ++i) sum += static_cast<double>(buf[i]) * buf[i];
        len += b > a ? b - a : 0;
    }
    // Both lower bounds avoid a division by zero: no spans count as one sample, and a silent
    // buffer gets a finite gain and stays silent.
    const double rms = std::max(std::sqrt(sum / static_cast<double>(std::max<std::size_t>(len, 1))), 1e-9);
    const float k = static_cast<float>(kTargetRms / rms);
    for (float& x : buf) {
        float y = x * k;
        // Up to 0.15 the signal is unchanged; above, it bends smoothly towards 0.30. A value of
        // 0.30 becomes 0.15 + 0.15 * tanh(1), about 0.264.
        if (clip && std::abs(y) > 0.15f) y = std::copysign(0.15f + 0.15f * std::tanh((std::abs(y) - 0.15f) / 0.15f), y);
        x = y;
    }
}

std::int16_t saturate(float v) {
    // Written as a negation so that NaN lands here too; converting NaN to an integer is undefined.
    if (!(v > -32768.0f)) return -32768;
    if (v > 32767.0f) return 32767;
    return static_cast<std::int16_t>(v);  // truncated
}

// 64-bit FNV-1a. The result depends on the bytes alone, so a given call id picks the same burst in
// each process.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Multiplies before dividing to keep precision: 20 ms is 20000 µs, giving 320 samples. A `now`
// before `from` gives 0 instead of wrapping to a huge unsigned count.
std::size_t samples_since(TypingSound::Clock::time_point from, TypingSound::Clock::time_point now) {
    if (now <= from) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - from).count();
    return static_cast<std::size_t>(static_cast<std::uint64_t>(us) * 16000 / 1000000);
}

}  // namespace

std::uint64_t TypingRng::draw() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The top 24 bits fit a float exactly, so the largest result is 1 − 2^-24 and no rounding can
// reach 1.
float TypingRng::uniform() { return static_cast<float>(draw() >> 40) * 0x1p-24f; }

// Box-Muller, using one of its two outputs. The uniforms are drawn in separate statements because
// the order inside one expression is not fixed. The 1e-7 bound avoids log(0) and limits results to
// about ±5.7.
float TypingRng::normal() {
    const float u1 = uniform();
    const float u2 = uniform();
    return std::sqrt(-2.0f * std::log(std::max(u1, 1e-7f))) * std::cos(2.0f * std::numbers::pi_v<float> * u2);
}

void strike(std::span<float> buffer, std::size_t position, KeyKind kind, bool press, TypingRng& rng, float gain) {
    float u[8] = {};
    // A release has no second hit and so skips the eighth draw. Changing the number or order of
    // draws changes everything synthesised after it from the same seed.
    for (int i = 0; i < (press ? 8 : 7); ++i) u[i] = rng.uniform();
    float hi_f = 0, hi_q = 0, lo_f = 0, lo_q = 0, tau = 0, lo_w = 0;
    // Each kind maps the same draws to its own ranges. A normal key's upper resonance lies between
    // 1600 and 2700 Hz, a space's between 1100 and 1700 Hz with a heavier low part and a longer
    // decay.
    switch (kind) {
        case KeyKind::normal:
            hi_f = 1600 + 1100 * u[0], hi_q = 3 + 3 * u[1], lo_f = 350 + 350 * u[2], lo_q = 1.5f + 1.5f * u[3];
            tau = 0.0025f + 0.0015f * u[4], lo_w = 0.7f + 0.5f * u[5];
            break;
        case KeyKind::space:
            hi_f = 1100 + 600 * u[0], hi_q = 2 + 2 * u[1], lo_f = 170 + 110 * u[2], lo_q = 1.5f + u[3];
            tau = 0.005f + 0.002f * u[4], lo_w = 1.8f + 0.8f * u[5];
            break;
        case KeyKind::enter:
            hi_f = 1300 + 700 * u[0], hi_q = 2.5f + 1.5f * u[1], lo_f = 220 + 130 * u[2], lo_q = 1.5f + u[3];
            tau = 0.004f + 0.002f * u[4], lo_w = 1.4f + 0.6f * u[5];
            break;
    }
    if (!press) {
        hi_f *= 1.2f;
        tau *= 0.6f;
        lo_w *= 0.3f;
    }
    // A press has a second, weaker hit 1.2 to 3.5 ms after the first, roughly 19 to 56 samples.
    const std::size_t delay = at(0.0012f + 0.0023f * u[6]);
    const float amplitude = 0.4f + 0.45f * u[7];
    Biquad hi = Biquad::band_pass(hi_f, hi_q), lo = Biquad::band_pass(lo_f, lo_q);
    // Starts at exactly zero and rises with a 0.8 ms time constant before `tau` takes over, so a
    // strike has no step at its first sample.
    auto envelope = [tau](std::size_t i) {
        const float t = static_cast<float>(i) / kRate;
        return std::exp(-t / tau) * (1.0f - std::exp(-t / 0.0008f));
    };
    // Must come before the subtraction below, which would wrap for a position past the end.
    if (position >= buffer.size()) return;
    const std::size_t n = std::min(kStrikeMax, buffer.size() - position);
    for (std::size_t i = 0; i < n; ++i) {
        float env = envelope(i);
        if (press && i >= delay) env += amplitude * envelope(i - delay);
        const float excitation = (2.0f * rng.uniform() - 1.0f) * env;
        // Adds to the buffer, so a release may overlap the next key's press.
        buffer[position + i] += gain * (0.05f * excitation + hi.run(excitation) + lo_w * lo.run(excitation));
    }
}

TypingLoop synthesize(std::uint64_t seed, float length_s) {
    TypingRng rng(seed);
    const std::size_t n = static_cast<std::size_t>(length_s * kRate);
    std::vector<float> buf(n, 0.0f);
    std::span<float> b(buf);
    TypingLoop loop;
    // Keys start before this point. The latest sound, an enter release, ends within about half a
    // second of it, so nothing is cut at the buffer's end and the loop wraps in a pause. A length
    // of 1.6 s or less gives silence and no bursts.
    const float end = length_s - 1.5f;

    // Press and release of one wide key, the release 90 to 160 ms later at 25 to 40 % of the gain.
    auto pair = [&](KeyKind kind, float t, float burst_gain) {
        const float g = burst_gain * (kind == KeyKind::space ? 1.25f : 1.4f) * jitter(rng);
        const std::size_t pos = at(t);
        strike(b, pos, kind, true, rng, g);
        const std::size_t off = at(0.09f + 0.07f * rng.uniform());
        const float rg = g * (0.25f + 0.15f * rng.uniform());
        strike(b, pos + off, kind, false, rng, rg);
    };

    float t = 0.12f;
    while (t < end) {
        const float burst_start = t;
        const float burst_gain = 0.85f + 0.3f * rng.uniform();
        const float w1 = rng.uniform();
        const float w2 = rng.uniform();
        // The product of two draws favours short bursts of one to four words: 0.5 and 0.5 give 1 +
        // 1 = 2 words.
        const int words = 1 + static_cast<int>(4.0f * w1 * w2);
        float last = t;
        bool cut = false;
        for (int w = 0; w < words && !cut; ++w) {
            if (!(t < end)) break;
            const int keys = 2 + static_cast<int>(rng.draw() % 7);
            for (int k = 0; k < keys; ++k) {
                const std::size_t pos = at(t);
                const float key_gain = burst_gain * jitter(rng);
                strike(b, pos, KeyKind::normal, true, rng, key_gain);
                const std::size_t off = at(0.06f + 0.07f * rng.uniform());
                const float rg = key_gain * (0.25f + 0.15f * rng.uniform());
                strike(b, pos + off, KeyKind::normal, false, rng, rg);
                last = t;
                t += interval(rng);
                // One key in twenty or so is followed by a hesitation of 150 to 400 ms.
                if (rng.uniform() < 0.05f) t += 0.15f + 0.25f * rng.uniform();
                if (!(t < end)) {
                    cut = true;
                    break;
                }
            }
            if (!cut && w + 1 < words && t < end) {
                pair(KeyKind::space, t, burst_gain);
                last = t;
                t += interval(rng) * 1.1f;
            }
        }
        if (rng.uniform() < 0.4f && t < end) {
            const float enter = t + 0.08f + 0.17f * rng.uniform();
            pair(KeyKind::enter, enter, burst_gain);
            last = enter;
        }
        // The span runs 0.2 s past the start of the last key to take in its release. The next
        // burst begins at least 0.45 s after that key, so spans do not overlap.
        loop.bursts.emplace_back(at(burst_start), std::min(n, at(last + 0.2f)));
        t = last + 0.45f + 1.15f * rng.uniform();
    }

    Biquad hp = Biquad::high_pass(130.0, 1.0 / std::numbers::sqrt2);
    for (float& x : buf) x = hp.run(x);
    // Clipping lowers the level that was just set, so repeating the pair brings the bursts closer
    // to the target each time.
    for (int i = 0; i < 3; ++i) normalise(buf, loop.bursts, true);
    // These two Q values make the pair a fourth-order Butterworth low-pass. The final levelling
    // does not clip, as that would add new harmonics above the cutoff.
    Biquad lp1 = Biquad::low_pass(3100.0, 0.5412), lp2 = Biquad::low_pass(3100.0, 1.3066);
    for (float& x : buf) x = lp2.run(lp1.run(x));
    normalise(buf, loop.bursts, false);

    loop.samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float v = std::round(buf[i] * 32767.0f);
        loop.samples[i] = static_cast<std::int16_t>(std::clamp(v, -32767.0f, 32767.0f));
    }
    return loop;
}

const TypingLoop& typing_loop() {
    static const TypingLoop loop = synthesize(kLoopSeed, kLoopSeconds);
    return loop;
}

TypingSound::TypingSound(bool enabled, std::string_view call_id) : enabled_(enabled) {
    // When disabled, `loop_` stays null; `render` and `tool_started` return before they could
    // reach it.
    if (!enabled_) return;
    loop_ = &typing_loop();
    if (!loop_->bursts.empty()) loop_pos_ = loop_->bursts[fnv1a(call_id) % loop_->bursts.size()].first;
    queue_.reserve(4 * kAhead);
    tail_send_.reserve(kFade);
    tail_heard_.reserve(kFade);
}

// Leaves `out_` alone: typing still playing from the old turn is then faded by `render`, not cut.
void TypingSound::reset_turn(std::optional<std::size_t> turn) {
    turn_ = turn;
    tool_started_.reset();
    started_in_turn_ = false;
    sentences_begun_ = sentences_voiced_ = 0;
}

void TypingSound::tool_started(std::optional<std::size_t> turn, std::string_view tool_name, Clock::time_point now) {
    if (!enabled_ || tool_name == "transfera_apelul" || tool_name == "inchide_apelul") return;
    // A tool may be reported before `render` has seen its turn. Switching here keeps the next
    // `render` from wiping the start time set below.
    if (turn != turn_) reset_turn(turn);
    // Only the first tool sets the clock, so a run of short tools counts as one long wait.
    if (!tool_started_) tool_started_ = now;
}

// The fades multiply. Sample 120 is at half gain; with `stop_at` 1000, sample 1640 is 640 into the
// fade and also at half. The inner min stops the subtraction wrapping before `stop_at`.
float TypingSound::gain_at(std::size_t p, std::optional<std::size_t> stop_at) const {
    float g = std::min(static_cast<float>(p) / static_cast<float>(kFadeIn), 1.0f);
    if (stop_at) {
        const std::size_t past = p - std::min(*stop_at, p);
        g *= 1.0f - std::min(static_cast<float>(past) / static_cast<float>(kFade), 1.0f);
    }
    return g;
}

// `loop_pos_` moves on with each sample and is kept across stops, so typing that starts again
// continues the loop instead of repeating it.
std::int16_t TypingSound::next_loop_sample(std::size_t p, std::optional<std::size_t> stop_at, float extra) {
    const auto& s = loop_->samples;
    if (s.empty()) return 0;
    const float v = static_cast<float>(s[loop_pos_]) * gain_at(p, stop_at) * extra;
    loop_pos_ = (loop_pos_ + 1) % s.size();
    return saturate(v);
}

void TypingSound::start(Clock::time_point now) {
    out_ = Out{std::nullopt, now, 0, 0};
    queue_.clear();
    started_in_turn_ = true;
    tail_send_.clear();
    tail_heard_.clear();
}

// Samples already sent are reported as heard at once, and with `out_` empty `render` makes no more
// in this step.
void TypingSound::hard_stop(Pump& out) {
    while (!queue_.empty()) out.heard.push_back(queue_.pop());
    out_.reset();
}

// Needs `out_` to be set. The whole 80 ms tail is made now, continuing at the current position and
// gain, and `render` mixes it into the agent's audio over the next steps. Two copies are kept
// because `send` and `heard` use it up at different speeds.
void TypingSound::fade_out(Pump& out) {
    while (!queue_.empty()) out.heard.push_back(queue_.pop());
    tail_send_.clear();
    tail_heard_.clear();
    for (std::size_t i = 0; i < kFade; ++i) {
        const float fade = 1.0f - static_cast<float>(i) / static_cast<float>(kFade);
        const std::int16_t v = next_loop_sample(out_->produced + i, out_->stop_at, fade);
        tail_send_.push(std::span<const std::int16_t>(&v, 1));
        tail_heard_.push(std::span<const std::int16_t>(&v, 1));
    }
    out_.reset();
}

Pump TypingSound::render(Clock::time_point now, const TypingCtx& ctx, Pump& pump) {
    Pump out;
    render(now, ctx, pump, out);
    return out;
}

void TypingSound::render(Clock::time_point now, const TypingCtx& ctx, Pump& pump, Pump& out) {
    out.clear();
    if (!enabled_) return;

    if (ctx.turn != turn_) reset_turn(ctx.turn);

    // Quiet time: when the agent last had audio pending or the caller the floor.
    if (ctx.agent_audio_pending) {
        // Once the agent speaks with no tool running, typing needs a new tool to start again. With
        // a tool still counted, it may resume after the quiet time.
        if (!tool_started_) started_in_turn_ = false;
        quiet_since_ = now;
    } else if (ctx.hold) {
        quiet_since_ = now;
    } else if (!quiet_since_) {
        quiet_since_ = now;
    }
    const bool recently_busy = now - *quiet_since_ < kRecentlyBusy;
    const bool tool_long = tool_started_ && now - *tool_started_ >= kLongTool;

    auto may_start = [&] {
        // More sentences begun than voiced means one is still being spoken.
        return !ctx.hold && !ctx.reply_audio_waiting && sentences_begun_ <= sentences_voiced_;
    };
    auto stop_if_busy = [&]() -> bool {  // true when it stopped
        // Hold is tested first: it must cut the sound even when agent audio is also pending.
        if (ctx.hold) {
            hard_stop(out);
            return true;
        }
        if (ctx.agent_audio_pending) {
            fade_out(out);
            return true;
        }
        return false;
    };
    auto graceful = [&] {
        // Only the first call sets the point; moving it each step would restart the fade and it
        // would never finish.
        if (!out_->stop_at) out_->stop_at = out_->produced;
    };

    // Once typing has started in a turn, it goes on after the tool's result arrives and bridges
    // the wait until agent audio or a hold.
    if (ctx.turn && started_in_turn_) {
        if (out_) {
            stop_if_busy();
        } else if (!ctx.agent_audio_pending && !recently_busy && may_start()) {
            start(now);
        }
    } else if (ctx.turn && tool_started_) {
        if (out_) {
            if (!stop_if_busy() && !tool_long) graceful();
        } else if (tool_long && !ctx.agent_audio_pending && !recently_busy && may_start()) {
            start(now);
        }
    } else if (out_) {
        if (!stop_if_busy()) graceful();
    }

    // Also drops the rest of a fade begun in an earlier step.
    if (ctx.hold) {
        tail_send_.clear();
        tail_heard_.clear();
    }

    auto mix_tail = [](SampleQueue& tail, std::vector<std::int16_t>& part) {
        // A tail longer than this step's audio stays queued for the next one.
        for (std::size_t i = 0; i < part.size() && !tail.empty(); ++i) {
            const int v = part[i] + tail.pop();
            part[i] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
        }
    };
    mix_tail(tail_send_, pump.send);
    mix_tail(tail_heard_, pump.heard);

    if (!out_) return;
    Out& o = *out_;
    const std::size_t target = samples_since(o.started, now);
    // Samples the clock says have been played, limited to those produced. With 960 produced and 20
    // ms gone, 320 are due, and the limit below moves to 1280, so 320 new ones are sent.
    const std::size_t due = std::min(o.produced, target) > o.emitted ? std::min(o.produced, target) - o.emitted : 0;
    std::size_t limit = target + kAhead;
    if (o.stop_at) limit = std::min(*o.stop_at + kFade, limit);
    limit = std::max(limit, o.produced);
    for (std::size_t i = 0; i < due && !queue_.empty(); ++i) out.heard.push_back(queue_.pop());
    o.emitted += due;
    for (std::size_t p = o.produced; p < limit; ++p) {
        const std::int16_t v = next_loop_sample(p, o.stop_at, 1.0f);
        queue_.push(std::span<const std::int16_t>(&v, 1));
        out.send.push_back(v);
    }
    o.produced = limit;
    // Waits for the queue to empty as well, so that each sample sent is also reported as heard.
    if (o.stop_at && limit >= *o.stop_at + kFade && queue_.empty()) out_.reset();
}

}  // namespace vortell::engine::audio
