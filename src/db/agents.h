// The agent store: voice agents in the `agents` table, with their language profiles (column
// `languages`) and their knowledge-access rules (table `knowledge_access`).
//
// Every function that takes a connection runs inside the caller's `Db::with` or `Db::tx`; none
// takes the lock, opens a transaction or emits an event. Insert and update are several
// statements: a caller that needs all or nothing runs them inside `Db::tx`.
//
// The store also reads and writes files at older schema versions: without the `languages`
// column agents have no profiles; without the `knowledge_access` table the `knowledge_doc_ids`
// column is the agent's document list.
//
// The row mapper and the other pieces the store's files share are in agent_impl.h (private).
//
// Row layout of the `advanced` column: one JSON object holding the `AgentAdvanced` fields plus
// "after_call" (`AfterCall`) and "fallbacks" (`StageFallbacks`), keys in ascending order.
//
// Every value of a row reads as far as it can (db/cells.h): a damaged one is logged once and
// read as absent, so one damaged agent never hides the others and can still be deleted. A stage
// that does not read is one to choose again; a status, as paused; privacy rules, as rules that
// keep nothing personal and delete nothing (no recording, no stored turns, data kept forever)
// until the owner sets them again.
//
// Checks before every write (callers run `normalize` first; these hold whatever they pass):
// - the webhooks' `auth_header_ref` is absent or names this agent's own account
//   "agent:{id}:webhook_auth", never another vault account;
// - an address that will carry a secret (webhooks with an auth header, an HTTP tool with a secret
//   header) is https, or http to a loopback host.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "db/text_bounds.h"
#include "models/agent.h"

namespace vortell::db::agents {

Result<models::Agent> get(Conn& conn, std::string_view id);
// Oldest first.
Result<std::vector<models::Agent>> list(Conn& conn);
Result<models::Agent> insert(Conn& conn, std::string_view id, const models::AgentInput& input);
Result<models::Agent> update(Conn& conn, std::string_view id, const models::AgentInput& input);
Result<models::Agent> set_status(Conn& conn, std::string_view id, bool paused);
// Writes only the webhooks' `auth_header_ref` (and the update time), so an edit of other fields
// that lands meanwhile is not overwritten. The reference passes the write-time checks.
Result<models::Agent> set_webhook_ref(Conn& conn, std::string_view id, std::optional<std::string> ref);
// Unassigns the agent's numbers, then deletes it (its rules go with it, its calls stay).
Result<void> delete_agent(Conn& conn, std::string_view id);

// Agents per provider id: stages and language profiles count, once per agent and provider;
// fallbacks and the after-call model do not.
Result<std::map<std::string, std::uint32_t>> provider_usage(Conn& conn);

// ---- normalisation and names (agent_normalize.cpp) ----------------------------------------------

// The one check and clean-up of a definition before it is stored or used for a test call.
// Refusals are invalid_input with a message in the current UI language. A name that shows
// nothing once trimmed (letters::invisible: empty, or zero-width characters alone) is refused as
// missing.
Result<models::AgentInput> normalize(models::AgentInput input);
// The longest agent name, in letters as a person sees them (core/letters.h), trimmed; and at most
// `text_bounds::kAgentNameScalars` characters in all.
inline constexpr std::size_t kMaxNameChars = text_bounds::kAgentNameChars;
// The name limit alone, for whatever prepares a name before the definition is saved: nothing when
// the trimmed name keeps its bound (`text_bounds::name_within`), else the refusal `normalize` gives,
// which names the bound passed and the name's count as the name's field does: 80 and its letters
// when it has more, else 640 and its characters.
Result<void> check_name_length(std::string_view name);
// "{} (copy)", then "{} (copy 2)", ... in the UI language: the first name no agent has. A source
// name too long for its suffix is shortened so the copy's name stays within the limit.
Result<std::string> copy_name(Conn& conn, std::string_view name);
// The wanted name, or "{} 2", "{} 3", ...: the first name no agent has (templates).
Result<std::string> template_name(Conn& conn, std::string_view wanted);
// 1 to 64 bytes of a-z, 0-9 and "_", not starting with a digit.
bool is_valid_tool_name(std::string_view name);
// The five names of the engine's own tools.
bool is_builtin_tool_name(std::string_view name);

// The vault account of an agent's webhook authentication header.
std::string webhook_auth_account(std::string_view agent_id);
// The write-time checks listed at the top (code invalid_input).
Result<void> check_secrets(std::string_view id, const models::AgentInput& input);
// Whether an http(s) address may carry a secret: https, or http to localhost, 127.0.0.0/8 or ::1.
bool secret_safe_url(std::string_view url);

}  // namespace vortell::db::agents
