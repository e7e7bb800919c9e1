// The agent's webhooks: the JSON description of a finished call sent to the owner's endpoint
// (event "call.ended"), the authorisation header the owner configured, the one delivery of a
// finished call and the made-up call of the editor's webhook test.
//
// Authorisation: the header text lives only in the agent's own vault account
// "agent:{id}:webhook_auth"; an agent that is not stored has none. It is sent only over https, or
// over plain http to this machine (loopback), and marked sensitive so it never reaches a log.
// Webhook requests never follow redirects: the owner's secret and the call's data go only to the
// address the owner typed.
//
// Threads: any. `auth_for` reads the vault, which may wait for the keyring.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "models/agent_webhooks.h"
#include "models/call.h"
#include "platform/http/http.h"
#include "secrets/vault.h"

namespace vortell::engine::webhooks {

inline constexpr std::chrono::seconds kPostCallTimeout{10};
inline constexpr std::chrono::seconds kPreCallTimeout{5};
// The most of an answer body a webhook exchange reads; the rest is left unread.
inline constexpr std::size_t kBodyReadMax = 64 * 1024;

// The post-call body: keys in ascending byte order, the switches' members only when on.
json::Value post_call_payload(const models::Call& call, const std::vector<models::CallTurn>& turns,
                              const models::WebhookFields& fields, bool test);

// The pre-call address with every "{numar}" replaced by the caller's number, percent-encoded.
std::string pre_call_address(std::string url_template, std::string_view number);

// The header of an authorisation text: "Name: value" gives that header, unless the name is empty,
// holds a blank or is a scheme word (Bearer, Basic); anything else goes whole into Authorization.
std::pair<std::string, std::string> auth_header(std::string_view text);

// Whether an authorisation header may travel to `url`: https, or http to the loopback.
bool may_carry_auth(std::string_view url);

// The header of a stored agent's webhooks for a request to `url`; none without an agent id, for
// a missing, blank or unreadable secret, or for an address that may not carry it.
std::optional<std::pair<std::string, std::string>> auth_for(const secrets::Secrets& vault,
                                                            const std::optional<std::string>& agent_id,
                                                            std::string_view url);

// The request of a webhook: no redirects, the header (when given) marked sensitive.
platform::http::Request request(platform::http::Method method, std::string url, std::chrono::milliseconds timeout,
                                const std::optional<std::pair<std::string, std::string>>& auth);

// The made-up call and transcript of the webhook test, texts in the UI language.
models::Call sample_call(std::string agent_id, std::string agent_name);
std::vector<models::CallTurn> sample_turns(const std::string& call_id);

// "Serverul nu a răspuns în 10 s."
i18n::Phrase timeout_text();

// One POST of `payload` to `url` (10 s, no retry); what came back, as stored on the call: an
// error of the system's own words as a stored phrase (core/phrase.h), the receiver's or the
// network library's as they stand.
boost::asio::awaitable<models::WebhookDelivery> deliver_post_call(const secrets::Secrets& vault,
                                                                 platform::http::Client client, std::string url,
                                                                 json::Value payload,
                                                                 std::optional<std::string> agent_id);

// Reads at most `max_bytes` of the body as text (invalid UTF-8 replaced); a body that cannot be
// read counts as empty.
boost::asio::awaitable<std::string> read_capped(platform::http::Response& response, std::size_t max_bytes);

}  // namespace vortell::engine::webhooks
