/*
 * Tests the database steps behind MCP servers: saving, listing, storing tool lists and deleting.
 * Agents refer to servers by id in two lists, one of their own and one under after_call, so a
 * delete has to change agents and the server row together. Views return rows along with a map from
 * server id to the agents that use it, and that map is built from the agents' lists, so it can
 * name a server without a row.
 */
#include "db/mcp_steps.h"

#include "knowledge_fixture.h"

namespace vortell::db {
namespace {

class McpSteps : public test::StoreTest {
  protected:
    // Takes the configured name, or "srv" without one, and adds 2, 3 and so on until the result
    // isn't among the used prefixes: a second "files" becomes "files2".
    mcp_steps::PrefixFn prefix = [](const json::Value& config, const std::vector<std::string>& used) {
        std::string base = config.value("name", std::string("srv"));
        std::string p = base;
        for (int i = 2; std::find(used.begin(), used.end(), p) != used.end(); ++i)
            p = base + std::to_string(i);
        return p;
    };
    json::Value config(const std::string& name) { return json::Value{{"name", name}}; }
    // Replaces both server lists of an agent. It starts from the stored input, so the other
    // settings survive the update. The two lists allow different tools, a and b against b and c,
    // so their overlap shows whether a tool is counted twice.
    void uses(const std::string& agent_id, std::vector<std::string> tools,
              std::vector<std::string> after_call) {
        auto input = VT_OK(w([&](Conn& c) { return agents::get(c, agent_id); })).input;
        input.mcp_servers.clear();
        for (auto& s : tools) input.mcp_servers.push_back({s, true, {"a", "b"}, {}});
        input.after_call.mcp_servers.clear();
        for (auto& s : after_call)
            input.after_call.mcp_servers.push_back({s, true, {"b", "c"}, {}});
        VT_OK(w([&](Conn& c) { return agents::update(c, agent_id, input); }));
    }
};

// The agent lists a server that has no row. The delete must fail and leave the agent's lists and
// its update time as they were.
TEST_F(McpSteps, DeleteRollsBackEveryAgentOnNotFound) {
    const auto a = agent("A");
    uses(a, {"ghost"}, {"ghost"});
    // A known time, so that any write to the agent during the failed delete would show.
    exec("UPDATE agents SET updated_at = 7");
    auto r = mcp_steps::delete_server(*db, "ghost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::not_found);
    EXPECT_EQ(r.error().message, "The MCP server doesn't exist.");
    const auto after = VT_OK(w([&](Conn& c) { return agents::get(c, a); }));
    EXPECT_EQ(after.updated_at, 7);
    EXPECT_EQ(after.input.mcp_servers.size(), 1u);
    EXPECT_EQ(after.input.after_call.mcp_servers.size(), 1u);
    // The use map still names a server some agent lists, with or without a row.
    const auto [rows, use] = VT_OK(mcp_steps::list_views(*db));
    EXPECT_TRUE(rows.empty());
    ASSERT_EQ(use.at("ghost").size(), 1u);
    EXPECT_EQ(use.at("ghost")[0].allowed, 3u);  // a, b, c counted once each
}

TEST_F(McpSteps, DeleteRemovesTheServerFromBothListsInAgentOrder) {
    const auto s = VT_OK(mcp_steps::save_new(*db, "s1", config("files"), prefix));
    const auto a = agent("A");
    const auto b = agent("B");
    const auto c = agent("C");
    // Agents made one right after the other may share a creation time; distinct ones make the
    // order of the returned ids certain.
    exec("UPDATE agents SET created_at = 1 WHERE id = '" + a + "'");
    exec("UPDATE agents SET created_at = 2 WHERE id = '" + b + "'");
    exec("UPDATE agents SET created_at = 3 WHERE id = '" + c + "'");
    uses(a, {"s1", "other"}, {});
    uses(b, {}, {"s1"});
    exec("UPDATE agents SET updated_at = 9 WHERE id = '" + c + "'");
    // Only changed agents are returned: A through its own list, B through the after-call list. C
    // uses no server, and its update time of 9 must remain.
    EXPECT_EQ(VT_OK(mcp_steps::delete_server(*db, s.id)), (std::vector<std::string>{a, b}));
    const auto ag = VT_OK(w([&](Conn& conn) { return agents::get(conn, a); }));
    ASSERT_EQ(ag.input.mcp_servers.size(), 1u);
    EXPECT_EQ(ag.input.mcp_servers[0].server_id, "other");
    EXPECT_TRUE(VT_OK(w([&](Conn& conn) {
                    return agents::get(conn, b);
                })).input.after_call.mcp_servers.empty());
    EXPECT_EQ(VT_OK(w([&](Conn& conn) { return agents::get(conn, c); })).updated_at, 9);
    EXPECT_EQ(n("SELECT count(*) FROM mcp_servers"), 0);
}

TEST_F(McpSteps, RowsSavesAndTools) {
    EXPECT_TRUE(VT_OK(mcp_steps::list_rows(*db)).empty());
    const auto first = VT_OK(mcp_steps::save_new(*db, "s1", config("files"), prefix));
    const auto second = VT_OK(mcp_steps::save_new(*db, "s2", config("files"), prefix));
    EXPECT_EQ(first.prefix, "files");
    EXPECT_EQ(second.prefix, "files2");
    EXPECT_EQ(first.tools, json::Value::array());
    EXPECT_FALSE(first.tools_at);

    // Sets both times back, so that the save can be seen to renew updated_at and keep created_at.
    exec("UPDATE mcp_servers SET updated_at = 1, created_at = 1 WHERE id = 's1'");
    const auto saved = VT_OK(mcp_steps::save_existing(*db, "s1", config("renamed")));
    // The prefix is chosen at the first save and stays when the name changes; save_existing isn't
    // even given the prefix function.
    EXPECT_EQ(saved.prefix, "files");
    EXPECT_EQ(saved.created_at, 1);
    EXPECT_GT(saved.updated_at, 1);
    EXPECT_EQ(mcp_steps::save_existing(*db, "nope", config("x")).error().code, ErrorCode::not_found);

    ASSERT_TRUE(mcp_steps::store_tools(*db, "s1", json::Value::array({json::Value{{"name", "read"}}})));
    // Storing tools for a server that is gone succeeds and does nothing, unlike save_existing and
    // view, which report not_found.
    ASSERT_TRUE(mcp_steps::store_tools(*db, "gone", json::Value::array()));
    const auto [row, use] = VT_OK(mcp_steps::view(*db, "s1"));
    EXPECT_EQ(row.tools.size(), 1u);
    EXPECT_TRUE(row.tools_at);
    // No agent lists s1, so the map has no key for it rather than an empty list.
    EXPECT_FALSE(use.contains("s1"));
    EXPECT_EQ(mcp_steps::view(*db, "nope").error().code, ErrorCode::not_found);

    // A tool list of the wrong kind reads as none; the other rows are untouched.
    exec("UPDATE mcp_servers SET tools = '{}' WHERE id = 's2'");
    const auto rows = VT_OK(mcp_steps::list_rows(*db));
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) EXPECT_EQ(r.tools.size(), r.id == "s1" ? 1u : 0u) << r.id;
}

}  // namespace
}  // namespace vortell::db
