// Whether this computer can take calls right now, on which numbers, and if not, why not and what
// to do about it. `compute` turns one snapshot of the numbers, their agents, the SIP accounts, the
// local server, the tunnel, the "Take calls" switch and the calls in progress into one
// `Availability` record: an overall level, one sentence, an optional action, and one line per
// number. It reads nothing else, changes nothing and cannot fail; its sentences are in the UI
// language of the calling thread.
//
// Per number, three rules in order: the path (SIP account or media stream) gives a readiness and
// a reason; then the agent that would answer (its own, else one reached through its forwarding
// rules, the same agents the routing decision can reach); then the readiness (no agent, a paused
// agent, calls off, a path that is not ready, outside the schedule). The overall level counts
// the numbers by readiness.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/timezone.h"
#include "models/phone_number.h"
#include "server/local_server.h"
#include "server/tunnel/status.h"
#include "telephony/public_address.h"
#include "telephony/sip/records.h"
#include "telephony/sip/state.h"

namespace vortell::server::availability {

enum class AvailabilityLevel { online, partial, offline, connecting, unconfigured };
VORTELL_JSON_ENUM(AvailabilityLevel, "online", "partial", "offline", "connecting", "unconfigured")

enum class NumberReadiness { ready, connecting, down, paused, no_agent };
VORTELL_JSON_ENUM(NumberReadiness, "ready", "connecting", "down", "paused", "no_agent")

enum class AvailabilityAction { retry, open_numbers, open_dashboard };
VORTELL_JSON_ENUM(AvailabilityAction, "retry", "open_numbers", "open_dashboard")

enum class CallPath { sip, stream };
VORTELL_JSON_ENUM(CallPath, "sip", "stream")

struct NumberAvailability {
    std::string number_id;
    std::string e164;  // as stored (the owner's own view, not masked)
    std::string label;
    std::optional<std::string> agent_id;    // the number's own, as stored
    std::optional<std::string> agent_name;  // of the agent that would answer
    CallPath path = CallPath::stream;
    std::string path_label;  // "SIP · Telnyx", "Tunnel · Media Streams"...
    NumberReadiness state = NumberReadiness::down;
    std::string reason;
    std::optional<AvailabilityAction> action;

    bool operator==(const NumberAvailability&) const = default;
};
constexpr auto json_record(const NumberAvailability*) {
    using N = NumberAvailability;
    return json::record<N>("NumberAvailability", json::req("number_id", &N::number_id), json::req("e164", &N::e164),
                           json::req("label", &N::label), json::opt("agent_id", &N::agent_id),
                           json::opt("agent_name", &N::agent_name), json::req("path", &N::path),
                           json::req("path_label", &N::path_label), json::req("state", &N::state),
                           json::req("reason", &N::reason), json::opt("action", &N::action));
}

struct Availability {
    AvailabilityLevel level = AvailabilityLevel::unconfigured;
    std::string reason;
    std::optional<AvailabilityAction> action;
    // Every number with an agent is paused on purpose.
    bool intentional = false;
    std::uint32_t active_calls = 0;  // on telephone paths
    std::vector<NumberAvailability> numbers;
    std::int64_t checked_at = 0;  // [ms since the Unix epoch]
    bool takes_calls = false;
    std::uint32_t other_devices = 0;

    bool operator==(const Availability&) const = default;
    // Equal in everything but `checked_at`: nothing the owner would see changed.
    bool same_as(const Availability& other) const;
};
constexpr auto json_record(const Availability*) {
    using A = Availability;
    return json::record<A>("Availability", json::req("level", &A::level), json::req("reason", &A::reason),
                           json::opt("action", &A::action), json::req("intentional", &A::intentional),
                           json::req("active_calls", &A::active_calls), json::req("numbers", &A::numbers),
                           json::req("checked_at", &A::checked_at), json::req("takes_calls", &A::takes_calls),
                           json::req("other_devices", &A::other_devices));
}

struct AgentBrief {
    std::string name;
    bool paused = false;
};

struct AccountBrief {
    std::optional<telephony::sip::StartFailure> failure;
    std::string label;
    std::string server;
    std::optional<telephony::sip::SipRegStatus> status;  // none: no user agent runs
    bool enabled = true;
    bool complete = true;  // the carrier-side setup of the account is done
    telephony::sip::SipAccountKind kind = telephony::sip::SipAccountKind::generic;

    static AccountBrief of(const telephony::sip::StoredAccount& account,
                           std::optional<telephony::sip::SipRegStatus> status,
                           std::optional<telephony::sip::StartFailure> failure);
};

struct StreamBrief {
    ServerStatus server;
    tunnel::TunnelStatus tunnel;
    telephony::PublicUrlSource source = telephony::PublicUrlSource::none;
};

struct Inputs {
    std::vector<models::PhoneNumber> numbers;
    StreamBrief stream;
    std::map<std::string, AgentBrief, std::less<>> agents;
    std::map<std::string, AccountBrief, std::less<>> accounts;
    std::int64_t now_ms = 0;
    std::uint32_t active_calls = 0;
    timezone::Effective tz;
    bool takes_calls = false;
    // Why the numbers, agents or accounts could not be read (the database's message): the record
    // then says so instead of describing a computer without numbers.
    std::optional<std::string> read_error;
};

// The record of a snapshot.
Availability compute(const Inputs& in);
// One number's line.
NumberAvailability evaluate(const models::PhoneNumber& number, const Inputs& in);
// "one number", "{} numbers" in the UI language (Romanian: "un număr", "{} numere", "{} de numere").
std::string numere(std::uint32_t count);

}  // namespace vortell::server::availability
