// Export then import through real databases, files and vaults: every table comes back, secrets
// travel only encrypted, older files are upgraded, unsafe identifiers and broken files change
// nothing, a cancelled export leaves nothing behind.
#include <gtest/gtest.h>

#include <fstream>

#include "db/migrations.h"
#include "db/settings.h"
#include "secrets/memory_backend.h"
#include "temp_dir.h"
#include "transfer/apply.h"
#include "transfer/export.h"
#include "transfer/load.h"
#include "transfer/preview.h"
#include "transfer/texts.h"

namespace vortell::transfer {
namespace flow_tests {

namespace fs = std::filesystem;
using test::TempDir;

constexpr KdfParams CHEAP{8192, 1, 1};

void spit(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One computer: its data folder, database and vault.
struct Computer {
    explicit Computer(const fs::path& root) : folders{root, root / "documents", root / "recordings"} {
        fs::create_directories(folders.documents);
        fs::create_directories(folders.recordings);
        db = db::Db::open(root / "vortell.sqlite").value();
        backend = std::make_shared<secrets::MemoryBackend>();
        vault.emplace(backend);
    }
    void sql(const std::string& s) {
        auto r = db->with([&](db::Conn& c) { return c.exec(s); });
        ASSERT_TRUE(r.has_value()) << s << ": " << r.error().message;
    }
    std::int64_t count(const std::string& s) {
        return db->with([&](db::Conn& c) { return c.query_i64(s); }).value();
    }
    Rows table(std::string_view t) {
        return db->with([&](db::Conn& c) { return dump(c, t); }).value();
    }
    Folders folders;
    db::DbPtr db;
    std::shared_ptr<secrets::MemoryBackend> backend;
    std::optional<secrets::Secrets> vault;
};

// A little of everything, in every table a backup moves.
void populate(Computer& pc) {
    const std::string rec = (pc.folders.recordings / "c1.wav").string();
    spit(pc.folders.recordings / "c1.wav", "RIFF-audio");
    spit(pc.folders.documents / "d1.pdf", "%PDF-1.4 body");
    pc.sql(R"(
INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at)
  VALUES ('a1', 'Recepție', '{"kind":"cloud","provider":"openai"}', '{"kind":"cloud","provider":"chatgpt","model":"gpt"}', '{}', 1, 2);
INSERT INTO mcp_servers (id, prefix, config, created_at, updated_at)
  VALUES ('m1', 'files', '{"name":"Fișiere","transport":"stdio","command":"mcp-files","cwd":"/nonexistent/dir"}', 1, 2);
INSERT INTO sip_accounts (id, kind, label, created_at, updated_at) VALUES ('s1', 'generic', 'Birou', 1, 2);
INSERT INTO numbers (id, provider, sid, e164, label, sip_account_id, created_at, updated_at)
  VALUES ('n1', 'sip', 'SID1', '+40211234567', 'Central', 's1', 1, 2);
INSERT INTO knowledge_folders (id, parent_id, name, created_at, updated_at) VALUES ('f1', NULL, 'Rădăcină', 1, 2);
INSERT INTO knowledge_folders (id, parent_id, name, created_at, updated_at) VALUES ('f2', 'f1', 'Copil', 1, 2);
INSERT INTO documents (id, name, kind, source, created_at, updated_at, folder_id)
  VALUES ('d1', 'Prețuri', 'pdf', '/home/ana/Prețuri.pdf', 1, 2, 'f1');
INSERT INTO documents (id, name, kind, source, created_at, updated_at) VALUES ('d2', 'Site', 'url', 'https://x.ro/a', 1, 2);
INSERT INTO chunks (doc_id, idx, text, embedding) VALUES ('d1', 0, 'bucată', x'0001FF');
INSERT INTO chunks (doc_id, idx, text, embedding) VALUES ('d1', 1, 'gol', x'');
INSERT INTO knowledge_access (id, agent_id, folder_id) VALUES ('k1', 'a1', 'f1');
INSERT INTO doc_versions (id, doc_id, content, size_bytes, created_at) VALUES ('v1', 'd1', 'old', 3, 1);
INSERT INTO calls (id, agent_id, source, status, started_at, recording_path, cost_usd)
  VALUES ('c1', 'a1', 'sip', 'resolved', 10, ')" + rec + R"(', 0.25);
INSERT INTO calls (id, agent_id, source, status, started_at) VALUES ('c2', 'a1', 'sip', 'live', 20);
INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES ('c1', 0, 'caller', 'Bună', 1);
INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES ('c2', 0, 'caller', 'în curs', 1);
INSERT INTO after_call_runs (call_id, run, status, created_at, updated_at) VALUES ('c1', 1, 'running', 1, 1);
INSERT INTO after_call_steps (call_id, run, idx, tool, status, started_at) VALUES ('c1', 1, 0, 't', 'running', 1);
INSERT INTO settings (key, value) VALUES ('server_port', '8788'), ('autostart', 'true'), ('twilio.account_sid', '"AC0123456789"');
)");
    ASSERT_TRUE(pc.vault->set("provider:openai", "sk-test-123456").has_value());
    ASSERT_TRUE(pc.vault->set("provider:chatgpt", "session").has_value());
}

LocalModels no_models() { return {{}, [](std::string_view) { return false; }}; }

Result<ExportResult> do_export(Computer& pc, const fs::path& target, bool secrets, std::vector<std::string>* phases = nullptr,
                               const std::atomic<bool>* cancel = nullptr) {
    ExportRequest req;
    req.options = {secrets, secrets ? std::optional<std::string>("parolă sigură") : std::nullopt, true, true};
    req.costs = CHEAP;
    req.target = with_extension(target);
    req.models = no_models();
    req.cancel = cancel;
    if (phases != nullptr) req.progress = [phases](std::string p, std::optional<float> f) {
        phases->push_back(p + (f ? fmt::format(" {:.2f}", *f) : ""));
    };
    return export_backup(*pc.db, *pc.vault, pc.folders, std::move(req));
}

TEST(Transfer, ExportThenImportIntoAFreshComputerKeepsEveryTable) {
    TempDir dir("transfer");
    Computer old_pc(dir / "old");
    populate(old_pc);
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    std::vector<std::string> phases;
    auto exported = do_export(old_pc, dir / "move.vortell", true, &phases);
    ASSERT_TRUE(exported.has_value()) << exported.error().message;
    EXPECT_TRUE(exported->encrypted);
    EXPECT_EQ(exported->secrets, 1u);  // the ChatGPT session stays behind
    EXPECT_FALSE(fs::exists(dir / "move.vortell.part"));
    EXPECT_EQ(phases.front(), "Reading the settings");
    EXPECT_EQ(phases.back(), "Checking the file 1.00");

    Computer new_pc(dir / "new");
    new_pc.sql("INSERT INTO settings (key, value) VALUES ('autostart', 'false');");
    auto loaded = load(dir / "move.vortell", "parolă sigură", dir / "new" / "import-staging" / "t1");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_FALSE((*loaded)->migrated_from.has_value());
    auto p = preview(*new_pc.db, *new_pc.vault, no_models(), **loaded);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->counts.calls, 1u);
    EXPECT_EQ(p->counts.recordings, 1u);
    EXPECT_TRUE(p->chatgpt_reconnect);
    for (const auto& item : p->items) EXPECT_EQ(item.action, TransferAction::add) << item.id;

    auto applied = apply(*new_pc.db, *new_pc.vault, new_pc.folders, no_models(), **loaded, {ImportMode::replace, true});
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    loaded->reset();
    EXPECT_FALSE(fs::exists(dir / "new" / "import-staging" / "t1"));

    for (auto t : TABLES) {
        auto before = old_pc.table(t);
        auto after = new_pc.table(t);
        if (t == "documents") {
            for (auto& r : before) {
                if (text_of(r, "kind") == "pdf") r["source"] = "Prețuri.pdf";
            }
        }
        if (t == "mcp_servers") {
            for (auto& r : before) r["config"] = R"({"command":"mcp-files","cwd":null,"name":"Fișiere","transport":"stdio"})";
        }
        EXPECT_EQ(after, before) << t;
    }
    // The call in progress stayed behind with its turns; the finished one came with its recording.
    auto calls = new_pc.table("calls");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(text_of(calls[0], "recording_path"), (new_pc.folders.recordings / "c1.wav").string());
    EXPECT_EQ(slurp(new_pc.folders.recordings / "c1.wav"), "RIFF-audio");
    EXPECT_EQ(slurp(new_pc.folders.documents / "d1.pdf"), "%PDF-1.4 body");
    EXPECT_EQ(new_pc.count("SELECT count(*) FROM call_turns"), 1);
    EXPECT_EQ(text_of(new_pc.table("after_call_runs")[0], "status"), "interrupted");
    EXPECT_EQ(text_of(new_pc.table("after_call_steps")[0], "status"), "unknown");
    // Settings: the file's, except what describes this computer; calls taken as asked.
    auto setting = [&](const std::string& k) {
        return new_pc.db->with([&](db::Conn& c) { return db::settings::get_raw_text(c, k); }).value().value_or("-");
    };
    EXPECT_EQ(setting("server_port"), "8788");
    EXPECT_EQ(setting("autostart"), "false");
    EXPECT_EQ(setting("auto_answer"), "true");
    EXPECT_EQ(new_pc.vault->get("provider:openai").value(), "sk-test-123456");
    EXPECT_FALSE(new_pc.vault->get("provider:chatgpt").value().has_value());
    // The safety copy: a readable database in an owner-only folder.
    const fs::path backup = applied->result.backup_dir;
    EXPECT_TRUE(fs::exists(backup / "vortell.sqlite"));
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(backup / "vortell.sqlite").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    bool chatgpt_todo = false;
    for (const auto& t : applied->result.todo) chatgpt_todo |= t.kind == TransferTodoKind::chatgpt;
    EXPECT_TRUE(chatgpt_todo);
}

TEST(Transfer, AFileWithoutKeysIsPlainAndNamesTheKeysToEnterAgain) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    populate(pc);
    auto exported = do_export(pc, dir / "plain", false);
    ASSERT_TRUE(exported.has_value()) << exported.error().message;
    EXPECT_EQ(exported->path, (dir / "plain.vortell").string());
    EXPECT_FALSE(exported->encrypted);
    EXPECT_EQ(slurp(dir / "plain.vortell").find("sk-test-123456"), std::string::npos);

    Computer other(dir / "other");
    auto loaded = load(dir / "plain.vortell", std::nullopt, dir / "other" / "import-staging" / "t");
    ASSERT_TRUE(loaded.has_value());
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    auto p = preview(*other.db, *other.vault, no_models(), **loaded);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->missing_keys, std::vector<std::string>{"The OpenAI API key"});
}

TEST(Transfer, ExportRefusesShortPasswordsAndCanBeCancelled) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    populate(pc);
    ExportRequest req;
    req.options = {true, std::string("ăîșțâ"), false, false};  // 10 bytes, 5 characters
    req.target = dir / "x.vortell";
    auto r = export_backup(*pc.db, *pc.vault, pc.folders, std::move(req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(r.error().message, i18n::format(texts::password_short, 8));

    // Cancelled while copying the first file: no target, no temporary file.
    std::atomic<bool> cancel{false};
    std::vector<std::string> phases;
    ExportRequest c;
    c.options = {false, std::nullopt, true, true};
    c.target = dir / "y.vortell";
    c.models = no_models();
    c.cancel = &cancel;
    c.progress = [&](std::string p, std::optional<float>) {
        if (p == texts::phase_copying.str()) cancel = true;
        phases.push_back(std::move(p));
    };
    auto cancelled = export_backup(*pc.db, *pc.vault, pc.folders, std::move(c));
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().code, ErrorCode::cancelled);
    EXPECT_FALSE(fs::exists(dir / "y.vortell"));
    EXPECT_FALSE(fs::exists(dir / "y.vortell.part"));
}

// A bundle rewritten by hand and sealed again as a file, for the refusals below.
fs::path rewrite(const TempDir& dir, const fs::path& file, const std::function<void(Bundle&)>& change,
                 std::uint32_t schema = db::SCHEMA_VERSION) {
    auto loaded = load(file, std::nullopt, dir / "stage-rewrite").value();
    change(loaded->bundle);
    loaded->bundle.schema = schema;
    Header h;
    h.schema = schema;
    h.app_version = "0.9";
    const auto out = dir / "rewritten.vortell";
    auto w = Writer::create(out, h, std::nullopt).value();
    EXPECT_TRUE(w->stream("data.json", bundle_size(loaded->bundle), [&](Sink& s) { return write_bundle(loaded->bundle, s); })
                    .has_value());
    for (const auto& f : loaded->files) EXPECT_TRUE(w->file("files/" + f.name, f.path).has_value());
    EXPECT_TRUE(w->finish().has_value());
    return out;
}

TEST(Transfer, AnIdentifierWithAPathSeparatorChangesNothing) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    populate(pc);
    ASSERT_TRUE(do_export(pc, dir / "a.vortell", false).has_value());
    const auto evil = rewrite(dir, dir / "a.vortell", [](Bundle& b) {
        for (auto& r : b.tables["documents"]) {
            if (text_of(r, "id") == "d2") r["id"] = "../../evil";
        }
        b.secrets = std::map<std::string, std::string>{{"provider:groq", "gsk-new"}};
    });
    Computer target(dir / "target");
    target.sql("INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) VALUES ('keep', 'K', '{}', '{}', '{}', 1, 1);");
    auto loaded = load(evil, std::nullopt, dir / "target" / "import-staging" / "t").value();
    auto r = apply(*target.db, *target.vault, target.folders, no_models(), *loaded, {ImportMode::replace, false});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::corrupt_file);
    EXPECT_NE(r.error().message.find("../../evil"), std::string::npos);
    EXPECT_EQ(target.count("SELECT count(*) FROM agents"), 1);
    EXPECT_EQ(target.count("SELECT count(*) FROM documents"), 0);
    EXPECT_FALSE(target.vault->get("provider:groq").value().has_value());
    for (const auto& e : fs::directory_iterator(dir / "target")) EXPECT_FALSE(e.path().filename().string().starts_with("backup-"));
    // Inside the transaction the same check stands on its own.
    auto tx = target.db->tx([&](db::Conn& c) { return write_all(c, *loaded, {ImportMode::merge, false}, target.folders, {}); });
    ASSERT_FALSE(tx.has_value());
    EXPECT_EQ(target.count("SELECT count(*) FROM documents"), 0);
}

TEST(Transfer, AFailedImportPutsBackOnlyTheKeysItWrote) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    populate(pc);
    ASSERT_TRUE(do_export(pc, dir / "a.vortell", false).has_value());
    const auto broken = rewrite(dir, dir / "a.vortell", [](Bundle& b) {
        b.tables["numbers"][0]["agent_id"] = "no-such-agent";
        b.secrets = std::map<std::string, std::string>{{"provider:openai", "sk-from-file"}, {"provider:groq", "gsk-from-file"}};
    });
    Computer target(dir / "target");
    ASSERT_TRUE(target.vault->set("provider:openai", "sk-here").has_value());
    ASSERT_TRUE(target.vault->set("provider:deepgram", "dg-here").has_value());
    auto loaded = load(broken, std::nullopt, dir / "target" / "import-staging" / "t").value();
    auto r = apply(*target.db, *target.vault, target.folders, no_models(), *loaded, {ImportMode::merge, false});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::db);
    EXPECT_EQ(target.vault->get("provider:openai").value(), "sk-here");
    EXPECT_FALSE(target.vault->get("provider:groq").value().has_value());
    EXPECT_EQ(target.vault->get("provider:deepgram").value(), "dg-here");
    EXPECT_EQ(target.count("SELECT count(*) FROM agents"), 0);
}

TEST(Transfer, NumbersWithoutCarrierIdAreNeverMatched) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    populate(pc);
    ASSERT_TRUE(do_export(pc, dir / "a.vortell", false).has_value());
    const auto file = rewrite(dir, dir / "a.vortell", [](Bundle& b) {
        Row extra = b.tables["numbers"][0];
        extra["id"] = "n-empty";
        extra["sid"] = "";
        b.tables["numbers"].push_back(extra);
    });
    Computer target(dir / "target");
    target.sql(R"(INSERT INTO numbers (id, provider, sid, e164, created_at, updated_at) VALUES ('local', 'sip', '', '+401', 1, 1);)");
    auto loaded = load(file, std::nullopt, dir / "target" / "import-staging" / "t").value();
    auto p = preview(*target.db, *target.vault, no_models(), *loaded).value();
    for (const auto& i : p.items) {
        if (i.id == "n-empty") {
            EXPECT_EQ(i.action, TransferAction::add);
        }
    }
    auto r = apply(*target.db, *target.vault, target.folders, no_models(), *loaded, {ImportMode::merge, false});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(target.count("SELECT count(*) FROM numbers WHERE id = 'local'"), 1);
    EXPECT_EQ(target.count("SELECT count(*) FROM numbers WHERE id = 'n-empty'"), 0);
    EXPECT_EQ(target.count("SELECT count(*) FROM numbers WHERE id = 'n1'"), 1);
}

TEST(Transfer, AFileOfAnOlderSchemaIsUpgraded) {
    TempDir dir("transfer");
    // Schema 12 as an older version wrote it: its rows go through the migrations.
    auto old = db::open_at_version(12).value();
    ASSERT_TRUE(old.exec("INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) "
                         "VALUES ('a-old', 'Vechi', '{}', '{}', '{}', 1, 1);")
                    .has_value());
    Bundle b;
    b.schema = 12;
    b.app_version = "0.5.0";
    b.tables["agents"] = dump(old, "agents").value();
    b.tables["no_such_table"] = Rows{Row{{"id", "x"}}};
    Header h;
    h.schema = 12;
    h.app_version = "0.5.0";
    const auto path = dir / "old.vortell";
    {
        auto w = Writer::create(path, h, std::nullopt).value();
        ASSERT_TRUE(w->stream("data.json", bundle_size(b), [&](Sink& s) { return write_bundle(b, s); }).has_value());
        ASSERT_TRUE(w->finish().has_value());
    }
    auto loaded = load(path, std::nullopt, dir / "stage");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ((*loaded)->migrated_from, 12u);
    EXPECT_EQ((*loaded)->bundle.schema, db::SCHEMA_VERSION);
    const auto& bt = (*loaded)->bundle.tables;
    ASSERT_EQ(bt.at("agents").size(), 1u);
    EXPECT_EQ(text_of(bt.at("agents")[0], "name"), "Vechi");
    EXPECT_TRUE(bt.at("agents")[0].contains("languages"));  // a column a later migration added
    EXPECT_TRUE(bt.contains("doc_versions"));
    EXPECT_EQ(bt.at("no_such_table").size(), 1u);

    Computer target(dir / "target");
    auto r = apply(*target.db, *target.vault, target.folders, no_models(), **loaded, {ImportMode::merge, false});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(target.count("SELECT count(*) FROM agents WHERE id = 'a-old'"), 1);

    // A bundle whose schema differs from its header's is not ours.
    b.schema = 11;
    const auto mismatched = dir / "mismatch.vortell";
    auto w = Writer::create(mismatched, h, std::nullopt).value();
    ASSERT_TRUE(w->stream("data.json", bundle_size(b), [&](Sink& s) { return write_bundle(b, s); }).has_value());
    ASSERT_TRUE(w->finish().has_value());
    auto bad = load(mismatched, std::nullopt, dir / "stage2");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, texts::not_backup.str());
    EXPECT_FALSE(fs::exists(dir / "stage2"));
}

TEST(Transfer, MergeKeepsLocalRowsAndReplaceRemovesThem) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    populate(pc);
    ASSERT_TRUE(do_export(pc, dir / "a.vortell", false).has_value());
    for (auto mode : {ImportMode::merge, ImportMode::replace}) {
        Computer target(dir / (mode == ImportMode::merge ? "m" : "r"));
        target.sql(R"(
INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) VALUES ('local', 'Aici', '{}', '{}', '{}', 1, 1);
INSERT INTO mcp_servers (id, prefix, created_at, updated_at) VALUES ('m-local', 'files', 1, 1);
INSERT INTO documents (id, name, kind, source, created_at, updated_at) VALUES ('dl', 'L', 'txt', 'l.txt', 1, 1);
INSERT INTO settings (key, value) VALUES ('custom.key', '1'), ('audio_input_device', '"mic"');
INSERT INTO calls (id, agent_id, source, status, started_at) VALUES ('here-done', 'local', 'sip', 'resolved', 5);
INSERT INTO calls (id, agent_id, source, status, started_at) VALUES ('here-live', 'local', 'test_chat', 'live', 30);
INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES ('here-live', 0, 'caller', 'încă vorbesc', 1);)");
        spit(target.folders.documents / "dl.txt", "local doc");
        auto loaded = load(dir / "a.vortell", std::nullopt, target.folders.data / "import-staging" / "t").value();
        auto p = preview(*target.db, *target.vault, no_models(), *loaded).value();
        bool prefix_conflict = false;
        for (const auto& i : p.items) prefix_conflict |= i.id == "m1" && i.action == TransferAction::conflict;
        EXPECT_TRUE(prefix_conflict);
        auto r = apply(*target.db, *target.vault, target.folders, no_models(), *loaded, {mode, false});
        ASSERT_TRUE(r.has_value()) << r.error().message;
        const bool merge = mode == ImportMode::merge;
        EXPECT_EQ(target.count("SELECT count(*) FROM agents WHERE id = 'local'"), merge ? 1 : 0);
        EXPECT_EQ(target.count("SELECT count(*) FROM settings WHERE key = 'custom.key'"), merge ? 1 : 0);
        EXPECT_EQ(target.count("SELECT count(*) FROM settings WHERE key = 'audio_input_device'"), 1);
        const auto prefix = target.db->with([](db::Conn& c) {
            return c.query_one("SELECT prefix FROM mcp_servers WHERE id = 'm1'", [](const db::Row& row) { return row.text(0); });
        });
        EXPECT_EQ(prefix.value(), "files2");
        // The file carries calls: replace removes the ones it lacks, except a call in progress,
        // which keeps its row and turns (its agent gone, its end is still recorded).
        EXPECT_EQ(target.count("SELECT count(*) FROM calls WHERE id = 'here-done'"), merge ? 1 : 0);
        EXPECT_EQ(target.count("SELECT count(*) FROM calls WHERE id = 'here-live' AND status = 'live'"), 1);
        EXPECT_EQ(target.count("SELECT count(*) FROM call_turns WHERE call_id = 'here-live'"), 1);
        EXPECT_EQ(target.count("SELECT count(*) FROM calls WHERE id = 'c1'"), 1);
        EXPECT_EQ(fs::exists(target.folders.documents / "dl.txt"), merge);
        EXPECT_EQ(fs::exists(fs::path(r->result.backup_dir) / "documents" / "dl.txt"), !merge);
    }
}

}  // namespace flow_tests
}  // namespace vortell::transfer
