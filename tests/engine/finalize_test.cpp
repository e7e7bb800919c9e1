// What happens after the call row is finished: outcome, summary with verdict and extracted fields,
// owner alerts and notifications, the after-call hand-over, and the plan of alerts itself.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/i18n.h"
#include "db/calls.h"
#include "engine/session_support.h"

namespace vortell::engine::test {
namespace {

using models::CallOutcome;
using models::CallSource;
using models::CallStatus;
using models::EndReasonKind;

constexpr const char* kSummary =
    R"({"rezumat": "Clientul a cerut o programare la ana@exemplu.ro.", "verdict": "partial", "motiv": "Lipsea ora.",)"
    R"( "date": [{"cheie": "email", "eticheta": "E-mail", "valoare": "ana@exemplu.ro"}]})";

// A model answer of one text.
std::vector<providers::LlmItem> says(std::string text) { return {text_item(std::move(text)), done_item()}; }
// A model answer that fails after it began.
std::vector<providers::LlmItem> breaks() {
    return {providers::LlmItem(fail(AppError::make(ErrorCode::provider_unavailable, "scripted failure")))};
}

struct Captured {
    std::vector<AlertPlan> alerts;
    std::vector<models::Call> handed_over;
    std::vector<std::uint32_t> caller_turns;
};

RigOptions with_hooks(Captured& c, RigOptions o = {}) {
    o.hooks = [&c](EngineHooks& h) {
        h.alerts = [&c](const AlertPlan& plan) { c.alerts.push_back(plan); };
        h.after_call = [&c](const models::Call& call, const models::AgentInput&, std::uint32_t turns) {
            c.handed_over.push_back(call);
            c.caller_turns.push_back(turns);
        };
    };
    return o;
}

// A chat call in which the caller wrote one line and the agent answered.
void converse(Rig& rig) {
    rig.handle->send(control::ChatText{"Aș vrea o programare."});
    rig.drain();
    rig.run(200ms);
    ASSERT_EQ(rig.session->caller_turns(), 1u);
}

RigOptions chat(RigOptions o) {
    o.source = CallSource::test_chat;
    o.voice_in = false;
    o.voice_out = false;
    return o;
}

void end_as(Rig& rig, CallStatus status, EndReasonKind kind, std::optional<std::string> error = std::nullopt) {
    std::optional<i18n::Phrase> said;
    if (error) said = i18n::Phrase::verbatim(std::move(*error));
    rig.session->end(status, std::move(said), models::CallEndReason::with(kind, std::nullopt));
    rig.finish();
}

std::size_t data_changes(const Rig& rig) { return rig.host->named("data:changed").size(); }

TEST(Finalize, ASummaryIsStoredRedactedWithItsVerdictAndHandedOver) {
    Captured cap;
    Rig rig(chat(with_hooks(cap)));
    rig.llm->script = {says(kSummary)};
    rig.start_or_fail(chat(with_hooks(cap)));
    converse(rig);
    const std::size_t before = data_changes(rig);
    end_as(rig, CallStatus::resolved, EndReasonKind::agent_hangup);

    const auto row = rig.row();
    EXPECT_EQ(row.summary, "Clientul a cerut o programare la [email ascuns]") << "redacted as the agent asks";
    ASSERT_EQ(row.extracted.size(), 1u);
    EXPECT_EQ(row.extracted[0].key, "email");
    EXPECT_EQ(row.extracted[0].value, "[email ascuns]");
    EXPECT_EQ(row.outcome, CallOutcome::partial);
    EXPECT_EQ(row.outcome_reason, "Lipsea ora.");
    // One request: temperature 0.2, at most 900 tokens, no tools.
    ASSERT_EQ(rig.llm->requests.size(), 1u);
    EXPECT_EQ(rig.llm->requests[0].temperature, 0.2f);
    EXPECT_EQ(rig.llm->requests[0].max_tokens, 900u);
    EXPECT_TRUE(rig.llm->requests[0].tools.empty());
    // The hand-over sees what was stored; the window hears of the change twice.
    ASSERT_EQ(cap.handed_over.size(), 1u);
    EXPECT_EQ(cap.handed_over[0].summary, row.summary);
    EXPECT_EQ(cap.handed_over[0].outcome, CallOutcome::partial);
    EXPECT_EQ(cap.caller_turns, std::vector<std::uint32_t>{1});
    EXPECT_EQ(data_changes(rig) - before, 2u);
    // A test call tells the owner nothing.
    EXPECT_TRUE(cap.alerts.empty());
    EXPECT_TRUE(rig.host->notes.empty());
}

TEST(Finalize, SummaryCasesByStatusAndModelAnswer) {
    struct Case {
        const char* name;
        CallStatus status;
        EndReasonKind reason;
        std::deque<std::vector<providers::LlmItem>> script;
        std::optional<std::string> summary;
        std::optional<CallOutcome> outcome;
        std::size_t requests;
    };
    const Case cases[] = {
        {"the verdict of a transferred call is discarded", CallStatus::transferred, EndReasonKind::transferred,
         {says(kSummary)}, "Clientul a cerut o programare la [email ascuns]", std::nullopt, 1},
        {"no JSON first, then JSON", CallStatus::hangup, EndReasonKind::caller_hangup,
         {says("Nu pot."), says(R"({"rezumat": "Gata.", "verdict": "reusit"})")}, "Gata.", CallOutcome::achieved, 2},
        {"twice no JSON: nothing stored", CallStatus::hangup, EndReasonKind::caller_hangup, {says("a"), says("b")},
         std::nullopt, std::nullopt, 2},
        {"a failing model is not asked again", CallStatus::resolved, EndReasonKind::agent_hangup, {breaks(), says(kSummary)},
         std::nullopt, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Captured cap;
        Rig rig(chat(with_hooks(cap)));
        rig.llm->script = c.script;
        rig.start_or_fail(chat(with_hooks(cap)));
        converse(rig);
        end_as(rig, c.status, c.reason);
        const auto row = rig.row();
        EXPECT_EQ(row.summary, c.summary);
        EXPECT_EQ(row.outcome, c.outcome);
        EXPECT_EQ(rig.llm->requests.size(), c.requests);
        EXPECT_EQ(cap.handed_over.size(), 1u) << "the hand-over happens whatever the summary did";
    }
}

TEST(Finalize, ACallWithoutCallerSpeechHasNoConversation) {
    Captured cap;
    Rig rig(chat(with_hooks(cap)));
    rig.llm->script = {says(kSummary)};
    rig.start_or_fail(chat(with_hooks(cap)));
    rig.run(200ms);
    end_as(rig, CallStatus::hangup, EndReasonKind::caller_hangup);
    const auto row = rig.row();
    EXPECT_EQ(row.outcome, CallOutcome::no_conversation);
    EXPECT_EQ(row.outcome_reason, std::nullopt);
    EXPECT_EQ(row.summary, std::nullopt);
    EXPECT_TRUE(rig.llm->requests.empty()) << "no summary is asked for";
    ASSERT_EQ(cap.handed_over.size(), 1u);
    EXPECT_EQ(cap.handed_over[0].outcome, CallOutcome::no_conversation);
}

TEST(Finalize, NoPersonalDataMeansNoSummary) {
    Captured cap;
    RigOptions o = chat(with_hooks(cap));
    o.agent = [](models::AgentInput& a) { a.privacy.no_personal_data = true; };
    Rig rig(o);
    rig.llm->script = {says(kSummary)};
    rig.start_or_fail(o);
    converse(rig);
    end_as(rig, CallStatus::resolved, EndReasonKind::agent_hangup);
    EXPECT_TRUE(rig.llm->requests.empty());
    EXPECT_EQ(rig.row().summary, std::nullopt);
}

TEST(Finalize, AFailedPhoneCallNotifiesTheOwnerAndReportsIt) {
    i18n::set_app_lang(i18n::UiLanguage::en);
    Captured cap;
    Rig rig(with_hooks(cap));
    rig.start_or_fail(with_hooks(cap));
    rig.run(500ms);
    end_as(rig, CallStatus::error, EndReasonKind::error, "Deepgram a refuzat cheia");
    i18n::set_app_lang(i18n::UiLanguage::ro);
    ASSERT_EQ(rig.host->notes.size(), 2u);  // the new call, then the failure
    EXPECT_EQ(rig.host->notes[1].first, NotifyKind::call_failed);
    EXPECT_EQ(rig.host->notes[1].second, "Call failed · Ana");
    ASSERT_EQ(cap.alerts.size(), 1u);
    ASSERT_EQ(cap.alerts[0].problems.size(), 1u);
    EXPECT_EQ(cap.alerts[0].problems[0].kind, AlertProblem::Kind::call_failure);
    EXPECT_EQ(cap.alerts[0].problems[0].detail, "Deepgram a refuzat cheia");
    EXPECT_EQ(cap.alerts[0].calls_ok_without_switch, std::nullopt);
}

TEST(Finalize, ARowThatCannotBeFinishedStillEndsTheCallForTheWindow) {
    Captured cap;
    Rig rig(chat(with_hooks(cap)));
    rig.llm->script = {says(kSummary)};
    rig.start_or_fail(chat(with_hooks(cap)));
    converse(rig);
    ASSERT_TRUE(rig.db->with([&](db::Conn& c) -> Result<void> {
        VT_CHECK(c.execute("DELETE FROM call_turns WHERE call_id = ?1", rig.handle->call_id));
        VT_CHECK(c.execute("DELETE FROM calls WHERE id = ?1", rig.handle->call_id));
        return {};
    }));
    end_as(rig, CallStatus::resolved, EndReasonKind::agent_hangup);
    EXPECT_EQ(rig.host->named("call:ended").size(), 1u);
    EXPECT_FALSE(rig.ctx->sessions->by_call(rig.handle->call_id));
    EXPECT_TRUE(rig.llm->requests.empty());
    EXPECT_TRUE(cap.handed_over.empty());
}

// On a full disk the call ends for the window at once; its turns, end, summary and verdict wait
// in memory, and so does the hand-over, which must see the whole record; the owner is told once,
// in the interface language. Room comes back: everything lands in order, then the hand-over.
TEST(Finalize, OnAFullDiskTheRecordWaitsForRoomAndTheHandOverForTheRecord) {
    i18n::set_app_lang(i18n::UiLanguage::en);
    Captured cap;
    RigOptions o = chat(with_hooks(cap));
    o.data_disk_bytes = 8 << 20;
    Rig rig(o);
    if (!rig.disk->mounted()) GTEST_SKIP() << rig.disk->why();
    rig.llm->script = {says(kSummary)};
    rig.start_or_fail(o);
    rig.run(200ms);
    const std::size_t greeting = rig.turns().size();
    const auto filler = rig.disk->fill();
    converse(rig);
    end_as(rig, CallStatus::resolved, EndReasonKind::agent_hangup);

    EXPECT_EQ(rig.host->named("call:ended").size(), 1u);
    EXPECT_EQ(rig.row().status, CallStatus::live) << "the disk took the end: it was not full";
    EXPECT_EQ(rig.turns().size(), greeting);
    EXPECT_EQ(rig.llm->requests.size(), 1u) << "the summary is asked for at once";
    EXPECT_TRUE(cap.handed_over.empty()) << "after-call work waits for the record it reads";
    ASSERT_TRUE(rig.settle([&] { return !rig.host->notes.empty(); }));
    EXPECT_EQ(rig.host->notes[0], std::pair(NotifyKind::storage, std::string("The data disk is full")));

    std::filesystem::remove(filler);
    ASSERT_TRUE(rig.settle([&] { return !cap.handed_over.empty(); }));
    const auto row = rig.row();
    EXPECT_EQ(row.status, CallStatus::resolved);
    EXPECT_TRUE(row.duration_ms.has_value());
    EXPECT_EQ(row.error, std::nullopt) << "nothing was lost";
    EXPECT_EQ(row.summary, "Clientul a cerut o programare la [hidden email]");
    EXPECT_EQ(row.outcome, CallOutcome::partial);
    const auto turns = rig.turns();
    ASSERT_GT(turns.size(), greeting + 1);
    EXPECT_EQ(turns[greeting].role, models::TurnRole::caller);
    EXPECT_EQ(turns[greeting].text, "Aș vrea o programare.");
    EXPECT_EQ(cap.handed_over[0].summary, row.summary);
    EXPECT_EQ(cap.handed_over[0].status, CallStatus::resolved);
    EXPECT_EQ(rig.host->notes.size(), 1u);
    i18n::set_app_lang(i18n::UiLanguage::ro);
}

// With the room the application keeps for a full disk, the call's record is written into it as
// the disk fills, nothing of it waiting in memory; the owner is told once, in the interface
// language of now, that the data disk is full and where.
TEST(Finalize, WithTheReserveAFullDiskTakesTheRecordAndTheOwnerIsToldWhere) {
    i18n::set_app_lang(i18n::UiLanguage::en);
    Captured cap;
    RigOptions o = chat(with_hooks(cap));
    o.data_disk_bytes = 16 << 20;
    o.reserve_bytes = 4 << 20;
    Rig rig(o);
    if (!rig.disk->mounted()) GTEST_SKIP() << rig.disk->why();
    rig.llm->script = {says(kSummary)};
    rig.start_or_fail(o);
    rig.run(200ms);
    const std::size_t greeting = rig.turns().size();
    const auto filler = rig.disk->fill();
    converse(rig);
    end_as(rig, CallStatus::resolved, EndReasonKind::agent_hangup);

    EXPECT_TRUE(rig.db->disk_full());
    EXPECT_EQ(rig.ctx->writer->kept(), 0u) << "a write of the record waits in memory";
    EXPECT_EQ(rig.row().status, CallStatus::resolved);
    ASSERT_GT(rig.turns().size(), greeting + 1);
    EXPECT_EQ(rig.turns()[greeting].text, "Aș vrea o programare.");
    ASSERT_TRUE(rig.settle([&] { return !cap.handed_over.empty(); })) << "the hand-over waits for nothing";
    ASSERT_TRUE(rig.settle([&] { return !rig.host->notes.empty(); }));
    EXPECT_EQ(rig.host->notes[0], std::pair(NotifyKind::storage, std::string("The data disk is full")));
    EXPECT_EQ(rig.host->bodies[0], "There's no room left on the disk of the data folder " + rig.dir.string() +
                                       ". Your calls and settings can still be read, but nothing can be saved and new "
                                       "calls can't start until you free some room on it; what is said in calls in "
                                       "progress is kept and written once there is room.");
    // Room back: the disk reads full no more, and the owner is not told again.
    std::filesystem::remove(filler);
    ASSERT_TRUE(rig.settle([&] { return !rig.db->disk_full(); }));
    EXPECT_EQ(rig.host->notes.size(), 1u);
    i18n::set_app_lang(i18n::UiLanguage::ro);
}

// A recording the full data disk has no room for is lost whole, and said so: in the call's error
// (its row written once there is room) and in a notice to the owner.
TEST(Finalize, ARecordingLostToAFullDiskIsSaidInTheCallsErrorAndToTheOwner) {
    i18n::set_app_lang(i18n::UiLanguage::en);
    RigOptions o;
    o.data_disk_bytes = 8 << 20;
    Rig rig(o);
    if (!rig.disk->mounted()) GTEST_SKIP() << rig.disk->why();
    rig.start_or_fail(o);
    rig.run(500ms);
    const auto filler = rig.disk->fill();
    rig.run(1000ms);  // a second of audio the disk has no room for
    rig.handle->send(control::CallerHangup{});
    rig.drain();
    rig.finish();
    const auto lost = std::count_if(rig.host->notes.begin(), rig.host->notes.end(), [](const auto& n) {
        return n.first == NotifyKind::storage && n.second.starts_with("Recording not saved · ");
    });
    EXPECT_EQ(lost, 1);

    std::filesystem::remove(filler);
    ASSERT_TRUE(rig.settle([&] { return rig.row().status != CallStatus::live; }));
    const auto row = rig.row();
    EXPECT_EQ(row.error, "The data disk was full: the call's recording couldn't be saved.");
    EXPECT_EQ(row.recording_path, std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(rig.dir / "recordings")) << "no partial file is left";
    i18n::set_app_lang(i18n::UiLanguage::ro);
}

TEST(AlertPlanOf, ExclusiveCasesAndOneFallbackPerStageAndProvider) {
    using providers::Switch;
    const auto cfg = [](const char* provider) { return models::StageConfig{models::StageKind::cloud, provider, "m", std::nullopt}; };
    const std::vector<Switch> switches = {
        Switch{cfg("deepgram"), cfg("openai"), "Cheia a fost refuzată", ErrorCode::unauthorized, {}, models::PipelineStage::stt},
        Switch{cfg("deepgram"), cfg("soniox"), "Cheia a fost refuzată", ErrorCode::unauthorized, {}, models::PipelineStage::stt},
        Switch{cfg("openai"), cfg("anthropic"), "Timp depășit", ErrorCode::timeout, {}, models::PipelineStage::llm},
    };
    const AlertPlan fine = plan_alerts(std::nullopt, false, std::nullopt, false, switches, 3);
    EXPECT_EQ(fine.calls_ok_without_switch, false);
    ASSERT_EQ(fine.problems.size(), 2u);
    EXPECT_EQ(fine.problems[0].kind, AlertProblem::Kind::fallback);
    EXPECT_EQ(fine.problems[0].provider, "deepgram");
    EXPECT_EQ(fine.problems[0].target, "OpenAI");
    EXPECT_EQ(fine.problems[0].cause, AlertCause::key_rejected);
    EXPECT_EQ(fine.problems[1].cause, AlertCause::provider_down);

    EXPECT_EQ(plan_alerts(std::nullopt, false, std::nullopt, false, {}, 0), AlertPlan{});
    EXPECT_EQ(plan_alerts(std::nullopt, false, std::nullopt, false, {}, 1).calls_ok_without_switch, true);

    const FatalStage fatal{AppError::make(ErrorCode::no_credit, "Fără credit. Reîncărcați contul."), "openai",
                           models::PipelineStage::llm};
    const AlertPlan failed = plan_alerts(fatal, true, "x", true, switches, 2);
    ASSERT_EQ(failed.problems.size(), 1u) << "a fatal failure hides the fallbacks";
    EXPECT_TRUE(failed.problems[0].rescued);
    EXPECT_EQ(failed.problems[0].stage, models::PipelineStage::llm);
    EXPECT_EQ(failed.problems[0].cause, AlertCause::no_credit);
    EXPECT_EQ(failed.problems[0].detail, "Fără credit");
    EXPECT_EQ(failed.calls_ok_without_switch, std::nullopt);
}

}  // namespace
}  // namespace vortell::engine::test
