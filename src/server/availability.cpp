/*
 * Turns a snapshot of settings and live connection states into an answer to whether calls get
 * through, for one phone number and for all of them together. `evaluate` picks the number's call
 * path, has `check_sip` or `check_stream` judge it, then weighs that result against the agent, the
 * switch for taking calls and the schedule. `compute` runs `evaluate` over the numbers, counts the
 * resulting states and derives one level, reason and action from the counts. The functions keep no
 * state between calls: what they judge arrives in `Inputs`, so accounts, agents and time must be
 * filled in beforehand.
 */
#include "server/availability.h"

#include <algorithm>

#include "core/util.h"
#include "server/availability_texts.h"
#include "telephony/schedule.h"

namespace vortell::server::availability {

namespace {

using Kind = telephony::sip::SipAccountKind;
using telephony::sip::SipRegState;

// The verdict on the call path alone, before agent, pause or schedule are considered. `evaluate`
// always shows the label, but uses reason, action and readiness only when none of those earlier
// tests has settled the number's state.
struct PathResult {
    std::string label;
    std::string reason;
    std::optional<AvailabilityAction> action;
    NumberReadiness readiness = NumberReadiness::down;
};

PathResult down(std::string label, std::string reason, AvailabilityAction action) {
    return {std::move(label), std::move(reason), action, NumberReadiness::down};
}
PathResult connecting(std::string label, std::string reason) {
    return {std::move(label), std::move(reason), std::nullopt, NumberReadiness::connecting};
}

// An optional that holds an empty string counts as not filled in, just like one that holds
// nothing.
bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }

std::string sip_label(const AccountBrief& account) {
    switch (account.kind) {
        case Kind::twilio: return "SIP · Twilio";
        case Kind::telnyx: return "SIP · Telnyx";
        case Kind::zadarma: return "SIP · Zadarma";
        // Only generic accounts leave the switch and show the label their owner gave them; the
        // named providers ignore `account.label`.
        case Kind::generic: break;
    }
    return "SIP · " + account.label;
}

// The first test that fails gives the reason, so the order matters: setup problems come before the
// live registration, because a missing server or an incomplete account explains a failed
// registration better than its error does.
PathResult check_sip(const models::PhoneNumber& number, const Inputs& in) {
    using AA = AvailabilityAction;
    if (!number.sip_account_id) return down("SIP", texts::kNoSipAccount.str(), AA::open_numbers);
    const auto found = in.accounts.find(*number.sip_account_id);
    if (found == in.accounts.end()) return down("SIP", texts::kSipAccountGone.str(), AA::open_numbers);
    const AccountBrief& a = found->second;
    // Built before the tests because each later return moves it out; a return must be the last use
    // of `label`.
    std::string label = sip_label(a);
    if (!a.enabled) return down(std::move(label), i18n::format(texts::kSipOff, a.label), AA::open_numbers);
    if (a.server.empty()) return down(std::move(label), i18n::format(texts::kSipNoServer, a.label), AA::open_numbers);
    // Generic accounts have no branch here, since `AccountBrief::of` marks them complete in every
    // case.
    if (!a.complete) {
        if (a.kind == Kind::twilio) return down(std::move(label), texts::kTwilioIncomplete.str(), AA::open_numbers);
        if (a.kind == Kind::telnyx) return down(std::move(label), texts::kTelnyxIncomplete.str(), AA::open_numbers);
        if (a.kind == Kind::zadarma) return down(std::move(label), texts::kZadarmaIncomplete.str(), AA::open_numbers);
    }
    // An error stored on the number outranks the live state: even an account that is registered
    // right now gives down here.
    if (number.status == models::NumberStatus::error) {
        const i18n::Text& why = a.kind == Kind::telnyx    ? texts::kTelnyxNotLinked
                                : a.kind == Kind::zadarma ? texts::kZadarmaNotPointed
                                                          : texts::kTwilioNotPointed;
        return down(std::move(label), why.str(), AA::open_numbers);
    }
    // A live status wins over a start failure, which is looked at only when there is no status at
    // all. A `disabled` status leaves the switch and ends at the last return, the same as an
    // account with neither status nor failure.
    if (a.status) {
        switch (a.status->state) {
            case SipRegState::registered: {
                std::string reason;
                switch (a.kind) {
                    case Kind::twilio: reason = texts::kRegisteredTwilio.str(); break;
                    case Kind::generic: reason = i18n::format(texts::kRegisteredGeneric, a.server); break;
                    case Kind::telnyx: reason = i18n::format(texts::kRegisteredTelnyx, a.server); break;
                    case Kind::zadarma: reason = i18n::format(texts::kRegisteredZadarma, a.server); break;
                }
                return {std::move(label), std::move(reason), std::nullopt, NumberReadiness::ready};
            }
            case SipRegState::error:
                return down(std::move(label),
                            a.status->error ? i18n::format(texts::kRegistrationFailed, a.status->error->str())
                                            : texts::kRegistrationFailedBare.str(),
                            AA::retry);
            case SipRegState::registering:
                return connecting(std::move(label), i18n::format(texts::kRegistering, a.server));
            case SipRegState::disabled: break;
        }
    } else if (a.failure) {
        // A retry that is under way counts as connecting and offers no action. A retry that is
        // merely planned (`retry_at`) stays down with the retry action, and its reason gains a
        // note that it will happen by itself.
        if (a.failure->retrying) return connecting(std::move(label), texts::kRetryingStart.str());
        const auto shown = telephony::sip::failure_status(*a.failure, in.now_ms);
        std::string reason = shown.error ? shown.error->str() : texts::kDidNotStart.str();
        if (a.failure->retry_at) reason += texts::kRetryingAutomatically.get();
        return down(std::move(label), std::move(reason), AA::retry);
    }
    return down(std::move(label), texts::kSipNotRunning.str(), AA::retry);
}

// The local server is tested first because both the manual address and the tunnel depend on it.
// The number's own error comes next, so it also overrides a manual address.
PathResult check_stream(const models::PhoneNumber& number, const Inputs& in) {
    using AA = AvailabilityAction;
    using S = tunnel::TunnelState;
    const StreamBrief& s = in.stream;
    const bool manual = s.source == telephony::PublicUrlSource::manual;
    std::string label = (manual ? texts::kPathManual : texts::kPathTunnel).str();
    const auto or_unknown = [](const std::optional<std::string>& e) { return e ? *e : texts::kUnknownReason.str(); };
    if (!s.server.running)
        return down(std::move(label), i18n::format(texts::kServerDown, or_unknown(s.server.error)), AA::open_numbers);
    if (number.status == models::NumberStatus::error)
        return down(std::move(label), texts::kStreamNotPointed.str(), AA::retry);
    // A manual address is taken as ready without looking at the tunnel, whose state has no bearing
    // on it.
    if (manual) return {std::move(label), texts::kManualUrl.str(), std::nullopt, NumberReadiness::ready};
    switch (s.tunnel.state) {
        case S::stopped: return down(std::move(label), texts::kTunnelOff.str(), AA::open_numbers);
        case S::downloading: return connecting(std::move(label), texts::kTunnelDownloading.str());
        case S::running:
            // A running tunnel without an address yet still counts as starting, since there is
            // nothing calls could be sent to.
            if (s.tunnel.url) return {std::move(label), texts::kTunnelRunning.str(), std::nullopt, NumberReadiness::ready};
            return connecting(std::move(label), texts::kTunnelStarting.str());
        case S::starting: return connecting(std::move(label), texts::kTunnelStarting.str());
        case S::error:
            return down(std::move(label), i18n::format(texts::kTunnelStopped, or_unknown(s.tunnel.error)), AA::retry);
    }
    // Reached only when the state matches none of the cases above; it reads as a tunnel that is
    // off.
    return down(std::move(label), texts::kTunnelOff.str(), AA::open_numbers);
}

// The agent that would answer. The number's own agent when it has one. Otherwise one of the
// agents its forwarding rules reach (rules in order, then the agent for unknown sources): the
// routing decision passes over a paused rule agent, so the first one that is not paused counts,
// and only when all are paused the first of them (the number is then paused, as its calls are).
const AgentBrief* agent_of(const models::PhoneNumber& number, const Inputs& in) {
    // When the number names an agent that no longer exists the result is null and the forwarding
    // rules are not tried. `evaluate` tells this from a number without an agent by looking at
    // `agent_id` again.
    if (number.agent_id) {
        const auto it = in.agents.find(*number.agent_id);
        return it == in.agents.end() ? nullptr : &it->second;
    }
    const AgentBrief* first = nullptr;
    // Gives true only for an agent that exists and is not paused. As a side effect it remembers
    // the first existing agent, paused or not, for the final return; empty and unknown ids leave
    // no trace.
    auto consider = [&](const std::string& id) {
        if (id.empty()) return false;
        const auto it = in.agents.find(id);
        if (it == in.agents.end()) return false;
        if (!first) first = &it->second;
        return !it->second.paused;
    };
    // With rules naming A (paused), then B (deleted), and C for unknown sources, C is returned
    // when it is active; when C is paused too, the result is A.
    for (const auto& rule : number.forward_rules.rules)
        if (consider(rule.agent_id)) return &in.agents.find(rule.agent_id)->second;
    if (const auto& unknown = number.forward_rules.unknown_agent_id; unknown && consider(*unknown))
        return &in.agents.find(*unknown)->second;
    return first;
}

bool is_down_with_retry(const NumberAvailability& n) {
    return n.state == NumberReadiness::down && n.action == AvailabilityAction::retry;
}

}  // namespace

// The check time is made equal before comparing, so two results that differ only in when they were
// computed count as the same.
bool Availability::same_as(const Availability& other) const {
    Availability a = *this;
    a.checked_at = other.checked_at;
    return a == other;
}

AccountBrief AccountBrief::of(const telephony::sip::StoredAccount& account,
                              std::optional<telephony::sip::SipRegStatus> status,
                              std::optional<telephony::sip::StartFailure> failure) {
    AccountBrief b;
    b.failure = std::move(failure);
    b.label = account.label;
    b.server = account.config.server;
    b.status = std::move(status);
    b.enabled = account.enabled;
    b.kind = account.kind;
    const auto& c = account.config;
    switch (account.kind) {
        case Kind::twilio:
            // The three ids only have to be present, while the function domain must also not be
            // empty.
            b.complete = c.twilio && c.twilio->domain_sid && c.twilio->registration_mapping_sid &&
                         c.twilio->build_sid && filled(c.twilio->function_domain);
            break;
        case Kind::generic: b.complete = true; break;
        case Kind::telnyx: b.complete = c.telnyx && filled(c.telnyx->connection_id); break;
        case Kind::zadarma: b.complete = !c.username.empty(); break;
    }
    return b;
}

// Romanian puts "de" between a count and its noun unless the last two digits are 1 to 19: 19 gives
// "19 numere", 20 gives "20 de numere", 101 gives "101 numere". In the other languages both plural
// forms are the same text.
std::string numere(std::uint32_t count) {
    static constexpr i18n::Text kOne{"un număr", "one number", "un numero", "un número"};
    static constexpr i18n::Text kMany{"{} numere", "{} numbers", "{} numeri", "{} números"};
    static constexpr i18n::Text kManyDe{"{} de numere", "{} numbers", "{} numeri", "{} números"};
    if (count == 1) return kOne.str();
    const std::uint32_t rest = count % 100;
    return i18n::format(rest >= 1 && rest <= 19 ? kMany : kManyDe, count);
}

NumberAvailability evaluate(const models::PhoneNumber& number, const Inputs& in) {
    NumberAvailability out;
    out.number_id = number.id;
    out.e164 = number.e164;
    out.label = number.label;
    // This is the number's own agent only. `agent_name` below may come from a forwarding rule, so
    // a name can be set while this id is empty.
    out.agent_id = number.agent_id;
    // Either the provider or the route being SIP is enough for the SIP path.
    out.path = number.provider == models::NumberProvider::sip || number.route == models::NumberRoute::sip
                   ? CallPath::sip
                   : CallPath::stream;
    // Checked even when the agent or a pause decides the state later, because the path label is
    // shown in every case.
    PathResult path = out.path == CallPath::sip ? check_sip(number, in) : check_stream(number, in);
    out.path_label = std::move(path.label);

    const AgentBrief* agent = agent_of(number, in);
    if (agent) out.agent_name = agent->name;
    // Added only to the paused reasons, where it tells which number takes the calls instead; empty
    // without a fallback number.
    const std::string suffix =
        filled(number.fallback_number) ? i18n::format(texts::kCallsGoTo, *number.fallback_number) : std::string();

    auto set = [&out](NumberReadiness state, std::string reason, std::optional<AvailabilityAction> action) {
        out.state = state;
        out.reason = std::move(reason);
        out.action = action;
    };
    // The order is the ranking of reasons. Deliberate pauses come before the path, so a paused
    // agent on a broken path gives paused and `compute` does not count the number as down. The
    // schedule comes last: outside its hours a broken path is still reported as down.
    if (!agent && !number.agent_id) {
        set(NumberReadiness::no_agent, texts::kNoAgent.str(), AvailabilityAction::open_numbers);
    } else if (!agent) {
        set(NumberReadiness::no_agent, texts::kAgentDeleted.str(), AvailabilityAction::open_numbers);
    } else if (agent->paused) {
        set(NumberReadiness::paused, i18n::format(texts::kAgentPaused, agent->name) + suffix, std::nullopt);
    } else if (!in.takes_calls) {
        set(NumberReadiness::paused, texts::kTakeCallsOff.str() + suffix, std::nullopt);
    } else if (path.readiness != NumberReadiness::ready) {
        set(path.readiness, std::move(path.reason), path.action);
    } else if (telephony::is_open(number.schedule, in.tz, in.now_ms)) {
        set(NumberReadiness::ready, std::move(path.reason), path.action);
    } else {
        // A name made of white space alone counts as no name.
        const std::string_view name = util::trim(number.schedule.name);
        const std::string named = name.empty() ? std::string() : i18n::format(texts::kScheduleName, name);
        set(NumberReadiness::paused, i18n::format(texts::kOutsideSchedule, named) + suffix, std::nullopt);
    }
    return out;
}

Availability compute(const Inputs& in) {
    Availability out;
    out.checked_at = in.now_ms;
    out.active_calls = in.active_calls;
    out.takes_calls = in.takes_calls;
    if (in.takes_calls) {
        // The largest count of one registered account, not the sum: accounts with 1 and 2 other
        // devices give 2. It keeps its default while calls are not taken.
        for (const auto& [id, account] : in.accounts)
            if (account.status && account.status->state == SipRegState::registered)
                out.other_devices = std::max(out.other_devices, account.status->other_devices);
    }
    // Returns before any number is evaluated, so the list stays empty here and the reason carries
    // the read error.
    if (in.read_error) {
        // Nothing can be said about the numbers; calls are most likely failing too.
        out.level = AvailabilityLevel::offline;
        out.reason = i18n::format(texts::kNumbersUnreadable, *in.read_error);
        out.action = AvailabilityAction::retry;
        return out;
    }

    std::uint32_t ready = 0, connecting_n = 0, down_n = 0, paused = 0;
    // These point into `out.numbers`, so they are set only in the second loop, once the vector has
    // stopped growing. Adding to it later would leave them dangling.
    const NumberAvailability* first_down = nullptr;
    const NumberAvailability* first_connecting = nullptr;
    bool retry_offered = false;
    out.numbers.reserve(in.numbers.size());
    for (const auto& number : in.numbers) out.numbers.push_back(evaluate(number, in));
    for (const auto& n : out.numbers) {
        switch (n.state) {
            case NumberReadiness::ready: ++ready; break;
            case NumberReadiness::connecting:
                ++connecting_n;
                if (!first_connecting) first_connecting = &n;
                break;
            case NumberReadiness::down:
                ++down_n;
                if (!first_down) first_down = &n;
                retry_offered = retry_offered || is_down_with_retry(n);
                break;
            case NumberReadiness::paused: ++paused; break;
            case NumberReadiness::no_agent: break;
        }
    }
    // Paused numbers are left out although they have an agent; this is the total that the partial
    // texts quote.
    const std::uint32_t with_agent = ready + connecting_n + down_n;
    // One down number that a retry may help is enough to offer retry for the whole summary.
    const auto down_action = retry_offered ? AvailabilityAction::retry : AvailabilityAction::open_numbers;

    if (with_agent + paused == 0) {
        out.level = AvailabilityLevel::unconfigured;
        out.action = AvailabilityAction::open_numbers;
        out.reason = (in.numbers.empty() ? texts::kNoNumbers : texts::kNoNumberHasAgent).str();
    } else if (down_n > 0 && ready > 0) {
        // Comes before connecting: with 2 ready, 1 connecting and 1 down the level is partial and
        // the text speaks of one out of 4.
        out.level = AvailabilityLevel::partial;
        out.reason = down_n == 1 ? i18n::format(texts::kOneOfDown, with_agent, first_down->reason)
                                 : i18n::format(texts::kSomeOfDown, down_n, with_agent, first_down->reason);
        out.action = down_action;
    } else if (connecting_n > 0) {
        // Outranks both offline and online: one connecting number among three ready ones, or among
        // two down ones with none ready, gives connecting.
        out.level = AvailabilityLevel::connecting;
        out.reason = first_connecting->reason;
    } else if (down_n > 0) {
        out.level = AvailabilityLevel::offline;
        out.reason = down_n == 1 ? first_down->reason : i18n::format(texts::kNoneReceive, first_down->reason);
        out.action = down_action;
    } else if (with_agent == 0) {
        out.level = AvailabilityLevel::offline;
        // Nothing is broken here, every number that has an agent is paused. With `takes_calls` off
        // `evaluate` never gets as far as the path, so this branch is then the only one left
        // besides unconfigured.
        out.intentional = true;
        if (!in.takes_calls) {
            out.reason = texts::kOffHere.str();
        } else {
            // Cannot stay null: the first branch has already taken the case of no agent and no
            // paused number, so at least one paused number exists.
            const NumberAvailability* first_paused = nullptr;
            // Compares the finished texts, fallback note included, so two numbers paused for the
            // same cause but with different fallback numbers get the mixed text.
            bool same = true;
            for (const auto& n : out.numbers) {
                if (n.state != NumberReadiness::paused) continue;
                if (!first_paused) first_paused = &n;
                else if (n.reason != first_paused->reason) same = false;
            }
            out.reason = same ? first_paused->reason : texts::kPausedMixed.str();
            out.action = AvailabilityAction::open_numbers;
        }
    } else {
        out.level = AvailabilityLevel::online;
        if (ready == 1) {
            // The search always finds an entry because `ready` is 1, so the result is used without
            // comparing it to the end.
            const auto it = std::find_if(out.numbers.begin(), out.numbers.end(),
                                         [](const NumberAvailability& n) { return n.state == NumberReadiness::ready; });
            out.reason = i18n::format(texts::kOneReceiving, it->e164);
        } else {
            out.reason = i18n::format(texts::kAllReceiving, ready);
        }
        // Paused numbers do not lower the level: with 2 ready and 1 paused it stays online, and
        // the reason only gains a note about the one turned off.
        if (paused > 0) out.reason += i18n::format(texts::kTurnedOffOnPurpose, numere(paused));
    }
    return out;
}

}  // namespace vortell::server::availability
