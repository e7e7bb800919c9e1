/*
 * Inserts the agent id unchanged: "a1" gives "agent:a1:webhook_auth".
 */
#include "models/agent_webhooks.h"

namespace vortell::models {

std::string webhook_auth_account(std::string_view agent_id) {
    return fmt::format("agent:{}:webhook_auth", agent_id);
}

}  // namespace vortell::models
