// Export and import of a data folder holding 100,000 calls (each with two turns), without and
// with encryption (the export's real Argon2id costs): seconds per step and the process's peak
// resident memory after it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>

#include "db/db.h"
#include "secrets/memory_backend.h"
#include "transfer/apply.h"
#include "transfer/export.h"
#include "transfer/load.h"

namespace {

namespace fs = std::filesystem;
using namespace vortell;

constexpr int CALLS = 100000;

double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

transfer::Folders folders_in(const fs::path& root) {
    fs::create_directories(root / "documents");
    fs::create_directories(root / "recordings");
    return {root, root / "documents", root / "recordings"};
}

void fill(db::Db& db) {
    (void)db.tx([](db::Conn& c) -> Result<void> {
        VT_CHECK(c.exec("INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) VALUES ('a1', 'A', '{}', '{}', '{}', 1, 1)"));
        auto call = VT_TRY(c.prepare("INSERT INTO calls (id, agent_id, source, status, started_at, from_number, summary) "
                                     "VALUES (?1, 'a1', 'sip', 'resolved', ?2, '+40712345678', 'Clientul a întrebat de program.')"));
        auto turn = VT_TRY(c.prepare("INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (?1, ?2, ?3, ?4, 0)"));
        for (int i = 0; i < CALLS; ++i) {
            const std::string id = "call" + std::to_string(i);
            VT_CHECK(call.bind_all(id, std::int64_t(i)));
            (void)VT_TRY(call.step());
            VT_CHECK(call.reset());
            for (int k = 0; k < 2; ++k) {
                VT_CHECK(turn.bind_all(id, k, std::string(k == 0 ? "caller" : "agent"),
                                       std::string("Bună ziua, aș vrea o programare pentru mâine.")));
                (void)VT_TRY(turn.step());
                VT_CHECK(turn.reset());
            }
        }
        return {};
    });
}

void BM_ExportImport100kCalls(benchmark::State& state) {
    const bool encrypted = state.range(0) != 0;
    const fs::path root = fs::temp_directory_path() / ("vortell-bench-transfer-" + std::to_string(::getpid()));
    for (auto _ : state) {
        fs::remove_all(root);
        const auto src = folders_in(root / "src");
        auto db = db::Db::open(root / "src" / "vortell.sqlite").value();
        fill(*db);
        secrets::Secrets vault(std::make_shared<secrets::MemoryBackend>());
        (void)vault.set("provider:openai", "sk-bench-123456789");

        transfer::ExportRequest req;
        req.options = {encrypted, encrypted ? std::optional<std::string>("parolă-benchmark") : std::nullopt, true, true};
        const fs::path file = root / "bench.vortell";
        req.target = file;
        const auto t0 = std::chrono::steady_clock::now();
        auto exported = transfer::export_backup(*db, vault, src, std::move(req));
        const auto t1 = std::chrono::steady_clock::now();
        if (!exported) {
            state.SkipWithError(exported.error().message.c_str());
            return;
        }
        state.counters["export_s"] = std::chrono::duration<double>(t1 - t0).count();
        state.counters["file_MiB"] = static_cast<double>(exported->bytes) / (1024.0 * 1024.0);
        state.counters["peak_after_export_MiB"] = peak_mib();

        const auto dst = folders_in(root / "dst");
        auto target = db::Db::open(root / "dst" / "vortell.sqlite").value();
        secrets::Secrets vault2(std::make_shared<secrets::MemoryBackend>());
        const auto t2 = std::chrono::steady_clock::now();
        auto loaded = transfer::load(file, encrypted ? std::optional<std::string_view>("parolă-benchmark") : std::nullopt,
                                     root / "dst" / "import-staging" / "b");
        if (!loaded) {
            state.SkipWithError(loaded.error().message.c_str());
            return;
        }
        transfer::LocalModels none;
        auto applied = transfer::apply(*target, vault2, dst, none, **loaded, {transfer::ImportMode::replace, false});
        const auto t3 = std::chrono::steady_clock::now();
        if (!applied) {
            state.SkipWithError(applied.error().message.c_str());
            return;
        }
        state.counters["import_s"] = std::chrono::duration<double>(t3 - t2).count();
        state.counters["peak_after_import_MiB"] = peak_mib();
    }
    fs::remove_all(root);
}
BENCHMARK(BM_ExportImport100kCalls)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
