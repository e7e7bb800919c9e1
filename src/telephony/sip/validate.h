// The checks an account passes before it is saved or tested from the account form, and before
// the Telnyx and Zadarma integrations store theirs.
//
// `validate` returns the normalised configuration or the first error, in this order: label (not
// blank, at most 120 characters: db/text_bounds.h), mode (an IP trunk is "coming_soon"), server (prefixes "sips:"/"sip:" and a ":port" cut
// off), port (0 means none), user, optional texts (trimmed, blank is absent), called-number
// header, registration expiry (by kind), keep-alive interval (clamped), codecs (duplicates
// dropped, at least one), calls at once (clamped). The errors are invalid_input, in the UI
// language. `twilio_edge`, `twilio`, `telnyx` and the plain switches pass unchanged.
#pragma once

#include <string_view>

#include "core/error.h"
#include "telephony/sip/config.h"

namespace vortell::telephony::sip {

// Limits [s] and counts kept by `validate`.
inline constexpr std::uint32_t kExpiresMin = 60;
inline constexpr std::uint32_t kExpiresMaxGeneric = 7200;
inline constexpr std::uint32_t kExpiresMaxCarrier = 3600;
inline constexpr std::uint32_t kExpiresMinTwilio = 600;
inline constexpr std::uint32_t kKeepaliveMin = 10;
inline constexpr std::uint32_t kKeepaliveMax = 300;
inline constexpr std::uint32_t kMaxCallsCap = 32;

Result<SipConfig> validate(SipAccountKind kind, std::string_view label, SipConfig config);

// Refuses changes by hand to the accounts an integration manages (Telnyx, Zadarma: invalid_input
// naming the integration's own buttons); twilio and generic accounts pass.
Result<void> managed(SipAccountKind kind);

}  // namespace vortell::telephony::sip
