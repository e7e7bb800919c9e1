// The account names under which the application keeps its secrets, and their masked forms.
//
// An account name is area, colon, identifier and further colon-separated parts:
//   "provider:{id}"                       API key of a catalogue provider ("provider:chatgpt":
//                                         the ChatGPT account's credentials)
//   "provider:azure_speech:region"        the Azure Speech region
//   "provider:twilio_auth_token", "provider:telnyx_api_key",
//   "provider:zadarma_api_key", "provider:zadarma_api_secret"
//   "sip:{account id}:password"           a SIP account's password
//   "mcp:{server id}:bearer"              a tool server's bearer token
//   "mcp:{server id}:env:{VAR}"           an environment variable (name trimmed)
//   "mcp:{server id}:header:{name}"       an HTTP header (name trimmed, ASCII lower case)
//   "chatgpt:registration", "chatgpt:host_id"
//   "agent:{agent id}:webhook_auth"       the Authorization value of an agent's webhooks
//   "agent:{agent id}:tool:{tool id}:header:{name}"   a secret header of an HTTP tool
//   "alerts:telegram_token", "alerts:web2sms_api_key", "alerts:web2sms_secret"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "secrets/vault_format.h"

namespace vortell::secrets {

inline constexpr std::string_view kAzureSpeechRegion = "provider:azure_speech:region";
inline constexpr std::string_view kTwilioAuthToken = "provider:twilio_auth_token";
inline constexpr std::string_view kTelnyxApiKey = "provider:telnyx_api_key";
inline constexpr std::string_view kZadarmaApiKey = "provider:zadarma_api_key";
inline constexpr std::string_view kZadarmaApiSecret = "provider:zadarma_api_secret";
inline constexpr std::string_view kChatGptRegistration = "chatgpt:registration";
inline constexpr std::string_view kChatGptHostId = "chatgpt:host_id";
inline constexpr std::string_view kTelegramToken = "alerts:telegram_token";
inline constexpr std::string_view kWeb2SmsApiKey = "alerts:web2sms_api_key";
inline constexpr std::string_view kWeb2SmsSecret = "alerts:web2sms_secret";

std::string provider_account(std::string_view provider_id);
std::string sip_password_account(std::string_view sip_account_id);
std::string mcp_bearer_account(std::string_view server_id);
// The variable name is trimmed of white space.
std::string mcp_env_account(std::string_view server_id, std::string_view variable);
// The header name is trimmed and turned to ASCII lower case.
std::string mcp_header_account(std::string_view server_id, std::string_view header);
std::string agent_webhook_auth_account(std::string_view agent_id);
// The header name in ASCII lower case (other characters unchanged, nothing trimmed):
// ("a1", "t1", "X-Api-Key") gives "agent:a1:tool:t1:header:x-api-key".
std::string tool_header_account(std::string_view agent_id, std::string_view tool_id,
                                std::string_view header);

// The accounts older versions kept as one keyring item each and that the first load always
// probes: "provider:{id}" of every catalogue provider, the Twilio auth token and the two ChatGPT
// entries; sorted in ascending byte order, without duplicates.
std::vector<std::string> fixed_legacy_accounts();

// Four U+2022 bullets, the start of every masked form; a value that begins with them is a
// masked form pasted back and is refused.
inline constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022";

// The masked form the vault shows and indexes: the four bullets, followed by the last four
// characters of the trimmed value only when it has at least 16 characters. A short secret (a
// PIN, a SIP password) would give away too much of itself through its last four characters.
std::string mask_value(std::string_view value);

// The index of a vault: account to `mask_value` for every account whose value is not blank.
SecretMap masks_of(const SecretMap& vault);

// Whether the text holds at least one character that is not white space.
bool is_blank(std::string_view value);

}  // namespace vortell::secrets
