/*
 * Turns a call's forwarded-from text, matched number and the `auto_answer` flag into one route
 * with its reason. Trouble on the way narrows the choice instead of surfacing as an error: a rule
 * agent that is missing or paused gives way to the number's own agent, and an own agent that does
 * not load counts as no agent. The decision then sends such a call to the fallback number or
 * rejects it. The steps pass their results on as values; the only thing written is the
 * forwarded-call record on the number's row.
 */
#include "telephony/routes.h"

#include <algorithm>

#include "core/log.h"
#include "core/util.h"
#include "db/agents.h"
#include "db/text_bounds.h"
#include "models/phone.h"
#include "telephony/number_match.h"
#include "telephony/schedule.h"

namespace vortell::telephony {
namespace {

spdlog::logger& logger() {
    static spdlog::logger& l = log::get("telephony");
    return l;
}

Result<models::Agent> load_agent(db::Db& db, std::string_view id) {
    return db.with([&](db::Conn& c) { return db::agents::get(c, id); });
}

// `reason` is kept as a view, so pass only text that outlives the route, such as the
// `route_reason` constants.
Route refuse(const models::PhoneNumber& number, std::string_view reason) {
    if (number.fallback_number && !number.fallback_number->empty()) {
        return Route{Route::Forward{*number.fallback_number}, reason};
    }
    return Route{Route::Reject{}, reason};
}

}  // namespace

std::optional<std::string> forwarded_number(const std::optional<std::string>& raw,
                                            const std::optional<models::PhoneNumber>& number,
                                            const std::optional<std::string>& called) {
    std::string reference;
    // The catch-all's "*" is no phone number to clean or compare against, so the dialled number
    // stands in for it.
    if (number && number->e164 != "*") {
        reference = number->e164;
    } else if (called) {
        reference = *called;
    }
    auto cleaned = phone::clean_forwarded(raw, reference);
    if (!cleaned) return std::nullopt;
    if (did_matches(*cleaned, reference)) return std::nullopt;
    // Matters when the reference was the stored `e164` and the carrier dialled another form or
    // number; otherwise it repeats the check above.
    if (called && did_matches(*cleaned, *called)) return std::nullopt;
    return cleaned;
}

std::optional<std::string> forward_choice(const models::PhoneNumber& number,
                                          const std::optional<std::string>& forwarded_from) {
    if (!forwarded_from) return std::nullopt;
    const std::string_view from = util::trim(*forwarded_from);
    if (from.empty()) return std::nullopt;
    for (const auto& rule : number.forward_rules.rules) {
        // A matching rule with an empty agent is skipped, not final: a later rule for the same
        // number, or the unknown-caller agent, can still win.
        if (!rule.agent_id.empty() && did_matches(rule.from, from)) return rule.agent_id;
    }
    const auto& unknown = number.forward_rules.unknown_agent_id;
    if (unknown && !unknown->empty()) return unknown;
    return std::nullopt;
}

std::optional<models::Agent> pick_agent(db::Db& db, const std::optional<models::PhoneNumber>& number,
                                        const std::optional<std::string>& forwarded_from,
                                        std::int64_t at_ms) {
    if (!number) return std::nullopt;
    if (forwarded_from) {
        // Recorded before any agent is chosen, so the number keeps its last forwarding even when
        // the call ends up refused. The text is cut to the column's bound and a negative time
        // becomes 0.
        auto recorded = db.with([&](db::Conn& c) {
            return c.execute("UPDATE numbers SET last_forwarded_from = ?2, last_forwarded_at = ?3 WHERE id = ?1",
                             number->id, db::text_bounds::cut(*forwarded_from, db::text_bounds::kPhoneChars),
                             std::max<std::int64_t>(at_ms, 0));
        });
        if (!recorded) {
            logger().warn("numere: ultimul apel redirecționat nu a fost reținut: {}", recorded.error().text());
        }
    }
    if (auto chosen = forward_choice(*number, forwarded_from)) {
        auto agent = load_agent(db, *chosen);
        // Both failing branches only log and fall through to the number's own agent below; only a
        // loaded agent that is not paused returns from here.
        if (!agent) {
            logger().info("rutare: agentul din regula de redirecționare nu mai există → agentul implicit");
        } else if (agent->input.status == models::AgentStatus::paused) {
            logger().info("rutare: agentul „{}” din regula de redirecționare e în pauză → agentul implicit",
                          agent->input.name);
        } else {
            logger().info("rutare: apel redirecționat → agentul „{}” (regulă)", agent->input.name);
            return std::move(*agent);
        }
    }
    if (!number->agent_id) return std::nullopt;
    auto agent = load_agent(db, *number->agent_id);
    if (!agent) return std::nullopt;
    return std::move(*agent);
}

Route decide(const std::optional<models::PhoneNumber>& number, const std::optional<models::Agent>& agent,
             bool auto_answer, const timezone::Effective& zone, std::int64_t at_ms) {
    // Without a number there is no fallback to forward to.
    if (!number) return Route{Route::Reject{}, route_reason::kNotImported};
    // The order fixes which reason is reported: a closed number that also lacks an agent gives
    // `kClosed`, not `kNoAgent`.
    if (!auto_answer) return refuse(*number, route_reason::kAutoAnswerOff);
    if (!is_open(number->schedule, zone, at_ms)) return refuse(*number, route_reason::kClosed);
    if (!agent) return refuse(*number, route_reason::kNoAgent);
    if (agent->input.status == models::AgentStatus::paused) return refuse(*number, route_reason::kAgentPaused);
    return Route{Route::Answer{*agent}, route_reason::kAgent};
}

RoutedCall route_call(db::Db& db, const std::optional<models::PhoneNumber>& number,
                      const std::optional<std::string>& raw_forwarded, const std::optional<std::string>& called,
                      bool auto_answer, std::int64_t at_ms) {
    auto forwarded = forwarded_number(raw_forwarded, number, called);
    // Needs the cleaned number, not the raw text, and borrows it; `forwarded` may be moved out
    // only in the return below.
    auto agent = pick_agent(db, number, forwarded, at_ms);
    auto route = decide(number, agent, auto_answer, timezone::effective(), at_ms);
    return RoutedCall{std::move(route), std::move(forwarded)};
}

}  // namespace vortell::telephony
