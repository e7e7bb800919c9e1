// The pure parts of an after-call run: the message given to the model, the reasoning shown, the
// transcript's cut and parts, the tool offer's checks and texts, and the recorder's masking.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "after_call/context.h"
#include "after_call/offer.h"
#include "after_call/recorder.h"
#include "after_call/runner.h"
#include "core/i18n.h"

namespace vortell::after_call {
namespace {

namespace asio = boost::asio;

// Tool turns need their `meta` filled in afterwards by the test.
models::CallTurn turn(models::TurnRole role, std::string text, std::int64_t at_ms) {
    models::CallTurn t;
    t.role = role;
    t.text = std::move(text);
    t.at_ms = at_ms;
    return t;
}

// Angle brackets in the call's words become ‹ and ›, so nothing said in a call can close a section
// such as </transcriere>. The real tags come from the message builder alone.
TEST(RunContext, TheMessageEscapesTheCallAndKeepsItsLayout) {
    context::CallFacts f;
    f.id = "c1";
    f.called = "+40311000000";
    f.duration_s = 62;
    f.verdict = "parțial";
    // 3,725,000 ms is 62 minutes and 5 seconds and prints as [62:05]: minutes run past 59 with no
    // hours field. The turn's own text is left out, because a tool line is built from `meta`.
    auto tool = turn(models::TurnRole::tool, "ignored", 3'725'000);
    tool.meta.tool_name = "programare";
    tool.meta.tool_args = R"({"zi":"<luni>"})";
    tool.meta.tool_ok = false;
    // The result is longer than the 1,200 characters a line keeps, so it ends in "…".
    tool.meta.tool_result = std::string(1500, 'r');
    // This turn leaves no line in the transcript: four turns go in and three lines come out.
    auto memory = turn(models::TurnRole::tool, "memorie", 0);
    memory.meta.tool_name = "memorie_apelant";
    // A time before the start of the call is shown as [00:00].
    auto agent = turn(models::TurnRole::agent, "Bună!", -5);
    agent.meta.interrupted = true;
    const auto lines = context::transcript_lines(
        {memory, agent, turn(models::TurnRole::caller, "I want <b>two</b>", 5000), tool});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[00:00] Agent (întrerupt de client): Bună!");
    EXPECT_EQ(lines[1], "[00:05] Client: I want ‹b›two‹/b›");
    EXPECT_EQ(lines[2], "[62:05] Instrument programare (eșuat) cu {\"zi\":\"‹luni›\"} → " + std::string(1200, 'r') + "…");

    // With no lines the transcript says so in words, and with no earlier calls the
    // <rulari_anterioare> section is left out entirely. The caller's number was never set, so it
    // reads as unknown.
    EXPECT_EQ(context::user_message(f, std::nullopt, {}, {}),
              "<date_apel>\nid: c1\nnumărul apelantului: necunoscut\nnumărul apelat: +40311000000\ndurata: 62 s\n"
              "verdictul apelului: parțial\n</date_apel>\n<transcriere>\n(fără replici)\n</transcriere>");
    // A summary stands before the lines under its own heading, and its angle brackets are replaced
    // too.
    EXPECT_EQ(context::user_message(f, std::string("a <x>"), {"[00:01] Client: da"}, {"- CRM · note cu {} → reușit: ok"}),
              "<date_apel>\nid: c1\nnumărul apelantului: necunoscut\nnumărul apelat: +40311000000\ndurata: 62 s\n"
              "verdictul apelului: parțial\n</date_apel>\n<transcriere>\n"
              "[Rezumatul primei părți a apelului, prea lungă pentru a fi inclusă întreagă]\na ‹x›\n"
              "[Continuarea, întreagă:]\n[00:01] Client: da\n</transcriere>\n<rulari_anterioare>\n"
              "Instrumente apelate deja pentru acest apel, la rulări anterioare:\n- CRM · note cu {} → reușit: ok\n"
              "</rulari_anterioare>");
}

TEST(RunContext, TheTranscriptIsCutAndSplitAtItsBounds) {
    // Exactly 60,000 counted characters stay whole; one more is condensed (a part per 20,000).
    std::vector<std::string> lines(3, std::string(19'999, 'a'));
    // A line counts one character more than its length, for the line break: 3 × (19,999 + 1) =
    // 60,000. The middle cut has a far higher bound, so it returns the lines unchanged.
    EXPECT_EQ(middle_cut(lines), lines);
    // With 20,000 counted characters per line, each line fills one part exactly.
    EXPECT_EQ(condense_parts(lines).size(), 3u);
    // One line longer than a part forms a part of its own.
    EXPECT_EQ(condense_parts({std::string(70'000, 'b')}).size(), 1u);
    // Above 600,000 the middle goes: 300,000 at each end at most, the marker between.
    std::vector<std::string> many(70, std::string(9'999, 'c'));
    const auto cut = middle_cut(many);
    // The 70 lines count 10,000 each, 700,000 in total. Thirty lines fill the 300,000 at each end,
    // the ten between them go, and the marker takes one place.
    ASSERT_EQ(cut.size(), 30u + 1u + 30u);
    EXPECT_TRUE(cut[30].starts_with("[… o parte din mijlocul apelului a fost omisă"));
}

// The function returns the readable text and a flag. The flag is set when the provider sent
// reasoning but none of it can be read, so a text and a set flag don't occur together in these
// cases.
TEST(RunContext, VisibleReasoning) {
    struct Case {
        const char* blocks;  // "" none
        std::optional<std::string> text;
        bool hidden;
    };
    // Text is trimmed, blank summary entries are dropped, and the remaining ones are joined with
    // an empty line. A redacted block beside a readable one doesn't set the flag; a signature or
    // an empty summary on its own does.
    const Case cases[] = {
        {"", std::nullopt, false},
        {R"({"reasoning_content":"  gândesc  "})", "gândesc", false},
        {R"([{"type":"redacted_thinking"}])", std::nullopt, true},
        {R"([{"type":"thinking","thinking":"A"},{"type":"redacted_thinking"}])", "A", false},
        {R"([{"type":"reasoning","summary":[{"text":"S1"},{"text":" "},{"text":"S2"}]}])", "S1\n\nS2", false},
        {R"([{"type":"reasoning","summary":[]}])", std::nullopt, true},
        {R"([{"thought":true,"text":"T"},{"thoughtSignature":"x"}])", "T", false},
        {R"([{"thoughtSignature":"x"}])", std::nullopt, true},
    };
    for (const auto& c : cases) {
        std::optional<json::Value> v;
        // The empty string stands for no reasoning at all and must not reach the parser, since it
        // isn't valid JSON.
        if (*c.blocks) v = json::Value::parse(c.blocks);
        const auto [text, hidden] = visible_reasoning(v);
        EXPECT_EQ(text, c.text) << c.blocks;
        EXPECT_EQ(hidden, c.hidden) << c.blocks;
    }
}

// Servers: "ok" lists a and b; "off" is switched off; "auth" refuses with 403; "empty" lists
// nothing; "other" lists a tool whose model-facing name "ok" already offers.
class Servers final : public ToolServers {
public:
    // Only "gone" is unknown. A known server's name equals its id, which is why the expected
    // problems quote the ids.
    Result<ServerFacts> server(std::string_view id) override {
        if (id == "gone") return fail(ErrorCode::not_found, "gone");
        return ServerFacts{std::string(id), id != "off"};
    }
    // The id is taken by value, so the coroutine owns its copy for as long as it runs.
    asio::awaitable<Result<std::vector<std::string>>> refresh(std::string id) override {
        if (id == "auth") co_return fail(ErrorCode::unauthorized, "HTTP 403");
        if (id == "down") co_return fail(ErrorCode::network, "refused");
        if (id == "empty") co_return std::vector<std::string>{};
        co_return std::vector<std::string>{"a", "b"};
    }
    // `set` is shared by the servers of one offer, so a name taken by an earlier server is refused
    // to a later one. The returned list holds just the names this server added.
    std::vector<std::string> push(std::string_view id, const std::vector<std::string>& allowed, ToolSet& set) override {
        std::vector<std::string> added;
        for (const auto& name : allowed) {
            if (name != "a" && name != "b") continue;
            if (set.refs.contains(name)) continue;  // the same model-facing name from another server
            // The spec and the reference go in together: the first describes the tool to the
            // model, the second leads from the model-facing name back to the server.
            set.specs.push_back({name, "", json::Value::object()});
            set.refs[name] = models::McpToolRef{std::string(id), std::string(id), name, 1000};
            added.push_back(name);
        }
        return added;
    }
    asio::awaitable<ToolAnswer> call(models::McpToolRef, json::Value) override { co_return ToolAnswer{"", {}, true}; }
    std::vector<std::string> secret_values(const std::vector<std::string>&) override { return {}; }
};

// The coroutine runs on this thread: `run` returns once the work is finished, so `get` doesn't
// wait. Calling `get` first would block forever, with nobody running the context. `servers` and
// `list` are used by reference and outlive the work.
Offer run_offer(const std::vector<models::AgentMcpServer>& list) {
    asio::io_context io;
    Servers servers;
    auto f = asio::co_spawn(io, offer(servers, list), asio::use_future);
    io.run();
    return f.get();
}

TEST(ToolOffer, EachServerGetsItsStateAndProblem) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    // Each entry gives the server id, whether the agent has it enabled, and the ticked tools.
    // "off" is switched off both in the app and for the agent, and the app's switch is the one
    // reported; "ok2" is off for the agent alone. "other" ticks a tool that "ok" has already
    // taken, so its place after "ok" matters.
    const auto o = run_offer({{"ok", true, {"a", "x"}, {}},
                              {"gone", true, {"a"}, {}},
                              {"off", false, {"a"}, {}},
                              {"ok2", false, {"a"}, {}},
                              {"ok3", true, {}, {}},
                              {"auth", true, {"a"}, {}},
                              {"down", true, {"a"}, {}},
                              {"empty", true, {"a"}, {}},
                              {"other", true, {"a"}, {}},
                              {"lost", true, {"y", "z"}, {}}});
    // A server that fails still gets its check, in the order of the list. The loop below pairs the
    // two lists by index.
    ASSERT_EQ(o.checks.size(), 10u);
    using S = AfterCallServerState;
    const std::pair<S, const char*> expected[] = {
        {S::partial, "The tool “x” no longer exists on the server “ok” (removed or renamed): select it again with “Tools”."},
        {S::missing, "An MCP server in the “after the call” list was deleted from the app: remove it from the list or add another one."},
        {S::disabled, "The MCP server “off” is off: turn it on in Settings → MCP servers (Status: On)."},
        {S::disabled, "The MCP server “ok2” is disabled for this agent."},
        {S::none_ticked, "No tool selected for “ok3”: choose them with “Tools” in the “After the call” tab."},
        {S::error, "The MCP server “auth” denied access (403): the token doesn't have the required permissions; check it in Settings → MCP servers."},
        {S::error, "The MCP server “down” didn't connect: refused"},
        {S::no_tools, "The tool “a” no longer exists on the server “empty” (removed or renamed): select it again with “Tools”."},
        {S::no_tools, "The tools selected on “other” couldn't be offered to the model (names conflict with another server)."},
        {S::no_tools, "The tools “y”, “z” no longer exist on the server “lost” (removed or renamed): select them again with “Tools”."},
    };
    for (std::size_t i = 0; i < o.checks.size(); ++i) {
        EXPECT_EQ(o.checks[i].state, expected[i].first) << i;
        // A check without a problem compares as empty text instead of failing on an empty
        // optional.
        EXPECT_EQ(o.checks[i].problem.value_or(i18n::Phrase()).str(), expected[i].second) << i;
    }
    EXPECT_EQ(o.checks[0].offered, std::vector<std::string>{"a"});
    // A deleted server has no name left to show, so its problem is worded without one.
    EXPECT_EQ(o.checks[1].server_name, "");
    EXPECT_FALSE(o.blocked());  // one tool is offered
}

TEST(ToolOffer, BlockedOnlyWhenServersAreConfiguredAndNoneOffers) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    // An agent with no servers configured may still run, just without tools.
    EXPECT_FALSE(run_offer({}).blocked());
    // The message opens with a general sentence and then gives each server's problem in list
    // order.
    const auto blocked = run_offer({{"down", true, {"a"}, {}}, {"off", true, {"a"}, {}}}).blocked();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->str(),
              "No tool available, so the model wasn't called. The MCP server “down” didn't connect: refused The MCP "
              "server “off” is off: turn it on in Settings → MCP servers (Status: On).");
    // A run keeps it to be read later in another language, quotation marks included.
    EXPECT_TRUE(blocked->in(i18n::UiLanguage::ro).starts_with("Niciun instrument disponibil, deci modelul nu a fost apelat. "
                                                              "Serverul MCP „down” nu s-a conectat: refused"))
        << blocked->in(i18n::UiLanguage::ro);
    // The error code is the same as for "auth" above; the 401 or 403 in the error's text decides
    // between the two messages.
    EXPECT_EQ(connect_problem("s", AppError::make(ErrorCode::unauthorized, "401")).str(),
              "The MCP server “s” rejected the authentication (401): check the token in Settings → MCP servers.");
    // For a missing key, the error's own text goes into the message.
    EXPECT_EQ(connect_problem("s", AppError::make(ErrorCode::missing_key, "no token")).str(),
              "MCP server “s”: no token (Settings → MCP servers)");
}

TEST(ToolOffer, WhetherAnInstructionWantsTools) {
    EXPECT_TRUE(wants_tools("Write it to the log"));
    // Case is ignored, also for letters with diacritics.
    EXPECT_TRUE(wants_tools("CREEAZĂ un tichet"));
    EXPECT_TRUE(wants_tools("see the catalog for prices"));  // plain substring: "log " matches
    EXPECT_TRUE(wants_tools("Șterge programarea"));
    EXPECT_FALSE(wants_tools("Rezumă pe scurt convorbirea."));
    // Tool names are compared exactly, so "Note" isn't found in a list that holds "note". The
    // wanted names come first, the listed ones second.
    EXPECT_EQ(missing_tools({"Note", "a"}, {"note", "a"}), std::vector<std::string>{"Note"});
}

TEST(Recorder, MasksSecretsAndRedactsArgumentsOnlyInTheJournal) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    Servers servers;
    models::AgentInput agent;
    agent.privacy.redact_sensitive = true;
    RecorderParts parts;
    parts.recording = false;
    // Replaces just the first address in the text it is given. Both addresses in the arguments
    // below come out hidden, which shows that each string value is masked separately.
    parts.redact = [](std::string_view t) {
        std::string s(t);
        if (auto at = s.find("ion@x.ro"); at != std::string::npos) s.replace(at, 8, "[hidden email]");
        return s;
    };
    Recorder r(std::move(parts), agent);
    // Values are masked at any depth shown here, while keys and numbers stay as they are: the
    // address used as a key is still readable. The keys come back sorted.
    EXPECT_EQ(r.mask_args(R"({"to":["ion@x.ro",{"mail":"ion@x.ro"}],"ion@x.ro":1,"n":5})"),
              R"({"ion@x.ro":1,"n":5,"to":["[hidden email]",{"mail":"[hidden email]"}]})");
    // Arguments that don't parse are masked as one plain text.
    EXPECT_EQ(r.mask_args("not json ion@x.ro"), "not json [hidden email]");
    EXPECT_EQ(r.keep(std::string(20'000, 'k'), kKeepChars),
              std::string(16'000, 'k') + "… (truncated: 20000 characters in total, 16000 kept)");
    // The empty secret is skipped; searched for literally, it would match at each position of the
    // text.
    EXPECT_EQ(scrub("a s3cr3t b s3cr3t", {"", "s3cr3t"}), "a [secret hidden] b [secret hidden]");
    // A round never started changes nothing.
    r.round_done(4, RoundLog{"x", std::nullopt, std::nullopt, std::nullopt, false});
    EXPECT_TRUE(r.rounds().empty());
    // A call can be refused outside a round. It is still noted as a step, with no round, even with
    // recording off.
    r.refused(std::nullopt, "t", "{}", i18n::Phrase::verbatim("why"));
    ASSERT_EQ(r.steps().size(), 1u);
    EXPECT_EQ(r.steps()[0].round, std::nullopt);
}

}  // namespace
}  // namespace vortell::after_call
