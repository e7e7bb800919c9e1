// Fillers through whole calls with a manual clock: the model's reply is held by the test, which
// decides when its tool starts and its audio arrives, so each threshold is seen at the tick it
// falls on. The clips come from the scripted 24 kHz voice through the real preparation.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/session_support.h"

namespace vortell::engine::test {
namespace {

using models::PreambleMode;
using providers::ChatRole;

// Returns the phrases in the order they were announced, one entry per filler, over the whole call
// so far. The prefix holds a two-byte letter, but the match and the cut both count bytes, so they
// agree.
std::vector<std::string> filler_details(const Rig& rig) {
    constexpr std::string_view kPrefix = "Umplutură: ";
    std::vector<std::string> out;
    for (const auto& e : rig.host->named("call:state")) {
        const auto& d = e.payload.at("detail");
        if (d.is_string() && d.get<std::string>().starts_with(kPrefix)) out.push_back(d.get<std::string>().substr(kPrefix.size()));
    }
    return out;
}

// The first agent audio handed to the transport after `from_ms`; -1 for none.
std::int64_t first_sent_after(const Rig& rig, std::int64_t from_ms) {
    // The comparison is strict: audio sent exactly at `from_ms` does not count. Stopping at the
    // first match relies on `sent` being in time order.
    for (const auto& s : rig.transport->sent) {
        if (s.at_ms > from_ms) return s.at_ms;
    }
    return -1;
}

models::ToolDef http_tool(std::string name, PreambleMode mode, std::vector<std::string> phrases = {}) {
    models::ToolDef t;
    // The id is copied before the next line moves `name` away; swapped, the id would be taken from
    // a moved-from string.
    t.id = name;
    t.name = std::move(name);
    t.description = "Programările clientului";
    t.url = "http://127.0.0.1:9/programari";
    t.preamble = {mode, std::move(phrases)};
    return t;
}

// A call whose model replies the test answers by hand, its opening heard and its clips ready.
void start(Rig& rig, std::function<void(models::AgentInput&)> agent = {}) {
    // Set before the call starts, so that no reply can run by itself. The options below carry only
    // the agent: the hooks that turn fillers on are given where the tests construct the Rig.
    rig.replies->hold = true;
    RigOptions options;
    options.agent = std::move(agent);
    rig.start_or_fail(options);
    rig.run(1500ms);
}

// The caller says `text`; returns when the caller stopped speaking, once the reply has started.
std::int64_t caller_says(Rig& rig, std::string text) {
    // The text is queued before the speech, so that it is there when the recognition asks for it.
    rig.stt->script.push_back(std::move(text));
    const std::size_t before = rig.replies->held.size();
    rig.speak(800ms);
    // Taken before the wait for the reply, because the tests count their thresholds from the end
    // of speech. The loop then gives the reply up to 2 s (100 steps of 20 ms). A missing reply is
    // reported with EXPECT, as ASSERT cannot be used in a function that returns a value.
    const std::int64_t stopped = rig.now_ms();
    for (int i = 0; i < 100 && rig.replies->held.size() == before; ++i) rig.run(20ms);
    EXPECT_EQ(rig.replies->held.size(), before + 1) << "the caller's turn started a reply";
    return stopped;
}

// Takes a time on the rig's clock, not a duration. caller_says has already run past `stopped`
// while it waited for the reply, so only the remainder is run: with the caller done at 3000 and
// the clock at 3700, a target of 5000 runs 1300 ms. A target already past does nothing.
void run_until(Rig& rig, std::int64_t at_ms) {
    if (at_ms > rig.now_ms()) rig.run(std::chrono::milliseconds(at_ms - rig.now_ms()));
}

// The held reply speaks `text` (one second of audio) and ends.
void answer(Rig& rig, std::string text) {
    // Answers the newest held reply, so it must follow a caller_says. The Step carries the
    // finished message, the text that the history checks look for, and goes before Done.
    const RespArgs& args = rig.replies->held.back();
    args.send(resp::Partial{text});
    args.send(resp::SentenceStarted{text});
    args.send(resp::Audio{tone(16000)});
    auto step = std::make_unique<StepResult>();
    step->message = providers::ChatMessage::assistant(text);
    step->spoken = text;
    args.send(resp::Step{std::move(step)});
    args.send(resp::Done{});
}

RigOptions with_fillers() {
    RigOptions o;
    o.hooks = [](EngineHooks& h) { use_fillers(h); };
    return o;
}

TEST(Fillers, ClipsArePreparedInTheCallsLanguageOnlyWhenTheCallListensAndSpeaks) {
    struct Case {
        const char* name;
        std::function<void(models::AgentInput&)> agent;
        bool voice_in = true, voice_out = true;
        std::vector<std::string> clips;
    };
    // The clips are compared in order: reply phrases, tool phrases, then the exact preambles in
    // the order of the tools. The agent's own tool phrases replace the built-in list, and a phrase
    // given to a flexible tool gets no clip.
    const std::vector<Case> cases = {
        {"built-in lists said in the agent's language",
         [](models::AgentInput& a) { a.language = models::AgentLanguage::es_es; a.first_message = "Hola."; },
         true, true,
         {"Un momento…", "Enseguida…", "Sí, un segundo…", "Lo compruebo ahora…", "Lo miro enseguida…",
          "Un segundo, lo compruebo…"}},
        {"tool phrases only, then the exact preambles of the tools",
         [](models::AgentInput& a) {
             a.advanced.conversation.fillers_for_replies = false;
             a.advanced.conversation.tool_filler_phrases = {"Mă uit…"};
             a.tools = {http_tool("programari", PreambleMode::exact, {"Caut în agendă…", "Verific programările…"}),
                        http_tool("vreme", PreambleMode::flexible, {"Nu se spune"})};
         },
         true, true,
         {"Mă uit…", "Caut în agendă…", "Verific programările…"}},
        {"both switches off", [](models::AgentInput& a) {
             a.advanced.conversation.fillers_for_replies = false;
             a.advanced.conversation.fillers_for_tools = false;
         }, true, true, {}},
        {"a chat", {}, false, true, {}},
        {"no voice", {}, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(with_fillers());
        RigOptions options = with_fillers();
        options.agent = c.agent;
        options.voice_in = c.voice_in;
        options.voice_out = c.voice_out;
        options.source = c.voice_in ? models::CallSource::sip : models::CallSource::test_chat;
        rig.start_or_fail(options);
        rig.run(1000ms);
        std::vector<std::string> texts;
        for (const auto& clip : rig.session->filler_clips()) {
            // The length is checked by characters, not bytes, by skipping UTF-8 continuation
            // bytes. "Mă uit…" has 7 characters in 10 bytes: 7 times 320 is 2240 samples, and
            // counting bytes would expect 3200, far outside the tolerance of 64.
            texts.push_back(clip.text);
            // 20 ms of 24 kHz voice per character, converted to 16 kHz.
            EXPECT_NEAR(static_cast<double>(clip.samples.size()), 20.0 * 16 * (clip.text.size() > 0 ? 1 : 0) *
                                                                      static_cast<double>(std::ranges::count_if(clip.text, [](char ch) { return (ch & 0xC0) != 0x80; })),
                        64.0) << clip.text;
        }
        EXPECT_EQ(texts, c.clips);
    }
}

TEST(Fillers, AClipOfALanguageTheCallLeftIsDroppedButStillBilledByCharacters) {
    Rig rig(with_fillers());
    start(rig);
    const std::size_t before = rig.session->filler_clips().size();
    const std::size_t billed = rig.session->cost().tts.size();
    for (const char* lang : {"it", "ro"}) {
        FillerClip clip{lang, std::string("Clipă ") + lang, {}, tone(1600), {}};
        // Handed to the session directly, as if the voice had finished them just now. Only the
        // Romanian clip joins the list, yet both add a speech entry to the cost; 1600 samples at
        // 16 kHz are the 100 ms checked below.
        rig.session->on_internal(internal::FillerReady{std::move(clip)});
    }
    ASSERT_EQ(rig.session->filler_clips().size(), before + 1);
    EXPECT_EQ(rig.session->filler_clips().back().text, "Clipă ro");
    const auto& tts = rig.session->cost().tts;
    ASSERT_EQ(tts.size(), billed + 2);
    EXPECT_EQ(tts.back().chars, 8u) << "characters, not the 9 bytes";
    EXPECT_EQ(tts.back().ms, 100u);
}

TEST(Fillers, AReplyFillerAfterTheWaitOncePerCallerTurnAndThePhrasesInTurn) {
    struct Case {
        const char* name;
        std::int64_t audio_after_ms;  // when the reply's audio arrives, after the caller stopped
        bool filler;
    };
    // The two cases lie on either side of the 2 s reply wait, which the agent leaves at its
    // default.
    for (const Case& c : {Case{"audio after 1.9 s", 1900, false}, Case{"audio after 3.5 s", 3500, true}}) {
        SCOPED_TRACE(c.name);
        Rig rig(with_fillers());
        start(rig);
        const std::int64_t stopped = caller_says(rig, "Când am programarea?");
        run_until(rig, stopped + c.audio_after_ms);
        // Measured before the reply is answered, so any sound found here can only be the filler.
        const std::int64_t first_sound = first_sent_after(rig, stopped);
        if (c.filler) {
            EXPECT_NEAR(static_cast<double>(first_sound - stopped), 2000.0, 40.0);
            EXPECT_EQ(filler_details(rig), std::vector<std::string>{"Un moment…"});
            EXPECT_EQ(rig.session->phase(), CallPhase::thinking) << "the filler was heard, the reply is still awaited";
        } else {
            EXPECT_EQ(first_sound, -1);
            EXPECT_TRUE(filler_details(rig).empty());
        }
        answer(rig, "Mâine la zece.");
        rig.run(3000ms);
        EXPECT_EQ(filler_details(rig).size(), c.filler ? 1u : 0u) << "one filler per caller turn at most";
        // Fillers never reach the history or the stored turns.
        const auto& history = rig.session->history();
        // Stops the test before index 3 is read. A filler stored as a message would make a fifth
        // entry.
        ASSERT_EQ(history.size(), 4u);
        EXPECT_EQ(history[3].content, "Mâine la zece.");
        for (const auto& t : rig.turns()) EXPECT_EQ(t.text.find("Un moment"), std::string::npos) << t.text;
    }

    // The next slow reply of a later turn says the next phrase of the list.
    Rig rig(with_fillers());
    start(rig);
    // The list has three phrases, so the fourth turn wraps round to the first. Each turn waits 2.5
    // s, past the 2 s threshold, before it is answered.
    for (const char* expected : {"Un moment…", "Imediat…", "Da, o clipă…", "Un moment…"}) {
        const std::int64_t stopped = caller_says(rig, "Și altceva?");
        run_until(rig, stopped + 2500);
        EXPECT_EQ(filler_details(rig).back(), expected);
        answer(rig, "Bine.");
        rig.run(1500ms);
    }
}

TEST(Fillers, WhileAToolRuns) {
    struct Case {
        const char* name;
        std::string tool;
        std::int64_t tool_at_ms;  // after the caller stopped (the reply starts about 700 ms after)
        std::optional<std::string> filler;
        std::int64_t filler_at_ms = 0;  // after the caller stopped
    };
    // With the reply wait at 3000, each rule gives its own time: a flexible tool begun at 1000
    // speaks at 1600, an exact one at 1000, and the place lookup only at 3000.
    const std::vector<Case> cases = {
        {"a flexible HTTP tool: a tool phrase 600 ms after it began", "programari", 1000, "Verific acum…", 1600},
        {"a silent tool: nothing, even past the reply wait", "tacut", 1000, std::nullopt},
        {"a tool without a preamble: nothing", "necunoscut", 1000, std::nullopt},
        {"the place lookup keeps the reply wait", "cauta_localitate", 1000, "Un moment…", 3000},
        {"an exact preamble at once", "agenda", 1000, "Caut în agendă…", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(with_fillers());
        start(rig, [](models::AgentInput& a) {
            a.advanced.conversation.filler_after_ms = 3000;
            a.advanced.place_lookup = true;
            a.tools = {http_tool("programari", PreambleMode::flexible), http_tool("tacut", PreambleMode::silent),
                       http_tool("agenda", PreambleMode::exact, {"Caut în agendă…"})};
        });
        const std::int64_t stopped = caller_says(rig, "Am o programare?");
        run_until(rig, stopped + c.tool_at_ms);
        // Only announces the tool: nothing is run, and the reply is never answered. Running on to
        // 4500, well past the reply wait, also shows that no second filler follows the first.
        rig.replies->held.back().send(resp::Phase{CallPhase::tool, c.tool});
        run_until(rig, stopped + 4500);
        if (c.filler) {
            EXPECT_EQ(filler_details(rig), std::vector<std::string>{*c.filler});
            EXPECT_NEAR(static_cast<double>(first_sent_after(rig, stopped) - stopped), static_cast<double>(c.filler_at_ms), 40.0);
        } else {
            EXPECT_TRUE(filler_details(rig).empty());
            EXPECT_EQ(first_sent_after(rig, stopped), -1);
        }
    }
}

TEST(Fillers, AnExactPreambleSaysItsPhrasesInTurnEvenAfterAnotherFiller) {
    Rig rig(with_fillers());
    start(rig, [](models::AgentInput& a) {
        a.tools = {http_tool("agenda", PreambleMode::exact, {"Caut în agendă…", "Verific programările…"}),
                   http_tool("unic", PreambleMode::exact, {"O clipă, caut…"})};
    });
    // The tool starts as soon as the reply does, and the answer comes 100 ms later, before the 2 s
    // reply wait, so each phrase heard is a preamble. A tool with one phrase repeats it.
    for (const char* tool : {"agenda", "agenda", "unic", "unic"}) {
        caller_says(rig, "Și mâine?");
        rig.replies->held.back().send(resp::Phase{CallPhase::tool, tool});
        rig.run(100ms);
        answer(rig, "Da.");
        rig.run(1500ms);
    }
    EXPECT_EQ(filler_details(rig), (std::vector<std::string>{"Caut în agendă…", "Verific programările…",
                                                              "O clipă, caut…", "O clipă, caut…"}));
}

TEST(Fillers, NoneWhileTheReplyIsAlreadyHeard) {
    Rig rig(with_fillers());
    start(rig, [](models::AgentInput& a) { a.tools = {http_tool("programari", PreambleMode::flexible)}; });
    const std::int64_t stopped = caller_says(rig, "Am o programare?");
    // A sentence first, then a tool that runs long: the caller is no longer waiting in silence.
    const RespArgs& args = rig.replies->held.back();
    args.send(resp::SentenceStarted{"Verific."});
    args.send(resp::Audio{tone(8000)});
    args.send(resp::Phase{CallPhase::tool, "programari"});
    // Far past both the reply wait and the 600 ms of a flexible tool, so either timer would have
    // spoken by now had the half second of audio not stopped it.
    run_until(rig, stopped + 5000);
    EXPECT_TRUE(filler_details(rig).empty());
}

TEST(Fillers, ACallerTalkingOverAFillerLeavesTheHistoryAsItWas) {
    Rig rig(with_fillers());
    // Set before the start, when the clips are made. "Un moment…" has 10 characters and so lasts
    // 1.2 s: begun at about 2000, it is still playing when the caller cuts in at 2100. At the
    // usual 20 ms per character it would be over after 200 ms.
    rig.tts->ms_per_char = 120;  // a long filler
    start(rig);
    rig.run(1500ms);  // the slower opening is heard
    const std::int64_t stopped = caller_says(rig, "Când am programarea?");
    // Text without any audio: the caller never hears it, so it must reach neither the history nor
    // the stored turns.
    rig.replies->held.back().send(resp::Partial{"Programarea dumneavoastră"});
    run_until(rig, stopped + 2100);
    ASSERT_EQ(filler_details(rig).size(), 1u);
    // A copy, since the session's own history grows when the caller's next words arrive.
    const auto before = rig.session->history();
    rig.stt->script.push_back("Alo, mă auziți?");
    rig.speak(900ms);
    rig.run(1500ms);
    const auto& history = rig.session->history();
    ASSERT_EQ(history.size(), before.size() + 1);
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(history[i].content, before[i].content);
    EXPECT_EQ(history.back().role, ChatRole::user);
    EXPECT_EQ(history.back().content, "Alo, mă auziți?");
    for (const auto& t : rig.turns()) EXPECT_EQ(t.text.find("Programarea dumneavoastră"), std::string::npos);
}

}  // namespace
}  // namespace vortell::engine::test
