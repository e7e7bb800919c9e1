// The after-call commands: the history of an agent's runs, one run's detail, an agent's summary
// and the plain-text report; the manual re-run, and the editor's check and probe of an unsaved
// instruction; the after-call part of a call's detail; caller memory and the hand-over of a
// finished call, installed in the engine's seams.
//
// Numbers are hidden (`Masker`) when the setting `mask_numbers` is on, in everything that reaches
// the window except the summary, which holds none. Only the re-run writes (it queues a run).
#include "commands/after_call.h"

#include <cstdint>
#include <string>

#include "after_call/caller_memory.h"
#include "after_call/history.h"
#include "after_call/masker.h"
#include "after_call/report.h"
#include "after_call/store.h"
#include "after_call/worker.h"
#include "app/args.h"
#include "commands/commands.h"
#include "engine/context.h"
#include "engine/finish/cost.h"
#include "engine/finish/redact.h"
#include "mcp/exposure.h"
#include "mcp/manager.h"
#include "mcp/store.h"
#include "models/language_profile.h"
#include "providers/registry.h"

namespace vortell::commands {

namespace ac = after_call;
using app::arg;
using app::CommandContext;
using app::typed;

// The flag is copied into the closure, so the hooks keep the value they were built with. To follow
// a changed setting, the caller has to build them again.
db::calls::DetailHooks after_call_detail_hooks(bool mask_numbers) {
    db::calls::DetailHooks hooks;
    hooks.view = [mask_numbers](db::Conn& conn,
                                std::string_view call_id) -> Result<std::optional<json::Ordered>> {
        // There are three outcomes: a failed read returns its error, a call without a run gives an
        // empty optional, and a call with a run gives its JSON. A missing run is therefore not an
        // error to the reader of the call detail.
        auto run = VT_TRY(ac::store::view(conn, call_id));
        if (!run) return std::optional<json::Ordered>{};
        // Masking rewrites the run in place and has to come before the conversion below, which
        // takes the texts as they stand.
        if (mask_numbers) VT_TRY(ac::Masker::for_call(conn, call_id)).run(*run);
        return std::optional<json::Ordered>(json::to_ordered(*run));
    };
    hooks.runnable = [](db::Conn& conn, const models::Call& call) {
        auto turns = db::calls::turns(conn, call.id);
        // A failed read of the turns counts as "not runnable", because this hook answers with a
        // plain bool and has no way to report an error.
        return turns && ac::manual_agent(conn, call, *turns).has_value();
    };
    return hooks;
}

void use_caller_memory(engine::EngineHooks& hooks, db::DbPtr db) {
    hooks.caller_memory = [db = std::move(db)](const engine::CallerMemoryQuery& q)
        -> Result<std::optional<engine::CallerMemory>> {
        const ac::caller_memory::Caller caller{q.agent_id, q.caller, q.source, q.call_id};
        auto remembered = VT_TRY(ac::caller_memory::remember(*db, q.agent.advanced.caller_memory, caller, q.now_ms,
                                                             models::core_language_index(q.agent.language)));
        // Nothing remembered is a normal result. The engine gets an empty optional, which it can
        // tell apart from a failed lookup.
        if (!remembered) return std::optional<engine::CallerMemory>{};
        engine::CallerMemory memory;
        memory.block = std::move(remembered->block);
        memory.lines = std::move(remembered->ids);
        memory.note = std::move(remembered->note);
        // The engine asks by `AgentLanguage`, while the remembered function expects a core
        // language index; the wrapper translates between the two. It takes the function over by
        // move, so it still works after `remembered` is gone.
        memory.block_in = [in = std::move(remembered->block_in)](models::AgentLanguage lang) {
            return in(models::core_language_index(lang));
        };
        return std::optional<engine::CallerMemory>(std::move(memory));
    };
}

namespace {

// The window, the settings and the providers of the application, as the worker needs them.
class AppHost final : public ac::Host {
public:
    // Only a reference is held, and the worker shares ownership of this object, so the application
    // state has to outlive the worker.
    explicit AppHost(app::AppState& state) : state_(state) {}

    void emit_progress(const ac::AfterCallProgressEvent& event) override {
        state_.events.emit(app::event_names::kAfterCallProgress, event);
    }
    void call_changed(const std::string& call_id) override {
        state_.events.data_changed(models::DataEntity::calls, call_id);
    }
    // Read from the settings on each request rather than kept, so a switch made while the
    // application runs counts from the next question.
    bool mask_numbers() override { return state_.settings().mask_numbers; }
    std::string redact(std::string_view text) override { return engine::redact(text); }
    // Prices one model request: the meter gets a single entry, with the input tokens before the
    // output tokens, and is totalled with the pricing in force now. The result is optional, so a
    // caller has to allow for a cost that is not known.
    std::optional<double> cost(const models::StageConfig& stage, std::uint32_t input, std::uint32_t output) override {
        engine::CostMeter meter;
        meter.llm.push_back({stage, providers::Usage{input, output}});
        return meter.total(state_.settings().pricing);
    }
    // The environment is put together anew for each request from the secrets and the local
    // endpoint setting, so nothing here holds on to an earlier endpoint.
    Result<std::shared_ptr<providers::LlmProvider>> llm(const models::StageConfig& stage) override {
        const auto env = state_.providers->env(state_.secrets, state_.settings().local_llm_endpoint);
        return state_.providers->llm(env, stage);
    }

private:
    app::AppState& state_;
};

// The tool servers through the application's tool-server manager, read when used (the manager is
// made after these commands are registered).
class AppToolServers final : public ac::ToolServers {
public:
    explicit AppToolServers(app::AppState& state) : state_(state) {}

    Result<ac::ServerFacts> server(std::string_view id) override {
        auto row = VT_TRY(mcp::store::get(*state_.db, id));
        return ac::ServerFacts{row.config.name, row.config.enabled};
    }
    // `id` is taken by value because the body runs as a coroutine: the copy lives in its frame
    // across the wait, where a view could outlast its text.
    boost::asio::awaitable<Result<std::vector<std::string>>> refresh(std::string id) override {
        if (!state_.mcp) co_return fail(AppError::not_found(id));
        auto refreshing = state_.mcp->refresh(id, true);  // the run tries now, even within a waiting time
        auto tools = co_await std::move(refreshing);
        if (!tools) co_return fail(std::move(tools.error()));
        std::vector<std::string> names;
        for (const auto& t : *tools) names.push_back(t.name);
        co_return names;
    }
    // The signature has no room for an error, so a missing manager or an unreadable row offers no
    // tools. Otherwise the live list is preferred and the list stored in the row stands in when
    // there is none. `set` is filled through the references to its `specs` and `refs`.
    std::vector<std::string> push(std::string_view id, const std::vector<std::string>& allowed,
                                  ac::ToolSet& set) override {
        if (!state_.mcp) return {};
        auto row = mcp::store::get(*state_.db, id);
        if (!row) return {};
        auto tools = state_.mcp->live_tools(id);
        return mcp::push_tools(*row, tools ? *tools : row->tools, allowed, mcp::ToolOffer{set.specs, set.refs});
    }
    boost::asio::awaitable<ac::ToolAnswer> call(models::McpToolRef ref, json::Value arguments) override {
        if (!state_.mcp) {
            // The missing manager is reported as an answer with `ok` false, since this method
            // returns no error. The same text goes to the model and into the phrase.
            const std::string text = "Serverul MCP nu este disponibil.";
            co_return ac::ToolAnswer{text, i18n::Phrase::verbatim(text), false};
        }
        auto calling = state_.mcp->call_answer(std::move(ref), std::move(arguments));
        auto answer = co_await std::move(calling);
        co_return ac::ToolAnswer{std::move(answer.for_model), std::move(answer.said), answer.ok};
    }
    std::vector<std::string> secret_values(const std::vector<std::string>& ids) override {
        if (!state_.mcp) return {};
        return state_.mcp->secret_values(ids);
    }

private:
    app::AppState& state_;
};

}  // namespace

Result<void> register_after_call(app::Dispatcher& d) {
    auto& state = d.state();
    // The worker is shared: the engine hook and the command closures below each copy the pointer,
    // so it lives as long as one of them does.
    auto worker = ac::Worker::create(state.db, d.runtime().executor(), std::make_shared<AppHost>(state),
                                     std::make_shared<AppToolServers>(state));
    // Nothing in this closure runs during registration. It is queued in the state and does its
    // work when it is handed the engine's hooks.
    state.hooks.engine_hooks.push_back([db = state.db, worker](engine::EngineHooks& hooks) {
        use_caller_memory(hooks, db);
        hooks.after_call = [worker](const models::Call& call, const models::AgentInput& agent,
                                    std::uint32_t caller_turns) { worker->on_call_finished(call, agent, caller_turns); };
        // The engine's context is built once, at start-up, before any call can end: the runs an
        // earlier stop cut short are settled here, then the worker starts.
        worker->on_startup();
    });
    app::Registrar reg(d);
    // The answer tells whether the request was accepted by the worker, not how the run ended.
    reg("after_call_rerun",
        typed(
            [worker](CommandContext&, std::string call_id) -> Result<void> { return worker->rerun(call_id); },
            arg<std::string>("call_id")));
    // `agent` is handed on as an lvalue and lives in this coroutine's frame, so it stays valid
    // until the check has finished. The captured `worker`, however, is in the closure and not in
    // the frame, so the registered handler must stay alive until then too.
    reg("after_call_check",
        typed(
            [worker](CommandContext&, models::AgentInput agent) -> boost::asio::awaitable<Result<ac::AfterCallCheck>> {
                auto checking = worker->check(agent);
                co_return co_await std::move(checking);
            },
            arg<models::AgentInput>("agent")));
    reg("after_call_probe",
        typed(
            [worker](CommandContext&,
                     ac::AfterCallProbeRequest request) -> boost::asio::awaitable<Result<ac::AfterCallRunDetail>> {
                auto probing = worker->probe(std::move(request));
                co_return co_await std::move(probing);
            },
            arg<ac::AfterCallProbeRequest>("request")));
    reg("after_call_history",
        typed(
            [](CommandContext& ctx, ac::AfterCallHistoryQuery query) -> Result<ac::AfterCallHistoryPage> {
                // Read once before the query, so a whole page follows one value even if the
                // setting changes meanwhile.
                const bool mask = ctx.state.settings().mask_numbers;
                return ctx.state.db->with([&](db::Conn& c) { return ac::history::history_page(c, query, mask); });
            },
            arg<ac::AfterCallHistoryQuery>("query")));
    reg("after_call_run",
        typed(
            [](CommandContext& ctx, std::string call_id, std::uint32_t run) -> Result<ac::AfterCallRunDetail> {
                const bool mask = ctx.state.settings().mask_numbers;
                // The detail and the masker are both read on the same connection within one
                // `with`. The masker is built only when the setting asks for it, and changes the
                // detail before it leaves.
                return ctx.state.db->with([&](db::Conn& c) -> Result<ac::AfterCallRunDetail> {
                    auto detail = VT_TRY(ac::history::detail(c, call_id, run));
                    if (mask) VT_TRY(ac::Masker::for_call(c, call_id)).detail(detail);
                    return detail;
                });
            },
            arg<std::string>("call_id"), arg<std::uint32_t>("run")));
    reg("after_call_summary",
        typed(
            [](CommandContext& ctx, std::string agent_id) -> Result<ac::AfterCallSummary> {
                return ctx.state.db->with([&](db::Conn& c) { return ac::history::summary(c, agent_id); });
            },
            arg<std::string>("agent_id")));
    // The report is made from the detail the window sends back, without reading the database.
    // Numbers that were hidden in that detail therefore stay hidden in the text.
    reg("after_call_copy_text",
        typed(
            [](CommandContext&, ac::AfterCallRunDetail detail, std::int32_t tz_offset_min) -> Result<std::string> {
                return ac::history::copy_text(detail, tz_offset_min);
            },
            arg<ac::AfterCallRunDetail>("detail"), arg<std::int32_t>("tz_offset_min")));
    // The registrations above are not checked one by one; the registrar's result is what tells the
    // caller how they went.
    return std::move(reg).result();
}

}  // namespace vortell::commands
