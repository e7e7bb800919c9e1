// The per-call audio path of one caller frame, as it runs every 20 ms for every live call:
// 160 µ-law bytes from the carrier -> G.711 decode -> resample 8 -> 16 kHz -> voice-activity
// detection -> recording. Reported per frame, with the number of calls one core can carry
// (20 ms of audio per frame ÷ the time a frame costs) and the heap allocations per frame (the
// path is meant to make none: buffers are sized at call start).
#include <benchmark/benchmark.h>

#include <atomic>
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
#include "engine/audio/vad.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Counting replacements of the global allocation functions (GCC cannot see that new and delete
// below pair malloc with free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace vortell::engine::audio;

constexpr std::size_t kFrame8k = 160;
constexpr std::size_t kFrames = 1500;  // 30 s of caller audio, looped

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
    std::vector<std::int16_t> pcm8 = std::vector<std::int16_t>(kFrame8k);
    std::vector<std::int16_t> pcm16;
    std::vector<VadEvent> events;
    std::filesystem::path path;
    std::optional<Recorder> recorder;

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
    void frame(std::span<const std::uint8_t> ulaw) {
        mulaw_decode_into(ulaw, pcm8);
        pcm16.clear();
        up.process_into(pcm8, pcm16);
        events.clear();
        vad.push(pcm16, events);
        recorder->caller(pcm16);
    }
};

void run(benchmark::State& state, Call& call) {
    static const std::vector<std::uint8_t> audio = caller_audio();
    std::size_t f = 0, since_open = 0;
    // One pass to size every buffer, as the first seconds of a call would.
    for (std::size_t i = 0; i < kFrames; ++i) call.frame(std::span(audio).subspan(i * kFrame8k, kFrame8k));
    const std::uint64_t before = allocations.load();
    std::uint64_t reopened = 0;
    for (auto _ : state) {
        call.frame(std::span(audio).subspan(f * kFrame8k, kFrame8k));
        f = (f + 1) % kFrames;
        if (++since_open == 15000) {  // keep the file small: a new one every 5 minutes of audio
            state.PauseTiming();
            const std::uint64_t a = allocations.load();
            call.open();
            reopened += allocations.load() - a;
            since_open = 0;
            state.ResumeTiming();
        }
    }
    const double allocs = static_cast<double>(allocations.load() - before - reopened);
    state.counters["allocs_per_frame"] = allocs / static_cast<double>(state.iterations());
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

void BM_CallerFrameSileroVad(benchmark::State& state) {
    auto lib = SherpaLibrary::shared();
    const auto model = bundled_model();
    if (!lib || !model) {
        state.SkipWithError(lib ? "silero_vad_v5.onnx is missing" : lib.error().c_str());
        return;
    }
    Call call("vortell-bench-silero.wav");
    auto silero = Silero::load(**lib, *model, call.vad.silero_threshold);
    if (!silero) {
        state.SkipWithError(silero.error().c_str());
        return;
    }
    call.vad.with_model(std::make_unique<Silero>(std::move(*silero)));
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
