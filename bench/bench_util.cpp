// Text folding and phone masks: ro_fold runs on every search, place lookup and transcript
// filter (and as an SQL function over whole tables); mask_phone on every logged or shown number.
#include <benchmark/benchmark.h>

#include "core/util.h"

namespace {
using namespace vortell;

// Mixes both encodings of the Romanian letters, comma-below (ș, ț) and the older cedilla forms
// (the Ş and ţ of "Şi dacă aveţi"), plus a line in capitals, so one pass meets each of these.
// Retyping the text with one keyboard layout would lose that mix.
constexpr std::string_view kParagraph =
    "Bună ziua! Sunteți în legătură cu Clinica Sfânta Maria din Târgu Mureș. Programările "
    "pentru săptămâna viitoare se fac între orele 8 și 16, de luni până vineri. Vă rugăm să "
    "precizați numele, prenumele și specialitatea dorită: cardiologie, neurologie, pediatrie "
    "sau ortopedie. Şi dacă aveţi întrebări despre analize, un coleg vă va răspunde în cel mai "
    "scurt timp. ÎNCĂ O DATĂ, VĂ MULȚUMIM CĂ AȚI SUNAT!";

// Holds no multi-byte character, so the gap between the two folding rates shows what the
// diacritics cost.
constexpr std::string_view kAscii =
    "Good morning! You have reached the Saint Mary Clinic. Appointments for next week are made "
    "between 8 and 16, Monday to Friday. Please state your name and the specialty you need.";

void BM_RoFoldRomanianParagraph(benchmark::State& state) {
    for (auto _ : state) {
        auto folded = util::ro_fold(kParagraph);
        benchmark::DoNotOptimize(folded);
    }
    // Bytes, not letters: size() counts UTF-8 units, so "ă" adds two. The rate stays comparable
    // between texts of different length.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kParagraph.size()));
}
BENCHMARK(BM_RoFoldRomanianParagraph);

void BM_RoFoldAsciiParagraph(benchmark::State& state) {
    for (auto _ : state) {
        auto folded = util::ro_fold(kAscii);
        benchmark::DoNotOptimize(folded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kAscii.size()));
}
BENCHMARK(BM_RoFoldAsciiParagraph);

void BM_MaskPhone(benchmark::State& state) {
    constexpr std::string_view kNumbers[] = {"+40 700 123 456", "0700-123-456", "+4915100000789",
                                             "12345"};
    // Picks the sample by its low two bits: i = 5 gives 1, "0700-123-456". This needs exactly four
    // samples; a fifth would never be read, and with three the index would run past the end. The
    // time reported is an average over the four shapes.
    std::size_t i = 0;
    for (auto _ : state) {
        auto masked = util::mask_phone(kNumbers[i++ & 3]);
        benchmark::DoNotOptimize(masked);
    }
}
BENCHMARK(BM_MaskPhone);

void BM_ShortId(benchmark::State& state) {
    for (auto _ : state) {
        auto id = util::short_id();
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_ShortId);

}  // namespace
