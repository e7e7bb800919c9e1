// Export and import of a data folder holding 100,000 calls (each with two turns), without and
// with encryption (the export's real Argon2id costs): seconds per step and the process's peak
// resident memory after it.
//
// Backups in a row (`BM_BackupsInARow`): a database shaped like a user's after a few years
// (200,000 calls, each with a summary, its extracted fields and latencies, and three turns with
// their details), exported ten times and inspected ten times, each on the blocking pool as the
// commands run them; the resident memory after the first and after the tenth of each, and the
// peak. Ten in a row must hold no more than one. The heap is tuned as the application tunes it at
// start (app/heap.cpp); a series stops early, and says after how many, once the process holds
// more than 6 GiB (this machine's other work needs the rest).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "db/db.h"
#include "secrets/memory_backend.h"
#include "transfer/apply.h"
#include "transfer/export.h"
#include "transfer/load.h"
#include "transfer/preview.h"
#include "smoke.h"

namespace {

namespace fs = std::filesystem;
using namespace vortell;

const int CALLS = bench::sized(100000, 300);

double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// An agent's stages as the application stores them.
const std::string kStt = R"({"kind":"cloud","provider":"openai","model":"whisper-1"})";
const std::string kLlm = R"({"kind":"cloud","provider":"openai","model":"gpt-4o-mini"})";
const std::string kTts = R"({"kind":"cloud","provider":"openai","model":"tts-1","voice":"alloy"})";

transfer::Folders folders_in(const fs::path& root) {
    fs::create_directories(root / "documents");
    fs::create_directories(root / "recordings");
    return {root, root / "documents", root / "recordings"};
}

Result<void> fill(db::Db& db) {
    return db.tx([](db::Conn& c) -> Result<void> {
        VT_CHECK(c.execute("INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) VALUES ('a1', 'A', ?1, ?2, ?3, 1, 1)",
                           kStt, kLlm, kTts));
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
        if (auto filled = fill(*db); !filled) {
            state.SkipWithError(filled.error().message.c_str());
            return;
        }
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

const int USER_CALLS = bench::sized(200000, 300);
constexpr int TURNS_PER_CALL = 3;

// The process's resident memory now.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

Result<void> fill_like_a_user(db::Db& db) {
    return db.tx([](db::Conn& c) -> Result<void> {
        VT_CHECK(c.execute("INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) VALUES ('a1', 'Recepție', ?1, "
                           "?2, ?3, 1, 1)",
                           kStt, kLlm, kTts));
        auto call = VT_TRY(c.prepare(
            "INSERT INTO calls (id, agent_id, agent_name, source, status, started_at, ended_at, duration_ms, from_number, "
            "to_number, summary, extracted, latency, cost_usd, outcome) VALUES (?1, 'a1', 'Recepție', 'sip', 'resolved', ?2, "
            "?2 + 95000, 95000, ?3, '+40312345678', ?4, ?5, ?6, 0.042, 'achieved')"));
        auto turn = VT_TRY(c.prepare("INSERT INTO call_turns (call_id, idx, role, text, at_ms, meta) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
        const std::string summary =
            "Clientul a sunat pentru o programare la consultația de cardiologie de joi dimineață; i s-a confirmat ora 10:30 "
            "și i s-a amintit să aducă analizele.";
        // The values in the forms the application writes: a value of another form is damaged, and
        // every export and inspection would then measure its repair (and a log line per row).
        const std::string extracted =
            R"([{"key":"nume","label":"Nume","value":"Ion Popescu"},{"key":"data","label":"Data","value":"2026-03-12"},)"
            R"({"key":"ora","label":"Ora","value":"10:30"},{"key":"motiv","label":"Motivul","value":"consultație"}])";
        const std::string latency = R"({"stt_ms":309,"llm_ms":635,"tts_ms":206})";
        const char* said[] = {"Bună ziua, cabinetul doctor Ionescu, cu ce vă pot ajuta?",
                              "Bună ziua, aș vrea o programare pentru joi dimineață, dacă se poate.",
                              "Sigur. Joi avem liber la 10:30 sau la 11:15. Care oră vă convine?",
                              "La 10:30 ar fi perfect, mulțumesc.",
                              "V-am notat joi la 10:30. Pe ce nume să fac programarea?",
                              "Ion Popescu. Trebuie să aduc ceva cu mine?",
                              "Vă rog să aduceți analizele recente și biletul de trimitere, dacă îl aveți.",
                              "Bine, mulțumesc frumos. O zi bună!"};
        const std::string agent_meta = R"({"llm_ms":640,"tts_ms":205,"interrupted":false})";
        const std::string caller_meta = R"({"stt_ms":312})";
        for (int i = 0; i < USER_CALLS; ++i) {
            const std::string id = "c" + std::to_string(1000000 + i);
            const std::int64_t at = 1700000000000 + std::int64_t(i) * 60000;
            VT_CHECK(call.bind_all(id, at, "+4072" + std::to_string(1000000 + i % 50000), summary, extracted, latency));
            (void)VT_TRY(call.step());
            VT_CHECK(call.reset());
            for (int k = 0; k < TURNS_PER_CALL; ++k) {
                VT_CHECK(turn.bind_all(id, k, std::string(k % 2 == 0 ? "agent" : "caller"), std::string(said[k]),
                                       std::int64_t(k) * 9000, k % 2 == 0 ? agent_meta : caller_meta));
                (void)VT_TRY(turn.step());
                VT_CHECK(turn.reset());
            }
        }
        return {};
    });
}

// Runs `job` on the pool and waits for it, as a command waits for its blocking work.
template <class F>
auto on_pool(boost::asio::thread_pool& pool, F job) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto done = task.get_future();
    boost::asio::post(pool, [&task] { task(); });
    return done.get();
}

constexpr double STOP_ABOVE_MIB = 6144;
// Exports and inspections in a row.
const int kInARow = bench::sized(10, 2);

void BM_BackupsInARow(benchmark::State& state) {
    // As app::tune_heap at the application's start: large blocks in mappings of their own, 16 MiB
    // kept at an arena's top.
    (void)::mallopt(M_MMAP_THRESHOLD, 256 << 10);
    (void)::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    const fs::path root = fs::temp_directory_path() / ("vortell-bench-backups-" + std::to_string(::getpid()));
    // As many threads as the application's blocking pool has on this machine.
    boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    for (auto _ : state) {
        fs::remove_all(root);
        const auto folders = folders_in(root / "data");
        auto db = db::Db::open(root / "data" / "vortell.sqlite").value();
        if (auto filled = fill_like_a_user(*db); !filled) {
            state.SkipWithError(filled.error().message.c_str());
            return;
        }
        (void)db->with([](db::Conn& c) -> Result<void> { return c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
        state.counters["db_MiB"] = static_cast<double>(fs::file_size(root / "data" / "vortell.sqlite")) / (1024.0 * 1024.0);
        secrets::Secrets vault(std::make_shared<secrets::MemoryBackend>());
        state.counters["rss_start_MiB"] = resident_mib();

        const fs::path file = root / "backup.vortell";
        double export_s = 0;
        for (int n = 1; n <= kInARow; ++n) {
            transfer::ExportRequest req;
            req.options = {false, std::nullopt, true, true};
            req.target = file;
            const auto t0 = std::chrono::steady_clock::now();
            auto exported = on_pool(pool, [&] { return transfer::export_backup(*db, vault, folders, std::move(req)); });
            export_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (!exported) {
                state.SkipWithError(exported.error().message.c_str());
                return;
            }
            state.counters["file_MiB"] = static_cast<double>(exported->bytes) / (1024.0 * 1024.0);
            if (n == 1) state.counters["rss_after_1_export_MiB"] = resident_mib();
            state.counters["exports"] = n;
            if (resident_mib() > STOP_ABOVE_MIB) break;
        }
        state.counters["rss_after_last_export_MiB"] = resident_mib();
        state.counters["export_s"] = export_s / state.counters["exports"];

        // Each inspection drops the one before it first, as the command does.
        std::unique_ptr<transfer::Loaded> pending;
        transfer::LocalModels none;
        double inspect_s = 0;
        for (int n = 1; n <= kInARow; ++n) {
            const auto t0 = std::chrono::steady_clock::now();
            auto inspected = on_pool(pool, [&]() -> Result<std::unique_ptr<transfer::Loaded>> {
                pending.reset();
                auto loaded = VT_TRY(transfer::load(file, std::nullopt, root / "data" / "import-staging" / std::to_string(n)));
                VT_CHECK(transfer::preview(*db, vault, none, *loaded));
                return loaded;
            });
            inspect_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (!inspected) {
                state.SkipWithError(inspected.error().message.c_str());
                return;
            }
            pending = std::move(*inspected);
            if (n == 1) state.counters["rss_after_1_inspect_MiB"] = resident_mib();
            state.counters["inspects"] = n;
            if (resident_mib() > STOP_ABOVE_MIB) break;
        }
        state.counters["rss_after_last_inspect_MiB"] = resident_mib();
        state.counters["inspect_s"] = inspect_s / state.counters["inspects"];
        on_pool(pool, [&] {
            pending.reset();
            return 0;
        });
        state.counters["rss_after_dropping_it_MiB"] = resident_mib();
        state.counters["peak_MiB"] = peak_mib();
    }
    fs::remove_all(root);
}
BENCHMARK(BM_BackupsInARow)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
