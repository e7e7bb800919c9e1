// The per-call audio path of one caller frame, as it runs every 20 ms for every live call:
// 160 µ-law bytes from the carrier -> G.711 decode -> resample 8 -> 16 kHz -> the call's caller
// feed -> the session takes the frame from it -> recording -> voice-activity detection. With the
// speech model, the frame clock's lane hears the feed and judges the call's windows in its batch
// (one batched run per pass for all of the lane's calls) before the session takes the frame, as
// calls run it. Reported per frame: the time (the lane's pass included), the number of calls one
// core can carry (20 ms of audio per frame ÷ the time a frame costs) and the heap allocations per
// frame on the call's path (meant to be none: buffers are sized at call start).
//
// Counted apart, since they are not per frame:
// - a frame that ends an utterance hands its samples over and the detector reserves a fresh
//   buffer for the next one (`allocs_per_utterance`);
// - the lane's pass: the speech model's library allocates inside each run of its own
//   (`model_allocs_per_frame`), once per pass whatever the number of calls in the batch
//   (bench_silero has the figures over many calls);
// - the recording writer's work: frames here follow each other a thousand times faster than a
//   call's, so the writer (a thread that empties each recording's queue every 250 ms of real
//   time) would fall ever further behind and the queue would take its overflow path, which is
//   meant for a stalled disk. This thread does the writer's pass every 250 ms of the call's
//   audio instead, untimed and uncounted, as the writer does at a call's own pace.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>

#include "engine/audio/g711.h"
#include "engine/audio/recorder.h"
#include "engine/audio/resampler.h"
#include "engine/audio/resources.h"
#include "engine/audio/silero.h"
#include "engine/audio/silero_batch.h"
#include "engine/audio/spsc_ring.h"
#include "engine/audio/vad.h"
#include "smoke.h"

namespace {
// Allocations of the benchmark's own thread: the recording writer and the other threads of the
// process allocate on their own schedule and are not the frame path.
thread_local std::uint64_t allocations = 0;
}  // namespace

// Counting replacements of the global allocation functions (GCC cannot see that new and delete
// below pair malloc with free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace vortell::engine::audio;

constexpr std::size_t kFrame8k = 160;
constexpr std::size_t kFrame16k = 320;
constexpr std::size_t kFrames = 1500;  // 30 s of caller audio, looped
// The recording writer's period in frames of the call's audio (250 ms).
constexpr std::size_t kWriterFrames = static_cast<std::size_t>(Recorder::kWritePeriod.count()) / 20;

// 30 s of µ-law: speech-like bursts (modulated noise, 1.5 s) separated by quiet (1 s), so the
// detector keeps starting and ending utterances.
std::vector<std::uint8_t> caller_audio() {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::uint8_t> out(kFrames * kFrame8k);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / 8000.0;
        const bool talking = std::fmod(t, 2.5) < 1.5;
        const double level = talking ? 3000.0 * (0.6 + 0.4 * std::sin(2 * 3.14159 * 4 * t)) : 30.0;
        out[i] = mulaw_encode(static_cast<std::int16_t>(std::clamp(level * noise(rng), -32768.0, 32767.0)));
    }
    return out;
}

struct Call {
    Resampler up{8000, 16000};
    Vad vad;
    // The caller feed the transport fills and the session takes its frames from (the size of
    // the session's).
    std::shared_ptr<SampleRing> feed = std::make_shared<SampleRing>(16384);
    std::shared_ptr<SileroBatch> lane;  // the lane's speech model batch; none: the energy detector
    std::vector<std::int16_t> pcm8 = std::vector<std::int16_t>(kFrame8k);
    std::vector<std::int16_t> pcm16;
    std::vector<std::int16_t> taken = std::vector<std::int16_t>(kFrame16k);
    std::vector<VadEvent> events;
    std::filesystem::path path;
    std::optional<Recorder> recorder;
    // What the last frame allocated on the lane's pass, and whether it ended an utterance.
    std::uint64_t pass_allocations = 0;
    bool ended = false;

    explicit Call(const char* name) : path(std::filesystem::temp_directory_path() / name) {
        up.reserve(kFrame8k);
        pcm16.reserve(4 * kFrame8k);
        events.reserve(8);
        open();
    }
    ~Call() {
        recorder.reset();
        std::filesystem::remove(path);
    }
    void open() {
        recorder.reset();
        recorder.emplace(std::move(*Recorder::create(path)));
    }
    // The speech model in the lane's batch, hearing this call's feed.
    bool with_model(std::shared_ptr<const SileroModel> model) {
        lane = std::make_shared<SileroBatch>(std::move(model));
        vad.with_model(lane->stream(feed, vad.silero_threshold));
        return vad.has_model();
    }
    void frame(std::span<const std::uint8_t> ulaw) {
        // The transport: decoded, resampled, into the feed.
        mulaw_decode_into(ulaw, pcm8);
        pcm16.clear();
        up.process_into(pcm8, pcm16);
        (void)feed->try_push(pcm16);
        // The lane's pass.
        if (lane) {
            const std::uint64_t before = allocations;
            lane->run_pass();
            pass_allocations = allocations - before;
        }
        // The session's tick: the frame taken from the feed where it lies in the call's audio,
        // recorded, judged.
        const std::uint64_t at = feed->consumed();
        std::size_t n = 0;
        feed->read(taken.size(), [&](std::span<const std::int16_t> piece) {
            std::copy(piece.begin(), piece.end(), taken.begin() + static_cast<std::ptrdiff_t>(n));
            n += piece.size();
        });
        const std::span<const std::int16_t> f(taken.data(), n);
        recorder->caller(f);
        events.clear();
        vad.accept(f, events, 0, 0, at);
        while (vad.next(events)) {
        }
        recorder->commit();
        ended = std::any_of(events.begin(), events.end(), [](const VadEvent& e) { return e.kind == VadEvent::Kind::ended; });
    }
};

void run(benchmark::State& state, Call& call) {
    static const std::vector<std::uint8_t> audio = caller_audio();
    std::size_t f = 0, since_open = 0;
    // One pass to size every buffer, as the first seconds of a call would.
    for (std::size_t i = 0; i < vortell::bench::sized<std::size_t>(kFrames, 50); ++i) {
        call.frame(std::span(audio).subspan(i * kFrame8k, kFrame8k));
        if (i % kWriterFrames == 0) call.recorder->flush();
    }
    std::uint64_t frames = 0, frame_allocs = 0, utterances = 0, utterance_allocs = 0, pass_allocs = 0;
    const std::uint64_t windows_before = call.lane ? call.lane->stats().windows : 0;
    for (auto _ : state) {
        const std::uint64_t before = allocations;
        call.frame(std::span(audio).subspan(f * kFrame8k, kFrame8k));
        const std::uint64_t used = allocations - before - call.pass_allocations;
        pass_allocs += call.pass_allocations;
        if (call.ended) {
            ++utterances;
            utterance_allocs += used;
        } else {
            ++frames;
            frame_allocs += used;
        }
        f = (f + 1) % kFrames;
        ++since_open;
        if (since_open % kWriterFrames == 0) {
            state.PauseTiming();
            if (since_open == 15000) {  // keep the file small: a new one every 5 minutes of audio
                call.open();
                since_open = 0;
            } else {
                call.recorder->flush();
            }
            state.ResumeTiming();
        }
    }
    state.counters["allocs_per_frame"] = static_cast<double>(frame_allocs) / static_cast<double>(std::max<std::uint64_t>(frames, 1));
    state.counters["utterances"] = static_cast<double>(utterances);
    state.counters["allocs_per_utterance"] =
        static_cast<double>(utterance_allocs) / static_cast<double>(std::max<std::uint64_t>(utterances, 1));
    if (call.lane) {
        const auto iterations = static_cast<double>(state.iterations());
        state.counters["model_allocs_per_frame"] = static_cast<double>(pass_allocs) / iterations;
        state.counters["model_windows_per_frame"] = static_cast<double>(call.lane->stats().windows - windows_before) / iterations;
    }
    state.counters["us_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6, benchmark::Counter::kIsRate |
                                                                               benchmark::Counter::kInvert);
    // Each frame is 20 ms of one call: frames per second ÷ 50 = calls one core keeps up with.
    state.counters["calls_per_core"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 50.0, benchmark::Counter::kIsRate);
}

void BM_CallerFrameEnergyVad(benchmark::State& state) {
    Call call("vortell-bench-energy.wav");
    run(state, call);
}
BENCHMARK(BM_CallerFrameEnergyVad);

// The speech model in a batch of this one call: each run pays the model's whole per-run cost,
// which a lane of many calls shares out.
void BM_CallerFrameSileroVad(benchmark::State& state) {
    const auto path = bundled_model();
    if (!path) return state.SkipWithError("silero_vad_v5.onnx is missing (scripts/bootstrap)");
    auto model = shared_silero_model(*path);
    if (!model) return state.SkipWithError(model.error().c_str());
    Call call("vortell-bench-silero.wav");
    if (!call.with_model(*model)) return state.SkipWithError("the detector did not take the speech model");
    run(state, call);
}
BENCHMARK(BM_CallerFrameSileroVad);

// The pieces alone: one 20 ms frame through a resampler (input rate, output rate).
void BM_ResampleFrame(benchmark::State& state) {
    const auto from = static_cast<std::uint32_t>(state.range(0)), to = static_cast<std::uint32_t>(state.range(1));
    Resampler r(from, to);
    std::vector<std::int16_t> in(from / 50), out;
    r.reserve(in.size());
    out.reserve(to / 50 + 2);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(8000 * std::sin(0.3 * i));
    for (auto _ : state) {
        out.clear();
        r.process_into(in, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ResampleFrame)->Args({8000, 16000})->Args({16000, 8000})->Args({16000, 48000})->Args({22050, 16000})->Args({44100, 16000});

void BM_MulawEncodeFrame(benchmark::State& state) {
    std::vector<std::int16_t> in(kFrame8k);
    std::vector<std::uint8_t> out(kFrame8k);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(8000 * std::sin(0.3 * i));
    for (auto _ : state) {
        mulaw_encode_into(in, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_MulawEncodeFrame);

}  // namespace
