// The SIP account commands: list, save, test and delete accounts, add a number to an account, and
// choose whether a Twilio number's calls arrive over SIP or through the media stream.
//
// An account's password lives only in the vault ("sip:{id}:password"); results show at most its
// masked form. A password sent back as its mask ("••••..."), blank or absent keeps the stored one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "telephony/sip/records.h"
#include "telephony/sip/state.h"

namespace vortell::commands::sip {

// The application's SIP state, created with the stand-in ports when nothing installed it yet.
telephony::sip::SipState& sip_state(app::AppState& state);

// A password typed in the form, trimmed: none when blank or when it begins with the mask.
std::optional<std::string> new_password(const std::optional<std::string>& typed);

// The configuration saved for the Twilio-managed account: the stored one with only the owner's
// codecs and, when it is a known edge, the owner's edge; server and outbound proxy follow the
// edge when the account has a SIP domain.
telephony::sip::SipConfig twilio_config(const telephony::sip::SipConfig& stored,
                                        const telephony::sip::SipConfig& input);

}  // namespace vortell::commands::sip
