/*
 * Turns a conversation into the JSON body of a Responses request, and turns the streamed events of
 * the reply into `LlmDelta` values. Going out, `body_for` calls `to_input_for`, which separates
 * system text from the input items and passes stored output items through `replay_item`. Coming
 * back, `on_event` numbers the tool calls and collects finished items until a closing event
 * reaches `end`, which emits those items and then `Done`. The two halves depend on each other: the
 * items `end` emits are what `to_input_for` replays when the stored provider matches the flavor's
 * id.
 */
#include "providers/openai_responses.h"

#include "core/i18n.h"
#include "core/util.h"
#include "providers/conversation.h"
#include "providers/http.h"

namespace vortell::providers::responses {

namespace {
constexpr i18n::Text kFailedNoDetails{"răspunsul a eșuat fără detalii", "the response failed without details",
                                      "la risposta non è riuscita, senza dettagli", "la respuesta ha fallado sin detalles"};
}

// The id is compared with the provider stored beside earlier replies. If it changes,
// `to_input_for` stops replaying those blocks and rebuilds the turns from plain text and tool
// calls.
ResponsesFlavor openai_flavor() { return {"openai", "OpenAI", false}; }
ResponsesFlavor chatgpt_flavor() { return {"chatgpt", "ChatGPT", true}; }

std::vector<json::Value> tool_defs(const std::vector<ToolSpec>& tools) {
    std::vector<json::Value> out;
    for (const auto& t : tools) {
        json::Value d;
        d["type"] = "function";
        d["name"] = t.name;
        d["description"] = t.description;
        d["parameters"] = t.parameters;
        // Strict mode puts extra demands on a schema, such as listing every property as required.
        // With it off, `parameters` can go out as the tool declared them.
        d["strict"] = false;
        out.push_back(std::move(d));
    }
    return out;
}

// Reshapes a stored output item so that it can be sent as input. An item of another type, or one
// that isn't an object, goes back unchanged.
json::Value replay_item(const json::Value& item) {
    const auto type = item.is_object() && item.contains("type") && item["type"].is_string()
                          ? item["type"].get<std::string>()
                          : std::string();
    // Everything but `status` is kept, so the encrypted reasoning travels back intact.
    if (type == "reasoning") {
        json::Value copy = item;
        copy.erase("status");
        return copy;
    }
    // The content parts collapse into one string: texts "Hi" and " there" become "Hi there". Parts
    // without a string `text` are skipped, and with none left the content is an empty string.
    if (type == "message") {
        std::string text;
        const auto& content = member(item, "content");
        if (content.is_array())
            for (const auto& part : content)
                if (auto t = member(part, "text"); t.is_string()) text += t.get<std::string>();
        return json::Value{{"type", "message"}, {"role", "assistant"}, {"content", text}};
    }
    // `call_id` must survive, because the matching `function_call_output` refers to it. Missing
    // arguments become the string "{}", not an object, since this field carries JSON as text.
    if (type == "function_call") {
        json::Value out{{"type", "function_call"}};
        out["call_id"] = item.contains("call_id") ? item["call_id"] : json::Value();
        out["name"] = item.contains("name") ? item["name"] : json::Value();
        out["arguments"] = item.contains("arguments") ? item["arguments"] : json::Value("{}");
        return out;
    }
    return item;
}

// System messages are gathered apart wherever they stand; the rest keep their order. System "A",
// user "B", an assistant turn with one call and its tool result give the instructions "A" and
// three or four items, depending on whether the assistant also wrote text.
std::pair<std::string, std::vector<json::Value>> to_input_for(const ResponsesFlavor& flavor,
                                                              const std::vector<ChatMessage>& messages) {
    std::vector<std::string> system;
    std::vector<json::Value> items;
    for (const auto& m : messages) {
        switch (m.role) {
            case ChatRole::system: system.push_back(m.content); break;
            case ChatRole::user:
                items.push_back({{"type", "message"}, {"role", "user"}, {"content", m.content}});
                break;
            case ChatRole::assistant:
                // Stored blocks already hold the turn's text and calls, so the `break` skips the
                // rebuilding below; running both would send the turn twice. Blocks of another
                // provider are ignored.
                if (m.blocks && m.blocks->provider == flavor.id && m.blocks->data.is_array()) {
                    for (const auto& b : m.blocks->data) items.push_back(replay_item(b));
                    break;
                }
                // A turn made of tool calls alone gets no empty message in front of them.
                if (!m.content.empty())
                    items.push_back({{"type", "message"}, {"role", "assistant"}, {"content", m.content}});
                for (const auto& c : m.tool_calls)
                    items.push_back({{"type", "function_call"},
                                     {"call_id", c.id},
                                     {"name", c.name},
                                     {"arguments", is_blank(c.arguments) ? std::string("{}") : c.arguments}});
                break;
            case ChatRole::tool:
                items.push_back({{"type", "function_call_output"},
                                 {"call_id", m.tool_call_id.value_or("")},
                                 {"output", m.content}});
                break;
        }
    }
    std::string instructions;
    for (std::size_t i = 0; i < system.size(); ++i) {
        // The separator goes between entries, never first: "A" and "B" give "A", a blank line,
        // "B".
        if (i) instructions += "\n\n";
        instructions += system[i];
    }
    return {std::move(instructions), std::move(items)};
}

// `placement` decides where the tool definitions go: in the `tools` field, or in an item at the
// head of the input. `tool_choice` is set in both cases.
json::Value body_for(const ResponsesFlavor& flavor, std::string_view model, const LlmRequest& request,
                     const std::optional<std::string>& effort, ToolsPlacement placement) {
    auto [instructions, items] = to_input_for(flavor, request.messages);
    json::Value body;
    body["model"] = model;
    json::Value input = json::Value::array();
    // Pushed before the conversation, so the definitions precede every message and call.
    if (placement == ToolsPlacement::input && !request.tools.empty())
        input.push_back({{"type", "additional_tools"}, {"role", "developer"}, {"tools", tool_defs(request.tools)}});
    for (auto& it : items) input.push_back(std::move(it));
    body["input"] = std::move(input);
    body["stream"] = true;
    body["store"] = false;
    if (!instructions.empty()) body["instructions"] = instructions;
    if (!request.tools.empty()) {
        if (placement == ToolsPlacement::top) body["tools"] = tool_defs(request.tools);
        body["tool_choice"] = "auto";
    }
    // The limit is raised to at least 16: 5 is sent as 16, 200 stays 200. Account flavors get no
    // limit at all.
    if (request.max_tokens && !flavor.account) body["max_output_tokens"] = std::max<std::uint32_t>(*request.max_tokens, 16);
    // Encrypted reasoning is requested only together with an effort; without one, both fields are
    // left out.
    if (effort) {
        body["reasoning"] = {{"effort", *effort}};
        body["include"] = json::Value::array({"reasoning.encrypted_content"});
    }
    return body;
}

// Matches prefixes of the lower-cased name, and the first match wins. An unknown or empty name
// gives no value, which makes `body_for` omit the reasoning fields when it is passed on.
std::optional<std::string> reasoning_effort(std::string_view model_in) {
    const auto m = util::lower_ascii(model_in);
    if (m.empty()) return std::nullopt;
    // These longer prefixes must come before "gpt-6", which would match them too and return "low".
    if (m.starts_with("gpt-6-luna") || m.starts_with("gpt-6.1-terra")) return "none";
    if (m.starts_with("gpt-6")) return "low";
    if (m.starts_with("gpt-5")) return "minimal";
    if (m.starts_with("o3") || m.starts_with("o4")) return "low";
    return std::nullopt;
}

// For an account flavor the mapper goes first, and a missing code reaches it as an empty string.
// If it has no answer, the message is prefixed with the label, as in "OpenAI: ...".
AppError ResponsesParser::stream_error(const std::optional<std::string>& code, const i18n::Phrase& message,
                                       const std::optional<std::string>& param) const {
    if (flavor_.account && mapper_)
        if (auto e = mapper_(code.value_or(""), param)) return *e;
    return AppError::make(ErrorCode::provider,
                          i18n::Phrase::each([&](i18n::UiLanguage lang) { return flavor_.label + ": " + message.in(lang); }));
}

std::vector<LlmDelta> ResponsesParser::end(const json::Value& data, FinishReason stop) {
    finished_ = true;
    std::vector<LlmDelta> out;
    json::Value reply = json::Value::array();
    const auto& output = at_pointer(data, "/response/output");
    // The closing event's own output list is preferred. If it is absent or empty, the items
    // collected from `response.output_item.done` take its place.
    if (output.is_array() && !output.empty()) {
        reply = output;
    } else {
        for (auto& it : items_) reply.push_back(std::move(it));
        items_.clear();
    }
    // A normal stop after at least one tool call is reported as `tool_calls`. `length` and `other`
    // stay as they are, so a cut-off reply isn't taken for a finished call.
    if (stop == FinishReason::stop && !call_index_.empty()) stop = FinishReason::tool_calls;
    if (!reply.empty()) out.push_back(delta::ProviderData{std::move(reply)});
    std::optional<Usage> usage;
    const auto& u = at_pointer(data, "/response/usage");
    // Without a usage object `usage` stays empty; with one, a missing count becomes 0.
    if (!u.is_null()) {
        usage = Usage{u32_of(member(u, "input_tokens")).value_or(0), u32_of(member(u, "output_tokens")).value_or(0)};
    }
    out.push_back(delta::Done{usage, stop});
    return out;
}

// Blank data, "[DONE]" and anything after the closing event give an empty list, while data that
// isn't JSON is an error. Event types not listed below are ignored.
Result<std::vector<LlmDelta>> ResponsesParser::on_event(const sse::SseEvent& event) {
    std::vector<LlmDelta> out;
    const auto text = trim(event.data);
    if (finished_ || text.empty() || text == "[DONE]") return out;
    auto data = json::parse_or_discarded(text);
    if (data.is_discarded()) return fail(ErrorCode::provider, http::invalid_stream());
    std::string type;
    if (auto t = member(data, "type"); t.is_string()) type = t.get<std::string>();
    else if (event.event) type = *event.event;

    if (type == "response.output_text.delta") {
        if (auto d = member(data, "delta"); d.is_string() && !d.get_ref<const std::string&>().empty())
            out.push_back(delta::Text{d.get<std::string>()});
    } else if (type == "response.output_item.added") {
        const auto& item = member(data, "item");
        if (member(item, "type") == "function_call") {
            // The index is the number of calls seen so far: 0 for the first, 1 for the second.
            // Later events name the call by item id, and the map leads back to this index.
            const auto index = static_cast<std::uint32_t>(call_index_.size());
            const std::string item_id = string_at(item, "/id").value_or("");
            call_index_.emplace(item_id, index);
            std::string id = string_at(item, "/call_id").value_or(item_id);
            out.push_back(delta::ToolCallStart{index, std::move(id), string_at(item, "/name").value_or("")});
            if (auto a = string_at(item, "/arguments"); a && !a->empty()) {
                args_streamed_[item_id] = true;
                out.push_back(delta::ToolCallArgs{index, *a});
            }
        }
    } else if (type == "response.function_call_arguments.delta") {
        const auto item_id = string_at(data, "/item_id").value_or("");
        auto it = call_index_.find(item_id);
        if (it != call_index_.end())
            if (auto d = string_at(data, "/delta"); d && !d->empty()) {
                args_streamed_[item_id] = true;
                out.push_back(delta::ToolCallArgs{it->second, *d});
            }
    } else if (type == "response.function_call_arguments.done") {
        const auto item_id = string_at(data, "/item_id").value_or("");
        auto it = call_index_.find(item_id);
        // The full arguments are used only if no piece was sent before; otherwise the receiver
        // would get them twice.
        if (it != call_index_.end() && !args_streamed_[item_id])
            if (auto a = string_at(data, "/arguments")) out.push_back(delta::ToolCallArgs{it->second, *a});
    } else if (type == "response.output_item.done") {
        if (data.contains("item")) items_.push_back(data["item"]);
    } else if (type == "response.completed") {
        return end(data, FinishReason::stop);
    } else if (type == "response.incomplete") {
        const bool max = string_at(data, "/response/incomplete_details/reason") == std::optional<std::string>("max_output_tokens");
        return end(data, max ? FinishReason::length : FinishReason::other);
    } else if (type == "response.failed") {
        const auto said = string_at(data, "/response/error/message");
        const i18n::Phrase message = said ? i18n::Phrase::verbatim(*said) : i18n::Phrase(kFailedNoDetails);
        return fail(stream_error(string_at(data, "/response/error/code"), message, string_at(data, "/response/error/param")));
    } else if (type == "error") {
        // The fields are looked up at the top level first, then inside an `error` object. A code
        // or param that isn't a string counts as absent.
        const json::Value& m = data.contains("message") ? data["message"] : at_pointer(data, "/error/message");
        const i18n::Phrase message = http::said_or_unknown(m);
        const json::Value& c = data.contains("code") ? data["code"] : at_pointer(data, "/error/code");
        const json::Value& p = data.contains("param") ? data["param"] : at_pointer(data, "/error/param");
        std::optional<std::string> code, param;
        if (c.is_string()) code = c.get<std::string>();
        if (p.is_string()) param = p.get<std::string>();
        return fail(stream_error(code, message, param));
    }
    return out;
}

std::vector<LlmDelta> ResponsesParser::finish() {
    // Only reached for a complete reply (see SseLlmParser): `end` has already run.
    if (finished_) return {};
    finished_ = true;
    return {delta::Done{std::nullopt, call_index_.empty() ? FinishReason::stop : FinishReason::tool_calls}};
}

}  // namespace vortell::providers::responses
