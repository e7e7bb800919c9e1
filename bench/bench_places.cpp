// The place lookup: building the locality index from the shipped list (once per process, on the
// first call with place lookup on) and one lookup (a misheard name, a name many villages share, a
// whole sentence), each run on the blocking pool during a call.
#include <benchmark/benchmark.h>

#include "places/hints.h"
#include "places/lookup.h"
#include "places/text.h"

namespace {
using namespace vortell;

// SkipWithError only marks the run as failed and does not leave the benchmark function, so a
// caller must return at once when this gives false, before its timing loop.
bool need_list(benchmark::State& state) {
    if (places::has_data()) return true;
    state.SkipWithError("the program carries no locality list");
    return false;
}

// Calls parse directly instead of going through places::index(), so each iteration builds a new
// index from the same text.
void BM_IndexBuild(benchmark::State& state) {
    if (!need_list(state)) return;
    const auto text = *places::shipped_text();
    for (auto _ : state) {
        auto idx = places::Index::parse(text);
        benchmark::DoNotOptimize(idx);
    }
    // Total bytes parsed over all iterations, which adds a bytes-per-second rate to the build
    // time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond);

void lookup(benchmark::State& state, const char* localitate, const char* judet) {
    if (!need_list(state)) return;
    // Taken before the timed loop, so a first-use build of the index is not charged to the
    // lookups.
    const places::Index& idx = places::index();
    // A null judet must become nullopt here, because a string_view cannot be built from a null
    // pointer.
    const auto j = judet ? std::optional<std::string_view>(judet) : std::nullopt;
    for (auto _ : state) {
        auto text = idx.lookup(localitate, j).text_for_attempt(0);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK_CAPTURE(lookup, misheard_Brasau, "Brasău", nullptr)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lookup, misheard_Rimnicu_Vilcea, "Rimnicu Vilcea", nullptr)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lookup, shared_Satu_Nou, "Satu Nou", nullptr)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lookup, shared_Floresti, "Florești", nullptr)->Unit(benchmark::kMicrosecond);
// Same name as shared_Floresti, so the two timings differ only by the county argument.
BENCHMARK_CAPTURE(lookup, with_county, "Florești", "Cluj")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(lookup, sentence,
                  "Bună ziua, sunt din comuna Florești, județul Prahova, vreau o programare",
                  nullptr)
    ->Unit(benchmark::kMicrosecond);

void BM_Distance(benchmark::State& state) {
    for (auto _ : state) {
        // Both strings have 12 letters and differ in two places, y against i at the 2nd and 9th.
        auto d = places::distance("rymnikuvylca", "rimnikuvilca", false, 4.32f);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_Distance);

void BM_Hints(benchmark::State& state) {
    if (!need_list(state)) return;
    const std::string prompt =
        "Ești recepționerul Clinicii Sfânta Maria din Cluj-Napoca. Avem filiale în Florești, Turda "
        "și "
        "Dej, județul Cluj, și programăm pacienți din tot Ardealul.";
    for (auto _ : state) {
        auto names = places::stt_place_hints(prompt, 400);
        benchmark::DoNotOptimize(names);
    }
}
BENCHMARK(BM_Hints)->Unit(benchmark::kMicrosecond);

}  // namespace
