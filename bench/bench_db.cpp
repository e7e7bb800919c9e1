// The local database: opening a new file (all migrations), migrating in memory, and the agent
// store's save and load paths with a realistic definition.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/agents.h"
#include "db/db.h"
#include "db/migrations.h"
#include "db/templates.h"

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

}  // namespace
