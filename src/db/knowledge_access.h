// The agents' knowledge-access rules (table `knowledge_access`) and the snapshot of folders and
// documents that decides which documents an agent may use. The agent store reads and writes
// rules through these; the knowledge base uses the same decisions.
//
// Decisions: a document is usable when neither it nor a folder above it is in the trash or
// inactive; an agent may use it when the nearest node (the document, then its folders upward)
// that has a rule of the agent or the `all_agents` flag allows it (on one node the rule comes
// first). Walks stop after 65 folders.
#pragma once

#include <map>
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

class AccessTree {
public:
    static Result<AccessTree> load(Conn& conn);
    // The ids of the documents the rules allow and that are usable, ascending.
    std::vector<std::string> effective(const std::vector<models::KnowledgeRule>& rules) const;

private:
    struct Node {
        std::optional<std::string> parent;  // folder of a document, parent of a folder
        bool active = true;
        bool all_agents = false;
        bool trashed = false;
    };
    bool usable(const Node& doc) const;
    bool allowed(const std::string& doc_id, const Node& doc, const std::map<std::string, bool>& rules) const;
    std::map<std::string, Node> folders_;
    std::map<std::string, Node> documents_;
};

}  // namespace vortell::db::knowledge_access
