// The records that cross the provider interfaces (llm.h): conversations and replies of language
// models, audio and transcripts of the speech stages, and the model and voice lists of the
// provider commands.
//
// Every record here is a plain value. A reply is a sequence of `LlmDelta` items: zero or more
// `Text`, `ToolCallStart` and `ToolCallArgs` in arrival order, at most one `ProviderData`, and
// `Done` last; a reply that fails ends with an error item instead (see llm.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace vortell::providers {

// One block of mono audio.
struct AudioPcm16 {
    std::vector<std::int16_t> samples;
    std::uint32_t sample_rate = 0;  // [Hz]

    // samples × 1000 / sample_rate; 0 when the rate is 0.
    std::uint64_t duration_ms() const {
        return sample_rate == 0 ? 0 : samples.size() * 1000ull / sample_rate;
    }
    bool operator==(const AudioPcm16&) const = default;
};

// The author of a message; its wire name in OpenAI-compatible requests is `role_name`.
enum class ChatRole : std::uint8_t { system = 0, user = 1, assistant = 2, tool = 3 };
std::string_view role_name(ChatRole role);

// Provider-specific material of an assistant message (reasoning, reasoning items, thought
// signatures). A client replays `data` only when `provider` is its own id.
struct ProviderBlocks {
    std::string provider;
    nlohmann::json data;
    bool operator==(const ProviderBlocks&) const = default;
};

// A function call requested by the model.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text; clients send "{}" where it is empty
    bool operator==(const ToolCall&) const = default;
};

// A tool offered to the model.
struct ToolSpec {
    std::string name;
    std::string description;
    nlohmann::json parameters;  // JSON Schema of the arguments
    bool operator==(const ToolSpec&) const = default;
};

struct ChatMessage {
    ChatRole role = ChatRole::user;
    std::string content;
    std::vector<ToolCall> tool_calls;          // assistant messages
    std::optional<std::string> tool_call_id;  // tool messages: the call answered
    std::optional<ProviderBlocks> blocks;      // assistant messages
    bool operator==(const ChatMessage&) const = default;

    static ChatMessage system(std::string text) { return {ChatRole::system, std::move(text)}; }
    static ChatMessage user(std::string text) { return {ChatRole::user, std::move(text)}; }
    static ChatMessage assistant(std::string text) { return {ChatRole::assistant, std::move(text)}; }
    static ChatMessage tool_result(std::string call_id, std::string text) {
        ChatMessage m{ChatRole::tool, std::move(text)};
        m.tool_call_id = std::move(call_id);
        return m;
    }
};

// One request for a streamed reply.
struct LlmRequest {
    // Empty: the client's own default (a fallback chain fills the model of each link).
    std::string model;
    std::vector<ChatMessage> messages;
    std::vector<ToolSpec> tools;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    // Work off the live call path (after-call runs): a deeper reasoning effort, and a model that
    // cannot take tools is an error rather than a reason to drop them.
    bool thorough = false;
};

struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    bool operator==(const Usage&) const = default;
};

enum class FinishReason : std::uint8_t { stop = 0, tool_calls = 1, length = 2, other = 3 };

namespace delta {
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct ToolCallStart {
    std::uint32_t index = 0;
    std::string id;
    std::string name;
    bool operator==(const ToolCallStart&) const = default;
};
struct ToolCallArgs {
    std::uint32_t index = 0;
    std::string fragment;
    bool operator==(const ToolCallArgs&) const = default;
};
// Kept by the consumer as the `data` of the reply's `ProviderBlocks`.
struct ProviderData {
    nlohmann::json data;
    bool operator==(const ProviderData&) const = default;
};
struct Done {
    std::optional<Usage> usage;
    FinishReason finish = FinishReason::stop;
    bool operator==(const Done&) const = default;
};
}  // namespace delta

using LlmDelta = std::variant<delta::Text, delta::ToolCallStart, delta::ToolCallArgs,
                              delta::ProviderData, delta::Done>;

// Assembles tool calls from a reply's deltas by index; `calls()` gives them in index order.
class ToolCallAssembler {
public:
    void add(const LlmDelta& d);
    std::vector<ToolCall> calls() const;

private:
    std::map<std::uint32_t, ToolCall> calls_;
};

// A word or phrase the recogniser should favour.
struct SttKeyword {
    std::string text;
    float weight = 1.0f;
    bool operator==(const SttKeyword&) const = default;
};

struct SttOptions {
    std::string model;                    // blank: the client's default model
    std::optional<std::string> language;  // BCP 47 tag ("ro-RO"); none lets the provider detect
    std::optional<std::string> prompt;
    std::vector<SttKeyword> keywords;
};

// Recognition scores; only the local recogniser fills them.
struct TranscriptScores {
    std::optional<float> mean_logprob;
    std::uint64_t tokens = 0;
    bool operator==(const TranscriptScores&) const = default;
};

struct Transcript {
    std::string text;  // trimmed; empty when nothing was recognised
    std::optional<std::string> language;
    std::uint64_t audio_ms = 0;
    std::optional<TranscriptScores> scores;
    bool operator==(const Transcript&) const = default;
};

struct TtsOptions {
    std::string model;  // blank: the client's default
    std::optional<std::string> voice;
    std::optional<std::string> language;
    std::uint32_t sample_rate = 16000;  // [Hz] wanted; chunks carry the rate they really have
};

enum class ModelSource : std::uint8_t { api, static_list, custom };
VORTELL_JSON_ENUM(ModelSource, "api", "static", "custom")

struct ModelOption {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    ModelSource source = ModelSource::api;
    bool operator==(const ModelOption&) const = default;
};
constexpr auto json_record(const ModelOption*) {
    using M = ModelOption;
    return json::record<M>("ModelOption", json::req("id", &M::id), json::req("name", &M::name),
                           json::opt("description", &M::description), json::req("source", &M::source));
}

// A static option of a built-in list: id and name both `id`, no description when `description`
// is empty, source "static".
ModelOption opt(std::string_view id, std::string_view description);

struct VoiceOption {
    std::string id;
    std::string name;
    std::optional<std::string> language;
    std::optional<std::string> gender;  // "male" or "female"
    std::optional<std::string> preview_url;
    bool operator==(const VoiceOption&) const = default;
};
constexpr auto json_record(const VoiceOption*) {
    using V = VoiceOption;
    return json::record<V>("VoiceOption", json::req("id", &V::id), json::req("name", &V::name),
                           json::opt("language", &V::language), json::opt("gender", &V::gender),
                           json::opt("preview_url", &V::preview_url));
}

}  // namespace vortell::providers
