#include "db/knowledge_access.h"

#include <algorithm>

namespace vortell::db::knowledge_access {
namespace {
constexpr int kMaxDepth = 65;
}

Result<std::vector<models::KnowledgeRule>> rules(Conn& conn, std::string_view agent_id) {
    return conn.query_all(
        "SELECT folder_id, doc_id, allow FROM knowledge_access WHERE agent_id = ?1 ORDER BY id",
        [](const Row& r) -> Result<models::KnowledgeRule> {
            models::KnowledgeRule rule;
            auto folder = VT_TRY(r.opt_text(0));
            if (folder) {
                rule.kind = models::KnowledgeNodeKind::folder;
                rule.node_id = *folder;
            } else {
                rule.kind = models::KnowledgeNodeKind::doc;
                rule.node_id = VT_TRY(r.opt_text(1)).value_or("");
            }
            rule.allow = VT_TRY(r.boolean(2));
            return rule;
        },
        agent_id);
}

Result<void> set_rules(Conn& conn, std::string_view agent_id, const std::vector<models::KnowledgeRule>& list) {
    VT_CHECK(conn.execute("DELETE FROM knowledge_access WHERE agent_id = ?1", agent_id));
    std::vector<std::string_view> seen;
    for (const auto& rule : list) {
        if (std::find(seen.begin(), seen.end(), rule.node_id) != seen.end()) continue;
        seen.push_back(rule.node_id);
        const bool folder = rule.kind == models::KnowledgeNodeKind::folder;
        const auto exists = VT_TRY(conn.query_i64(folder ? "SELECT count(*) FROM knowledge_folders WHERE id = ?1"
                                                         : "SELECT count(*) FROM documents WHERE id = ?1",
                                                  rule.node_id));
        if (exists == 0) continue;
        const std::string id = std::string(agent_id) + ":" + rule.node_id;
        std::optional<std::string> folder_id, doc_id;
        (folder ? folder_id : doc_id) = rule.node_id;
        VT_CHECK(conn.execute("INSERT INTO knowledge_access (id, agent_id, folder_id, doc_id, allow) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)",
                              id, agent_id, folder_id, doc_id, rule.allow));
    }
    return {};
}

Result<AccessTree> AccessTree::load(Conn& conn) {
    AccessTree t;
    auto read = [](const Row& r) -> Result<std::pair<std::string, Node>> {
        Node n;
        auto id = VT_TRY(r.text(0));
        n.parent = VT_TRY(r.opt_text(1));
        n.active = VT_TRY(r.boolean(2));
        n.all_agents = VT_TRY(r.boolean(3));
        n.trashed = !r.is_null(4);
        return std::make_pair(std::move(id), std::move(n));
    };
    for (auto& [id, n] : VT_TRY(conn.query_all(
             "SELECT id, parent_id, active, all_agents, deleted_at FROM knowledge_folders", read))) {
        t.folders_.emplace(std::move(id), std::move(n));
    }
    for (auto& [id, n] : VT_TRY(conn.query_all(
             "SELECT id, folder_id, active, all_agents, deleted_at FROM documents", read))) {
        t.documents_.emplace(std::move(id), std::move(n));
    }
    return t;
}

bool AccessTree::usable(const Node& doc) const {
    if (doc.trashed || !doc.active) return false;
    std::optional<std::string> next = doc.parent;
    for (int depth = 0; next && depth < kMaxDepth; ++depth) {
        auto it = folders_.find(*next);
        if (it == folders_.end()) return true;
        if (it->second.trashed || !it->second.active) return false;
        next = it->second.parent;
    }
    return true;
}

bool AccessTree::allowed(const std::string& doc_id, const Node& doc, const std::map<std::string, bool>& rules) const {
    if (auto r = rules.find(doc_id); r != rules.end()) return r->second;
    if (doc.all_agents) return true;
    std::optional<std::string> next = doc.parent;
    for (int depth = 0; next && depth < kMaxDepth; ++depth) {
        if (auto r = rules.find(*next); r != rules.end()) return r->second;
        auto it = folders_.find(*next);
        if (it == folders_.end()) return false;
        if (it->second.all_agents) return true;
        next = it->second.parent;
    }
    return false;
}

std::vector<std::string> AccessTree::effective(const std::vector<models::KnowledgeRule>& list) const {
    std::map<std::string, bool> map;
    for (const auto& r : list) map[r.node_id] = r.allow;  // the later rule of a node wins
    std::vector<std::string> out;
    for (const auto& [id, doc] : documents_) {
        if (usable(doc) && allowed(id, doc, map)) out.push_back(id);
    }
    return out;  // std::map iterates in ascending byte order
}

}  // namespace vortell::db::knowledge_access
