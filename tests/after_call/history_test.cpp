// The history: outcome lines, filters, search, keyset paging, masking and the agent summary.
#include <gtest/gtest.h>

#include "after_call/history.h"
#include "after_call/masker.h"
#include "after_call/texts.h"
#include "after_call_support.h"
#include "core/i18n.h"

namespace vortell::after_call {
namespace {

using test::put_run;
using test::put_simple_call;
using test::put_step;

// Sets just the two members the outcome line is tested on; the server name, arguments, result and
// times keep their defaults, so a row in the table can't pass because of them.
AfterCallStep step(const char* tool, StepStatus status) {
    AfterCallStep s;
    s.tool = tool;
    s.status = status;
    return s;
}

using Steps = std::vector<AfterCallStep>;
using Names = std::optional<std::vector<std::string>>;

TEST(Outcome, OneLinePerStateInRomanian) {
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    const auto S = StepStatus::succeeded;
    // The first 150 characters have no blank, so the cut falls inside the run of e's and the
    // expected text has 140 of them plus the ellipsis. The "Eșuat: " prefix does not count towards
    // the 140.
    const std::string long_error = std::string(150, 'e') + "\nmai departe " + std::string(150, 'f');
    const struct {
        RunStatus status;
        bool dry;
        std::optional<std::string> answer;
        std::optional<std::string> error;
        Steps steps;
        // Matters for a running run without a running step: 2 gives "pasul 2", 0 gives the line
        // about reading the conversation.
        std::uint32_t rounds;
        // Absent and empty mean different things. Absent says that no offer was recorded, and the
        // line stays "Nu a apelat nimic"; an empty list says the agent had nothing to call, and
        // the line tells that it could only describe what it would do.
        Names offered;
        std::string expected;
    } cases[] = {
        {RunStatus::pending, false, {}, {}, {}, 0, {}, "În așteptare"},
        // A running step is named even when later rounds exist.
        {RunStatus::running, false, {}, {}, {step("a", S), step("b", StepStatus::running)}, 3, {}, "Apelează b…"},
        {RunStatus::running, false, {}, {}, {}, 2, {}, "Modelul lucrează (pasul 2)…"},
        {RunStatus::running, false, {}, {}, {}, 0, {}, "Modelul citește convorbirea…"},
        {RunStatus::done, false, {}, {}, {step("a", S), step("b", StepStatus::failed), step("c", S), step("d", S),
                                          step("e", S)}, 0, {}, "A apelat a → reușit, b → eșuat și încă 3"},
        {RunStatus::done, true, {}, {}, {step("a", StepStatus::dry), step("b", StepStatus::dry)}, 0, {},
         "Ar fi apelat a → neapelat (probă), b → neapelat (probă)"},
        {RunStatus::done, false, "Nu   era\nnevoie.", {}, {step("x", StepStatus::refused), step("y", StepStatus::refused)},
         0, {}, "Nu a apelat nimic (2 cereri refuzate): Nu era nevoie."},
        {RunStatus::done, false, "Nimic.", {}, {step("x", StepStatus::refused)}, 0, {},
         "Nu a apelat nimic (o cerere refuzată): Nimic."},
        // An offer recorded empty: nothing could be called at all.
        {RunStatus::done, false, "Aș fi trimis un e-mail.", {}, {}, 0, Names{std::vector<std::string>{}},
         "Fără instrumente conectate — a descris doar ce ar face: Aș fi trimis un e-mail."},
        {RunStatus::done, false, {}, {}, {}, 0, Names{std::vector<std::string>{"t"}}, "Nu a apelat nimic: fără răspuns păstrat"},
        {RunStatus::error, false, {}, long_error, {}, 0, {},
         "Eșuat: " + std::string(150 - 10, 'e') + "…"},
        {RunStatus::error, false, {}, {}, {step("a", S)}, 0, {}, "A apelat a → reușit; apoi eșuat: eroare necunoscută"},
        {RunStatus::interrupted, true, {}, {}, {step("a", StepStatus::unknown)}, 0, {},
         "Întrerupt după ce a apelat a → rezultat necunoscut"},
        {RunStatus::interrupted, false, {}, {}, {}, 0, {}, "Întrerupt: aplicația s-a oprit în timpul rulării"},
        {RunStatus::skipped, false, {}, "Agentul nu păstrează date personale.", {}, 0, {},
         "Nu a rulat: Agentul nu păstrează date personale."},
        {RunStatus::skipped, false, {}, {}, {}, 0, {}, "Nu a rulat: motiv necunoscut"},
    };
    // The expected strings depend on the Romanian guard at the top of the test, which has to stay
    // alive until this loop ends. EXPECT rather than ASSERT lets the remaining rows run after a
    // mismatch. Two rules are easy to miss in the table: with five steps the first two are named
    // and the rest become "și încă 3", and refused steps are counted apart, never listed as
    // called.
    for (const auto& c : cases) {
        EXPECT_EQ(history::outcome(c.status, c.dry, c.answer, c.error, c.steps, c.rounds, c.offered), c.expected);
    }
}

TEST(Outcome, FollowsTheUiLanguage) {
    i18n::ScopedLanguage es(i18n::UiLanguage::es);
    EXPECT_EQ(history::outcome(RunStatus::done, false, {}, {}, {step("a", StepStatus::succeeded)}, 0, {}),
              "Ha llamado a → correcto");
    // The Spanish guard is still alive here; the guard made last decides the language, so the next
    // line is expected in Italian.
    i18n::ScopedLanguage it(i18n::UiLanguage::it);
    EXPECT_EQ(history::outcome(RunStatus::interrupted, false, {}, {}, {step("a", StepStatus::succeeded)}, 0, {}),
              "Interrotto dopo aver chiamato a → riuscito");
}

TEST(Texts, GistLabelsAndClip) {
    // Runs of blanks and newlines become one space before the limit is applied: the input shrinks
    // to "a b c", its first 3 characters are "a b", and the ellipsis comes on top of the limit.
    EXPECT_EQ(gist("a  b\n c", 3), "a b…");
    EXPECT_EQ(gist("a  b\n c", 2), "a…");  // the trailing blank goes before the ellipsis
    // The collapsed text is exactly 5 characters long, so it fits and gets no ellipsis, although
    // the raw input is longer than 5.
    EXPECT_EQ(gist("a  b\n c", 5), "a b c");
    EXPECT_EQ(gist(" \t ", 3), "");
    // The limit counts characters, not bytes. Each of these letters takes two bytes in UTF-8, so a
    // byte limit of 2 would keep just the first one.
    EXPECT_EQ(gist("șțăâî", 2), "șț…");
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    // A waiting run and a working one share one label; the outcome line is what tells them apart.
    EXPECT_EQ(status_label(RunStatus::pending), status_label(RunStatus::running));
    EXPECT_EQ(status_label(RunStatus::skipped), "nerulat");
    EXPECT_EQ(limit_label(RunLimit::time), "timpul maxim (5 minute)");
    EXPECT_EQ(limit_label(RunLimit::rounds), "numărul maxim de pași (8)");
    // Three characters but six bytes: a limit measured in bytes would cut this text.
    EXPECT_EQ(clip("ăăă", 3), "ăăă");
    // Unlike gist, clip says how much was lost: the first number is the length before the cut, the
    // second what was kept. The note follows the UI language.
    EXPECT_EQ(clip("ăăăă", 2), "ăă… (trunchiat: 4 caractere în total, păstrate 2)");
    i18n::ScopedLanguage it(i18n::UiLanguage::it);
    EXPECT_EQ(limit_label(RunLimit::tools), "il numero massimo di strumenti (12)");
}

// The order of the forms is part of the check: the trimmed text as written, then its digits alone,
// then the national form with 0 in place of the country code 40. A form equal to an earlier one is
// dropped, so "0722000111" yields one entry, not two. Five digits are too few to give a form,
// which keeps short codes in a text from being masked.
TEST(Masking, NumberForms) {
    const struct {
        const char* number;
        std::vector<std::string> forms;
    } cases[] = {
        {"+40 722 000 111", {"+40 722 000 111", "40722000111", "0722000111"}},
        {"0722000111", {"0722000111"}},
        {" 0722-000-111 ", {"0722-000-111", "0722000111"}},
        {"12345", {}},
        {"١٢٣٤٥٦٧٨", {}},  // another script's digits give no form
    };
    for (const auto& c : cases) EXPECT_EQ(number_forms(c.number), c.forms) << c.number;
}

TEST(Masking, LongestFormsFirstEverywhereInADetail) {
    // The absent number and the short one add nothing, so the three pairs checked below come from
    // the first number alone.
    const Masker m = Masker::of({std::string("+40 722 000 111"), std::nullopt, std::string("12345")});
    // ASSERT, since the next line indexes the first pair and must not run on an empty list.
    ASSERT_EQ(m.pairs().size(), 3u);
    // Order matters because the forms contain each other: "40722000111" ends in "0722000111". Were
    // the short form replaced first, the long one would become "407220 *** 111" instead of "40722
    // *** 111".
    EXPECT_EQ(m.pairs()[0], (std::pair<std::string, std::string>{"+40 722 000 111", "+40 722 *** 111"}));
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"Sunat de la +40 722 000 111 și 0722000111.", "Sunat de la +40 722 *** 111 și 07220 *** 111."},
        {"40722000111,40722000111", "40722 *** 111,40722 *** 111"},
        {"cod 12345", "cod 12345"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(m.text(c.text), c.masked);

    // One number is put into many members, so the checks after the masking show which ones are
    // rewritten and which are left alone.
    AfterCallRunDetail d;
    d.item.caller = "+40 722 000 111";
    d.item.outcome = "A apelat sms → reușit";
    d.answer = "Trimis la 0722000111";
    d.instructions = "Sună la 0722000111";  // the owner's own text stays as stored
    d.prompt_user = "de la +40 722 000 111";
    d.prompt_system = "0722000111";
    // Filled by position: index, start, end, text, reasoning, the hidden flag, two token counts,
    // error. The number sits in the three text members. A member added in the middle of the record
    // would shift these values.
    d.rounds.push_back(AfterCallRound{0, 0, std::nullopt, "0722000111", "0722000111", false, {}, {}, "0722000111"});
    d.steps.push_back(AfterCallStep{0, "SMS 0722000111", "send", R"({"to":"0722000111"})", StepStatus::succeeded,
                                    "sent to 0722000111", 0, {}, {}});
    // Changes the detail in place, so a caller that still needs the real numbers has to keep its
    // own copy.
    m.detail(d);
    EXPECT_EQ(d.item.caller, "+40 722 *** 111");
    EXPECT_EQ(d.answer, "Trimis la 07220 *** 111");
    EXPECT_EQ(d.instructions, "Sună la 0722000111");
    // The system prompt is left as stored, while the user prompt, checked next, is masked.
    EXPECT_EQ(d.prompt_system, "0722000111");
    EXPECT_EQ(d.prompt_user, "de la +40 722 *** 111");
    // The three masked texts are joined into one comparison; the expected string is "07220 ***
    // 111" three times with nothing between.
    EXPECT_EQ(d.rounds[0].text + d.rounds[0].reasoning.value() + d.rounds[0].error.value(),
              "07220 *** 11107220 *** 11107220 *** 111");
    // Arguments are masked as plain text. The replacement holds no quote or backslash, so the JSON
    // around it stays valid.
    EXPECT_EQ(d.steps[0].args, R"({"to":"07220 *** 111"})");
    EXPECT_EQ(d.steps[0].result, "sent to 07220 *** 111");
    // The server's name is not masked, even when it holds the same digits.
    EXPECT_EQ(d.steps[0].server_name, "SMS 0722000111");
}

// Google Test builds a new fixture for each test, so the runs one test stores are not carried over
// through these members to the next. The tests store calls, runs and steps with the put_ helpers,
// then read them back through page() or the history functions.
class History : public ::testing::Test {
protected:
    test::CallsDb db_;
    // A reference into db_, so db_ has to be declared before it: members are initialised in the
    // order of declaration.
    db::Conn& c = db_.conn();
    // Outcome lines and error messages are worded when they are read, so the language must be held
    // for the whole test.
    i18n::ScopedLanguage ro_{i18n::UiLanguage::ro};

    // Writes each item as call id and run, such as "c4/2", so that one comparison checks both
    // which runs came back and in what order.
    std::vector<std::string> ids(const AfterCallHistoryPage& p) {
        std::vector<std::string> out;
        for (const auto& it : p.items) out.push_back(it.call_id + "/" + std::to_string(it.run));
        return out;
    }
    // Asks for the agent "a1", whose runs the put_ helpers store by default. A failed query is
    // reported with its message and turned into an empty page, so the result is never dereferenced
    // without a value.
    AfterCallHistoryPage page(HistoryFilter filter, std::string search = "", std::uint32_t limit = 50,
                              std::optional<AfterCallCursor> after = {}, bool mask = false) {
        AfterCallHistoryQuery q{"a1", filter, std::move(search), std::move(after), limit};
        auto p = history::history_page(c, q, mask);
        EXPECT_TRUE(p) << p.error().message;
        return p ? *p : AfterCallHistoryPage{};
    }
};

TEST_F(History, FiltersSelectWhatTheyName) {
    // The creation times below are 1 to 6 in the order of the ids, so newest first reads c6 down
    // to c1.
    for (const char* id : {"c1", "c2", "c3", "c4", "c5", "c6"}) put_simple_call(c, id, 100);
    put_run(c, {.call_id = "c1", .created_at = 1});                                     // acted
    put_step(c, {.call_id = "c1", .status = "succeeded"});
    put_run(c, {.call_id = "c2", .created_at = 2});                                     // only refused: no action
    put_step(c, {.call_id = "c2", .status = "refused"});
    put_run(c, {.call_id = "c3", .status = "skipped", .skip_reason = "silent", .created_at = 3});
    put_run(c, {.call_id = "c4", .created_at = 4});                                     // failed, then redone
    put_step(c, {.call_id = "c4", .idx = 0, .status = "failed", .server_id = "s"});
    // Same server and same tool as the failed step before it, so this success makes up for the
    // failure and c4 does not count as failed.
    put_step(c, {.call_id = "c4", .idx = 1, .status = "succeeded", .server_id = "s"});
    put_run(c, {.call_id = "c5", .created_at = 5});                                     // failed another tool
    put_step(c, {.call_id = "c5", .idx = 0, .tool = "a", .status = "failed"});
    // Another tool's success does not make up for the failure of "a". Thus c5 is both acted and
    // failed: the filters are not exclusive.
    put_step(c, {.call_id = "c5", .idx = 1, .tool = "b", .status = "succeeded"});
    put_run(c, {.call_id = "c6", .status = "interrupted", .created_at = 6});

    EXPECT_EQ(ids(page(HistoryFilter::all)), (std::vector<std::string>{"c6/1", "c5/1", "c4/1", "c3/1", "c2/1", "c1/1"}));
    EXPECT_EQ(ids(page(HistoryFilter::acted)), (std::vector<std::string>{"c5/1", "c4/1", "c1/1"}));
    // A skipped run counts as no action, but c6, interrupted with no step at all, does not; it is
    // found under failed.
    EXPECT_EQ(ids(page(HistoryFilter::no_action)), (std::vector<std::string>{"c3/1", "c2/1"}));
    EXPECT_EQ(ids(page(HistoryFilter::failed)), (std::vector<std::string>{"c6/1", "c5/1"}));

    const auto all = page(HistoryFilter::all);
    // Positions follow the newest-first order: index 0 is c6 and index 4 is c2.
    EXPECT_EQ(all.items[4].tools_called, 0u);  // c2: refused steps are not tools called
    EXPECT_FALSE(all.items[2].failed);         // c4
    EXPECT_TRUE(all.items[0].failed);          // c6
    EXPECT_EQ(all.items[3].skip_reason, SkipReason::silent);
    // In order: number of runs, time of the newest one, its status, and whether it failed. The
    // last three describe c6 alone.
    EXPECT_EQ(history::summary(c, "a1").value(), (AfterCallSummary{6, 6, RunStatus::interrupted, true}));
    // An agent without runs gives the default summary and not an error.
    EXPECT_EQ(history::summary(c, "nobody").value(), AfterCallSummary{});
}

TEST_F(History, SearchFoldsCaseOnBothSides) {
    put_simple_call(c, "c1", 100);
    put_simple_call(c, "c2", 100, "+40733999888");
    put_simple_call(c, "c3", 100);
    // The capital Ș lies outside ASCII, which is what the first two searches are about.
    put_run(c, {.call_id = "c1", .answer = "Am trimis oferta către Ștefan.", .created_at = 1});
    put_run(c, {.call_id = "c2", .error = "CRM a refuzat", .created_at = 2});
    put_run(c, {.call_id = "c3", .model = "GPT-mini", .created_at = 3});
    put_step(c, {.call_id = "c3", .tool = "Trimite_SMS"});

    // Each search is meant to hit a different place: answer, error, model, tool name, number or
    // call id. Blanks around the text are trimmed, so a search made of blanks filters nothing and
    // returns all three runs.
    const struct {
        const char* search;
        std::vector<std::string> found;
    } cases[] = {
        {"ștefan", {"c1/1"}},
        {"ȘTEFAN", {"c1/1"}},  // SQLite's lower() would leave the capital Ș and find nothing
        {"stefan", {}},        // case is folded, accents are not
        {"  crm  ", {"c2/1"}},
        {"gpt", {"c3/1"}},
        {"sms", {"c3/1"}},     // a step's tool name
        {"733999", {"c2/1"}},  // the caller's number as stored
        {"C2", {"c2/1"}},      // the call id
        {"   ", {"c3/1", "c2/1", "c1/1"}},
    };
    for (const auto& k : cases) {
        const auto p = page(HistoryFilter::all, k.search);
        EXPECT_EQ(ids(p), k.found) << k.search;
        // The total follows the search: "gpt" gives 1 although three runs are stored.
        EXPECT_EQ(p.total, k.found.size()) << k.search;
    }
}

TEST_F(History, KeysetPagesAndTotals) {
    for (int i = 0; i < 5; ++i) {
        const std::string id = "c" + std::to_string(i);
        put_simple_call(c, id, 100);
        put_run(c, {.call_id = id, .created_at = i < 3 ? 7 : 9});  // ties broken by call id
    }
    // Shares both time and call id with the run before it, so the run number decides, higher
    // first. The full order is c4/2, c4/1, c3/1, c2/1, c1/1, c0/1.
    put_run(c, {.call_id = "c4", .run = 2, .created_at = 9});
    auto first = page(HistoryFilter::all, "", 2);
    EXPECT_EQ(ids(first), (std::vector<std::string>{"c4/2", "c4/1"}));
    ASSERT_TRUE(first.next);
    // The cursor is the last item shown, not the first of the next page. It needs all three parts:
    // with time and call id alone, c4/1 and c4/2 could not be told apart at a page border.
    EXPECT_EQ(*first.next, (AfterCallCursor{9, "c4", 1}));
    auto second = page(HistoryFilter::all, "", 2, first.next);
    // This page spans the step from time 9 to time 7, so it checks that the time is compared
    // before the call id.
    EXPECT_EQ(ids(second), (std::vector<std::string>{"c3/1", "c2/1"}));
    auto last = page(HistoryFilter::all, "", 2, second.next);
    EXPECT_EQ(ids(last), (std::vector<std::string>{"c1/1", "c0/1"}));
    EXPECT_FALSE(last.next);  // exactly `limit` left: no further page
    // The total leaves the cursor out: it is 6 on the first page and still 6 on the last.
    EXPECT_EQ(first.total, 6u);
    EXPECT_EQ(last.total, 6u);
    EXPECT_EQ(page(HistoryFilter::all, "", 0).items.size(), 1u);  // clamped to 1
    // With the 6 runs above this makes 211, enough for a page of 200 to show the clamp and not
    // just the end of the data.
    for (int i = 0; i < 205; ++i) {
        const std::string id = "m" + std::to_string(i);
        put_simple_call(c, id, 100);
        put_run(c, {.call_id = id, .created_at = 1});
    }
    EXPECT_EQ(page(HistoryFilter::all, "", 500).items.size(), 200u);  // clamped to 200
}

TEST_F(History, ItemsNameTheOtherPartyAndHideNumbersWhenAsked) {
    put_simple_call(c, "in", 100);
    put_run(c, {.call_id = "in", .answer = "Am sunat înapoi la 0722000111.", .created_at = 2});
    put_simple_call(c, "out", 100);
    // For an outbound call the other party is the number that was called, so the two items below
    // show different callers although both calls are stored with the same defaults.
    ASSERT_TRUE(c.execute("UPDATE calls SET direction = 'outbound' WHERE id = 'out'"));
    put_run(c, {.call_id = "out", .created_at = 1});
    auto p = page(HistoryFilter::all);
    EXPECT_EQ(p.items[0].caller, "+40722000111");
    EXPECT_EQ(p.items[1].caller, "+40213001122");
    EXPECT_EQ(p.items[0].outcome, "Nu a apelat nimic: Am sunat înapoi la 0722000111.");
    EXPECT_EQ(p.items[0].call_duration_ms, 61'500);

    p = page(HistoryFilter::all, "", 50, {}, true);
    EXPECT_EQ(p.items[0].caller, "+40 722 *** 111");
    // The answer writes the number in its national form while the call holds it with the country
    // code; masking still finds it, because each known number is searched for in all its forms.
    EXPECT_EQ(p.items[0].outcome, "Nu a apelat nimic: Am sunat înapoi la 07220 *** 111.");
    EXPECT_EQ(p.items[1].caller, "+40 213 *** 122");

    // The call exists but has no run 9, so the run number is part of the lookup.
    auto gone = history::detail(c, "in", 9);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ErrorCode::not_found);
    EXPECT_EQ(gone.error().message, "Rularea nu mai există (apelul a fost șters?).");
    // For the same missing run, item succeeds with an empty optional where detail gives an error;
    // value() here opens the result, and the check is on the optional inside.
    EXPECT_FALSE(history::item(c, "in", 9).value());
    // An unknown limit text (the CHECK-free column holds what it was given) reads as no limit.
    ASSERT_TRUE(c.execute("UPDATE after_call_runs SET limit_hit = 'minutes' WHERE call_id = 'in'"));
    auto read = history::detail(c, "in", 1);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->limit_hit);
}

TEST_F(History, ARunningRunCountsItsRounds) {
    put_simple_call(c, "c1", 100);
    put_run(c, {.call_id = "c1", .status = "running", .created_at = 1});
    for (std::uint32_t i = 0; i < 2; ++i) {
        // Adds rounds 0 and 1. No step is running, so the line falls back to the number of stored
        // rounds, 2, and not to the last index, 1.
        ASSERT_TRUE(c.execute("INSERT INTO after_call_rounds (call_id, run, idx, started_at) VALUES ('c1', 1, ?1, 0)", i));
    }
    EXPECT_EQ(page(HistoryFilter::all).items[0].outcome, "Modelul lucrează (pasul 2)…");
}

}  // namespace
}  // namespace vortell::after_call
