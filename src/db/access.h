// The agents' access to knowledge documents (`db::knowledge`): the rule rows are kept by
// db/knowledge_access.h (`rules`, `set_rules`, re-exported here); this file adds the full
// snapshot `AccessTree` with the per-document decisions and the path shown with a document,
// the clean-up of a rule list and the transaction of the command agent_set_knowledge.
//
// Decisions on one snapshot (every folder and document, trashed ones included):
// - usable: the document and every folder above it are live and active;
// - allowed: the nearest node, from the document upward, that has a rule of the agent or the
//   `all_agents` flag decides; on one node the rule comes before the flag; nothing on the way
//   up denies.
// Every upward walk stops after WALK_LIMIT folders (usable then reads true, allowed false), so a
// cycle in damaged data cannot hang a call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "db/knowledge_access.h"
#include "db/knowledge_tree.h"
#include "models/agent.h"
#include "models/document.h"

namespace vortell::db::knowledge {

using knowledge_access::rules;
using knowledge_access::set_rules;

inline constexpr std::uint32_t WALK_LIMIT = 65;

using RulesMap = std::map<std::string, bool, std::less<>>;
// Node id to allow; of repeated ids the later rule counts.
RulesMap rules_map(const std::vector<models::KnowledgeRule>& rules);

// Keeps, in order, the rules whose node id is not blank and did not occur on an earlier kept
// rule (compared as written).
void clean_rules(std::vector<models::KnowledgeRule>& rules);

class AccessTree {
  public:
    static Result<AccessTree> load(Conn& conn);
    // Builds a snapshot from records already read (tests, callers holding both lists).
    AccessTree(std::vector<models::Document> documents, FolderMap folders)
        : documents_(std::move(documents)), folders_(std::move(folders)) {}

    bool usable(const models::Document& doc) const;
    bool allowed(const models::Document& doc, const RulesMap& rules) const;
    // Ids of the documents both usable and allowed, ascending byte order.
    std::vector<std::string> effective(const std::vector<models::KnowledgeRule>& rules) const;
    // "Clients / Contracts / Price list"; the name alone at the top.
    std::string doc_path(const models::Document& doc) const;

    const std::vector<models::Document>& documents() const { return documents_; }
    const FolderMap& folders() const { return folders_; }

  private:
    std::vector<models::Document> documents_;
    FolderMap folders_;
};

// Replaces the agent's rules and stamps it, in one transaction; returns the agent read again.
Result<models::Agent> agent_set_knowledge(Db& db, std::string_view agent_id,
                                          const std::vector<models::KnowledgeRule>& rules);

}  // namespace vortell::db::knowledge
