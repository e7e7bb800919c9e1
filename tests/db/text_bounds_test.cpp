// The bounds of the free texts: the store's own writers keep them, migration 27 brings what a
// previous version's import left in the database to them, and the lists carry only a preview of
// each call.
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/phrase.h"
#include "core/utf8.h"
#include "db/agents.h"
#include "db/calls.h"
#include "db/db_support.h"
#include "db/migrations.h"
#include "db/text_bounds.h"

namespace vortell::db {
namespace {

namespace tb = text_bounds;
using test::count;
using test::scalar;

// Counts Unicode scalars, not bytes: "ș" is one here but two in size(). Tests of plain ASCII text
// may use size() directly, as both counts are then equal.
std::size_t chars(std::string_view s) { return utf8::scalar_count(s); }

// Repeats a piece of several bytes, such as a letter with its accent, which the std::string fill
// constructor cannot do with its single char.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The JSON of n extracted fields, with a key of 100 characters, a label of 200 and a value of the
// given length. All of it is ASCII, so SQL's length() gives the same numbers.
std::string fields_json(std::size_t n, std::size_t value_chars) {
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < n; ++i) {
        list.push_back({{"key", std::string(100, 'k')}, {"label", std::string(200, 'l')}, {"value", std::string(value_chars, 'v')}});
    }
    return list.dump();
}

// Rows are written with plain SQL at schema 26, past the writers that would have bounded them,
// then migrated to 27 and measured. Each oversized row has a short neighbour or a field that must
// come through unchanged, so a migration that rewrites too much fails as well.
TEST(TextBounds, MigrationTwentySevenKeepsWhatAnImportLeftToTheBounds) {
    auto c = open_at_version(26).value();
    // Two mebibytes of letters between spaces. The expected name is made of N alone, so trimming
    // has to come before cutting: the other way round, two of the kept characters would be spaces.
    const std::string name = "  " + std::string(2'097'152, 'N') + "  ";
    // A language profile lives inside the agent's languages column as JSON and has its own prompt,
    // so the migration has to reach into the document and not only cut the column.
    const json::Value profile = {{"language", "en-US"},
                                 {"stt", {{"kind", "cloud"}, {"provider", "p"}, {"model", "m"}}},
                                 {"tts", {{"kind", "cloud"}, {"provider", "p"}, {"model", "m"}}},
                                 {"prompt", std::string(200'000, 'p')},
                                 {"first_message", std::string(5'000, 'f')}};
    // The tool is built as a ToolDef and turned into JSON by the program's own conversion, so the
    // stored document has the shape the program itself writes. Its description and that of its
    // parameter are both too long.
    models::ToolDef def;
    def.id = "t1";
    def.name = "lookup";
    def.description = std::string(3'000, 'd');
    def.url = "https://example.org/";
    def.params.push_back({"q", models::ToolParamType::string, std::string(900, 'q'), false, {}});
    const json::Value tool = json::to_value(def);
    // Agent a2 is the counterpart: its name is only spaces, and its prompt is short and must stay
    // as it is.
    ASSERT_TRUE(c.execute("INSERT INTO agents (id, name, description, prompt, first_message, stt, llm, tts, languages, tools, "
                          "created_at, updated_at) VALUES ('a1', ?1, ?2, ?3, ?4, '{}', '{}', '{}', ?5, ?6, 1, 1), "
                          "('a2', '   ', '', 'short', '', '{}', '{}', '{}', '[]', '[]', 1, 1)",
                          name, std::string(600, 'D'), std::string(200'000, 'P'), std::string(5'000, 'F'),
                          json::Value::array({profile}).dump(), json::Value::array({tool}).dump()));
    // The big call exceeds the bounds in every text and also in the number of fields, 60; the
    // small one is within all of them.
    ASSERT_TRUE(c.execute("INSERT INTO calls (id, agent_name, source, status, started_at, summary, outcome_reason, extracted) "
                          "VALUES ('big', ?1, 'sip', 'resolved', 1, ?2, ?3, ?4), "
                          "('small', 'Ana', 'sip', 'resolved', 2, 'Short.', 'Because.', ?5)",
                          std::string(200, 'A'), std::string(30'000, 's'), std::string(1'000, 'r'), fields_json(60, 3'000),
                          R"([{"key":"nume","label":"Nume","value":"Ana"}])"));
    // The tool's turn has 20,000 characters both in its line and in its result, and only the
    // result is expected to be cut.
    ASSERT_TRUE(c.execute("INSERT INTO call_turns (call_id, idx, role, text, at_ms, meta) VALUES "
                          "('big', 0, 'caller', ?1, 0, '{}'), ('big', 1, 'tool', ?1, 1, ?2), ('small', 0, 'agent', 'Bună', 0, '{}')",
                          std::string(20'000, 't'), json::Value{{"tool_name", "x"}, {"tool_result", std::string(20'000, 'o')}}.dump()));
    ASSERT_TRUE(c.execute("INSERT INTO knowledge_folders (id, name, description, created_at, updated_at) VALUES ('f1', ?1, ?2, 1, 1)",
                          std::string(300, 'F'), std::string(900, 'd')));
    ASSERT_TRUE(c.execute("INSERT INTO documents (id, name, kind, source, description, created_at, updated_at) "
                          "VALUES ('d1', ?1, 'txt', 's', ?2, 1, 1)",
                          std::string(400, 'D'), std::string(900, 'd')));
    // The small call's texts are taken as one JSON string before the migration, so a single
    // comparison afterwards catches a change in any of them, even in how the fields' JSON is
    // written.
    const std::string small_before = scalar(c, "SELECT json_array(agent_name, summary, outcome_reason, extracted) FROM calls WHERE id = 'small'");
    ASSERT_TRUE(migrate_to(c, 27));

    // The agent as `agent_create` takes a name: trimmed and cut; a blank one gets a name.
    EXPECT_EQ(scalar(c, "SELECT name FROM agents WHERE id = 'a1'"), std::string(tb::kAgentNameChars, 'N'));
    EXPECT_EQ(scalar(c, "SELECT name FROM agents WHERE id = 'a2'"), tb::unnamed_agent());
    EXPECT_EQ(count(c, "SELECT length(description) FROM agents WHERE id = 'a1'"), static_cast<std::int64_t>(tb::kAgentDescriptionChars));
    EXPECT_EQ(count(c, "SELECT length(prompt) FROM agents WHERE id = 'a1'"), static_cast<std::int64_t>(tb::kPromptChars));
    EXPECT_EQ(count(c, "SELECT length(first_message) FROM agents WHERE id = 'a1'"), static_cast<std::int64_t>(tb::kGreetingChars));
    // The text is measured inside the JSON, so this also shows that the document can still be read
    // after the cut; cutting the column as plain text would break it.
    EXPECT_EQ(count(c, "SELECT length(languages ->> '$[0].prompt') FROM agents WHERE id = 'a1'"),
              static_cast<std::int64_t>(tb::kPromptChars));
    EXPECT_EQ(count(c, "SELECT length(tools ->> '$[0].description') FROM agents WHERE id = 'a1'"),
              static_cast<std::int64_t>(tb::kToolDescriptionChars));
    EXPECT_EQ(count(c, "SELECT length(tools ->> '$[0].params[0].description') FROM agents WHERE id = 'a1'"),
              static_cast<std::int64_t>(tb::kParamDescriptionChars));
    EXPECT_EQ(scalar(c, "SELECT prompt FROM agents WHERE id = 'a2'"), "short");
    // The call's texts.
    EXPECT_EQ(count(c, "SELECT length(agent_name) FROM calls WHERE id = 'big'"), static_cast<std::int64_t>(tb::kAgentNameChars));
    EXPECT_EQ(count(c, "SELECT length(summary) FROM calls WHERE id = 'big'"), static_cast<std::int64_t>(tb::kSummaryChars));
    EXPECT_EQ(count(c, "SELECT length(outcome_reason) FROM calls WHERE id = 'big'"),
              static_cast<std::int64_t>(tb::kOutcomeReasonChars));
    // The surplus fields are dropped from the list, while those that remain are cut one by one, as
    // the next checks show.
    EXPECT_EQ(count(c, "SELECT json_array_length(extracted) FROM calls WHERE id = 'big'"),
              static_cast<std::int64_t>(tb::kExtractedFields));
    // The maximum over the remaining fields equals the bound only if none exceeds it and at least
    // one reaches it, so cutting too short fails as well.
    EXPECT_EQ(count(c, "SELECT max(length(value ->> '$.key')) FROM calls, json_each(extracted) WHERE calls.id = 'big'"),
              static_cast<std::int64_t>(tb::kExtractedKeyChars));
    EXPECT_EQ(count(c, "SELECT max(length(value ->> '$.label')) FROM calls, json_each(extracted) WHERE calls.id = 'big'"),
              static_cast<std::int64_t>(tb::kExtractedLabelChars));
    EXPECT_EQ(count(c, "SELECT max(length(value ->> '$.value')) FROM calls, json_each(extracted) WHERE calls.id = 'big'"),
              static_cast<std::int64_t>(tb::kExtractedValueChars));
    EXPECT_EQ(scalar(c, "SELECT json_array(agent_name, summary, outcome_reason, extracted) FROM calls WHERE id = 'small'"),
              small_before);
    // The caller's words and the tool's result to the turn's bound; the tool's own line is a
    // stored text, bounded as one (migration 25).
    EXPECT_EQ(count(c, "SELECT length(text) FROM call_turns WHERE call_id = 'big' AND idx = 0"),
              static_cast<std::int64_t>(tb::kTurnChars));
    EXPECT_EQ(count(c, "SELECT length(text) FROM call_turns WHERE call_id = 'big' AND idx = 1"), 20'000);
    EXPECT_EQ(count(c, "SELECT length(meta ->> '$.tool_result') FROM call_turns WHERE call_id = 'big' AND idx = 1"),
              static_cast<std::int64_t>(tb::kTurnChars));
    EXPECT_EQ(scalar(c, "SELECT text FROM call_turns WHERE call_id = 'small'"), "Bună");
    // The knowledge base's.
    EXPECT_EQ(count(c, "SELECT length(name) FROM knowledge_folders"), static_cast<std::int64_t>(tb::kFolderNameChars));
    EXPECT_EQ(count(c, "SELECT length(description) FROM knowledge_folders"), static_cast<std::int64_t>(tb::kKnowledgeDescriptionChars));
    EXPECT_EQ(count(c, "SELECT length(name) FROM documents"), static_cast<std::int64_t>(tb::kDocumentNameChars));
    EXPECT_EQ(count(c, "SELECT length(description) FROM documents"), static_cast<std::int64_t>(tb::kKnowledgeDescriptionChars));
}

// A new database file for each test, used through the same stores as the application. with() runs
// a function on the connection and unwraps its result, so a test gets the value itself.
class Writers : public ::testing::Test {
protected:
    // Declared before the database: members are destroyed in reverse order, so the handle goes
    // before the directory that holds its file.
    test::TempDir dir;
    DbPtr db = test::open_fresh(dir);
    template <class F>
    auto with(F&& f) {
        return db->with(std::forward<F>(f)).value();
    }
};

// An agent's name, where an import or a migration finds it: counted and cut in whole letters (an
// accent written as a mark of its own stays with its letter), within 640 characters in all;
// trimmed as `agent_create` trims it, a byte-order mark at its end with it.
TEST(TextBounds, AnAgentsNameIsBoundInWholeLetters) {
    // Eighty letters, each an e followed by a combining accent: 160 characters. A bound that
    // counted characters in place of letters would cut this name, though it is exactly at the
    // limit.
    const std::string marked = repeat("e\u0301", 80);
    for (const auto* column : {"name", "agent_name"}) {
        const std::string_view table = std::string_view(column) == "name" ? "agents" : "calls";
        // No value means there is nothing to change; a text is returned only when the row has to
        // be rewritten.
        EXPECT_EQ(tb::bounded(table, column, marked), std::nullopt) << column;
        // Two letters too many, an accented e and an x. Both go whole, and the accent of the
        // eightieth letter stays.
        EXPECT_EQ(tb::bounded(table, column, marked + "e\u0301x"), marked) << column;
    }
    // One letter of 701 characters is past the bound whole.
    EXPECT_EQ(tb::bounded("calls", "agent_name", "a" + repeat("\u0301", 700)), "");
    // The single letter cannot be split, so nothing of it is left. A call may keep an empty agent
    // name, but an agent gets the substitute name.
    EXPECT_EQ(tb::bounded("agents", "name", "a" + repeat("\u0301", 700)), tb::unnamed_agent());
    // The byte-order mark is trimmed like a space, although the name is far below the limit.
    EXPECT_EQ(tb::bounded("agents", "name", "Ana\uFEFF"), "Ana");
    // A name that shows nothing (a backup's, a hand-edited row's) is no name.
    EXPECT_EQ(tb::bounded("agents", "name", "\u200B\u200B"), tb::unnamed_agent());
    // The three helpers have to agree on the limit: what name_within accepts at 80 letters it
    // refuses at 81, and cut_name brings the longer name back to the 80.
    EXPECT_TRUE(tb::name_within(marked));
    EXPECT_FALSE(tb::name_within(marked + "a"));
    EXPECT_EQ(tb::cut_name(marked + "a"), marked);
}

// Oversized texts go through the writers and are read back twice, as the whole call and as an item
// of the list, because the two have different bounds: the store's for the call, shorter ones for
// the preview.
TEST_F(Writers, TheStoresKeepTheBoundsAndTheListsAPreview) {
    with([](Conn& c) -> Result<void> {
        VT_CHECK(c.execute("INSERT INTO calls (id, source, status, started_at) VALUES ('CALL0001', 'sip', 'resolved', 1)"));
        return {};
    });
    std::vector<models::ExtractedField> fields(60, {std::string(100, 'k'), std::string(200, 'l'), std::string(3'000, 'v')});
    // The summary uses a letter of two bytes, so 9,000 characters are 18,000 bytes. A cut counted
    // in bytes would keep fewer letters than the bound and fail the count below.
    with([&](Conn& c) { return calls::set_summary(c, "CALL0001", repeat("ș", 9'000), fields); });
    with([&](Conn& c) {
        return calls::set_outcome(c, "CALL0001", models::CallOutcome::partial, i18n::Phrase::verbatim(std::string(900, 'r')));
    });
    const auto caller = with([&](Conn& c) {
        return calls::append_turn(c, "CALL0001", models::TurnRole::caller, std::string(20'000, 'c'), 0, {});
    });
    // The turn returned by append_turn must already be the shortened one, so its caller sees what
    // the database holds and not what it passed in.
    EXPECT_EQ(chars(caller.text), tb::kTurnChars);
    const auto call = with([](Conn& c) { return calls::get(c, "CALL0001"); });
    EXPECT_EQ(chars(*call.summary), tb::kSummaryChars);
    EXPECT_EQ(chars(*call.outcome_reason), tb::kOutcomeReasonChars);
    ASSERT_EQ(call.extracted.size(), tb::kExtractedFields);
    EXPECT_EQ(call.extracted[0].value.size(), tb::kExtractedValueChars);
    EXPECT_EQ(chars(with([](Conn& c) { return calls::turns(c, "CALL0001"); })[0].text), tb::kTurnChars);

    // A page of the list carries a preview of each call; the call itself is whole.
    models::CallFilter filter;
    const auto page = with([&](Conn& c) { return calls::list(c, filter); });
    ASSERT_EQ(page.items.size(), 1u);
    const auto& item = page.items[0];
    // The ellipsis comes on top of the bound, so a cut preview is one character longer than
    // kListTextChars. It is added only where something was cut.
    EXPECT_EQ(*item.summary, std::string(utf8::first_scalars(*call.summary, calls::kListTextChars)) + "…");
    EXPECT_EQ(item.outcome_reason, call.outcome_reason);  // shorter than a preview
    ASSERT_EQ(item.extracted.size(), calls::kListFields);
    EXPECT_EQ(item.extracted[0].value, std::string(calls::kListShortChars, 'v') + "…");
    // The key is not shortened for the list: it arrives at the store's own bound, without an
    // ellipsis.
    EXPECT_EQ(item.extracted[0].key, std::string(tb::kExtractedKeyChars, 'k'));
    // Turning the whole call into an item by hand has to give the same as the page; a change to
    // one way of making previews has to be made in the other too.
    EXPECT_EQ(calls::list_item(call), item);
    // A short call goes into the list as it is.
    models::Call plain = call;
    plain.summary = "Short.";
    plain.outcome_reason = "Because.";
    plain.extracted = {{"nume", "Nume", "Ana"}};
    EXPECT_EQ(calls::list_item(plain), plain);
}

// Masked words are kept in every UI language: each language's sentence is cut alone, so the form
// stays one, and a page of the list cuts the sentence of the language of now, not the form.
TEST_F(Writers, AStoredFormIsCutSentenceBySentence) {
    with([](Conn& c) -> Result<void> {
        VT_CHECK(c.execute("INSERT INTO calls (id, source, status, started_at) VALUES ('CALL0002', 'sip', 'resolved', 1)"));
        return {};
    });
    // Builds a phrase whose sentence in each language is one letter repeated n times. The letter
    // is picked by the language's number, and the loop below uses the same lookup, so a sentence
    // from the wrong language shows at once.
    const auto each = [](std::size_t n) {
        return i18n::Phrase::each([n](i18n::UiLanguage l) { return std::string(n, "RIEA"[static_cast<int>(l)]); });
    };
    // Each sentence alone exceeds the summary's bound, and the stored form holds them all. Cutting
    // the form as one text would end it in the middle and lose the later languages.
    with([&](Conn& c) { return calls::set_summary(c, "CALL0002", each(9'000).stored(), {}); });
    with([&](Conn& c) {
        return calls::append_turn(c, "CALL0002", models::TurnRole::agent, each(20'000).stored(), 0, {});
    });
    for (const auto lang : {i18n::UiLanguage::ro, i18n::UiLanguage::en, i18n::UiLanguage::es}) {
        // The language has to be set before reading, as the sentence is chosen then; the row
        // itself is the same in each round.
        const i18n::ScopedLanguage in(lang);
        const char letter = "RIEA"[static_cast<int>(lang)];
        const auto call = with([](Conn& c) { return calls::get(c, "CALL0002"); });
        EXPECT_EQ(*call.summary, std::string(tb::kSummaryChars, letter));
        EXPECT_EQ(with([](Conn& c) { return calls::turns(c, "CALL0002"); })[0].text, std::string(tb::kTurnChars, letter));
        models::CallFilter filter;
        const auto page = with([&](Conn& c) { return calls::list(c, filter); });
        ASSERT_EQ(page.items.size(), 1u);
        // The preview is cut from the chosen sentence. Cut from the stored form, it would show the
        // form's mark and JSON instead of the letter.
        EXPECT_EQ(*page.items[0].summary, std::string(calls::kListTextChars, letter) + "…");
    }
}

// normalize treats the long texts and the name differently: a prompt, description or greeting that
// is too long is accepted and shortened, while a name is refused. It works on the input alone,
// without the connection.
TEST_F(Writers, AnAgentsTextsAreKeptToTheirBounds) {
    auto in = models::AgentInput{};
    in.name = "Ana";
    in.stt = {models::StageKind::cloud, "deepgram", "nova-3", std::nullopt};
    in.llm = {models::StageKind::cloud, "groq", "m", std::nullopt};
    in.tts = {models::StageKind::cloud, "cartesia", "sonic", std::nullopt};
    in.prompt = std::string(150'000, 'p');
    in.description = std::string(700, 'd');
    in.first_message = std::string(6'000, 'f');
    const auto kept = agents::normalize(in);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->prompt.size(), tb::kPromptChars);
    EXPECT_EQ(kept->description.size(), tb::kAgentDescriptionChars);
    EXPECT_EQ(kept->first_message.size(), tb::kGreetingChars);
    // A name past the limit is refused, as it always was: the owner chooses the shorter one.
    in.name = std::string(81, 'n');
    // 81 letters are one past the limit of 80. Migration 27 cuts such a name where it finds it in
    // a row; here the caller gets an error and nothing is shortened.
    EXPECT_EQ(agents::normalize(in).error().code, ErrorCode::invalid_input);
}

}  // namespace
}  // namespace vortell::db
