/*
 * Turns the end state of a call into an AlertPlan value; nothing is sent or stored here.
 * plan_alerts tests its cases in order and returns from the first failure it finds, so provider
 * switches and the agent's turns count only when the call did not fail. Problems from all paths
 * get their cause from alert_cause, which folds error codes into a few groups.
 */
#include "engine/finish/alerts.h"

#include <algorithm>

#include "core/catalog.h"
#include "core/i18n.h"

namespace vortell::engine {

namespace {
constexpr i18n::Text kUnknownError{"Eroare necunoscută", "Unknown error", "Errore sconosciuto", "Error desconocido"};
}  // namespace

std::string unknown_error_text() { return std::string(kUnknownError.get()); }

AlertCause alert_cause(ErrorCode code) {
    switch (code) {
        case ErrorCode::no_credit: return AlertCause::no_credit;
        case ErrorCode::missing_key:
        case ErrorCode::unauthorized: return AlertCause::key_rejected;
        case ErrorCode::rate_limited: return AlertCause::rate_limited;
        case ErrorCode::timeout:
        case ErrorCode::network:
        case ErrorCode::provider_unavailable: return AlertCause::provider_down;
        // Codes not listed above land here, internal among them.
        default: return AlertCause::other;
    }
}

AlertPlan plan_alerts(const std::optional<FatalStage>& fatal, bool failed, const std::optional<std::string>& error,
                      bool rescued, const std::vector<providers::Switch>& switches, std::uint32_t agent_turns) {
    AlertPlan plan;
    if (fatal) {
        AlertProblem p;
        p.rescued = rescued;
        p.stage = fatal->stage;
        p.provider = fatal->provider;
        p.cause = alert_cause(fatal->error.code);
        p.detail = providers::cause_text(fatal->error);
        plan.problems.push_back(std::move(p));
        return plan;
    }
    if (failed) {
        // This failure arrives as text without a code, so it is wrapped as internal and its cause
        // comes out as other. Stage and provider stay empty because nothing here names them.
        const AppError e = AppError::make(ErrorCode::internal, error.value_or(unknown_error_text()));
        AlertProblem p;
        p.rescued = rescued;
        p.cause = alert_cause(e.code);
        p.detail = providers::cause_text(e);
        plan.problems.push_back(std::move(p));
        return plan;
    }
    // With no agent turns the optional stays empty, which differs from false: three turns and one
    // switch give false, three turns and no switch give true.
    if (agent_turns > 0) plan.calls_ok_without_switch = switches.empty();
    std::vector<std::pair<models::PipelineStage, std::string>> seen;
    for (const auto& sw : switches) {
        // The key is the provider left, not the one reached. In one stage, A to B, B to C, then A
        // to C give two problems: A with target B, and B with target C. The first switch in list
        // order supplies target, cause and detail.
        const std::pair key{sw.stage, sw.from.provider};
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        AlertProblem p;
        p.kind = AlertProblem::Kind::fallback;
        const catalog::ProviderSpec* spec = catalog::get(sw.to.provider);
        // An id absent from the catalog is shown as it stands.
        p.target = spec ? catalog::display_name(*spec) : sw.to.provider;
        p.stage = sw.stage;
        p.provider = sw.from.provider;
        p.cause = alert_cause(sw.code);
        p.detail = sw.cause;
        plan.problems.push_back(std::move(p));
    }
    return plan;
}

}  // namespace vortell::engine
