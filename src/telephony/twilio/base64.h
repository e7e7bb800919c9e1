// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding), as Twilio's media payloads
// and request signatures use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vortell::telephony::twilio {

std::string base64_encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out` (its capacity is reused).
void base64_encode_into(std::string_view bytes, std::string& out);

// The bytes of a canonical encoding (padding present, unused bits zero, nothing else in the
// text); none for anything else.
std::optional<std::string> base64_decode(std::string_view text);
// The same into `out` (resized; its capacity is reused); false for a text that does not decode.
bool base64_decode_into(std::string_view text, std::string& out);

}  // namespace vortell::telephony::twilio
