/*
 * Turns a provider-neutral conversation into a Gemini request and Gemini's reply back into the
 * program's deltas. request_body assembles the JSON from to_gemini and to_gemini_tools, and
 * chat_stream posts it and hands the open response to a stream with its own GeminiParser. The
 * parser collects raw parts, the call count, usage and the finish reason across events; finish()
 * then emits the parts as one ProviderData block. When such a block returns in a later request's
 * history, to_gemini sends it back unchanged, so the shape written by finish() and the one read
 * there must stay the same.
 */
#include "providers/gemini.h"

#include <map>

#include <boost/asio/this_coro.hpp>

#include "core/i18n.h"
#include "providers/conversation.h"

namespace vortell::providers::gemini {

namespace asio = boost::asio;
using i18n::Text;

namespace {
// The {} takes the server's own error message, or the substitute from said_or_unknown when there
// is none. The other three texts take a finish or block reason code instead.
constexpr Text kStopped{"Gemini a întrerupt răspunsul: {}", "Gemini stopped the response: {}",
                        "Gemini ha interrotto la risposta: {}", "Gemini ha interrumpido la respuesta: {}"};
constexpr Text kTool{"Gemini nu a putut apela instrumentul ({}).", "Gemini couldn't call the tool ({}).",
                     "Gemini non è riuscito a chiamare lo strumento ({}).", "Gemini no ha podido llamar a la herramienta ({})."};
constexpr Text kSafety{"Gemini a oprit răspunsul din motive de siguranță ({}).",
                       "Gemini stopped the response for safety reasons ({}).",
                       "Gemini ha interrotto la risposta per motivi di sicurezza ({}).",
                       "Gemini ha detenido la respuesta por motivos de seguridad ({})."};
constexpr Text kBlocked{"Gemini a blocat cererea ({}).", "Gemini blocked the request ({}).",
                        "Gemini ha bloccato la richiesta ({}).", "Gemini ha bloqueado la solicitud ({})."};

// Removes the prefix as often as it occurs, 7 being the length of "models/": "models/gemini-3-pro"
// gives "gemini-3-pro". The result serves for name tests and displayed ids; addresses are built by
// model_path.
std::string strip_models_prefix(std::string_view m) {
    while (m.starts_with("models/")) m.remove_prefix(7);
    return std::string(m);
}
}  // namespace

// The prefix is taken off before encoding and put back after it, so "models/x" and " x " both end
// as "models/x" and the prefix is never doubled.
std::string model_path(std::string_view model_in) {
    std::string_view model = trim(model_in);
    if (model.size() >= 7 && model.starts_with("models/"))
        return "models/" + platform::http::percent_encode(model.substr(7));
    return "models/" + platform::http::percent_encode(model);
}

// Returns nullopt for a schema without properties, which makes to_gemini_tools declare the
// function with no "parameters" at all. Otherwise the schema goes through as it is, except that an
// empty "required" list is removed.
std::optional<json::Value> gemini_schema(const json::Value& schema) {
    const auto& props = member(schema, "properties");
    if (!props.is_object() || props.empty()) return std::nullopt;
    json::Value copy = schema;
    if (const auto& req = member(copy, "required"); req.is_array() && req.empty()) copy.erase("required");
    return copy;
}

// All functions go into one tool object with a single functionDeclarations array. With no tools
// the result is empty, and request_body then leaves "tools" out.
std::vector<json::Value> to_gemini_tools(const std::vector<ToolSpec>& tools) {
    if (tools.empty()) return {};
    json::Value decls = json::Value::array();
    for (const auto& t : tools) {
        json::Value d{{"name", t.name}, {"description", t.description}};
        if (auto s = gemini_schema(t.parameters)) d["parameters"] = std::move(*s);
        decls.push_back(std::move(d));
    }
    return {json::Value{{"functionDeclarations", std::move(decls)}}};
}

// Builds the turns in one pass over the messages. For example system, assistant "Hi", user "a",
// user "b" gives the system text as instruction and three turns: a user turn with the call-started
// note, a model turn "Hi", and one user turn with the parts "a" and "b".
std::pair<std::vector<json::Value>, std::optional<json::Value>> to_gemini(const std::vector<ChatMessage>& messages) {
    std::vector<std::pair<std::string, json::Value>> turns;
    std::vector<std::string> system;
    std::map<std::string, std::string> names;
    // Keeps the roles alternating: parts for the same role as the last turn are added to that
    // turn. Empty parts create no turn, so a blank assistant message lets the user messages on
    // either side of it merge.
    auto push = [&](const char* role, json::Value parts) {
        if (parts.empty()) return;
        if (!turns.empty() && turns.back().first == role) {
            for (auto& p : parts) turns.back().second.push_back(std::move(p));
        } else {
            turns.emplace_back(role, std::move(parts));
        }
    };
    for (const auto& m : messages) {
        switch (m.role) {
            // System messages are collected from any position in the conversation and never become
            // turns.
            case ChatRole::system: system.push_back(m.content); break;
            case ChatRole::user:
                if (!is_blank(m.content)) push("user", json::Value::array({{{"text", m.content}}}));
                break;
            case ChatRole::assistant: {
                // Must run before the replay branch below leaves the case: a functionResponse
                // needs the function's name, while a tool message carries only the call id.
                for (const auto& c : m.tool_calls) names[c.id] = c.name;
                // A reply that came from Gemini is replayed part by part, with its thought
                // signatures and call ids. Content and tool_calls are skipped here, since the same
                // text and calls are already in those parts.
                if (m.blocks && m.blocks->provider == "gemini" && m.blocks->data.is_array()) {
                    push("model", m.blocks->data);
                    break;
                }
                json::Value parts = json::Value::array();
                if (!is_blank(m.content)) parts.push_back({{"text", m.content}});
                bool first = true;
                for (const auto& c : m.tool_calls) {
                    json::Value part{{"functionCall", {{"name", c.name}, {"args", arguments_object(c.arguments)}, {"id", c.id}}}};
                    // Parts rebuilt from plain fields have no signature of their own, so the first
                    // functionCall of the message carries this fixed value, which Gemini accepts
                    // in place of one. Later calls in the same message go without.
                    if (first) part["thoughtSignature"] = "skip_thought_signature_validator";
                    first = false;
                    parts.push_back(std::move(part));
                }
                push("model", std::move(parts));
                break;
            }
            case ChatRole::tool: {
                const std::string call_id = m.tool_call_id.value_or("");
                auto it = names.find(call_id);
                auto parsed = json::parse_or_discarded(m.content);
                // Gemini wants an object as response. A tool result {"ok":true} is passed as
                // parsed; the text 12 parses as a number, not an object, and becomes
                // {"result":"12"}.
                json::Value response = !parsed.is_discarded() && parsed.is_object() ? parsed : json::Value{{"result", m.content}};
                // Tool results go under the "user" role, so the results of several calls made
                // together merge into one turn.
                push("user", json::Value::array({{{"functionResponse",
                                                   {{"name", it == names.end() ? std::string() : it->second},
                                                    {"response", std::move(response)},
                                                    {"id", call_id}}}}}));
                break;
            }
        }
    }
    // The conversation must open with a user turn. When the assistant spoke first, as in a call it
    // greets, a note is put in front.
    if (!turns.empty() && turns.front().first != "user")
        turns.insert(turns.begin(), {"user", json::Value::array({{{"text", call_started_note(messages)}}})});
    std::optional<json::Value> instruction;
    if (!system.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < system.size(); ++i) {
            if (i) joined += "\n\n";
            joined += system[i];
        }
        // System texts are joined by a blank line in message order and travel outside the
        // contents. Without any, the optional stays empty and no systemInstruction is sent.
        instruction = json::Value{{"parts", json::Value::array({{{"text", joined}}})}};
    }
    std::vector<json::Value> contents;
    for (auto& [role, parts] : turns) contents.push_back({{"role", role}, {"parts", std::move(parts)}});
    return {std::move(contents), std::move(instruction)};
}

json::Value request_body(const LlmRequest& request) {
    auto [contents, system] = to_gemini(request.messages);
    json::Value b;
    b["contents"] = std::move(contents);
    if (system) b["systemInstruction"] = std::move(*system);
    if (auto tools = to_gemini_tools(request.tools); !tools.empty()) b["tools"] = std::move(tools);
    json::Value config = json::Value::object();
    // A set limit is raised to at least 2048, because Gemini counts thinking tokens against it and
    // a small limit could be used up before visible text: 300 becomes 2048, 4096 stays. With no
    // limit set, the field is left out.
    if (request.max_tokens) config["maxOutputTokens"] = std::max<std::uint32_t>(*request.max_tokens, 2048);
    // The family test needs the bare name, as the model may come with or without "models/". Only
    // names starting with gemini-3 or gemini-4 get a thinkingLevel, and only when the request
    // isn't marked thorough.
    const auto bare = strip_models_prefix(request.model);
    if (!request.thorough && (bare.starts_with("gemini-3") || bare.starts_with("gemini-4")))
        config["thinkingConfig"] = {{"thinkingLevel", "LOW"}};
    if (request.temperature) config["temperature"] = static_cast<double>(*request.temperature);
    if (!config.empty()) b["generationConfig"] = std::move(config);
    return b;
}

// Handles one SSE event. Data that isn't a JSON object yields no deltas and no error, so the
// stream goes on. When a failure is returned, the deltas gathered from the same event are dropped
// with it.
Result<std::vector<LlmDelta>> GeminiParser::on_event(const sse::SseEvent& event) {
    std::vector<LlmDelta> out;
    auto data = json::parse_or_discarded(trim(event.data));
    if (data.is_discarded() || !data.is_object()) return out;
    if (data.contains("error"))
        return fail(ErrorCode::provider, i18n::Phrase(kStopped, http::said_or_unknown(string_at(data, "/error/message"))));
    if (const auto& u = member(data, "usageMetadata"); !u.is_null()) {
        auto n = [&](const char* k) { return u32_of(member(u, k)).value_or(0); };
        // Each report replaces the previous one instead of being added to it, so finish() hands
        // out the last. Thinking tokens count as output and tool-use prompt tokens as input; a
        // missing count is 0.
        usage_ = Usage{n("promptTokenCount") + n("toolUsePromptTokenCount"), n("candidatesTokenCount") + n("thoughtsTokenCount")};
    }
    const auto& candidates = member(data, "candidates");
    // An event without candidates is either a refused prompt, told by blockReason, or one that
    // carries only usage, which is a normal empty result.
    if (!candidates.is_array() || candidates.empty()) {
        if (auto r = string_at(data, "/promptFeedback/blockReason")) return fail(ErrorCode::provider, i18n::Phrase(kBlocked, *r));
        return out;
    }
    const auto& cand = candidates[0];
    if (const auto& parts = at_pointer(cand, "/content/parts"); parts.is_array()) {
        for (const auto& part : parts) {
            // Every part is kept as received, including thoughts and parts that yield no delta,
            // because the replay in to_gemini needs the complete reply.
            parts_.push_back(part);
            const bool thought = member(part, "thought") == true;
            // Thought text stays out of the visible reply; it survives only in parts_.
            if (auto t = string_at(part, "/text"); t && !t->empty() && !thought) out.push_back(delta::Text{*t});
            if (const auto& fc = member(part, "functionCall"); !fc.is_null() || (part.is_object() && part.contains("functionCall"))) {
                // calls_ runs on across events, so indexes are unique within the reply. It also
                // supplies missing ids: the third call, if it has none, becomes "gemini_call_2".
                const std::uint32_t index = calls_++;
                auto name = string_at(fc, "/name").value_or("");
                auto id = string_at(fc, "/id").value_or("gemini_call_" + std::to_string(index));
                json::Value args = fc.is_object() && fc.contains("args") ? fc["args"] : json::Value::object();
                // Gemini delivers a call whole, so its start and its complete arguments follow
                // each other at once. Missing args are sent as an empty object, which keeps the
                // arguments valid JSON.
                out.push_back(delta::ToolCallStart{index, std::move(id), std::move(name)});
                out.push_back(delta::ToolCallArgs{index, json::dump(args)});
            }
        }
    }
    if (auto r = string_at(cand, "/finishReason")) {
        // Stored before the checks below, so complete() turns true even when the reason leads to a
        // failure.
        finish_reason_ = r;
        if (*r == "SPII" || *r == "SAFETY" || *r == "BLOCKLIST" || *r == "RECITATION" || *r == "PROHIBITED_CONTENT")
            return fail(ErrorCode::provider, i18n::Phrase(kSafety, *r));
        if (*r == "MALFORMED_FUNCTION_CALL" || *r == "MISSING_THOUGHT_SIGNATURE")
            return fail(ErrorCode::provider, i18n::Phrase(kTool, *r));
    }
    return out;
}

// Ends the reply once; a second call returns nothing. ProviderData comes before Done, and is left
// out when no part arrived.
std::vector<LlmDelta> GeminiParser::finish() {
    if (finished_) return {};
    finished_ = true;
    std::vector<LlmDelta> out;
    if (!parts_.empty()) {
        json::Value arr = json::Value::array();
        for (auto& p : parts_) arr.push_back(std::move(p));
        parts_.clear();
        out.push_back(delta::ProviderData{std::move(arr)});
    }
    FinishReason stop = FinishReason::other;
    // Calls are checked first because Gemini reports STOP for a reply with function calls too. No
    // reason at all counts as a normal stop, and a reason not listed here stays "other".
    if (calls_ > 0) stop = FinishReason::tool_calls;
    else if (!finish_reason_ || *finish_reason_ == "STOP") stop = FinishReason::stop;
    else if (*finish_reason_ == "MAX_TOKENS") stop = FinishReason::length;
    out.push_back(delta::Done{usage_, stop});
    return out;
}

// base_ reads options.test_base_url before options_ takes the options over by move. That holds
// because base_ is declared before options_ in the class; the declaration order decides, not this
// list.
GeminiLlm::GeminiLlm(std::string key, http::Client client, GeminiOptions options)
    : base_(options.test_base_url.empty() ? std::string(kDefaultBase) : options.test_base_url),
      key_(std::move(key)),
      client_(std::move(client)),
      options_(std::move(options)) {}

// A failed request is returned before any stream exists. Later errors reach the caller through the
// stream, whose parser is created per call because it holds the state of a single reply.
Task<LlmStream> GeminiLlm::chat_stream(LlmRequest request) {
    auto ex = co_await asio::this_coro::executor;
    http::Request r{.method = http::Method::post,
                    .url = strip_slashes(base_) + "/" + model_path(request.model) + ":streamGenerateContent?alt=sse",
                    .body = json::dump(request_body(request))};
    r.headers.push_back(http::key_header("x-goog-api-key", key_));
    r.headers.push_back({"Content-Type", "application/json"});
    auto res = co_await http::send("Gemini", client_, std::move(r));
    if (!res) co_return fail(std::move(res.error()));
    co_return sse::sse_llm_stream(ex, "Gemini", std::move(*res), std::make_unique<GeminiParser>(), options_.stream);
}

// Reads at most 5 pages of up to 200 models, following nextPageToken until it is missing or empty.
// A failure on any page fails the whole list, and the 15 second timeout applies to each page
// separately.
Task<std::vector<ModelOption>> GeminiLlm::list_models() {
    std::vector<ModelOption> out;
    std::optional<std::string> token;
    for (int page = 0; page < 5; ++page) {
        std::string url = strip_slashes(base_) + "/models?pageSize=200";
        if (token) url += "&pageToken=" + platform::http::percent_encode(*token);
        http::Request r{.method = http::Method::get, .url = std::move(url)};
        r.headers.push_back(http::key_header("x-goog-api-key", key_));
        r.timeout = std::chrono::seconds(15);
        auto v = co_await http::send_json("Gemini", client_, std::move(r));
        if (!v) co_return fail(std::move(v.error()));
        if (const auto& models = member(*v, "models"); models.is_array()) {
            for (const auto& m : models) {
                const json::Value* methods = nullptr;
                if (m.is_object() && m.contains("supportedGenerationMethods")) methods = &m["supportedGenerationMethods"];
                else if (m.is_object() && m.contains("supportedActions")) methods = &m["supportedActions"];
                // A model is dropped only if it names its methods and generateContent isn't among
                // them; one that names none is kept.
                if (methods && methods->is_array() &&
                    std::find(methods->begin(), methods->end(), json::Value("generateContent")) == methods->end())
                    continue;
                auto name = string_at(m, "/name");
                if (!name) continue;
                auto id = strip_models_prefix(*name);
                // Some models with generateContent are still no use for chat, so ids with these
                // words are left out by name.
                if (id.find("embedding") != std::string::npos || id.find("tts") != std::string::npos ||
                    id.find("image") != std::string::npos)
                    continue;
                out.push_back(ModelOption{id, string_at(m, "/displayName").value_or(id), string_at(m, "/description"), ModelSource::api});
            }
        }
        auto next = string_at(*v, "/nextPageToken");
        if (!next || next->empty()) break;
        token = std::move(next);
    }
    co_return out;
}

}  // namespace vortell::providers::gemini
