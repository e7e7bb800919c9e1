// Whole calls through the real session task (`run_session`) on a manual clock: the preparation
// renders the agent's texts and stores the call's clock, the recognisers get the call's hints,
// a tool the model was not offered does not run, a stage failure during a barge-in pause still
// reaches the owner, a pending end cannot outlive the maximum duration, the generated opening is
// billed, a bug in the session still leaves a finished row, and a flooded inbox leaves its thread
// to its timers.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>
#include <time.h>

#include <gtest/gtest.h>

#include "core/util.h"
#include "engine/audio/resources.h"
#include "engine/audio/silero.h"
#include "engine/session_support.h"
#include "engine/written_lines.h"
#include "places/blocking.h"
#include "thread_times.h"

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

TEST(SessionTask, TheTransportWaitCountsFromTheTaskNotFromTheSessionsMaking) {
    // Making the session (its row, the speech model's first load) took longer than the whole wait,
    // as on a busy computer; the SIP admission hands the transport over only after it.
    Rig slow;
    slow.start_or_fail({.attach = false});
    slow.clock.advance(kTransportWait + 1s);
    slow.spawn_task(false);
    slow.advance(1s);
    ASSERT_FALSE(slow.task_done) << "the call ended before its transport could be handed over";
    slow.handle->send(control::Attach{slow.transport});
    slow.advance(2s);
    ASSERT_FALSE(slow.task_done);
    ASSERT_FALSE(slow.replies->started.empty()) << "the conversation began once the transport came";
    slow.handle->send(control::CallerHangup{});
    until_done(slow);
    EXPECT_EQ(slow.row().status, CallStatus::hangup);

    // A transport that never comes still ends the call once the task has waited the whole time.
    Rig silent;
    silent.start_or_fail({.attach = false});
    silent.spawn_task(false);
    silent.advance(kTransportWait - 1s);
    ASSERT_FALSE(silent.task_done);
    until_done(silent, 2s);
    EXPECT_EQ(silent.row().status, CallStatus::error);
    EXPECT_EQ(silent.row().error, "Apelul SIP nu a pornit audio-ul în 30 de secunde.");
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

// A call that needs the locality index waits for it holding none of the threads a call's set-up
// runs on: while the index's build waits on the prepare pool (its one thread taken, as by a long
// build before it), the set-up pool's one thread still takes the next caller's routing at once
// (with a thread to spare, a call holding one would go unseen), and the call begins its
// conversation only once the index is built and its hints are made.
TEST(SessionTask, ACallWaitingForTheLocalityIndexHoldsNoSetUpThread) {
    if (places::index_built()) GTEST_SKIP() << "the locality index is built already: its own CTest entry runs this alone";
    Rig rig({.setup_threads = 1, .prepare = true});
    std::promise<void> release;
    boost::asio::post(*rig.prepare_pool, [held = release.get_future().share()] { held.wait(); });
    rig.start_or_fail({.attach = false, .agent = [](models::AgentInput& a) { a.advanced.place_lookup = true; }});
    rig.spawn_task();  // its first steps ask for the index and the hints
    auto routed = boost::asio::post(*rig.setup_pool, boost::asio::use_future([] { return places::index_built(); }));
    ASSERT_EQ(routed.wait_for(vortell::test::kEventually), std::future_status::ready);
    EXPECT_FALSE(routed.get()) << "the next caller's routing waited for the locality index";
    EXPECT_TRUE(rig.replies->started.empty()) << "the conversation began without its hints";

    release.set_value();
    ASSERT_TRUE(rig.settle([&] { return !rig.replies->started.empty(); })) << "the conversation began";
    EXPECT_TRUE(places::index_built());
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

// The transport could not carry the call after the session started (SIP admission broke): the
// call ends as an error with the transport's text, whether the transport had attached or not.
TEST(SessionTask, ATransportThatCannotCarryTheCallEndsItWithItsError) {
    for (const bool attached : {false, true}) {
        SCOPED_TRACE(attached ? "attached" : "before the transport");
        Rig rig;
        rig.start_or_fail({.attach = false});
        rig.spawn_task(attached);
        rig.advance(100ms);
        ASSERT_FALSE(rig.task_done);
        rig.handle->send(control::Failed{i18n::Phrase::verbatim("Internal error: the call couldn't be taken.")});
        until_done(rig, 1s);
        const auto row = rig.row();
        EXPECT_EQ(row.status, CallStatus::error);
        EXPECT_EQ(row.error, "Internal error: the call couldn't be taken.");
    }
}

// An inbox that never empties (senders flooding it from threads of their own) leaves the
// session's runtime thread to its other work, while the flood lasts and while its backlog drains
// after it: a 10 ms timer on the same single-threaded runtime runs within 20 ms of the thread's
// own work after it is due, and the session still takes every message in order (the hang-up sent
// after the flood ends the call). The lateness is counted in the runtime thread's CPU time (a
// watcher samples that thread's CPU clock), so a machine that merely keeps the thread waiting for
// a CPU blames nobody; a session that never yields spends the whole flood there.
TEST(SessionTask, AFloodedInboxLeavesItsThreadToItsTimers) {
    using steady = std::chrono::steady_clock;
    using std::chrono::nanoseconds;
    for (const int senders : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << senders << " senders");
        Rig rig({.blocking = true});
        rig.start_or_fail({.attach = false});
        rig.spawn_task();
        rig.advance(100ms);
        ASSERT_FALSE(rig.task_done);
        const SessionHandle handle = *rig.handle;
        auto cpu_of = [](clockid_t clock) {
            timespec ts{};
            clock_gettime(clock, &ts);
            return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
        };
        clockid_t runtime_cpu{};
        ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &runtime_cpu), 0);
        // Deep before the timer starts; then each sender sends its share as fast as it can, and
        // the hang-up follows once they are all through.
        constexpr int kBacklog = 100'000, kFlood = 300'000;
        for (int i = 0; i < kBacklog; ++i) handle.send(control::Drained{});
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            std::vector<std::thread> threads;
            for (int k = 0; k < senders; ++k) {
                threads.emplace_back([&] {
                    for (int i = 0; i < kFlood / senders && !stop.load(std::memory_order_relaxed); ++i)
                        handle.send(control::Drained{});
                });
            }
            for (auto& t : threads) t.join();
            handle.send(control::CallerHangup{});
        });
        struct Sample {
            steady::time_point at;
            nanoseconds cpu;
        };
        std::mutex samples_mu;
        std::vector<Sample> samples;
        samples.reserve(1 << 16);
        std::thread watcher([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                {
                    std::lock_guard lock(samples_mu);
                    if (samples.size() < samples.capacity()) samples.push_back({steady::now(), cpu_of(runtime_cpu)});
                }
                std::this_thread::sleep_for(1ms);  // the sampling period
            }
        });
        // The timer runs until the call has ended, the backlog drained.
        int fired = 0, measured = 0;
        bool timing = true;
        steady::duration worst{0};
        nanoseconds worst_cpu{0};
        boost::asio::steady_timer timer(rig.io);
        std::function<void()> arm = [&] {
            const auto due = steady::now() + 10ms;
            timer.expires_at(due);
            timer.async_wait([&, due](boost::system::error_code ec) {
                if (ec || !timing) return;  // the test is over
                const auto cpu = cpu_of(CLOCK_THREAD_CPUTIME_ID);
                worst = std::max(worst, steady::now() - due);
                {
                    // The runtime thread's CPU at the first sample after the timer was due: a
                    // sample taken late only forgives more.
                    std::lock_guard lock(samples_mu);
                    auto it = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.at >= due; });
                    if (it != samples.end()) {
                        worst_cpu = std::max(worst_cpu, cpu - it->cpu);
                        ++measured;
                    }
                }
                ++fired;
                if (!rig.task_done) arm();
            });
        };
        arm();
        const auto limit = steady::now() + 60s;
        rig.io.restart();
        while (!rig.task_done && steady::now() < limit) rig.io.run_one_for(100ms);
        stop = true;
        flood.join();
        watcher.join();
        // The last wait's handler runs now, while what it touches is still there.
        timing = false;
        timer.cancel();
        rig.io.restart();
        rig.io.poll();
        EXPECT_GT(measured, 0) << "the watcher never sampled after a timer was due";
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        std::printf("%d senders: %d timers, worst %lld ms of the runtime thread's CPU, %lld ms by the wall clock\n",
                    senders, fired, static_cast<long long>(duration_cast<milliseconds>(worst_cpu).count()),
                    static_cast<long long>(duration_cast<milliseconds>(worst).count()));
        EXPECT_LT(worst_cpu, 20ms) << "the runtime thread worked "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(worst_cpu).count()
                                   << " ms after a timer was due before it ran (by the wall clock: "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms)";
        ASSERT_TRUE(rig.settle([&] { return rig.task_done; }));
        ASSERT_TRUE(rig.row().end_reason);
        EXPECT_EQ(rig.row().end_reason->kind, EndReasonKind::caller_hangup);
    }
}

}  // namespace
}  // namespace vortell::engine::test

namespace vortell::engine::test {
namespace {

using vortell::test::cpu_wait_of;

// What a caller says, as espeak-ng says it, at 16 kHz; empty when espeak-ng or sox is missing.
std::vector<std::int16_t> spoken(const char* voice, const char* text) {
    const auto dir = std::filesystem::temp_directory_path() / ("vortell-said-" + util::new_uuid());
    std::filesystem::create_directories(dir);
    const auto wav = dir / "said.wav", raw = dir / "said.raw";
    const std::string cmd = fmt::format(
        "espeak-ng -v {} -w '{}' '{}' >/dev/null 2>&1 && sox '{}' -t raw -r 16000 -c 1 -b 16 -e signed '{}' norm -6 "
        ">/dev/null 2>&1",
        voice, wav.string(), text, wav.string(), raw.string());
    std::vector<std::int16_t> out;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out.resize(bytes.size() / 2);
        std::memcpy(out.data(), bytes.data(), out.size() * 2);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return out;
}

// Calls on one shared frame clock, stepped together: every 20 ms each rig's caller sends its
// next frame (silence once its audio has run out), the manual clocks move, the frame clock ticks
// (unless `tick`), and every rig runs what became ready.
void step_together(std::vector<Rig*> rigs, std::vector<std::vector<std::int16_t>>& audio, std::size_t frame,
                   const std::shared_ptr<FrameClock>& frames, bool tick = true) {
    static const std::vector<std::int16_t> kQuiet(320, 0);
    for (std::size_t i = 0; i < rigs.size(); ++i) {
        if (rigs[i]->task_done) continue;
        const std::size_t at = frame * 320;
        const auto f = at + 320 <= audio[i].size() ? std::span<const std::int16_t>(audio[i]).subspan(at, 320)
                                                   : std::span<const std::int16_t>(kQuiet);
        rigs[i]->handle->send_audio(f);
        rigs[i]->poll();
        rigs[i]->clock.advance(20ms);
    }
    if (tick) frames->tick();
    for (Rig* r : rigs) r->poll();
}

// The caller's audio of a rig: `lead` of quiet, then what is said, then `tail` of quiet.
std::vector<std::int16_t> caller_line(std::chrono::milliseconds lead, const std::vector<std::int16_t>& said,
                                      std::chrono::milliseconds tail) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(lead.count()) * 16, 0);
    out.insert(out.end(), said.begin(), said.end());
    out.resize(out.size() + static_cast<std::size_t>(tail.count()) * 16, 0);
    return out;
}

// The running frame clock's watchdog thread (the only one in the process while a test runs).
pid_t watchdog_thread() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const auto found = vortell::test::threads_named("vortell-watch");
        if (found.size() == 1) return found[0];
        if (std::chrono::steady_clock::now() > until) return 0;
        std::this_thread::sleep_for(1ms);
    }
}

#define REQUIRE_SPEECH_MODEL(said)                                                         \
    if (!audio::bundled_model() || !audio::shared_silero_model(*audio::bundled_model())) { \
        GTEST_SKIP() << "the Silero model or sherpa-onnx is missing (scripts/bootstrap)";  \
    }                                                                                       \
    if ((said).empty()) GTEST_SKIP() << "espeak-ng and sox are needed"

// The production path of caller audio, on a manual clock: three calls on one frame clock of two
// lanes, the shipped speech model judging their frames in the lanes' batches, each caller
// speaking over the agent's opening. Each agent pauses for its caller (barge-in: the transport's
// queue is cleared), the model decides, the utterance is transcribed and answered.
TEST(SessionTask, CallsOnTheFrameClockWithTheBatchedModelHearTheirCallersOverTheAgent) {
    const auto said = spoken("ro", "Bună ziua, aș vrea o programare pentru mâine.");
    REQUIRE_SPEECH_MODEL(said);
    auto frames = FrameClock::manual(2);
    std::vector<std::unique_ptr<Rig>> rigs;
    std::vector<Rig*> all;
    std::vector<std::vector<std::int16_t>> audio;
    for (int i = 0; i < 3; ++i) {
        auto rig = std::make_unique<Rig>(RigOptions{.shared_frames = frames, .speech_model = true});
        rig->replies->audio_ms = 5000;  // a long opening, which the caller talks over
        rig->stt->script = {"Aș vrea o programare pentru mâine."};
        rig->start_or_fail({.attach = false});
        rig->spawn_task();
        audio.push_back(caller_line(std::chrono::milliseconds(1000 + 140 * i), said, 3s));
        all.push_back(rig.get());
        rigs.push_back(std::move(rig));
    }
    const std::size_t steps = audio.back().size() / 320 + 100;
    for (std::size_t f = 0; f < steps; ++f) step_together(all, audio, f, frames);
    const auto model = *audio::shared_silero_model(*audio::bundled_model());
    for (unsigned lane = 0; lane < 2; ++lane) EXPECT_GT(frames->speech_batch(model, lane)->stats().windows, 0u);
    for (std::size_t i = 0; i < rigs.size(); ++i) {
        Rig& rig = *rigs[i];
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_FALSE(rig.task_done);
        EXPECT_GE(rig.transport->clears, 1) << "the agent paused for the caller";
        ASSERT_EQ(rig.stt->heard.size(), 1u) << "one utterance";
        // The utterance holds the words: at least the phrase less its pre-roll and trailing quiet.
        EXPECT_GE(rig.stt->heard[0], said.size() * 8 / 10);
        const auto turns = rig.turns();
        ASSERT_GE(turns.size(), 2u);
        EXPECT_EQ(turns[1].role, TurnRole::caller);
        EXPECT_EQ(turns[1].text, "Aș vrea o programare pentru mâine.");
        rig.handle->send(control::AppHangup{});
    }
    for (std::size_t f = 0; f < 500 && std::any_of(all.begin(), all.end(), [](Rig* r) { return !r->task_done; }); ++f)
        step_together(all, audio, steps + f, frames);
    for (Rig* r : all) {
        EXPECT_TRUE(r->task_done);
        EXPECT_EQ(r->row().status, CallStatus::hangup);
    }
}

// Two calls on one frame clock whose callers say `said` after 1.5 s of quiet; `setup` prepares each
// rig (0 and 1) before its session starts.
struct TwoCalls {
    std::vector<std::unique_ptr<Rig>> rigs;
    std::vector<Rig*> all;
    std::vector<std::vector<std::int16_t>> audio;
};
TwoCalls two_calls(const std::shared_ptr<FrameClock>& frames, const std::vector<std::int16_t>& said,
                   bool speech_model, const std::function<void(int, Rig&)>& setup) {
    TwoCalls calls;
    for (int i = 0; i < 2; ++i) {
        auto rig = std::make_unique<Rig>(RigOptions{.shared_frames = frames, .speech_model = speech_model});
        setup(i, *rig);
        rig->start_or_fail({.attach = false});
        rig->spawn_task();
        calls.audio.push_back(caller_line(1500ms, said, 3s));
        calls.all.push_back(rig.get());
        calls.rigs.push_back(std::move(rig));
    }
    return calls;
}

// The first of two calls ended with the frame clock's error; the second goes on, was answered,
// and hangs up cleanly (stepped on from frame `f`).
void expect_only_the_first_call_failed(TwoCalls& calls, const std::shared_ptr<FrameClock>& frames, std::size_t f,
                                       bool tick) {
    auto& rigs = calls.rigs;
    ASSERT_TRUE(rigs[0]->task_done) << "the call whose job failed ended";
    const auto failed = rigs[0]->row();
    EXPECT_EQ(failed.status, CallStatus::error);
    // The clock's own words (Romanian, whatever the interface language) stay in the log.
    EXPECT_EQ(failed.error, "Eroare internă: o lucrare a apelului pe ceasul cadrelor a eșuat.");
    EXPECT_FALSE(rigs[1]->task_done) << "the other call goes on";
    const auto turns = rigs[1]->turns();
    ASSERT_GE(turns.size(), 2u);
    EXPECT_EQ(turns[1].text, "Aș vrea o programare pentru mâine.");
    rigs[1]->handle->send(control::AppHangup{});
    for (std::size_t g = 0; g < 500 && !rigs[1]->task_done; ++g) step_together(calls.all, calls.audio, f + g, frames, tick);
    EXPECT_EQ(rigs[1]->row().status, CallStatus::hangup);
}

// A job of one call that throws on the frame clock (its live recognition's drain, std::bad_alloc
// on its fifth piece of audio) ends that call with an error; the other call on the same clock
// goes on, and the clock with it.
TEST(SessionTask, AJobThatThrowsOnTheFrameClockEndsOnlyItsOwnCall) {
    const auto said = spoken("ro", "Bună ziua, aș vrea o programare pentru mâine.");
    REQUIRE_SPEECH_MODEL(said);
    auto frames = FrameClock::manual(1);
    auto calls = two_calls(frames, said, true, [](int i, Rig& rig) {
        auto stream = std::make_shared<RecordingLive>();
        stream->text = "Aș vrea o programare pentru mâine.";
        if (i == 0) stream->throw_on = 5;
        rig.stt->live_stream = stream;
    });
    const std::size_t steps = calls.audio.back().size() / 320 + 50;
    for (std::size_t f = 0; f < steps; ++f) step_together(calls.all, calls.audio, f, frames);
    EXPECT_EQ(frames->faults(), 1u);
    expect_only_the_first_call_failed(calls, frames, steps, true);
}

// On a running frame clock, a job of one call that never returns (its live recognition's drain,
// stuck in its stream) ends that call with an error while it is still stuck, told from the
// clock's watchdog, and one line names the call and its job; the other call on the same lane
// goes on and is answered.
TEST(SessionTask, AJobStuckOnARunningFrameClockEndsOnlyItsOwnCall) {
    const auto said = spoken("ro", "Bună ziua, aș vrea o programare pentru mâine.");
    if (said.empty()) GTEST_SKIP() << "espeak-ng and sox are needed";
    log::TestCapture captured("engine", 4096);
    auto frames = FrameClock::start({.lanes = 1});
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        std::atomic<bool> entered{false}, left{false};
    };
    auto gate = std::make_shared<Gate>();
    auto calls = two_calls(frames, said, false, [gate](int i, Rig& rig) {
        if (i == 1) {
            rig.stt->script = {"Aș vrea o programare pentru mâine."};
            return;
        }
        auto stream = std::make_shared<RecordingLive>();
        stream->on_audio = [gate](std::size_t n) {
            if (n != 1) return;  // its first piece of the caller's audio
            gate->entered = true;
            std::unique_lock lock(gate->mu);
            gate->cv.wait(lock, [&] { return gate->open; });
            gate->left = true;
        };
        rig.stt->live_stream = stream;
    });
    // The lane passes in real time: the calls' frames follow at their own pace, and the test waits
    // (in real time) for the stuck call to end.
    const std::size_t steps = calls.audio.back().size() / 320 + 50;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    std::size_t f = 0;
    for (; (f < steps || !calls.rigs[0]->task_done) && std::chrono::steady_clock::now() < limit; ++f) {
        step_together(calls.all, calls.audio, f, frames, false);
        if (gate->entered) std::this_thread::sleep_for(1ms);  // the watchdog's time, not the calls'
    }
    EXPECT_TRUE(gate->entered.load());
    EXPECT_TRUE(calls.rigs[0]->task_done);
    EXPECT_FALSE(gate->left.load()) << "it ended while its job was still stuck";
    EXPECT_EQ(frames->faults(), 1u);
    EXPECT_EQ(frames->takeovers(), 1u);
    const std::string stuck_call = calls.rigs[0]->row().id;
    // The hand-over and the fault in one line, which the session does not repeat: besides it, only
    // the call's end line (as for every call, with its reason) speaks of the clock.
    ASSERT_TRUE(vortell::test::lines_written(captured));
    const auto lines = captured.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return l.find(stuck_call) != std::string::npos && l.find("cadrelor") != std::string::npos;
                            }),
              2);
    EXPECT_EQ(captured.count(fmt::format("apel {}: încheiat după", stuck_call)), 1u);
    EXPECT_EQ(captured.count(fmt::format("apelul {} (transcriere în flux): lucrarea din faza „golire” a ceasului "
                                         "cadrelor (firul 0) nu s-a întors în",
                                         stuck_call)),
              1u);
    expect_only_the_first_call_failed(calls, frames, f, false);
    {
        std::lock_guard lock(gate->mu);
        gate->open = true;
    }
    gate->cv.notify_all();
    // Once let go, the stuck job returns and goes, with what it holds (the stream, the call's
    // inbox), before the calls' runtime does.
    std::weak_ptr<providers::LiveStt> stream = calls.rigs[0]->stt->live_stream;
    calls.rigs[0]->stt->live_stream.reset();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!stream.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(gate->left.load());
    EXPECT_TRUE(stream.expired());
}

// An ended call's jobs on a running clock (its session's, its live recognition's drain) hold its
// inbox, which needs its rig's runtime: the clock lets go of them at its next frame's pass, so a
// test's rigs go after two more (its lane kept passing by a job of the test's own).
void let_go_of_ended_calls(FrameClock& frames) {
    const auto ticks = frames.ticks();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (frames.ticks() < ticks + 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
}

// The shipped speech model caught in a loop on a running frame clock (its library spinning inside a
// pass): the batch loses its lane within 40 ms of starting to spin (of the time the threads that
// hand the lane on could run: the spinning one, the watchdog and the one that takes over), and
// the lane's three calls go on, nudged by another thread, judging their frames on the level
// without waiting for the model (none waits more than the detector's 40 ms and a few frames):
// each caller, speaking meanwhile, is heard and answered. One line names the model; nothing is
// ended; once the library lets go the model judges the calls' windows again. The callers send
// their frames in real time, each once the sessions took the one before (the sessions run on this
// thread, on their manual clocks: a frame sent before they took the last would count the test's
// own lateness as theirs).
TEST(SessionTask, ASpinningSpeechModelLosesItsLaneAndItsCallsGoOnTheLevel) {
    const auto said = spoken("ro", "Bună ziua, aș vrea o programare pentru mâine.");
    REQUIRE_SPEECH_MODEL(said);
    log::TestCapture captured("engine", 4096);
    auto frames = FrameClock::start({.lanes = 1});
    std::vector<std::unique_ptr<Rig>> rigs;
    std::vector<Rig*> all;
    std::vector<std::vector<std::int16_t>> audio;
    constexpr auto kLead = 800ms;
    for (int i = 0; i < 3; ++i) {
        auto rig = std::make_unique<Rig>(RigOptions{.shared_frames = frames, .speech_model = true});
        rig->stt->script = {"Aș vrea o programare pentru mâine."};
        rig->start_or_fail({.attach = false});
        rig->spawn_task();
        audio.push_back(caller_line(kLead + std::chrono::milliseconds(100 * i), said, 1200ms));
        all.push_back(rig.get());
        rigs.push_back(std::move(rig));
    }
    const auto model = *audio::shared_silero_model(*audio::bundled_model());
    auto batch = frames->speech_batch(model, 0);
    // When the lane's other work first ran after the model began to spin, and how long the
    // threads that had to run for it had waited for a CPU by then: the spinning one (a thread kept
    // from its CPU by a busy machine keeps its lane until it has used its budget), the watchdog,
    // and the one that took the lane over (all of its wait: it was started for it).
    using steady = std::chrono::steady_clock;
    const pid_t watchdog = watchdog_thread();
    ASSERT_NE(watchdog, 0);
    struct Watch {
        std::atomic<bool> spinning{false};
        std::atomic<std::int64_t> next_run{0}, waited{0};  // [ns]
        pid_t lane_tid = 0;                                  // the lane's thread before the spin
        pid_t watchdog = 0;
        std::chrono::nanoseconds wait_before{}, watchdog_before{};
    };
    auto seen = std::make_shared<Watch>();
    seen->watchdog = watchdog;
    auto watch = frames->every_pass(FrameClock::Phase::drain, [seen, batch](bool) {
        const auto since = batch->test_spun_since();
        if (!seen->spinning.load() || since == steady::time_point{}) {
            seen->lane_tid = ::gettid();
            seen->wait_before = cpu_wait_of(seen->lane_tid);
            seen->watchdog_before = cpu_wait_of(seen->watchdog);
        } else if (seen->next_run.load() == 0) {
            const auto waited = cpu_wait_of(seen->lane_tid) - seen->wait_before +
                                (cpu_wait_of(seen->watchdog) - seen->watchdog_before) +
                                (::gettid() != seen->lane_tid ? cpu_wait_of(::gettid()) : std::chrono::nanoseconds(0));
            seen->waited.store(waited.count());
            seen->next_run.store((steady::now() - since).count());
        }
        return true;
    });
    const std::size_t spin_from = 10;  // frames
    const std::size_t spin_to = (kLead.count() + 200 + said.size() / 16 + 300) / 20;
    const std::size_t steps = audio.back().size() / 320;
    std::vector<std::uint64_t> level_judged(3);
    std::uint64_t windows_after_spin = 0;
    std::uint64_t takeovers_in_spin = 0;
    const auto t0 = steady::now();
    // The callers' own pace, and each frame sent once every live session took the ones before out
    // of its feed (the lane nudged it, this thread ran it).
    auto pace = [&](std::size_t f) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20 * static_cast<std::int64_t>(f)));
        const auto until = steady::now() + 20s;
        for (;;) {
            bool taken = true;
            for (Rig* r : all) {
                if (r->task_done || r->task_session == nullptr) continue;
                const auto& feed = r->task_session->caller_feed();
                if (feed && !feed->ring().empty()) {
                    taken = false;
                    r->poll();
                }
            }
            if (taken) return true;
            if (steady::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    for (std::size_t f = 0; f < steps; ++f) {
        ASSERT_TRUE(pace(f)) << "the sessions did not take frame " << f;
        if (f == spin_from) {
            seen->spinning.store(true);
            batch->test_spin(true);
        }
        if (f == spin_to) {
            for (std::size_t i = 0; i < 3; ++i) level_judged[i] = rigs[i]->task_session->vad().level_judged();
            takeovers_in_spin = frames->takeovers();
            batch->test_spin(false);
            windows_after_spin = batch->stats().windows;
        }
        step_together(all, audio, f, frames, false);
    }
    ASSERT_NE(seen->next_run.load(), 0) << "the lane never went on without the model";
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto handed_on = duration_cast<milliseconds>(std::chrono::nanoseconds(seen->next_run.load()));
    const auto waited = duration_cast<milliseconds>(std::chrono::nanoseconds(seen->waited.load()));
    std::printf("the lane went on %lld ms after the model began to spin (its threads waited %lld ms for a CPU)\n",
                static_cast<long long>(handed_on.count()), static_cast<long long>(waited.count()));
    EXPECT_LT(handed_on - waited, 40ms) << handed_on.count() << " ms by the wall clock";
    // The spinning pass lost its lane once, and nothing else did while it spun. (Once it lets go,
    // a starved machine may see a catching-up pass of the model off its CPU past a job's budget and
    // hand it on again: its calls then judge a pass on the level, and no line names it again
    // within 10 s.)
    EXPECT_EQ(takeovers_in_spin, 1u) << frames->takeovers() << " hand-overs in all";
    EXPECT_EQ(frames->faults(), 0u);
    ASSERT_TRUE(vortell::test::lines_written(captured));
    EXPECT_EQ(captured.count("modelul de vorbire: lucrarea din faza „model” a ceasului cadrelor (firul 0) nu s-a "
                             "întors de"),
              1u);
    EXPECT_EQ(captured.count("modelul de vorbire:"), 1u);
    // The model judges the calls' windows again once it is back (the callers quiet by now).
    std::size_t f = steps;
    for (; f < steps + 500 && batch->stats().windows <= windows_after_spin + 3 * 10; ++f) {
        ASSERT_TRUE(pace(f)) << "the sessions did not take frame " << f;
        step_together(all, audio, f, frames, false);
    }
    EXPECT_GT(batch->stats().windows, windows_after_spin + 3 * 10);
    for (std::size_t i = 0; i < rigs.size(); ++i) {
        Rig& rig = *rigs[i];
        SCOPED_TRACE("call " + std::to_string(i));
        ASSERT_FALSE(rig.task_done);
        // The caller's words, judged on the level while the model spun.
        EXPECT_GT(level_judged[i], 50u);
        ASSERT_EQ(rig.stt->heard.size(), 1u) << "one utterance";
        EXPECT_GE(rig.stt->heard[0], said.size() * 8 / 10);
        const auto turns = rig.turns();
        ASSERT_GE(turns.size(), 3u);
        EXPECT_EQ(turns[1].text, "Aș vrea o programare pentru mâine.");
        EXPECT_EQ(turns[2].role, TurnRole::agent);
        rig.handle->send(control::AppHangup{});
    }
    for (; f < steps + 1000 && std::any_of(all.begin(), all.end(), [](Rig* r) { return !r->task_done; }); ++f) {
        ASSERT_TRUE(pace(f)) << "the sessions did not take frame " << f;
        step_together(all, audio, f, frames, false);
    }
    for (Rig* r : all) EXPECT_EQ(r->row().status, CallStatus::hangup);
    // No frame waited for the model that could not answer (its spin lasted seconds): each was judged
    // within the detector's wait for the model and three frames of its arrival, on the calls' own
    // clocks (a frame waits for its session to take it, then for its detector's next pass after
    // the wait; here each is taken before the next is sent).
    constexpr auto kModelWait = 40ms;  // the detector's, as it ships
    const auto allowed = std::chrono::microseconds(kModelWait) + 3 * 20ms;
    const std::regex worst_re("detectorul a judecat .* cel mult (\\d+) µs după sosire");
    int reported = 0;
    ASSERT_TRUE(vortell::test::lines_written(captured));
    for (const auto& line : captured.lines()) {
        std::smatch m;
        if (!std::regex_search(line, m, worst_re)) continue;
        ++reported;
        EXPECT_LE(std::stoll(m[1]), allowed.count()) << line;
    }
    EXPECT_EQ(reported, 3);
    let_go_of_ended_calls(*frames);  // the watch keeps the lane passing
}

// Calls on one running frame clock, each with the shipped speech model, whose callers send their
// frames in real time (each at its own 20 ms instant): caller i's audio is `lines[i]`, quiet once
// it has run out; `setup` prepares each rig before its session starts.
struct LiveCalls {
    LiveCalls(std::shared_ptr<FrameClock> clock, std::vector<std::vector<std::int16_t>> lines,
              const std::function<void(std::size_t, Rig&)>& setup)
        : frames(std::move(clock)), audio(std::move(lines)) {
        for (std::size_t i = 0; i < audio.size(); ++i) {
            auto rig = std::make_unique<Rig>(RigOptions{.shared_frames = frames, .speech_model = true});
            setup(i, *rig);
            rig->start_or_fail({.attach = false});
            rig->spawn_task();
            all.push_back(rig.get());
            rigs.push_back(std::move(rig));
        }
        t0 = std::chrono::steady_clock::now();
    }
    ~LiveCalls() { let_go_of_ended_calls(*frames); }
    // Steps until `done` holds (looked at after each frame) or `limit` more frames went by; whether
    // it held.
    bool step_until(const std::function<bool()>& done, std::size_t limit = 1500) {
        for (const std::size_t until = frame + limit; frame < until;) {
            std::this_thread::sleep_until(t0 + frame * 20ms);  // the callers' own pace
            step_together(all, audio, frame++, frames, false);
            if (done()) return true;
        }
        return false;
    }
    // The calls still up hang up; whether they all ended so.
    bool hang_up() {
        for (Rig* r : all) {
            if (!r->task_done) r->handle->send(control::AppHangup{});
        }
        auto ended = [&] { return std::all_of(all.begin(), all.end(), [](Rig* r) { return r->task_done; }); };
        return step_until(ended, 500);
    }
    Rig& operator[](std::size_t i) { return *rigs[i]; }

    std::shared_ptr<FrameClock> frames;
    std::vector<std::vector<std::int16_t>> audio;
    std::vector<std::unique_ptr<Rig>> rigs;
    std::vector<Rig*> all;
    std::size_t frame = 0;
    std::chrono::steady_clock::time_point t0;
    FrameClock::Registration passing = frames->every_tick(FrameClock::Phase::drain, [] { return true; });
};

// Whether the call's caller was heard and answered (the agent's turn after the caller's).
bool answered(Rig& rig) {
    const auto turns = rig.turns();
    return turns.size() >= 3 && turns[1].text == "Aș vrea o programare pentru mâine." &&
           turns[2].role == TurnRole::agent;
}

// A live stream that answers the callers' words, as their recognition would.
std::shared_ptr<RecordingLive> live_stream(std::function<void(std::size_t)> on_audio = {}) {
    auto stream = std::make_shared<RecordingLive>();
    stream->text = "Aș vrea o programare pentru mâine.";
    stream->on_audio = std::move(on_audio);
    return stream;
}

constexpr const char* kClockError = "Eroare internă: o lucrare a apelului pe ceasul cadrelor a eșuat.";

// A call's job that now and then loses its lane on a running clock (its live recognition's drain,
// held up in its stream until the watchdog has handed the lane on) is ended at its third hand-over
// within any window, though it came back each time: here once, three quarters of the window later
// again, then twice just past the window after the first. The window slides: the second, third and
// fourth lie within it, so the fourth ends the call (counted from the first hand-over, the last
// three went free until a fifth). The lane's other calls go on, heard and answered. The window is
// the application's own (2 s).
TEST(SessionTask, AJobThatLosesItsLaneThreeTimesWithinAnyWindowEndsItsCall) {
    const auto said = spoken("ro", "Bună ziua, aș vrea o programare pentru mâine.");
    REQUIRE_SPEECH_MODEL(said);
    using steady = std::chrono::steady_clock;
    log::TestCapture captured("engine", 4096);
    constexpr auto kWindow = 2s;  // the application's overrun window, as it ships
    auto frames = FrameClock::start({.lanes = 1});
    struct Holds {
        std::atomic<int> asked{0}, over{0};
    };
    auto holds = std::make_shared<Holds>();
    FrameClock* clock = frames.get();  // outlives every hold: each ends once the lane is handed on
    auto twice = said;  // the faulty call's caller talks on, past the four hand-overs
    while (twice.size() < (kWindow.count() + 3) * 16000) twice.insert(twice.end(), said.begin(), said.end());
    auto lines = std::vector{caller_line(1000ms, twice, 3s), caller_line(1100ms, said, 3s), caller_line(1200ms, said, 3s)};
    LiveCalls calls(frames, std::move(lines), [&](std::size_t i, Rig& rig) {
        if (i != 0) {
            rig.stt->script = {"Aș vrea o programare pentru mâine."};
            return;
        }
        rig.stt->live_stream = live_stream([holds, clock](std::size_t) {
            if (holds->asked.load() == holds->over.load()) return;
            // The fault under test: held up in its peer until the lane was handed on.
            const auto before = clock->takeovers();
            while (clock->takeovers() == before) std::this_thread::sleep_for(1ms);
            ++holds->over;
        });
    });
    // The n-th hold, from the stream's next piece of audio until the lane was handed on.
    auto hold = [&](int n) {
        ++holds->asked;
        return calls.step_until([&] { return holds->over.load() == n; });
    };
    ASSERT_TRUE(hold(1));
    const auto first = steady::now();
    ASSERT_TRUE(calls.step_until([&] { return steady::now() >= first + std::chrono::milliseconds(kWindow) * 3 / 4; }));
    const auto second_asked = steady::now();
    ASSERT_TRUE(hold(2));
    ASSERT_TRUE(calls.step_until([&] { return steady::now() >= first + kWindow + 50ms; }));
    ASSERT_TRUE(hold(3));  // past the window after the first: three within it not yet
    ASSERT_TRUE(hold(4)) << "no fourth hand-over: the call ended at the third";
    const auto fourth = steady::now();
    ASSERT_LE(fourth - second_asked, kWindow)
        << "the machine held the test back too long for its hand-overs to fall within the window";
    ASSERT_TRUE(calls.step_until([&] { return calls[0].task_done; }));
    // Ended at the fourth hand-over (one ended at the third is never run again to lose a fourth).
    EXPECT_EQ(frames->takeovers(), 4u);
    EXPECT_EQ(frames->faults(), 1u);
    const auto row = calls[0].row();
    EXPECT_EQ(row.status, CallStatus::error);
    EXPECT_EQ(row.error, kClockError);
    const std::string job = fmt::format("apelul {} (transcriere în flux): lucrarea din faza „golire” a ceasului "
                                        "cadrelor (firul 0) ",
                                        row.id);
    ASSERT_TRUE(vortell::test::lines_written(captured));
    EXPECT_EQ(captured.count(job + fmt::format("și-a pierdut firul de 3 ori în {} s", kWindow.count())), 1u);
    EXPECT_EQ(captured.count(job + "s-a întors după"), 1u);  // its first return only
    ASSERT_TRUE(calls.step_until([&] { return answered(calls[1]) && answered(calls[2]); }));
    EXPECT_FALSE(calls[1].task_done);
    EXPECT_FALSE(calls[2].task_done);
    ASSERT_TRUE(calls.hang_up());
    for (std::size_t i : {1, 2}) EXPECT_EQ(calls[i].row().status, CallStatus::hangup);
}

// Stuck jobs of many calls on one lane (each call's live recognition stuck in its stream at its
// caller's first words, none coming back): the first `kAbandonedGrace` are handed on and ended
// while they run, as any stuck job is; each further one, with the grace's threads left inside
// jobs, is handed on and ended at its hand-over, its call with it, and the lane goes on within a
// hand-over's time: the speech model goes on judging the windows of the two calls whose callers
// speak after them, while every stuck job is still stuck, and they are heard and answered. No line
// says the lane waits for a thread.
TEST(SessionTask, PastTheGraceOfStuckThreadsAStuckJobEndsItsCallAndTheLaneGoesOn) {
    const auto said = spoken("ro", "Bună ziua, aș vrea o programare pentru mâine.");
    REQUIRE_SPEECH_MODEL(said);
    log::TestCapture captured("engine", 8192);
    auto frames = FrameClock::start({.lanes = 1});
    constexpr std::size_t kStuckCalls = FrameClock::kAbandonedGrace + 2, kCalls = kStuckCalls + 2;
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> entered{0}, left{0};
    };
    auto gate = std::make_shared<Gate>();
    std::vector<std::vector<std::int16_t>> lines;
    for (std::size_t i = 0; i < kCalls; ++i) {
        const int k = static_cast<int>(i), stuck = static_cast<int>(kStuckCalls);
        const auto lead = k < stuck ? 800ms + 100ms * k : 800ms + 100ms * stuck + 400ms + 100ms * (k - stuck);
        lines.push_back(caller_line(std::chrono::duration_cast<std::chrono::milliseconds>(lead), said, 3s));
    }
    LiveCalls calls(frames, std::move(lines), [&](std::size_t i, Rig& rig) {
        if (i >= kStuckCalls) {
            rig.stt->script = {"Aș vrea o programare pentru mâine."};
            return;
        }
        rig.stt->live_stream = live_stream([gate](std::size_t n) {
            if (n != 1) return;  // its first piece of the caller's audio
            ++gate->entered;
            std::unique_lock lock(gate->mu);
            gate->cv.wait(lock, [&] { return gate->open; });
            ++gate->left;
        });
    });
    auto stuck_ended = [&] {
        for (std::size_t i = 0; i < kStuckCalls; ++i) {
            if (!calls[i].task_done) return false;
        }
        return true;
    };
    ASSERT_TRUE(calls.step_until(stuck_ended));
    EXPECT_EQ(gate->entered.load(), static_cast<int>(kStuckCalls));
    EXPECT_EQ(frames->takeovers(), kStuckCalls);
    EXPECT_EQ(frames->faults(), kStuckCalls);
    const auto model = *audio::shared_silero_model(*audio::bundled_model());
    auto batch = frames->speech_batch(model, 0);
    const auto windows_then = batch->stats().windows;
    ASSERT_TRUE(calls.step_until([&] { return answered(calls[kStuckCalls]) && answered(calls[kStuckCalls + 1]); }));
    // The model heard the two callers (more than a second of each) while the stuck jobs held on.
    EXPECT_GT(batch->stats().windows, windows_then + 2 * 30);
    EXPECT_EQ(gate->left.load(), 0);
    ASSERT_TRUE(vortell::test::lines_written(captured));
    const auto lines_logged = captured.lines();
    for (std::size_t i = 0; i < kStuckCalls; ++i) {
        SCOPED_TRACE("stuck call " + std::to_string(i));
        const auto row = calls[i].row();
        EXPECT_EQ(row.status, CallStatus::error);
        EXPECT_EQ(row.error, kClockError);
        EXPECT_EQ(captured.count(fmt::format("apelul {} (transcriere în flux): lucrarea din faza „golire” a ceasului "
                                             "cadrelor (firul 0) nu s-a întors în",
                                             row.id)),
                  1u);
    }
    // Which of them were ended at their hand-over depends on the order they got stuck in: two were.
    EXPECT_EQ(captured.count("iar firul are deja"), 2u);
    const auto at_grace = fmt::format("iar firul are deja {} fire blocate în lucrări", FrameClock::kAbandonedGrace);
    EXPECT_EQ(captured.count(at_grace), 1u);
    EXPECT_EQ(captured.count("niciunul liber"), 0u);
    EXPECT_EQ(captured.count("niciun fir nu a putut prelua"), 0u);
    for (std::size_t i = kStuckCalls; i < kCalls; ++i) EXPECT_FALSE(calls[i].task_done);
    ASSERT_TRUE(calls.hang_up());
    for (std::size_t i = kStuckCalls; i < kCalls; ++i) EXPECT_EQ(calls[i].row().status, CallStatus::hangup);
    // Once let go, the stuck jobs return and go, with what they hold, before the calls' runtimes do.
    {
        std::lock_guard lock(gate->mu);
        gate->open = true;
    }
    gate->cv.notify_all();
    std::vector<std::weak_ptr<providers::LiveStt>> streams;
    for (std::size_t i = 0; i < kStuckCalls; ++i) {
        streams.push_back(calls[i].stt->live_stream);
        calls[i].stt->live_stream.reset();
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto gone = [&] { return std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s.expired(); }); };
    while (!gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(gone());
}

// A call's job that returns within its budget but takes most of each frame's pass (its live
// recognition's drain, 15 ms in its stream on every frame while its caller speaks) keeps its
// lane's passes over their period: after a second of it one line names the call and the job's
// phase, and no other call is named; nothing is ended, and every call, that one too, is heard and
// answered.
TEST(SessionTask, AJobThatKeepsItsLaneLateIsNamedOnceAndItsCallGoesOn) {
    const auto said = spoken("ro", "Bună ziua, aș vrea o programare pentru mâine.");
    REQUIRE_SPEECH_MODEL(said);
    log::TestCapture captured("engine", 4096);
    auto frames = FrameClock::start({.lanes = 1});
    FrameClock* clock = frames.get();  // the slow stream's calls end before it
    auto last_frame = std::make_shared<std::atomic<std::uint64_t>>(~std::uint64_t{0});
    auto lines = std::vector{caller_line(1000ms, said, 3s), caller_line(1100ms, said, 3s), caller_line(1200ms, said, 3s)};
    // Once per frame's pass, while its caller speaks: the fault under test.
    auto slow_audio = [clock, last_frame](std::size_t) {
        const auto f = clock->ticks();
        if (last_frame->exchange(f) != f) std::this_thread::sleep_for(15ms);
    };
    LiveCalls calls(frames, std::move(lines), [&](std::size_t i, Rig& rig) {
        rig.stt->live_stream = i == 0 ? live_stream(slow_audio) : live_stream();
    });
    const std::string slow = fmt::format("apelul {} (transcriere în flux): lucrarea din faza „golire” a ceasului "
                                         "cadrelor (firul 0) ține firul în urmă de ",
                                         calls[0].row().id);
    ASSERT_TRUE(calls.step_until([&] { return captured.has(slow); }));
    ASSERT_TRUE(calls.step_until([&] {
        return std::all_of(calls.all.begin(), calls.all.end(), [](Rig* r) { return answered(*r); });
    }));
    ASSERT_TRUE(vortell::test::lines_written(captured));
    EXPECT_EQ(captured.count(slow), 1u);
    EXPECT_EQ(captured.count("ține firul în urmă"), 1u);
    EXPECT_EQ(frames->faults(), 0u);
    for (Rig* r : calls.all) EXPECT_FALSE(r->task_done);
    ASSERT_TRUE(calls.hang_up());
    for (Rig* r : calls.all) EXPECT_EQ(r->row().status, CallStatus::hangup);
}

// A frame clock that stops (its lane stalled: nothing ticks it) holds no call back: the session
// paces the agent's audio on its own deadlines, and the caller's frames, which the model can no
// longer answer, are judged by the energy detector once they have waited 40 ms, so the caller's
// words still end and are answered.
TEST(SessionTask, AStalledFrameClockLeavesPacingAndTheEnergyDetectorOnTime) {
    const auto said = spoken("ro", "Bună ziua, aș vrea o programare pentru mâine.");
    REQUIRE_SPEECH_MODEL(said);
    auto frames = FrameClock::manual(1);
    Rig rig({.shared_frames = frames, .speech_model = true});
    rig.stt->script = {"Aș vrea o programare pentru mâine."};
    rig.start_or_fail({.attach = false});
    rig.spawn_task();
    std::vector<Rig*> all{&rig};
    std::vector<std::vector<std::int16_t>> audio{caller_line(2500ms, said, 3s)};
    const std::size_t steps = audio[0].size() / 320;
    for (std::size_t f = 0; f < steps; ++f) step_together(all, audio, f, frames, false);
    EXPECT_EQ(frames->ticks(), 0u);
    // The opening (one second of audio) went out, paced.
    EXPECT_GE(rig.transport->total_sent, 16000u);
    ASSERT_EQ(rig.stt->heard.size(), 1u);
    EXPECT_GE(rig.stt->heard[0], said.size() * 8 / 10);
    const auto turns = rig.turns();
    ASSERT_GE(turns.size(), 3u);
    EXPECT_EQ(turns[1].text, "Aș vrea o programare pentru mâine.");
    EXPECT_EQ(turns[2].role, TurnRole::agent);
    rig.handle->send(control::AppHangup{});
    for (std::size_t f = 0; f < 500 && !rig.task_done; ++f) step_together(all, audio, steps + f, frames, false);
    EXPECT_EQ(rig.row().status, CallStatus::hangup);
}

}  // namespace
}  // namespace vortell::engine::test
