// The engine's process-wide context and its entry points.
//
// One `EngineCtx` per process (held by `EngineState`, every session holds a reference): the
// database, the vault, the folders, the shell (`EngineHost`), the provider registry, the live
// sessions, the document search, the live monitor and the seams later parts of the system plug
// into (`EngineHooks`): the knowledge base installs `prepare_agent` and fills the
// `KnowledgeSlot`; after-call processing installs `caller_memory` and `after_call`; the tool
// servers `extend_toolset` and `call_tool_server`; the alerts `alerts`. The three start functions admit, prepare and start a session; a
// transport that started one attaches with `SessionHandle::send(control::Attach{...})`.
//
// Threads: the context is immutable after construction except the knowledge slot (its own
// reader-writer lock); everything in it may be used from any runtime thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/error.h"
#include "core/phrase.h"
#include "db/db.h"
#include "engine/finish/alerts.h"
#include "engine/session/control.h"
#include "engine/live/frame_clock.h"
#include "engine/common/hooks.h"
#include "engine/session/registry.h"
#include "engine/store/call_writer.h"
#include "engine/reply/reply.h"
#include "engine/tools/tools.h"
#include "models/agent.h"
#include "models/call_enums.h"
#include "models/events.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "providers/registry.h"
#include "secrets/vault.h"

namespace vortell::engine {

class Session;

struct EnginePaths {
    std::filesystem::path recordings;
    std::filesystem::path models;
    std::filesystem::path documents;
};

// The document search, installed by the knowledge base once it is ready. Empty until then, and a
// call that starts while it is empty offers no document search at all.
class KnowledgeSlot {
public:
    std::shared_ptr<KnowledgeSearch> get() const;
    void set(std::shared_ptr<KnowledgeSearch> search);

private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<KnowledgeSearch> search_;  // GUARDED_BY(mu_)
};

// What a session asks of after-call processing when the call starts: the caller's earlier calls
// with this agent, within the agent's caller-memory settings.
struct CallerMemoryQuery {
    const models::AgentInput& agent;     // the session's agent (its `caller_memory` settings)
    std::optional<std::string> agent_id;  // none for an unsaved test agent
    std::optional<std::string> caller;    // none for a hidden number
    models::CallSource source = models::CallSource::sip;
    std::string call_id;                  // the new call, which the query leaves out
    std::int64_t now_ms = 0;              // [ms since the Unix epoch]
};

// What the engine remembers of a caller, ready for the call: the system prompt's block, and the
// record of it stored as the call's first turn (a tool turn "memorie_apelant" at 0 ms).
struct CallerMemory {
    std::string block;               // appended to the system prompt, in the agent's language
    std::vector<std::string> lines;  // one per remembered call; the tool turn's result
    i18n::Phrase note;               // the tool turn's text, kept in every UI language
    // The block in another call language, for the prompts of the agent's language profiles.
    // Empty: `block` serves every language.
    std::function<std::string(models::AgentLanguage)> block_in;
};

// What later parts of the system plug into a session. Every member may be empty: the session
// then does the least it can (documented per hook).
struct EngineHooks {
    // Knowledge preparation of the agent when a session starts, before its chains are built: the
    // knowledge base fills in the agent's document ids and adds its pinned-documents block to the
    // prompt (the block's "{{...}}" are rendered with the call's variables like the rest of the
    // prompt). Empty: the agent is run as given.
    std::function<void(const db::DbPtr&, const std::filesystem::path& documents, models::AgentInput&)> prepare_agent;
    // The caller's memory, asked once per call by `Session::prepare` on the session's task (it may
    // read the database under its lock; it must not wait on the network). Not asked when the
    // agent keeps no personal data. None: nothing to remember; an error is logged and the call
    // goes on without memory. Empty: no call remembers its caller.
    std::function<Result<std::optional<CallerMemory>>(const CallerMemoryQuery&)> caller_memory;
    // The system message of the conversation. Empty: the engine's own (system_prompt.h).
    std::function<std::string(const Session&)> system_prompt;
    // Filler preparation when the conversation begins and after a language switch; the 20 ms
    // filler decision. Empty: no fillers.
    std::function<void(Session&)> prepare_fillers;
    std::function<void(Session&)> maybe_filler;
    // The owner alerts of a finished phone call (the alert service throttles and delivers).
    // Empty: no alerts.
    std::function<void(const AlertPlan&)> alerts;
    // The hand-over of a finished call (summary, outcome and webhook done) to after-call
    // processing; returns at once. Empty: nothing runs after the call.
    std::function<void(const models::Call&, const models::AgentInput&, std::uint32_t caller_turns)> after_call;
    // The bound of the summary request at the end of a call (both attempts together).
    std::chrono::milliseconds summary_wait{60'000};
    // Adds the tools of the agent's tool servers (its `mcp_servers`) to a call's tool set, after the
    // built-in and HTTP tools and before the preambles. It only appends to `specs` and writes
    // `mcp_tools`; it never fails (a server it cannot offer costs a log line). Runs on the
    // session's task and may read the database. Empty: no tool-server tools are offered.
    std::function<void(const std::vector<models::AgentMcpServer>&, tools::ToolSet&)> extend_toolset;
    // Calls a tool of a tool server with its JSON object of arguments: what the transcript keeps
    // (every UI language), the text for the model (which may read otherwise than any of them) and
    // whether it succeeded. Empty: tool-server tools answer that they are unavailable.
    struct ToolServerAnswer {
        i18n::Phrase said;
        std::string for_model;
        bool ok = false;
    };
    std::function<boost::asio::awaitable<ToolServerAnswer>(const tools::McpToolRef&, json::Value)> call_tool_server;
};

// Installs the engine's own fillers (Session::prepare_fillers, Session::maybe_filler).
void use_fillers(EngineHooks& hooks);

// The longest a call's start waits for the speech model's check and load (`ready_to_start`): the
// caller rings meanwhile. A model not loaded by then leaves that call to the energy detector, as one
// that cannot be loaded does; the calls after the load use it.
inline constexpr std::chrono::milliseconds kSpeechModelWait{3000};

struct EngineCtxParts {
    db::DbPtr db;
    secrets::Secrets secrets;
    EnginePaths paths;
    std::shared_ptr<EngineHost> host;
    std::shared_ptr<const providers::ProviderRegistry> providers;
    std::shared_ptr<SessionRegistry> sessions;
    std::shared_ptr<KnowledgeSlot> knowledge;
    std::shared_ptr<MonitorHubPort> monitor;  // none: no live monitor
    std::shared_ptr<ReplyRunner> replies;     // none: the reply loop
    boost::asio::any_io_executor executor;    // the runtime
    boost::asio::thread_pool* blocking = nullptr;
    // Where a call's set-up runs (platform/runtime/call_setup.h: its session's making, its
    // recognition hints): the runtime's set-up pool. None: the blocking pool (tests).
    boost::asio::thread_pool* setup = nullptr;
    // Where the long work a call waits for is made (platform/runtime/prepared.h: the locality
    // index, the speech model's check and load): the runtime's prepare pool. None: made where it
    // is first needed (tests).
    boost::asio::thread_pool* prepare = nullptr;
    runtime::Clock* clock = nullptr;          // none: the system clock
    // How long a call's start waits for the speech model (`ready_to_start`); shortened by tests.
    std::chrono::milliseconds speech_model_wait = kSpeechModelWait;
    // The 20 ms clock the sessions' ticks, the speech model's batch and the drainers run on.
    // None: each session ticks on timers of its own and runs the speech model itself, one window
    // at a time (tests on a manual clock).
    std::shared_ptr<FrameClock> frames;
    // Every write of a call's record goes through it (store/call_writer.h). None: one of the
    // context's own, without the unsaved-ends file.
    std::shared_ptr<CallWriter> writer;
    EngineHooks hooks;
};

class EngineCtx {
public:
    explicit EngineCtx(EngineCtxParts parts);
    // The database stops telling this engine of its full disk.
    ~EngineCtx();

    const db::DbPtr db;
    const secrets::Secrets secrets;
    const EnginePaths paths;
    const std::shared_ptr<EngineHost> host;
    const std::shared_ptr<const providers::ProviderRegistry> providers;
    const std::shared_ptr<SessionRegistry> sessions;
    const std::shared_ptr<KnowledgeSlot> knowledge_slot;
    const std::shared_ptr<MonitorHubPort> monitor;
    const std::shared_ptr<ReplyRunner> replies;
    const boost::asio::any_io_executor executor;
    boost::asio::thread_pool* const blocking;
    // The runtime's set-up pool, never the blocking pool in the application: a call's start waits
    // for what runs here (tests may leave it to their blocking pool; none without a blocking pool:
    // a test engine, which runs that work where it is).
    boost::asio::thread_pool* const setup;
    // The runtime's prepare pool; none in test engines, which make such work where it is needed.
    boost::asio::thread_pool* const prepare;
    runtime::Clock& clock;
    const std::chrono::milliseconds speech_model_wait;
    const std::shared_ptr<FrameClock> frames;
    // Tells the owner once when the disk is full and the window when a call's kept writes are in.
    const std::shared_ptr<CallWriter> writer;
    const EngineHooks hooks;
    // Cancelled when the application shuts down: sessions stop waiting on peers.
    const runtime::CancelSource stopping;

    // The provider environment of the current settings.
    providers::ProviderEnv provider_env() const;
    std::shared_ptr<KnowledgeSearch> knowledge() const { return knowledge_slot->get(); }
    void data_changed(models::DataEntity entity, std::optional<std::string> id) const;
    template <class E>
    void emit(const E& record) const {
        emit_to(*host, record);
    }
};

// What a start returns: the session's handle (its inbox, live record and call id).
struct Started {
    SessionHandle handle;
};

// Whether a call carries the caller's audio (a phone call, the voice test) or not (the chat test).
enum class CallerVoice : std::uint8_t { none, heard };

// Waits, holding no thread, until the long work a call's start needs is done: the speech model's
// check and load, made by its preload at start-up or else on the prepare pool (`EngineCtx::
// prepare`), for at most `EngineCtx::speech_model_wait` (or until the engine stops, which then
// refuses the start). Every start of a call that hears its
// caller awaits it before `start_session`, so that no start waits for it on a set-up thread, which
// the next caller's routing needs, and no caller rings longer than that bound for it: a model not
// loaded by then is the start's to report like one that could not be loaded (the call then hears
// the caller through the energy detector), and the calls after the load use it. A call without the
// caller's audio never reads the model and returns at once.
boost::asio::awaitable<void> ready_to_start(const EngineCtx& ctx, CallerVoice voice);

// Admits and starts a session. "conflict" while calls are closed for an update and once the
// engine is stopping (`EngineCtx::stopping`); a chain or call
// row that cannot be made fails the start and leaves nothing behind. A fault of the program once
// the row is written (a hook or an allocation that throws) fails the start with "internal" and
// the row ends at once as an error, in the interface language. It blocks (the call's row, the
// knowledge the agent gets): a call's start runs where a call's set-up runs (`EngineCtx::setup`),
// never on the lowered blocking pool, after `ready_to_start`. It never waits for the speech model:
// one not loaded yet leaves the call to the energy detector (an engine without a prepare pool, a
// test's, loads it here instead).
Result<Started> start_session(const std::shared_ptr<EngineCtx>& ctx, SessionSpec spec);
// The browser voice test: a session the voice socket attaches to with the returned 40-character
// token.
Result<std::pair<Started, std::string>> start_voice_as(const std::shared_ptr<EngineCtx>& ctx,
                                                       std::optional<std::string> agent_id, models::AgentInput agent,
                                                       std::optional<std::string> caller);
// The chat test: its transport is attached from the start; with `speak` the replies are also
// synthesised and sent to the window as "call:audio".
Result<Started> start_chat_as(const std::shared_ptr<EngineCtx>& ctx, std::optional<std::string> agent_id,
                              models::AgentInput agent, bool speak, std::optional<std::string> caller);

// The rows of the active-calls list, oldest call first; sessions whose row cannot be read are
// left out.
std::vector<ActiveCall> list_active(const EngineCtx& ctx);

// Stops every live session (`Stop` with app_stopped), waits up to `grace` for them to finish,
// then closes the rows and recordings of those still running (no row is left live; summaries
// and webhooks are skipped). Not from a runtime thread.
void on_shutdown(EngineCtx& ctx, std::chrono::steady_clock::duration grace = std::chrono::seconds(4));

// The chat test's transport: agent audio becomes "call:audio" events once the call id is known.
class ChatTransport final : public CallControl {
public:
    explicit ChatTransport(std::shared_ptr<EngineHost> host) : host_(std::move(host)) {}
    void set_call_id(std::string id);
    void send_audio(std::span<const std::int16_t> samples) override;
    void clear() override {}
    void ended(models::CallStatus, std::optional<std::string>) override {}
    bool can_transfer() override { return false; }
    boost::asio::awaitable<Result<void>> transfer(std::string target) override;

private:
    std::shared_ptr<EngineHost> host_;
    std::mutex mu_;
    std::optional<std::string> call_id_;  // GUARDED_BY(mu_)
};

// Standard Base64 with padding of the samples as little-endian 16-bit values.
std::string pcm16_base64(std::span<const std::int16_t> samples);

}  // namespace vortell::engine
