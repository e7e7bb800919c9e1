// Small readers of SIP headers shared by registration and call handling.
//
// A message's headers arrive here as name/value pairs in message order, whatever parsed them
// (the SIP stack hands them over as its own text form split at the first ':'). Names compare
// without regard to ASCII case; values are given trimmed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vortell::telephony::sip {

struct SipHeader {
    std::string name;
    std::string value;
};
using SipHeaders = std::span<const SipHeader>;

// The Content-Type of a message whose body is SDP.
inline const SipHeader kSdpType{"Content-Type", "application/sdp"};

// The trimmed value of the first header whose trimmed name equals `name`; none without one.
std::optional<std::string> header_value(SipHeaders headers, std::string_view name);

// The trimmed value of every Contact header ("Contact" or the compact "m"), in message order.
std::vector<std::string> contact_values(SipHeaders headers);

// How many other devices are registered on the same SIP user, from the Contact values of a
// registrar's answer (which list every binding, this user agent's own included): the distinct
// hosts of the bindings ("*" and empty pieces skipped, a host counted once whatever its port),
// less those that are IP addresses equal to one of `own_addresses` (IPv4 or IPv6 text). A host
// name is always counted.
std::uint32_t other_devices(std::span<const std::string> contacts, std::span<const std::string> own_addresses);

}  // namespace vortell::telephony::sip
