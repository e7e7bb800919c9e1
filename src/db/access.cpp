/*
 * Decides which knowledge documents an agent may use and saves the rules behind that decision.
 * Documents and folders are read once into a snapshot, and the decisions then work on memory
 * alone: `effective` turns the rule list into a map and keeps the documents that pass both upward
 * walks. The two walks share the folder map but read a parent id missing from it in opposite ways.
 */
#include "db/access.h"

#include <algorithm>

#include "core/util.h"
#include "db/agents.h"
#include "db/documents.h"

namespace vortell::db::knowledge {

RulesMap rules_map(const std::vector<models::KnowledgeRule>& list) {
    RulesMap map;
    for (const auto& r : list) map[r.node_id] = r.allow;
    return map;
}

void clean_rules(std::vector<models::KnowledgeRule>& list) {
    std::vector<models::KnowledgeRule> kept;
    for (auto& r : list) {
        if (util::trim(r.node_id).empty()) continue;
        const bool repeated =
            std::any_of(kept.begin(), kept.end(),
                        [&](const models::KnowledgeRule& k) { return k.node_id == r.node_id; });
        if (!repeated) kept.push_back(std::move(r));
    }
    list = std::move(kept);
}

Result<AccessTree> AccessTree::load(Conn& conn) {
    auto docs = VT_TRY(documents::list_all(conn));
    auto folders = folder_map(VT_TRY(list_all_folders(conn)));
    return AccessTree(std::move(docs), std::move(folders));
}

bool AccessTree::usable(const models::Document& doc) const {
    if (doc.deleted_at || !doc.active) return false;
    std::optional<std::string> cur = doc.folder_id;
    for (std::uint32_t steps = 0; cur && steps < WALK_LIMIT; ++steps) {
        auto it = folders_.find(*cur);
        // A folder id the snapshot does not hold ends the walk as if the top were reached, so the
        // document stays usable; `allowed` denies in the same case.
        if (it == folders_.end()) return true;
        if (it->second.deleted_at || !it->second.active) return false;
        cur = it->second.parent_id;
    }
    return true;
}

bool AccessTree::allowed(const models::Document& doc, const RulesMap& rules) const {
    // The document's own rule is final, even a deny on a document flagged for all agents.
    if (auto r = rules.find(doc.id); r != rules.end()) return r->second;
    if (doc.all_agents) return true;
    std::optional<std::string> cur = doc.folder_id;
    for (std::uint32_t steps = 0; cur && steps < WALK_LIMIT; ++steps) {
        auto it = folders_.find(*cur);
        if (it == folders_.end()) return false;
        // With a deny on the outer folder and an allow on the inner one, a document in the inner
        // folder is allowed.
        if (auto r = rules.find(*cur); r != rules.end()) return r->second;
        if (it->second.all_agents) return true;
        cur = it->second.parent_id;
    }
    return false;
}

std::vector<std::string> AccessTree::effective(
    const std::vector<models::KnowledgeRule>& list) const {
    const auto map = rules_map(list);
    std::vector<std::string> out;
    for (const auto& d : documents_) {
        if (usable(d) && allowed(d, map)) out.push_back(d.id);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string AccessTree::doc_path(const models::Document& doc) const {
    auto path = folder_path(folders_, doc.folder_id);
    if (path.empty()) return doc.name;
    return path + " / " + doc.name;
}

Result<models::Agent> agent_set_knowledge(Db& db, std::string_view agent_id,
                                          const std::vector<models::KnowledgeRule>& list) {
    return db.tx([&](Conn& c) -> Result<models::Agent> {
        // Read only for its failure: an error here ends the transaction before any rule is
        // touched.
        VT_TRY(agents::get(c, agent_id));
        VT_CHECK(set_rules(c, agent_id, list));
        if (VT_TRY(c.execute("UPDATE agents SET updated_at = ?2 WHERE id = ?1", agent_id,
                             util::now_ms())) == 0) {
            return fail(AppError::no_row());
        }
        return agents::get(c, agent_id);
    });
}

}  // namespace vortell::db::knowledge
