// The call store over a large history: one page of the filtered and searched call list, the
// dashboard figures and one agent's statistics, over 100,000 generated calls (three turns
// each, 20 agents, 4,000 callers, a year of history). And one page of 25 calls whose texts are
// huge: the time of the page and the size of its answer as the command bridge writes it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "core/json.h"
#include "core/phrase.h"
#include "core/timezone.h"
#include "core/util.h"
#include "db/calls.h"
#include "db/db.h"
#include "db/stats_agent.h"
#include "db/text_bounds.h"
#include "smoke.h"

namespace {

using namespace vortell;

const int kCalls = bench::sized(100'000, 500);
constexpr int kAgents = 20;
constexpr int kCallers = 4'000;
constexpr std::int64_t kDayMs = 86'400'000;

struct Fixture {
    std::filesystem::path dir;
    db::DbPtr db;
    std::int64_t now = 0;

    Fixture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vortell-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        db = db::Db::open(dir / "vortell.sqlite").value();
        now = util::now_ms();
        auto r = db->tx([&](db::Conn& c) -> Result<void> {
            for (int a = 0; a < kAgents; ++a) {
                VT_CHECK(c.execute("INSERT INTO agents (id, name, stt, llm, tts, created_at, "
                                   "updated_at) VALUES (?1, ?2, '{}', '{}', '{}', 0, 0)",
                                   fmt::format("agent-{}", a), fmt::format("Agent {}", a)));
            }
            std::mt19937_64 rng(42);
            static const char* kWords[] = {"programare", "Ștefan", "factură", "livrare", "întrebare",
                                           "mulțumesc", "București", "comandă", "reclamație", "preț"};
            static const char* kStatus[] = {"resolved", "hangup", "transferred", "error"};
            static const char* kOutcome[] = {"achieved", "partial", "not_achieved", "no_conversation"};
            auto call = VT_TRY(c.prepare(
                "INSERT INTO calls (id, agent_id, agent_name, source, direction, from_number, "
                "to_number, status, started_at, ended_at, duration_ms, cost_usd, summary, outcome) "
                "VALUES (?1, ?2, ?3, ?4, 'inbound', ?5, '+40213001122', ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
            auto turn = VT_TRY(c.prepare(
                "INSERT INTO call_turns (call_id, idx, role, text, at_ms, meta) VALUES (?1, ?2, ?3, "
                "?4, ?5, '{}')"));
            for (int i = 0; i < kCalls; ++i) {
                const std::string id = util::short_id();
                const int agent = static_cast<int>(rng() % kAgents);
                const std::int64_t started = now - static_cast<std::int64_t>(rng() % (365 * kDayMs));
                const std::int64_t duration = 10'000 + static_cast<std::int64_t>(rng() % 300'000);
                const bool live = i % 5000 == 0;
                const bool test = rng() % 20 == 0;
                const auto w = [&] { return kWords[rng() % 10]; };
                VT_CHECK(call.bind_all(
                    id, fmt::format("agent-{}", agent), fmt::format("Agent {}", agent),
                    test ? "test_voice" : (rng() % 2 ? "sip" : "twilio"),
                    fmt::format("+40 722 {:06}", rng() % kCallers), live ? "live" : kStatus[rng() % 4],
                    started));
                VT_CHECK(call.bind(8, live ? std::optional<std::int64_t>{} : started + duration));
                VT_CHECK(call.bind(9, live ? std::optional<std::int64_t>{} : duration));
                VT_CHECK(call.bind(10, static_cast<double>(rng() % 1000) / 1000.0));
                VT_CHECK(call.bind(11, fmt::format("Apelantul a sunat pentru {} și {}.", w(), w())));
                VT_CHECK(call.bind(12, rng() % 3 == 0 ? std::optional<std::string>(kOutcome[rng() % 4])
                                                      : std::nullopt));
                while (VT_TRY(call.step())) {
                }
                VT_CHECK(call.reset());
                for (int t = 0; t < 3; ++t) {
                    VT_CHECK(turn.bind_all(id, t, t % 2 ? "agent" : "caller",
                                           fmt::format("Bună ziua, {} {} {}", w(), w(), w()),
                                           static_cast<std::int64_t>(t * 4000)));
                    while (VT_TRY(turn.step())) {
                    }
                    VT_CHECK(turn.reset());
                }
            }
            return {};
        });
        if (!r) {
            fmt::print(stderr, "fixture: {}\n", r.error().message);
            std::abort();
        }
        (void)db->with([](db::Conn& c) -> Result<void> { return c.exec("ANALYZE"); });
        // VORTELL_BENCH_CACHE_MB measures the same queries with a larger page cache than the
        // connection's default (about 2 MB), to see how much is page reads.
        if (const char* mb = std::getenv("VORTELL_BENCH_CACHE_MB")) {
            const std::string sql = fmt::format("PRAGMA cache_size = -{}", std::atoi(mb) * 1024);
            (void)db->with([&](db::Conn& c) -> Result<void> { return c.exec(sql); });
        }
    }
    ~Fixture() {
        db.reset();
        // VORTELL_BENCH_KEEP keeps the generated database for EXPLAIN QUERY PLAN sessions.
        if (std::getenv("VORTELL_BENCH_KEEP") != nullptr) {
            fmt::print(stderr, "database kept in {}\n", dir.string());
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run_list(benchmark::State& state, models::CallFilter filter) {
    auto& f = fixture();
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto page = f.db->with([&](db::Conn& c) { return db::calls::list(c, filter); });
        if (!page) state.SkipWithError(page.error().message.c_str());
        total = page ? page->total : 0;
        benchmark::DoNotOptimize(page);
    }
    state.counters["matches"] = static_cast<double>(total);
}

// The history screen as an owner uses it: one agent, the last 30 days, a word typed.
void BM_CallListAgentMonthSearch(benchmark::State& state) {
    models::CallFilter f;
    f.agent_id = "agent-3";
    f.from_ms = fixture().now - 30 * kDayMs;
    f.query = "stefan";
    run_list(state, f);
}
BENCHMARK(BM_CallListAgentMonthSearch)->Unit(benchmark::kMillisecond);

// Filters without a search: finished real calls of one agent, resolved.
void BM_CallListFilterOnly(benchmark::State& state) {
    models::CallFilter f;
    f.agent_id = "agent-3";
    f.tests = models::TestsFilter::exclude;
    f.finished = true;
    f.status = models::CallStatus::resolved;
    run_list(state, f);
}
BENCHMARK(BM_CallListFilterOnly)->Unit(benchmark::kMillisecond);

// A search over the whole history (every call and turn is folded): the worst case.
void BM_CallListSearchAll(benchmark::State& state) {
    models::CallFilter f;
    f.query = "stefan";
    run_list(state, f);
}
BENCHMARK(BM_CallListSearchAll)->Unit(benchmark::kMillisecond);

// A number search over the whole history (digits only).
void BM_CallListNumberSearchAll(benchmark::State& state) {
    models::CallFilter f;
    f.query = "722 000 123";
    run_list(state, f);
}
BENCHMARK(BM_CallListNumberSearchAll)->Unit(benchmark::kMillisecond);

void BM_DashboardStats(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto s = f.db->with([&](db::Conn& c) {
            return db::calls::dashboard_stats(c, f.now - 10 * 3'600'000, f.now - 20 * kDayMs);
        });
        if (!s) state.SkipWithError(s.error().message.c_str());
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_DashboardStats)->Unit(benchmark::kMillisecond);

void BM_AgentStats(benchmark::State& state) {
    auto& f = fixture();
    const auto zone = timezone::resolve("Europe/Bucharest", std::nullopt);
    const auto period = static_cast<models::StatsPeriod>(state.range(0));
    for (auto _ : state) {
        auto s = f.db->with([&](db::Conn& c) {
            return db::agent_stats::agent_stats(c, "agent-3", period, zone, f.now);
        });
        if (!s) state.SkipWithError(s.error().message.c_str());
        benchmark::DoNotOptimize(s);
    }
}
// days7, days30, months12, all
BENCHMARK(BM_AgentStats)->Arg(0)->Arg(1)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond);

// ---- a page of calls with huge texts -------------------------------------------------------------

// 25 calls (one page) whose summary is `summary_bytes` long and every other free text
// `other_bytes`: the verdict's reason, the error, the end and delivery details, one extracted
// value (of 50 fields) and the fallbacks' causes (10 switches).
struct HugeRows {
    std::filesystem::path dir;
    db::DbPtr db;

    HugeRows(std::size_t summary_bytes, std::size_t other_bytes) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vortell-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        db = db::Db::open(dir / "vortell.sqlite").value();
        // Two-byte letters: a text of n bytes is n / 2 characters.
        auto letters = [](std::size_t bytes) {
            std::string t;
            t.reserve(bytes + 1);
            while (t.size() + 2 <= bytes) t += "ș";
            return t;
        };
        const std::string summary = letters(summary_bytes);
        const std::string text = letters(other_bytes);
        json::Value fields = json::Value::array();
        for (int i = 0; i < 50; ++i) fields.push_back({{"key", fmt::format("k{}", i)}, {"label", "Etichetă"}, {"value", i == 0 ? text : "v"}});
        json::Value switches = json::Value::array();
        for (int i = 0; i < 10; ++i) {
            switches.push_back({{"stage", "llm"}, {"to", {{"kind", "cloud"}, {"provider", "groq"}, {"model", "m"}}}, {"cause", text}, {"at_ms", i}});
        }
        const std::string extracted = fields.dump();
        const std::string latency = json::Value{{"stt_ms", 1}, {"llm_ms", 2}, {"tts_ms", 3}, {"switches", switches}}.dump();
        const std::string end_reason = json::Value{{"kind", "error"}, {"detail", text}}.dump();
        const std::string webhook = json::Value{{"at", 1}, {"ok", false}, {"error", text}}.dump();
        const std::int64_t now = util::now_ms();
        auto r = db->tx([&](db::Conn& c) -> Result<void> {
            for (int i = 0; i < 25; ++i) {
                VT_CHECK(c.execute(
                    "INSERT INTO calls (id, agent_name, source, status, started_at, ended_at, duration_ms, summary, "
                    "extracted, error, latency, webhook_status, end_reason, outcome, outcome_reason) VALUES (?1, 'Ana', "
                    "'sip', 'error', ?2, ?2, 0, ?8, ?4, ?3, ?5, ?6, ?7, 'partial', ?3)",
                    fmt::format("HUGE{:04}", i), now - i, text, extracted, latency, webhook, end_reason, summary));
            }
            return {};
        });
        if (!r) {
            fmt::print(stderr, "fixture: {}\n", r.error().message);
            std::abort();
        }
    }
    ~HugeRows() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void run_huge_page(benchmark::State& state, std::size_t summary_bytes, std::size_t other_bytes) {
    HugeRows rows(summary_bytes, other_bytes);
    std::size_t answer = 0;
    for (auto _ : state) {
        auto page = rows.db->with([&](db::Conn& c) { return db::calls::list(c, models::CallFilter{}); });
        if (!page) state.SkipWithError(page.error().message.c_str());
        // What the command bridge sends: the compact JSON of the page.
        const std::string text = page ? json::to_ordered(*page).dump(-1, ' ', false, json::Ordered::error_handler_t::replace) : "";
        answer = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["answer_bytes"] = static_cast<double>(answer);
    state.counters["summary_bytes"] = static_cast<double>(summary_bytes);
}

// What an older version's import of a hostile backup left: a summary of 30 MB in each of 25 calls
// and every other text of 64 KB (the database holds them until migration 26 bounds them).
void BM_CallListPageHugeTexts30MB(benchmark::State& state) {
    run_huge_page(state, bench::sized<std::size_t>(30'000'000, 100'000), bench::sized<std::size_t>(64 * 1024, 2048));
}
BENCHMARK(BM_CallListPageHugeTexts30MB)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(5));

// The most the application keeps: each summary at its bound, every other text at the longest
// stored sentence.
void BM_CallListPageBoundedTexts(benchmark::State& state) {
    run_huge_page(state, bench::sized<std::size_t>(2 * db::text_bounds::kSummaryChars, 2048),
                  bench::sized<std::size_t>(2 * i18n::kMaxStoredChars, 2048));
}
BENCHMARK(BM_CallListPageBoundedTexts)->Unit(benchmark::kMillisecond);

}  // namespace
