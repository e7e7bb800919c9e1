// One damaged stored value hides nothing. Each case of one table damages one column of one row,
// in two ways: in the database file, with the library's own API on a second connection (checks
// off, as a database tool or another program leaves it), and in a backup file rewritten by hand
// and imported. After either, every read that shows the row answers (the call list, the groups,
// the caller's history, the call page, the CSV export, the dashboard, the agents, numbers,
// documents, folders, tool servers, after-call history and journal, the settings, the retention
// pass); the damaged value reads as absent (or its bytes as U+FFFD); the other rows are all
// there; the damage is logged once; and the damaged call or agent can be deleted. The import's
// preview names the repaired row, and what the database took is what the read showed.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/retention_task.h"
#include "commands/commands_support.h"
#include "core/base64.h"
#include "db/cells.h"
#include "db/functions.h"
#include "db/settings.h"
#include "db/shapes.h"
#include "retention/pass.h"
#include "transfer/bundle.h"
#include "transfer/container.h"
#include "transfer/load.h"

namespace vortell::commands::test {
namespace damaged_rows {

namespace fs = std::filesystem;

constexpr std::string_view kCall = "DAMAGED1";
constexpr std::string_view kOther = "GOODCALL";
const std::string kFFFD = "\xEF\xBF\xBD";

struct Case {
    const char* what;
    const char* table;
    const char* key_column;
    const char* key;  // "{agent}" is the first agent's id
    const char* column;
    std::string stored;  // the damaged bytes, stored as TEXT (as a BLOB with `blob`)
    // The read that shows the value, the member of its answer and what it holds there.
    const char* command;
    const char* pointer;
    json::Value expected;
    // What the database holds in the column of the damaged rows after the backup's import: a
    // text, null for NULL, or an object for a record (compared as JSON, whatever the order of its
    // members). Spelled here, not asked of the application's own checks.
    json::Value taken;
    bool blob = false;
    // Whether the import's preview names it: a byte that is not UTF-8 reaches no import, as the
    // backup's writer writes U+FFFD in its place (and the read shows the same).
    bool repaired_on_import = true;
};

class DamagedRows : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        ok("settings_update", {{"patch", {{"language", "en"}}}});
    }

    // The calls, turns, run, number, document, folder and tool server every case starts from.
    void seed() {
        // A case may have deleted an agent: both are made again.
        ASSERT_TRUE(state_->db->with([](db::Conn& c) { return c.exec("DELETE FROM agents"); }));
        agent_ = ok("agent_create_from_template", {{"template", "support"}})["id"].get<std::string>();
        ok("agent_create_from_template", {{"template", "support"}});
        ASSERT_TRUE(state_->db->with([&](db::Conn& c) -> Result<void> {
            for (const char* t : {"calls", "numbers", "documents", "knowledge_folders", "mcp_servers"}) {
                VT_CHECK(c.exec(fmt::format("DELETE FROM {}", t)));
            }
            const std::string engine =
                R"({"stt":["cloud","deepgram","nova-3"],"llm":["cloud","groq","m"],"tts":["cloud","cartesia","sonic",null]})";
            const std::string latency = R"({"stt_ms":10,"llm_ms":20,"tts_ms":30,"switches":[]})";
            const std::string clock = R"({"local_time":"10:00","local_date":"2025-01-01","timezone":"Europe/Bucharest",)"
                                      R"("source":"auto","morning_until":"12:00","day_until":"18:00","greeting":"Bună ziua","moment":"zi"})";
            const std::string extracted = R"([{"key":"nume","label":"Nume","value":"Ana"}])";
            // Calls of the last hour: the retention pass among the reads keeps them.
            const std::int64_t now = util::now_ms();
            for (const auto& [id, at] : {std::pair{std::string(kCall), now - 60'000}, std::pair{std::string(kOther), now - 120'000}}) {
                VT_CHECK(c.execute(
                    "INSERT INTO calls (id, agent_id, agent_name, source, direction, from_number, status, mode, engine, "
                    "started_at, ended_at, duration_ms, summary, extracted, latency, webhook_status, end_reason, clock, "
                    "outcome) VALUES (?1, ?2, 'Ana', 'sip', 'inbound', '+40700000001', 'resolved', 'cloud', ?3, ?4, ?5, "
                    "1000, 'A summary.', ?6, ?7, '{\"at\":1,\"ok\":true,\"status_code\":200,\"latency_ms\":5}', "
                    "'{\"kind\":\"agent_hangup\",\"detail\":null}', ?8, 'achieved')",
                    id, agent_, engine, at, at + 1000, extracted, latency, clock));
                VT_CHECK(c.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms, meta) VALUES "
                                   "(?1, 0, 'caller', 'Bună ziua', 0, '{\"stt_ms\":5}'), (?1, 1, 'agent', 'Salut', 1, '{}')",
                                   id));
            }
            VT_CHECK(c.execute("INSERT INTO after_call_runs (call_id, run, agent_id, status, answer, tools, warnings, "
                               "created_at, updated_at) VALUES (?1, 1, ?2, 'done', 'Done.', '[]', '[]', 1, 1)",
                               std::string(kCall), agent_));
            VT_CHECK(c.execute("INSERT INTO numbers (id, provider, sid, e164, label, agent_id, schedule, status, "
                               "created_at, updated_at, route, forward_rules) VALUES ('num1', 'sip', 'sip:1', '+40210000000', "
                               "'Office', ?1, '{}', 'active', 1, 1, 'sip', '{}')",
                               agent_));
            VT_CHECK(c.execute("INSERT INTO knowledge_folders (id, name, tags, created_at, updated_at) VALUES "
                               "('fold1', 'Prices', '[\"a\"]', 1, 1)"));
            VT_CHECK(c.execute("INSERT INTO documents (id, name, kind, source, status, tags, created_at, updated_at, "
                               "folder_id) VALUES ('doc1', 'Prices', 'url', 'https://example.org/', 'indexed', '[\"a\"]', "
                               "1, 1, 'fold1')"));
            VT_CHECK(c.execute("INSERT INTO mcp_servers (id, prefix, config, tools, created_at, updated_at) VALUES "
                               "('srv1', 'srv', '{\"name\":\"Server\",\"transport\":\"http\",\"url\":\"http://127.0.0.1:9/\","
                               "\"enabled\":false}', '[]', 1, 1)"));
            return {};
        }));
    }

    std::string key_of(const Case& k) const { return std::string(k.key) == "{agent}" ? agent_ : k.key; }

    // The damage written into the database file by a second connection, as another program would.
    void damage_file(const Case& k) {
        // A connection of its own on the file, with the SQL functions the schema's triggers call
        // (a change of a call's source recomputes its caller key) and the checks off.
        auto conn = db::Conn::open(state_->paths.db_path.string(), {.create = false});
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(db::register_functions(*conn));
        ASSERT_TRUE(conn->busy_timeout(10'000));
        ASSERT_TRUE(conn->exec("PRAGMA ignore_check_constraints = ON"));
        const std::string sql = fmt::format("UPDATE \"{}\" SET \"{}\" = ?1 WHERE \"{}\" = ?2", k.table, k.column, k.key_column);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(k.stored.data()), k.stored.size());
        const auto changed = k.blob ? conn->execute(sql, db::Blob{bytes}, key_of(k)) : conn->execute(sql, k.stored, key_of(k));
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_GT(*changed, 0) << k.what;
    }

    // The same damage in a backup of the seed, rewritten by hand and imported in place of
    // everything here; gives the preview.
    json::Value damage_backup(const Case& k, const fs::path& exported) {
        return import_rewritten(exported, [&](transfer::Bundle& b) {
            bool found = false;
            for (auto& row : b.tables[k.table]) {
                if (transfer::text_of(row, k.key_column) != key_of(k)) continue;
                found = true;
                if (k.blob) {
                    row[k.column] = {{"$blob", base64::encode(k.stored)}};
                } else {
                    row[k.column] = k.stored;  // written with U+FFFD for bytes that are not UTF-8
                }
            }
            EXPECT_TRUE(found) << k.what;
        });
    }

    // The backup rewritten by `change` and imported in place of everything here; gives the preview.
    template <class F>
    json::Value import_rewritten(const fs::path& exported, F&& change) {
        auto loaded = transfer::load(exported, std::nullopt, root_ / "stage-rewrite").value();
        transfer::Bundle& b = loaded->bundle;
        change(b);
        const auto out = root_ / "damaged.vortell";
        transfer::Header h;
        h.schema = b.schema;
        h.app_version = "1.0.0";
        auto w = transfer::Writer::create(out, h, std::nullopt).value();
        EXPECT_TRUE(w->stream("data.json", transfer::bundle_size(b), [&](transfer::Sink& s) { return transfer::write_bundle(b, s); }));
        EXPECT_TRUE(w->finish());
        const auto preview = ok("transfer_inspect", {{"path", out.string()}, {"password", nullptr}});
        ok("transfer_import", {{"token", preview["token"]}, {"options", {{"mode", "replace"}, {"take_calls", false}}}});
        return preview;
    }

    // Every read that shows one of the seeded rows; each must answer, and find all of them.
    void every_read_answers(const std::string& where) {
        const auto list = ok("call_list", {{"filter", json::Value::object()}});
        EXPECT_EQ(list["items"].size(), 2u) << where << ": call_list";
        const auto groups = ok("call_groups", {{"filter", json::Value::object()}, {"sort", "recent"}});
        EXPECT_EQ(groups["calls"], 2) << where << ": call_groups";
        const auto history = ok("call_caller_history", {{"call_id", kCall}});
        EXPECT_EQ(history["calls"]["items"].size(), 2u) << where << ": call_caller_history";
        ok("call_get", {{"id", kCall}});
        const auto csv_path = root_ / "calls.csv";
        EXPECT_EQ(ok("call_export_csv", {{"filter", json::Value::object()}, {"path", csv_path.string()}, {"tz_offset_min", 0}}), 2)
            << where << ": CSV";
        ok("dashboard_stats", {{"day_start_ms", 0}, {"month_start_ms", 0}});
        EXPECT_EQ(ok("agent_list").size(), 2u) << where << ": agent_list";
        ok("agent_get", {{"id", agent_}});
        EXPECT_EQ(ok("number_list").size(), 1u) << where << ": number_list";
        EXPECT_EQ(ok("doc_list").size(), 1u) << where << ": doc_list";
        ok("knowledge_tree");
        EXPECT_EQ(ok("mcp_server_list").size(), 1u) << where << ": mcp_server_list";
        const json::Value query = {{"agent_id", agent_}, {"filter", "all"}, {"search", ""}, {"limit", 50}};
        EXPECT_EQ(ok("after_call_history", {{"query", query}})["items"].size(), 1u) << where << ": after_call_history";
        ok("after_call_run", {{"call_id", kCall}, {"run", 1}});
        EXPECT_TRUE(state_->db->with([](db::Conn& c) { return db::settings::load(c); })) << where << ": the settings";
        const auto pass = retention::run(*state_->db, state_->settings(), app::retention_folders(*state_), util::now_ms());
        EXPECT_FALSE(pass.error) << where << ": the retention pass: " << pass.error->message;
    }

    // `once`: the damage is also logged once however often the row is read (what a backup brings
    // is no damage by the time it is read: it was repaired).
    void check_case(const Case& k, const std::string& where, bool once) {
        every_read_answers(where);
        json::Value args = json::Value::object();
        const std::string command = k.command;
        if (command == "call_get") args = {{"id", kCall}};
        if (command == "agent_get") args = {{"id", agent_}};
        if (command == "after_call_run") args = {{"call_id", kCall}, {"run", 1}};
        const auto answer = ok(command, args);
        const auto at = json::Value::json_pointer(k.pointer);
        ASSERT_TRUE(answer.is_object() || answer.is_array()) << where;
        ASSERT_TRUE(answer.contains(at)) << where << ": " << answer.dump().substr(0, 600);
        EXPECT_EQ(answer[at], k.expected) << where;
        if (once) {
            const auto lines = db::test_damage_lines();
            every_read_answers(where + ", read again");
            EXPECT_EQ(db::test_damage_lines(), lines) << where << ": the damage is logged again";
        }
        // The damaged call or agent can be deleted.
        const std::string table = k.table;
        if (table == "calls" || table == "call_turns" || table == "after_call_runs") {
            EXPECT_EQ(ok("call_delete", {{"ids", {kCall}}}), 1) << where << ": call_delete";
            EXPECT_EQ(ok("call_list", {{"filter", json::Value::object()}})["items"].size(), 1u) << where;
        }
        if (table == "agents") {
            ok("agent_delete", {{"id", agent_}});
            EXPECT_EQ(ok("agent_list").size(), 1u) << where;
        }
    }

    std::string agent_;
};

std::vector<Case> cases() {
    const std::string ff_extracted = R"([{"key":"nume","label":"Nume","value":"Ana )" + std::string("\xFF") + "\"}]";
    const std::string ff_advanced = "{\"\xFF\":1,\"max_duration_s\":600}";
    const json::Value no_meta = json::Value::object();
    // The backup's writer puts U+FFFD in place of a byte that is not UTF-8.
    const std::string fffd_extracted = R"([{"key":"nume","label":"Nume","value":"Ana )" + kFFFD + "\"}]";
    const std::string fffd_advanced = "{\"" + kFFFD + "\":1,\"max_duration_s\":600}";
    const json::Value null = nullptr;
    // A privacy that cannot be read keeps no personal data and records nothing.
    const json::Value unread_privacy = {{"record", false},         {"retention_days", 0},
                                        {"no_personal_data", true}, {"dnc_detection", true},
                                        {"redact_sensitive", true}};
    const json::Value blank_stage = {{"kind", "cloud"}, {"provider", ""}, {"model", ""}, {"voice", nullptr}};
    const json::Value always_on = {{"always_on", true}, {"name", ""}, {"intervals", json::Value::array()}};
    return {
        {"extracted that does not parse", "calls", "id", "DAMAGED1", "extracted", "[{", "call_get", "/call/extracted",
         json::Value::array(), "[]"},
        {"extracted holding FF in a value", "calls", "id", "DAMAGED1", "extracted", ff_extracted, "call_get",
         "/call/extracted/0/value", "Ana " + kFFFD, fffd_extracted, false, false},
        {"latency that is not JSON", "calls", "id", "DAMAGED1", "latency", "fast", "call_get", "/call/latency", nullptr, null},
        {"an engine of the wrong shape", "calls", "id", "DAMAGED1", "engine", R"({"stt":1})", "call_get", "/call/engine",
         nullptr, null},
        {"end_reason that is not JSON", "calls", "id", "DAMAGED1", "end_reason", "[", "call_get", "/call/end_reason", nullptr,
         null},
        {"clock that is not JSON", "calls", "id", "DAMAGED1", "clock", "10:00", "call_get", "/call/clock", nullptr, null},
        {"a status that names none", "calls", "id", "DAMAGED1", "status", "gone", "call_get", "/call/status", "error", "error"},
        {"a source that names none", "calls", "id", "DAMAGED1", "source", "fax", "call_get", "/call/source", "sip", "sip"},
        {"a summary stored as a BLOB", "calls", "id", "DAMAGED1", "summary", "\xFF\x00", "call_get", "/call/summary", nullptr,
         null, true},
        {"a turn's meta that does not parse", "call_turns", "call_id", "DAMAGED1", "meta", "{", "call_get", "/turns/0/meta/stt_ms",
         nullptr, "{}"},
        {"a turn's role that names none", "call_turns", "call_id", "DAMAGED1", "role", "robot", "call_get", "/turns/1/role",
         "tool", "tool"},
        {"tools that are not JSON", "agents", "id", "{agent}", "tools", "nope", "agent_get", "/tools", json::Value::array(), "[]"},
        {"advanced holding FF in a key", "agents", "id", "{agent}", "advanced", ff_advanced, "agent_get",
         "/advanced/max_duration_s", 600, fffd_advanced, false, false},
        {"privacy that does not parse", "agents", "id", "{agent}", "privacy", "[", "agent_get", "/privacy/no_personal_data", true,
         unread_privacy},
        {"a stage that is not JSON", "agents", "id", "{agent}", "stt", "deepgram", "agent_get", "/stt/provider", "", blank_stage},
        {"a schedule that does not parse", "numbers", "id", "num1", "schedule", "{", "number_list", "/0/e164", "+40210000000",
         always_on},
        {"a number's carrier that names none", "numbers", "id", "num1", "provider", "fax", "number_list", "/0/provider", "sip",
         "sip"},
        {"document tags that are not JSON", "documents", "id", "doc1", "tags", "a,b", "doc_list", "/0/tags", json::Value::array(),
         "[]"},
        {"folder tags that are not JSON", "knowledge_folders", "id", "fold1", "tags", "a,b", "doc_list", "/0/name", "Prices",
         "[]"},
        {"a tool server's configuration that is not JSON", "mcp_servers", "id", "srv1", "config", "x", "mcp_server_list",
         "/0/name", "srv", "{}"},
        {"a run's status that names none", "after_call_runs", "call_id", "DAMAGED1", "status", "odd", "after_call_run",
         "/item/status", "interrupted", "interrupted"},
    };
}

TEST_F(DamagedRows, ADamagedValueInTheDatabaseFileHidesNothing) {
    for (const auto& k : cases()) {
        SCOPED_TRACE(k.what);
        db::test_forget_reported_damage();
        seed();
        damage_file(k);
        check_case(k, std::string("in the file: ") + k.what, true);
    }
}

TEST_F(DamagedRows, ADamagedValueInABackupIsRepairedAndNamed) {
    seed();
    const auto exported = ok("transfer_export", {{"path", (root_ / "seed").string()},
                                                 {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    for (const auto& k : cases()) {
        SCOPED_TRACE(k.what);
        const auto preview = damage_backup(k, exported["path"].get<std::string>());
        // The preview names what the check repaired.
        const std::string checks = preview["checks"].dump();
        if (k.repaired_on_import) {
            EXPECT_NE(checks.find(k.column), std::string::npos) << k.what << ": " << checks.substr(0, 600);
        }
        // The database took what a read shows, never the damage.
        const auto stored = state_->db->with([&](db::Conn& c) {
            return c.query_all(fmt::format("SELECT \"{}\" FROM \"{}\" WHERE \"{}\" = ?1", k.column, k.table, k.key_column),
                               [](const db::Row& r) { return r.opt_text(0); }, key_of(k));
        });
        ASSERT_TRUE(stored) << k.what;
        EXPECT_FALSE(stored->empty()) << k.what;
        for (const auto& v : *stored) {
            if (k.taken.is_object()) {
                ASSERT_TRUE(v) << k.what;
                EXPECT_EQ(json::Value::parse(*v, nullptr, false), k.taken) << k.what;
            } else {
                EXPECT_EQ(v ? json::Value(*v) : json::Value(nullptr), k.taken) << k.what;
            }
        }
        check_case(k, std::string("in a backup: ") + k.what, false);
    }
}

// An export carries no damage on: what it writes of a damaged row is what a read shows of it.
TEST_F(DamagedRows, AnExportCarriesNoDamageOn) {
    seed();
    const auto all = cases();
    for (const auto& k : all) {
        const std::string table = k.table;
        if (table == "calls" || table == "agents") damage_file(k);
    }
    const auto exported = ok("transfer_export", {{"path", (root_ / "damaged").string()},
                                                 {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    auto loaded = transfer::load(exported["path"].get<std::string>(), std::nullopt, root_ / "stage-again").value();
    EXPECT_TRUE(loaded->repairs.empty());
    const auto& call = loaded->bundle.tables["calls"];
    const auto damaged = std::find_if(call.begin(), call.end(), [](const transfer::Row& r) { return r["id"] == kCall; });
    ASSERT_NE(damaged, call.end());
    EXPECT_EQ((*damaged)["status"], "error");
    EXPECT_EQ((*damaged)["summary"], nullptr);
    EXPECT_EQ((*damaged)["latency"], nullptr);
}

// A row without its key cannot be named, replaced or deleted: the import leaves it out, says so,
// and takes the others; a setting that is not JSON keeps this computer's value.
TEST_F(DamagedRows, ARowWithoutItsKeyIsLeftOutAndSaid) {
    seed();
    const auto exported = ok("transfer_export", {{"path", (root_ / "seed").string()},
                                                 {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    auto loaded = transfer::load(exported["path"].get<std::string>(), std::nullopt, root_ / "stage-rewrite").value();
    transfer::Bundle& b = loaded->bundle;
    transfer::Row keyless = b.tables["agents"].front();
    keyless["id"] = 7;
    b.tables["agents"].push_back(std::move(keyless));
    b.settings["server_port"] = "{";
    const auto out = root_ / "keyless.vortell";
    transfer::Header h;
    h.schema = b.schema;
    h.app_version = "1.0.0";
    auto w = transfer::Writer::create(out, h, std::nullopt).value();
    ASSERT_TRUE(w->stream("data.json", transfer::bundle_size(b), [&](transfer::Sink& s) { return transfer::write_bundle(b, s); }));
    ASSERT_TRUE(w->finish());
    const auto preview = ok("transfer_inspect", {{"path", out.string()}, {"password", nullptr}});
    const auto checks = preview["checks"];
    EXPECT_EQ(checks[0], "The agent at position 3 in the file has no identifier and isn't imported.") << checks.dump();
    EXPECT_EQ(checks[1], "The setting “server_port” couldn't be read and isn't imported.") << checks.dump();
    ok("transfer_import", {{"token", preview["token"]}, {"options", {{"mode", "replace"}, {"take_calls", false}}}});
    EXPECT_EQ(ok("agent_list").size(), 2u);
    EXPECT_EQ(ok("call_list", {{"filter", json::Value::object()}})["items"].size(), 2u);
}

// The free texts a backup brings are kept to their bounds, as the application ships them [characters],
// whatever the application's own checks say: each below comes 40 characters longer (of two bytes
// each, so that a bound counted in bytes shows) and is stored with exactly its bound.
struct FreeTextBound {
    const char* table;
    const char* column;
    std::size_t max_chars;
};
constexpr FreeTextBound kFreeTextBounds[] = {
    {"calls", "agent_name", 80},
    {"calls", "summary", 8'000},
    {"calls", "outcome_reason", 500},
    {"call_turns", "text", 16'000},  // the turns of the caller and the agent; the system's notes are kept otherwise
    {"agents", "name", 80},
    {"agents", "description", 500},
    {"agents", "prompt", 100'000},
    {"agents", "first_message", 4'000},
    {"documents", "name", 255},
    {"documents", "description", 500},
    {"knowledge_folders", "name", 120},
    {"knowledge_folders", "description", 500},
};

std::size_t chars(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
        return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    }));
}

TEST_F(DamagedRows, AFreeTextPastItsBoundInABackupComesInAtItsBound) {
    seed();
    const auto exported = ok("transfer_export", {{"path", (root_ / "seed").string()},
                                                 {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    const auto preview = import_rewritten(exported["path"].get<std::string>(), [](transfer::Bundle& b) {
        for (const auto& bound : kFreeTextBounds) {
            std::string text;
            for (std::size_t i = 0; i < bound.max_chars + 40; ++i) text += "ă";
            auto& rows = b.tables[bound.table];
            EXPECT_FALSE(rows.empty()) << bound.table;
            for (auto& row : rows) row[bound.column] = text;
        }
    });
    EXPECT_NE(preview["checks"].dump().find("imported shortened"), std::string::npos) << preview["checks"].dump();
    for (const auto& bound : kFreeTextBounds) {
        const auto stored = state_->db->with([&](db::Conn& c) {
            return c.query_all(fmt::format("SELECT \"{}\" FROM \"{}\"", bound.column, bound.table),
                               [](const db::Row& r) { return r.opt_text(0); });
        });
        ASSERT_TRUE(stored) << bound.table << "." << bound.column;
        EXPECT_FALSE(stored->empty()) << bound.table << "." << bound.column;
        for (const auto& v : *stored) {
            ASSERT_TRUE(v) << bound.table << "." << bound.column;
            EXPECT_EQ(chars(*v), bound.max_chars) << bound.table << "." << bound.column;
            EXPECT_EQ(v->find_first_not_of("\xC4\x83"), std::string::npos) << bound.table << "." << bound.column;
        }
    }
}

// A text where a number belongs ("started_at": "yesterday") is repaired like any damage: the
// preview names the column, and the database holds a number or nothing there, never the text.
TEST_F(DamagedRows, ATextInANumberColumnOfABackupIsRepairedAndNamed) {
    seed();
    const auto exported = ok("transfer_export", {{"path", (root_ / "seed").string()},
                                                 {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    struct NumberCase {
        const char* table;
        const char* key_column;
        const char* key;
        const char* column;
        const char* text;
    };
    const NumberCase cases[] = {
        {"calls", "id", "DAMAGED1", "started_at", "yesterday"},
        {"calls", "id", "DAMAGED1", "duration_ms", "long"},
        {"calls", "id", "DAMAGED1", "cost_usd", "cheap"},
        {"call_turns", "call_id", "DAMAGED1", "at_ms", "soon"},
        {"agents", "id", "{agent}", "created_at", "today"},
        {"numbers", "id", "num1", "updated_at", "later"},
        {"documents", "id", "doc1", "created_at", "12 May"},
    };
    auto key = [&](const NumberCase& k) { return std::string(k.key) == "{agent}" ? agent_ : std::string(k.key); };
    const auto preview = import_rewritten(exported["path"].get<std::string>(), [&](transfer::Bundle& b) {
        for (const auto& k : cases) {
            bool found = false;
            for (auto& row : b.tables[k.table]) {
                if (transfer::text_of(row, k.key_column) != key(k)) continue;
                row[k.column] = k.text;
                found = true;
            }
            EXPECT_TRUE(found) << k.table << "." << k.column;
        }
    });
    const std::string checks = preview["checks"].dump();
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{}.{}", k.table, k.column));
        EXPECT_NE(checks.find(k.column), std::string::npos) << checks.substr(0, 600);
        const auto kinds = state_->db->with([&](db::Conn& c) {
            return c.query_all(fmt::format("SELECT typeof(\"{0}\") || ':' || COALESCE(\"{0}\", '') FROM \"{1}\" WHERE \"{2}\" = ?1",
                                           k.column, k.table, k.key_column),
                               [](const db::Row& r) { return r.text(0); }, key(k));
        });
        ASSERT_TRUE(kinds);
        ASSERT_FALSE(kinds->empty());
        // A required time that does not read is kept as the empty text, which no reader takes as a
        // time and no comparison with a moment finds earlier (so retention never takes it as old).
        const bool required_time = std::string_view(k.column).ends_with("_at");
        for (const auto& kind : *kinds) {
            EXPECT_TRUE(kind.starts_with("integer:") || kind.starts_with("real:") || kind == "null:" ||
                        (required_time && kind == "text:"))
                << kind;
        }
    }
    const auto call = ok("call_get", {{"id", kCall}});
    EXPECT_TRUE(call["call"]["started_at"].is_number()) << call["call"].dump().substr(0, 300);
    ok("agent_get", {{"id", agent_}});
    EXPECT_EQ(ok("number_list").size(), 1u);
    EXPECT_EQ(ok("doc_list").size(), 1u);
}

}  // namespace damaged_rows
}  // namespace vortell::commands::test
