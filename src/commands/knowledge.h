// The knowledge base inside the application: its service (made while the commands are
// registered, kept in `AppState::knowledge`), its 24 commands, its seams in the call engine
// (the agent's preparation at call start and the document search) and its start-up task.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.h"
#include "app/state.h"
#include "engine/common/hooks.h"
#include "knowledge/service.h"

namespace vortell::commands {

// "agent_set_knowledge", "doc_add_files", "doc_add_url", "doc_content", "doc_convert",
// "doc_create", "doc_list", "doc_reindex", "doc_save", "doc_version_content",
// "doc_version_restore", "doc_versions", "folder_create", "folder_reorder", "knowledge_find",
// "knowledge_move", "knowledge_search", "knowledge_stats", "knowledge_trash", "knowledge_tree",
// "knowledge_update", "trash_list", "trash_purge", "trash_restore". Also makes the service and
// has the engine's context, once it is built, prepare each call's agent with its documents.
Result<void> register_knowledge(app::Dispatcher& d);

// The knowledge task of start-up: the document search handed to the engine (calls started from
// then on offer it to agents with documents), the expired trash purged, then the consistency
// check (what an interrupted run or a change of model left to index is queued); on a data disk
// that reads full, those two once it has room again.
boost::asio::awaitable<void> knowledge_startup(app::AppState& state);

// The engine's document search over the service. The engine passes the call's document ids; an
// empty list finds nothing.
std::shared_ptr<engine::KnowledgeSearch> engine_search(std::shared_ptr<knowledge::KnowledgeService> service);

}  // namespace vortell::commands
