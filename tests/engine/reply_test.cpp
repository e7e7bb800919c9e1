// Whole calls through the reply loop with a manual clock, a scripted language model and a
// scripted 24 kHz voice: plain answers, ending the call, tool rounds, transfers, the held silent
// hang-up, the cycle and token caps, and a caller interrupting a reply.
#include <gtest/gtest.h>

#include "core/utf8.h"
#include "engine/reply/reply_loop.h"
#include "engine/session_support.h"
#include "engine/common/text_chars.h"

namespace vortell::engine::test {
namespace {

using models::CallStatus;
using models::EndReasonKind;
using models::TurnRole;
using providers::ChatRole;

// A call with the reply loop, its opening heard, the caller having said `caller`.
void converse(Rig& rig, std::string caller, RigOptions options = {}) {
    // This replaces the whole script, so a test that wants a second utterance adds it after
    // converse() returns. The model's answers, by contrast, must be scripted before the call,
    // since the reply may start as soon as the caller has spoken.
    rig.stt->script = {std::move(caller)};
    options.reply_loop = true;
    rig.start_or_fail(options);
    // The opening has 35 characters, which at 20 ms each last 700 ms, so this run covers it and
    // the caller does not talk over it.
    rig.run(1500ms);
    rig.speak(800ms);
}

// Keeps the stored order, so the opening line is the first of the agent's texts.
std::vector<std::string> texts(const std::vector<models::CallTurn>& turns, TurnRole role) {
    std::vector<std::string> out;
    for (const auto& t : turns) {
        if (t.role == role) out.push_back(t.text);
    }
    return out;
}

TEST(ReplyLoop, APlainAnswerIsSpokenStoredAndKept) {
    Rig rig({.reply_loop = true});
    // The answer is split in the middle of its second sentence, so the checks below also prove
    // that the pieces are joined without a gap or a doubled space.
    rig.llm->script.push_back({text_item("Sigur. Programarea "), text_item("este mâine la ora zece."), done_item()});
    converse(rig, "Când am programarea?");
    rig.run(3000ms);

    ASSERT_EQ(rig.llm->requests.size(), 1u);
    const auto& request = rig.llm->requests[0];
    EXPECT_EQ(request.max_tokens, 700u);
    ASSERT_FALSE(request.messages.empty());
    EXPECT_EQ(request.messages[0].role, ChatRole::system);
    // The agent's own prompt comes first, then a blank line and the engine's general instructions.
    EXPECT_TRUE(request.messages[0].content.starts_with("Ești Ana.\n\nEști „Ana”, un agent vocal"));
    EXPECT_NE(request.messages[0].content.find("inchide_apelul"), std::string::npos) << "the ending rules";
    ASSERT_FALSE(request.tools.empty());
    EXPECT_EQ(request.tools[0].name, "inchide_apelul");
    EXPECT_EQ(request.messages.back().content, "Când am programarea?");

    const auto& history = rig.session->history();
    // System prompt, opening, the caller's words and the answer, in that order.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1].content, "Bună ziua, sunt Ana. Cu ce vă ajut?");
    EXPECT_EQ(history[3].role, ChatRole::assistant);
    EXPECT_EQ(history[3].content, "Sigur. Programarea este mâine la ora zece.");
    EXPECT_EQ(texts(rig.turns(), TurnRole::agent),
              (std::vector<std::string>{"Bună ziua, sunt Ana. Cu ce vă ajut?", "Sigur. Programarea este mâine la ora zece."}));

    // Every 24 kHz piece reached the caller at 16 kHz: 20 ms per character.
    std::size_t chars = 0;
    // Characters are counted, not bytes, since letters such as "ă" take two bytes in UTF-8 but one
    // step of the voice. Each gives 20 ms of 16 samples, 320 in all, so the 35-character opening
    // alone makes 11200. The tolerance of 200 samples is less than one character, so a lost one
    // would show.
    for (const auto& s : rig.tts->spoken) chars += utf8::scalar_count(s);
    EXPECT_NEAR(static_cast<double>(rig.transport->total_sent), static_cast<double>(chars * 20 * 16), 200.0);
    EXPECT_EQ(rig.tts->languages.back(), std::optional<std::string>("ro-RO"));
    EXPECT_FALSE(rig.session->response().has_value());
    // Once the last of it was heard the agent is listening again, not left "speaking".
    const auto states = rig.host->named("call:state");
    // Stops the test before size() - 2 could wrap around on a shorter list.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2].payload.at("phase").get<std::string>(), "speaking");
    EXPECT_EQ(states.back().payload.at("phase").get<std::string>(), "listening");
    EXPECT_EQ(rig.session->phase(), CallPhase::listening);
}

TEST(ReplyLoop, EndingTheCall) {
    struct Case {
        const char* name;
        std::vector<providers::LlmItem> answer;
        std::string goodbye_message;
        std::vector<std::string> agent_lines;  // after the opening
    };
    // What decides the last line is whether the model spoke in the same answer as the hang-up: its
    // own words replace the goodbye line, silence brings the goodbye line in, and an empty goodbye
    // line leaves nothing to say. The last case also sends no argument fragments, and the call is
    // still carried out.
    const std::vector<Case> cases = {
        {"with its own last words",
         {text_item("Vă mulțumesc, o zi bună!"), call_item(0, "c1", "inchide_apelul"), args_item(0, "{}"), done_item()},
         "La revedere!",
         {"Vă mulțumesc, o zi bună!"}},
        {"silently: the goodbye line is said",
         {call_item(0, "c1", "inchide_apelul"), args_item(0, "{\"motiv\":\"gata\"}"), done_item()},
         "La revedere!",
         {"La revedere!"}},
        {"silently without a goodbye line",
         {call_item(0, "c1", "inchide_apelul"), done_item()},
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({.reply_loop = true});
        rig.llm->script.push_back(c.answer);
        // "Mulțumesc, asta e tot." says goodbye, so the silent hang-up is not held.
        converse(rig, "Mulțumesc, asta e tot, la revedere.",
                 {.agent = [&](models::AgentInput& a) { a.advanced.goodbye_message = c.goodbye_message; }});
        rig.run(4000ms);
        ASSERT_TRUE(rig.session->ended());
        // Unlike other tools, an accepted hang-up does not send its result back to the model for
        // another answer.
        EXPECT_EQ(rig.llm->requests.size(), 1u);
        const auto end = rig.session->take_end();
        EXPECT_EQ(end->status, CallStatus::resolved);
        EXPECT_EQ(end->reason.kind, EndReasonKind::agent_hangup);
        auto agent = texts(rig.turns(), TurnRole::agent);
        // Drops the opening, which is stored in every case, so that only the lines of this reply
        // are compared.
        agent.erase(agent.begin());
        EXPECT_EQ(agent, c.agent_lines);
        const auto tool_turns = texts(rig.turns(), TurnRole::tool);
        // Even a silent hang-up leaves a turn in the stored transcript, written as the tool's
        // name, an arrow and its result.
        ASSERT_EQ(tool_turns.size(), 1u);
        EXPECT_EQ(tool_turns[0], "inchide_apelul → Apelul se va închide după mesajul de încheiere.");
    }
}

// Stands in for the document search: it answers any question with the same single passage, notes
// the question, and checks that the agent's document list and the limit of four arrive unchanged.
class FakeSearch final : public KnowledgeSearch {
public:
    boost::asio::awaitable<Result<std::vector<SearchHit>>> search(std::string question, std::vector<std::string> doc_ids,
                                                                 std::size_t limit) override {
        asked.push_back(question);
        // EXPECT rather than ASSERT, because a fatal assertion contains a plain return, which a
        // coroutine may not have.
        EXPECT_EQ(doc_ids, (std::vector<std::string>{"doc-1"}));
        EXPECT_EQ(limit, 4u);
        SearchHit hit;
        hit.doc_id = "doc-1";
        hit.doc_name = "Prețuri";
        hit.path = "Prețuri";
        hit.text = "Consultația costă 200 de lei.";
        co_return std::vector<SearchHit>{hit};
    }
    std::vector<std::string> asked;
};

TEST(ReplyLoop, AToolRoundFeedsTheResultToTheNextRequest) {
    Rig rig({.reply_loop = true});
    auto search = std::make_shared<FakeSearch>();
    // The slot is filled before the call starts, and the test keeps its own shared pointer to read
    // `asked` afterwards.
    rig.ctx->knowledge_slot->set(search);
    // The arguments arrive in two fragments that are valid JSON only once joined. The fragment for
    // index 7 belongs to no announced call and must not spill into the one at index 0.
    rig.llm->script.push_back({text_item("Caut imediat."), call_item(0, "s1", "cauta_in_documente"),
                               args_item(0, "{\"intrebare\":"), args_item(0, "\"cât costă\"}"), args_item(7, "lost"),
                               done_item()});
    rig.llm->script.push_back({text_item("Consultația costă două sute de lei."), done_item()});
    converse(rig, "Cât costă o consultație?",
             {.agent = [](models::AgentInput& a) { a.knowledge_doc_ids = {"doc-1"}; }});
    rig.run(5000ms);

    ASSERT_EQ(rig.llm->requests.size(), 2u);
    EXPECT_EQ(search->asked, (std::vector<std::string>{"cât costă"}));
    const auto& second = rig.llm->requests[1].messages;
    // The two last messages are read below, so a shorter list must stop the test here.
    ASSERT_GE(second.size(), 2u);
    const auto& call_msg = second[second.size() - 2];
    EXPECT_EQ(call_msg.role, ChatRole::assistant);
    // The words spoken before the search and the call itself share one assistant message, and the
    // tool message with the same id follows it directly; that pairing lets the model match the
    // result to its request.
    EXPECT_EQ(call_msg.content, "Caut imediat.");
    ASSERT_EQ(call_msg.tool_calls.size(), 1u);
    EXPECT_EQ(call_msg.tool_calls[0].arguments, "{\"intrebare\":\"cât costă\"}") << "the fragment of index 7 is dropped";
    EXPECT_EQ(second.back().role, ChatRole::tool);
    EXPECT_EQ(second.back().tool_call_id, std::optional<std::string>("s1"));
    EXPECT_NE(second.back().content.find("Consultația costă 200 de lei."), std::string::npos);

    // The session's history follows the same order, and both lines were spoken.
    const auto& history = rig.session->history();
    // System prompt, opening, caller, assistant message with the call, tool result, final answer.
    ASSERT_EQ(history.size(), 6u);
    EXPECT_EQ(history[4].role, ChatRole::tool);
    EXPECT_EQ(history[5].content, "Consultația costă două sute de lei.");
    // The opening, the words before the search and the answer: text that comes with a tool call is
    // stored as a line of its own.
    EXPECT_EQ(texts(rig.turns(), TurnRole::agent).size(), 3u);
    EXPECT_EQ(texts(rig.turns(), TurnRole::tool).size(), 1u);
}

TEST(ReplyLoop, ASilentTransferAnnouncesItselfThenTransfers) {
    Rig rig({.reply_loop = true});
    // No text comes with the call, so the announcement checked below can only be the engine's own
    // line.
    rig.llm->script.push_back({call_item(0, "t1", "transfera_apelul"), args_item(0, "{\"motiv\":\"reclamație\"}"),
                               done_item()});
    converse(rig, "Vreau să vorbesc cu un om.", {.agent = [](models::AgentInput& a) {
                 a.advanced.transfer_enabled = true;
                 a.advanced.transfer_number = "+40700111222";
             }});
    rig.run(6000ms);
    // The transfer is recorded with the number from the agent's settings; the model gave only a
    // reason and never chose the target.
    ASSERT_TRUE(rig.transfer.has_value());
    EXPECT_EQ(rig.transfer->target, "+40700111222");
    auto agent = texts(rig.turns(), TurnRole::agent);
    ASSERT_EQ(agent.size(), 2u);
    EXPECT_EQ(agent[1], "Vă transfer acum către un coleg. Vă rog să rămâneți la telefon.");
    // The session is handing the caller over, so it is in its own phase and not back to listening.
    EXPECT_EQ(rig.session->phase(), CallPhase::transferring);
}

TEST(ReplyLoop, ASilentHangupOnAnOpenQuestionIsHeldOnce) {
    Rig rig({.reply_loop = true});
    // Both answers are silent hang-ups. The caller has not said goodbye, so the first is refused
    // and its result goes back to the model, which then asks again with the second; a third
    // request would mean the hold was repeated.
    rig.llm->script.push_back({call_item(0, "h1", "inchide_apelul"), done_item()});
    rig.llm->script.push_back({call_item(0, "h2", "inchide_apelul"), done_item()});
    converse(rig, "Nu știu încă.");
    rig.run(5000ms);
    ASSERT_EQ(rig.llm->requests.size(), 2u);
    // The refusal travels as an ordinary tool result, so it is the last message the model sees
    // before its second try.
    const auto& held = rig.llm->requests[1].messages.back();
    EXPECT_EQ(held.role, ChatRole::tool);
    EXPECT_TRUE(held.content.starts_with("Apelul NU s-a închis")) << held.content;
    ASSERT_TRUE(rig.session->ended()) << "the second silent hang-up is carried out";
    EXPECT_EQ(rig.session->take_end()->reason.kind, EndReasonKind::agent_hangup);
}

TEST(ReplyLoop, SixCyclesAtMost) {
    Rig rig({.reply_loop = true});
    // Eight rounds are scripted, two more than the limit, so that the limit ends the reply and not
    // an empty script. Each names a tool that does not exist, which gives an error result and so a
    // reason to ask again.
    for (int i = 0; i < 8; ++i) {
        rig.llm->script.push_back({call_item(0, "x" + std::to_string(i), "nu_exista"), done_item()});
    }
    converse(rig, "Ce mai faceți?");
    rig.run(3000ms);
    EXPECT_EQ(rig.llm->requests.size(), 6u);
    // The token cap is the same in each round; earlier rounds do not eat into it.
    for (const auto& r : rig.llm->requests) EXPECT_EQ(r.max_tokens, 700u);
    // The result of the sixth call is still written to the history, so that no tool call is left
    // without its answer, but no further request follows.
    const auto& last = rig.session->history().back();
    EXPECT_EQ(last.role, ChatRole::tool);
    EXPECT_EQ(last.content, "Instrumentul „nu_exista” nu există.");
    EXPECT_FALSE(rig.session->response().has_value()) << "the reply ended after the sixth step";
}

TEST(ReplyLoop, AModelFailureFailsTheReply) {
    Rig rig({.reply_loop = true});
    // The failure comes after some text, so the reply has already begun when the stream breaks.
    rig.llm->script.push_back({text_item("Un moment. "), fail(AppError::make(ErrorCode::provider, "overloaded"))});
    converse(rig, "Alo?");
    rig.run(2000ms);
    // By now the failure may only be recorded on the session or may already have ended it; either
    // is accepted.
    ASSERT_TRUE(rig.session->fatal().has_value() || rig.session->ended());
}

TEST(ReplyLoop, ALanguageSwitchChangesVoiceRecogniserPromptAndLanguage) {
    Rig rig({.reply_loop = true});
    // The switch carries its own spoken answer in "raspuns", next to the text the model said
    // before the call.
    rig.llm->script.push_back({text_item("Desigur."), call_item(0, "l1", "schimba_limba"),
                               args_item(0, "{\"limba\":\"en\",\"raspuns\":\"Of course, let's speak English.\"}"),
                               done_item()});
    rig.llm->script.push_back({text_item("Your appointment is tomorrow."), done_item()});
    // Two utterances are needed, one on each side of the switch, so the test sets the script
    // itself instead of using converse(), which allows one.
    rig.stt->script = {"Puteți vorbi engleză?", "When is my appointment?"};
    // Every voice is built with the agent's speaking speed, the new language's too.
    std::vector<float> speeds;
    // The factory notes the speed and hands back the rig's own voice, so what either language
    // speaks ends up in the same lists. It is registered before the start because the call's first
    // voice is built then. `speeds` is captured by reference and must live as long as voices can
    // be built.
    rig.registry->register_tts("openai", [&speeds, tts = rig.tts](const providers::ProviderEnv& env,
                                                                    const models::StageConfig&) {
        speeds.push_back(env.speed);
        return Result<std::shared_ptr<providers::TtsProvider>>(tts);
    });
    rig.start_or_fail({.reply_loop = true, .agent = [](models::AgentInput& a) {
        a.advanced.tts_speed = 1.3f;
        models::LanguageProfile en;
        en.language = models::AgentLanguage::en_us;
        en.stt = models::StageConfig{models::StageKind::cloud, "openai", "gpt-4o-transcribe", std::nullopt};
        en.tts = models::StageConfig{models::StageKind::cloud, "openai", "tts-1", std::string("nova")};
        en.prompt = "You are Ana, in English.";
        en.goodbye_message = "Goodbye!";
        // Only the added language is listed; the agent's main one is not, which is why the English
        // profile has index 1 below.
        a.languages = {en};
    }});
    ASSERT_TRUE(rig.session->lang_kit());
    EXPECT_TRUE(rig.session->tools().offers("schimba_limba"));
    rig.run(1500ms);
    rig.speak(800ms);
    rig.run(3000ms);

    // A usual tool round would ask the model again; here "raspuns" is spoken directly, so the
    // second scripted answer is still waiting for the next question.
    ASSERT_EQ(rig.llm->requests.size(), 1u) << "the switch reply was the answer";
    EXPECT_EQ(rig.session->lang(), "en");
    EXPECT_EQ(rig.session->lang_idx(), 1);
    EXPECT_EQ(rig.session->chains().tts->primary().voice, std::optional<std::string>("nova")) << "the new voice";
    EXPECT_EQ(rig.session->chains().stt->primary().model, "gpt-4o-transcribe") << "the new recogniser";
    // The first message of the history is replaced, not followed by a second system message, so
    // later requests carry only the new prompt at the front.
    EXPECT_TRUE(rig.session->history().front().content.starts_with("You are Ana, in English.")) << "the profile's prompt";
    EXPECT_EQ(rig.tts->spoken.back(), "Of course, let's speak English.");
    EXPECT_EQ(rig.tts->languages.back(), std::optional<std::string>("en-US"));
    // The words before the call and the switch reply are stored as one agent line, joined by a
    // space.
    EXPECT_EQ(texts(rig.turns(), TurnRole::agent).back(), "Desigur. Of course, let's speak English.");
    const auto& tool = rig.session->history().back();
    EXPECT_EQ(tool.role, ChatRole::tool);
    EXPECT_TRUE(tool.content.starts_with("Gata: apelul continuă în engleză")) << tool.content;
    EXPECT_EQ(rig.session->goodbye_line(), "Goodbye!");
    // Comparing floats exactly is fine here, as the setting is passed through without arithmetic.
    // Two entries also show that no voice was built more often than needed.
    EXPECT_EQ(speeds, (std::vector<float>{1.3f, 1.3f})) << "the call's voice, then the English one";

    // The next answer is asked in English with the English prompt.
    rig.speak(800ms);
    rig.run(3000ms);
    ASSERT_EQ(rig.llm->requests.size(), 2u);
    EXPECT_TRUE(rig.llm->requests[1].messages.front().content.starts_with("You are Ana, in English."));
}

TEST(ReplyLoop, BargeInKeepsOnlyWhatTheCallerHeard) {
    Rig rig({.reply_loop = true});
    // At 60 ms per character the 127-character answer lasts 7620 ms, long enough for the caller to
    // cut into it.
    rig.tts->ms_per_char = 60;
    rig.llm->script.push_back({text_item("Avem mai multe variante de programare pentru dumneavoastră în această "
                                         "săptămână, dimineața și după-amiaza, după cum vă convine."),
                               done_item()});
    rig.llm->script.push_back({text_item("Sigur, marți la zece."), done_item()});
    converse(rig, "Ce programări aveți?");
    // Added only now, since converse() has just replaced the script.
    rig.stt->script.push_back("Vreau marți dimineață.");
    rig.run(1500ms);  // about a quarter of the long line is heard
    rig.speak(900ms);
    rig.run(3000ms);
    const auto& history = rig.session->history();
    // The line is found by its beginning because its stored text is expected to be cut short and
    // its exact end depends on the timing.
    const auto cut = std::find_if(history.begin(), history.end(), [](const auto& m) {
        return m.role == ChatRole::assistant && m.content.starts_with("Avem mai multe");
    });
    ASSERT_NE(cut, history.end());
    // 80 characters would take 4800 ms of speech, well beyond the moment the caller cuts in, so
    // the bound leaves room for timing but still fails if the whole answer is kept. The model must
    // not believe that the caller heard the rest.
    EXPECT_LT(utf8::scalar_count(cut->content), 80u) << cut->content;
    EXPECT_EQ(rig.llm->requests.size(), 2u) << "the interruption was answered";
}

}  // namespace
}  // namespace vortell::engine::test
