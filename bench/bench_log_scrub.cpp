// How long a log line waits while the logs of deleted calls are scrubbed: the log folder holds
// its full five rotated files and the current one (5 MiB each, 25 MiB of rotated text in all, one
// line in a hundred naming a deleted call), another thread logs a line every 200 µs as a runtime
// thread would during calls (the console output sent to /dev/null), and the scrub runs. The figures: the longest and the 99th-percentile
// time one log line took during the scrub, the longest time the scrub held the log outputs (what a
// line can wait for it), the scrub's own time, the lines it dropped; and the same logging without
// a scrub, for what the machine itself adds (a busy machine's scheduling does).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "retention/cleanup.h"
#include "smoke.h"

namespace {

using namespace vortell;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::size_t kFileBytes = bench::sized<std::size_t>(5 * 1024 * 1024, 64 * 1024);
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

// One run: the folder filled, a thread logging every 200 µs, and `during` run meanwhile (the
// scrub, or a plain wait of the same length for the machine's own noise). The waits of the lines
// logged while `during` ran, sorted [µs].
template <class During>
std::vector<double> logging_while(const fs::path& dir, During during) {
    for (int f = 1; f <= kFiles; ++f) fill(dir / fmt::format("vortell.{}.log", f), kFileBytes, f * 7);
    fill(dir / "vortell.log", kFileBytes / 5, 0);
    log::InitOptions options;
    options.log_dir = dir;
    options.max_file_bytes = kFileBytes;
    options.max_files = kFiles;
    (void)log::init(options);
    auto& L = log::get("bench.logging");
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::vector<double> waits_us;
    waits_us.reserve(100'000);
    // The console output goes nowhere meanwhile: the file is what the scrub holds.
    std::fflush(stdout);
    const int console = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, 1);
    std::thread logger([&] {
        int i = 0;
        while (!stop.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            L.info("apel kept0002: linia {} în timpul curățării", ++i);
            const auto took = std::chrono::steady_clock::now() - t0;
            if (measuring.load()) waits_us.push_back(std::chrono::duration<double, std::micro>(took).count());
            std::this_thread::sleep_for(200us);
        }
    });
    std::this_thread::sleep_for(50ms);
    measuring = true;
    during();
    measuring = false;
    stop = true;
    logger.join();
    log::flush();
    std::fflush(stdout);
    ::dup2(console, 1);
    ::close(console);
    ::close(null_fd);
    log::test_reset();
    std::sort(waits_us.begin(), waits_us.end());
    return waits_us;
}

struct Worst {
    double max_ms = 0, p99_ms = 0, during_ms = 0;
    void add(const std::vector<double>& waits_us, std::chrono::steady_clock::duration took) {
        if (!waits_us.empty()) {
            max_ms = std::max(max_ms, waits_us.back() / 1000.0);
            p99_ms = std::max(p99_ms, waits_us[waits_us.size() * 99 / 100] / 1000.0);
        }
        during_ms = std::max(during_ms, std::chrono::duration<double, std::milli>(took).count());
    }
};

fs::path fresh_dir() {
    std::string tmpl = (fs::temp_directory_path() / "vortell-bench-logs-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

// The figures are the worst of every run (one run's would hide the others).
void BM_LogStallDuringScrub25MiB(benchmark::State& state) {
    Worst worst;
    std::uint64_t dropped = 0;
    std::size_t lines = 0;
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.push_back(fmt::format("dead{:04d}", i));
    for (auto _ : state) {
        const fs::path dir = fresh_dir();
        std::chrono::steady_clock::duration took{};
        const auto waits = logging_while(dir, [&] {
            const auto t0 = std::chrono::steady_clock::now();
            dropped = retention::scrub_logs(dir, ids);
            took = std::chrono::steady_clock::now() - t0;
        });
        worst.add(waits, took);
        lines = waits.size();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    state.counters["line_wait_max_ms"] = worst.max_ms;
    state.counters["line_wait_p99_ms"] = worst.p99_ms;
    state.counters["outputs_held_max_ms"] = std::chrono::duration<double, std::milli>(log::test_longest_hold()).count();
    state.counters["scrub_ms"] = worst.during_ms;
    state.counters["lines_during_scrub"] = static_cast<double>(lines);
    state.counters["lines_dropped"] = static_cast<double>(dropped);
}

// The same logging with no scrub, for as long as a scrub takes: what the machine itself adds.
void BM_LogLineWithoutScrub(benchmark::State& state) {
    Worst worst;
    for (auto _ : state) {
        const fs::path dir = fresh_dir();
        const auto wait = bench::paced(250ms);
        const auto waits = logging_while(dir, [wait] { std::this_thread::sleep_for(wait); });
        worst.add(waits, wait);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    state.counters["line_wait_max_ms"] = worst.max_ms;
    state.counters["line_wait_p99_ms"] = worst.p99_ms;
}

BENCHMARK(BM_LogStallDuringScrub25MiB)->Iterations(bench::iterations(5))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogLineWithoutScrub)->Iterations(bench::iterations(5))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
