// Reading the system's stored texts (core/phrase.h): what every call page, list and export pays
// per text, for a form this version wrote, a damaged one, and one of 20 MB that a backup could
// bring (read on every view from its first bytes only; made whole and bounded once, on import).
#include <benchmark/benchmark.h>

#include "core/json.h"
#include "core/phrase.h"
#include "smoke.h"

namespace {
using namespace vortell;

constexpr i18n::Text kStatus{"Pagina a răspuns cu eroarea {}.", "The page responded with error {}.",
                             "La pagina ha risposto con l'errore {}.", "La página respondió con el error {}."};

std::string huge_form() {
    const std::size_t n = bench::sized<std::size_t>(10'000'000, 100'000);
    return "\x1ev1" + json::Value({{"ro", std::string(n, 'r')}, {"en", std::string(n, 'e')}}).dump();
}

void BM_ShowAForm(benchmark::State& state) {
    const std::string kept = i18n::Phrase(kStatus, 503).stored();
    for (auto _ : state) benchmark::DoNotOptimize(i18n::shown_in(kept, i18n::UiLanguage::en));
}
BENCHMARK(BM_ShowAForm);

void BM_ShowADamagedForm(benchmark::State& state) {
    const std::string kept = i18n::Phrase(kStatus, 503).stored();
    const std::string cut = kept.substr(0, kept.size() / 2);
    for (auto _ : state) benchmark::DoNotOptimize(i18n::shown_in(cut, i18n::UiLanguage::en));
}
BENCHMARK(BM_ShowADamagedForm);

// A 20 MB form as a previous version's import could have left it in a database.
void BM_ShowAFormOf20MB(benchmark::State& state) {
    const std::string kept = huge_form();
    for (auto _ : state) benchmark::DoNotOptimize(i18n::shown_in(kept, i18n::UiLanguage::ro));
}
BENCHMARK(BM_ShowAFormOf20MB)->Unit(benchmark::kMillisecond);

// The same made what this version keeps, as an import or migration 25 does, once.
void BM_BoundAFormOf20MB(benchmark::State& state) {
    const std::string kept = huge_form();
    for (auto _ : state) benchmark::DoNotOptimize(i18n::bounded_stored(kept));
}
BENCHMARK(BM_BoundAFormOf20MB)->Unit(benchmark::kMillisecond);
}  // namespace
