// The tools an after-call run offers its model, and how their problems are worded.
//
// Before a run talks to the model, each tool server of the agent's after-call list is examined in
// list order (`offer`): its row read, its switches checked, its tool list brought up to date, and
// the tools the owner ticked added to the run's tool set. Each server gets a check with a state
// and, when something is wrong, a problem text that the owner reads (and that the run keeps as a
// warning). No error leaves `offer`: every failure becomes a check.
//
// The tool servers themselves are reached through `ToolServers`, a port the application fills
// with its tool-server manager (and tests with a fake), so this area neither connects to servers
// nor knows their transports.
//
// `blocked`: a run with at least one server configured whose tool set stayed empty does not call
// the model at all; an agent with no server configured is never blocked (its model gets no tools).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "after_call/check.h"
#include "core/error.h"
#include "core/json.h"
#include "models/agent_mcp_server.h"
#include "models/mcp_tool_ref.h"
#include "providers/types.h"

namespace vortell::after_call {

// What the model is offered: the specs in offer order and, per model-facing name, the tool
// behind it.
struct ToolSet {
    std::vector<providers::ToolSpec> specs;
    std::map<std::string, models::McpToolRef> refs;
};

struct Offer {
    ToolSet tools;
    std::vector<AfterCallServerCheck> checks;

    // The `problem` of every check that has one, in order.
    std::vector<i18n::Phrase> warnings() const;
    // None when the run may go on; else the text that ends it ("No tool available, so the model
    // wasn't called. {problems joined by one blank}").
    std::optional<i18n::Phrase> blocked() const;
};

// One tool server as the offer needs it.
struct ServerFacts {
    std::string name;
    bool enabled = true;  // switched on in the application's settings
};

// A tool call's answer. `for_model` is what the model reads: the result marked as external data
// ("[Rezultat de la serverul MCP „{name}”: ...]", in Romanian whatever the language, so the
// model's context reads the same in every version) or the failure text. `said` is the same answer
// with that framing in every UI language, as the run's journal keeps it; the server's own words
// are the same in both.
struct ToolAnswer {
    std::string for_model;
    i18n::Phrase said;
    bool ok = false;
};

// The port to the tool servers. Every method may be called from any runtime task.
class ToolServers {
public:
    virtual ~ToolServers() = default;
    // The stored server; an error when it is gone (code not_found) or cannot be read.
    virtual Result<ServerFacts> server(std::string_view id) = 0;
    // Connects when needed and loads its tool list again: the server-side tool names.
    virtual boost::asio::awaitable<Result<std::vector<std::string>>> refresh(std::string id) = 0;
    // Adds the server's tools whose server-side name is in `allowed` (a model-facing name already
    // taken is skipped); the server-side names added.
    virtual std::vector<std::string> push(std::string_view id, const std::vector<std::string>& allowed,
                                          ToolSet& set) = 0;
    // One tool call within the server's time budget.
    virtual boost::asio::awaitable<ToolAnswer> call(models::McpToolRef ref, json::Value arguments) = 0;
    // The secret values of the servers, hidden in whatever a run records.
    virtual std::vector<std::string> secret_values(const std::vector<std::string>& ids) = 0;
};

// Examines the servers in order; never fails.
boost::asio::awaitable<Offer> offer(ToolServers& servers, const std::vector<models::AgentMcpServer>& list);

// The problem text of a server that could not be connected.
i18n::Phrase connect_problem(std::string_view server_name, const AppError& error);
// The quoted name, and quoted names joined by ", ".
i18n::Phrase q(std::string_view name);
i18n::Phrase list(const std::vector<std::string>& names);
// The phrases joined by `between`, each written in the language of the whole.
i18n::Phrase joined(const std::vector<i18n::Phrase>& parts, std::string_view between);
// Whether an instruction reads as asking for a tool (action-word stems, "tool", "mcp").
bool wants_tools(std::string_view instruction);
// The ticked names the server does not list (byte equality), in ticked order.
std::vector<std::string> missing_tools(const std::vector<std::string>& ticked, const std::vector<std::string>& listed);

}  // namespace vortell::after_call
