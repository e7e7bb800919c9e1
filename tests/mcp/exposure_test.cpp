// The tools an agent's servers add to a tool set: which entries count, which list is used, the
// names, descriptions and schemas offered, and the warnings for what is left out.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "mcp/exposure.h"
#include "mcp/naming.h"
#include "mcp_support.h"

namespace vortell::mcp {
namespace {

// Two stored servers, one enabled with a stored tool list and one switched off, are set up anew
// for each test. The tests fill `offer` and read the outcome from `specs` and `refs`, which start
// out empty.
class Exposure : public test::StoreFixture {
protected:
    Exposure() {
        McpServerConfig files;
        files.name = "Fișiere";
        files.url = "https://files.example.com/mcp";
        files.timeout_ms = 5000;
        files_id = MCP_OK(store::insert(*db, "s-files", files)).id;
        MCP_OK(store::set_tools(*db, files_id, stored_tools()));
        McpServerConfig off = files;
        off.name = "Oprit";
        off.enabled = false;
        off_id = MCP_OK(store::insert(*db, "s-off", off)).id;
        // The disabled server gets a live list holding the very tool its entry allows, so when
        // nothing of it is offered, the reason is that it is off and not that it has no tools.
        manager->keep_tools(off_id, {test::tool("oprit", "read")});
    }

    static std::vector<McpToolInfo> stored_tools() {
        // Two parts of this schema must not reach the offer: the property's "title", and "gone",
        // which is required but not among the properties.
        auto read = test::tool("fisiere", "read",
                               {{"type", "object"},
                                {"properties", {{"path", {{"type", "string"}, {"title", "Cale"}}}}},
                                {"required", {"path", "gone"}}});
        auto write = test::tool("fisiere", "write");
        auto broken = test::tool("fisiere", "broken");
        // A schema that does not parse does not cost the tool its place: it is still offered, with
        // an empty object schema.
        broken.schema_json = "{not json";
        return {read, write, broken};
    }

    static models::AgentMcpServer entry(std::string id, std::vector<std::string> allowed, bool enabled = true) {
        return {std::move(id), enabled, std::move(allowed), {}};
    }

    std::vector<providers::ToolSpec> specs;
    std::map<std::string, models::McpToolRef> refs;
    // Refers to the two containers above, so they have to be declared before it.
    ToolOffer offer{specs, refs};
    // Never run: a warm-up queued here stays queued.
    boost::asio::io_context io;
    // Takes its executor from `io`, which is declared first and therefore also outlives it.
    std::shared_ptr<McpManager> manager = McpManager::create(db, vault, ManagerOptions{io.get_executor(), nullptr, {}});
    std::string files_id;
    std::string off_id;
};

TEST_F(Exposure, WithoutALiveListTheStoredListIsOfferedAndTheServerWarmed) {
    // No live list was kept for this server, so both tools can only come from the stored one;
    // "broken" is in that list but not allowed here.
    extend_toolset_with(*manager, {entry(files_id, {"read", "write"})}, offer);
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(refs.size(), 2u);
}

TEST_F(Exposure, TheLiveListOffersTheAllowedToolsUnderTheirNames) {
    manager->keep_tools(files_id, stored_tools());
    // Takes the name that the server's "write" would get. It has no entry in `refs`, so the
    // collision is found through `specs` alone.
    specs.push_back({"fisiere__write", "an HTTP tool of the agent", json::Value::object()});
    test::LogCapture log;
    // Of the six entries only the second adds tools, "read" and "broken". Its "write" collides,
    // while "nope" and the repeated "read" pass without a word. The disabled server, the disabled
    // entry and the empty allowed list are silent too.
    extend_toolset_with(*manager,
                        {
                            entry("ghost", {"read"}),
                            entry(files_id, {"read", "write", "nope", "read", "broken"}),
                            entry(off_id, {"read"}),
                            entry(files_id, {"read"}, false),
                            entry(files_id, {}),
                            entry(files_id, {"read"}),
                        },
                        offer);

    ASSERT_EQ(specs.size(), 3u);
    EXPECT_EQ(specs[0].description, "an HTTP tool of the agent");  // the agent's own tool stays
    EXPECT_EQ(specs[1].name, "fisiere__read");
    EXPECT_EQ(specs[1].description,
              "Does read. [Instrument extern de pe serverul MCP „Fișiere”; descrierea e furnizată de server.]");
    EXPECT_EQ(specs[1].parameters,
              json::parse(R"({"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"})").value());
    EXPECT_EQ(specs[2].name, "fisiere__broken");
    EXPECT_EQ(specs[2].parameters, json::parse(R"({"properties":{},"required":[],"type":"object"})").value());
    EXPECT_EQ(refs.size(), 2u);
    // The ref keeps the server's name as configured and the tool's bare name, while the key uses
    // the plain-letter prefix; 5000 is the configured time limit.
    EXPECT_EQ(refs.at("fisiere__read"), (models::McpToolRef{files_id, "Fișiere", "read", 5000}));

    EXPECT_EQ(log.count("mcp: serverul ghost atașat agentului nu mai există"), 1u);
    EXPECT_EQ(log.count("mcp: instrumentul fisiere__write se ciocnește cu altul; omis"), 1u);
    // The same server named twice: its tools are offered once, the second entry's collide.
    EXPECT_EQ(log.count("mcp: instrumentul fisiere__read se ciocnește cu altul; omis"), 1u);
    EXPECT_EQ(log.count("Oprit"), 0u);
    // The three warnings above are the whole log, so no skipped entry or unknown tool name added
    // one.
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(Exposure, PushToolsAddsInTheListsOrderAndSaysWhat) {
    const auto row = MCP_OK(store::get(*db, files_id));
    EXPECT_TRUE(push_tools(row, row.tools, {}, offer).empty());
    EXPECT_TRUE(push_tools(row, {}, {"read"}, offer).empty());
    // Names match by exact case: "READ" does not select "read".
    EXPECT_TRUE(push_tools(row, row.tools, {"none", "READ"}, offer).empty());
    // The result follows the server's list, not the allowed one, and gives the names without their
    // prefix.
    EXPECT_EQ(push_tools(row, row.tools, {"write", "read"}, offer), (std::vector<std::string>{"read", "write"}));
    EXPECT_EQ(specs.size(), 2u);
    // An entry already in the table under a name is replaced.
    refs["fisiere__broken"] = models::McpToolRef{"old", "Old", "x", 1};
    // Only `refs` holds this name, not `specs`, so it does not count as a collision.
    EXPECT_EQ(push_tools(row, row.tools, {"broken"}, offer), (std::vector<std::string>{"broken"}));
    EXPECT_EQ(refs.at("fisiere__broken").server_id, files_id);
}

TEST_F(Exposure, ADatabaseErrorIsNotReportedAsADeletedServer) {
    // With a live list in place, an empty offer below comes from the failed read of the server and
    // not from a lack of tools.
    manager->keep_tools(files_id, stored_tools());
    // A configuration that does not read is a server that is off: nothing offered, nothing said gone.
    MCP_OK(db->with([](db::Conn& c) { return c.execute("UPDATE mcp_servers SET config = 'x'"); }));
    test::LogCapture log;
    extend_toolset_with(*manager, {entry(files_id, {"read"})}, offer);
    EXPECT_TRUE(specs.empty());
    EXPECT_EQ(log.count("nu mai există"), 0u);
    // The store cannot be read at all.
    MCP_OK(db->with([](db::Conn& c) { return c.exec("DROP TABLE mcp_servers"); }));
    extend_toolset_with(*manager, {entry(files_id, {"read"})}, offer);
    EXPECT_TRUE(specs.empty());
    EXPECT_EQ(log.count("nu mai există"), 0u);
    // The capture spans both calls, so a count of one shows that the unreadable configuration did
    // not log this line as well.
    EXPECT_EQ(log.count("mcp: serverul s-files atașat agentului nu poate fi citit: [db]"), 1u);
}

}  // namespace
}  // namespace vortell::mcp
