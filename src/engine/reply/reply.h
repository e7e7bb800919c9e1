// The agent's answer (engine/reply/): the seam between a session and the task that answers the
// caller (reply.h) and the reply loop that runs the model in cycles with tools and speaks as it
// streams (reply_loop.h). This room owns the seams with the speech and tools rooms: the speaker,
// the language switch and the tool runner report through its `RespArgs`, and the loop calls them;
// the session only starts, cancels and listens.
//
// The seam of the agent's speech: what the session hands a reply task and the runner that starts
// one. The reply loop (model cycles, tools, language switch) and the speaker plug in here; the
// session only starts, cancels and listens. The reply loop (reply_loop.h) is the runner in use.
//
// A reply reports everything through `RespArgs::send` (Internal::Resp with its id): phases,
// partial text, sentences, audio, model steps, usage, and finally `Done` or `Failed`. The session
// queues what arrives and releases it in order when its audio may reach the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "engine/session/internal.h"
#include "engine/tools/tools.h"
#include "languages/switch_plan.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/clock.h"
#include "providers/fallback.h"
#include "providers/llm.h"
#include "providers/registry.h"

namespace vortell::engine {

class EngineCtx;

// The sending end of a session's internal messages (the session's own tasks hold clones).
class InternalSender {
public:
    InternalSender() = default;
    explicit InternalSender(runtime::Sender<InboxItem> tx) : tx_(std::move(tx)) {}
    // False when the session has gone (the message is dropped).
    bool send(Internal message) const;
    // What ends the session's current inbox wait (its tick is due) from the engine's frame clock,
    // whose lanes must never wait: the wake-up is given on `relay`'s thread.
    runtime::Nudger<InboxItem> nudger(std::shared_ptr<runtime::WakeRelay> relay) const {
        return tx_.nudger(std::move(relay));
    }
    // Tells the session that one of its jobs on the frame clock failed (the call ends).
    bool fault(std::string why) const;

private:
    runtime::Sender<InboxItem> tx_;
};

// What one reply works on: copies taken from the session when it starts.
struct RespArgs {
    std::uint64_t id = 0;                      // events of other ids are stale
    std::optional<std::string> say_text;       // a fixed line; none: a model reply
    SpeechKind kind = SpeechKind::reply;
    std::vector<providers::ChatMessage> conversation;  // system message first
    tools::ToolSet tools;                      // offered to the model; run by name
    std::vector<std::string> doc_ids;          // the agent's documents, for the document search
    std::string goodbye;                       // the goodbye line at the start of the reply
    std::string call_lang;                     // two-letter code of the call's language
    std::optional<std::string> speech_lang;    // "ro-RO", ... for speech synthesis
    std::optional<std::string> agent_id;
    std::optional<std::string> transfer_number;
    std::optional<models::StageConfig> stt_primary;
    float temperature = 0;
    std::uint8_t lang = 0;                     // prompt language index 0..3
    float speech_speed = 1.0f;                 // the agent's, for the voices a language switch builds
    runtime::Clock::time_point started{};      // the session's start
    std::shared_ptr<providers::Chain<providers::LlmProvider>> llm;
    std::shared_ptr<providers::Chain<providers::TtsProvider>> tts;  // none in a text chat
    std::shared_ptr<EngineCtx> ctx;
    InternalSender internal;
    // A multilingual agent's language kit and per-language prompts (none otherwise); a language
    // switch builds its chains with the engine's provider environment of that moment.
    std::shared_ptr<const languages::LangKit> lang_kit;
    std::shared_ptr<tools::LangPromptsCell> lang_prompts;

    void send(RespEvent event) const { internal.send(internal::Resp{std::move(event), id}); }
};

// A generated opening line and the model call that made it (its usage is billed to the call).
struct OpeningLine {
    std::string text;  // trimmed, without the quotation marks a model puts around it
    models::StageConfig served_by;
    std::optional<providers::Usage> usage;
};

// Starts reply tasks. The reply loop implements it; tests script it.
class ReplyRunner {
public:
    virtual ~ReplyRunner() = default;
    // Starts the reply on `ex` (the runtime); it ends early when `cancel` is cancelled. Never
    // blocks; everything is reported through `args.send`.
    virtual void start(boost::asio::any_io_executor ex, RespArgs args, runtime::CancelToken cancel) = 0;
    // A generated opening line for the two messages of the opening request, or an error; none
    // of the runner's events. The session bounds the wait to 3 s.
    virtual boost::asio::awaitable<Result<OpeningLine>> generate_opening(
        std::shared_ptr<providers::Chain<providers::LlmProvider>> llm, std::vector<providers::ChatMessage> messages,
        float temperature) = 0;
};

}  // namespace vortell::engine
