// How long a log line waits while the logs of deleted calls are scrubbed: the log folder holds
// its full five rotated files and the current one (5 MiB each, 25 MiB of rotated text in all, one
// line in a hundred naming a deleted call), another thread logs a line every 200 µs as a runtime
// thread would during calls, and the scrub runs. The figures: the longest and the 99th-percentile
// time one log line took during the scrub, the scrub's own time, the lines it dropped.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "retention/cleanup.h"

namespace {

using namespace vortell;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kFileBytes = 5 * 1024 * 1024;
constexpr int kFiles = 5;

// A log file of about `bytes`, lines as the application writes them; every hundredth names a
// deleted call.
void fill(const fs::path& file, std::size_t bytes, int seed) {
    std::ofstream out(file, std::ios::binary);
    std::size_t written = 0;
    for (int i = 0; written < bytes; ++i) {
        const std::string call = i % 100 == 0 ? fmt::format("dead{:04d}", (i / 100) % 10000) : "kept0001";
        const std::string line = fmt::format(
            "2026-12-18 10:{:02d}:{:02d}.{:03d} info [vortell.engine.session] apel {}: replica {} a agentului, "
            "{} caractere, sinteza în {} ms\n",
            (i / 60000) % 60, (i / 1000) % 60, i % 1000, call, i + seed, 40 + i % 80, 90 + i % 200);
        out << line;
        written += line.size();
    }
}

void BM_LogStallDuringScrub25MiB(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::string tmpl = (fs::temp_directory_path() / "vortell-bench-logs-XXXXXX").string();
        const fs::path dir = ::mkdtemp(tmpl.data());
        for (int f = 1; f <= kFiles; ++f) fill(dir / fmt::format("vortell.{}.log", f), kFileBytes, f * 7);
        fill(dir / "vortell.log", kFileBytes / 5, 0);
        log::InitOptions options;
        options.log_dir = dir;
        options.max_file_bytes = kFileBytes;
        options.max_files = kFiles;
        (void)log::init(options);
        std::vector<std::string> ids;
        for (int i = 0; i < 100; ++i) ids.push_back(fmt::format("dead{:04d}", i));
        auto& L = log::get("bench.logging");

        std::atomic<bool> scrubbing{false};
        std::atomic<bool> stop{false};
        std::vector<double> waits_us;
        waits_us.reserve(100'000);
        std::thread logger([&] {
            int i = 0;
            while (!stop.load()) {
                const auto t0 = std::chrono::steady_clock::now();
                L.info("apel kept0002: linia {} în timpul curățării", ++i);
                const auto took = std::chrono::steady_clock::now() - t0;
                if (scrubbing.load()) waits_us.push_back(std::chrono::duration<double, std::micro>(took).count());
                std::this_thread::sleep_for(200us);
            }
        });
        std::this_thread::sleep_for(50ms);
        state.ResumeTiming();
        scrubbing = true;
        const auto t0 = std::chrono::steady_clock::now();
        const auto dropped = retention::scrub_logs(dir, ids);
        const auto took = std::chrono::steady_clock::now() - t0;
        scrubbing = false;
        state.PauseTiming();
        stop = true;
        logger.join();
        log::test_reset();
        std::error_code ec;
        fs::remove_all(dir, ec);

        std::sort(waits_us.begin(), waits_us.end());
        const double max_us = waits_us.empty() ? 0 : waits_us.back();
        const double p99_us = waits_us.empty() ? 0 : waits_us[waits_us.size() * 99 / 100];
        state.counters["line_wait_max_ms"] = max_us / 1000.0;
        state.counters["line_wait_p99_ms"] = p99_us / 1000.0;
        state.counters["lines_during_scrub"] = static_cast<double>(waits_us.size());
        state.counters["scrub_ms"] = std::chrono::duration<double, std::milli>(took).count();
        state.counters["lines_dropped"] = static_cast<double>(dropped);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LogStallDuringScrub25MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
