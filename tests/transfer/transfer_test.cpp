// Export then import through real databases, files and vaults: every table comes back, secrets
// travel only encrypted, older files are upgraded, unsafe identifiers and broken files change
// nothing, a cancelled export leaves nothing behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include "db/migrations.h"
#include "db/settings.h"
#include "secrets/memory_backend.h"
#include "temp_dir.h"
#include "part_files.h"
#include "small_disk.h"
#include "transfer/apply.h"
#include "transfer/export.h"
#include "transfer/interrupted.h"
#include "transfer/journal.h"
#include "transfer/load.h"
#include "transfer/preview.h"
#include "transfer/texts.h"
#include "wait.h"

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
// The names of the safety copies' folders ("backup-...") directly in `data`.
std::vector<std::string> backup_folders(const fs::path& data) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data)) {
        if (e.path().filename().string().starts_with("backup-")) out.push_back(e.path().filename().string());
    }
    return out;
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
  VALUES ('a1', 'Recepție', '{"kind":"cloud","provider":"openai","model":"whisper-1"}', '{"kind":"cloud","provider":"chatgpt","model":"gpt"}',
          '{"kind":"cloud","provider":"openai","model":"tts-1","voice":"alloy"}', 1, 2);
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
INSERT INTO settings (key, value) VALUES ('server_port', '8788'), ('autostart', 'true'), ('twilio.account_sid', '"AC0123456789"'),
  ('secrets.folder_id', '"the-old-folder"');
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
    EXPECT_TRUE(vortell::test::part_files(dir.path()).empty());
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
    // The old folder's identity names its vault: taken along, it would make this folder read and
    // clean up that vault instead of its own.
    EXPECT_EQ(setting("secrets.folder_id"), "-");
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
    EXPECT_TRUE(vortell::test::part_files(dir.path()).empty());
}

constexpr std::string_view kPassword = "parolă sigură";

// A bundle rewritten by hand and sealed again as a file, for the refusals below; encrypted (with
// `kPassword`) when it carries keys, as an export would.
fs::path rewrite(const TempDir& dir, const fs::path& file, const std::function<void(Bundle&)>& change,
                 std::uint32_t schema = db::SCHEMA_VERSION) {
    auto loaded = load(file, std::nullopt, dir / "stage-rewrite").value();
    change(loaded->bundle);
    loaded->bundle.schema = schema;
    Header h;
    h.schema = schema;
    h.app_version = "0.9";
    if (loaded->bundle.secrets) h.encryption = Encryption::create(CHEAP).value();
    const auto out = dir / "rewritten.vortell";
    auto w = Writer::create(out, h, h.encryption ? std::optional<std::string_view>(kPassword) : std::nullopt).value();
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
    auto loaded = load(evil, kPassword, dir / "target" / "import-staging" / "t").value();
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

TEST(Transfer, AFailedImportLeavesEveryKeyAsItWas) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    populate(pc);
    ASSERT_TRUE(do_export(pc, dir / "a.vortell", false).has_value());
    const auto broken = rewrite(dir, dir / "a.vortell", [](Bundle& b) {
        b.secrets = std::map<std::string, std::string>{{"provider:openai", "sk-from-file"}, {"provider:groq", "gsk-from-file"}};
    });
    Computer target(dir / "target");
    // The numbers, written after the agents, refuse to be taken (a reference the file lacks is
    // repaired now, so the database itself is made to refuse them).
    target.sql("CREATE TRIGGER refuse_numbers BEFORE INSERT ON numbers BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_TRUE(target.vault->set("provider:openai", "sk-here").has_value());
    ASSERT_TRUE(target.vault->set("provider:deepgram", "dg-here").has_value());
    auto loaded = load(broken, kPassword, dir / "target" / "import-staging" / "t").value();
    auto r = apply(*target.db, *target.vault, target.folders, no_models(), *loaded, {ImportMode::merge, false});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::db);
    EXPECT_EQ(target.vault->get("provider:openai").value(), "sk-here");
    EXPECT_FALSE(target.vault->get("provider:groq").value().has_value());
    EXPECT_EQ(target.vault->get("provider:deepgram").value(), "dg-here");
    EXPECT_EQ(target.count("SELECT count(*) FROM agents"), 0);
    // Nothing was changed, the disk's room included: the import's safety copy went with it, and
    // its journal (a folder of the owner's named like a copy stays).
    EXPECT_TRUE(backup_folders(target.folders.data).empty());
    EXPECT_FALSE(fs::exists(target.folders.data / "import-journal.json"));
    fs::create_directories(target.folders.data / "backup-of-mine");
    spit(target.folders.data / "backup-of-mine" / "vortell.sqlite", "the owner's");
    ASSERT_FALSE(apply(*target.db, *target.vault, target.folders, no_models(), *loaded, {ImportMode::merge, false}).has_value());
    EXPECT_EQ(backup_folders(target.folders.data), std::vector<std::string>{"backup-of-mine"});
    EXPECT_EQ(slurp(target.folders.data / "backup-of-mine" / "vortell.sqlite"), "the owner's");
    // Once the database takes the rows, the import's copy stays.
    target.sql("DROP TRIGGER refuse_numbers");
    auto applied = apply(*target.db, *target.vault, target.folders, no_models(), *loaded, {ImportMode::merge, false});
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    EXPECT_EQ(backup_folders(target.folders.data).size(), 2u);
    EXPECT_TRUE(fs::is_regular_file(fs::path(applied->result.backup_dir) / "vortell.sqlite"));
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
INSERT INTO settings (key, value) VALUES ('custom.key', '1'), ('audio_input_device', '"mic"'), ('secrets.folder_id', '"here"');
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
        EXPECT_EQ(target.count("SELECT count(*) FROM settings WHERE key = 'secrets.folder_id' AND value = '\"here\"'"), 1);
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

// A call of the file that is in progress here under the same id is this computer's: its session
// is still writing it, so neither its row nor its turns are replaced or ended by the import.
TEST(Transfer, ACallInProgressHereKeepsItsRowAndTurnsOverTheFilesCopy) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    populate(pc);
    ASSERT_TRUE(do_export(pc, dir / "a.vortell", false).has_value());
    Computer target(dir / "t");
    target.sql(R"(
INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) VALUES ('local', 'Aici', '{}', '{}', '{}', 1, 1);
INSERT INTO calls (id, agent_id, source, status, started_at) VALUES ('c1', 'local', 'sip', 'live', 40);
INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES ('c1', 0, 'caller', 'aici, acum', 1);)");
    auto loaded = load(dir / "a.vortell", std::nullopt, target.folders.data / "import-staging" / "t").value();
    auto r = apply(*target.db, *target.vault, target.folders, no_models(), *loaded, {ImportMode::merge, false});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(target.count("SELECT count(*) FROM calls WHERE id = 'c1' AND status = 'live' AND started_at = 40 AND "
                           "agent_id = 'local'"),
              1);
    EXPECT_EQ(target.count("SELECT count(*) FROM call_turns WHERE call_id = 'c1' AND text = 'aici, acum'"), 1);
    EXPECT_EQ(target.count("SELECT count(*) FROM call_turns WHERE call_id = 'c1'"), 1);
    EXPECT_EQ(target.count("SELECT count(*) FROM after_call_runs WHERE call_id = 'c1'"), 0);
}

struct TextSink final : Sink {
    std::string text;
    WriteResult write(std::string_view b) override {
        text.append(b);
        return {};
    }
};

// The text of the bundle of a plain export of `pc`, with the files that export carried.
std::pair<std::string, std::vector<StagedFile>> bundle_text(const TempDir& dir, Computer& pc,
                                                            std::unique_ptr<Loaded>& keep) {
    EXPECT_TRUE(do_export(pc, dir / "base.vortell", false).has_value());
    keep = load(dir / "base.vortell", std::nullopt, dir / "stage-base").value();
    TextSink t;
    EXPECT_TRUE(write_bundle(keep->bundle, t).has_value());
    return {t.text, keep->files};
}

// A file of the bundle text as given, with file entries (name without "files/", source).
fs::path sealed(const fs::path& path, const std::string& data, const std::vector<std::pair<std::string, fs::path>>& files,
                bool encrypted = false) {
    Header h;
    h.schema = db::SCHEMA_VERSION;
    if (encrypted) h.encryption = Encryption::create(CHEAP).value();
    auto w = Writer::create(path, h, encrypted ? std::optional<std::string_view>(kPassword) : std::nullopt).value();
    EXPECT_TRUE(w->bytes("data.json", data).has_value());
    for (const auto& [name, source] : files) EXPECT_TRUE(w->file("files/" + name, source).has_value());
    EXPECT_TRUE(w->finish().has_value());
    return path;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string nested_objects(std::size_t levels) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += R"({"a":)";
    return s + "1" + std::string(levels, '}');
}

// Hostile files through the inspection's reading: each is refused with its own message before
// anything is staged, and nothing of this computer changes.
TEST(Transfer, HostileFilesAreRefusedBeforeAnythingIsWritten) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    populate(pc);
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    std::unique_ptr<Loaded> base;
    auto [data, files] = bundle_text(dir, pc, base);
    std::vector<std::pair<std::string, fs::path>> carried;
    for (const auto& f : files) carried.emplace_back(f.name, f.path);
    const std::string agent_name = R"("name":"Recepție")";

    // One small encrypted file: its body is a single segment.
    ASSERT_TRUE(do_export(pc, dir / "small.vortell", true).has_value());
    std::string small = slurp(dir / "small.vortell");
    const std::size_t body = 12 + (static_cast<unsigned char>(small[8]) | (static_cast<unsigned char>(small[9]) << 8));
    ASSERT_LT(small.size() - body, SEGMENT_SEALED);
    small[body + 40] ^= 0x01;
    spit(dir / "damaged.vortell", small);

    std::string many_entries = R"({"schema":)" + std::to_string(db::SCHEMA_VERSION) +
                               R"(,"app_version":"1","created_at":1,"tables":{},"settings":{}})";
    // Its entries written as the writer writes an empty file's (its head and no bytes), without
    // reading a file for each: what is read back is the same.
    const auto many = dir / "many.vortell";
    {
        Header h;
        h.schema = db::SCHEMA_VERSION;
        auto w = Writer::create(many, h, std::nullopt).value();
        ASSERT_TRUE(w->bytes("data.json", many_entries).has_value());
        for (std::uint64_t i = 0; i < MAX_ENTRIES; ++i) {
            ASSERT_TRUE(w->bytes("files/documents/e" + std::to_string(i), "").has_value());
        }
        ASSERT_TRUE(w->finish().has_value());
    }

    const struct {
        const char* what;
        fs::path file;
        std::optional<std::string_view> password;
        std::optional<std::uint64_t> free;
        ErrorCode code;
        std::string message;
    } cases[] = {
        {"a row nested 100,000 deep",
         sealed(dir / "deep-row.vortell", replaced(data, agent_name, agent_name + R"(,"advanced":)" + nested_objects(100000)), carried),
         std::nullopt, std::nullopt, ErrorCode::corrupt_file, i18n::format(texts::data_too_deep, 128)},
        {"a column holding JSON text nested 100,000 deep",
         sealed(dir / "deep-text.vortell",
                replaced(data, agent_name, agent_name + R"(,"advanced":")" + std::string(100000, '[') + "\""), carried),
         std::nullopt, std::nullopt, ErrorCode::corrupt_file, i18n::format(texts::data_too_deep, 128)},
        {"a setting nested 129 deep",
         sealed(dir / "deep-setting.vortell",
                replaced(data, R"("settings":{)", R"("settings":{"x":")" + std::string(129, '[') + std::string(129, ']') + "\","),
                carried),
         std::nullopt, std::nullopt, ErrorCode::corrupt_file, i18n::format(texts::data_too_deep, 128)},
        {"keys in a plain file",
         sealed(dir / "plain-keys.vortell", replaced(data, R"("secrets":null)", R"("secrets":{"provider:openai":"sk-evil"})"),
                carried),
         std::nullopt, std::nullopt, ErrorCode::corrupt_file, texts::plain_with_keys.str()},
        {"100,001 entries", many, std::nullopt, std::nullopt,
         ErrorCode::corrupt_file, i18n::format(texts::too_many_entries, MAX_ENTRIES)},
        {"a damaged segment of a one-segment file", dir / "damaged.vortell", kPassword, std::nullopt, ErrorCode::corrupt_file,
         texts::modified.str()},
        {"a wrong password", dir / "small.vortell", "parolă greșită", std::nullopt, ErrorCode::wrong_password,
         texts::wrong_password.str()},
        // The message names the sizes; only its beginning is compared.
        {"more than the disk has free", dir / "base.vortell", std::nullopt, 1000, ErrorCode::io, "Not enough free space"},
    };
    const auto staging = pc.folders.data / "import-staging" / "t";
    for (const auto& c : cases) {
        LoadOptions options;
        if (c.free) options.test_free_bytes = [free = *c.free](const fs::path&) { return free; };
        const auto started = std::chrono::steady_clock::now();
        auto r = load(c.file, c.password, staging, options);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().code, c.code) << c.what;
        if (c.free) EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
        else EXPECT_EQ(r.error().message, c.message) << c.what;
        EXPECT_FALSE(fs::exists(staging)) << c.what;
        std::cout << c.what << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
                  << " ms\n";
    }
    // The sizes in each language's own form.
    for (const auto& [lang, tail] : {std::pair{i18n::UiLanguage::en, " MB needed, 0.0 MB free."},
                                     std::pair{i18n::UiLanguage::ro, " MB, sunt 0,0 MB."}}) {
        i18n::ScopedLanguage l(lang);
        LoadOptions options;
        options.test_free_bytes = [](const fs::path&) { return std::uint64_t{1000}; };
        auto r = load(dir / "base.vortell", std::nullopt, staging, options);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message.ends_with(tail)) << r.error().message;
    }
    EXPECT_EQ(pc.vault->get("provider:openai").value(), "sk-test-123456");
}

// Only the files a row names are staged and moved into place: a recording that no imported call
// names never reaches the recordings folder.
TEST(Transfer, AFileNoRowNamesIsNeitherStagedNorMoved) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    populate(pc);
    std::unique_ptr<Loaded> base;
    auto [data, files] = bundle_text(dir, pc, base);
    std::vector<std::pair<std::string, fs::path>> carried;
    for (const auto& f : files) carried.emplace_back(f.name, f.path);
    spit(dir / "orphan.wav", std::string(1 << 20, '\0'));
    carried.emplace_back("recordings/orphan.wav", dir / "orphan.wav");
    carried.emplace_back("documents/nobody.pdf", dir / "orphan.wav");
    const auto file = sealed(dir / "orphans.vortell", data, carried);

    Computer target(dir / "target");
    auto loaded = load(file, std::nullopt, target.folders.data / "import-staging" / "t");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    std::vector<std::string> staged;
    for (const auto& f : (*loaded)->files) staged.push_back(f.name);
    EXPECT_EQ(staged, (std::vector<std::string>{"documents/d1.pdf", "recordings/c1.wav"}));
    ASSERT_TRUE(apply(*target.db, *target.vault, target.folders, no_models(), **loaded, {ImportMode::merge, false}).has_value());
    EXPECT_TRUE(fs::exists(target.folders.recordings / "c1.wav"));
    EXPECT_FALSE(fs::exists(target.folders.recordings / "orphan.wav"));
    EXPECT_FALSE(fs::exists(target.folders.documents / "nobody.pdf"));
}

// The vault kept in files, so that what a killed process wrote can be read after it died.
class FileKeyring final : public secrets::SecretBackend {
public:
    explicit FileKeyring(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
    Result<std::optional<std::string>> get(std::string_view name) override {
        if (!fs::exists(dir_ / std::string(name))) return std::optional<std::string>();
        return std::optional<std::string>(slurp(dir_ / std::string(name)));
    }
    Result<void> set(std::string_view name, std::string_view text) override {
        spit(dir_ / std::string(name), std::string(text));
        return {};
    }
    Result<void> remove(std::string_view name) override {
        fs::remove(dir_ / std::string(name));
        return {};
    }

private:
    fs::path dir_;
};

// The export of `populate`'s computer, carrying one key ("provider:openai" = "sk-from-file").
fs::path file_with_a_key(const TempDir& dir) {
    Computer pc(dir / "pc");
    populate(pc);
    EXPECT_TRUE(do_export(pc, dir / "a.vortell", false).has_value());
    return rewrite(dir, dir / "a.vortell", [](Bundle& b) {
        b.secrets = std::map<std::string, std::string>{{"provider:openai", "sk-from-file"}};
    });
}

// The process killed between an import's steps: the database holds all of the file or none of it,
// and this computer's keys are never replaced by the file's without the import (nor lost). The
// next start's recovery then leaves every imported document and recording with its file and
// nothing staged; an import that had not committed leaves no file of the backup behind.
TEST(TransferCrash, KilledBetweenTheStepsNoKeyIsLostOrReplaced) {
    // The child is forked where the statement stands ("fast" death tests), so it works on this
    // test's folders.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir("transfer");
    const auto file = file_with_a_key(dir);
    for (const std::string step : {"journal", "safety_copy", "committed", "keys", "first_file", "files"}) {
        const auto root = dir / ("target-" + step);
        fs::create_directories(root);
        auto open_vault = [&] { return secrets::Secrets(std::make_shared<FileKeyring>(root / "keyring")); };
        {
            auto db = db::Db::open(root / "vortell.sqlite").value();
            ASSERT_TRUE(open_vault().set("provider:openai", "sk-owner").has_value());
        }
        auto import_and_die = [&] {
            Folders folders{root, root / "documents", root / "recordings"};
            auto db = db::Db::open(root / "vortell.sqlite").value();
            auto vault = open_vault();
            auto loaded = load(file, kPassword, root / "import-staging" / "t").value();
            (void)apply(*db, vault, folders, no_models(), *loaded, {ImportMode::merge, false}, [&](std::string_view done) {
                if (done == step) ::kill(::getpid(), SIGKILL);
            });
            std::exit(0);
        };
        EXPECT_EXIT(import_and_die(), ::testing::KilledBySignal(SIGKILL), "") << step;
        // The next start: the database and the keyring as the process left them.
        auto db = db::Db::open(root / "vortell.sqlite").value();
        const Folders folders{root, root / "documents", root / "recordings"};
        const auto recovered = recover_import(*db, folders);
        ASSERT_TRUE(recovered.has_value()) << step;
        const auto agents = db->with([](db::Conn& c) { return c.query_i64("SELECT count(*) FROM agents"); }).value();
        const auto key = open_vault().get("provider:openai").value();
        const bool committed = step != "safety_copy" && step != "journal";
        if (!committed) {
            EXPECT_EQ(agents, 0) << step;
            EXPECT_EQ(key, "sk-owner");
        } else if (step == "committed") {
            EXPECT_EQ(agents, 1);  // imported; the file's key never written, the owner's kept
            EXPECT_EQ(key, "sk-owner");
        } else {
            EXPECT_EQ(agents, 1) << step;
            EXPECT_EQ(key, "sk-from-file") << step;
        }
        EXPECT_EQ(recovered->finished, committed && step != "files") << step;
        EXPECT_EQ(fs::exists(folders.documents / "d1.pdf"), committed) << step;
        EXPECT_EQ(fs::exists(folders.recordings / "c1.wav"), committed) << step;
        if (committed) {
            EXPECT_EQ(slurp(folders.documents / "d1.pdf"), "%PDF-1.4 body") << step;
            const auto rec = db->with([](db::Conn& c) {
                return c.query_one("SELECT recording_path FROM calls WHERE id = 'c1'", [](const db::Row& r) { return r.text(0); });
            });
            ASSERT_TRUE(rec.has_value()) << step;
            EXPECT_EQ(fs::path(*rec), folders.recordings / "c1.wav") << step;
        }
        EXPECT_FALSE(fs::exists(root / "import-staging")) << step;
        EXPECT_FALSE(fs::exists(root / "import-journal.json")) << step;
        // An import the kill cut short before its commit leaves no safety copy (its room is the
        // disk's again); one that committed keeps its copy, whole.
        const auto copies = backup_folders(root);
        EXPECT_EQ(recovered->copy_removed, !committed) << step;
        if (committed) {
            ASSERT_EQ(copies.size(), 1u) << step;
            EXPECT_TRUE(fs::is_regular_file(root / copies[0] / "vortell.sqlite")) << step;
        } else {
            EXPECT_TRUE(copies.empty()) << step << ": " << (copies.empty() ? "" : copies[0]);
        }
        const auto mark = db->with([](db::Conn& c) {
            return c.query_i64("SELECT count(*) FROM settings WHERE key = 'transfer.import_journal'");
        });
        EXPECT_EQ(mark.value(), 0) << step;
        // Cut after its commit and before the vault took the file's key: the key the file brought
        // is a to-do the user is shown, as the import's result would have listed it; past the
        // vault write, or before the commit, there is nothing to tell.
        i18n::ScopedLanguage en(i18n::UiLanguage::en);
        const auto left = interrupted_import(*db, root);
        ASSERT_TRUE(left.has_value()) << step;
        if (step == "committed") {
            EXPECT_EQ(recovered->keys_owed, std::vector<std::string>{"provider:openai"});
            ASSERT_TRUE(left->has_value());
            ASSERT_EQ((*left)->todo.size(), 1u);
            EXPECT_EQ((*left)->todo[0].kind, TransferTodoKind::key);
            EXPECT_EQ((*left)->todo[0].text, "Enter again: The OpenAI API key.");
            EXPECT_TRUE(fs::is_directory((*left)->backup_dir)) << (*left)->backup_dir;
            ASSERT_TRUE(dismiss_interrupted(*db).has_value());
            EXPECT_FALSE(interrupted_import(*db, root).value().has_value());
        } else {
            EXPECT_TRUE(recovered->keys_owed.empty()) << step;
            EXPECT_FALSE(left->has_value()) << step;
        }
        // A second start finds nothing left to do.
        const auto again = recover_import(*db, folders);
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(again->finished || again->dropped) << step;
        EXPECT_FALSE(interrupted_import(*db, root).value().has_value()) << step;
    }
}

// An import cut short after its commit, whose next start finds the data disk full: the files are
// put in place at once, and what the database still owes (the key to enter again, the journal's
// mark) is written once there is room, with no restart; meanwhile the journal stays, so a kill
// before that loses nothing either.
TEST(TransferCrash, ARecoveryOnAFullDiskIsFinishedOnceThereIsRoom) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir("transfer");
    test::SmallDisk disk(dir / "small", 24 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const auto file = file_with_a_key(dir);
    const fs::path root = disk.dir();
    const Folders folders{root, root / "documents", root / "recordings"};
    const db::OpenOptions on_disk{.reserve = root / "disk-reserve", .reserve_bytes = 4 << 20,
                                  .room_check = std::chrono::milliseconds(20)};
    auto open_vault = [&] { return secrets::Secrets(std::make_shared<FileKeyring>(dir / "keyring")); };
    auto import_and_die = [&] {
        auto db = db::Db::open(root / "vortell.sqlite", on_disk).value();
        auto vault = open_vault();
        auto loaded = load(file, kPassword, root / "import-staging" / "t").value();
        (void)apply(*db, vault, folders, no_models(), *loaded, {ImportMode::merge, false}, [&](std::string_view done) {
            if (done == "committed") ::kill(::getpid(), SIGKILL);
        });
        std::exit(0);
    };
    EXPECT_EXIT(import_and_die(), ::testing::KilledBySignal(SIGKILL), "");

    const auto filler = disk.fill();
    auto db = db::Db::open(root / "vortell.sqlite", on_disk).value();
    ASSERT_TRUE(db->disk_full());
    const auto recovered = recover_import(*db, folders);
    ASSERT_TRUE(recovered.has_value()) << recovered.error();
    EXPECT_TRUE(recovered->finished);
    EXPECT_EQ(slurp(folders.documents / "d1.pdf"), "%PDF-1.4 body");
    EXPECT_TRUE(fs::exists(root / "import-journal.json")) << "the journal went before what it owes was kept";
    auto mark = [&] {
        return db->with([](db::Conn& c) {
            return c.query_i64("SELECT count(*) FROM settings WHERE key = 'transfer.import_journal'");
        }).value();
    };
    EXPECT_EQ(mark(), 1);
    EXPECT_FALSE(interrupted_import(*db, root).value().has_value());

    fs::remove(filler);
    ASSERT_TRUE(test::eventually([&] { return interrupted_import(*db, root).value().has_value(); }, std::chrono::seconds(20)))
        << "the key to enter again was not kept once there was room";
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const auto left = interrupted_import(*db, root).value();
    ASSERT_EQ(left->todo.size(), 1u);
    EXPECT_EQ(left->todo[0].text, "Enter again: The OpenAI API key.");
    ASSERT_TRUE(test::eventually([&] { return mark() == 0; }));
    EXPECT_FALSE(fs::exists(root / "import-journal.json"));
    EXPECT_EQ(backup_folders(root).size(), 1u) << "the committed import's safety copy stays";
}

// A journal edited to name files outside its folders moves nothing at the next start, and the
// mark and the journal go all the same.
TEST(TransferCrash, AJournalNamingAPathOutsideItsFoldersMovesNothing) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    spit(dir / "pc" / "import-staging" / "t" / "documents" / "d1.pdf", "staged");
    spit(dir / "secret.txt", "outside");
    for (const std::string evil : {R"("place":["documents/../../secret.txt"],"retire":[])",
                                   R"("place":[],"retire":["../../secret.txt"])", R"("place":["/etc/passwd"],"retire":[])",
                                   R"("place":["other/d1.pdf"],"retire":[])"}) {
        spit(dir / "pc" / "import-journal.json", R"({"id":"j1","staging":"t","backup":"backup-x",)" + evil + "}");
        pc.sql(R"(INSERT OR REPLACE INTO settings (key, value) VALUES ('transfer.import_journal', '"j1"'))");
        spit(dir / "pc" / "import-staging" / "t" / "documents" / "d1.pdf", "staged");
        auto r = recover_import(*pc.db, pc.folders);
        ASSERT_TRUE(r.has_value()) << evil;
        EXPECT_FALSE(r->finished) << evil;
        EXPECT_EQ(slurp(dir / "secret.txt"), "outside") << evil;
        EXPECT_FALSE(fs::exists(pc.folders.documents / "secret.txt")) << evil;
        EXPECT_FALSE(fs::exists(dir / "pc" / "import-journal.json")) << evil;
        EXPECT_EQ(pc.count("SELECT count(*) FROM settings WHERE key = 'transfer.import_journal'"), 0) << evil;
    }
}

// A second name of a file of the user's at a name an import writes beside its own files (the
// journal's temporary name, the name a file moved in from another disk was copied to first): the
// journal and the file are written, the user's file keeps its bytes.
TEST(Transfer, TheImportNeverWritesThroughAFileBesideItsOwn) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    const fs::path users = dir / "users.txt";
    spit(users, "the user's");
    fs::create_hard_link(users, dir / "pc" / "import-journal.json.part");
    Journal j{"j1", "t", "backup-x", {"recordings/r1.wav"}, {}, {}};
    ASSERT_TRUE(write_journal(pc.folders, j));
    EXPECT_EQ(slurp(users), "the user's");
    EXPECT_NE(slurp(dir / "pc" / "import-journal.json").find("\"j1\""), std::string::npos);

    // From another disk: /dev/shm, where it is one.
    std::string made = "/dev/shm/vortell-transfer-XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const fs::path other = made;
    struct Gone {
        fs::path p;
        ~Gone() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } gone{other};
    struct stat here {}, there {};
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system for a move";
    }
    spit(other / "r1.wav", "the recording");
    fs::create_hard_link(users, pc.folders.recordings / "r1.wav.part");
    ASSERT_FALSE(move_file(other / "r1.wav", pc.folders.recordings / "r1.wav"));
    EXPECT_EQ(slurp(pc.folders.recordings / "r1.wav"), "the recording");
    EXPECT_FALSE(fs::exists(other / "r1.wav"));
    EXPECT_EQ(slurp(users), "the user's");
}

// A safety copy a kill left half-made (its part, in a backup folder) goes at the next start with
// its folder, and so does a folder a kill left empty; a whole copy, a folder holding anything else
// beside the part, and a link stay.
TEST(Transfer, AHalfMadeSafetyCopyGoesWithItsFolder) {
    TempDir dir("transfer");
    const fs::path data = dir / "data";
    fs::create_directories(data / "backup-2026-12-31-101500");
    spit(data / "backup-2026-12-31-101500" / std::string(kSafetyCopyPart), "half");
    fs::create_directories(data / "backup-2026-12-30-090000");
    spit(data / "backup-2026-12-30-090000" / "vortell.sqlite", "whole");
    fs::create_directories(data / "backup-2026-12-29-080000");
    spit(data / "backup-2026-12-29-080000" / std::string(kSafetyCopyPart), "half");
    spit(data / "backup-2026-12-29-080000" / "notes.txt", "the owner's");
    fs::create_directories(dir / "elsewhere");
    spit(dir / "elsewhere" / std::string(kSafetyCopyPart), "not ours");
    fs::create_directory_symlink(dir / "elsewhere", data / "backup-link");

    // Killed after its folder was made, before the journal named it.
    fs::create_directories(data / "backup-2026-12-31-101501");

    EXPECT_EQ(remove_unfinished_safety_copies(data), 2u);
    EXPECT_FALSE(fs::exists(data / "backup-2026-12-31-101500"));
    EXPECT_FALSE(fs::exists(data / "backup-2026-12-31-101501"));
    EXPECT_EQ(slurp(data / "backup-2026-12-30-090000" / "vortell.sqlite"), "whole");
    EXPECT_FALSE(fs::exists(data / "backup-2026-12-29-080000" / std::string(kSafetyCopyPart)));
    EXPECT_EQ(slurp(data / "backup-2026-12-29-080000" / "notes.txt"), "the owner's");
    EXPECT_EQ(slurp(dir / "elsewhere" / std::string(kSafetyCopyPart)), "not ours");
}

// The recovery of an import that never committed takes back its safety copy, and nothing else:
// only the folder the import made (the identity its journal names), never through a link, only
// the copy's own files, the folder only once they were all it held. A journal of an earlier
// version, which names no identity, leaves its copy.
TEST(TransferCrash, AnUncommittedImportsRecoveryRemovesItsOwnSafetyCopyOnly) {
    TempDir dir("transfer");
    Computer pc(dir / "pc");
    const fs::path data = pc.folders.data;
    auto inode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return static_cast<std::uint64_t>(st.st_ino);
    };
    spit(dir / "users" / "vortell.sqlite", "the user's database");
    struct Case {
        std::string what;
        std::function<std::optional<std::uint64_t>(const fs::path& folder)> make;  // the identity the journal names
        bool folder_goes;
        std::vector<std::string> left;  // what stays in the folder (or where its link leads)
        std::vector<std::string> gone = {};
    } cases[] = {
        {"the import's folder with its whole copy",
         [&](const fs::path& f) {
             spit(f / "vortell.sqlite", "copy");
             return inode(f);
         },
         true, {}},
        {"the import's folder with its part",
         [&](const fs::path& f) {
             spit(f / std::string(kSafetyCopyPart), "half");
             spit(f / (std::string(kSafetyCopyPart) + "-journal"), "half");
             return inode(f);
         },
         true, {}},
        {"the import's folder, something else put in it",
         [&](const fs::path& f) {
             spit(f / "vortell.sqlite", "copy");
             spit(f / "notes.txt", "the owner's");
             return inode(f);
         },
         false, {"notes.txt"}, {"vortell.sqlite"}},
        {"a link named as the copy",
         [&](const fs::path& f) {
             fs::create_directories(f);
             fs::create_symlink(dir / "users" / "vortell.sqlite", f / "vortell.sqlite");
             return inode(f);
         },
         false, {"vortell.sqlite"}},
        {"another folder under the name the journal gives",
         [&](const fs::path& f) {
             spit(f / "vortell.sqlite", "an older copy");
             return inode(f) + 1;
         },
         false, {"vortell.sqlite"}},
        {"a link in the folder's place",
         [&](const fs::path& f) {
             fs::create_directory_symlink(dir / "users", f);
             return inode(dir / "users");
         },
         false, {"vortell.sqlite"}},
        {"a journal of an earlier version",
         [&](const fs::path& f) {
             spit(f / "vortell.sqlite", "copy");
             return std::nullopt;
         },
         false, {"vortell.sqlite"}},
    };
    for (const auto& c : cases) {
        const fs::path folder = data / "backup-2027-01-01-120000";
        const auto id = c.make(folder);
        Journal j{new_journal_id(), "t", folder.filename().string(), {}, {}, {}, id};
        ASSERT_TRUE(write_journal(pc.folders, j).has_value());
        const auto r = recover_import(*pc.db, pc.folders);
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_TRUE(r->dropped) << c.what;
        EXPECT_EQ(r->copy_removed, c.folder_goes) << c.what;
        EXPECT_EQ(fs::exists(fs::symlink_status(folder)), !c.folder_goes) << c.what;
        for (const auto& name : c.left) EXPECT_TRUE(fs::exists(fs::symlink_status(folder / name))) << c.what << ": " << name;
        for (const auto& name : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name))) << c.what << ": " << name;
        EXPECT_EQ(slurp(dir / "users" / "vortell.sqlite"), "the user's database") << c.what;
        EXPECT_FALSE(fs::exists(data / "import-journal.json")) << c.what;
        fs::remove_all(folder);
    }
}

// A keyring that refuses the file's keys after the commit: the import stands, this computer's
// keys are untouched, and the to-do list names each key to enter again.
TEST(Transfer, KeysTheKeyringRefusesAfterTheCommitBecomeToDos) {
    TempDir dir("transfer");
    const auto file = file_with_a_key(dir);
    Computer target(dir / "target");
    ASSERT_TRUE(target.vault->set("provider:openai", "sk-here").has_value());
    target.backend->set_fault([](secrets::MemoryBackend::Op op, std::string_view) -> std::optional<AppError> {
        if (op == secrets::MemoryBackend::Op::set) return AppError::make(ErrorCode::secrets, "locked");
        return std::nullopt;
    });
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    auto loaded = load(file, kPassword, target.folders.data / "import-staging" / "t").value();
    auto r = apply(*target.db, *target.vault, target.folders, no_models(), *loaded, {ImportMode::merge, false});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(target.count("SELECT count(*) FROM agents"), 1);
    EXPECT_EQ(target.vault->get("provider:openai").value(), "sk-here");
    std::vector<std::string> keys;
    for (const auto& t : r->result.todo) {
        if (t.kind == TransferTodoKind::key) keys.push_back(t.text);
    }
    EXPECT_EQ(keys, std::vector<std::string>{"Enter again: The OpenAI API key."});
}

}  // namespace flow_tests
}  // namespace vortell::transfer
