// Migration 25 over every column of the system's stored texts: what a previous version's import
// of a damaged backup left there (a cut form, the marker alone, a form nested in a form, another
// version's form, an error of megabytes) becomes the readable text it holds, no sentence longer than the
// system keeps; a form this version wrote, and the words of a caller, stay as they are. Migration
// 26 over the places that keep stored phrases from then on (the turns' words, a tool's result, the
// summary and the fields): the words they held lose only the mark of a stored form they began with.
#include <algorithm>
#include <iterator>
#include <utility>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/phrase.h"
#include "db/db_support.h"
#include "db/migrations.h"
#include "db/stored_texts.h"

namespace vortell::db {
namespace {

using test::scalar;

const std::string kMark = "\x1ev1";

struct Column {
    const char* what;
    const char* read;  // SQL giving the text of the place in row `c1`, `c2` by ?1
};

// Every place of the store, read back as the text the column holds there.
const Column kColumns[] = {
    {"the call's error", "SELECT error FROM calls WHERE id = ?1"},
    {"the verdict's reason", "SELECT outcome_reason FROM calls WHERE id = ?1"},
    {"the end reason's detail", "SELECT end_reason ->> '$.detail' FROM calls WHERE id = ?1"},
    {"the webhook's error", "SELECT webhook_status ->> '$.error' FROM calls WHERE id = ?1"},
    {"a fallback's cause", "SELECT latency ->> '$.switches[0].cause' FROM calls WHERE id = ?1"},
    {"a tool's line", "SELECT text FROM call_turns WHERE call_id = ?1 AND role = 'tool'"},
    {"the run's answer", "SELECT answer FROM after_call_runs WHERE call_id = ?1"},
    {"the run's error", "SELECT error FROM after_call_runs WHERE call_id = ?1"},
    {"the run's warning", "SELECT warnings ->> '$[0]' FROM after_call_runs WHERE call_id = ?1"},
    {"a round's error", "SELECT error FROM after_call_rounds WHERE call_id = ?1"},
    {"a step's result", "SELECT result FROM after_call_steps WHERE call_id = ?1"},
    {"a document's error", "SELECT error FROM documents WHERE id = 'd-' || ?1"},
};

std::string text_at(Conn& c, const Column& col, const std::string& id) {
    auto st = c.prepare(col.read).value();
    EXPECT_TRUE(st.bind(1, id));
    EXPECT_TRUE(st.step().value()) << col.what;
    return st.row().opt_text(0).value().value_or("(null)");
}

// The same text in every place of one call (and its document).
void seed(Conn& c, const std::string& id, const std::string& text) {
    ASSERT_TRUE(c.execute(
        "INSERT INTO calls (id, source, status, started_at, error, outcome_reason, end_reason, webhook_status, latency) "
        "VALUES (?1, 'sip', 'error', 1, ?2, ?2, json_object('kind', 'error', 'detail', ?2), "
        "json_object('ok', json('false'), 'error', ?2), json_object('switches', json_array(json_object('stage', 'llm', "
        "'cause', ?2))))",
        id, text));
    ASSERT_TRUE(c.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms) VALUES (?1, 0, 'tool', ?2, 0), "
                          "(?1, 1, 'caller', ?2, 0)",
                          id, text));
    ASSERT_TRUE(c.execute("INSERT INTO after_call_runs (call_id, run, status, answer, error, warnings, created_at, updated_at) "
                          "VALUES (?1, 1, 'error', ?2, ?2, json_array(?2), 1, 1)",
                          id, text));
    ASSERT_TRUE(c.execute("INSERT INTO after_call_rounds (call_id, run, idx, started_at, error) VALUES (?1, 1, 0, 0, ?2)", id, text));
    ASSERT_TRUE(c.execute("INSERT INTO after_call_steps (call_id, run, idx, tool, status, result, started_at) "
                          "VALUES (?1, 1, 0, 't', 'failed', ?2, 0)",
                          id, text));
    ASSERT_TRUE(c.execute("INSERT INTO documents (id, name, kind, source, status, error, created_at, updated_at) "
                          "VALUES ('d-' || ?1, 'n', 'txt', 's', 'error', ?2, 1, 1)",
                          id, text));
}

TEST(StoredTexts, MigrationTwentyFiveMakesWhatAnImportLeftReadable) {
    constexpr i18n::Text kSaid{"Furnizorul nu răspunde.", "The provider isn't responding.", "Il fornitore non risponde.",
                               "El proveedor no responde."};
    const std::string whole = i18n::Phrase(kSaid).stored();
    struct Case {
        const char* what;
        std::string stored;
        std::string after;  // what every place holds after the migration
    };
    const Case cases[] = {
        {"a form cut short", kMark + R"({"ro":"Eroare","en":"Err)", "Eroare"},
        {"the marker alone", kMark, ""},
        {"another version", "\x1ev7" + std::string(R"({"en":"Newer"})"), "Newer"},
        {"values of the wrong type", kMark + R"({"ro":5,"en":["Inside"]})", "Inside"},
        {"a form nested in a form", kMark + json::Value({{"ro", whole}, {"en", whole}}).dump(), whole},
        {"a sentence of 100,000 characters", kMark + json::Value({{"en", std::string(100'000, 'e')}}).dump(),
         std::string(i18n::kMaxStoredChars, 'e')},
        {"a long plain text", std::string(30'000, 'p'), std::string(i18n::kMaxStoredChars, 'p')},
        {"a form this version wrote", whole, whole},
        {"an older row's sentence", "The provider isn't responding.", "The provider isn't responding."},
    };
    auto c = open_at_version(24).value();
    int n = 0;
    for (const auto& k : cases) seed(c, "c" + std::to_string(n++), k.stored);
    ASSERT_TRUE(migrate_to(c, 25));
    n = 0;
    for (const auto& k : cases) {
        const std::string id = "c" + std::to_string(n++);
        for (const auto& col : kColumns) EXPECT_EQ(text_at(c, col, id), k.after) << k.what << ": " << col.what;
        // A caller's words are never read as a stored text: they stay as they were.
        EXPECT_EQ(text_at(c, {"a caller's line", "SELECT text FROM call_turns WHERE call_id = ?1 AND role = 'caller'"}, id),
                  k.stored)
            << k.what;
    }
    // Every place of schema 25 is read above.
    EXPECT_EQ(std::count_if(std::begin(stored_texts::PLACES), std::end(stored_texts::PLACES),
                            [](const stored_texts::Place& p) { return p.since <= 25; }),
              std::ssize(kColumns));
}

TEST(StoredTexts, MigrationTwentySixKeepsTheWordsTheNewPlacesHeld) {
    const Column kWords[] = {
        {"a caller's line", "SELECT text FROM call_turns WHERE call_id = ?1 AND role = 'caller'"},
        {"an agent's line", "SELECT text FROM call_turns WHERE call_id = ?1 AND role = 'agent'"},
        {"a tool's result", "SELECT meta ->> '$.tool_result' FROM call_turns WHERE call_id = ?1 AND role = 'tool'"},
        {"the summary", "SELECT summary FROM calls WHERE id = ?1"},
        {"a field's value", "SELECT extracted ->> '$[1].value' FROM calls WHERE id = ?1"},
    };
    // Written by a previous version: the words as they came, a mark of a stored form in front or not.
    const std::string forged = kMark + R"({"ro":"[număr ascuns]","en":"[hidden number]"})";
    const std::string plain = "Numărul meu e 0722 123 456.";
    auto c = open_at_version(25).value();
    for (const auto& [id, text] : {std::pair{std::string("c1"), forged}, std::pair{std::string("c2"), plain}}) {
        ASSERT_TRUE(c.execute("INSERT INTO calls (id, source, status, started_at, summary, extracted, error) VALUES "
                              "(?1, 'sip', 'resolved', 1, ?2, json_array(json_object('key', 'k', 'label', 'K', 'value', 'v'), "
                              "json_object('key', 'n', 'label', 'N', 'value', ?2)), ?3)",
                              id, text, forged));
        ASSERT_TRUE(c.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms, meta) VALUES "
                              "(?1, 0, 'caller', ?2, 0, '{}'), (?1, 1, 'agent', ?2, 1, '{}'), "
                              "(?1, 2, 'tool', 'x', 2, json_object('tool_name', 'x', 'tool_result', ?2))",
                              id, text));
    }
    ASSERT_TRUE(migrate_to(c, 26));
    for (const auto& col : kWords) {
        EXPECT_EQ(text_at(c, col, "c1"), forged.substr(1)) << col.what;
        EXPECT_EQ(text_at(c, col, "c2"), plain) << col.what;
    }
    // The other field and a place of schema 25 (whose form is the system's) are as they were.
    EXPECT_EQ(text_at(c, {"a field", "SELECT extracted ->> '$[0].value' FROM calls WHERE id = ?1"}, "c1"), "v");
    EXPECT_EQ(text_at(c, {"the error", "SELECT error FROM calls WHERE id = ?1"}, "c1"), forged);
    EXPECT_EQ(std::count_if(std::begin(stored_texts::PLACES), std::end(stored_texts::PLACES),
                            [](const stored_texts::Place& p) { return p.since == 26; }),
              std::ssize(kWords));
}

}  // namespace
}  // namespace vortell::db
