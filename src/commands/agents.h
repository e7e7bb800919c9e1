// The agent commands: list, read, prepare, create, edit, pause and delete; templates and
// duplication; the webhook authentication header; the language checks of the editor.
//
// Secrets of an agent (secret HTTP-tool headers, the webhook authentication header) live only in
// the vault; the stored agent holds their masked form or the account name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/state.h"
#include "db/templates.h"
#include "models/agent.h"
#include "models/call_measurements.h"

namespace vortell::commands::agents {

// Whether a header value is a masked form sent back (at least 12 bytes, the first 12 the four
// bullets) rather than a new secret.
bool is_mask(std::string_view value);

// Keeps secret tool-header values in the vault and leaves their masked form in `input`; removes
// the accounts of headers, tools or values that went away. Each account it writes is appended
// to `written` (when given) so a caller can undo a creation that fails later.
Result<void> persist_tool_secrets(app::AppState& state, std::string_view agent_id,
                                  const std::vector<models::ToolDef>& previous, models::AgentInput& input,
                                  std::vector<std::string>* written = nullptr);

// The one road by which a new definition becomes a stored agent. A failure after secrets were
// written removes them again.
Result<models::Agent> create_with(app::AppState& state, models::AgentInput input);

// What every new agent starts from: the agent language of the stored UI language and the default
// stages for that language.
struct NewAgentBasis {
    models::AgentLanguage language = models::AgentLanguage::ro_ro;
    db::templates::Stages stages;
};
boost::asio::awaitable<Result<NewAgentBasis>> new_agent_basis(app::AppState& state);

// The default stages of a new agent (the provider registry's choice when it is installed, else
// the unconfigured stages).
boost::asio::awaitable<models::EngineSnapshot> new_agent_stages(app::AppState& state, models::AgentLanguage language);

Result<models::Agent> update(app::AppState& state, std::string_view id, models::AgentInput input);
Result<void> remove(app::AppState& state, std::string_view id);
Result<models::Agent> duplicate(app::AppState& state, std::string_view id);

Result<std::optional<std::string>> webhook_auth_get(app::AppState& state, std::string_view agent_id);
Result<std::string> webhook_auth_set(app::AppState& state, std::string_view agent_id, std::string_view value);
Result<void> webhook_auth_delete(app::AppState& state, std::string_view agent_id);

// The agent language of a UI language (ro -> ro-RO, ...).
models::AgentLanguage agent_language_of(models::UiLanguage ui);

// "New agent" in the UI language.
std::string new_agent_name();
// The answer of the language checks while the languages module is not installed.
AppError languages_missing();

}  // namespace vortell::commands::agents
