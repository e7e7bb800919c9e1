/*
 * Stores an agent's folder and document access rules, one row per rule, with the node's id in the
 * column of its kind and the other column NULL. Writing replaces the agent's whole set, and
 * reading uses whichever column is filled to recover the kind.
 */
#include "db/knowledge_access.h"

#include <algorithm>

namespace vortell::db::knowledge_access {
Result<std::vector<models::KnowledgeRule>> rules(Conn& conn, std::string_view agent_id) {
    // Row ids start with the agent's id, so rules written below come back sorted by node id, not
    // in the order given.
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
                // With both columns NULL the rule is still returned, as a document with an empty
                // id.
                rule.node_id = VT_TRY(r.opt_text(1)).value_or("");
            }
            rule.allow = VT_TRY(r.boolean(2));
            return rule;
        },
        agent_id);
}

Result<void> set_rules(Conn& conn, std::string_view agent_id, const std::vector<models::KnowledgeRule>& list) {
    // No transaction is opened here; delete and inserts are atomic only within the caller's.
    VT_CHECK(conn.execute("DELETE FROM knowledge_access WHERE agent_id = ?1", agent_id));
    std::vector<std::string_view> seen;
    for (const auto& rule : list) {
        // The first rule for a node wins, even when a later one differs in allow or kind; the row
        // id built below would otherwise repeat.
        if (std::find(seen.begin(), seen.end(), rule.node_id) != seen.end()) continue;
        seen.push_back(rule.node_id);
        const bool folder = rule.kind == models::KnowledgeNodeKind::folder;
        const auto exists = VT_TRY(conn.query_i64(folder ? "SELECT count(*) FROM knowledge_folders WHERE id = ?1"
                                                         : "SELECT count(*) FROM documents WHERE id = ?1",
                                                  rule.node_id));
        // A rule for a node that no longer exists is dropped silently, not reported as an error.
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

}  // namespace vortell::db::knowledge_access
