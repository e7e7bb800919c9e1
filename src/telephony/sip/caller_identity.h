// The numbers of an incoming INVITE: who is called, who calls, from which number the call was
// forwarded, and (only on the Twilio-managed account) Twilio's id of the parent call.
//
// Carriers and PBXs put them in different headers, so what is read depends on the account:
//   twilio          X-Vortell-To / -From / -ForwardedFrom / -ParentSid written by the
//                   application's own Twilio function, else To, P-Asserted-Identity, From;
//   telnyx          the first of To, P-Called-Party-ID and the Request-URI users that holds a
//                   real number; caller from P-Asserted-Identity, else From;
//   generic/zadarma the called number where `did_source` says (To, Request-URI, Diversion or a
//                   named header), falling back to To and the Request-URI.
// Forwarded-from numbers of non-Twilio calls come from Diversion, then History-Info. The
// "X-Vortell-*" headers are trusted only on the Twilio-managed account: anyone can write them
// into an INVITE to a PBX line. Remote-Party-ID is not read.
//
// Nothing here fails: a missing or unreadable header gives an absent value. All pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telephony/sip/config.h"
#include "telephony/sip/headers.h"

namespace vortell::telephony::sip {

struct CallIdentity {
    std::optional<std::string> called;     // as the carrier wrote it (a URI's user part, not normalised)
    std::optional<std::string> caller;     // number or name; none when withheld
    std::optional<std::string> forwarded;  // raw; the routing decision cleans it
    std::optional<std::string> parent_call;  // a Twilio call SID ("CA" + 32 hex digits), Twilio accounts only

    bool operator==(const CallIdentity&) const = default;
};

// `request_uri` is the stack's text form of the Request-URI (without angle brackets).
CallIdentity call_identity(SipAccountKind kind, const SipConfig& config, std::string_view request_uri,
                           SipHeaders headers);

// The user part of a SIP, SIPS or tel URI or of a header value holding one: the part between
// angle brackets when there are some, else up to the first ';'; scheme prefixes removed; the
// text before '@' (a tel URI needs none); user parameters and a password cut off;
// percent-decoded and trimmed. None when empty or when a sip URI has no '@'.
std::optional<std::string> uri_user(std::string_view text);

// "%XX" (either case of hex digits) becomes that byte; any other '%' stays; '+' stays. The bytes
// are then read as UTF-8, invalid sequences replaced by U+FFFD.
std::string pct_decode(std::string_view text);

// A header value split at the commas outside angle brackets; each piece trimmed.
std::vector<std::string> split_addresses(std::string_view value);

// Every address of every header with that name, in order.
std::vector<std::string> header_values(SipHeaders headers, std::string_view name);

// The forwarded-from number of a carrier or PBX call: the first Diversion user that is not the
// called number (the first at all without one); else, with at least two History-Info entries,
// the nearest entry before the current target that is not the called number.
std::optional<std::string> generic_forwarded(SipHeaders headers, const std::optional<std::string>& called);

// Whether the text is a Twilio call SID: "CA" and 32 hexadecimal digits, nothing else. Only
// such a value may ever reach a Twilio request path.
bool is_twilio_call_sid(std::string_view text);

}  // namespace vortell::telephony::sip
