/*
 * Runs the call row functions against a real migrated database: inserting, finishing, closing
 * stale calls, appending turns, reading stored texts in the UI language and reading damaged
 * values. Each test gets its own fixture and database, so no row carries over to the next test.
 * Rows enter through calls::insert and its companions where the write path is under test, and
 * through put_call or plain SQL where a test needs exact column values. Everything goes through
 * one connection, whose lock is held until the fixture is destroyed.
 */
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "calls_support.h"
#include "core/i18n.h"

namespace vortell::db {
namespace {

using models::CallStatus;
using models::StageKind;
using test::count;
using test::put_call;
using test::RawCall;
using test::scalar;

// Sets just the kind of each stage and leaves the rest of the snapshot at its defaults. The kinds
// are enough to decide the call's mode: three equal kinds give that kind, while local, cloud,
// local gives hybrid.
models::EngineSnapshot snapshot(StageKind stt, StageKind llm, StageKind tts) {
    models::EngineSnapshot s;
    s.stt.kind = stt;
    s.llm.kind = llm;
    s.tts.kind = tts;
    return s;
}

// Member order matters: c is bound by t.conn(), which takes the database lock, so t must be
// declared first. Destruction runs backwards: the UI language is restored before CallsDb gives up
// its lock and database.
class CallRows : public ::testing::Test {
protected:
    test::CallsDb t;
    Conn& c = t.conn();
    // Pins English because the tests compare error messages word for word. A test may nest another
    // ScopedLanguage; this one applies again when the inner scope ends.
    i18n::ScopedLanguage en{i18n::UiLanguage::en};

    // Without an id the insert has to make one itself; with an id that exact id is used, which is
    // how the tests provoke a clash. The start of 1'000'000 is the base for the durations worked
    // out below.
    calls::NewCall fresh(std::optional<std::string> id = {}) {
        calls::NewCall n;
        n.id = std::move(id);
        n.agent_name = "Recepție";
        n.source = models::CallSource::sip;
        n.from_number = "+40 722 000 111";
        n.to_number = "+40213001122";
        n.started_at = 1'000'000;
        return n;
    }
};

TEST_F(CallRows, InsertReadsBackLiveWithKeyAndMode) {
    // Pairs an engine snapshot with the mode the insert must derive from it. No snapshot means no
    // mode, rather than a default one.
    struct Case {
        std::optional<models::EngineSnapshot> engine;
        std::optional<models::EngineMode> mode;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {snapshot(StageKind::local, StageKind::local, StageKind::local), models::EngineMode::local},
        {snapshot(StageKind::cloud, StageKind::cloud, StageKind::cloud), models::EngineMode::cloud},
        {snapshot(StageKind::local, StageKind::cloud, StageKind::local), models::EngineMode::hybrid},
    };
    for (const auto& k : cases) {
        // The four rows share one table and carry no id, so each insert must come up with a
        // different one.
        auto n = fresh();
        n.engine = k.engine;
        auto call = calls::insert(c, n);
        ASSERT_TRUE(call.has_value()) << call.error().message;
        EXPECT_TRUE(calls::is_call_id(call->id)) << call->id;
        EXPECT_EQ(call->status, CallStatus::live);
        EXPECT_EQ(call->mode, k.mode);
        EXPECT_EQ(call->engine, k.engine);
        EXPECT_TRUE(call->extracted.empty());
        EXPECT_FALSE(call->after_call_failed);
        // Read by SQL because the key is a column of its own, derived from the caller's number:
        // "+40 722 000 111" loses its plus sign and spaces and becomes 40722000111.
        EXPECT_EQ(scalar(c, "SELECT caller_key FROM calls WHERE id = '" + call->id + "'"),
                  "40722000111");
    }
}

TEST_F(CallRows, GivenIdClashIsConflictButOtherConstraintsAreDatabaseErrors) {
    ASSERT_TRUE(calls::insert(c, fresh("AAAAAAAA")).has_value());
    auto again = calls::insert(c, fresh("AAAAAAAA"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, ErrorCode::conflict);
    EXPECT_EQ(again.error().message, "The call ID already exists.");

    // A foreign-key failure is not a taken id: neither a conflict nor a retry with a new id.
    auto n = fresh();
    // No row of agents has this id, so the foreign key of the call fails while its own id is still
    // free.
    n.agent_id = "no-such-agent";
    auto bad = calls::insert(c, n);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, ErrorCode::db);
    // The same foreign-key failure with a given id, which must not be reported as that id being
    // taken.
    n.id = "BBBBBBBB";
    bad = calls::insert(c, n);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, ErrorCode::db);
    // Just AAAAAAAA is stored: neither the clash nor the two failed inserts left a row behind.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM calls"), 1);
}

TEST_F(CallRows, FinishKeepsOrReplacesFieldsAsDocumented) {
    auto call = calls::insert(c, fresh("CCCCCCCC")).value();
    // The first finish fills every optional field that the second one leaves out, so the second
    // shows what an absent value does to a stored one.
    calls::CallFinish end;
    end.status = CallStatus::hangup;
    end.ended_at = call.started_at - 5;  // clock went back: duration is never negative
    end.cost_usd = 0.25;
    end.error = "x";
    end.recording_path = "/r/CCCCCCCC.wav";
    end.end_reason = models::CallEndReason::with(models::EndReasonKind::caller_hangup, "bye");
    auto done = calls::finish(c, call.id, end).value();
    EXPECT_EQ(done.duration_ms, 0);
    EXPECT_EQ(done.status, CallStatus::hangup);

    // Cost, error, recording path and end reason are left unset here. The first two are
    // overwritten with null, while the path and the reason keep what the first finish stored.
    calls::CallFinish second;
    second.status = CallStatus::resolved;
    // The duration is worked out again from the stored start: 1'065'432 - 1'000'000 = 65'432 ms. A
    // call can thus be finished twice, and the later end counts.
    second.ended_at = call.started_at + 65'432;
    done = calls::finish(c, call.id, second).value();
    EXPECT_EQ(done.duration_ms, 65'432);
    EXPECT_EQ(done.cost_usd, std::nullopt);
    EXPECT_EQ(done.error, std::nullopt);
    EXPECT_EQ(done.recording_path, "/r/CCCCCCCC.wav");
    ASSERT_TRUE(done.end_reason.has_value());
    EXPECT_EQ(done.end_reason->detail, "bye");

    // Unlike the setters further down, finish and get report an unknown id as an error.
    auto missing = calls::finish(c, "ZZZZZZZZ", second);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);
    EXPECT_EQ(missing.error().message, "The call doesn't exist.");
    EXPECT_EQ(calls::get(c, "ZZZZZZZZ").error().message, "The call doesn't exist.");
    // Setters of an unknown id succeed and change nothing.
    EXPECT_TRUE(calls::set_summary(c, "ZZZZZZZZ", "s", {}).has_value());
    EXPECT_TRUE(calls::set_clock(c, "ZZZZZZZZ", models::CallClock{}).has_value());
    EXPECT_TRUE(calls::set_webhook_status(c, "ZZZZZZZZ", models::WebhookDelivery{}).has_value());
    // The same setter on an existing call does write: its one extracted entry is read back below.
    EXPECT_TRUE(calls::set_summary(c, call.id, "Rezumat", {{"nume", "Nume", "Ana"}}).has_value());
    EXPECT_EQ(calls::get(c, call.id)->extracted.size(), 1u);
}

TEST_F(CallRows, CloseStaleLiveKeepsStoredErrorAndReason) {
    // With no live call the result is a count of zero, not an error.
    EXPECT_EQ(calls::close_stale_live(c).value(), 0u);
    put_call(c, RawCall{.id = "LIVE0001", .status = "live", .started_at = 500});
    put_call(c, RawCall{.id = "LIVE0002", .status = "live", .started_at = 600});
    put_call(c, RawCall{.id = "DONE0001", .status = "resolved", .started_at = 700});
    // Gives one live call an error before the close, to show that closing fills in a missing error
    // and leaves a present one alone.
    ASSERT_TRUE(c.execute("UPDATE calls SET error = 'kept' WHERE id = 'LIVE0002'"));
    EXPECT_EQ(calls::close_stale_live(c).value(), 2u);
    auto a = calls::get(c, "LIVE0001").value();
    EXPECT_EQ(a.status, CallStatus::error);
    // The closed call ends at its own start, not at the current time: 500 - 500 gives a duration
    // of 0, so the time the app was down is not counted as talk.
    EXPECT_EQ(a.ended_at, 500);
    EXPECT_EQ(a.duration_ms, 0);
    EXPECT_EQ(a.error, "The app was closed during the call.");
    {
        // Kept in every UI language: read again after a switch, it follows.
        const i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
        EXPECT_EQ(calls::get(c, "LIVE0001")->error, "Aplicația s-a închis în timpul apelului.");
    }
    // The reason carries its kind and no detail; the explanation for the user is in the error
    // field.
    EXPECT_EQ(a.end_reason, models::CallEndReason::with(models::EndReasonKind::app_stopped,
                                                        std::optional<std::string>{}));
    EXPECT_EQ(calls::get(c, "LIVE0002")->error, "kept");
}

// Every text a call keeps in the system's own words is stored once and read in the UI language of
// each read, by every reader (one call, several, the list); a text stored before, or a peer's,
// reads as it was written.
TEST_F(CallRows, StoredTextsAreReadInTheLanguageOfEachRead) {
    // One text in four languages with a single placeholder. With "HTTP 503" filled in, the English
    // form reads "The model went down (HTTP 503)."
    static constexpr i18n::Text kWhy{"Modelul a căzut ({}).", "The model went down ({}).",
                                     "Il modello è caduto ({}).", "El modelo se ha caído ({})."};
    const i18n::Phrase why(kWhy, "HTTP 503");
    auto call = calls::insert(c, fresh("PHRASE01")).value();
    calls::CallFinish end;
    end.status = CallStatus::error;
    end.ended_at = 2'000'000;
    // stored() yields the form that can be turned into any UI language later. Writing finished
    // words here instead would freeze the error in one language, as in the OLDROW01 row below.
    end.error = why.stored();
    end.end_reason = models::CallEndReason::with(models::EndReasonKind::error, why);
    // The cause is passed as plain words, with the phrase itself alongside in said. The reads
    // below expect this cause to change language too, so said has to be set along with it.
    models::StageSwitch sw{models::PipelineStage::llm, {}, why.str(), 10, std::nullopt};
    sw.said = std::make_shared<const i18n::Phrase>(why);
    end.latency = models::CallLatency{.switches = {sw}};
    ASSERT_TRUE(calls::finish(c, call.id, end));
    models::WebhookDelivery delivery{.at = 3, .ok = false, .error = why.stored()};
    ASSERT_TRUE(calls::set_webhook_status(c, call.id, delivery));
    const auto note = calls::memory_note_label(2);
    // The turn handed back by append_turn is already in readable words, in the fixture's English,
    // though the stored form was passed in.
    ASSERT_EQ(calls::append_turn(c, call.id, models::TurnRole::tool, note.stored(), 0, {})->text,
              "Context from 2 earlier calls by the caller");
    // Stored by an earlier version, in the language of that moment.
    put_call(c, RawCall{.id = "OLDROW01", .status = "error", .started_at = 700});
    // Plain Romanian words sit both in the error column and inside the JSON of the end reason.
    // Neither is in the stored form, so English and Spanish reads must both return them unchanged.
    ASSERT_TRUE(c.execute("UPDATE calls SET error = 'Modelul a căzut.', end_reason = "
                          "'{\"kind\":\"error\",\"detail\":\"Modelul a căzut.\"}' WHERE id = 'OLDROW01'"));

    // One row for each place in a call that keeps such a text: how to take it out of a call that
    // was read, and the words expected in each language.
    struct Read {
        const char* what;
        std::function<std::optional<std::string>(const models::Call&)> field;
        std::string english;
        std::string spanish;
    };
    const std::string old = "Modelul a căzut.";
    // The lambdas follow optional fields without checking them, so they may be applied just to the
    // call finished above, where the end reason, latency and webhook status are all set.
    const Read reads[] = {
        {"error", [](const models::Call& k) { return k.error; }, why.in(i18n::UiLanguage::en), why.in(i18n::UiLanguage::es)},
        {"end reason", [](const models::Call& k) { return k.end_reason->detail; }, why.in(i18n::UiLanguage::en),
         why.in(i18n::UiLanguage::es)},
        {"fallback cause", [](const models::Call& k) { return k.latency->switches.at(0).cause; },
         why.in(i18n::UiLanguage::en), why.in(i18n::UiLanguage::es)},
        {"webhook error", [](const models::Call& k) { return k.webhook_status->error; }, why.in(i18n::UiLanguage::en),
         why.in(i18n::UiLanguage::es)},
    };
    // Reads one call through three readers: get, calls_by_ids and list. The list also returns the
    // other row, hence the filter by id; a total of 3 means that each reader delivered the call
    // once.
    auto read_all = [&](const std::string& id) {
        std::vector<models::Call> got{calls::get(c, id).value(), calls::calls_by_ids(c, {id}).value().at(id)};
        const auto page = calls::list(c, models::CallFilter{}).value();
        for (const auto& k : page.items) {
            if (k.id == id) got.push_back(k);
        }
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
        // this lambda returns a vector.
        EXPECT_EQ(got.size(), 3u) << id;
        return got;
    };
    for (auto lang : {i18n::UiLanguage::en, i18n::UiLanguage::es}) {
        // Lives for one round of the loop, so the second language starts from the fixture's
        // English and not from the previous round. The rows are not written again between rounds;
        // just the reading language changes.
        const i18n::ScopedLanguage now(lang);
        for (const auto& k : read_all(call.id)) {
            for (const auto& r : reads) {
                EXPECT_EQ(r.field(k), lang == i18n::UiLanguage::en ? r.english : r.spanish) << r.what;
            }
        }
        EXPECT_EQ(calls::turns(c, call.id).value().at(0).text, note.in(lang));
        for (const auto& k : read_all("OLDROW01")) {
            EXPECT_EQ(k.error, old);
            EXPECT_EQ(k.end_reason->detail, old);
        }
    }
    // A search finds the note by the words the window shows now, not by its stored form.
    const i18n::ScopedLanguage es(i18n::UiLanguage::es);
    auto found = [&](const char* q) { return calls::list(c, models::CallFilter{.query = q}).value().items.size(); };
    EXPECT_EQ(found("llamadas anteriores"), 1u);
    EXPECT_EQ(found("earlier calls"), 0u);
    // A quoted language code could match just the stored form of the text, so zero hits show that
    // the raw column is not what gets searched.
    EXPECT_EQ(found("\"en\""), 0u);
}

TEST_F(CallRows, TurnsIndexWithoutReuseAndReadByTime) {
    auto call = calls::insert(c, fresh("TTTTTTTT")).value();
    for (int i = 0; i < 3; ++i) {
        // Times run backwards, 100, 90, 80, while indexes run 0, 1, 2. Order by index and order by
        // time therefore differ, and the read below can tell them apart.
        auto t = calls::append_turn(c, call.id, models::TurnRole::caller, "t", 100 - i * 10, {});
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->idx, static_cast<std::uint32_t>(i));
    }
    ASSERT_TRUE(c.execute("DELETE FROM call_turns WHERE idx = 1"));
    // Indexes 0 and 2 are left, so the next one is 3. Taking the row count would give 2 and
    // collide; filling the gap would reuse 1.
    EXPECT_EQ(calls::append_turn(c, call.id, models::TurnRole::agent, "x", 95, {})->idx, 3u);
    auto ts = calls::turns(c, call.id).value();
    ASSERT_EQ(ts.size(), 3u);
    EXPECT_EQ(ts[0].idx, 2u);  // at 80
    EXPECT_EQ(ts[1].idx, 3u);  // at 95
    EXPECT_EQ(ts[2].idx, 0u);  // at 100
    // A turn needs an existing call. This fails as a database error, unlike the setters, which
    // accept an unknown id silently.
    auto orphan = calls::append_turn(c, "NOPE0000", models::TurnRole::agent, "x", 0, {});
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error().code, ErrorCode::db);
}

TEST_F(CallRows, DamagedEnumerationsReadAsAbsentAndLookups) {
    // The column accepts this unknown word, so it is the read that has to cope: the outcome comes
    // back absent and the call itself still loads.
    put_call(c, RawCall{.id = "OUTCOME1", .started_at = 1, .outcome = "maybe"});
    EXPECT_EQ(calls::get(c, "OUTCOME1")->outcome, std::nullopt);
    put_call(c, RawCall{.id = "GOODONE1", .started_at = 2, .outcome = "partial"});
    EXPECT_EQ(calls::get(c, "GOODONE1")->outcome, models::CallOutcome::partial);
    // The CHECK of the column stops a bad source on insert; an older file may hold one anyway.
    ASSERT_TRUE(c.exec("PRAGMA ignore_check_constraints = ON"));
    ASSERT_TRUE(c.execute("UPDATE calls SET source = 'fax', status = 'gone' WHERE id = 'OUTCOME1'"));
    auto read = calls::get(c, "OUTCOME1");
    ASSERT_TRUE(read.has_value()) << read.error();
    // An unknown source falls back to sip instead of making the whole call unreadable.
    EXPECT_EQ(read->source, models::CallSource::sip);
    // Never live: a live call could not be deleted.
    EXPECT_EQ(read->status, models::CallStatus::error);

    // An empty list of ids is valid and gives an empty map; ids with no row are left out of the
    // result rather than reported.
    EXPECT_TRUE(calls::calls_by_ids(c, {}).value().empty());
    auto found = calls::calls_by_ids(c, {"GOODONE1", "MISSING1"}).value();
    EXPECT_EQ(found.size(), 1u);
    EXPECT_TRUE(found.contains("GOODONE1"));
}

TEST_F(CallRows, AfterCallFailedFollowsLatestRunAndLaterSuccess) {
    put_call(c, RawCall{.id = "ACFAIL01", .started_at = 1});
    // Inserts one after-call run for the fixed call. A failed ASSERT in here leaves just the
    // lambda, not the test.
    auto run = [&](int n, const char* status) {
        ASSERT_TRUE(c.execute("INSERT INTO after_call_runs (call_id, run, status, created_at, "
                              "updated_at) VALUES ('ACFAIL01', ?1, ?2, 0, 0)",
                              n, status));
    };
    auto step = [&](int run_n, int idx, const char* tool, const char* status) {
        ASSERT_TRUE(c.execute("INSERT INTO after_call_steps (call_id, run, idx, tool, status, "
                              "started_at) VALUES ('ACFAIL01', ?1, ?2, ?3, ?4, 0)",
                              run_n, idx, tool, status));
    };
    EXPECT_FALSE(calls::get(c, "ACFAIL01")->after_call_failed);
    run(1, "error");
    EXPECT_TRUE(calls::get(c, "ACFAIL01")->after_call_failed);
    // Run 2 is now the latest, so the error of run 1 no longer counts. The flag stays up because
    // of the failed step inside run 2, although the run itself is marked done.
    run(2, "done");
    step(2, 0, "crm", "failed");
    EXPECT_TRUE(calls::get(c, "ACFAIL01")->after_call_failed);
    // The same tool succeeds at a later index of the same run, which cancels its earlier failure
    // and clears the flag.
    step(2, 1, "crm", "succeeded");
    EXPECT_FALSE(calls::get(c, "ACFAIL01")->after_call_failed);

    // detail takes these two answers from its caller: runnable is passed on as a flag, and the
    // JSON from view ends up in after_call. Both hooks receive the connection, so they need no
    // lock of their own.
    calls::DetailHooks hooks;
    hooks.runnable = [](Conn&, const models::Call&) { return false; };
    hooks.view = [](Conn&, std::string_view) -> Result<std::optional<json::Ordered>> {
        return json::Ordered{{"run", 2}};
    };
    auto d = calls::detail(c, "ACFAIL01", hooks).value();
    EXPECT_FALSE(d.after_call_runnable);
    ASSERT_TRUE(d.after_call.has_value());
    EXPECT_EQ((*d.after_call)["run"], 2);
}

}  // namespace
}  // namespace vortell::db
