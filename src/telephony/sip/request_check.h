// Whether an incoming request is well formed enough to act on (RFC 3261 §8.2.2, §20): a request
// the user agent cannot read exactly is answered with an error and never becomes a call.
//
//   SIP version other than 2.0                  -> 505
//   Request-URI whose scheme is not sip/sips/tel -> 416; a sip/sips URI that does not parse -> 400
//   CSeq not "number method", number 0 or from 2^31, method not the request's -> 400
//   Content-Length not a plain decimal, or more than the bytes that came -> 400
//   INVITE without Contact outside a dialog     -> 400
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "telephony/sip/message.h"

namespace vortell::telephony::sip {

struct RequestFault {
    std::uint16_t code = 400;
    std::string_view why;  // Romanian, for the log
};

// `version` is the SIP version of the request line as written; `body_bytes` the bytes that came
// after the blank line (the whole rest of the datagram or stream frame).
std::optional<RequestFault> check_request(const SipMessage& request, std::string_view version,
                                          std::size_t body_bytes);

// The SIP version at the end of a request line ("INVITE sip:a SIP/2.0" gives "SIP/2.0").
std::string_view request_version(std::string_view text);

}  // namespace vortell::telephony::sip
