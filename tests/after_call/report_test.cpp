// The plain-text report of a run, line by line.
#include <gtest/gtest.h>

#include "after_call/report.h"
#include "core/i18n.h"

namespace vortell::after_call {
namespace {

// The instant sits shortly before midnight UTC on purpose of the day change: with an offset of 120
// minutes it prints as 2023-11-15 00:13, so the date has to move along with the hour.
constexpr std::int64_t kAt = 1'700'000'000'000;  // 2023-11-14 22:13 UTC

// Two tests read this run, one comparing the whole report and one searching for fragments.
// Changing a value here means changing the expected text in both.
AfterCallRunDetail full_run() {
    AfterCallRunDetail d;
    auto& it = d.item;
    it.call_id = "Ab12Cd34";
    it.run = 2;
    it.status = RunStatus::done;
    it.created_at = kAt;
    it.duration_ms = 1500;
    it.provider = "openai";
    it.model = "gpt-5";
    it.cost_usd = 0.00012;
    it.caller = "+40 722 *** 111";
    it.call_source = models::CallSource::sip;
    // Printed as "61 s": the call length is cut to whole seconds, not rounded up to 62.
    it.call_duration_ms = 61'900;
    it.outcome = "A apelat add → reușit";
    it.warnings = {"Serverul MCP „X” e oprit."};
    d.answer = "Am adăugat clientul.\nGata.";
    d.instructions = "Adaugă clientul în CRM.";
    // The double space and the line break in the description come out as single spaces, so each
    // tool stays on one line of the report.
    d.tools = {AfterCallToolInfo{"CRM", "add", "Adds  a\ncontact.", "{}"}};
    d.prompt_system = "sys\nline";
    d.prompt_user = "user";
    // The rounds cover both sides of each choice. 999 ms prints as milliseconds, while 1000 ms
    // prints as "1,0 s". The first round has hidden reasoning, a text and token counts; the second
    // has readable reasoning and an error, and its empty text and absent counts print nothing.
    d.rounds = {AfterCallRound{0, kAt, kAt + 999, "Adaug.", std::nullopt, true, 10, 5, std::nullopt},
                AfterCallRound{1, kAt + 60'000, kAt + 61'000, "", "pentru că", false, {}, {}, "oprit"}};
    // The keys stand as b, a and print as a, b, because valid JSON arguments are laid out again.
    // The second step names round 7, which doesn't exist; it is still printed, after the last
    // round. Its arguments aren't JSON, so they appear unchanged, and its empty server name leaves
    // out the separator.
    d.steps = {AfterCallStep{0, "CRM", "add", R"({"b":[],"a":{}})", StepStatus::succeeded, "id 7", kAt, kAt, 0},
               AfterCallStep{1, "", "orphan", "not json", StepStatus::refused, std::nullopt, kAt, {}, 7}};
    d.limit_hit = RunLimit::tools;
    d.input_tokens = 10;
    d.output_tokens = 5;
    return d;
}

TEST(Report, EverySectionInOrder) {
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    // The second argument is the reader's offset from UTC in minutes.
    EXPECT_EQ(history::copy_text(full_run(), 120),
              "„După apel” · apelul Ab12Cd34 · rularea 2\n"
              "Data: 2023-11-15 00:13 · Stare: gata\n"
              "Apel: +40 722 *** 111 · apel telefonic · 61 s\n"
              "Model: openai · gpt-5\n"
              "\n"
              "REZULTAT\n"
              "  A apelat add → reușit\n"
              "DECIZIA (răspunsul final al modelului):\n"
              "  Am adăugat clientul.\n"
              "  Gata.\n"
              "AVERTISMENTE (instrumente configurate care nu au putut fi oferite):\n"
              "  - Serverul MCP „X” e oprit.\n"
              "\n"
              "INSTRUCȚIUNEA (la momentul rulării):\n"
              "  Adaugă clientul în CRM.\n"
              "\n"
              "INSTRUMENTE OFERITE MODELULUI:\n"
              "  - CRM · add: Adds a contact.\n"
              "\n"
              "PAȘII:\n"
              "  [2023-11-15 00:13] Răspunsul 1 al modelului, 999 ms, tokeni 10/5\n"
              "    Raționament: ascuns de furnizor (nu e disponibil ca text).\n"
              "    Text:\n"
              "      Adaug.\n"
              "    [2023-11-15 00:13] Instrument CRM · add → reușit\n"
              "      Argumente:\n"
              "        {\n"
              "          \"a\": {},\n"
              "          \"b\": []\n"
              "        }\n"
              "      Rezultat:\n"
              "        id 7\n"
              "  [2023-11-15 00:14] Răspunsul 2 al modelului, 1,0 s\n"
              "    Raționament (cum l-a întors furnizorul):\n"
              "      pentru că\n"
              "    Eroare: oprit\n"
              "    [2023-11-15 00:13] Instrument orphan → refuzat\n"
              "      Argumente:\n"
              "        not json\n"
              "\n"
              "DATE TEHNICE:\n"
              "  Apelul: Ab12Cd34 · rularea: 2\n"
              "  Model: gpt-5\n"
              "  Tokeni: 10 intrare / 5 ieșire\n"
              "  Durata: 1,5 s\n"
              "  Cost estimat: $0,0001\n"
              "  Limită atinsă: numărul maxim de instrumente (12)\n"
              "\n"
              "CE A PRIMIT MODELUL:\n"
              "--- instrucțiunile de sistem ---\n"
              "sys\n"
              "line\n"
              "--- datele apelului ---\n"
              "user");
}

TEST(Report, AProbeASkippedRunAndEmptyParts) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    AfterCallRunDetail d;
    // A probe gets the "DRY RUN" line at the top instead of the "no effects" note beside the
    // status, even though `dry` is set as well.
    d.probe = true;
    d.item.call_id = "Ab12Cd34";
    d.item.run = 0;
    d.item.dry = true;
    d.item.status = RunStatus::skipped;
    // Zero is a real instant, not a missing date: at -300 minutes it prints as 1969-12-31 19:00.
    d.item.created_at = 0;
    d.item.call_source = models::CallSource::test_chat;
    d.item.outcome = "Didn't run: x";
    // An answer that is present but empty still prints its heading, with nothing below it. The
    // instruction is never set, and the report says so in words.
    d.answer = "";
    d.error = "x";
    EXPECT_EQ(history::copy_text(d, -300),
              "DRY RUN — nothing was called (the editor settings, on an existing call)\n"
              "“After the call” · call Ab12Cd34\n"
              "Date: 1969-12-31 19:00 · Status: not run\n"
              "Call: unknown number · chat test in the app\n"
              "\n"
              "RESULT\n"
              "  Didn't run: x\n"
              "DECISION (the model's final answer):\n"
              "\n"
              "WHY IT DIDN'T RUN:\n"
              "  x\n"
              "\n"
              "INSTRUCTION (at the time of the run):\n"
              "  (not kept: run from before the full log)\n"
              "\n"
              "STEPS:\n"
              "  (no steps)\n"
              "\n"
              "TECHNICAL DATA:\n"
              "  Call: Ab12Cd34 · run: 0");
    // A dry run that is not a probe is marked as having no effects.
    d.probe = false;
    d.item.run = 3;
    // Offset 0 plays no part here, since the search looks only at the status line.
    EXPECT_NE(history::copy_text(d, 0).find("Status: not run · no effects (test in the app)"), std::string::npos);
}

TEST(Report, IndentAndTheItalianForms) {
    // Empty text stays empty and doesn't turn into a lone prefix.
    EXPECT_EQ(history::indent("", "  "), "");
    // A CRLF counts as one line break, and the break at the end adds no extra prefixed line.
    EXPECT_EQ(history::indent("a\r\nb\n", "> "), "> a\n> b");
    // Empty lines at the start are kept, each with its prefix.
    EXPECT_EQ(history::indent("\n\nc", "-"), "-\n-\n-c");
    i18n::ScopedLanguage it(i18n::UiLanguage::it);
    const auto text = history::copy_text(full_run(), 0);
    EXPECT_NE(text.find("\n  Durata: 1,5 s\n"), std::string::npos);
    // The label is translated, but "oprit" is text kept with the run and stays as it was written.
    EXPECT_NE(text.find("\n    Errore: oprit\n"), std::string::npos);
    // English writes its decimal point.
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const auto english = history::copy_text(full_run(), 0);
    EXPECT_NE(english.find("\n  Duration: 1.5 s\n  Estimated cost: $0.0001\n"), std::string::npos);
}

}  // namespace
}  // namespace vortell::after_call
