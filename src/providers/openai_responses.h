// OpenAI's Responses interface: the request body built from an `LlmRequest`, and the parser of
// its streamed events. Nothing is stored on the server (`store` false): the reply's output items
// (encrypted reasoning included) come back as the reply's `ProviderData`, and the next request of
// the conversation sends them back, so the model keeps its reasoning across tool calls.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "providers/sse.h"
#include "providers/types.h"

namespace vortell::providers::responses {

enum class ToolsPlacement : std::uint8_t { top = 0, input = 1 };

// The backend talked to.
struct ResponsesFlavor {
    std::string id;     // compared with the provider of stored blocks before replaying them
    std::string label;  // in front of error messages
    bool account = false;  // a ChatGPT subscription: no max_output_tokens, errors mapped by the account
};
ResponsesFlavor openai_flavor();   // "openai", "OpenAI"
ResponsesFlavor chatgpt_flavor();  // "chatgpt", "ChatGPT", account

json::Value body_for(const ResponsesFlavor& flavor, std::string_view model, const LlmRequest& request,
                     const std::optional<std::string>& effort, ToolsPlacement placement);
// (instructions, input items)
std::pair<std::string, std::vector<json::Value>> to_input_for(const ResponsesFlavor& flavor,
                                                              const std::vector<ChatMessage>& messages);
json::Value replay_item(const json::Value& item);
std::vector<json::Value> tool_defs(const std::vector<ToolSpec>& tools);
std::optional<std::string> reasoning_effort(std::string_view model);

// The ChatGPT account's mapping of its backend's error codes (code, param); none when it does not
// recognise the code.
using AccountErrorMapper = std::function<std::optional<AppError>(std::string_view code, const std::optional<std::string>& param)>;

class ResponsesParser final : public sse::SseLlmParser {
public:
    explicit ResponsesParser(ResponsesFlavor flavor, AccountErrorMapper mapper = {})
        : flavor_(std::move(flavor)), mapper_(std::move(mapper)) {}

    Result<std::vector<LlmDelta>> on_event(const sse::SseEvent& event) override;
    std::vector<LlmDelta> finish() override;
    bool complete() const override { return finished_; }

private:
    std::vector<LlmDelta> end(const json::Value& data, FinishReason stop);
    AppError stream_error(const std::optional<std::string>& code, const i18n::Phrase& message,
                          const std::optional<std::string>& param) const;

    ResponsesFlavor flavor_;
    AccountErrorMapper mapper_;
    std::vector<json::Value> items_;
    std::map<std::string, std::uint32_t> call_index_;
    std::map<std::string, bool> args_streamed_;
    bool finished_ = false;
};

}  // namespace vortell::providers::responses
