// The JSON forms of records: what every command, event and JSON column pays.
#include <benchmark/benchmark.h>

#include "core/json.h"

namespace {
using namespace vortell;

// Times writing and reading a list of 50 turns as JSON text, with the field list in json_record
// tying struct members to keys for both directions.
struct Turn {
    std::string role;
    std::string text;
    std::int64_t at_ms = 0;
    std::optional<float> confidence;
};
// The pointer only carries the type; it is unnamed and never read.
constexpr auto json_record(const Turn*) {
    return json::record<Turn>("Turn", json::req("role", &Turn::role), json::req("text", &Turn::text),
                              json::def("at_ms", &Turn::at_ms), json::opt("confidence", &Turn::confidence));
}

std::vector<Turn> sample_turns() {
    std::vector<Turn> turns;
    for (int i = 0; i < 50; ++i) {
        // Odd turns are the agent's, so turn 0 is the caller's.
        turns.push_back({i % 2 ? "agent" : "caller", "Bună ziua, aș dori o programare pentru mâine.",
                         1700000000000 + i * 1000, 0.93f});
    }
    return turns;
}

void BM_WriteTurns(benchmark::State& state) {
    const auto turns = sample_turns();
    for (auto _ : state) benchmark::DoNotOptimize(json::to_text(turns));
}
BENCHMARK(BM_WriteTurns);

void BM_ReadTurns(benchmark::State& state) {
    // Written once before the loop, so only the parsing is timed.
    const auto text = json::to_text(sample_turns());
    for (auto _ : state) benchmark::DoNotOptimize(json::from_text<std::vector<Turn>>(text));
}
BENCHMARK(BM_ReadTurns);
}  // namespace
