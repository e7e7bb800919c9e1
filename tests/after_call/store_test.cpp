// The run store against a real migrated database: the queue's guarantees, the journal's round
// trips, the start-up repair, and rows that earlier versions of the tables left behind.
#include <gtest/gtest.h>

#include "after_call/history.h"
#include "after_call/store.h"
#include "after_call_support.h"
#include "core/i18n.h"
#include "db/calls.h"
#include "db/migrations.h"
#include "db_support.h"

namespace vortell::after_call {
namespace {

using db::test::count;
using db::test::scalar;
using test::put_run;
using test::put_simple_call;
using test::put_step;

// The whole agent input is stored with a run, so the name and the flag matter too when a test
// compares the copy read back.
models::AgentInput agent_with(std::string instructions) {
    models::AgentInput a;
    a.name = "Recepție";
    a.after_call.enabled = true;
    a.after_call.instructions = std::move(instructions);
    return a;
}

// Each test gets a new fixture, and so its own database with calls c1 and c2 already in it. Runs
// belong to a call, so the calls have to be there first.
class Store : public ::testing::Test {
protected:
    void SetUp() override {
        put_simple_call(c, "c1", 1000);
        put_simple_call(c, "c2", 2000);
    }
    test::CallsDb db_;
    // Refers to the connection inside `db_`, which must therefore stay declared above it: members
    // are initialised in the order they are declared.
    db::Conn& c = db_.conn();
    // Lasts as long as the fixture, so texts are read in English unless a test opens a narrower
    // scope.
    i18n::ScopedLanguage en_{i18n::UiLanguage::en};
};

// A run that can't be queued is an ordinary answer, false, and not an error. The comparisons with
// true and false check both that the call worked and what it decided.
TEST_F(Store, TheQueueKeepsOnePendingOrRunningRunPerCall) {
    const auto agent = agent_with("Trimite un rezumat.");
    EXPECT_EQ(store::begin(c, "c1", agent, 10), true);
    EXPECT_EQ(store::begin(c, "c1", agent, 11), false);
    EXPECT_EQ(store::skip_new(c, "c1", SkipReason::privacy, agent, "x", 12), false);  // the pending run stays
    EXPECT_EQ(store::rerun(c, "c1", agent, 13), false);                                // one is pending

    // The outer `value` takes the row out of the result; the inner optional is empty when the call
    // has no run.
    auto row = store::run(c, "c1").value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->run.run, 1u);
    EXPECT_EQ(row->run.status, RunStatus::pending);
    EXPECT_EQ(row->agent_id, "a1");
    EXPECT_EQ(row->agent, agent);  // the copy taken at the end of the call reads back
    EXPECT_FALSE(row->manual);

    // Two claims: exactly one succeeds.
    EXPECT_EQ(store::claim(c, "c1", true, 20), true);
    EXPECT_EQ(store::claim(c, "c1", false, 21), false);
    // The columns are joined without separators: "running", dry 1, started at 20, updated at 20.
    // The refused claim at 21 left no trace, and the dry flag comes from the claim that won.
    EXPECT_EQ(scalar(c, "SELECT status || dry || started_at || updated_at FROM after_call_runs"), "running12020");
    EXPECT_EQ(store::rerun(c, "c1", agent, 22), false);  // one is running

    // Finished as done: the next run by hand is number 2, then 3 once 2 is over.
    AfterCallRun done{.call_id = "c1", .run = 1, .status = RunStatus::done, .answer = "ok", .finished_at = 30};
    ASSERT_TRUE(store::finish(c, done, std::nullopt));
    EXPECT_EQ(store::rerun(c, "c1", agent, 40), true);
    // Ends run 2 directly in the table, without a claim or a finish. Any later request by hand
    // depends just on the status found there.
    ASSERT_TRUE(c.execute("UPDATE after_call_runs SET status = 'error' WHERE run = 2"));
    EXPECT_EQ(store::rerun(c, "c1", agent, 41), true);
    row = store::run(c, "c1").value();
    EXPECT_EQ(row->run.run, 3u);
    EXPECT_TRUE(row->manual);

    // A call without runs: a manual run is run 1; skip_new after it inserts nothing.
    EXPECT_EQ(store::rerun(c, "c2", agent, 50), true);
    EXPECT_EQ(store::run(c, "c2").value()->run.run, 1u);
    // The manual run of c2 is already in the table, so there is nothing for a skipped run to
    // record. The reason "silent" doesn't replace it.
    EXPECT_EQ(store::skip_new(c, "c2", SkipReason::silent, agent, "quiet", 51), false);
    // The pending queue lists each call once, oldest update first.
    EXPECT_EQ(store::pending(c).value(), (std::vector<std::string>{"c1", "c2"}));
    // Up to here c1 was queued at 41 and c2 at 50. Moving c2 to 5 reverses the list, which shows
    // that it follows the update time and not the call id.
    ASSERT_TRUE(c.execute("UPDATE after_call_runs SET updated_at = 5 WHERE call_id = 'c2'"));
    EXPECT_EQ(store::pending(c).value(), (std::vector<std::string>{"c2", "c1"}));
}

TEST_F(Store, SkippedRunsKeepTheirReasonAndInstruction) {
    // The row is created in its final state: its finish time is the moment of the skip, and the
    // agent's instruction is copied in.
    EXPECT_EQ(store::skip_new(c, "c1", SkipReason::disabled, agent_with("Sună clientul."), "Oprit.", 7), true);
    // In SQL a NULL makes the whole joined text NULL, so this comparison also fails if one of the
    // columns was left unset.
    EXPECT_EQ(scalar(c, "SELECT status || '|' || skip_reason || '|' || error || '|' || instructions || '|' || finished_at "
                        "FROM after_call_runs"),
              "skipped|disabled|Oprit.|Sună clientul.|7");
    // A claimed run that cannot proceed.
    ASSERT_TRUE(store::begin(c, "c2", agent_with("x"), 8));
    ASSERT_TRUE(store::claim(c, "c2", false, 9));
    // Works on a run that was already claimed, whereas `skip_new` adds a row of its own. Both end
    // with status skipped and a reason.
    ASSERT_TRUE(store::skip_running(c, "c2", SkipReason::agent_missing, "Agentul lipsește.", 10));
    EXPECT_EQ(scalar(c, "SELECT status || '|' || skip_reason || '|' || finished_at FROM after_call_runs WHERE call_id = 'c2'"),
              "skipped|agent_missing|10");
}

TEST_F(Store, TheJournalRoundTrips) {
    // The steps follow the life of a run: queued, claimed, prompt stored, rounds and steps
    // written, finished. The small numbers at the end of the calls are times, kept distinct so
    // that a mixed-up column shows.
    ASSERT_TRUE(store::begin(c, "c1", agent_with("x"), 1));
    ASSERT_TRUE(store::claim(c, "c1", false, 2));
    store::Prompt prompt;
    prompt.provider = "openai";
    prompt.model = "gpt";
    prompt.instructions = "x";
    prompt.tools = {AfterCallToolInfo{"CRM", "add", "Adds.", R"({"type":"object"})"}};
    prompt.system = "sys";
    prompt.user = "user";
    prompt.warnings = {"Serverul MCP „X” e oprit."};
    ASSERT_TRUE(store::set_prompt(c, "c1", 1, prompt, 3));
    // The arguments after the call id are the run number, the round's index and the time.
    ASSERT_TRUE(store::round_started(c, "c1", 1, 0, 4));
    AfterCallRound round{0, 4, 6, "Adaug clientul.", "gândesc", false, 100, 20, std::nullopt};
    ASSERT_TRUE(store::round_done(c, "c1", 1, round));
    AfterCallStep step{0, "CRM", "add", R"({"n":"Ion"})", StepStatus::running, std::nullopt, 5, std::nullopt, 0};
    ASSERT_TRUE(store::add_step(c, "c1", 1, std::string("s1"), step));
    // Adding the same step again is a database error and doesn't overwrite the first one, so one
    // tool call can't be written twice under the same key.
    auto again = store::add_step(c, "c1", 1, std::string("s1"), step);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::db);
    ASSERT_TRUE(store::end_step(c, "c1", 1, 0, StepStatus::succeeded, "id 7", 8));
    // The call still reports success; the comparison below finds the result "id 7" and the finish
    // time 8.
    ASSERT_TRUE(store::end_step(c, "c1", 1, 0, StepStatus::failed, "late", 9));  // closed already: unchanged
    ASSERT_TRUE(store::round_started(c, "c1", 1, 1, 10));                       // left open

    AfterCallRun end{.call_id = "c1", .run = 1, .status = RunStatus::done, .provider = "openai", .model = "gpt",
                     .answer = "Gata.", .finished_at = 12, .duration_ms = 10, .cost_usd = 0.002,
                     .input_tokens = 100, .output_tokens = 20};
    ASSERT_TRUE(store::finish(c, end, RunLimit::tools));

    const auto view = store::view(c, "c1").value();
    ASSERT_TRUE(view);
    // The expected step is brought up to date by hand and then compared whole, so a field changed
    // by accident would show as well.
    step.status = StepStatus::succeeded;
    step.result = "id 7";
    step.finished_at = 8;
    EXPECT_EQ(view->steps, std::vector<AfterCallStep>{step});
    // The view carries the names of the offered tools; the history detail further down returns
    // their full descriptions and parameters.
    EXPECT_EQ(view->tools_offered, std::vector<std::string>{"add"});
    EXPECT_EQ(view->warnings, prompt.warnings);
    EXPECT_EQ(view->answer, "Gata.");
    EXPECT_EQ(view->cost_usd, 0.002);
    EXPECT_EQ(view->input_tokens, 100u);

    const auto rounds = store::rounds(c, "c1", 1).value();
    ASSERT_EQ(rounds.size(), 2u);
    EXPECT_EQ(rounds[0], round);
    // The open round was closed by finish with the UI language's text.
    EXPECT_EQ(rounds[1].finished_at, 12);
    // The run ended without an error of its own, so the open round gets this general text. When a
    // run ends with an error, its open round takes that error instead.
    EXPECT_EQ(rounds[1].error, "Unfinished answer.");

    const auto d = history::detail(c, "c1", 1).value();
    EXPECT_EQ(d.tools, prompt.tools);
    EXPECT_EQ(d.limit_hit, RunLimit::tools);
    EXPECT_EQ(d.prompt_system, "sys");
    EXPECT_EQ(d.instructions, "x");
    // None of the calls above wrote this sentence: it is put together from the tool name and the
    // status of the step.
    EXPECT_EQ(d.item.outcome, "Called add → succeeded");

    // A finished run is final: finish again changes nothing on the row.
    end.status = RunStatus::error;
    ASSERT_TRUE(store::finish(c, end, std::nullopt));
    EXPECT_EQ(scalar(c, "SELECT status || '|' || limit_hit FROM after_call_runs"), "done|tools");
}

// The texts of the system's own that a run keeps (its error, a warning, a step's and a round's
// text, the words of the repair) are read in the UI language of each read, by the store and by the
// history (list, search, detail); what was stored before reads as it was written.
TEST_F(Store, StoredTextsAreReadInTheLanguageOfEachRead) {
    // The four forms stand in the order Romanian, English, Italian, Spanish, and each has its own
    // quotation marks around the name.
    static constexpr i18n::Text kDown{"Serverul MCP „{}” nu răspunde.", "The MCP server “{}” doesn't answer.",
                                      "Il server MCP «{}» non risponde.", "El servidor MCP «{}» no responde."};
    const i18n::Phrase why(kDown, "CRM");
    ASSERT_TRUE(store::begin(c, "c1", agent_with("x"), 1));
    ASSERT_TRUE(store::claim(c, "c1", false, 2));
    store::Prompt prompt;
    // `stored` gives a text that can be read back in another language later. The second warning is
    // a plain sentence, so it reads the same in each language.
    prompt.warnings = {why.stored(), "Serverul MCP „Vechi” e oprit."};
    ASSERT_TRUE(store::set_prompt(c, "c1", 1, prompt, 3));
    ASSERT_TRUE(store::round_started(c, "c1", 1, 0, 4));
    ASSERT_TRUE(store::round_done(c, "c1", 1, AfterCallRound{.idx = 0, .started_at = 4, .finished_at = 5, .error = why.stored()}));
    ASSERT_TRUE(store::round_started(c, "c1", 1, 1, 6));  // left open: closed by `finish`
    // A dry step carries its explanation as its result, so a step's result needs the same
    // treatment as an error.
    AfterCallStep step{0, "CRM", "add", "{}", StepStatus::dry, why.stored(), 5, 5, 0};
    ASSERT_TRUE(store::add_step(c, "c1", 1, std::string("s1"), step));
    // The run's error goes into two places: the run itself and round 1, which is still open at
    // this point.
    ASSERT_TRUE(store::finish(c, AfterCallRun{.call_id = "c1", .run = 1, .status = RunStatus::error, .error = why.stored(),
                                              .finished_at = 7},
                              std::nullopt));
    ASSERT_TRUE(store::begin(c, "c2", agent_with("x"), 1));
    ASSERT_TRUE(store::claim(c, "c2", false, 2));
    ASSERT_TRUE(store::recover(c, 3));  // no step could have acted: queued again, so interrupt it by hand
    ASSERT_TRUE(store::claim(c, "c2", false, 4));
    // A running step may have acted, so the next recovery has to interrupt the run. Without this
    // step the run would be queued once more, with no text to read.
    ASSERT_TRUE(store::add_step(c, "c2", 1, std::nullopt, AfterCallStep{0, "", "t", "{}", StepStatus::running, std::nullopt, 5}));
    ASSERT_TRUE(store::recover(c, 6));

    // The same rows are read twice and nothing is written in between, so a difference between the
    // passes comes from the language alone.
    for (auto lang : {i18n::UiLanguage::en, i18n::UiLanguage::ro}) {
        const i18n::ScopedLanguage now(lang);
        const bool ro = lang == i18n::UiLanguage::ro;
        // Asks for the language by name, while the store and the history follow the one in force.
        // The two ways have to agree.
        const std::string said = why.in(lang);
        const auto run = store::view(c, "c1").value();
        ASSERT_TRUE(run);
        EXPECT_EQ(run->error, said);
        EXPECT_EQ(run->warnings, (std::vector<std::string>{said, "Serverul MCP „Vechi” e oprit."}));
        EXPECT_EQ(run->steps.at(0).result, said);
        const auto rounds = store::rounds(c, "c1", 1).value();
        ASSERT_EQ(rounds.size(), 2u);
        EXPECT_EQ(rounds[0].error, said);
        EXPECT_EQ(rounds[1].error, said) << "an open round closes with the run's error";
        const auto d = history::detail(c, "c1", 1).value();
        EXPECT_EQ(d.error, said);
        EXPECT_EQ(d.item.warnings, run->warnings);
        const auto interrupted = history::detail(c, "c2", 1).value();
        // Only the opening is compared, because the message goes on with advice about running
        // again.
        EXPECT_TRUE(interrupted.error->starts_with(ro ? "Aplicația s-a oprit în timpul rulării."
                                                      : "The app stopped during the run."))
            << *interrupted.error;
        EXPECT_EQ(store::steps(c, "c2", 1).value().at(0).result,
                  ro ? "Rezultat necunoscut: aplicația s-a oprit în timpul apelului."
                     : "Unknown result: the app stopped during the call.");
        // The search looks at the words shown now.
        auto found = [&](const std::string& q) {
            // Both calls belong to a1 and the filter lets all states through, so the count depends
            // on the searched words. Just c1 holds them.
            return history::list(c, {.agent_id = "a1", .filter = HistoryFilter::all, .search = q, .limit = 10}).value().items.size();
        };
        EXPECT_EQ(found(ro ? "nu răspunde" : "doesn't answer"), 1u);
        // The other language's words find nothing, so a match is always something the reader can
        // see on the screen.
        EXPECT_EQ(found(ro ? "doesn't answer" : "nu răspunde"), 0u);
    }
}

TEST_F(Store, StoredColumnsReadLeniently) {
    // An empty list is a kept offer with no tools in it. It reads differently from a column that
    // can't be read, which gives no list at all.
    put_run(c, {.call_id = "c1", .tools = "[]", .warnings = R"(["a"])"});
    // The tools are broken JSON. The warnings are valid JSON but an object, not a list, and read
    // as no warnings.
    put_run(c, {.call_id = "c2", .tools = "{", .warnings = R"({"a":1})"});
    // An unreadable agent copy leaves the agent empty, and the rest of the row still loads.
    ASSERT_TRUE(c.execute("UPDATE after_call_runs SET agent = 'not json' WHERE call_id = 'c2'"));
    EXPECT_EQ(store::view(c, "c1").value()->tools_offered, std::vector<std::string>{});
    EXPECT_EQ(store::view(c, "c1").value()->warnings, std::vector<std::string>{"a"});
    const auto second = store::run(c, "c2").value();
    EXPECT_FALSE(second->run.tools_offered);
    EXPECT_TRUE(second->run.warnings.empty());
    EXPECT_FALSE(second->agent);
    // A tool info without `parameters` makes the whole stored list unreadable.
    ASSERT_TRUE(c.execute(R"(UPDATE after_call_runs SET tools = '[{"server_name":"","tool":"t","description":""}]')"));
    EXPECT_FALSE(store::view(c, "c2").value()->tools_offered);
    // An unknown call is an empty optional, not an error.
    EXPECT_FALSE(store::view(c, "nope").value());
    // A stored status text outside the enumeration (the CHECK is bypassed here) reads as
    // interrupted: never started again on its own, never shown as running.
    ASSERT_TRUE(c.exec("PRAGMA ignore_check_constraints = ON"));
    // The capital letter is enough: status texts are matched exactly, and "Pending" isn't
    // "pending".
    ASSERT_TRUE(c.execute("UPDATE after_call_runs SET status = 'Pending' WHERE call_id = 'c1'"));
    auto read = store::run(c, "c1");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->run.status, RunStatus::interrupted);
}

TEST_F(Store, RecoverRequeuesWhatCannotHaveActedAndInterruptsTheRest) {
    // With no runs in the table both counts are zero, and recovery still succeeds.
    EXPECT_EQ(store::recover(c, 100).value(), (store::Recovered{0, 0}));
    // c1: only refused and dry steps, an open round: nothing acted.
    put_run(c, {.call_id = "c1", .status = "running", .tools = "[]", .warnings = "[]", .started_at = 50});
    // Fills columns that recovery must clear. Left empty, they would pass the check below whether
    // it cleared them or not.
    ASSERT_TRUE(c.execute("UPDATE after_call_runs SET instructions = 'x', prompt_system = 's' WHERE call_id = 'c1'"));
    put_step(c, {.call_id = "c1", .idx = 0, .status = "refused"});
    put_step(c, {.call_id = "c1", .idx = 1, .status = "dry"});
    ASSERT_TRUE(store::round_started(c, "c1", 1, 0, 55));
    // c2: one tool succeeded, one was being called with a result already noted, a round open.
    put_run(c, {.call_id = "c2", .status = "running", .started_at = 60});
    put_step(c, {.call_id = "c2", .idx = 0, .status = "succeeded", .result = "ok"});
    put_step(c, {.call_id = "c2", .idx = 1, .status = "running"});
    // A result is already there although the step never ended. Recovery has to keep it and must
    // not write its own text over it.
    put_step(c, {.call_id = "c2", .idx = 2, .status = "running", .result = "partial"});
    ASSERT_TRUE(store::round_started(c, "c2", 1, 0, 61));

    // One run was queued again and one interrupted. What decides is whether a step could have
    // reached its tool: refused and dry ones couldn't, succeeded and running ones could.
    EXPECT_EQ(store::recover(c, 100).value(), (store::Recovered{1, 1}));
    // `coalesce` turns each NULL into a visible word, because one NULL would otherwise empty the
    // whole joined text. The five words in a row are the five cleared columns.
    EXPECT_EQ(scalar(c, "SELECT status || '|' || coalesce(started_at, 'null') || coalesce(tools, 'null') || "
                        "coalesce(instructions, 'null') || coalesce(warnings, 'null') || coalesce(prompt_system, 'null') "
                        "|| '|' || updated_at FROM after_call_runs WHERE call_id = 'c1'"),
              "pending|nullnullnullnullnull|100");
    // The same row is going to run again, so its journal has to be empty when the new attempt
    // starts writing steps and rounds.
    EXPECT_EQ(count(c, "SELECT count(*) FROM after_call_steps WHERE call_id = 'c1'"), 0);
    EXPECT_EQ(count(c, "SELECT count(*) FROM after_call_rounds WHERE call_id = 'c1'"), 0);

    // The texts recovery writes are kept in every UI language; read here in the current one.
    EXPECT_EQ(scalar(c, "SELECT status || '|' || duration_ms || '|' || finished_at || '|' || shown(error) FROM "
                        "after_call_runs WHERE call_id = 'c2'"),
              "interrupted|40|100|The app stopped during the run. Tools already called aren't repeated "
              "automatically: check the result and run again manually if needed.");
    // The step that had succeeded is untouched, down to its missing finish time. Both running
    // steps become unknown and end at 100; the first gets the recovery text, the second keeps
    // "partial". The inner query sorts by index so that the joined text has a fixed order.
    EXPECT_EQ(scalar(c, "SELECT group_concat(status || ':' || shown(result) || ':' || coalesce(finished_at, 'null'), ';') FROM "
                        "(SELECT * FROM after_call_steps WHERE call_id = 'c2' ORDER BY idx)"),
              "succeeded:ok:null;unknown:Unknown result: the app stopped during the call.:100;unknown:partial:100");
    EXPECT_EQ(scalar(c, "SELECT shown(error) || '|' || finished_at FROM after_call_rounds WHERE call_id = 'c2'"),
              "The app stopped during this step.|100");
    // A late end of a step that recovery settled changes nothing.
    ASSERT_TRUE(store::end_step(c, "c2", 1, 1, StepStatus::succeeded, "late", 200));
    EXPECT_EQ(scalar(c, "SELECT status FROM after_call_steps WHERE call_id = 'c2' AND idx = 1"), "unknown");
}

TEST_F(Store, PreviousEffectsAreTheActedStepsOfEarlierRuns) {
    for (std::uint32_t run = 1; run <= 3; ++run) put_run(c, {.call_id = "c1", .run = run, .created_at = run});
    // The rows go in out of order on purpose of the check below, which expects them by run and
    // then by index. An unknown step counts as an effect, because its tool may have done its work.
    put_step(c, {.call_id = "c1", .run = 2, .idx = 0, .tool = "b", .status = "unknown"});
    put_step(c, {.call_id = "c1", .run = 1, .idx = 1, .tool = "a2", .status = "succeeded"});
    put_step(c, {.call_id = "c1", .run = 1, .idx = 0, .tool = "a1", .status = "succeeded"});
    // Starts at 1 because index 0 of run 2 is taken by the unknown step. None of these three
    // statuses counts as an effect.
    std::uint32_t idx = 1;
    for (const char* status : {"failed", "refused", "dry"}) {
        put_step(c, {.call_id = "c1", .run = 2, .idx = idx++, .tool = status, .status = status});
    }
    put_step(c, {.call_id = "c1", .run = 3, .idx = 0, .tool = "c", .status = "succeeded"});
    auto names = [](const std::vector<AfterCallStep>& steps) {
        std::vector<std::string> out;
        for (const auto& s : steps) out.push_back(s.tool);
        return out;
    };
    // The run number is an exclusive bound: 3 gives the effects of runs 1 and 2 and leaves out the
    // step of run 3 itself.
    EXPECT_EQ(names(store::previous_effects(c, "c1", 3).value()), (std::vector<std::string>{"a1", "a2", "b"}));
    // The largest number takes in the steps of all three runs.
    EXPECT_EQ(names(store::previous_effects(c, "c1", UINT32_MAX).value()), (std::vector<std::string>{"a1", "a2", "b", "c"}));
}

TEST_F(Store, DeletingACallTakesItsRunsStepsAndRounds) {
    put_run(c, {.call_id = "c1"});
    put_step(c, {.call_id = "c1"});
    ASSERT_TRUE(store::round_started(c, "c1", 1, 0, 1));
    // The statement names just the calls table. The dependent rows have to go through the rules of
    // the schema.
    ASSERT_TRUE(c.execute("DELETE FROM calls WHERE id = 'c1'"));
    // Counts can't be negative, so a sum of zero means that each of the three tables is empty.
    EXPECT_EQ(count(c, "SELECT (SELECT count(*) FROM after_call_runs) + (SELECT count(*) FROM after_call_steps) + "
                       "(SELECT count(*) FROM after_call_rounds)"),
              0);
}

// The call detail shows the latest run with only its own steps, or nothing.
TEST_F(Store, TheCallDetailCarriesTheLatestRun) {
    // The hook hands the run to the call detail as JSON, so that side needs no knowledge of the
    // run's type. An empty optional means that the call has no run.
    const db::calls::DetailHooks hooks{.view = [](db::Conn& conn, std::string_view id) -> Result<std::optional<json::Ordered>> {
        auto run = VT_TRY(store::view(conn, id));
        if (!run) return std::optional<json::Ordered>{};
        return std::optional<json::Ordered>(json::to_ordered(*run));
    }};
    // Without a run the key is still present, with the value null.
    EXPECT_EQ(json::to_text(db::calls::detail(c, "c1", hooks).value()).find(R"("after_call":null)") != std::string::npos,
              true);
    put_run(c, {.call_id = "c1", .run = 1});
    put_run(c, {.call_id = "c1", .run = 2, .created_at = 5});
    // Belongs to the earlier run and must not turn up in the detail of run 2; the size check below
    // would then give 3.
    put_step(c, {.call_id = "c1", .run = 1, .tool = "old"});
    // Written before the step with index 0, so the order in the detail has to come from the index
    // and not from insertion.
    put_step(c, {.call_id = "c1", .run = 2, .idx = 1, .tool = "second"});
    put_step(c, {.call_id = "c1", .run = 2, .idx = 0, .tool = "first"});
    const auto d = db::calls::detail(c, "c1", hooks).value();
    ASSERT_TRUE(d.after_call);
    EXPECT_EQ((*d.after_call)["run"], 2);
    EXPECT_EQ((*d.after_call)["steps"].size(), 2u);
    EXPECT_EQ((*d.after_call)["steps"][0]["tool"], "first");
}

// Rows that the tables' earlier versions held read through the store and the history once the
// database is migrated.
TEST(StoreMigrations, RowsOfVersionNineReadAfterMigrating) {
    // The database starts with the tables as they were at version 9, so the rows can be written in
    // their old shape before the migration converts them.
    auto c = db::open_at_version(9).value();
    // c1 has a finished analysis and one tool action that succeeded. c2 was still running and has
    // no decision, reason or provider.
    ASSERT_TRUE(c.exec(R"SQL(
        INSERT INTO agents (id, name, stt, llm, tts, created_at, updated_at) VALUES ('a1', 'A', '{}', '{}', '{}', 1, 1);
        INSERT INTO calls (id, agent_id, source, status, started_at, from_number) VALUES
          ('c1', 'a1', 'sip', 'resolved', 100, '+40722000111'), ('c2', 'a1', 'sip', 'hangup', 200, NULL);
        INSERT INTO call_analysis (call_id, status, decision, reason, provider, updated_at, started_at) VALUES
          ('c1', 'done', 'ok', 'all good', 'openai', 50, 40), ('c2', 'running', NULL, NULL, NULL, 60, NULL);
        INSERT INTO call_actions (id, call_id, rule_id, kind, label, idem_key, spec, status, response, created_at, updated_at, finished_at) VALUES
          ('x1', 'c1', 'r', 'mcp', 'L', 'k1', '{"server_id":"s1","server_name":"Srv","tool":"t","args":{"a":1}}', 'succeeded', 'done!', 20, 20, 21);
    )SQL"));
    ASSERT_TRUE(db::migrate_to(c, db::SCHEMA_VERSION));
    // SQLite keeps foreign key enforcement per connection, and this connection is opened here and
    // not by the fixture.
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys = ON"));

    const auto run = store::view(c, "c1").value();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, RunStatus::done);
    // The old decision and reason are joined into one answer with a dash.
    EXPECT_EQ(run->answer, "ok — all good");
    EXPECT_FALSE(run->tools_offered);  // from before the offer was kept
    EXPECT_TRUE(run->warnings.empty());
    ASSERT_EQ(run->steps.size(), 1u);
    // The arguments are lifted out of the old `spec`, which also held the server and the tool
    // name.
    EXPECT_EQ(run->steps[0].args, R"({"a":1})");
    // The old actions had no rounds, so the step belongs to none.
    EXPECT_FALSE(run->steps[0].round);

    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    const auto page = history::list(c, {.agent_id = "a1", .filter = HistoryFilter::all, .limit = 10}).value();
    ASSERT_EQ(page.items.size(), 2u);
    // The newest comes first: c2 started after c1 and was also updated later.
    EXPECT_EQ(page.items[0].call_id, "c2");
    EXPECT_EQ(page.items[0].status, RunStatus::interrupted);
    // The outcome is worded when the row is read, so a migrated step gets the same sentence as a
    // new one, here in Romanian.
    EXPECT_EQ(page.items[1].outcome, "A apelat t → reușit");
    const auto d = history::detail(c, "c1", 1).value();
    EXPECT_FALSE(d.instructions);  // not kept before the full journal
    EXPECT_TRUE(d.rounds.empty());
    // The migrated queue is empty: the unfinished run became interrupted.
    EXPECT_TRUE(store::pending(c).value().empty());
}

}  // namespace
}  // namespace vortell::after_call
