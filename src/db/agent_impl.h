// Private to the agent store (db/agent*.cpp and their tests): the row mapper, the pieces of the
// `advanced` and `languages` columns, and the checks of older schemas.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/agents.h"
#include "db/sqlite.h"
#include "models/agent.h"

namespace vortell::db::agents {

// The row mapper: the twenty columns of the agent column list, then `languages` (or '[]').
Result<models::Agent> from_row(const Row& row);
// Fills `knowledge_access` and `knowledge_doc_ids` (the documents the rules allow).
Result<void> with_knowledge(Conn& conn, std::vector<models::Agent>& agents);

Result<std::string> advanced_json(const models::AgentInput& input);
models::StageFallbacks fallbacks_of(std::string_view advanced_text);
models::AfterCall after_call_of(std::string_view advanced_text);

Result<bool> legacy_schema(Conn& conn);
Result<std::pair<bool, std::string>> legacy_ids(Conn& conn, const models::AgentInput& input);
Result<bool> has_languages(Conn& conn);
Result<void> save_languages(Conn& conn, std::string_view id, const models::AgentInput& input);

}  // namespace vortell::db::agents
