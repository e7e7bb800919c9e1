// What the agent can do (engine/tools/): the tools a call offers the model and how each is
// described (tools.h), running one tool call (tool_run.h), the agent's HTTP tools (http_tool.h)
// and the one door to the place lookup (places_link.h). A tool call's result goes back through
// the reply room's seam (reply.h).
//
// An agent's HTTP tool turned into a request: the model's JSON arguments fill the placeholders of
// the tool's URL ("https://crm.example/clients/{phone}"), percent-encoded, and the rest become
// the query (GET, DELETE) or the JSON body (POST, PUT, PATCH); headers follow the tool, secret
// ones read from the vault. Also the small text utilities used around tools.
//
// Safety of a prepared request:
// - An argument never changes where the request goes: placeholder values are percent-encoded
//   (no "/", "?", "#", "@" or ":" survives), and a value that would fill a segment of the URL's
//   address and path with nothing but dots ("." or "..") is refused, so it cannot climb the
//   tool's path or stand in for its host.
// - Secret header values never leave through texts: no message of `prepare_request` carries one,
//   `RequestHeader::secret` marks them so the sender keeps them out of its logs, and `scrub`
//   removes them from whatever the service answers before the model sees it.
//
// `prepare_request` may block on the vault (the keyring may ask the user); the other functions
// are pure. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/phrase.h"
#include "core/util.h"
#include "models/tool.h"
#include "secrets/vault.h"

namespace vortell::engine::tools {

// The one percent-encoder of the system (RFC 3986 unreserved set kept, upper-case hex).
using util::percent_encode;

struct RequestHeader {
    std::string name;
    std::string value;
    bool secret = false;  // never logged, never shown; `scrub` hides it in answers
    bool operator==(const RequestHeader&) const = default;
};

struct PreparedRequest {
    models::HttpMethod method = models::HttpMethod::get;
    std::string url;  // trimmed, placeholders filled
    std::vector<std::pair<std::string, std::string>> query;  // GET and DELETE only
    std::vector<RequestHeader> headers;                        // in the tool's order
    std::optional<json::Value> body;                           // POST, PUT and PATCH: always an object

    // The text with every secret header value (and, for a value of the form "<scheme> <token>",
    // the token alone) replaced by four bullets. Apply it to every answer and error text of the
    // request before it reaches the model or a log.
    std::string scrub(std::string_view text) const;

    bool operator==(const PreparedRequest&) const = default;
};

// The request for one call of an HTTP tool, or a message for the model (in every UI language)
// when it cannot be made; nothing is sent then. `agent_id` is absent for an agent not saved yet (a
// masked secret header then has no value).
std::variant<PreparedRequest, i18n::Phrase> prepare_request(const models::ToolDef& tool, std::string_view arguments,
                                                            const std::optional<std::string>& agent_id,
                                                            const secrets::Secrets& vault);

// Plain text of a JSON value: null empty, a string itself (no quotes), anything else its compact
// JSON text.
std::string value_to_string(const json::Value& value);

// A string argument of the model's JSON arguments, as given (not trimmed); none when the text is
// not JSON, the key is missing, the value is not a string or it is blank.
std::optional<std::string> arg_str(std::string_view arguments, std::string_view key);

// The text itself when it has at most `max_chars` characters (Unicode scalar values); otherwise
// its first `max_chars` characters followed by "… (trunchiat)" / "… (truncated)" /
// "… (troncato)" / "… (truncado)".
std::string truncate(std::string_view text, std::size_t max_chars, std::uint8_t text_lang);
// The same in every UI language.
i18n::Phrase truncated(std::string_view text, std::size_t max_chars);

}  // namespace vortell::engine::tools
