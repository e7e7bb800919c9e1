// The Silero speech model over many calls: every call's 32 ms window judged on its own (one run
// of the model per call per window, as each call did before) against the same windows judged in
// one batched run per tick (`SileroBatch`, what calls use now), at 1, 50 and 300 calls.
//
// Counters: µs of the benchmark thread's CPU per window, windows per second of one core, runs of
// the model per iteration, and heap allocations per window and per run. The allocations are
// counted at malloc, so onnxruntime's own are in them (its operator new and its arena's blocks):
// the library allocates a few small blocks per run, whatever the batch, which batching turns
// from per call into per tick; the streams and the batch's own code allocate nothing once they
// have seen a batch of each size.
//
// The windows are a synthetic voice (a tone with syllable dips and noise): the model's cost does
// not depend on what it hears, and the benchmark needs no speech synthesiser.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/audio/resources.h"
#include "engine/audio/silero.h"
#include "engine/audio/silero_batch.h"
#include "smoke.h"

// Every allocation of the process, onnxruntime's included (the library is loaded at run time and
// reaches malloc through the C library, which these stand in front of). Under AddressSanitizer
// (the test build's smoke run), which owns malloc itself, they are left out and count nothing.
namespace {
std::atomic<std::uint64_t> mallocs{0};
}
#ifndef __SANITIZE_ADDRESS__
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
    mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    void* p = memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace {

using namespace vortell::engine::audio;
constexpr std::size_t W = SileroModel::kWindow;

std::shared_ptr<const SileroModel> model() {
    static const auto m = [] {
        const auto path = bundled_model();
        if (!path) return std::shared_ptr<const SileroModel>();
        auto loaded = shared_silero_model(*path);
        return loaded ? *loaded : std::shared_ptr<const SileroModel>();
    }();
    return m;
}

// A second of synthetic voice per call, each call's its own.
std::vector<std::vector<std::int16_t>> voices(std::size_t calls) {
    std::vector<std::vector<std::int16_t>> out(calls);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 300);
    for (std::size_t c = 0; c < calls; ++c) {
        auto& v = out[c];
        v.resize(16000);
        const double f = 120.0 + 3.0 * static_cast<double>(c % 40);
        for (std::size_t i = 0; i < v.size(); ++i) {
            const double dip = (i / 1600) % 4 == 3 ? 0.1 : 1.0;
            v[i] = static_cast<std::int16_t>(std::clamp(
                dip * 6000.0 * std::sin(2 * M_PI * f * static_cast<double>(i) / 16000.0) + noise(rng), -32768.0, 32767.0));
        }
    }
    return out;
}

void report(benchmark::State& state, std::size_t calls, std::uint64_t runs, std::uint64_t allocs) {
    const double windows = static_cast<double>(state.iterations()) * static_cast<double>(calls);
    state.counters["us_per_window"] =
        benchmark::Counter(windows / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["windows_per_s"] = benchmark::Counter(windows, benchmark::Counter::kIsRate);
    state.counters["runs_per_tick"] = static_cast<double>(runs) / static_cast<double>(state.iterations());
    state.counters["allocs_per_window"] = static_cast<double>(allocs) / windows;
    state.counters["allocs_per_run"] = static_cast<double>(allocs) / static_cast<double>(std::max<std::uint64_t>(runs, 1));
}

// Each call judges its window alone: one run of the model per call per window.
void BM_SileroPerCall(benchmark::State& state) {
    const auto m = model();
    if (!m) return state.SkipWithError("silero_vad_v5.onnx or sherpa-onnx is missing (scripts/bootstrap)");
    const auto calls = static_cast<std::size_t>(state.range(0));
    const auto audio = voices(calls);
    std::vector<Silero> detectors;
    for (std::size_t c = 0; c < calls; ++c) detectors.push_back(std::move(*Silero::over(m, 0.55f)));
    std::size_t at = 0;
    for (int i = 0; i < 5; ++i) {  // the library's first runs settle its arena
        for (std::size_t c = 0; c < calls; ++c) detectors[c].push(std::span(audio[c]).subspan(at, W));
        at = (at + W) % (audio[0].size() - W);
    }
    const std::uint64_t before = mallocs.load();
    for (auto _ : state) {
        for (std::size_t c = 0; c < calls; ++c) detectors[c].push(std::span(audio[c]).subspan(at, W));
        at = (at + W) % (audio[0].size() - W);
    }
    report(state, calls, state.iterations() * calls, mallocs.load() - before);
}
BENCHMARK(BM_SileroPerCall)->Arg(1)->Arg(50)->Arg(300)->Unit(benchmark::kMicrosecond);

// The same windows through the calls' streams and one batched run per tick.
void BM_SileroBatched(benchmark::State& state) {
    const auto m = model();
    if (!m) return state.SkipWithError("silero_vad_v5.onnx or sherpa-onnx is missing (scripts/bootstrap)");
    const auto calls = static_cast<std::size_t>(state.range(0));
    const auto audio = voices(calls);
    auto batch = std::make_shared<SileroBatch>(m);
    std::vector<std::shared_ptr<SampleRing>> feeds;
    std::vector<std::unique_ptr<SileroStream>> streams;
    for (std::size_t c = 0; c < calls; ++c) {
        feeds.push_back(std::make_shared<SampleRing>(4 * W));
        streams.push_back(batch->stream(feeds.back(), 0.55f));
    }
    std::size_t at = 0;
    auto tick = [&] {
        // A window of each call's audio reaches its feed (and goes straight on to its session,
        // which this does not measure); the pass hears and judges them all.
        for (std::size_t c = 0; c < calls; ++c) {
            (void)feeds[c]->try_push(std::span(audio[c]).subspan(at, W));
            feeds[c]->discard();
        }
        batch->run_pass();
        at = (at + W) % (audio[0].size() - W);
    };
    for (int i = 0; i < 5; ++i) tick();
    const std::uint64_t runs_before = batch->stats().runs;
    const std::uint64_t before = mallocs.load();
    for (auto _ : state) tick();
    report(state, calls, batch->stats().runs - runs_before, mallocs.load() - before);
}
BENCHMARK(BM_SileroBatched)->Arg(1)->Arg(50)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// A caller who talks the whole call, as the load run's talking caller does: three sentences of
// about 3.3 s, each followed by a pause of 2.0, 2.5 and 2.0 s over -65 dBFS of line noise (about
// 60 % of the frames voiced), looped; each call starts at its own place in the loop.
std::vector<std::int16_t> talking_caller() {
    constexpr double kRate = 16000;
    const double speech_s[] = {3.2, 3.5, 3.3};
    const double pause_s[] = {2.0, 2.5, 2.0};
    std::vector<std::int16_t> out;
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, std::pow(10.0, -65.0 / 20.0) * 32768.0);
    for (int s = 0; s < 3; ++s) {
        const auto speech = static_cast<std::size_t>(speech_s[s] * kRate);
        for (std::size_t i = 0; i < speech; ++i) {
            const double dip = (i / 2400) % 5 == 4 ? 0.05 : 1.0;  // a syllable's dip every 0.75 s
            const double f = 140.0 + 20.0 * std::sin(static_cast<double>(i) / 4000.0);
            out.push_back(static_cast<std::int16_t>(std::clamp(
                dip * 7000.0 * std::sin(2 * M_PI * f * static_cast<double>(i) / kRate) + noise(rng), -32768.0, 32767.0)));
        }
        const auto pause = static_cast<std::size_t>(pause_s[s] * kRate);
        for (std::size_t i = 0; i < pause; ++i)
            out.push_back(static_cast<std::int16_t>(std::clamp(noise(rng), -32768.0, 32767.0)));
    }
    return out;
}

// The lane's model phase over callers who talk the whole call, as a lane runs it: each 20 ms a
// frame of every call reaches its feed, and two passes (10 ms each) hear and judge. Counters: µs
// of CPU per call and second of audio (the share of one core a call takes is that / 10,000 %),
// model runs per frame, and the share of windows the model judged.
void BM_SileroTalkingCallers(benchmark::State& state) {
    const auto m = model();
    if (!m) return state.SkipWithError("silero_vad_v5.onnx or sherpa-onnx is missing (scripts/bootstrap)");
    const auto calls = static_cast<std::size_t>(state.range(0));
    static const auto audio = talking_caller();
    constexpr std::size_t kFrame = 320;
    auto batch = std::make_shared<SileroBatch>(m);
    std::vector<std::shared_ptr<SampleRing>> feeds;
    std::vector<std::unique_ptr<SileroStream>> streams;
    std::vector<std::size_t> at(calls);
    std::mt19937 rng(5);
    for (std::size_t c = 0; c < calls; ++c) {
        feeds.push_back(std::make_shared<SampleRing>(16 * kFrame));
        streams.push_back(batch->stream(feeds.back(), 0.55f));
        at[c] = (rng() % (audio.size() / kFrame)) * kFrame;
    }
    auto frame = [&] {
        for (std::size_t c = 0; c < calls; ++c) {
            (void)feeds[c]->try_push(std::span(audio).subspan(at[c], kFrame));
            feeds[c]->discard();
            at[c] = (at[c] + kFrame) % (audio.size() / kFrame * kFrame);
        }
        batch->run_pass();
        batch->run_pass();
    };
    // Two seconds for the streams to settle and the library's arena to grow.
    for (int i = 0; i < vortell::bench::sized(100, 2); ++i) frame();
    const auto before = batch->stats();
    for (auto _ : state) frame();
    const auto after = batch->stats();
    const double call_seconds = static_cast<double>(state.iterations()) * static_cast<double>(calls) * 0.02;
    state.counters["us_per_call_s"] =
        benchmark::Counter(call_seconds / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["runs_per_frame"] =
        static_cast<double>(after.runs - before.runs) / static_cast<double>(state.iterations());
    state.counters["windows_judged"] = static_cast<double>(after.windows - before.windows) /
                                       (call_seconds * 16000.0 / static_cast<double>(SileroModel::kWindow));
}
BENCHMARK(BM_SileroTalkingCallers)
    ->Arg(100)
    ->Arg(300)
    ->MinTime(vortell::bench::min_time(5.0))
    ->Unit(benchmark::kMillisecond);

}  // namespace
