// The JSON forms of the tool-server records: what a reader fills in, what it refuses, and the
// exact text the writers produce.
#include <gtest/gtest.h>

#include "mcp/types.h"

namespace vortell::mcp {
namespace {

// Only `name` has to be present; each other field takes its default when its key is missing. An
// absent `cwd` stays an empty optional and is written as null, while absent strings and lists are
// written as "" and [].
TEST(ServerConfigJson, ANameAloneReadsWithEveryDefaultAndWritesAllTwelveKeys) {
    const auto c = json::from_text<McpServerConfig>(R"({"name":"Files"})");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->transport, McpTransport::http);
    EXPECT_EQ(c->auth, McpAuthKind::none);
    EXPECT_FALSE(c->cwd);
    EXPECT_EQ(c->timeout_ms, 8000u);
    EXPECT_TRUE(c->enabled);
    // The text is compared character by character, so the key order, the lack of spaces and the
    // writing of fields still at their defaults are all fixed here.
    EXPECT_EQ(json::to_text(*c),
              R"({"name":"Files","transport":"http","url":"","command":"","args":[],"cwd":null,"env":[],)"
              R"("auth":"none","bearer_token":"","headers":[],"timeout_ms":8000,"enabled":true})");
}

// A missing timeout reads as 8000, but a written 0 must come back as 0, so the reader has to tell
// an absent key from a zero value.
TEST(ServerConfigJson, ReadsWhatItWritesAndKeepsAPresentZeroTimeout) {
    McpServerConfig c;
    c.name = "Ștergere";
    c.transport = McpTransport::stdio;
    c.command = "npx";
    c.args = {"-y", "server"};
    // An empty string is a set `cwd`, not a missing one: written as null it would come back as an
    // empty optional and the comparison below would fail.
    c.cwd = "";
    // The third value is the `secret` flag; it differs between the two entries so that a flag lost
    // on the way shows up.
    c.env = {{"KEY", "••••abcd", true}, {"PLAIN", "v", false}};
    c.headers = {{"X-A", "1", false}};
    c.timeout_ms = 0;
    c.enabled = false;
    const auto back = json::from_text<McpServerConfig>(json::to_text(c));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
    EXPECT_EQ(back->cwd, std::optional<std::string>(""));
    // Order of the environment matters for equality.
    auto swapped = c;
    std::swap(swapped.env[0], swapped.env[1]);
    EXPECT_NE(swapped, c);
    // A server view sent back as a configuration reads as its configuration fields.
    const auto view = json::from_text<McpServerConfig>(R"({"id":"x","prefix":"p","name":"A","tools":[1],"cwd":null})");
    // Keys that are not configuration fields are skipped whatever they hold: `tools` has a bare
    // number in it and the read still succeeds.
    ASSERT_TRUE(view);
    EXPECT_EQ(view->name, "A");
}

// Messages are matched in full. A fraction is a wrong type, while a whole number outside the range
// is a wrong value: 4294967296 is one more than the largest u32. Null does not count as absent for
// `url` or `enabled`, and an error inside `env` names just the inner field.
TEST(ServerConfigJson, RefusesWithTheReadersMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({})", "missing field `name`"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {R"({"name":"a","transport":"HTTP"})", "unknown variant `HTTP`, expected one of `http`, `sse`, `stdio`"},
        {R"({"name":"a","url":null})", "invalid type: null, expected a string"},
        {R"({"name":"a","timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"name":"a","timeout_ms":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"name":"a","timeout_ms":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"name":"a","env":[{"name":"K"}]})", "missing field `value`"},
        {R"({"name":"a","enabled":null})", "invalid type: null, expected a boolean"},
        {R"("a")", "invalid type: string \"a\", expected struct McpServerConfig"},
    };
    for (const auto& c : cases) {
        const auto r = json::from_text<McpServerConfig>(c.text);
        // Stops at the first text that is accepted, because the next line reads an error that
        // exists only after a refusal.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
    // "oauth" is read here; the store refuses it.
    EXPECT_TRUE(json::from_text<McpServerConfig>(R"({"name":"a","auth":"oauth"})"));
    // `secret` may be left out of an entry and then reads as false, unlike `value`, whose absence
    // is refused in the table.
    EXPECT_EQ(json::from_text<McpServerConfig>(R"({"name":"a","env":[{"name":"K","value":"v"}]})")->env[0].secret, false);
}

// The unknown key `later` is skipped on reading and does not come back on writing, while the
// optional fields that were absent are written out as null.
TEST(ToolInfoJson, OptionalFieldsAreNullAndRequiredOnesRefuseTheWholeList) {
    const auto tools = json::from_text<std::vector<McpToolInfo>>(
        R"([{"name":"read","description":"","llm_name":"f__read","params":[],"schema_json":"{}","later":1}])");
    ASSERT_TRUE(tools) << tools.error().message;
    EXPECT_FALSE((*tools)[0].title);
    EXPECT_FALSE((*tools)[0].read_only);
    EXPECT_EQ(json::to_text((*tools)[0]),
              R"({"name":"read","title":null,"description":"","llm_name":"f__read","params":[],"schema_json":"{}",)"
              R"("read_only":null,"destructive":null,"idempotent":null,"open_world":null})");
    // The first text has no `params`, the second a null `description`. An empty list and an empty
    // string were accepted above, so only absence and null are refused.
    for (const char* bad : {R"([{"name":"a","description":"","llm_name":"x","schema_json":"{}"}])",
                            R"([{"name":"a","description":null,"llm_name":"x","params":[],"schema_json":"{}"}])"}) {
        EXPECT_FALSE(json::from_text<std::vector<McpToolInfo>>(bad)) << bad;
    }
}

TEST(StatusJson, WritesEveryKeyWithNullsForWhatIsAbsent) {
    // The empty braces give a default status, whose state is idle.
    McpStatusEvent idle{"s1", {}, 0};
    EXPECT_EQ(json::to_text(idle),
              R"({"server_id":"s1","status":{"state":"idle","error":null,"error_code":null,"protocol":null,)"
              R"("server_name":null,"transport_used":null,"since":null},"tools_count":0})");
    McpServerStatus failed;
    failed.state = McpConnState::error;
    // A verbatim phrase is written as its own text, a plain JSON string.
    failed.error = i18n::Phrase::verbatim("Nope.");
    failed.error_code = "network";
    failed.since = 5;
    EXPECT_EQ(json::to_text(failed),
              R"({"state":"error","error":"Nope.","error_code":"network","protocol":null,"server_name":null,)"
              R"("transport_used":null,"since":5})");
}

// The configuration has no key of its own in the view: its twelve fields stand beside `id` and
// `prefix`, which is why a view can be read back as a configuration.
TEST(ServerViewJson, PutsTheConfigurationInlineBetweenPrefixAndTools) {
    McpServer s;
    s.id = "s1";
    s.prefix = "files";
    s.config.name = "Files";
    s.config.transport = McpTransport::sse;
    s.used_by = {{"a1", "Ana", 2}};
    s.created_at = 1;
    s.updated_at = 2;
    EXPECT_EQ(json::to_text(s),
              R"({"id":"s1","prefix":"files","name":"Files","transport":"sse","url":"","command":"","args":[],)"
              R"("cwd":null,"env":[],"auth":"none","bearer_token":"","headers":[],"timeout_ms":8000,"enabled":true,)"
              R"("tools":[],"tools_at":null,"status":{"state":"idle","error":null,"error_code":null,"protocol":null,)"
              R"("server_name":null,"transport_used":null,"since":null},"used_by":[{"agent_id":"a1","agent_name":"Ana",)"
              R"("allowed":2}],"created_at":1,"updated_at":2})");
    // `ok` starts as false, so a result counts as a success only once it has been set.
    McpTestResult t;
    t.transport_used = McpTransport::http;
    t.elapsed_ms = 12;
    EXPECT_EQ(json::to_text(t),
              R"({"ok":false,"error":null,"error_code":null,"tools":[],"server_name":null,"protocol":null,)"
              R"("transport_used":"http","elapsed_ms":12})");
    // The display name is capitalised, unlike the `stdio` used in JSON.
    EXPECT_EQ(display_name(McpTransport::stdio), "Stdio");
}

}  // namespace
}  // namespace vortell::mcp
