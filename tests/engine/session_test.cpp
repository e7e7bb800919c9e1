// Whole calls through the session with a manual clock, a fake transport, scripted recognition and
// fixed replies: the transport wait, the opening's pacing, caller turns, barge-in, the silence
// limits, hang-ups, the maximum duration and keypad digits.
#include <gtest/gtest.h>

#include "db/calls.h"
#include "engine/session_support.h"

namespace vortell::engine::test {
namespace {

using models::CallSource;
using models::CallStatus;
using models::EndReasonKind;
using models::TurnRole;

// Reads one field of an event payload as text. A JSON null comes back as the word "null", so a
// caller can compare fields that may be null, such as the detail of a call:state event, without
// the string conversion meeting a null.
std::string text_of(const json::Value& v, const char* key) {
    const auto& x = v.at(key);
    return x.is_null() ? std::string("null") : x.get<std::string>();
}

// ---- the transport wait ----------------------------------------------------------------------

TEST(SessionTransportWait, NoAttachWithin30sEndsWithTheSourcesError) {
    struct Case {
        CallSource source;
        const char* message;
    };
    for (const Case& c : {Case{CallSource::sip, "Apelul SIP nu a pornit audio-ul în 30 de secunde."},
                          Case{CallSource::twilio, "Twilio nu a deschis fluxul audio în 30 de secunde."},
                          Case{CallSource::test_voice, "Testul vocal nu s-a conectat în 30 de secunde."}}) {
        Rig rig;
        // With attach off the session stays in its transport wait. The test then plays the shell's
        // part and calls on_wait_message and on_transport_timeout directly, instead of sending
        // messages through the handle.
        rig.start_or_fail({.source = c.source, .attach = false});
        // The shell's rule: messages other than attach, hang-ups and stops do not end the wait.
        EXPECT_FALSE(rig.session->on_wait_message(control::Dtmf{"5"}));
        EXPECT_FALSE(rig.session->on_wait_message(control::CallerAudio{tone(320)}));
        rig.clock.advance(kTransportWait);
        rig.session->on_transport_timeout();
        // A failed ASSERT leaves the whole test, so the remaining sources are skipped too. It has
        // to come before the finish step, whose result in final_end is dereferenced below.
        ASSERT_TRUE(rig.session->ended());
        rig.finish();
        EXPECT_EQ(rig.final_end->status, CallStatus::error);
        ASSERT_TRUE(rig.final_end->message);
        EXPECT_EQ(rig.final_end->message->str(), c.message);
        EXPECT_EQ(rig.final_end->reason.kind, EndReasonKind::error);
        const auto row = rig.row();
        EXPECT_EQ(row.status, CallStatus::error);
        // The stored row carries the same sentence as the end message, so the cause can still be
        // read from the database once the session is gone.
        EXPECT_EQ(row.error, c.message);
        // The rig owns a transport even in this case, but the session never received it, so its
        // ended_with must stay empty.
        EXPECT_FALSE(rig.transport->ended_with) << "no transport was attached";
    }
}

TEST(SessionTransportWait, AttachEndsTheWaitAndAHangupBeforeItEndsTheCall) {
    Rig rig;
    rig.start_or_fail({.attach = false});
    // A true return says only that the wait is over. An attach and a hang-up both give true, so
    // ended() has to be asked afterwards to learn whether there is still a call to run.
    EXPECT_TRUE(rig.session->on_wait_message(control::Attach{rig.transport}));
    EXPECT_FALSE(rig.session->ended());
    EXPECT_EQ(rig.session->transport(), rig.transport);

    Rig early;
    early.start_or_fail({.attach = false});
    EXPECT_TRUE(early.session->on_wait_message(control::CallerHangup{}));
    ASSERT_TRUE(early.session->ended());
    early.finish();
    EXPECT_EQ(early.final_end->status, CallStatus::hangup);
    EXPECT_EQ(early.final_end->reason.kind, EndReasonKind::caller_hangup);
    EXPECT_TRUE(early.turns().empty()) << "no opening was said";
}

// ---- start ---------------------------------------------------------------------------------------

TEST(SessionStart, StoresTheLiveRowRegistersAndAnnounces) {
    Rig rig;
    // Set before the start, because the call:started payload checked below is produced while the
    // session starts.
    rig.host->settings_.mask_numbers = true;
    rig.start_or_fail({.attach = false});
    const auto row = rig.row();
    EXPECT_EQ(row.status, CallStatus::live);
    EXPECT_EQ(row.id.size(), 8u);
    // The registry is looked up with the id from the database row, which ties the stored call and
    // the live session to the same key.
    ASSERT_TRUE(rig.ctx->sessions->by_call(row.id));
    const auto started = rig.host->named("call:started");
    ASSERT_EQ(started.size(), 1u);
    // Only inequality with the full number is checked, so the exact shape of the mask is left
    // free.
    EXPECT_NE(started[0].payload.at("call").at("from_number").get<std::string>(), "+40722123456") << "masked";
    ASSERT_EQ(rig.host->notes.size(), 1u);
    EXPECT_EQ(rig.host->notes[0].first, NotifyKind::new_call);
    EXPECT_EQ(rig.host->notes[0].second, "Apel nou · Ana");
    // Recording is already on here although no transport has been attached.
    EXPECT_TRUE(rig.session->recording());

    Rig test_call;
    test_call.start_or_fail({.source = CallSource::test_voice, .attach = false});
    EXPECT_TRUE(test_call.host->notes.empty()) << "tests get no new-call notification";
}

TEST(SessionStart, NoPersonalDataMeansNoRecording) {
    Rig rig;
    // The agent callback edits the agent's settings before the session is built from them, which
    // is how the tests here switch single options on or off.
    rig.start_or_fail({.attach = false, .agent = [](models::AgentInput& a) { a.privacy.no_personal_data = true; }});
    EXPECT_FALSE(rig.session->recording());
}

// ---- the opening and pacing ------------------------------------------------------------------

TEST(SessionPlayout, TheOpeningIsPacedAtMost240msAheadOfTheCaller) {
    Rig rig;
    // Audio runs at 16 samples per millisecond, so 3000 ms of speech is the 48000 samples expected
    // in total below.
    rig.replies->audio_ms = 3000;
    rig.start_or_fail();
    ASSERT_FALSE(rig.transport->sent.empty());
    // 240 ms times 16 samples is 3840. This burst goes out during the start, before the test has
    // moved the clock at all.
    EXPECT_EQ(rig.transport->sent.front().n, 3840u) << "the first burst is 240 ms";
    // With 240 ms sent in advance, the last audio is due about 2.8 s after the first send, so 4 s
    // leaves room for all of it.
    rig.run(4000ms);
    EXPECT_EQ(rig.transport->total_sent, 48000u) << "all of the opening went out";
    // At every send, what was handed over minus what the caller can have heard by then.
    std::size_t total = 0;
    // The first send is taken as the moment playback starts for the caller. Later sends are
    // measured from it, so the difference is never negative and the cast to an unsigned size below
    // cannot wrap.
    const std::int64_t first = rig.transport->sent.front().at_ms;
    for (const auto& s : rig.transport->sent) {
        total += s.n;
        // A send 100 ms after the first gives 1600 samples heard, so the running total may be at
        // most 1600 plus kAheadMax. Checking every send catches a burst in the middle that the
        // final total would hide.
        const std::size_t heard = static_cast<std::size_t>(s.at_ms - first) * 16;
        EXPECT_LE(total, heard + kAheadMax) << "at " << s.at_ms << " ms";
    }
    const auto turns = rig.turns();
    // However many sends the opening took, it is stored as a single turn with its whole text.
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].role, TurnRole::agent);
    EXPECT_EQ(turns[0].text, "Bună ziua, sunt Ana. Cu ce vă ajut?");
}

// ---- caller turns ----------------------------------------------------------------------------------

TEST(SessionTurns, AnUtteranceBecomesAStoredCallerTurnAndIsAnswered) {
    Rig rig;
    rig.stt->script = {"Aș vrea o programare, adresa mea e ana@exemplu.ro."};
    rig.start_or_fail();
    rig.run(1500ms);  // the opening is heard
    const std::int64_t spoke_at = rig.now_ms();
    rig.speak(1000ms);
    // The quiet after the speech lets the utterance close, be transcribed and be answered. Without
    // it the turns below would not exist yet.
    rig.run(1500ms);
    ASSERT_EQ(rig.stt->heard.size(), 1u);
    // One second of speech is 16000 samples. The lower bound proves that the start of the
    // utterance was not cut off before recognition.
    EXPECT_GE(rig.stt->heard[0], 16000u) << "the utterance with its pre-roll";

    const auto turns = rig.turns();
    // The order is the opening, the caller's turn, then the reply, so the indexes 1 and 2 used
    // below depend on the opening having been stored first.
    ASSERT_GE(turns.size(), 3u);
    EXPECT_EQ(turns[1].role, TurnRole::caller);
    EXPECT_EQ(turns[1].text, "Aș vrea o programare, adresa mea e [email ascuns]") << "redacted";
    // The turn's time is the utterance's start (with the pre-roll), on the session's clock.
    const std::int64_t at_session = spoke_at + 3600000 - 3600000;  // origin and session start coincide
    // The pre-roll can put the stored start earlier than the moment the caller began, hence a
    // tolerance of about half a second. Stamping the turn when its transcript arrives would miss
    // it, as the speech alone lasts 1000 ms.
    EXPECT_NEAR(static_cast<double>(turns[1].at_ms), static_cast<double>(at_session), 520.0);
    EXPECT_EQ(turns[2].role, TurnRole::agent);
    EXPECT_EQ(turns[2].text, rig.replies->reply_text);

    const auto emitted = rig.host->named("call:turn");
    ASSERT_GE(emitted.size(), 2u);
    EXPECT_EQ(emitted[1].payload.at("turn").at("role").get<std::string>(), "caller");
    EXPECT_EQ(emitted[1].payload.at("call_id").get<std::string>(), rig.handle->call_id);
    // The opening counts as a started reply as well, so the answer to the caller is entry 1.
    ASSERT_EQ(rig.replies->started.size(), 2u);
    // Redaction applies to what is stored and shown, not to the conversation given to the model.
    // Redacting earlier would take away the address the caller has just dictated.
    EXPECT_EQ(rig.replies->started[1].conversation.back().content,
              "Aș vrea o programare, adresa mea e ana@exemplu.ro.") << "the model hears the words, unmasked";
    const auto live = rig.handle->live->read().last_caller_text;
    ASSERT_TRUE(live);
    EXPECT_EQ(live->str(), "Aș vrea o programare, adresa mea e [email ascuns]");
    // Kept with the masks of every language: read after a switch, the turn and the live line follow.
    const i18n::ScopedLanguage es(i18n::UiLanguage::es);
    EXPECT_EQ(live->str(), "Aș vrea o programare, adresa mea e [correo oculto]");
    EXPECT_EQ(rig.turns().at(1).text, "Aș vrea o programare, adresa mea e [correo oculto]");
}

TEST(SessionTurns, NoPersonalDataKeepsTurnsOutOfTheDatabase) {
    Rig rig;
    rig.stt->script = {"Mă numesc Ion Popescu."};
    rig.start_or_fail({.agent = [](models::AgentInput& a) { a.privacy.no_personal_data = true; }});
    rig.run(1500ms);
    rig.speak(800ms);
    rig.run(1500ms);
    // turns() reads what was stored, so it is empty even though the events checked next show that
    // the conversation took place.
    EXPECT_TRUE(rig.turns().empty());
    const auto emitted = rig.host->named("call:turn");
    ASSERT_GE(emitted.size(), 2u);
    // The caller's turn is the second event, yet its index is 0: with nothing stored, the index
    // does not advance from turn to turn.
    EXPECT_EQ(emitted[1].payload.at("turn").at("idx").get<int>(), 0);
    EXPECT_EQ(rig.session->last_lines(), std::nullopt);
}

TEST(SessionTurns, NoiseIsNotATurn) {
    Rig rig;
    rig.stt->script = {"Mulțumesc pentru vizionare!"};
    rig.start_or_fail();
    rig.run(1500ms);
    rig.speak(600ms);
    rig.run(1500ms);
    EXPECT_EQ(rig.turns().size(), 1u) << "only the opening";
    // Dropping the transcript must also bring the session back to listening, or the next real
    // utterance would meet a call still busy with this one.
    EXPECT_EQ(rig.session->phase(), CallPhase::listening);
}

// ---- barge-in ----------------------------------------------------------------------------------

TEST(SessionBargeIn, Table) {
    // The three outcomes are separate on purpose. A cough gives paused without a cut, because the
    // agent resumes; speech over a protected greeting gives a caller turn without a pause; a real
    // interruption gives all three.
    struct Case {
        const char* name;
        // Left empty, the agent keeps its default settings.
        std::function<void(models::AgentInput&)> agent;
        bool over_opening;              // the caller speaks over the opening (else over a model reply)
        std::chrono::milliseconds speech;
        // An empty string means that no transcript is scripted for this speech.
        const char* transcript;
        bool paused;                    // the agent paused (transport cleared)
        bool caller_turn;               // a caller turn was stored
        bool agent_cut;                 // the agent's speech was dropped
    };
    // The lengths choose the path: 220 ms is too short to be transcribed, 400 ms is transcribed
    // but "mhm" does not count as a turn, and 1200 ms is a full utterance. The first three rows
    // use the same settings, so only the speech and its words change the result.
    const std::vector<Case> cases = {
        {"speech over a reply stops the agent", {}, false, 1200ms, "Stați, nu asta am întrebat.", true, true, true},
        {"a cough over a reply resumes it, never transcribed", {}, false, 220ms, "", true, false, false},
        {"a backchannel over a reply resumes it", {}, false, 400ms, "mhm", true, false, false},
        {"not interruptible: speech over a reply is dropped",
         [](models::AgentInput& a) { a.advanced.interruptible = false; }, false, 1200ms, "Alo, mă auziți?", false, false,
         false},
        {"greeting barge never: speech over the opening is heard, agent goes on",
         [](models::AgentInput& a) { a.advanced.conversation.greeting_barge = models::GreetingBarge::never; }, true,
         1200ms, "Vreau să fac o programare.", false, true, false},
        {"greeting barge always: speech over the opening stops it", {}, true, 1200ms, "Vreau să fac o programare.", true,
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Used for the opening and the replies alike. Five seconds keeps the agent talking
        // throughout the caller's speech: over the opening, 300 ms plus 1200 ms still leaves more
        // than three seconds to play.
        rig.replies->audio_ms = 5000;
        rig.start_or_fail({.agent = c.agent});
        if (!c.over_opening) {
            rig.run(5500ms);  // the opening is heard
            // The caller asks; the reply is long.
            rig.stt->script = {"Care e programul?"};
            rig.speak(800ms);
            rig.run(1000ms);
            // The opening and the answer must both have started. Otherwise the speech below would
            // fall into silence and the row would test an ordinary turn.
            ASSERT_EQ(rig.replies->started.size(), 2u);
            rig.run(500ms);  // half a second of the reply
        } else {
            rig.run(300ms);
        }
        // Both baselines are taken after the caller's first question, so its turn and any earlier
        // clear of the transport are not credited to the interruption.
        const std::size_t turns_before = rig.turns().size();
        const int clears_before = rig.transport->clears;
        // Tests the first character, so an empty transcript leaves the script as it is.
        if (*c.transcript) rig.stt->script.push_back(c.transcript);
        rig.speak(c.speech);
        rig.run(1200ms);
        const auto turns = rig.turns();
        EXPECT_EQ(rig.transport->clears > clears_before, c.paused);
        bool caller_turn = false;
        // Agent turns may also be added after the baseline, so the role is checked and not just
        // the growth in the number of turns.
        for (std::size_t i = turns_before; i < turns.size(); ++i) caller_turn |= turns[i].role == TurnRole::caller;
        EXPECT_EQ(caller_turn, c.caller_turn);
        bool cut = false;
        // This looks through the events of the whole call, not only those after the baseline, so
        // the setup question must not produce an interruption state either. Either of the two
        // detail texts counts as a cut.
        for (const auto& e : rig.host->named("call:state")) {
            const auto detail = text_of(e.payload, "detail");
            cut |= detail == "Clientul a întrerupt" || detail == "Clientul a continuat";
        }
        EXPECT_EQ(cut, c.agent_cut);
        // Checked for every row: a pause that is neither resumed nor turned into a cut would leave
        // the agent silent for the rest of the call.
        EXPECT_FALSE(rig.session->barge_paused()) << "no pause left hanging";
    }
}

// ---- limits ---------------------------------------------------------------------------------------

TEST(SessionLimits, TwoInactivityPromptsThenTheCallCloses) {
    Rig rig;
    // One second is also the length of each prompt, and the timeline below counts it before the
    // next silence starts.
    rig.replies->audio_ms = 1000;
    rig.start_or_fail();
    // A generous limit: the run stops moving the clock once the session has ended, which is why
    // the time checked below is about 34 s and not 60 s.
    rig.run(60s);
    ASSERT_TRUE(rig.session->ended());
    rig.finish();
    EXPECT_EQ(rig.final_end->status, CallStatus::hangup);
    EXPECT_EQ(rig.final_end->reason.kind, EndReasonKind::inactivity_prompts);
    EXPECT_EQ(rig.final_end->reason.detail, "2 îndemnuri la rând fără răspuns");
    int prompts = 0;
    for (const auto& t : rig.turns()) prompts += t.text == "Mai sunteți la telefon?";
    EXPECT_EQ(prompts, 2);
    // Opening heard at 1 s, prompt at 11 s (heard by 12 s), prompt at 22 s, close at 33 s.
    EXPECT_NEAR(static_cast<double>(rig.now_ms()), 34000.0, 1000.0);
    EXPECT_EQ(rig.transport->ended_with, CallStatus::hangup);
}

TEST(SessionLimits, SilenceTimeoutWithoutPrompts) {
    Rig rig;
    rig.start_or_fail({.agent = [](models::AgentInput& a) {
        // Prompts are switched off so that the plain silence limit is what ends the call.
        a.advanced.inactivity_prompt = false;
        a.advanced.silence_timeout_s = 20;
    }});
    rig.run(30s);
    ASSERT_TRUE(rig.session->ended());
    // The end is taken straight from the session, without the finish step, because this test does
    // not look at the stored row or the transport.
    EXPECT_EQ(rig.session->take_end()->reason.kind, EndReasonKind::silence_timeout);
    // The 20 s count from the end of the opening, about 1 s into the call, not from the start of
    // the call.
    EXPECT_NEAR(static_cast<double>(rig.now_ms()), 21000.0, 500.0);
}

TEST(SessionLimits, ATurnInFlightHoldsTheSilenceClock) {
    Rig rig;
    rig.start_or_fail({.agent = [](models::AgentInput& a) {
        a.advanced.inactivity_prompt = false;
        a.advanced.silence_timeout_s = 10;
        a.advanced.dtmf_enabled = true;
    }});
    rig.run(2s);
    rig.handle->send(control::Dtmf{"1"});
    // One second is less than the 1.5 s after which collected keys are flushed, so the key is
    // still an open collection when it is checked.
    rig.run(1s);
    EXPECT_TRUE(rig.session->dtmf().has_value());
    EXPECT_FALSE(rig.session->ended());
}

TEST(SessionLimits, TheMaximumDurationCountsFromTheSessionsStart) {
    Rig rig;
    rig.start_or_fail({.attach = false, .agent = [](models::AgentInput& a) { a.advanced.max_duration_s = 5; }});
    // These 2 s are part of the 5 s limit, so the call ends at 5 s on the clock, 3 s after the
    // attach. Counting from the attach would give 7 s, outside the tolerance below.
    rig.clock.advance(2s);  // the transport took 2 s to attach
    rig.attach_and_begin();
    rig.run(10s);
    ASSERT_TRUE(rig.session->ended());
    rig.finish();
    EXPECT_EQ(rig.final_end->reason.kind, EndReasonKind::max_duration);
    EXPECT_EQ(rig.final_end->reason.detail, "5 s");
    EXPECT_NEAR(static_cast<double>(rig.now_ms()), 5000.0, 150.0);
}

TEST(SessionLimits, AGoodbyeIsHeardBeforeTheEngineCloses) {
    Rig rig;
    rig.start_or_fail({.agent = [](models::AgentInput& a) {
        a.advanced.max_duration_s = 5;
        a.advanced.goodbye_message = "La revedere!";
    }});
    // Just past the 5 s limit: the end has been decided and is held in pending_end while the
    // goodbye is still playing.
    rig.run(5100ms);
    EXPECT_FALSE(rig.session->ended()) << "the goodbye plays first";
    EXPECT_TRUE(rig.session->pending_end());
    rig.handle->send(control::CallerHangup{});  // hanging up while it plays keeps the engine's reason
    rig.drain();
    ASSERT_TRUE(rig.session->ended());
    // The reason fixed when the limit was reached wins over the later hang-up, which only cuts the
    // wait for the goodbye short.
    EXPECT_EQ(rig.session->take_end()->reason.kind, EndReasonKind::max_duration);
}

// ---- hang-ups and stops -------------------------------------------------------------------------

TEST(SessionEnd, CallerHangupFinishesTheCall) {
    Rig rig;
    rig.start_or_fail();
    rig.run(2s);
    rig.handle->send(control::CallerHangup{});
    rig.drain();
    ASSERT_TRUE(rig.session->ended());
    // The stored row, the recording, the registry and the call:ended event are all examined after
    // this step.
    rig.finish();
    EXPECT_EQ(rig.final_end->status, CallStatus::hangup);
    EXPECT_EQ(rig.final_end->reason.kind, EndReasonKind::caller_hangup);
    const auto row = rig.row();
    EXPECT_EQ(row.status, CallStatus::hangup);
    EXPECT_TRUE(row.ended_at.has_value());
    // The path must be present before it is dereferenced to look for the file on disk.
    ASSERT_TRUE(row.recording_path.has_value());
    EXPECT_TRUE(std::filesystem::exists(*row.recording_path));
    EXPECT_EQ(rig.transport->ended_with, CallStatus::hangup);
    EXPECT_FALSE(rig.ctx->sessions->by_call(rig.handle->call_id)) << "the session left the registry";
    const auto ended = rig.host->named("call:ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(text_of(ended[0].payload, "status"), "hangup");
    // A normal hang-up leaves the error null, unlike a transport timeout, whose row carries a
    // message.
    EXPECT_TRUE(ended[0].payload.at("error").is_null());
}

TEST(SessionEnd, AppHangupSaysGoodbyeAndASecondOneEndsAtOnce) {
    Rig rig;
    // The goodbye is what keeps the session open after the first hang-up, so that the second one
    // has something to cut short.
    rig.start_or_fail({.agent = [](models::AgentInput& a) { a.advanced.goodbye_message = "La revedere!"; }});
    rig.run(2s);
    rig.handle->send(control::AppHangup{});
    rig.drain();
    EXPECT_FALSE(rig.session->ended());
    rig.handle->send(control::AppHangup{});
    rig.drain();
    ASSERT_TRUE(rig.session->ended());
    const auto end = rig.session->take_end();
    EXPECT_EQ(end->status, CallStatus::hangup);
    EXPECT_EQ(end->reason.kind, EndReasonKind::operator_hangup);
}

TEST(SessionEnd, ATransferWaitsForTheGoodbyeAndEndsTransferred) {
    Rig rig;
    // The scripted reply carries the transfer with it. The session must play the reply to its end
    // before handing the request over, or the caller would be moved in the middle of a sentence.
    rig.replies->end = Transfer{"+40700111222", std::string("programare")};
    rig.stt->script = {"Vreau să vorbesc cu cineva."};
    rig.start_or_fail();
    rig.run(1500ms);
    rig.speak(800ms);
    rig.run(3000ms);
    ASSERT_TRUE(rig.transfer.has_value()) << "handed to the shell once the reply was heard";
    EXPECT_EQ(rig.transfer->target, "+40700111222");
    // The session stays in this phase, not ended, until the shell reports the outcome through
    // transfer_finished.
    EXPECT_EQ(rig.session->phase(), CallPhase::transferring);
    // An empty result means success. Only this report makes the call count as transferred.
    rig.session->transfer_finished({});
    ASSERT_TRUE(rig.session->ended());
    const auto end = rig.session->take_end();
    EXPECT_EQ(end->status, CallStatus::transferred);
    EXPECT_EQ(end->reason.kind, EndReasonKind::transferred);

    // A transport that fails (or never answers: the shell turns that into a timeout) ends the
    // call as an error.
    Rig failing;
    failing.replies->end = Transfer{"+40700111222", std::nullopt};
    failing.stt->script = {"Vreau să vorbesc cu cineva."};
    failing.start_or_fail();
    failing.run(1500ms);
    failing.speak(800ms);
    failing.run(3000ms);
    ASSERT_TRUE(failing.transfer.has_value());
    failing.session->transfer_finished(fail(AppError::make(ErrorCode::timeout, "no answer")));
    const auto failed = failing.session->take_end();
    EXPECT_EQ(failed->status, CallStatus::error);
    ASSERT_TRUE(failed->message);
    // The message joins a fixed prefix with the text of the error passed in, so the cause reaches
    // the operator.
    EXPECT_EQ(failed->message->str(), "Transferul a eșuat: no answer");
}

// ---- DTMF ---------------------------------------------------------------------------------------

TEST(SessionDtmf, KeysBecomeOneCallerTurn) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        // Idle time after the last key, on top of the 20 ms step that follows each key. Values of
        // 1600 ms pass the 1.5 s flush; the 100 ms of the first row does not, so there # alone
        // must close the collection.
        std::chrono::milliseconds then;
        std::vector<std::string> turns;
    };
    auto said = [](std::string digits) { return "[Clientul a tastat pe telefon: " + digits + "]"; };
    const std::string sixty_four(64, '*');  // not digits: 13 digits in a row would be masked
    // A # sent by itself closes the collection and is left out of the text, but inside "12#" it is
    // an ordinary key and the flush does the closing. Letters are case-sensitive: "D" is kept and
    // "b" is dropped. In the last row 66 keys arrive in one message: 64 fill the collection, the
    // extra "99" is lost, and "123" opens a new one.
    const std::vector<Case> cases = {
        {"three keys and #", {"1", "2", "3", "#"}, 100ms, {said("123")}},
        {"# alone gives nothing", {"#"}, 2000ms, {}},
        {"flushed 1.5 s after the last key", {"4", "2"}, 1600ms, {said("42")}},
        {"a message with several keys is kept whole", {"12#"}, 1600ms, {said("12#")}},
        {"anything but keypad keys is dropped", {"x", "9", "<script>", "b", "D"}, 1600ms, {said("9D")}},
        {"a collection holds at most 64 keys; the next ones start another", {sixty_four + "99", "123"}, 1600ms,
         {said(sixty_four), said("123")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.start_or_fail({.agent = [](models::AgentInput& a) { a.advanced.dtmf_enabled = true; }});
        rig.run(1500ms);
        const std::int64_t first_key = rig.now_ms();
        for (const auto& k : c.keys) {
            rig.handle->send(control::Dtmf{k});
            // Keys come 20 ms apart, far inside the 1.5 s flush, so they fall into the same
            // collection.
            rig.run(20ms);
        }
        rig.run(c.then);
        std::vector<std::string> turns;
        for (const auto& t : rig.turns()) {
            // The opening and any replies are agent turns and are skipped.
            if (t.role != TurnRole::caller) continue;
            // Only the first caller turn is timed. It must carry the time of its first key, not
            // that of the flush 1.5 s later. Where "x" is dropped, the first kept key comes 20 ms
            // after the measured start, which the 40 ms tolerance allows.
            if (turns.empty()) {
                EXPECT_NEAR(static_cast<double>(t.at_ms), static_cast<double>(first_key), 40.0);
            }
            turns.push_back(t.text);
        }
        EXPECT_EQ(turns, c.turns);
    }
}

TEST(SessionDtmf, DisabledKeysAreDropped) {
    Rig rig;
    rig.start_or_fail();
    rig.handle->send(control::Dtmf{"1"});
    // Longer than the 1.5 s flush, so a key kept by mistake would have become a turn by now. The
    // turn count below catches that case, as the collection itself would be empty again.
    rig.run(2s);
    EXPECT_FALSE(rig.session->dtmf().has_value());
    EXPECT_EQ(rig.turns().size(), 1u);
}

}  // namespace
}  // namespace vortell::engine::test
