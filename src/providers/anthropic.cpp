/*
 * Turns the program's chat messages into requests for Anthropic's Messages API and its streamed
 * replies back into deltas. to_anthropic and request_body build the JSON,
 * AnthropicLlm::chat_stream posts it, and a new AnthropicParser reads the server-sent events of
 * that one reply. The parser passes text and tool-call pieces on as they arrive and also rebuilds
 * the content blocks by index. Its finish hands over the rebuilt blocks, the token usage and the
 * finish reason; to_anthropic puts those blocks into a later request, so both ends must agree on
 * their form.
 */
#include "providers/anthropic.h"

#include <boost/asio/this_coro.hpp>

#include "core/i18n.h"
#include "core/util.h"
#include "providers/conversation.h"

namespace vortell::providers::anthropic {

namespace asio = boost::asio;

namespace {
// The translations stand in the order Romanian, English, Italian, Spanish, and each needs its one
// {} for the service's own message.
constexpr i18n::Text kStopped{"Anthropic a întrerupt răspunsul: {}", "Anthropic stopped the response: {}",
                              "Anthropic ha interrotto la risposta: {}", "Anthropic ha interrumpido la respuesta: {}"};
constexpr i18n::Text kOverloaded{
    "Anthropic este supraîncărcat momentan. Reîncearcă peste câteva secunde. ({})",
    "Anthropic is overloaded right now. Try again in a few seconds. ({})",
    "Anthropic è sovraccarico in questo momento. Riprova tra qualche secondo. ({})",
    "Anthropic está sobrecargado en este momento. Inténtalo de nuevo dentro de unos segundos. ({})"};
}  // namespace

// An empty result means the model gets no output_config at all. request_body takes a value as
// leave to send the field, and swaps "low" for "medium" when the request is thorough.
std::optional<std::string> effort_for(std::string_view model) {
    const auto m = util::lower_ascii(model);
    // Has to come before the loop, since "-4-5" also contains "-5": "claude-sonnet-4-5" would
    // otherwise match the first key.
    if (m.find("-4-5") != std::string::npos) return std::nullopt;
    for (std::string_view k : {"-5", "opus-4-6", "opus-4-7", "opus-4-8", "sonnet-4-6"})
        if (m.find(k) != std::string::npos) return "low";
    return std::nullopt;
}

std::pair<std::string, std::vector<json::Value>> to_anthropic(const std::vector<ChatMessage>& messages) {
    std::vector<std::string> system;
    std::vector<std::pair<std::string, json::Value>> turns;  // role, blocks
    // Joins neighbouring blocks of the same role, so roles alternate in the result. For example
    // user "Hi", a blank assistant message, then user "Hello" give one user turn with two text
    // blocks, because empty block lists are dropped before the role is compared.
    auto push = [&](const char* role, json::Value blocks) {
        if (blocks.empty()) return;
        if (!turns.empty() && turns.back().first == role) {
            for (auto& b : blocks) turns.back().second.push_back(std::move(b));
        } else {
            turns.emplace_back(role, std::move(blocks));
        }
    };
    for (const auto& m : messages) {
        switch (m.role) {
            case ChatRole::system: system.push_back(m.content); break;
            case ChatRole::user:
                if (!is_blank(m.content)) push("user", json::Value::array({{{"type", "text"}, {"text", m.content}}}));
                break;
            case ChatRole::assistant: {
                // Blocks kept from an earlier Anthropic reply go back whole, including thinking
                // and signatures that content and tool_calls don't hold. Blocks of another
                // provider have a different shape, so such replies are rebuilt from plain text and
                // tool calls below.
                if (m.blocks && m.blocks->provider == "anthropic" && m.blocks->data.is_array()) {
                    push("assistant", m.blocks->data);
                    break;
                }
                json::Value blocks = json::Value::array();
                if (!is_blank(m.content)) blocks.push_back({{"type", "text"}, {"text", m.content}});
                for (const auto& c : m.tool_calls)
                    blocks.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", arguments_object(c.arguments)}});
                push("assistant", std::move(blocks));
                break;
            }
            // Tool results travel as user content, so the results of two calls in a row end up in
            // one user turn.
            case ChatRole::tool:
                push("user", json::Value::array({{{"type", "tool_result"},
                                                  {"tool_use_id", m.tool_call_id.value_or("")},
                                                  {"content", m.content}}}));
                break;
        }
    }
    // The first turn has to be the user's. When the assistant spoke first, as with a greeting, a
    // note is placed before it; a conversation without turns stays empty.
    if (!turns.empty() && turns.front().first != "user")
        turns.insert(turns.begin(), {"user", json::Value::array({{{"type", "text"}, {"text", call_started_note(messages)}}})});
    std::string sys;
    for (std::size_t i = 0; i < system.size(); ++i) {
        if (i) sys += "\n\n";
        sys += system[i];
    }
    std::vector<json::Value> out;
    for (auto& [role, blocks] : turns) out.push_back({{"role", role}, {"content", std::move(blocks)}});
    return {std::move(sys), std::move(out)};
}

std::vector<json::Value> to_anthropic_tools(const std::vector<ToolSpec>& tools) {
    std::vector<json::Value> out;
    for (const auto& t : tools) out.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
    return out;
}

json::Value request_body(const LlmRequest& request) {
    auto [system, turns] = to_anthropic(request.messages);
    json::Value b;
    b["model"] = request.model;
    // 4096 is a floor, not just a default: no value or 1000 gives 4096, while 8000 stays 8000.
    b["max_tokens"] = request.max_tokens && *request.max_tokens > 4096 ? *request.max_tokens : 4096u;
    b["stream"] = true;
    b["messages"] = std::move(turns);
    if (!system.empty()) b["system"] = system;
    if (!request.tools.empty()) b["tools"] = to_anthropic_tools(request.tools);
    if (auto e = effort_for(request.model)) b["output_config"] = {{"effort", request.thorough ? std::string("medium") : *e}};
    return b;
}

// Creates the field on first use and replaces a non-string value, so deltas can be added without
// checking what the start event carried.
void append_str(json::Value& block, const char* name, std::string_view text) {
    if (!block.is_object()) return;  // a block announced as something else takes no text
    auto& v = block[name];
    if (!v.is_string()) v = std::string();
    v.get_ref<std::string&>() += text;  // in place: a long reply arrives in thousands of pieces
}

Result<std::vector<LlmDelta>> AnthropicParser::on_event(const sse::SseEvent& event) {
    std::vector<LlmDelta> out;
    auto data = json::parse_or_discarded(trim(event.data));
    // An event whose data isn't JSON yields no deltas and doesn't end the stream.
    if (data.is_discarded()) return out;
    std::string type;
    if (const auto& t = member(data, "type"); t.is_string()) type = t.get<std::string>();
    else if (event.event) type = *event.event;
    const std::uint32_t index = u32_of(member(data, "index")).value_or(0);

    if (type == "message_start") {
        // The three counts are added up because cached input is reported apart from the rest: 12
        // new, 100 read from cache and 0 written give 112.
        const auto& u = at_pointer(data, "/message/usage");
        if (!u.is_null())
            input_tokens_ = u32_of(member(u, "input_tokens")).value_or(0) + u32_of(member(u, "cache_read_input_tokens")).value_or(0) +
                            u32_of(member(u, "cache_creation_input_tokens")).value_or(0);
    } else if (type == "content_block_start") {
        json::Value block = data.contains("content_block") ? data["content_block"] : json::Value::object();
        if (member(block, "type") == "tool_use")
            out.push_back(delta::ToolCallStart{index, string_at(block, "/id").value_or(""), string_at(block, "/name").value_or("")});
        // Text already present in the start event is sent on here and also stays in the stored
        // block, where later deltas are appended to it.
        if (auto t = string_at(block, "/text"); t && !t->empty()) out.push_back(delta::Text{*t});
        blocks_[index] = Block{"", std::move(block)};
    } else if (type == "content_block_delta") {
        // A delta without a start event gets an empty object to collect into; an existing block is
        // left as it is.
        auto [it, _] = blocks_.try_emplace(index, Block{"", json::Value::object()});
        auto& block = it->second;
        const auto& d = member(data, "delta");
        const auto dtype = string_at(d, "/type").value_or("");
        auto text_of = [&](const char* key) { return string_at(d, key).value_or(""); };
        if (dtype == "text_delta") {
            auto t = text_of("/text");
            append_str(block.value, "text", t);
            if (!t.empty()) out.push_back(delta::Text{t});
        } else if (dtype == "thinking_delta") {
            // Thinking and its signature are only collected for finish; no delta shows them to the
            // listener.
            append_str(block.value, "thinking", text_of("/thinking"));
        } else if (dtype == "signature_delta") {
            append_str(block.value, "signature", text_of("/signature"));
        } else if (dtype == "input_json_delta") {
            auto p = text_of("/partial_json");
            // The pieces are fragments such as {"ci and ty":1}, not valid JSON one by one, so they
            // are joined here and parsed in finish.
            block.json += p;
            if (!p.empty()) out.push_back(delta::ToolCallArgs{index, p});
        }
    } else if (type == "message_delta") {
        if (auto r = string_at(data, "/delta/stop_reason")) stop_reason_ = r;
        // The newest count replaces the former one and isn't added to it.
        if (auto o = u32_of(at_pointer(data, "/usage/output_tokens"))) output_tokens_ = o;
    } else if (type == "error") {
        const auto message = http::said_or_unknown(string_at(data, "/error/message"));
        const bool overloaded = string_at(data, "/error/type") == std::optional<std::string>("overloaded_error");
        return fail(ErrorCode::provider, i18n::Phrase(overloaded ? kOverloaded : kStopped, message));
    }
    return out;
}

// Empties the parser and works once; a second call returns nothing, so Done can't be sent twice.
// Blocks come out in index order because blocks_ is a sorted map.
std::vector<LlmDelta> AnthropicParser::finish() {
    if (finished_) return {};
    finished_ = true;
    auto blocks = std::exchange(blocks_, {});
    std::vector<LlmDelta> out;
    json::Value arr = json::Value::array();
    for (auto& [i, b] : blocks) {
        if (member(b.value, "type") == "tool_use") {
            auto parsed = json::parse_or_discarded(b.json);
            // The input of a tool call must be an object. The streamed JSON comes first, then a
            // non-empty input from the start event, which the empty branch leaves in place, and
            // last {} for a tool without arguments.
            if (!parsed.is_discarded() && parsed.is_object()) b.value["input"] = std::move(parsed);
            else if (const auto& in = member(b.value, "input"); in.is_object() && !in.empty()) {
            } else b.value["input"] = json::Value::object();
        }
        arr.push_back(std::move(b.value));
    }
    if (!arr.empty()) out.push_back(delta::ProviderData{std::move(arr)});
    std::optional<Usage> usage;
    // Usage stays empty when the service reported neither count, so unknown isn't shown as zero.
    if (input_tokens_ || output_tokens_) usage = Usage{input_tokens_.value_or(0), output_tokens_.value_or(0)};
    FinishReason stop = FinishReason::stop;
    if (stop_reason_) {
        const auto& r = *stop_reason_;
        stop = (r == "end_turn" || r == "stop_sequence") ? FinishReason::stop
               : r == "tool_use"                         ? FinishReason::tool_calls
               : r == "max_tokens"                       ? FinishReason::length
                                                         : FinishReason::other;
    }
    out.push_back(delta::Done{usage, stop});
    return out;
}

// base_ is declared before options_ and so is initialized first; it must read test_base_url before
// options is moved from.
AnthropicLlm::AnthropicLlm(std::string key, http::Client client, AnthropicOptions options)
    : base_(options.test_base_url.empty() ? std::string(kDefaultBase) : options.test_base_url),
      key_(std::move(key)),
      client_(std::move(client)),
      options_(std::move(options)) {}

// Slashes at the end of the base are removed, so path must begin with its own.
http::Request AnthropicLlm::req(http::Method method, std::string_view path) const {
    http::Request r{.method = method, .url = strip_slashes(base_) + std::string(path)};
    r.headers.push_back(http::key_header("x-api-key", key_));
    r.headers.push_back({"anthropic-version", "2026-10-21"});
    return r;
}

// Only the failure to open the stream is returned here; errors within the reply come through the
// parser's on_event.
Task<LlmStream> AnthropicLlm::chat_stream(LlmRequest request) {
    auto ex = co_await asio::this_coro::executor;
    auto r = req(http::Method::post, "/v1/messages");
    r.body = json::dump(request_body(request));
    r.headers.push_back({"Content-Type", "application/json"});
    auto res = co_await http::send("Anthropic", client_, std::move(r));
    if (!res) co_return fail(std::move(res.error()));
    co_return sse::sse_llm_stream(ex, "Anthropic", std::move(*res), std::make_unique<AnthropicParser>(), options_.stream);
}

Task<std::vector<ModelOption>> AnthropicLlm::list_models() {
    auto r = req(http::Method::get, "/v1/models?limit=100");
    r.timeout = std::chrono::seconds(15);
    auto v = co_await http::send_json("Anthropic", client_, std::move(r));
    if (!v) co_return fail(std::move(v.error()));
    std::vector<ModelOption> out;
    // Entries without a string id are skipped, and a missing display name falls back to the id.
    if (const auto& data = member(*v, "data"); data.is_array())
        for (const auto& e : data)
            if (auto id = string_at(e, "/id"))
                out.push_back(ModelOption{*id, string_at(e, "/display_name").value_or(*id), std::nullopt, ModelSource::api});
    co_return out;
}

}  // namespace vortell::providers::anthropic
