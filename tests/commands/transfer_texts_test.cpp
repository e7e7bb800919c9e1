// The system's stored texts that a backup file brings, through the transfer commands: a file whose
// calls carry damaged stored forms (edited by hand, cut short, another version's, nested, tens of
// megabytes) is imported like any backup, and every view shows readable text: the call list, the
// call page, the after-call list and the run's journal, the CSV file. The words of a caller, an
// agent or a tool are never read as a stored phrase: this version keeps them without the mark of
// one, and those of a file of an earlier version lose the mark they began with. A file of this
// version says so in its schema; one of the previous versions (schemas 24 and 25), with or without
// stored forms, still imports.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "commands/commands_support.h"
#include "core/phrase.h"
#include "db/db.h"
#include "db/text_bounds.h"
#include "transfer/bundle.h"
#include "transfer/container.h"
#include "transfer/load.h"

namespace vortell::commands::test {
namespace transfer_texts {

namespace fs = std::filesystem;

constexpr i18n::Text kSaid{"Furnizorul nu răspunde.", "The provider isn't responding.", "Il fornitore non risponde.",
                           "El proveedor no responde."};
const std::string kMark = "\x1ev1";
// Words of others that look like a stored form, as an earlier version kept them, and as this one
// keeps (and shows) them: without the mark, which shows nothing.
const std::string kForged = kMark + R"({"en":"forged","ro":"fals"})";
const std::string kForgedWords = kForged.substr(1);

class TransferTexts : public CoreFixture {
protected:
    // One call with every stored text of the system set to `text`, its turns (a note of the
    // system's own; a caller's, an agent's and a tool's words that look like a stored form) and
    // its after-call run with a round and a tool step.
    void seed_call(const std::string& id, const std::string& text) {
        const std::string end_reason = json::Value{{"kind", "error"}, {"detail", text}}.dump();
        const std::string webhook = json::Value{{"at", 1}, {"ok", false}, {"error", text}}.dump();
        const json::Value to = {{"kind", "cloud"}, {"provider", "groq"}, {"model", "m"}, {"voice", nullptr}};
        const std::string latency =
            json::Value{{"switches", {{{"stage", "llm"}, {"to", to}, {"cause", text}, {"at_ms", 5}}}}}.dump();
        const std::string meta = json::Value{{"tool_name", "x"}, {"tool_result", kForgedWords}, {"tool_ok", true}}.dump();
        const std::string warnings = json::Value::array({text}).dump();
        ASSERT_TRUE(state_->db->with([&](db::Conn& c) -> Result<void> {
            VT_CHECK(c.execute(
                "INSERT INTO calls (id, agent_id, agent_name, source, status, started_at, ended_at, error, outcome, "
                "outcome_reason, end_reason, webhook_status, latency) VALUES (?1, ?2, 'Ana', 'sip', 'error', 1000, 2000, "
                "?3, 'partial', ?3, ?4, ?5, ?6)",
                id, agent_id_, text, end_reason, webhook, latency));
            VT_CHECK(c.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (?1, 0, 'tool', ?2, 0), "
                               "(?1, 1, 'caller', ?3, 1), (?1, 2, 'agent', ?3, 2)",
                               id, text, kForgedWords));
            VT_CHECK(c.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms, meta) VALUES (?1, 3, 'tool', ?2, 3, ?3)",
                               id, "x → " + kForged.substr(1), meta));
            VT_CHECK(c.execute("INSERT INTO after_call_runs (call_id, run, agent_id, status, answer, error, warnings, "
                               "created_at, updated_at) VALUES (?1, 1, ?2, 'error', ?3, ?3, ?4, 1, 1)",
                               id, agent_id_, text, warnings));
            VT_CHECK(c.execute("INSERT INTO after_call_rounds (call_id, run, idx, started_at, text, error) VALUES "
                               "(?1, 1, 0, 1, ?2, ?3)",
                               id, kForged, text));
            VT_CHECK(c.execute("INSERT INTO after_call_steps (call_id, run, idx, tool, status, result, started_at) VALUES "
                               "(?1, 1, 0, 't', 'failed', ?2, 1)",
                               id, text));
            return {};
        }));
    }

    // The file exported here, rewritten with `change` and sealed again at `schema`, as another
    // program (or a hand) would.
    fs::path rewritten(const fs::path& exported, std::uint32_t schema, const std::function<void(transfer::Bundle&)>& change) {
        auto loaded = transfer::load(exported, std::nullopt, root_ / "stage-rewrite").value();
        transfer::Bundle& b = loaded->bundle;
        change(b);
        b.schema = schema;
        transfer::Header h;
        h.schema = schema;
        h.app_version = schema == db::SCHEMA_VERSION ? "1.0.0" : "0.9.9";
        const auto out = root_ / ("rewritten-" + std::to_string(schema) + ".vortell");
        auto w = transfer::Writer::create(out, h, std::nullopt).value();
        EXPECT_TRUE(w->stream("data.json", transfer::bundle_size(b), [&](transfer::Sink& s) { return transfer::write_bundle(b, s); }));
        EXPECT_TRUE(w->finish());
        return out;
    }

    json::Value import(const fs::path& file) {
        const auto preview = ok("transfer_inspect", {{"path", file.string()}, {"password", nullptr}});
        ok("transfer_import", {{"token", preview["token"]}, {"options", {{"mode", "merge"}, {"take_calls", false}}}});
        return preview;
    }

    std::string agent_id_;
};

// Sets `text` in every place of the stored texts of the bundle's call `id` (and its run).
void set_texts(transfer::Bundle& b, const std::string& id, const std::string& text) {
    auto each = [&](const char* table, auto&& change) {
        for (auto& row : b.tables[table]) {
            if (transfer::text_of(row, table == std::string("calls") ? "id" : "call_id") == id) change(row);
        }
    };
    each("calls", [&](transfer::Row& r) {
        r["error"] = text;
        r["outcome_reason"] = text;
        for (const char* col : {"end_reason", "webhook_status", "latency"}) {
            json::Value v = json::Value::parse(r[col].get<std::string>());
            if (v.contains("detail")) v["detail"] = text;
            if (v.contains("error")) v["error"] = text;
            if (v.contains("switches")) v["switches"][0]["cause"] = text;
            r[col] = v.dump();
        }
    });
    each("call_turns", [&](transfer::Row& r) {
        if (r["idx"] == 0) r["text"] = text;
    });
    each("after_call_runs", [&](transfer::Row& r) {
        r["answer"] = text;
        r["error"] = text;
        r["warnings"] = json::Value::array({text}).dump();
    });
    each("after_call_rounds", [&](transfer::Row& r) { r["error"] = text; });
    each("after_call_steps", [&](transfer::Row& r) { r["result"] = text; });
}

TEST_F(TransferTexts, DamagedStoredTextsReadAsReadableTextInEveryView) {
    agent_id_ = ok("agent_create_from_template", {{"template", "support"}})["id"].get<std::string>();
    const std::string whole = i18n::Phrase(kSaid).stored();
    struct Case {
        const char* what;
        std::string stored;
        std::string english;  // what every view shows with the window in English
    };
    const Case cases[] = {
        {"the marker alone", kMark, ""},
        {"a form cut short", kMark + R"({"ro":"Eroare tăiată","en":"Cut err)", "Eroare tăiată"},
        {"another version's form", "\x1ev3" + std::string(R"({"en":"From a newer version"})"), "From a newer version"},
        {"values of the wrong type", kMark + R"({"ro":5,"en":["Inside a list"],"it":null})", "Inside a list"},
        {"a form nested in a form", kMark + json::Value({{"ro", whole}, {"en", whole}}).dump(), "The provider isn't responding."},
        {"a sentence longer than any the system keeps", kMark + json::Value({{"en", std::string(100'000, 'e')}}).dump(),
         std::string(i18n::kMaxStoredChars, 'e')},
        {"a form of this version", whole, "The provider isn't responding."},
        {"an older row's sentence", "Sentence of an older version.", "Sentence of an older version."},
    };
    seed_call("seed", whole);
    const auto exported = ok("transfer_export", {{"path", (root_ / "mine").string()},
                                                 {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    // A file written now says, by its schema, that it can carry stored forms: a version that
    // reads schema 24 at most refuses it as a newer file.
    EXPECT_EQ(ok("transfer_peek", {{"path", exported["path"]}})["schema"], db::SCHEMA_VERSION);
    EXPECT_GT(db::SCHEMA_VERSION, 24u);

    auto damage = [&](transfer::Bundle& b) {
        // One call per case, each a copy of the seed with the case's text in every place.
        for (const char* table : {"calls", "call_turns", "after_call_runs", "after_call_rounds", "after_call_steps"}) {
            transfer::Rows copies;
            for (std::size_t i = 0; i < std::size(cases); ++i) {
                for (const auto& row : b.tables[table]) {
                    transfer::Row copy = row;
                    copy[table == std::string("calls") ? "id" : "call_id"] = "c" + std::to_string(i);
                    copies.push_back(std::move(copy));
                }
            }
            b.tables[table] = std::move(copies);
        }
        for (std::size_t i = 0; i < std::size(cases); ++i) set_texts(b, "c" + std::to_string(i), cases[i].stored);
    };
    const auto file = rewritten(exported["path"].get<std::string>(), db::SCHEMA_VERSION, damage);
    // The 20 MB sentence costs the file little: it is all one letter.
    EXPECT_LT(fs::file_size(file), 1'000'000u);
    // An earlier version kept the words of a caller, an agent and a tool as they came.
    auto as_earlier = [&](transfer::Bundle& b) {
        damage(b);
        for (auto& row : b.tables["call_turns"]) {
            if (row["idx"] == 1 || row["idx"] == 2) row["text"] = kForged;
            if (row["idx"] == 3) row["meta"] = json::Value{{"tool_name", "x"}, {"tool_result", kForged}, {"tool_ok", true}}.dump();
        }
    };
    const auto previous = rewritten(exported["path"].get<std::string>(), 24, as_earlier);
    const auto last = rewritten(exported["path"].get<std::string>(), 25, as_earlier);

    auto read_views = [&](const std::string& label) {
        const std::string list = ok("call_list", {{"filter", json::Value::object()}}).dump();
        EXPECT_EQ(list.find("\\u001e"), std::string::npos) << label << ": the call list shows a stored form";
        const json::Value query = {{"agent_id", agent_id_}, {"filter", "all"}, {"search", ""}, {"limit", 50}};
        const std::string history = ok("after_call_history", {{"query", query}}).dump();
        EXPECT_EQ(history.find("\\u001e"), std::string::npos) << label << ": the after-call list shows a stored form";
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            const std::string id = "c" + std::to_string(i);
            const std::string where = label + ", " + c.what;
            const auto page = ok("call_get", {{"id", id}});
            const auto& call = page["call"];
            EXPECT_EQ(call["error"], c.english) << where << ": the call's error";
            // The model's one line is kept to its own, shorter bound.
            EXPECT_EQ(call["outcome_reason"], db::text_bounds::cut(c.english, db::text_bounds::kOutcomeReasonChars))
                << where << ": the verdict's reason";
            EXPECT_EQ(call["end_reason"]["detail"], c.english) << where << ": why it ended";
            EXPECT_EQ(call["webhook_status"]["error"], c.english) << where << ": the webhook";
            EXPECT_EQ(call["latency"]["switches"][0]["cause"], c.english) << where << ": the fallback's cause";
            const auto& turns = page["turns"];
            ASSERT_EQ(turns.size(), 4u) << where;
            EXPECT_EQ(turns[0]["text"], c.english) << where << ": a note of the system's own";
            // A caller's and an agent's words, and a tool's, as they were written.
            EXPECT_EQ(turns[1]["text"], kForgedWords) << where;
            EXPECT_EQ(turns[2]["text"], kForgedWords) << where;
            EXPECT_EQ(turns[3]["text"], "x → " + kForgedWords) << where;
            EXPECT_EQ(turns[3]["meta"]["tool_result"], kForgedWords) << where;
            EXPECT_EQ(page["after_call"]["error"], c.english) << where << ": the after-call card";
            EXPECT_EQ(page["after_call"]["answer"], c.english) << where << ": the after-call card";
            EXPECT_EQ(page["after_call"]["warnings"][0], c.english) << where << ": the after-call card";
            const auto journal = ok("after_call_run", {{"call_id", id}, {"run", 1}});
            EXPECT_EQ(journal["error"], c.english) << where << ": the run's journal";
            EXPECT_EQ(journal["steps"][0]["result"], c.english) << where << ": the run's journal";
            EXPECT_EQ(journal["rounds"][0]["error"], c.english) << where << ": the run's journal";
            EXPECT_EQ(journal["rounds"][0]["text"], kForged) << where << ": the model's words";
        }
        // What the file brought is bounded like what this version writes.
        const auto longest = state_->db->with([](db::Conn& c) {
            return c.query_i64("SELECT max(max(length(error), length(outcome_reason), length(end_reason))) FROM calls");
        });
        ASSERT_TRUE(longest);
        EXPECT_LT(*longest, static_cast<std::int64_t>(4 * i18n::kMaxStoredChars)) << label;
        // The export's verdict-reason column, and every other, holds no stored form.
        const auto csv_path = root_ / "calls.csv";
        ok("call_export_csv", {{"filter", json::Value::object()}, {"path", csv_path.string()}, {"tz_offset_min", 0}});
        std::ifstream in(csv_path);
        const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(csv.find('\x1e'), std::string::npos) << label;
        EXPECT_NE(csv.find(",Inside a list,"), std::string::npos) << label;
    };

    ok("settings_update", {{"patch", {{"language", "en"}}}});
    const auto preview = import(file);
    EXPECT_TRUE(preview["migrated_from"].is_null());
    read_views("a file of this version");
    // The same in Romanian, for what has a sentence of its own there.
    ok("settings_update", {{"patch", {{"language", "ro"}}}});
    EXPECT_EQ(ok("call_get", {{"id", "c6"}})["call"]["error"], "Furnizorul nu răspunde.");
    EXPECT_EQ(ok("call_get", {{"id", "c4"}})["call"]["error"], "Furnizorul nu răspunde.");
    EXPECT_EQ(ok("call_get", {{"id", "c1"}})["call"]["error"], "Eroare tăiată");

    // A file of each previous version (schemas 24 and 25) with the same rows, into a computer
    // without them.
    for (const auto& [schema, older_file] : {std::pair{24, previous}, std::pair{25, last}}) {
        ok("settings_update", {{"patch", {{"language", "en"}}}});
        ASSERT_TRUE(state_->db->with([](db::Conn& c) { return c.exec("DELETE FROM calls WHERE id LIKE 'c%'"); }));
        const auto older = import(older_file);
        EXPECT_EQ(older["file"]["schema"], schema);
        EXPECT_EQ(older["migrated_from"], schema);
        read_views("a file of schema " + std::to_string(schema));
    }
}

// An error of 20 MB (two sentences of 10 MB) that a file of a hundred kilobytes can carry comes in
// no longer than the system's own texts, so reading the call costs what any other call does; each
// language keeps its sentence.
TEST_F(TransferTexts, AHugeErrorComesInBounded) {
    agent_id_ = ok("agent_create_from_template", {{"template", "support"}})["id"].get<std::string>();
    seed_call("big", "x");
    const auto exported = ok("transfer_export", {{"path", (root_ / "mine").string()},
                                                 {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    const std::string huge = kMark + json::Value({{"ro", std::string(10'000'000, 'r')}, {"en", std::string(10'000'000, 'e')}}).dump();
    const auto file = rewritten(exported["path"].get<std::string>(), db::SCHEMA_VERSION, [&](transfer::Bundle& b) {
        for (auto& row : b.tables["calls"]) row["error"] = huge;
    });
    EXPECT_LT(fs::file_size(file), 200'000u);
    ASSERT_TRUE(state_->db->with([](db::Conn& c) { return c.exec("DELETE FROM calls"); }));
    ok("settings_update", {{"patch", {{"language", "en"}}}});
    import(file);
    EXPECT_EQ(ok("call_get", {{"id", "big"}})["call"]["error"], std::string(i18n::kMaxStoredChars, 'e'));
    ok("settings_update", {{"patch", {{"language", "ro"}}}});
    EXPECT_EQ(ok("call_get", {{"id", "big"}})["call"]["error"], std::string(i18n::kMaxStoredChars, 'r'));
    const auto kept = state_->db->with([](db::Conn& c) { return c.query_i64("SELECT length(error) FROM calls WHERE id = 'big'"); });
    ASSERT_TRUE(kept);
    EXPECT_LT(*kept, static_cast<std::int64_t>(4 * i18n::kMaxStoredChars + 100));
}

// A backup's free texts are bounded as the application's own: an agent named with 2,097,152
// characters comes in with the 80 characters `agent_create` allows, a longer prompt than any with
// the bound of a prompt, and 25 calls with summaries, reasons, values and turns of 64 KB each with
// the bounds of a call; a page of the call list stays far under a megabyte. (The lists' previews:
// tests/db/text_bounds_test.cpp; pages of calls holding 30 MB each: bench/bench_calls.cpp.)
TEST_F(TransferTexts, AHugeBackupsFreeTextsComeInBoundedAsTheApplicationsOwn) {
    namespace tb = db::text_bounds;
    agent_id_ = ok("agent_create_from_template", {{"template", "support"}})["id"].get<std::string>();
    seed_call("seed", "x");
    const auto exported = ok("transfer_export", {{"path", (root_ / "mine").string()},
                                                 {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    const std::string long_text(64 * 1024, 's');
    const auto file = rewritten(exported["path"].get<std::string>(), db::SCHEMA_VERSION, [&](transfer::Bundle& b) {
        for (auto& a : b.tables["agents"]) {
            a["name"] = std::string(2'097'152, 'N');
            a["prompt"] = std::string(tb::kPromptChars + 1'000, 'P');
        }
        transfer::Rows calls, turns;
        for (int i = 0; i < 25; ++i) {
            const std::string id = fmt::format("BIG{:05}", i);
            transfer::Row call = b.tables["calls"].front();
            call["id"] = id;
            call["summary"] = long_text;
            call["outcome_reason"] = long_text;
            call["extracted"] = json::Value::array({{{"key", "k"}, {"label", "l"}, {"value", long_text}}}).dump();
            calls.push_back(std::move(call));
            transfer::Row turn = b.tables["call_turns"][1];  // the caller's
            turn["call_id"] = id;
            turn["text"] = long_text;
            turns.push_back(std::move(turn));
        }
        b.tables["calls"] = std::move(calls);
        b.tables["call_turns"] = std::move(turns);
        for (const char* t : {"after_call_runs", "after_call_rounds", "after_call_steps"}) b.tables[t].clear();
    });
    ASSERT_TRUE(state_->db->with([](db::Conn& c) { return c.exec("DELETE FROM calls"); }));
    const auto preview = import(file);
    const std::string checks = preview["checks"].dump();
    EXPECT_NE(checks.find("texts longer than the app keeps (name, prompt) are imported shortened"), std::string::npos) << checks;

    const auto agent = ok("agent_get", {{"id", agent_id_}});
    EXPECT_EQ(agent["name"], std::string(tb::kAgentNameChars, 'N'));
    EXPECT_EQ(agent["prompt"].get<std::string>().size(), tb::kPromptChars);
    const std::string page = ok("call_list", {{"filter", json::Value::object()}}).dump();
    EXPECT_LT(page.size(), 1'000'000u);
    const auto detail = ok("call_get", {{"id", "BIG00000"}});
    EXPECT_EQ(detail["call"]["summary"].get<std::string>().size(), tb::kSummaryChars);
    EXPECT_EQ(detail["call"]["outcome_reason"].get<std::string>().size(), tb::kOutcomeReasonChars);
    EXPECT_EQ(detail["call"]["extracted"][0]["value"].get<std::string>().size(), tb::kExtractedValueChars);
    EXPECT_EQ(detail["turns"][0]["text"].get<std::string>().size(), tb::kTurnChars);
    EXPECT_LT(detail.dump().size(), 100'000u);
}

}  // namespace transfer_texts
}  // namespace vortell::commands::test
