// Clients of OpenAI-compatible services: chat (OpenAI itself through the Responses interface;
// Groq, DeepSeek and a local Ollama / LM Studio server through chat completions), transcription
// and speech.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "providers/http.h"
#include "providers/llm.h"
#include "providers/sse.h"

namespace vortell::providers::openai {

// One OpenAI-compatible service. Immutable once built.
struct Endpoint {
    std::string base;                // base address, "/"s at the end allowed
    std::optional<std::string> key;  // none for the local server
    std::string id;                  // "openai", "groq", "deepseek", "local_openai"
    http::Name label;                // display name in every message
    http::Client client;

    // The address of `path`: base without trailing "/", one "/", path without leading "/".
    std::string url(std::string_view path) const;
    // The Authorization header (marked sensitive) when there is a key.
    void authorize(http::Request& request) const;
    // `http::send` with `label`, then `local_hint`.
    Task<http::Response> send(http::Request request) const;
    // The service's model ids, sorted, without duplicates.
    Task<std::vector<std::string>> model_ids() const;
    // For the local server, network and timeout errors say that the server isn't responding.
    AppError local_hint(AppError error) const;
};

struct EndpointOptions {
    // Tests only: the address of a fake service. Never filled from settings or imported files.
    std::string test_base_url;
};

// The endpoint of a provider id: "openai", "groq", "deepseek" (with their public addresses and the
// key, which must be given), or "local_openai" (the local server address from the settings; an
// empty address is an "invalid_input" error). Any other id: "internal".
Result<Endpoint> make_endpoint(std::string_view id, std::optional<std::string> key, std::string_view local_server,
                               http::Client client, const EndpointOptions& options = {});

json::Value chat_body(std::string_view id, std::string_view model, const LlmRequest& request);
std::vector<json::Value> to_openai_messages(std::string_view id, const std::vector<ChatMessage>& messages);
std::vector<json::Value> to_openai_tools(const std::vector<ToolSpec>& tools);
bool is_chat_model(std::string_view provider_id, std::string_view model_id);
// The first character in its full upper-case mapping ("ß..." -> "SS...").
std::string capitalize(std::string_view text);
// Whether a detected model may serve chat: not an embedding or reranking model.
bool usable_detected_model(std::string_view model_id);

struct PendingCall {
    std::string args;
    std::optional<std::string> id;
    std::optional<std::string> name;
    bool started = false;
};

// Events of a chat-completions stream.
class OpenAiParser final : public sse::SseLlmParser {
public:
    explicit OpenAiParser(bool capture_reasoning) : capture_reasoning_(capture_reasoning) {}
    Result<std::vector<LlmDelta>> on_event(const sse::SseEvent& event) override;
    std::vector<LlmDelta> finish() override;
    // The reply is over once a finish reason came ("[DONE]" ends the stream in any case).
    bool complete() const override { return finish_reason_.has_value(); }

private:
    std::string reasoning_;
    std::map<std::uint32_t, PendingCall> pending_;
    std::optional<Usage> usage_;
    bool finished_ = false;
    bool capture_reasoning_ = false;
    std::optional<FinishReason> finish_reason_;
};

struct OpenAiOptions {
    sse::SseStreamOptions stream;  // tests shorten the stall limit
};

class OpenAiLlm final : public LlmProvider {
public:
    explicit OpenAiLlm(Endpoint endpoint, OpenAiOptions options = {})
        : endpoint_(std::move(endpoint)), options_(std::move(options)) {}

    std::string_view id() const override { return endpoint_.id; }
    Task<LlmStream> chat_stream(LlmRequest request) override;
    Task<std::vector<ModelOption>> list_models() override;

    const Endpoint& endpoint() const { return endpoint_; }

private:
    Task<std::string> resolve_model(const LlmRequest& request);
    Task<LlmStream> responses_path(std::string model, LlmRequest request);
    Task<LlmStream> chat_path(std::string model, LlmRequest request);

    Endpoint endpoint_;
    OpenAiOptions options_;
    std::mutex mu_;
    std::optional<std::string> model_cache_;  // GUARDED_BY(mu_)
};

class OpenAiStt final : public SttProvider {
public:
    explicit OpenAiStt(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
    std::string_view id() const override { return endpoint_.id; }
    Task<Transcript> transcribe(const AudioPcm16& audio, const SttOptions& options) override;
    Task<std::vector<ModelOption>> list_models() override;

private:
    Endpoint endpoint_;
};

struct OpenAiTtsOptions {
    http::PcmStreamOptions stream;  // tests shorten the stall limit
};

class OpenAiTts final : public TtsProvider {
public:
    OpenAiTts(Endpoint endpoint, float speed, OpenAiTtsOptions options = {})
        : endpoint_(std::move(endpoint)), speed_(speed), options_(options) {}
    std::string_view id() const override { return endpoint_.id; }
    Task<AudioStream> synthesize(std::string_view text, const TtsOptions& options) override;
    Task<std::vector<VoiceOption>> list_voices(std::optional<std::string> model) override;
    Task<std::vector<ModelOption>> list_models() override;

    // The JSON body of a synthesis request.
    json::Value speech_body(std::string_view text, const TtsOptions& options) const;

private:
    Endpoint endpoint_;
    float speed_ = 1.0f;
    OpenAiTtsOptions options_;
};

// Transcription form fields, in order (name, value); the file part comes first and is not listed.
std::vector<std::pair<std::string, std::string>> transcription_fields(const SttOptions& options);

}  // namespace vortell::providers::openai
