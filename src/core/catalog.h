// The constant catalogue of the 22 providers. Every provider id used anywhere (an agent's stage
// choice, the vault account "provider:{}", candidate lists, fallback chains, price rates, alert
// texts, backup labels) is one of its ids. The catalogue answers: does this id exist, what is it
// called and described as in the current UI language, and does it take an API key. Its order
// is the order of the provider list. The table cannot change at run time; every function here is
// safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/i18n.h"
#include "core/json.h"

namespace vortell::catalog {

// Cloud language models, cloud speech services, audio clean-up, engines on the computer or the
// user's own server.
enum class ProviderGroup { llm, voice, noise, local };
VORTELL_JSON_ENUM(ProviderGroup, "llm", "voice", "noise", "local")

// An API key in the vault, a ChatGPT account sign-in, or nothing to connect.
enum class ProviderAuth { api_key, chatgpt, none };
VORTELL_JSON_ENUM(ProviderAuth, "api_key", "chatgpt", "none")

// The pipeline stages a provider can serve.
struct ProviderCapabilities {
    bool llm = false;
    bool stt = false;
    bool tts = false;
    bool operator==(const ProviderCapabilities&) const = default;
};
constexpr auto json_record(const ProviderCapabilities*) {
    return json::record<ProviderCapabilities>(
        "ProviderCapabilities", json::req("llm", &ProviderCapabilities::llm),
        json::req("stt", &ProviderCapabilities::stt), json::req("tts", &ProviderCapabilities::tts));
}

// One catalogue entry. Invariants of the table: exactly the `api_key` entries require a key; the
// coming-soon entries have no key page; ids are lower-case ASCII letters and underscores.
struct ProviderSpec {
    std::string_view id;    // compared exactly and case-sensitively
    std::string_view name;  // stored display name
    ProviderGroup group;
    ProviderAuth auth;
    ProviderCapabilities capabilities;
    bool stt_without_romanian;  // its speech-to-text has no Romanian
    bool tts_without_romanian;  // its voices have no Romanian
    bool coming_soon;           // shown, but cannot be used (yet or any more)
    bool requires_key;          // needs an API key in the vault
    std::optional<std::string_view> key_url;  // the provider's page for creating API keys
    i18n::Text description_text;
    // Display names that follow the UI language (three entries); absent: `name` everywhere.
    std::optional<i18n::Text> display_text;
};

// All 22 entries in table order.
std::span<const ProviderSpec> all();

// The entry whose id equals `id` exactly (no trimming, no case folding), or null.
const ProviderSpec* get(std::string_view id);

// The entry (never null), or not_found "The provider “{}” doesn't exist." with the id.
Result<const ProviderSpec*> require(std::string_view id);

// The entry of a provider whose key the user can set or delete (never null). Checked in order:
// `require`'s error as it is; a coming-soon entry gives coming_soon; a ChatGPT-account entry
// gives invalid_input (it connects with the account); any other entry without a key gives
// invalid_input (it runs locally).
Result<const ProviderSpec*> require_keyed(std::string_view id);

// The name in the current UI language.
std::string display_name(const ProviderSpec& spec);
// The name of provider `id` in the current UI language; the id itself when it is not in the catalog.
std::string display_name_of(std::string_view id);
// The one-line description in the current UI language.
std::string description(const ProviderSpec& spec);

}  // namespace vortell::catalog
