// Anthropic's Messages interface. Content blocks of a reply (text, thinking with its signature,
// tool use) stay whole: they come back as the reply's `ProviderData` and are sent back unchanged
// with the next request of the conversation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "providers/http.h"
#include "providers/llm.h"
#include "providers/sse.h"

namespace vortell::providers::anthropic {

inline constexpr std::string_view kDefaultBase = "https://api.anthropic.com";

json::Value request_body(const LlmRequest& request);
std::optional<std::string> effort_for(std::string_view model);
// (system text, turns)
std::pair<std::string, std::vector<json::Value>> to_anthropic(const std::vector<ChatMessage>& messages);
std::vector<json::Value> to_anthropic_tools(const std::vector<ToolSpec>& tools);
void append_str(json::Value& block, const char* member, std::string_view text);

class AnthropicParser final : public sse::SseLlmParser {
public:
    Result<std::vector<LlmDelta>> on_event(const sse::SseEvent& event) override;
    std::vector<LlmDelta> finish() override;
    // "message_stop" (a terminal event) or a stop reason ends a reply.
    bool complete() const override { return stop_reason_.has_value(); }

private:
    struct Block {
        std::string json;
        json::Value value;
    };
    std::optional<std::string> stop_reason_;
    std::optional<std::uint32_t> input_tokens_;
    std::optional<std::uint32_t> output_tokens_;
    std::map<std::uint32_t, Block> blocks_;
    bool finished_ = false;
};

struct AnthropicOptions {
    // Tests only: the address of a fake service. Never filled from settings or imported files.
    std::string test_base_url;
    sse::SseStreamOptions stream;
};

class AnthropicLlm final : public LlmProvider {
public:
    AnthropicLlm(std::string key, http::Client client, AnthropicOptions options = {});
    std::string_view id() const override { return "anthropic"; }
    Task<LlmStream> chat_stream(LlmRequest request) override;
    Task<std::vector<ModelOption>> list_models() override;

    http::Request req(http::Method method, std::string_view path) const;

private:
    std::string base_;
    std::string key_;
    http::Client client_;
    AnthropicOptions options_;
};

}  // namespace vortell::providers::anthropic
