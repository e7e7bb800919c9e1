// Whole calls through the real session task (`run_session`) on a manual clock: the preparation
// renders the agent's texts and stores the call's clock, the recognisers get the call's hints,
// a tool the model was not offered does not run, a stage failure during a barge-in pause still
// reaches the owner, a pending end cannot outlive the maximum duration, the generated opening is
// billed, and a bug in the session still leaves a finished row.
#include <regex>

#include <gtest/gtest.h>

#include "engine/session_support.h"

namespace vortell::engine::test {
namespace {

using models::CallSource;
using models::CallStatus;
using models::EndReasonKind;
using models::TurnRole;

// Advances until the task has finished (at most `limit`).
void until_done(Rig& rig, std::chrono::milliseconds limit = 10s) {
    rig.advance(limit);
    ASSERT_TRUE(rig.task_done) << "the call did not end";
}

bool matches(const std::optional<std::string>& text, const char* pattern) {
    return text && std::regex_match(*text, std::regex(pattern));
}

TEST(SessionTask, TheAgentsTextsAreRenderedForTheCallAndItsClockIsStored) {
    Rig rig;
    rig.start_or_fail({.attach = false, .agent = [](models::AgentInput& a) {
                           a.first_message = "{{salut}}, aici {{nume_agent}}.";
                           a.prompt = "Ești {{nume_agent}}. {{#interval 00:00-00:00}}Suntem deschiși.{{#altfel}}"
                                      "Suntem închiși.{{/interval}}{{#redirectionat}} Apel redirecționat.{{/redirectionat}}";
                           a.advanced.closing_phrases = {"{{salut}} și la revedere de la {{nume_agent}}!"};
                           models::LanguageProfile en;
                           en.language = models::AgentLanguage::en_us;
                           en.prompt = "You are {{agent_name}}; say {{greeting}}.";
                           en.first_message = "{{greeting}}, this is {{agent_name}}.";
                           a.languages = {en};
                       }});
    rig.spawn_task();
    rig.advance(1500ms);
    ASSERT_FALSE(rig.task_done);

    // The opening as heard and stored.
    ASSERT_FALSE(rig.replies->started.empty());
    const auto& opening = rig.replies->started.front();
    EXPECT_TRUE(matches(opening.say_text, "Bună (dimineața|ziua|seara), aici Ana\\.")) << opening.say_text.value_or("-");
    const auto turns = rig.turns();
    ASSERT_FALSE(turns.empty());
    EXPECT_EQ(turns[0].text, opening.say_text.value_or(""));

    // The model's system message: the interval block kept its open branch, no tag is left.
    ASSERT_FALSE(opening.conversation.empty());
    const std::string& system = opening.conversation.front().content;
    EXPECT_TRUE(system.starts_with("Ești Ana. Suntem deschiși.\n\n")) << system;
    EXPECT_EQ(system.find("{{"), std::string::npos);
    EXPECT_EQ(system.find("Suntem închiși"), std::string::npos);
    EXPECT_NE(system.find("Data și ora locală: "), std::string::npos) << "the call's clock line";

    // Each profile in its own language.
    ASSERT_NE(rig.task_session, nullptr);
    const auto& profile = rig.task_session->agent().languages.at(0);
    EXPECT_TRUE(std::regex_match(profile.prompt, std::regex("You are Ana; say Good (morning|afternoon|evening)\\.")))
        << profile.prompt;
    EXPECT_TRUE(std::regex_match(profile.first_message, std::regex("Good (morning|afternoon|evening), this is Ana\\.")))
        << profile.first_message;

    // The clock stored on the row agrees with the greeting that was said.
    const auto row = rig.row();
    ASSERT_TRUE(row.clock.has_value());
    EXPECT_EQ(row.clock->morning_until, "10:00");
    EXPECT_EQ(row.clock->day_until, "18:00");
    EXPECT_TRUE(opening.say_text->starts_with(row.clock->greeting)) << row.clock->greeting;

    // The owner hangs up: the closing phrase is rendered too.
    rig.handle->send(control::AppHangup{});
    until_done(rig);
    EXPECT_TRUE(matches(rig.replies->started.back().say_text, "Bună (dimineața|ziua|seara) și la revedere de la Ana!"))
        << rig.replies->started.back().say_text.value_or("-");
    EXPECT_EQ(rig.row().status, CallStatus::hangup);
}

TEST(SessionTask, RecognisersGetTheVocabularyAndThePlaceNames) {
    Rig rig({.blocking = true});  // the hints are built on the blocking pool
    rig.stt->script = {"Sunt din Sibiu."};
    models::AgentInput agent;
    rig.start_or_fail({.attach = false, .agent = [&](models::AgentInput& a) {
                           a.prompt = "Avem sedii în Sibiu și Pitești.";
                           a.advanced.place_lookup = true;
                           a.advanced.stt_tuning.vocabulary = {{"Brașov", std::nullopt}, {"Cluj-Napoca", 5.0f}};
                           agent = a;
                       }});
    rig.spawn_task();
    ASSERT_TRUE(rig.settle([&] { return !rig.replies->started.empty(); })) << "the conversation began";
    rig.advance(1500ms);
    rig.advance(800ms, true);
    rig.advance(1000ms);
    ASSERT_EQ(rig.stt->options.size(), 1u);
    const auto& options = rig.stt->options[0];
    EXPECT_TRUE(options.prompt && options.prompt->starts_with("Ana. Cluj-Napoca, Brașov. Sibiu, Pitești, "))
        << options.prompt.value_or("-");
    ASSERT_GE(options.keywords.size(), 4u);
    EXPECT_EQ(options.keywords[0], (providers::SttKeyword{"Cluj-Napoca", 5.0f}));
    EXPECT_EQ(options.keywords[1], (providers::SttKeyword{"Brașov", 1.0f}));
    EXPECT_EQ(options.keywords[2], (providers::SttKeyword{"Sibiu", 0.5f}));
    EXPECT_EQ(options.keywords[3], (providers::SttKeyword{"Pitești", 0.5f}));
    // Exactly what the hints of this agent are.
    const auto built = stt_hints::build(agent, true);
    EXPECT_EQ(options.prompt, built.prompt);
    EXPECT_EQ(options.keywords, built.keywords);

    rig.handle->send(control::CallerHangup{});
    until_done(rig);
}

TEST(SessionTask, ATransferTheModelWasNotOfferedDoesNotRun) {
    Rig rig({.reply_loop = true});
    // Transfers are off although a number is set and the transport could transfer.
    rig.llm->script.push_back({call_item(0, "t1", "transfera_apelul"), args_item(0, "{\"motiv\":\"operator\"}"),
                               done_item()});
    rig.llm->script.push_back({text_item("Vă pot ajuta eu."), done_item()});
    rig.start_or_fail({.reply_loop = true, .source = CallSource::test_chat, .voice_in = false, .voice_out = false,
                       .attach = false, .agent = [](models::AgentInput& a) {
                           a.advanced.transfer_enabled = false;
                           a.advanced.transfer_number = "+40700111222";
                       }});
    rig.spawn_task();
    rig.advance(200ms);
    rig.handle->send(control::ChatText{"Vreau un operator."});
    rig.advance(500ms);

    ASSERT_GE(rig.llm->requests.size(), 2u);
    for (const auto& spec : rig.llm->requests[0].tools) EXPECT_NE(spec.name, "transfera_apelul");
    const auto turns = rig.turns();
    const auto tool = std::find_if(turns.begin(), turns.end(), [](const auto& t) { return t.role == TurnRole::tool; });
    ASSERT_NE(tool, turns.end());
    EXPECT_EQ(tool->meta.tool_name, "transfera_apelul");
    EXPECT_EQ(tool->meta.tool_result, "Instrumentul „transfera_apelul” nu există.");
    EXPECT_EQ(tool->meta.tool_ok, false);
    EXPECT_EQ(turns.back().text, "Vă pot ajuta eu.");
    EXPECT_FALSE(rig.task_done) << "the call goes on";
    EXPECT_TRUE(rig.transport->transfers.empty());

    rig.handle->send(control::AppHangup{});
    until_done(rig);
    EXPECT_EQ(rig.row().status, CallStatus::hangup);
    EXPECT_TRUE(rig.transport->transfers.empty());
}

// The recogniser fails on the utterance that paused the agent: the owner still gets the call.
TEST(SessionTask, AStageFailureDuringABargeInPauseStillForwardsToTheOwner) {
    Rig rig;
    rig.host->settings_.alert_phone = "+40700999888";
    rig.replies->audio_ms = 5000;
    rig.stt->script = {"Care e programul?"};
    rig.start_or_fail({.attach = false});
    rig.spawn_task();
    rig.advance(5500ms);  // the opening is heard
    rig.advance(800ms, true);
    rig.advance(1000ms);
    ASSERT_EQ(rig.replies->started.size(), 2u) << "the reply (5 s) is playing";
    rig.advance(500ms);
    const int clears = rig.transport->clears;
    rig.stt->failing = true;
    rig.advance(1200ms, true);  // over the reply: the agent pauses
    EXPECT_GT(rig.transport->clears, clears) << "the agent paused";
    until_done(rig, 5s);
    EXPECT_EQ(rig.transport->transfers, std::vector<std::string>{"+40700999888"});
    const auto row = rig.row();
    EXPECT_EQ(row.status, CallStatus::transferred);
    ASSERT_TRUE(row.end_reason);
    EXPECT_EQ(row.end_reason->kind, EndReasonKind::rescued);
    EXPECT_TRUE(rig.ctx->sessions->list().empty());
}

// A SIP transfer answers once the target picks up, up to 53 s after it was asked (queued audio,
// the caller's ACK, the REFER, the ringing target): a target answering at 50 s is a transfer, not
// a failed call; a transport that never answers still ends the call, as an error.
TEST(SessionTask, ATransferAnsweredAtFiftySecondsEndsTransferred) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the target answers at 50 s" : "the transport never answers");
        Rig rig;
        rig.replies->end = Transfer{"+40700111222", std::nullopt};
        rig.stt->script = {"Vreau să vorbesc cu cineva."};
        rig.start_or_fail({.attach = false});
        rig.transport->transfer_takes = answers ? 50s : 1h;
        rig.spawn_task();
        rig.advance(1500ms);
        rig.advance(800ms, true);
        for (int i = 0; i < 250 && rig.transport->transfers.empty(); ++i) rig.advance(20ms);
        ASSERT_EQ(rig.transport->transfers, std::vector<std::string>{"+40700111222"});
        rig.advance(49s);
        EXPECT_FALSE(rig.task_done) << "the transport is still waiting for the target";
        if (answers) {
            until_done(rig, 2s);
            const auto row = rig.row();
            EXPECT_EQ(row.status, CallStatus::transferred);
            EXPECT_FALSE(row.error.has_value());
            EXPECT_EQ(rig.transport->ended_with, CallStatus::transferred);
        } else {
            rig.advance(kTransferWait - 49s - 1s);
            EXPECT_FALSE(rig.task_done);
            until_done(rig, 2s);
            EXPECT_EQ(rig.row().status, CallStatus::error);
        }
    }
}

// A goodbye whose reply never finishes would hold the call forever: the maximum duration (plus
// a grace for a last line) carries the end out.
TEST(SessionTask, APendingEndCannotOutliveTheMaximumDuration) {
    Rig rig;
    rig.replies->audio_ms = 500;
    rig.start_or_fail({.attach = false, .agent = [](models::AgentInput& a) {
                           a.advanced.max_duration_s = 10;
                           a.advanced.goodbye_message = "La revedere!";
                       }});
    rig.spawn_task();
    rig.advance(2000ms);
    rig.replies->hang_fixed = true;  // the goodbye never gets its audio
    rig.handle->send(control::AppHangup{});
    rig.advance(std::chrono::seconds(10 + kPendingEndGrace.count()) - 3s);
    EXPECT_FALSE(rig.task_done) << "still inside the grace";
    until_done(rig, 3s);
    const auto row = rig.row();
    EXPECT_EQ(row.status, CallStatus::hangup);
    ASSERT_TRUE(row.end_reason);
    EXPECT_EQ(row.end_reason->kind, EndReasonKind::operator_hangup);
}

TEST(SessionTask, TheGeneratedOpeningIsBilled) {
    Rig rig;
    rig.host->settings_.pricing = {
        {"openai", "gpt-4o-mini", models::PipelineStage::llm, models::PriceUnit::input_mtok, 1.0},
        {"openai", "gpt-4o-mini", models::PipelineStage::llm, models::PriceUnit::output_mtok, 2.0},
    };
    rig.replies->opening.served_by = rig.default_agent().llm;
    rig.replies->opening.usage = providers::Usage{1000, 500};
    rig.start_or_fail({.attach = false, .agent = [](models::AgentInput& a) { a.first_message.clear(); }});
    rig.spawn_task();
    rig.advance(1500ms);
    ASSERT_FALSE(rig.replies->started.empty());
    EXPECT_EQ(rig.replies->started.front().say_text, "Bună ziua!");
    rig.handle->send(control::CallerHangup{});
    until_done(rig);
    ASSERT_TRUE(rig.row().cost_usd.has_value());
    EXPECT_DOUBLE_EQ(*rig.row().cost_usd, 0.002) << "1000 input and 500 output tokens";
}

TEST(SessionTask, ABugInTheSessionStillFinishesTheCall) {
    Rig rig;
    rig.replies->throws = true;  // the opening's start throws
    rig.start_or_fail({.attach = false});
    const std::string call_id = rig.handle->call_id;
    rig.spawn_task();
    rig.advance(100ms);
    ASSERT_TRUE(rig.task_done) << "the task ended";
    const auto row = rig.row();
    EXPECT_EQ(row.status, CallStatus::error);
    EXPECT_EQ(row.error, "Eroare internă: sesiunea apelului s-a oprit neașteptat.");
    ASSERT_TRUE(row.ended_at);
    EXPECT_FALSE(rig.ctx->sessions->by_call(call_id)) << "unregistered";
    EXPECT_EQ(rig.transport->ended_with, CallStatus::error) << "the transport was told";
    const auto ended = rig.host->named("call:ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].payload.at("call_id"), call_id);
}

}  // namespace
}  // namespace vortell::engine::test

namespace vortell::engine::test {
namespace {

// With the engine's frame clock a session keeps no timer: its 20 ms tick is the clock's nudge.
// While the clock does not tick, time passes and nothing moves (the opening gets no further than
// what its arrival sent ahead, the caller's audio waits in its feed); with ticks the opening plays
// out and a caller's turn is heard and answered.
TEST(SessionTask, OnTheEnginesFrameClockTheSessionTicksWhenTheClockDoes) {
    Rig rig({.frame_clock = true});
    rig.stt->script = {"Aș vrea o programare."};
    rig.start_or_fail({.attach = false});
    rig.spawn_task();
    rig.advance(600ms, false, false);
    const std::size_t ahead = rig.transport->total_sent;
    EXPECT_GT(ahead, 0u);
    EXPECT_LE(ahead, kAheadMax);
    rig.advance(600ms, false, false);
    EXPECT_EQ(rig.transport->total_sent, ahead);

    rig.advance(1500ms);
    EXPECT_GE(rig.transport->total_sent, 16000u);  // the whole second of the opening
    rig.advance(800ms, true);
    rig.advance(1500ms);
    ASSERT_EQ(rig.stt->heard.size(), 1u);
    const auto turns = rig.turns();
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[1].role, TurnRole::caller);
    EXPECT_EQ(turns[1].text, "Aș vrea o programare.");
    rig.handle->send(control::AppHangup{});
    until_done(rig);
    EXPECT_EQ(rig.row().status, CallStatus::hangup);
}

}  // namespace
}  // namespace vortell::engine::test
