// Standard Base64 (RFC 4648: the alphabet with "+" and "/", "=" padding), as the carriers' media
// payloads and signatures and the providers' audio use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vortell::base64 {

std::string encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out` (its capacity is reused).
void encode_into(std::string_view bytes, std::string& out);

// The bytes of a canonical encoding (a length that is a multiple of four, the padding present,
// unused bits zero, nothing else in the text); none for anything else.
std::optional<std::string> decode(std::string_view text);
// The same into `out` (resized; its capacity is reused); false for a text that does not decode.
bool decode_into(std::string_view text, std::string& out);

}  // namespace vortell::base64
