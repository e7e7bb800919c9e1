// Request bodies and conversation conversions of the chat clients.
#include <gtest/gtest.h>

#include "providers/anthropic.h"
#include "providers/gemini.h"
#include "providers/openai.h"
#include "providers/openai_responses.h"

namespace vortell::providers {
namespace {

// Checks how one provider-neutral LlmRequest becomes the JSON body of each chat API, and how two
// stream parsers end or fail, all without a network. The body tests fill a request, hand it to a
// builder and compare members, including members that must be absent. The parser tests push
// hand-written events in order into one parser object, which remembers that its stream has ended,
// so a new case takes a new parser. J turns literals into values, so spacing in the expected JSON
// does not matter.
json::Value J(const char* text) { return json::Value::parse(text); }

// Content defaults to empty, which gives a turn made of tool calls alone; the OpenAI body sends
// such content as null.
ChatMessage assistant_with_calls(std::vector<ToolCall> calls, std::string content = "") {
    ChatMessage m = ChatMessage::assistant(std::move(content));
    m.tool_calls = std::move(calls);
    return m;
}

TEST(OpenAiBodies, PerProviderMembers) {
    LlmRequest req;
    // The arguments are two blanks, which is not JSON, so the body must carry "{}" in their place.
    req.messages = {ChatMessage::user("x"), assistant_with_calls({{"c1", "end_call", "  "}})};
    req.max_tokens = 700;
    // 0.5f is exact in binary, so it still equals 0.5 once widened to double; 0.7f would not equal
    // 0.7.
    req.temperature = 0.5f;
    // The same 700 goes out as max_completion_tokens here and as max_tokens for local_openai,
    // which also keeps the temperature that groq's body drops.
    const auto groq = openai::chat_body("groq", "m", req);
    EXPECT_EQ(groq["max_completion_tokens"], 700);
    EXPECT_FALSE(groq.contains("temperature"));
    EXPECT_EQ(groq["messages"][1]["content"], nullptr);
    EXPECT_EQ(groq["messages"][1]["tool_calls"][0]["function"]["arguments"], "{}");
    const auto local = openai::chat_body("local_openai", "m", req);
    EXPECT_EQ(local["max_tokens"], 700);
    EXPECT_EQ(local["temperature"], 0.5);
    EXPECT_EQ(local["reasoning_effort"], "none");
    const auto deepseek = openai::chat_body("deepseek", "m", req);
    EXPECT_EQ(deepseek["thinking"], J(R"({"type":"disabled"})"));
}

TEST(OpenAiBodies, ForeignBlocksAreNotReplayed) {
    ChatMessage a = ChatMessage::assistant("Bună");
    // Blocks carry the name of the provider that produced them. Tagged deepseek, they must vanish
    // for groq and for the Responses input, while the text stays.
    a.blocks = ProviderBlocks{"deepseek", J(R"({"reasoning_content":"r"})")};
    EXPECT_FALSE(openai::to_openai_messages("groq", {a})[0].contains("reasoning_content"));
    auto [instr, items] = responses::to_input_for(responses::openai_flavor(), {a});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], J(R"({"type":"message","role":"assistant","content":"Bună"})"));
}

TEST(OpenAiModels, Filters) {
    EXPECT_TRUE(openai::is_chat_model("openai", "GPT-4o"));
    EXPECT_FALSE(openai::is_chat_model("openai", "gpt-4o-realtime-preview"));
    EXPECT_FALSE(openai::is_chat_model("openai", "ft:gpt-4o"));
    EXPECT_TRUE(openai::is_chat_model("groq", "llama-3.3-70b-versatile"));
    EXPECT_FALSE(openai::is_chat_model("groq", "whisper-large-v3"));
    EXPECT_FALSE(openai::usable_detected_model("Nomic-EMBED-text"));
    EXPECT_FALSE(openai::usable_detected_model("bge-RERANKER-v2-m3"));
    // Passes although the other bge name fails: the filter looks for the reranker word in any
    // case, not for the family.
    EXPECT_TRUE(openai::usable_detected_model("bge-m3"));
    // One letter becomes two, so capitalising cannot be done byte by byte or in place.
    EXPECT_EQ(openai::capitalize("ßa"), "SSa");
    EXPECT_EQ(openai::capitalize("marin"), "Marin");
    EXPECT_EQ(openai::capitalize(""), "");
}

TEST(ResponsesBodies, PlacementLimitsAndEffort) {
    LlmRequest req;
    req.messages = {ChatMessage::system(""), ChatMessage::user("u")};
    req.tools = {ToolSpec{"t", "d", J(R"({"type":"object"})")}};
    // Below the floor: 10 is raised to 16 in the top-level body, while the chatgpt flavor leaves
    // the limit out.
    req.max_tokens = 10;
    const auto top = responses::body_for(responses::openai_flavor(), "gpt-4.1", req, std::nullopt, responses::ToolsPlacement::top);
    EXPECT_EQ(top["max_output_tokens"], 16);
    EXPECT_FALSE(top.contains("instructions"));
    EXPECT_FALSE(top.contains("reasoning"));
    EXPECT_EQ(top["tools"].size(), 1u);
    // Same request, other placement: the tools member disappears and the tools travel as the first
    // input item, with tool_choice still set.
    const auto input = responses::body_for(responses::chatgpt_flavor(), "m", req, "low", responses::ToolsPlacement::input);
    EXPECT_FALSE(input.contains("tools"));
    EXPECT_FALSE(input.contains("max_output_tokens"));
    EXPECT_EQ(input["tool_choice"], "auto");
    EXPECT_EQ(input["input"][0]["type"], "additional_tools");
    EXPECT_EQ(input["include"], J(R"(["reasoning.encrypted_content"])"));
    EXPECT_EQ(responses::reasoning_effort("gpt-5-mini"), "minimal");
    EXPECT_EQ(responses::reasoning_effort("GPT-6"), "low");
    // The longer name wins over the plain gpt-6 case just above, so the order in which names are
    // matched matters.
    EXPECT_EQ(responses::reasoning_effort("gpt-6-luna"), "none");
    EXPECT_EQ(responses::reasoning_effort("o4-mini"), "low");
    EXPECT_EQ(responses::reasoning_effort("gpt-4.1"), std::nullopt);
}

TEST(ResponsesParser, EventsAfterTheEndAndErrorMessages) {
    responses::ResponsesParser p(responses::openai_flavor());
    // The events have no SSE event name, so the parser has to take the kind from "type" inside the
    // data.
    auto ev = [](const char* data) { return sse::SseEvent{std::nullopt, data}; };
    auto done = p.on_event(ev(R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->back(), LlmDelta(delta::Done{std::nullopt, FinishReason::length}));
    // Text after the end is swallowed as an empty list, not an error, and finish() adds no second
    // Done.
    EXPECT_TRUE(p.on_event(ev(R"({"type":"response.output_text.delta","delta":"late"})"))->empty());
    EXPECT_TRUE(p.finish().empty());

    responses::ResponsesParser q(responses::openai_flavor());
    // The message is a number, so reading it as a string without a check would break; a prefixed
    // error must come out all the same.
    auto err = q.on_event(ev(R"({"type":"error","message":5,"error":{"message":"hidden"}})"));
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().message.starts_with("OpenAI: "));
    EXPECT_FALSE(q.on_event(ev("{not json")));
}

TEST(AnthropicBodies, TurnsEffortAndLimits) {
    LlmRequest req;
    req.model = "claude-sonnet-4-6";
    // Six messages become three turns: the two system texts are joined apart, an opening user turn
    // is put before the leading assistant turn, and the blank user text is dropped. The call's
    // "[1]" is an array, not an object, so its input becomes {}.
    req.messages = {ChatMessage::system("a"), ChatMessage::system("b"), assistant_with_calls({{"t1", "x", "[1]"}}, " "),
                    ChatMessage::tool_result("t1", "ok"), ChatMessage::user("  "), ChatMessage::user("next")};
    req.max_tokens = 700;
    auto b = anthropic::request_body(req);
    EXPECT_EQ(b["max_tokens"], 4096);
    EXPECT_EQ(b["system"], "a\n\nb");
    EXPECT_EQ(b["output_config"]["effort"], "low");
    ASSERT_EQ(b["messages"].size(), 3u);
    EXPECT_EQ(b["messages"][0], J(R"j({"role":"user","content":[{"type":"text","text":"(apelul a început)"}]})j"));
    EXPECT_EQ(b["messages"][1]["content"], J(R"([{"type":"tool_use","id":"t1","name":"x","input":{}}])"));
    EXPECT_EQ(b["messages"][2]["content"].size(), 2u);  // tool result and user text share one turn
    req.thorough = true;
    EXPECT_EQ(anthropic::request_body(req)["output_config"]["effort"], "medium");
    // This model gets no effort member at all, even with thorough still set.
    req.model = "claude-opus-4-5";
    EXPECT_FALSE(anthropic::request_body(req).contains("output_config"));
}

TEST(GeminiBodies, ThinkingLimitsSchemasAndPaths) {
    LlmRequest req;
    req.model = "models/gemini-3-pro";
    req.max_tokens = 500;
    EXPECT_EQ(gemini::request_body(req)["generationConfig"],
              J(R"({"maxOutputTokens":2048,"thinkingConfig":{"thinkingLevel":"LOW"}})"));
    req.thorough = true;
    // With no limit and thorough set, nothing is left to configure, so the whole generationConfig
    // member is omitted.
    req.max_tokens.reset();
    EXPECT_FALSE(gemini::request_body(req).contains("generationConfig"));
    EXPECT_EQ(gemini::model_path("models/gemini-3-pro"), "models/gemini-3-pro");
    EXPECT_EQ(gemini::model_path(" gemini-2.5-flash "), "models/gemini-2.5-flash");
    // Slashes, the question mark and the equals sign are escaped, so the name stays one path
    // segment and adds no query.
    EXPECT_EQ(gemini::model_path("x/../../v1/files?key=1"), "models/x%2F..%2F..%2Fv1%2Ffiles%3Fkey%3D1");
    EXPECT_FALSE(gemini::gemini_schema(J(R"({"type":"object","properties":{}})")));
    EXPECT_EQ(*gemini::gemini_schema(J(R"({"type":"object","properties":{"a":{}},"required":[]})")),
              J(R"({"type":"object","properties":{"a":{}}})"));
}

TEST(GeminiBodies, TurnsAndSignatures) {
    // The system text asks for English and the inserted opener is English; the Anthropic test's
    // "a" and "b" get the Romanian one.
    std::vector<ChatMessage> m = {ChatMessage::system("Speak in English.\n"),
                                  assistant_with_calls({{"a", "f", R"({"x":1})"}, {"b", "g", "{}"}}),
                                  ChatMessage::tool_result("a", "42"), ChatMessage::tool_result("b", R"({"ok":true})"),
                                  ChatMessage::user("next")};
    auto [contents, system] = gemini::to_gemini(m);
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[0]["parts"][0]["text"], "(the call has started)");
    EXPECT_EQ(contents[1]["parts"][0]["thoughtSignature"], "skip_thought_signature_validator");
    EXPECT_FALSE(contents[1]["parts"][1].contains("thoughtSignature"));
    EXPECT_EQ(contents[2]["parts"].size(), 3u);
    // A result that is not a JSON object is wrapped under "result"; an object passes unchanged.
    // The name "g" is found through call id "b".
    EXPECT_EQ(contents[2]["parts"][0]["functionResponse"]["response"], J(R"({"result":"42"})"));
    EXPECT_EQ(contents[2]["parts"][1]["functionResponse"]["response"], J(R"({"ok":true})"));
    EXPECT_EQ(contents[2]["parts"][1]["functionResponse"]["name"], "g");
}

TEST(GeminiParser, SafetyStopsAndBlockedPrompts) {
    gemini::GeminiParser p;
    // The chunk carries text too, but the SAFETY finish turns the whole event into an error.
    auto r = p.on_event({std::nullopt, R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"SAFETY"}]})"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("(SAFETY)"), std::string::npos);
    gemini::GeminiParser q;
    auto b = q.on_event({std::nullopt, R"({"promptFeedback":{"blockReason":"OTHER"}})"});
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().message.find("(OTHER)"), std::string::npos);
}

}  // namespace
}  // namespace vortell::providers
