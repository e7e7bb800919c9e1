// The SIP account commands: list, save, test and delete accounts, add a number to an account, and
// choose whether a Twilio number's calls arrive over SIP or through the media stream.
//
// An account's password lives only in the vault ("sip:{id}:password"); results show at most its
// masked form. A password sent back as its mask ("••••..."), blank or absent keeps the stored one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/state.h"
#include "platform/runtime/runtime.h"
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

// Telephony at start-up and shutdown. `install_user_agents` puts the real SIP user agents in
// place of the stand-in (before the first command); `start_telephony` is the background task of
// start-up that starts every enabled account and the retry loop; `stop_telephony` stops every
// user agent at exit, waiting at most 3 s (blocking: not from the runtime); `refuse_calls`, as the
// stop begins, has every user agent refuse the calls still being set up and every new one at once
// (returns at once).
void install_user_agents(app::AppState& state, runtime::Runtime& rt);
boost::asio::awaitable<void> start_telephony(app::AppState& state);
void refuse_calls(app::AppState& state);
void stop_telephony(app::AppState& state);

}  // namespace vortell::commands::sip
