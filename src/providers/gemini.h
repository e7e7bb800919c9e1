// Google Gemini chat: the conversation as Gemini "contents" (merged turns, function responses,
// replayed parts with their thought signatures), streamed through streamGenerateContent.
// The key travels in the "x-goog-api-key" header, never in the address.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "providers/http.h"
#include "providers/llm.h"
#include "providers/sse.h"

namespace vortell::providers::gemini {

inline constexpr std::string_view kDefaultBase = "https://generativelanguage.googleapis.com/v1beta";

json::Value request_body(const LlmRequest& request);
// (contents, system instruction)
std::pair<std::vector<json::Value>, std::optional<json::Value>> to_gemini(const std::vector<ChatMessage>& messages);
std::vector<json::Value> to_gemini_tools(const std::vector<ToolSpec>& tools);
std::optional<json::Value> gemini_schema(const json::Value& schema);
// "models/<name>" with the name percent-encoded; a name already starting with "models/" keeps it.
std::string model_path(std::string_view model);

class GeminiParser final : public sse::SseLlmParser {
public:
    Result<std::vector<LlmDelta>> on_event(const sse::SseEvent& event) override;
    std::vector<LlmDelta> finish() override;
    // Gemini's stream has no closing event: a reply is complete once a finish reason came.
    bool complete() const override { return finish_reason_.has_value(); }

private:
    std::vector<json::Value> parts_;
    std::uint32_t calls_ = 0;
    std::optional<Usage> usage_;
    std::optional<std::string> finish_reason_;
    bool finished_ = false;
};

struct GeminiOptions {
    // Tests only: the address of a fake service. Never filled from settings or imported files.
    std::string test_base_url;
    sse::SseStreamOptions stream;
};

class GeminiLlm final : public LlmProvider {
public:
    GeminiLlm(std::string key, http::Client client, GeminiOptions options = {});
    std::string_view id() const override { return "gemini"; }
    Task<LlmStream> chat_stream(LlmRequest request) override;
    Task<std::vector<ModelOption>> list_models() override;

private:
    std::string base_;
    std::string key_;
    http::Client client_;
    GeminiOptions options_;
};

}  // namespace vortell::providers::gemini
