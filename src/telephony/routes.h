// The routing decision of every incoming call, whatever brought it (a SIP INVITE, Twilio's voice
// webhook): answer with an agent, forward to the owner's fallback number, or refuse.
//
//   raw forwarded-from ──forwarded_number──▶ forwarded ──pick_agent──▶ agent ──decide──▶ Route
//
// Once the transport has matched the called number to a stored `PhoneNumber` (or to none) it
// calls `route_call`, which runs the three steps in that order with a fresh settings copy's
// `auto_answer`, the effective time zone and the clock; the transport then acts on the `Route`.
// `forwarded_number`, `forward_choice`, `decide` and `is_open` (schedule.h) are pure;
// `pick_agent` reads agents and records the forwarded call on the number, each in its own short
// `Db::with`, and never fails.
//
// Log lines: "rutare: ..." (area "telephony"), never with a number in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/timezone.h"
#include "db/db.h"
#include "models/agent.h"
#include "models/phone_number.h"

namespace vortell::telephony {

// The reasons of a decision: short Romanian texts for log lines and SIP refusal texts.
namespace route_reason {
inline constexpr std::string_view kNotImported = "numărul nu e importat în Vortell";
inline constexpr std::string_view kAutoAnswerOff = "„Răspuns automat” este oprit";
inline constexpr std::string_view kClosed = "în afara programului";
inline constexpr std::string_view kNoAgent = "numărul nu are agent";
inline constexpr std::string_view kAgentPaused = "agentul e în pauză";
inline constexpr std::string_view kAgent = "agent";
}  // namespace route_reason

struct Route {
    struct Answer {
        models::Agent agent;  // a copy of the whole stored agent
        bool operator==(const Answer&) const = default;
    };
    struct Forward {
        std::string fallback;  // the number's `fallback_number` exactly as stored
        bool operator==(const Forward&) const = default;
    };
    struct Reject {
        bool operator==(const Reject&) const = default;
    };

    std::variant<Answer, Forward, Reject> action;
    std::string_view reason;  // one of `route_reason`

    const Answer* answer() const { return std::get_if<Answer>(&action); }
    const Forward* forward() const { return std::get_if<Forward>(&action); }
    bool rejected() const { return std::holds_alternative<Reject>(action); }
    bool operator==(const Route&) const = default;
};

// The forwarded-from number of a call, cleaned (`phone::clean_forwarded`) against the reference
// number: the matched number's `e164`, or `called` when there is no number or it is the
// catch-all "*". None when `raw` is absent, withheld or not a plausible number, and when the
// cleaned number is the reference or the called number itself (`did_matches`): the carrier only
// repeated the line's own number.
std::optional<std::string> forwarded_number(const std::optional<std::string>& raw,
                                            const std::optional<models::PhoneNumber>& number,
                                            const std::optional<std::string>& called);

// The agent id the number's forwarding rules give a call forwarded from `forwarded_from`: the
// first rule, in list order, with a non-empty agent whose `from` matches the trimmed number
// (`did_matches`); else a non-empty `unknown_agent_id`; none when `forwarded_from` is absent or
// blank.
std::optional<std::string> forward_choice(const models::PhoneNumber& number,
                                          const std::optional<std::string>& forwarded_from);

// The agent that should take the call. With a forwarded-from number it is first recorded on the
// number (`last_forwarded_from`, `last_forwarded_at` = `at_ms`; a failure is logged), then the
// rule's agent is taken when it loads and is not paused; otherwise the number's own agent (a
// paused one too: `decide` refuses it), none when it has none or it does not load.
std::optional<models::Agent> pick_agent(db::Db& db, const std::optional<models::PhoneNumber>& number,
                                        const std::optional<std::string>& forwarded_from,
                                        std::int64_t at_ms);

// The first rule that applies: no number: reject; calls not taken (`auto_answer` off), outside
// the number's hours in `zone`, no agent, or a paused agent: refuse; otherwise answer. Refusing
// forwards to the number's `fallback_number` when it is set and not empty, else rejects; both
// keep the reason.
Route decide(const std::optional<models::PhoneNumber>& number, const std::optional<models::Agent>& agent,
             bool auto_answer, const timezone::Effective& zone, std::int64_t at_ms);

// What a transport needs after routing a call: the decision and the cleaned forwarded-from
// number (for the call record and the agent's variables).
struct RoutedCall {
    Route route;
    std::optional<std::string> forwarded_from;
};

// The entry point of every incoming call: `forwarded_number`, `pick_agent`, then `decide` in
// the application's effective time zone (read at this moment) at `at_ms`. `auto_answer` comes
// from the caller's fresh copy of the settings.
RoutedCall route_call(db::Db& db, const std::optional<models::PhoneNumber>& number,
                      const std::optional<std::string>& raw_forwarded, const std::optional<std::string>& called,
                      bool auto_answer, std::int64_t at_ms);

}  // namespace vortell::telephony
