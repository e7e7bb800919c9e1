// The rows of the agents' knowledge-access rules (table `knowledge_access`). The agent store
// reads and writes an agent's rules through these; the decisions over folders and documents are
// `knowledge::AccessTree` (db/access.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "models/agent_privacy.h"

namespace vortell::db::knowledge_access {

// The agent's rules, in ascending order of node id.
Result<std::vector<models::KnowledgeRule>> rules(Conn& conn, std::string_view agent_id);
// Replaces the agent's rules; repeated node ids (the first counts) and nodes that do not exist
// are skipped without an error.
Result<void> set_rules(Conn& conn, std::string_view agent_id, const std::vector<models::KnowledgeRule>& rules);

}  // namespace vortell::db::knowledge_access
