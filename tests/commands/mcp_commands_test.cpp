// Tool servers inside the application: a chat test through the commands, with a local model
// replayed by a fake server, sees the tools of the agent's server in the model's request once the
// manager holds the server's tool list, and the model's call of one reaches the tool-server path.
#include <chrono>
#include <thread>

#include "app/engine_host.h"
#include "commands/commands_support.h"
#include "commands/engine.h"
#include "mcp/manager.h"
#include "mcp/naming.h"
#include "mcp/store.h"
#include "providers/fake_server.h"

namespace vortell::commands::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

std::string mcp_sse_chunks(const std::vector<json::Value>& choices) {
    std::string out;
    for (const auto& c : choices) out += "data: " + json::Value{{"choices", {c}}}.dump() + "\n\n";
    return out + "data: [DONE]\n\n";
}

std::string mcp_sse_text(const std::string& text) {
    return mcp_sse_chunks({{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}},
                       {{"index", 0}, {"delta", json::Value::object()}, {"finish_reason", "stop"}}});
}

std::string mcp_sse_tool_call(const std::string& name, const std::string& arguments) {
    const json::Value call = {{"index", 0}, {"id", "call_1"}, {"type", "function"},
                              {"function", {{"name", name}, {"arguments", arguments}}}};
    return mcp_sse_chunks({{{"index", 0}, {"delta", {{"tool_calls", {call}}}}, {"finish_reason", nullptr}},
                       {{"index", 0}, {"delta", json::Value::object()}, {"finish_reason", "tool_calls"}}});
}

// The model's chat requests only: the local model is also asked for its model list.
std::vector<RecordedRequest> chat_requests(const FakeServer& model) {
    std::vector<RecordedRequest> out;
    for (auto& r : model.requests()) {
        if (r.method == "POST" && r.target.ends_with("/chat/completions")) out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> mcp_tool_names(const json::Value& body) {
    std::vector<std::string> out;
    for (const auto& t : body.value("tools", json::Value::array())) {
        out.push_back(t.value("function", json::Value::object()).value("name", ""));
    }
    return out;
}

class ToolServerCommands : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        app::make_engine(state_, *rt_, nullptr);
    }

    // A stored server "Fișiere" whose stored list has `read` and `write`.
    std::string files_server() {
        mcp::McpServerConfig c;
        c.name = "Fișiere";
        c.url = "https://files.example.com/mcp";
        auto row = mcp::store::insert(*state_->db, "s-files", c);
        EXPECT_TRUE(row) << row.error();
        const json::Value list = json::parse(R"([
            {"name":"read","description":"Reads a file.","inputSchema":{"type":"object",
             "properties":{"path":{"type":"string","title":"Cale"}},"required":["path"]}},
            {"name":"write","description":"Writes a file."}])").value();
        EXPECT_TRUE(mcp::store::set_tools(*state_->db, row->id, mcp::schema::tool_infos(row->prefix, list)));
        return row->id;
    }

    // An agent on the local model at `base` that may use `read` of the server, silently.
    std::string agent_with(const std::string& base, const std::string& server_id) {
        ok("settings_update", {{"patch", {{"local_llm_endpoint", base + "/v1"}}}});
        auto input = ok("agent_blank", {{"name", "Ana"}});
        input["llm"] = {{"kind", "local"}, {"provider", "local_openai"}, {"model", "mic"}};
        input["mcp_servers"] = {{{"server_id", server_id}, {"allowed_tools", {"read"}}, {"preamble", {{"mode", "silent"}}}}};
        return ok("agent_create", {{"input", input}})["id"].get<std::string>();
    }

    template <class F>
    bool eventually(F done) {
        for (int i = 0; i < 300; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }

    bool agent_said(const std::string& text) {
        for (const auto& t : sink_->named("call:turn")) {
            if (t.payload["turn"]["role"] == "agent" && t.payload["turn"]["text"] == text) return true;
        }
        return false;
    }
};

TEST_F(ToolServerCommands, WithoutALiveListTheAgentsServerAddsNoTools) {
    FakeServer model([](const RecordedRequest&) { return Reply::sse({mcp_sse_text("Bună!")}); });
    const std::string server = files_server();
    const auto started = ok("test_chat_start", {{"request", {{"agent_id", agent_with(model.base_url(), server)}}}});
    ok("test_chat_send", {{"session_id", started["session_id"]}, {"text", "Salut"}});
    // The opening's request offers no tools; the reply's offers the agent's own.
    const auto reply_request = [&] {
        for (const auto& request : chat_requests(model)) {
            if (!mcp_tool_names(json::parse(request.body).value()).empty()) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(reply_request));
    for (const auto& request : chat_requests(model)) {
        for (const auto& name : mcp_tool_names(json::parse(request.body).value())) {
            EXPECT_FALSE(name.starts_with("fisiere__")) << name;
        }
    }
    ok("test_stop", {{"session_id", started["session_id"]}});
}

TEST_F(ToolServerCommands, TheServersToolsReachTheModelAndItsCallTheToolServerPath) {
    FakeServer model([](const RecordedRequest& r) {
        if (r.method != "POST") return Reply::json(200, R"({"data":[]})");
        const auto body = json::parse(r.body).value();
        const auto messages = body.value("messages", json::Value::array());
        if (!messages.empty() && messages.back().value("role", "") == "tool") return Reply::sse({mcp_sse_text("Nu pot citi fișierul acum.")});
        const auto names = mcp_tool_names(body);
        if (std::find(names.begin(), names.end(), "fisiere__read") != names.end()) {
            return Reply::sse({mcp_sse_tool_call("fisiere__read", R"({"path":"/a.txt"})")});
        }
        return Reply::sse({mcp_sse_text("Altceva.")});
    });
    const std::string server = files_server();
    // The tool list a live connection gave the manager.
    state_->mcp->keep_tools(server, mcp::store::get(*state_->db, server).value().tools);
    const std::string agent_id = agent_with(model.base_url(), server);

    const auto started = ok("test_chat_start", {{"request", {{"agent_id", agent_id}}}});
    ok("test_chat_send", {{"session_id", started["session_id"]}, {"text", "Citește fișierul a.txt"}});
    ASSERT_TRUE(eventually([&] { return agent_said("Nu pot citi fișierul acum."); }));

    // The request of the reply to the caller (the opening's has no tools) offers the server's
    // tool; the next one carries its answer.
    const auto requests = chat_requests(model);
    std::size_t asked = 0;
    while (asked < requests.size() && mcp_tool_names(json::parse(requests[asked].body).value()).empty()) ++asked;
    ASSERT_LT(asked + 1, requests.size());
    const auto first = json::parse(requests[asked].body).value();
    const json::Value* offered = nullptr;
    const json::Value tools = first.value("tools", json::Value::array());
    for (const auto& t : tools) {
        const auto name = t.value("function", json::Value::object()).value("name", "");
        if (name == "fisiere__read") offered = &t;
        EXPECT_NE(name, "fisiere__write");  // not allowed for this agent
    }
    ASSERT_NE(offered, nullptr) << first.dump();
    const std::string description = (*offered)["function"]["description"];
    // The server's preamble (silent) is applied like any tool's, in the agent's language.
    EXPECT_EQ(description,
              "Reads a file. [Instrument extern de pe serverul MCP „Fișiere”; descrierea e furnizată de server.] "
              "Folosește-l fără să anunți nimic înainte.");
    EXPECT_EQ((*offered)["function"]["parameters"],
              json::parse(R"({"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"})").value());

    // The model's call went down the tool-server path; with no transports yet it answers so.
    const auto second = json::parse(requests[asked + 1].body).value();
    const auto& tool_message = second["messages"].back();
    EXPECT_EQ(tool_message["role"], "tool");
    const std::string answer = tool_message["content"];
    EXPECT_TRUE(answer == "Instrumentele externe nu sunt disponibile acum." ||
                answer == "External tools aren't available right now.")
        << answer;
    ok("test_stop", {{"session_id", started["session_id"]}});
}

}  // namespace
}  // namespace vortell::commands::test
