// The language-model client of the ChatGPT account (provider id "chatgpt"): the Responses
// interface of the language-model service with the account's access token instead of an API key.
//
// Per reply: the model (the request's, else the account's first), its least reasoning effort from
// the account's model list (waiting at most 5 s for the list when it does not know the model),
// a fresh access token, then the streamed request. Three adaptations, each at most once per
// reply, so a reply sends at most four requests: tools refused at the top of the body move into
// an "additional_tools" input item; a refused reasoning effort is dropped; a first 401 not caused
// by a plan-sharing code renews the token. The first streamed item is awaited before the stream
// is handed over, so a reply that fails at once fails `chat_stream` itself.
//
// Threading: shared and stateless between calls; everything it shares lives in `ChatGptAuth`.
#pragma once

#include <memory>

#include "providers/chatgpt/account.h"
#include "providers/llm.h"
#include "providers/sse.h"

namespace vortell::providers::chatgpt {

class ChatGptLlm final : public LlmProvider {
public:
    // The account's `require_connected` error when agents cannot use it.
    static Result<std::shared_ptr<ChatGptLlm>> create(std::shared_ptr<ChatGptAuth> auth, Cx cx,
                                                      sse::SseStreamOptions stream = {});

    std::string_view id() const override { return "chatgpt"; }
    Task<LlmStream> chat_stream(LlmRequest request) override;
    Task<std::vector<ModelOption>> list_models() override;

private:
    ChatGptLlm(std::shared_ptr<ChatGptAuth> auth, Cx cx, sse::SseStreamOptions stream)
        : auth_(std::move(auth)), cx_(std::move(cx)), stream_(stream) {}

    Task<std::string> choose_model(const LlmRequest& request);
    boost::asio::awaitable<std::optional<std::string>> choose_effort(const std::string& model);

    std::shared_ptr<ChatGptAuth> auth_;
    Cx cx_;
    sse::SseStreamOptions stream_;
};

}  // namespace vortell::providers::chatgpt
