// The reply loop: every time the agent speaks, one task produces its words and reports them to
// the session. A fixed line is spoken as given. A model reply runs in cycles of one request to
// the language model each (at most 6 per reply, 700 output tokens per request): the streamed text
// is spoken sentence by sentence while it arrives, then the cycle's tool calls run one after the
// other, then the cycle is reported as one `Step`. A cycle with tool calls is followed by another
// one that sees their results; a cycle that ended the call, or one without tool calls, ends the
// reply.
#include <boost/asio/co_spawn.hpp>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "engine/context.h"
#include "engine/speech/lang_switch.h"
#include "engine/common/log_impl.h"
#include "engine/reply/reply_loop.h"
#include "engine/speech/speaker.h"
#include "engine/speech/splitter.h"
#include "engine/tools/tool_run.h"
#include "engine/speech/turn.h"
#include "platform/runtime/runtime.h"
#include "providers/llm_stream.h"

namespace vortell::engine {

namespace asio = boost::asio;
using models::PipelineStage;

namespace {

// Indexed by RespArgs::lang. Spoken when a reply ends in a transfer and the model wrote no text in
// that cycle, so the caller is not moved in silence.
constexpr i18n::Text kTransferNotice{
    "Vă transfer acum către un coleg. Vă rog să rămâneți la telefon.",
    "I'm transferring you to a colleague now. Please stay on the line.",
    "La trasferisco ora a un collega. Resti in linea, per favore.",
    "Le paso ahora con un compañero. Por favor, no cuelgue.",
};

// Goes to the model as the result of an end-call request that was held back, in place of running
// the tool. The caller never hears it.
constexpr i18n::Text kHeldHangup{
    "Apelul NU s-a închis: ai folosit inchide_apelul fără să-i spui nimic clientului. Dacă nu i-ai dat încă "
    "instrucțiunea finală din scenariu, continuă acum cu pasul următor; un răspuns nehotărât („nu știu”) nu e motiv "
    "de închidere. Dacă apelul chiar trebuie încheiat acum (clientul și-a luat la revedere sau refuză definitiv), "
    "spune replica de încheiere potrivită și folosește din nou inchide_apelul.",
    "The call was NOT ended: you used inchide_apelul without saying anything to the caller. If you have not yet "
    "given the final instruction of your scenario, continue now with the next step; an undecided answer (\"I don't "
    "know\") is not a reason to end the call. If the call really has to end now (the caller said goodbye or "
    "definitively refuses), say the appropriate closing line and use inchide_apelul again.",
    "La chiamata NON è stata chiusa: hai usato inchide_apelul senza dire nulla al cliente. Se non gli hai ancora "
    "dato l'istruzione finale del tuo scenario, continua ora con il passo successivo; una risposta indecisa "
    "(«non so») non è un motivo per chiudere. Se la chiamata deve davvero finire ora (il cliente ha salutato o "
    "rifiuta in modo definitivo), di' la frase di chiusura adatta e usa di nuovo inchide_apelul.",
    "La llamada NO se ha cerrado: has usado inchide_apelul sin decirle nada al cliente. Si todavía no le has dado "
    "la instrucción final de tu escenario, continúa ahora con el paso siguiente; una respuesta indecisa («no sé») "
    "no es motivo para cerrar. Si la llamada de verdad tiene que terminar ahora (el cliente se ha despedido o se "
    "niega definitivamente), di la frase de cierre adecuada y usa de nuevo inchide_apelul.",
};

// Keeps the failing stage next to the error, because run_response must name it in Failed. On
// success a LoopResult holds an EndAction (hang up or transfer), or nothing when the call simply
// goes on.
struct LoopError {
    PipelineStage stage;
    AppError error;
};
using LoopResult = std::expected<std::optional<EndAction>, LoopError>;

std::unexpected<LoopError> failed(PipelineStage stage, AppError error) {
    return std::unexpected(LoopError{stage, std::move(error)});
}

// The start point must not lie after the clock's current time: the difference is cast to unsigned,
// so a negative one would become huge.
std::uint64_t ms_since(const RespArgs& args, runtime::Clock::time_point from) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(args.ctx->clock.now() - from).count());
}

// A fixed line: spoken whole, reported as one step.
asio::awaitable<LoopResult> say(RespArgs& args, const std::string& text) {
    const std::uint64_t at_ms = ms_since(args, args.started);
    args.send(resp::Phase{CallPhase::speaking, std::nullopt});
    args.send(resp::Partial{text});
    std::optional<FirstAudio> first_audio;
    if (args.tts) {
        auto spoken = co_await speak_with(args, args.tts, args.speech_lang, text);
        if (!spoken) co_return failed(PipelineStage::tts, std::move(spoken.error()));
        first_audio = *spoken;
    }
    auto step = std::make_unique<StepResult>();
    step->message = providers::ChatMessage::assistant(text);
    step->spoken = text;
    step->first_audio = first_audio;
    step->at_ms = at_ms;
    args.send(resp::Step{std::move(step)});
    co_return std::optional<EndAction>{};
}

// What one model stream left behind.
struct CycleText {
    std::string text;
    // Ordered by the stream's call index, so the tools later run in that order even if the
    // fragments of several calls arrive interleaved.
    std::map<std::uint32_t, providers::ToolCall> calls;
    std::optional<nlohmann::json> continuation;
    std::optional<providers::Usage> usage;
    std::optional<std::uint32_t> first_token;
};

// Works on its own growing copy of the conversation: after each cycle the assistant message and
// one result per tool call are appended, and the next request sends the whole of it. Any stream or
// speech error leaves at once, before that cycle's Step is sent.
asio::awaitable<LoopResult> llm_loop(RespArgs& args) {
    std::vector<providers::ChatMessage> conversation = args.conversation;
    // Both live across cycles. The first turns true once the model has written text or a language
    // switch has spoken a reply; the second limits holding back a silent hang-up to once per
    // reply.
    bool said = false, asked_once = false;
    for (int cycle = 0; cycle < kMaxReplyCycles; ++cycle) {
        args.send(resp::Phase{CallPhase::thinking, std::nullopt});
        const std::uint64_t at_ms = ms_since(args, args.started);
        const auto request_start = args.ctx->clock.now();
        providers::LlmRequest request;
        request.messages = conversation;
        request.tools = args.tools.specs;
        request.temperature = args.temperature;
        request.max_tokens = kMaxReplyTokens;
        auto stream = co_await providers::chat_stream(args.llm, std::move(request));
        if (!stream) co_return failed(PipelineStage::llm, std::move(stream.error()));

        std::optional<Speaker> speaker;
        SentenceSplitter splitter;
        // Created anew for each cycle and before the first delta is read, so a finished sentence
        // can be handed over while the rest of the text is still arriving.
        if (args.tts) speaker.emplace(Speaker::spawn(args, args.tts, args.speech_lang));
        CycleText c;
        for (;;) {
            auto item = co_await stream->next();
            if (!item) break;
            if (!*item) {
                speaker.reset();  // its speech stops at once
                co_return failed(PipelineStage::llm, std::move(item->error()));
            }
            providers::LlmDelta& d = **item;
            // Time to first token counts text and tool calls alike, since a cycle may consist of
            // tool calls alone. Provider data and the final Done do not count.
            const bool counts = std::holds_alternative<providers::delta::Text>(d) ||
                                std::holds_alternative<providers::delta::ToolCallStart>(d) ||
                                std::holds_alternative<providers::delta::ToolCallArgs>(d);
            if (counts && !c.first_token) c.first_token = static_cast<std::uint32_t>(ms_since(args, request_start));
            if (auto* t = std::get_if<providers::delta::Text>(&d)) {
                c.text += t->text;
                // Carries the whole text of the cycle so far, not the fragment: "Good " followed
                // by "day" sends "Good " and then "Good day".
                args.send(resp::Partial{c.text});
                if (speaker) {
                    // One fragment may complete no sentence or several; the splitter holds the
                    // remainder until a later push or the flush after the stream.
                    for (auto& s : splitter.push(t->text)) speaker->say(std::move(s));
                }
            } else if (auto* s = std::get_if<providers::delta::ToolCallStart>(&d)) {
                // A second start for the same index replaces the first, along with the arguments
                // collected for it.
                c.calls.insert_or_assign(s->index, providers::ToolCall{s->id, s->name, {}});
            } else if (auto* a = std::get_if<providers::delta::ToolCallArgs>(&d)) {
                // Arguments arrive as pieces of text and are joined unparsed: {"a": and then 1}
                // become {"a":1}. A piece whose index was never started is dropped.
                if (auto it = c.calls.find(a->index); it != c.calls.end()) it->second.arguments += a->fragment;
            } else if (auto* p = std::get_if<providers::delta::ProviderData>(&d)) {
                c.continuation = std::move(p->data);
            } else if (auto* done = std::get_if<providers::delta::Done>(&d)) {
                if (done->usage) c.usage = done->usage;
            }
        }
        if (speaker) {
            // Text that ends without completing a sentence would otherwise never be spoken.
            if (auto rest = splitter.flush()) speaker->say(std::move(*rest));
        }
        // Read after the stream has ended, so that usage, provider blocks and the backup flag all
        // refer to the same entry of the chain. Index 0 is the first choice.
        const auto served = args.llm->position();
        const bool on_backup = served.index > 0;
        args.send(resp::LlmUsage{c.usage, served.config});

        std::vector<providers::ToolCall> calls;
        // Calls that never got a name are left out here, before the message is built. The message
        // and the loop below use the same list, so each call the model sees in its history also
        // gets a result.
        for (auto& [index, call] : c.calls) {
            if (!call.name.empty()) calls.push_back(std::move(call));
        }
        const std::string trimmed(util::trim(c.text));
        providers::ChatMessage message = providers::ChatMessage::assistant(trimmed);
        message.tool_calls = calls;
        if (c.continuation) message.blocks = providers::ProviderBlocks{served.config.provider, std::move(*c.continuation)};

        bool hold_hangup = false;
        // Catches a hang-up requested before anything was said in this reply. If cycle 1 wrote
        // text and cycle 2 only asks to end the call, the request runs normally; if cycle 1 has no
        // text and asks to end it, hold_silent_hangup decides from the conversation the reply
        // started with.
        if (trimmed.empty() && !said && !asked_once && !calls.empty() &&
            std::any_of(calls.begin(), calls.end(), [](const auto& k) { return k.name == tools::kEndCall; })) {
            hold_hangup = hold_silent_hangup(args.conversation);
            if (hold_hangup) {
                asked_once = true;
                reply_logger().info(
                    "motor: modelul a cerut închiderea fără nicio replică, la o întrebare încă deschisă; i se cere o "
                    "dată să continue sau să încheie explicit");
            }
        }
        said = said || !trimmed.empty();

        // Filled by run_tool through the reference when a tool ends or transfers the call, and
        // acted on after the Step has been sent.
        std::optional<EndAction> end_slot;
        std::vector<ToolRecord> records;
        std::optional<LangSwitch> lang_switch;
        std::string switch_reply;
        std::optional<FirstAudio> first_audio;
        for (const auto& call : calls) {
            // A switch call without a language kit, or one that was not offered, falls through to
            // run_tool like any other tool.
            if (call.name == tools::kSwitchLanguage && args.lang_kit && args.tools.offers(call.name)) {
                // Gets the speaker and the conversation by reference, so neither may be assumed
                // unchanged afterwards; the code below tests the speaker again before using it.
                auto switched = co_await change_language(args, call, speaker, conversation, c.text);
                if (!switched) co_return failed(PipelineStage::tts, std::move(switched.error()));
                // The first audio of the cycle is kept, whereas for several switches the last one
                // that took effect is reported.
                if (switched->first_audio && !first_audio) first_audio = switched->first_audio;
                if (switched->lang_switch) lang_switch = std::move(switched->lang_switch);
                if (!switched->reply.empty()) {
                    switch_reply = switched->reply;
                    said = true;
                }
                records.push_back(std::move(switched->record));
                continue;
            }
            args.send(resp::Phase{CallPhase::tool, call.name});
            ToolOutcome outcome;
            // Nothing is run and the end slot is not filled for this call, so the loop goes on to
            // another cycle in which the model reads the notice.
            if (hold_hangup && call.name == tools::kEndCall) {
                outcome = {i18n::Phrase(kHeldHangup), false};
            } else {
                outcome = co_await run_tool(args, call, end_slot);
            }
            records.push_back(ToolRecord::of(call, outcome.said, args.lang, outcome.ok, std::move(outcome.for_model)));
        }
        // Waited for after the tools, so speech and tools can overlap. It must come before the
        // Step, which reports when the first audio came; a time already taken from a language
        // switch is kept.
        if (speaker) {
            auto finished = co_await speaker->finish();
            speaker.reset();
            if (!finished) co_return failed(PipelineStage::tts, std::move(finished.error()));
            if (*finished && !first_audio) first_audio = *finished;
        }

        std::vector<providers::ChatMessage> tool_messages;
        // Must be built before the records are moved into the Step below.
        for (const auto& r : records) tool_messages.push_back(providers::ChatMessage::tool_result(r.id, r.result));
        // Either part may be empty: no text plus the switch reply "Hello" gives " Hello", trimmed
        // to "Hello".
        const std::string spoken(util::trim(trimmed + " " + switch_reply));
        // A switch that already spoke its reply leaves nothing for the model to add. If another
        // tool ran beside it, this is false, and unless the call is ending a further cycle lets
        // the model use that tool's result.
        const bool final = !switch_reply.empty() &&
                           std::all_of(calls.begin(), calls.end(), [](const auto& k) { return k.name == tools::kSwitchLanguage; });

        auto step = std::make_unique<StepResult>();
        step->message = message;
        step->spoken = spoken;
        step->tools = std::move(records);
        step->lang_switch = std::move(lang_switch);
        step->first_token_ms = c.first_token;
        step->first_audio = first_audio;
        step->at_ms = at_ms;
        step->llm_on_backup = on_backup;
        args.send(resp::Step{std::move(step)});

        // The assistant message goes in before its results, because chat models expect a tool
        // result to follow the call it answers.
        conversation.push_back(std::move(message));
        for (auto& m : tool_messages) conversation.push_back(std::move(m));

        if (final) co_return std::optional<EndAction>{};
        if (end_slot) {
            // Text written in this cycle serves as the closing words. Text from an earlier cycle
            // does not count: after "One moment." in cycle 1, a wordless hang-up in cycle 2 still
            // gets the goodbye line.
            if (!trimmed.empty()) co_return end_slot;
            const std::string line = std::holds_alternative<Hangup>(*end_slot)
                                         ? args.goodbye
                                         : std::string(kTransferNotice.in(args.lang));
            // An empty goodbye means ending without a line. If the line cannot be spoken, its
            // error is returned instead of the end action.
            if (!line.empty()) {
                auto closing = co_await say(args, line);
                if (!closing) co_return closing;
            }
            co_return end_slot;
        }
        if (calls.empty()) co_return std::optional<EndAction>{};
    }
    // Reached when the last allowed cycle still called tools: they have run and been reported, but
    // no further request is made.
    co_return std::optional<EndAction>{};
}

// Owns the arguments by value, so the references that say and llm_loop hold stay valid while they
// are suspended. A run that completes sends exactly one Done or Failed, as its last event.
asio::awaitable<void> run_response(RespArgs args) {
    // No conditional expression around co_await: g++ 12 mishandles its temporaries.
    LoopResult result;
    if (args.say_text) {
        result = co_await say(args, *args.say_text);
    } else {
        result = co_await llm_loop(args);
    }
    if (result) {
        args.send(resp::Done{std::move(*result)});
    } else {
        args.send(resp::Failed{result.error().stage, std::move(result.error().error)});
    }
}

class LoopRunner final : public ReplyRunner {
public:
    void start(asio::any_io_executor ex, RespArgs args, runtime::CancelToken cancel) override {
        runtime::spawn(std::move(ex), run_response(std::move(args)), std::move(cancel));
    }
    // Has no RespArgs and so no way to send events; the result is the only output. An error in
    // mid-stream discards the text received so far.
    asio::awaitable<Result<OpeningLine>> generate_opening(std::shared_ptr<providers::Chain<providers::LlmProvider>> llm,
                                                          std::vector<providers::ChatMessage> messages,
                                                          float temperature) override {
        providers::LlmRequest request;
        request.messages = std::move(messages);
        request.temperature = temperature;
        request.max_tokens = 200;
        auto stream = co_await providers::chat_stream(llm, std::move(request));
        if (!stream) co_return fail(stream.error());
        std::string text;
        std::optional<providers::Usage> usage;
        for (;;) {
            auto item = co_await stream->next();
            if (!item) break;
            if (!*item) co_return fail(item->error());
            if (auto* t = std::get_if<providers::delta::Text>(&**item)) {
                text += t->text;
            } else if (auto* done = std::get_if<providers::delta::Done>(&**item); done && done->usage) {
                usage = done->usage;
            }
        }
        // Quotation marks the model put around the line are not spoken.
        std::string_view v = util::trim(text);
        // Repeats until a pass removes nothing, because marks can be nested. For “"Hello"” the
        // first pass takes off the curly pair and the second the straight pair; the third changes
        // nothing and ends the loop. A lone mark leaves an empty view, which also ends it.
        for (bool changed = true; changed && !v.empty();) {
            changed = false;
            for (std::string_view q : {"\"", "\u201C", "\u201D", "\u201E"}) {
                if (v.starts_with(q)) { v.remove_prefix(q.size()); changed = true; }
                if (v.ends_with(q)) { v.remove_suffix(q.size()); changed = true; }
            }
        }
        // Trimmed again for spaces that stood inside the marks, and copied, since the view points
        // into the local text.
        OpeningLine line{std::string(util::trim(v)), llm->position().config, usage};
        co_return line;
    }
};

}  // namespace

std::shared_ptr<ReplyRunner> reply_loop_runner() { return std::make_shared<LoopRunner>(); }

}  // namespace vortell::engine
