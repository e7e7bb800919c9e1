// The life of after-call runs: what the end of a call leaves for after-call processing, the one
// background worker that executes pending runs, start-up repair, the manual re-run, and the
// editor's check and probe of an unsaved instruction.
//
//   call ends -> on_call_finished -> run 1 "skipped" (with its reason) or "pending" + kick
//   worker    -> pending call ids (oldest first) -> process_pending per call, at most
//                `max_running` at once; the others stay pending ("queued", with their place in
//                the history and on the call page) until a slot frees
//   a run that cannot be read is tried again after a growing wait (`read_retry_first`, doubled
//   each time) and, after `read_tries` tries, marked failed with the reason: it never spins
//   process   -> claim (pending -> running, dry decided) -> skip checks -> facts -> execute
//                (offer, rounds under the run's deadline) -> finish ("done" | "error")
//   start-up  -> on_startup: runs left "running" go back to "pending" when none of their tools
//                may have acted, else become "interrupted" (never repeated by themselves); kick.
//                A repair the database refuses (a disk without room, a file that waits for its
//                upgrade) is made at a later pass of the worker, which claims no run before it:
//                one claimed meanwhile would be "running" too, and taken for one a stop cut short
//
// Every change of a run emits "after_call:progress" with the run's history item (numbers masked
// when the owner asks for it) and "data:changed" for the call, through `Host`.
//
// Threads: every operation may be called from any runtime thread. The worker's own state (its
// wake-up flag and the calls it is running) is guarded by one mutex, never held across a wait or
// a database call; the start-up repair by another, held across its one transaction and nothing
// else; the database is used one short `Db::with` at a time. The worker holds no I/O
// object of the runtime (its timer lives in the loop's own frame), so it may outlive the runtime. A run executes on a task of its own; runs of
// different calls run at once, one run never twice (the claim is one statement).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <mutex>

#include "after_call/check.h"
#include "after_call/history_types.h"
#include "after_call/offer.h"
#include "after_call/recorder.h"
#include "after_call/runner.h"
#include "core/error.h"
#include "db/db.h"
#include "models/agent.h"
#include "models/call.h"
#include "providers/llm.h"

namespace vortell::runtime::detail {
class Notifier;
}

namespace vortell::after_call {

// The payload of "after_call:progress".
struct AfterCallProgressEvent {
    std::optional<std::string> agent_id;
    AfterCallHistoryItem item;

    bool operator==(const AfterCallProgressEvent&) const = default;
};
constexpr auto json_record(const AfterCallProgressEvent*) {
    using E = AfterCallProgressEvent;
    return json::record<E>("AfterCallProgressEvent", json::opt("agent_id", &E::agent_id), json::req("item", &E::item));
}

// What the worker needs of the application. Any thread.
class Host {
public:
    virtual ~Host() = default;
    virtual void emit_progress(const AfterCallProgressEvent& event) = 0;
    virtual void call_changed(const std::string& call_id) = 0;
    virtual bool mask_numbers() = 0;
    // E-mail addresses and long digit runs hidden, in the UI language.
    virtual std::string redact(std::string_view text) = 0;
    // The price of one language-model use; none when it cannot be priced.
    virtual std::optional<double> cost(const models::StageConfig& stage, std::uint32_t input,
                                       std::uint32_t output) = 0;
    virtual Result<std::shared_ptr<providers::LlmProvider>> llm(const models::StageConfig& stage) = 0;
    // The call-time tool servers of an agent with at least one tool ticked (the check's hint).
    virtual bool has_call_tools(const models::AgentInput& agent) {
        for (const auto& s : agent.mcp_servers) {
            if (!s.allowed_tools.empty()) return true;
        }
        return false;
    }
};

struct WorkerOptions {
    std::chrono::milliseconds idle_poll{60'000};    // a pass at least this often
    // A pass at least this often while the start-up repair waits to be made (as often as the
    // database looks whether a full disk has room again).
    std::chrono::milliseconds repair_retry{2'000};
    // One run from its tool offer (connecting its tool servers) to its last round.
    std::chrono::milliseconds run_limit{300'000};
    std::size_t max_running = 2;                    // runs executing at once
    std::chrono::milliseconds read_retry_first{1'000};  // the wait after a first failed read
    std::uint32_t read_tries = 5;                   // reads of a run before it is marked failed
};

// The agent a call is judged with: the stored agent of its `agent_id` when it can be read, else
// `fallback`.
std::optional<models::AgentInput> agent_in(db::Conn& conn, const models::Call& call,
                                           const std::optional<models::AgentInput>& fallback);
// The agent a manual run would use, or why it cannot run (code invalid_input).
Result<models::AgentInput> manual_agent(db::Conn& conn, const models::Call& call,
                                        const std::vector<models::CallTurn>& turns);
// The after-call stage when set with a provider, else the agent's language model.
models::StageConfig stage_for(const models::AgentInput& agent);
// The text stored with a run skipped for no instruction.
std::string no_instructions();
// "- {server} · {tool} cu {args} → {reușit|rezultat necunoscut}: {result}" (Romanian, for the model).
std::string effect_line(const AfterCallStep& step);

class Worker : public std::enable_shared_from_this<Worker> {
public:
    static std::shared_ptr<Worker> create(db::DbPtr db, boost::asio::any_io_executor ex, std::shared_ptr<Host> host,
                                          std::shared_ptr<ToolServers> tools, WorkerOptions options = {});

    // The end of a call: stores run 1 (skipped or pending) once; never fails.
    void on_call_finished(const models::Call& call, const models::AgentInput& agent, std::uint32_t caller_turns);
    // Start-up repair, then a wake-up; never fails (a refused repair is made by a later pass).
    void on_startup();
    // Starts the worker when needed and wakes it.
    void kick();
    // A manual run of the call: "invalid_input" when it cannot run, "conflict" when one is
    // pending or running.
    Result<void> rerun(std::string_view call_id);
    // "after_call:progress" for the run; never fails.
    void progress(std::string_view call_id, std::uint32_t run);

    // One call's pending run to its end (the worker's task body); never fails.
    boost::asio::awaitable<void> process_pending(std::string call_id);
    // The offer, then the rounds under the run's deadline: the final answer or what ended the run.
    boost::asio::awaitable<Result<i18n::Phrase>> execute(const models::AgentInput& agent,
                                                        const models::StageConfig& stage,
                                                        const context::CallFacts& facts, Recorder& recorder,
                                                        std::vector<std::string> previous, Usage& usage);

    // The editor's tool check of a configuration; stores nothing.
    boost::asio::awaitable<AfterCallCheck> check(const models::AgentInput& agent);
    // The editor's dry run of a draft on a stored call; stores and emits nothing.
    boost::asio::awaitable<Result<AfterCallRunDetail>> probe(AfterCallProbeRequest request);

    const WorkerOptions& options() const { return options_; }

private:
    Worker(db::DbPtr db, boost::asio::any_io_executor ex, std::shared_ptr<Host> host,
           std::shared_ptr<ToolServers> tools, WorkerOptions options);

    // `self` keeps the worker alive from the spawn on (the frame starts later, on the runtime).
    static boost::asio::awaitable<void> loop(std::shared_ptr<Worker> self);
    void spawn_ready();
    // A pending run of the call could not be read: when to try again, or mark it failed.
    void read_failed(const std::string& call_id, const AppError& error);
    // The earliest time a run waiting to be read again is due; none without one.
    std::optional<std::chrono::steady_clock::time_point> next_retry();
    // The runs still waiting have moved up in the queue: their history items are announced again.
    void queue_moved();
    void wake();
    void finished(const std::string& call_id);
    // The start-up repair, made once: true once it is made (now or by an earlier call). Called by
    // `on_startup`, then by the loop's passes until it is made.
    bool repaired();
    void notices(const std::string& call_id, std::uint32_t run);
    RecorderParts recorder_parts(const std::string& call_id, std::uint32_t run, bool dry, bool recording);

    const db::DbPtr db_;
    const boost::asio::any_io_executor ex_;
    const std::shared_ptr<Host> host_;
    const std::shared_ptr<ToolServers> tools_;
    const WorkerOptions options_;
    std::mutex mu_;
    runtime::detail::Notifier* notifier_ = nullptr;  // GUARDED_BY(mu_); the loop's, while it runs
    bool started_ = false;                           // GUARDED_BY(mu_)
    bool woken_ = false;                             // GUARDED_BY(mu_)
    std::set<std::string> running_;                  // GUARDED_BY(mu_): calls whose run executes now
    struct Retry {
        std::uint32_t failures = 0;
        std::chrono::steady_clock::time_point not_before;
    };
    std::map<std::string, Retry> retry_;             // GUARDED_BY(mu_): calls whose run could not be read
    // The start-up repair is made; until it is, no run is claimed. Tried by `on_startup` and by the
    // loop (which a command may start before it), one at a time: a second repair after the first
    // would take the runs claimed since for ones a stop cut short. The lock is held across the
    // repair's database work (and taken under no other).
    std::mutex repair_mu_;
    std::atomic<bool> repaired_{false};  // written under repair_mu_
    bool repair_told_ = false;           // GUARDED_BY(repair_mu_): its first refusal was logged
};

}  // namespace vortell::after_call
