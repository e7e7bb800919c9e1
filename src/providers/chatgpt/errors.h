// The language-model service's error answers as texts the owner can act on: plan limits with the
// time they reset, plans that do not allow use in applications, rejected sessions, an unavailable
// service. Used for the HTTP answers of the model client and the model list, and for the error
// events inside a reply stream (through the Responses parser).
//
// Pure functions of their inputs (plus the local time zone for `local_time`); never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vortell::providers::chatgpt::errors {

// The error fields of a JSON body; all absent for a body that is not JSON.
struct BodyFields {
    std::optional<std::string> code;     // "/error/code", else "/code"
    std::optional<std::string> param;    // "/error/param", else "/param"
    std::optional<std::string> message;  // "/error/message", else "/detail", else "/message"
};
BodyFields parse_body(std::string_view body);

// The error of a failure answer: a known code first (with the reset time of a usage limit), else
// by status (401, 403, 503 with their own texts; any other through the shared status mapping for
// "ChatGPT"); " (request {id})" at the end when the service gave a request id.
AppError http_error(std::uint16_t status, std::string_view body, const std::optional<std::string>& retry_after,
                    const std::optional<std::string>& request_id, std::int64_t now_ms);

// The error of a recognised code (exact match); none for any other.
std::optional<AppError> code_error(std::string_view code, const std::optional<std::string>& param,
                                   std::optional<std::int64_t> reset_at_ms, std::int64_t now_ms);

// When a usage limit ends [ms]: a "retry-after" integer (seconds from now), else the body's
// "resets_at" (seconds since the epoch) or "resets_in_seconds", at "/error/..." or at the top.
std::optional<std::int64_t> reset_hint(const std::optional<std::string>& retry_after, std::string_view body,
                                       std::int64_t now_ms);

// "HH:MM" in the local time zone within 20 hours of `now_ms`, "DD.MM.YYYY HH:MM" further ahead,
// "—" for a moment that is no date.
std::string local_time(std::int64_t at_ms, std::int64_t now_ms);

// "See and manage usage in ChatGPT → Settings → Usage (chatgpt.com/settings/usage)."
i18n::Phrase manage();

}  // namespace vortell::providers::chatgpt::errors
