// The local database: opening a new file (all migrations), migrating in memory, and the agent
// store's save and load paths with a realistic definition.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/agents.h"
#include "db/db.h"
#include "db/key_repair.h"
#include "db/migrations.h"
#include "db/templates.h"
#include "smoke.h"

namespace {
using namespace vortell;

std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vortell-bench-db-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

void remove_db(const std::filesystem::path& p) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(p.string() + suffix);
}

// A new file from nothing to the last schema version, with the shared handle's settings.
void BM_OpenNewFile(benchmark::State& state) {
    const auto path = bench_dir() / "new.sqlite";
    for (auto _ : state) {
        state.PauseTiming();
        remove_db(path);
        state.ResumeTiming();
        auto db = db::Db::open(path);
        if (!db) state.SkipWithError(db.error().message.c_str());
        benchmark::DoNotOptimize(db);
    }
    remove_db(path);
}
BENCHMARK(BM_OpenNewFile)->Unit(benchmark::kMillisecond);

// Re-opening an up-to-date file: no migration runs.
void BM_OpenCurrentFile(benchmark::State& state) {
    const auto path = bench_dir() / "current.sqlite";
    remove_db(path);
    { (void)db::Db::open(path); }
    for (auto _ : state) {
        auto db = db::Db::open(path);
        benchmark::DoNotOptimize(db);
    }
    remove_db(path);
}
BENCHMARK(BM_OpenCurrentFile)->Unit(benchmark::kMicrosecond);

// The 23 migrations alone, in memory (as a backup import rebuilds its schema).
void BM_MigrateInMemory(benchmark::State& state) {
    for (auto _ : state) {
        auto c = db::open_at_version(23);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_MigrateInMemory)->Unit(benchmark::kMillisecond);

models::AgentInput sample_agent() {
    using models::StageConfig;
    using models::StageKind;
    auto in = db::templates::build_with(models::AgentTemplateId::support,
                                        {StageConfig{StageKind::cloud, "deepgram", "nova-3", {}},
                                         StageConfig{StageKind::cloud, "openai", "gpt", {}},
                                         StageConfig{StageKind::cloud, "elevenlabs", "m", "v"}},
                                        models::AgentLanguage::ro_ro);
    for (int i = 0; i < 5; ++i) {
        models::ToolDef t;
        t.id = "tool" + std::to_string(i);
        t.name = "tool_" + std::to_string(i);
        t.url = "https://example.com/api/" + std::to_string(i);
        t.params.resize(3);
        for (auto& p : t.params) p.name = "param";
        in.tools.push_back(t);
    }
    return in;
}

struct AgentFixture {
    std::shared_ptr<db::Db> db;
    AgentFixture() {
        const auto path = bench_dir() / "agents.sqlite";
        remove_db(path);
        db = db::Db::open(path).value();
        const auto in = sample_agent();
        (void)db->tx([&](db::Conn& c) -> Result<void> {
            for (int i = 0; i < 50; ++i) VT_CHECK(db::agents::insert(c, "agent-" + std::to_string(i), in));
            return {};
        });
    }
};

// Update of one agent (encode, write, languages, rules, read back) in its own transaction.
void BM_AgentSave(benchmark::State& state) {
    AgentFixture f;
    const auto in = sample_agent();
    for (auto _ : state) {
        auto r = f.db->tx([&](db::Conn& c) { return db::agents::update(c, "agent-7", in); });
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_AgentSave)->Unit(benchmark::kMicrosecond);

void BM_AgentGet(benchmark::State& state) {
    AgentFixture f;
    for (auto _ : state) {
        auto r = f.db->with([&](db::Conn& c) { return db::agents::get(c, "agent-7"); });
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_AgentGet)->Unit(benchmark::kMicrosecond);

// The whole list of 50 agents with their knowledge attached.
void BM_AgentList50(benchmark::State& state) {
    AgentFixture f;
    for (auto _ : state) {
        auto r = f.db->with([&](db::Conn& c) { return db::agents::list(c); });
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_AgentList50)->Unit(benchmark::kMicrosecond);

// ---- The start-up repair of damaged keys ---------------------------------------------------------

// A database of 50,000 calls of 4 turns and an after-call run each (200,000 turns), as a file
// without its journal; with `damaged`, 5,000 of the calls' ids damaged with the checks of references
// off, as the sqlite3 shell leaves them: 2,500 stored as BLOBs of their own bytes while their turns
// and runs keep the text, 2,500 made text that is not UTF-8 together with their turns and runs.
std::filesystem::path repair_template(bool damaged) {
    const auto path = bench_dir() / (damaged ? "repair-damaged.sqlite" : "repair-clean.sqlite");
    if (std::filesystem::exists(path)) return path;
    const auto build = bench_dir() / "repair-build.sqlite";
    remove_db(build);
    auto db = db::Db::open(build).value();
    // 50,000 calls when measuring; a smoke run takes the same path over 500.
    const std::string last_call = std::to_string(bench::sized(49999, 499));
    auto made = db->with([&](db::Conn& c) -> Result<void> {
        VT_CHECK(c.exec(
            "BEGIN;\n"
            "INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) VALUES ('agent-1', 'Ana', '{}', '{}', '{}', 0, 0);\n"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + last_call + ")\n"
            "INSERT INTO calls (id, agent_id, agent_name, source, from_number, status, started_at, ended_at, duration_ms, extracted)\n"
            "  SELECT printf('C%07d', i), 'agent-1', 'Ana', 'sip', printf('+4070%07d', i % 7000), 'resolved',\n"
            "         1700000000000 + i * 60000, 1700000030000 + i * 60000, 30000, '[]' FROM n;\n"
            "INSERT INTO call_turns (call_id, idx, role, text, at_ms)\n"
            "  SELECT c.id, k.i, CASE k.i % 2 WHEN 0 THEN 'caller' ELSE 'agent' END, 'Bună ziua, aș vrea o programare.', k.i * 4000\n"
            "  FROM calls c, (SELECT 0 AS i UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) k;\n"
            "INSERT INTO after_call_runs (call_id, run, agent_id, status, created_at, updated_at)\n"
            "  SELECT id, 1, 'agent-1', 'done', started_at, started_at FROM calls;\n"
            "COMMIT;"));
        if (damaged) {
            VT_CHECK(c.exec(
                "PRAGMA foreign_keys = OFF;\n"
                "BEGIN;\n"
                "UPDATE calls SET id = CAST(id AS BLOB) WHERE CAST(substr(id, 2) AS INTEGER) % 20 = 0;\n"
                "CREATE TEMP TABLE spoilt AS SELECT id FROM calls WHERE typeof(id) = 'text' AND "
                "CAST(substr(id, 2) AS INTEGER) % 20 = 10;\n"
                "UPDATE call_turns SET call_id = call_id || CAST(X'FF' AS TEXT) WHERE call_id IN (SELECT id FROM spoilt);\n"
                "UPDATE after_call_runs SET call_id = call_id || CAST(X'FF' AS TEXT) WHERE call_id IN (SELECT id FROM spoilt);\n"
                "UPDATE calls SET id = id || CAST(X'FF' AS TEXT) WHERE id IN (SELECT id FROM spoilt);\n"
                "COMMIT;\n"
                "PRAGMA foreign_keys = ON;"));
        }
        VT_CHECK(c.execute("VACUUM INTO ?1", path.string()));
        return {};
    });
    if (!made) std::abort();
    db.reset();
    remove_db(build);
    return path;
}

// The repair as a start runs it, on a copy of the template opened as a start opens it; the copy
// and the open are not timed.
void repair_once(benchmark::State& state, bool damaged) {
    const auto source = repair_template(damaged);
    const auto path = bench_dir() / "repair-run.sqlite";
    db::KeyRepair last;
    for (auto _ : state) {
        state.PauseTiming();
        remove_db(path);
        std::filesystem::copy_file(source, path);
        auto db = db::Db::open(path).value();
        state.ResumeTiming();
        auto r = db->with([](db::Conn& c) { return db::repair_damaged_keys(c); });
        state.PauseTiming();
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        last = *r;
        db.reset();
        state.ResumeTiming();
    }
    state.counters["keys"] = static_cast<double>(last.keys_restored + last.keys_renewed);
    state.counters["moved"] = static_cast<double>(last.references_moved);
    remove_db(path);
}

void BM_StartRepairNoDamage50kCalls(benchmark::State& state) { repair_once(state, false); }
BENCHMARK(BM_StartRepairNoDamage50kCalls)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(5));

void BM_StartRepair5kDamagedIds50kCalls(benchmark::State& state) { repair_once(state, true); }
BENCHMARK(BM_StartRepair5kDamagedIds50kCalls)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(5));

}  // namespace
