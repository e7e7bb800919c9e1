/*
 * Gives tests their starting data: a database opened in the fixture's own folder, agents stored
 * from a blank template, raw column values read back, and single tool records. The database calls
 * go through MCP_OK, so a failed insert or query is reported with its expression text and ends the
 * test.
 */
#include "mcp_support.h"

#include "db/agents.h"
#include "db/templates.h"
#include "mcp/log_impl.h"
#include "mcp/naming.h"

namespace vortell::mcp::test {

StoreFixture::StoreFixture() {
    auto opened = db::Db::open(dir.file("vortell.sqlite"));
    if (!opened) throw std::runtime_error(opened.error().message);
    db = *opened;
}

std::string StoreFixture::agent(const std::string& name, std::vector<models::AgentMcpServer> servers,
                                std::vector<models::AgentMcpServer> after_call) {
    // The id follows from the name: "reader" becomes "agent-reader".
    const std::string id = "agent-" + name;
    auto input = db::templates::blank_input(name);
    input.mcp_servers = std::move(servers);
    input.after_call.mcp_servers = std::move(after_call);
    MCP_OK(db->with([&](db::Conn& c) { return db::agents::insert(c, id, input); }));
    return id;
}

std::string StoreFixture::column(const std::string& id, const std::string& name) {
    return MCP_OK(db->with([&](db::Conn& c) {
        // SQL cannot bind a column name, so it is joined into the text; the id is bound as ?1.
        return c.query_one("SELECT " + name + " FROM mcp_servers WHERE id = ?1",
                           [](const db::Row& r) { return r.text(0); }, id);
    }));
}

McpToolInfo tool(const std::string& prefix, const std::string& name, json::Value input_schema) {
    json::Value entry = {{"name", name}, {"description", "Does " + name + "."}, {"inputSchema", std::move(input_schema)}};
    // Goes through the same list conversion as a real answer; at(0) throws if the entry was
    // dropped.
    return schema::tool_infos(prefix, json::Value::array({entry})).at(0);
}

}  // namespace vortell::mcp::test
