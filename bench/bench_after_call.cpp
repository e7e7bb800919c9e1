// After-call history and caller memory over a large journal: 100,000 calls of 20 agents over a
// year, each with its run (a fifth of them with a second, manual run) and 0 to 3 tool steps; a
// history page as the screen asks for it (first page, a later page, a filter, a search, masked),
// and the caller-memory gathering of a call from a frequent caller (4,000 callers).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "after_call/caller_memory.h"
#include "after_call/history.h"
#include "after_call/masker.h"
#include "core/util.h"
#include "db/db.h"
#include "smoke.h"

namespace {

using namespace vortell;
namespace ac = vortell::after_call;

// Fills a throwaway SQLite database once and times reads against it. The first benchmark that
// calls journal() builds the data before its timed loop, and later ones share the same Journal
// until the process exits. The history benchmarks build a filter with query() and hand it to
// run_page, which repeats one read and reports the match count as a counter. The timed reads leave
// the rows as they are, so these benchmarks can run in any order or alone. BM_MaskText works on a
// string in memory and does not touch the database.
const int kCalls = bench::sized(100'000, 500);
constexpr int kAgents = 20;
constexpr int kCallers = 4'000;
constexpr std::int64_t kDayMs = 86'400'000;

struct Journal {
    std::filesystem::path dir;
    db::DbPtr db;
    std::int64_t now = 0;

    // Loads all rows in one transaction, since SQLite would otherwise commit after each of several
    // hundred thousand inserts. ANALYZE runs after the commit, so the query planner's statistics
    // describe the full tables.
    Journal() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vortell-bench-XXXXXX").string();
        // mkdtemp replaces the X's inside the buffer it is given, which is why tmpl is a mutable
        // string.
        dir = ::mkdtemp(tmpl.data());
        db = db::Db::open(dir / "vortell.sqlite").value();
        // One time base for the whole process: call dates count back from it, and
        // BM_CallerMemoryGather passes it as the present.
        now = util::now_ms();
        auto r = db->tx([&](db::Conn& c) -> Result<void> {
            for (int a = 0; a < kAgents; ++a) {
                VT_CHECK(c.execute("INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) VALUES (?1, ?2, "
                                   "'{}', '{}', '{}', 0, 0)",
                                   fmt::format("agent-{}", a), fmt::format("Agent {}", a)));
            }
            // The fixed seed repeats the same draws in each run, though ids and dates still
            // differ. Adding or removing a draw shifts all the data generated after it.
            std::mt19937_64 rng(7);
            // Stored as "Ștefan" but searched as "ȘTEFAN" by BM_HistorySearch, so a hit depends on
            // case folding beyond ASCII.
            static const char* kWords[] = {"programare", "Ștefan", "factură", "livrare", "CRM",
                                           "mulțumesc", "București", "comandă", "reclamație", "preț"};
            static const char* kRunStatus[] = {"done", "done", "done", "error", "skipped", "interrupted"};
            static const char* kStepStatus[] = {"succeeded", "succeeded", "failed", "refused", "unknown"};
            static const char* kCallStatus[] = {"resolved", "hangup", "transferred", "error"};
            auto call = VT_TRY(c.prepare(
                "INSERT INTO calls (id, agent_id, agent_name, source, direction, from_number, to_number, status, "
                "started_at, ended_at, duration_ms, summary) VALUES (?1, ?2, ?3, 'sip', 'inbound', ?4, '+40213001122', "
                "?5, ?6, ?7, ?8, ?9)"));
            auto run = VT_TRY(c.prepare(
                "INSERT INTO after_call_runs (call_id, run, agent_id, status, answer, error, model, tools, warnings, "
                "created_at, updated_at, manual) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'gpt-5', '[]', '[]', ?7, ?7, ?8)"));
            auto step = VT_TRY(c.prepare(
                "INSERT INTO after_call_steps (call_id, run, idx, server_id, server_name, tool, args, status, result, "
                "started_at) VALUES (?1, ?2, ?3, 's1', 'CRM', ?4, '{}', ?5, 'ok', ?6)"));
            // Runs a bound insert to its end, then resets it, because SQLite refuses new bindings
            // on a statement that has been stepped and not reset. A reset keeps the old values, so
            // each row must bind every parameter again.
            auto done = [](db::Stmt& st) -> Result<void> {
                while (VT_TRY(st.step())) {
                }
                return st.reset();
            };
            for (int i = 0; i < kCalls; ++i) {
                const std::string id = util::short_id();
                const std::string agent = fmt::format("agent-{}", rng() % kAgents);
                // The remainder is below 31,536,000,000 ms (365 days) and is made signed before
                // the subtraction.
                const std::int64_t started = now - static_cast<std::int64_t>(rng() % (365 * kDayMs));
                const auto w = [&] { return kWords[rng() % 10]; };
                VT_CHECK(call.bind_all(id, agent, agent, fmt::format("+40 722 {:06}", rng() % kCallers),
                                       kCallStatus[rng() % 4], started, started + 60'000, std::int64_t{60'000},
                                       fmt::format("Apelantul a sunat pentru {} și {}.", w(), w())));
                VT_CHECK(done(call));
                // One call in five gets a second run: at full size about 120,000 runs, or some
                // 6,000 for each agent.
                const std::uint32_t runs = rng() % 5 == 0 ? 2 : 1;
                for (std::uint32_t n = 1; n <= runs; ++n) {
                    const char* status = kRunStatus[rng() % 6];
                    const bool answered = std::string_view(status) == "done";
                    VT_CHECK(run.bind_all(id, n, agent, status));
                    // Parameters 5 and 6 exclude each other: a "done" run has an answer and a null
                    // error, the other statuses the reverse.
                    VT_CHECK(run.bind(5, answered ? std::optional<std::string>(fmt::format("Am trimis {} la {}.", w(), w()))
                                                  : std::nullopt));
                    VT_CHECK(run.bind(6, answered ? std::nullopt : std::optional<std::string>(fmt::format("{} a eșuat", w()))));
                    // Ten seconds after the call's end at +60,000. Adding n puts run 2 one
                    // millisecond after run 1, so their times never tie.
                    VT_CHECK(run.bind(7, started + 70'000 + n));
                    VT_CHECK(run.bind(8, n > 1));
                    VT_CHECK(done(run));
                    const std::uint32_t steps = static_cast<std::uint32_t>(rng() % 4);
                    for (std::uint32_t s = 0; s < steps; ++s) {
                        VT_CHECK(step.bind_all(id, n, s, fmt::format("tool_{}", rng() % 6), kStepStatus[rng() % 5],
                                               started + 71'000));
                        VT_CHECK(done(step));
                    }
                }
            }
            return {};
        });
        if (!r) {
            fmt::print(stderr, "fixture: {}\n", r.error().message);
            std::abort();
        }
        (void)db->with([](db::Conn& c) -> Result<void> { return c.exec("ANALYZE"); });
    }
    // The database handle is released before its files are deleted. The error_code overload keeps
    // a failed removal from throwing out of the destructor.
    ~Journal() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Journal& journal() {
    static Journal j;
    return j;
}

void run_page(benchmark::State& state, ac::AfterCallHistoryQuery query, bool mask, bool second_page = false) {
    auto& j = journal();
    // Fetches the cursor untimed. If the first page has no successor, as with a small journal
    // where the agent has fewer than 50 runs, after stays empty and the first page is measured
    // again.
    if (second_page) {
        auto first = j.db->with([&](db::Conn& c) { return ac::history::list(c, query); });
        if (first && first->next) query.after = first->next;
    }
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto page = j.db->with([&](db::Conn& c) { return ac::history::history_page(c, query, mask); });
        if (!page) state.SkipWithError(page.error().message.c_str());
        // A failed read counts as 0 matches; otherwise the counter shows the last iteration's
        // total.
        total = page ? page->total : 0;
        benchmark::DoNotOptimize(page);
    }
    state.counters["matches"] = static_cast<double>(total);
}

ac::AfterCallHistoryQuery query(ac::HistoryFilter filter, std::string search = "") {
    return ac::AfterCallHistoryQuery{"agent-3", filter, std::move(search), std::nullopt, 50};
}

// The history screen opened: one agent's newest 50 runs with their outcome lines.
void BM_HistoryFirstPage(benchmark::State& state) { run_page(state, query(ac::HistoryFilter::all), false); }
BENCHMARK(BM_HistoryFirstPage)->Unit(benchmark::kMillisecond);

// Same query as BM_HistoryFirstPage, so the gap between the two is the price of masking.
void BM_HistoryFirstPageMasked(benchmark::State& state) { run_page(state, query(ac::HistoryFilter::all), true); }
BENCHMARK(BM_HistoryFirstPageMasked)->Unit(benchmark::kMillisecond);

void BM_HistorySecondPage(benchmark::State& state) { run_page(state, query(ac::HistoryFilter::all), false, true); }
BENCHMARK(BM_HistorySecondPage)->Unit(benchmark::kMillisecond);

// The "failed" filter: its condition looks at every step of every run of the agent.
void BM_HistoryFailed(benchmark::State& state) { run_page(state, query(ac::HistoryFilter::failed), false); }
BENCHMARK(BM_HistoryFailed)->Unit(benchmark::kMillisecond);

// A word typed in the search: every run of the agent is folded and searched.
void BM_HistorySearch(benchmark::State& state) { run_page(state, query(ac::HistoryFilter::all, "ȘTEFAN"), false); }
BENCHMARK(BM_HistorySearch)->Unit(benchmark::kMillisecond);

// What a call from a frequent caller gathers when it starts (memory on, 30 days, every agent).
void BM_CallerMemoryGather(benchmark::State& state) {
    auto& j = journal();
    models::CallerMemory settings;
    settings.window_hours = 720;
    settings.scope = models::MemoryScope::all;
    // Draw 123 is stored as "+40 722 000123", the same digits spaced differently. At full size a
    // number averages 25 calls a year, so about two fall within the 720 hours.
    const ac::caller_memory::Caller caller{"agent-3", "+40 722 000 123", models::CallSource::sip, "new-call"};
    std::size_t kept = 0;
    for (auto _ : state) {
        auto got = ac::caller_memory::remember(*j.db, settings, caller, j.now, 0);
        if (!got) state.SkipWithError(got.error().message.c_str());
        // Two layers to unwrap: a failed result and a successful but empty one both count as 0.
        kept = got && *got ? (*got)->ids.size() : 0;
        benchmark::DoNotOptimize(got);
    }
    state.counters["calls"] = static_cast<double>(kept);
}
BENCHMARK(BM_CallerMemoryGather)->Unit(benchmark::kMillisecond);

// Masking a long recorded text with the numbers of one call.
void BM_MaskText(benchmark::State& state) {
    // The text below writes the first number in national form, 0722000111, not as given here.
    const auto masker = ac::Masker::of({std::string("+40 722 000 111"), std::string("+40213001122"), std::nullopt});
    std::string text;
    // 62 bytes a sentence ("â" takes two), so 12,400 bytes in all.
    for (int i = 0; i < 200; ++i) text += "Clientul de la 0722000111 a cerut o programare pentru mâine. ";
    for (auto _ : state) benchmark::DoNotOptimize(masker.text(text));
    // Counts input bytes, so throughput does not depend on the masked text's length.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MaskText)->Unit(benchmark::kMicrosecond);

}  // namespace
