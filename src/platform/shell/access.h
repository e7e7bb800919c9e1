// Who may use the test transport: a page served by it on 127.0.0.1 at its own port, holding the
// per-run token. The checks are pure so they can be tested without a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vortell::platform::shell {

// 256 random bits from the kernel, as 64 lower-case hex digits.
std::string new_token();

// The Host header must name exactly 127.0.0.1 and the listening port (a DNS name pointing at the
// loopback address is refused: that is how a foreign page would reach this port).
bool host_allowed(std::string_view host, std::uint16_t port);

// A WebSocket handshake must come from the page this transport served: Origin
// "http://127.0.0.1:<port>". A missing Origin is refused (browsers always send one).
bool origin_allowed(std::optional<std::string_view> origin, std::uint16_t port);

// Constant-time comparison; an empty expected token never matches.
bool token_matches(std::string_view given, std::string_view expected);

// The decoded value of `name` in the query of a request target ("/bridge?token=ab&x=1").
std::optional<std::string> query_param(std::string_view target, std::string_view name);

// The path of a request target, without query.
std::string_view target_path(std::string_view target);

}  // namespace vortell::platform::shell
