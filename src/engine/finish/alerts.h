// The end of a call (engine/finish/): finalisation on the session's last task (finalize.cpp),
// what the call cost, the owner's alerts, the summary request, the post-call webhook, the masking
// of sensitive data in what is stored, and the calls a previous run left live. Finalisation is
// the session's own last task (the session room owns that seam); the rest are plain functions it
// calls.
//
// What a finished phone call tells the owner-alert service: failures of the call and provider
// fallbacks, or that calls work again. The engine works out the problems (`plan_alerts`); the alert
// service (through `EngineHooks::alerts`) throttles and delivers them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "models/stage.h"
#include "providers/fallback.h"

namespace vortell::engine {

// "Unknown error" in the application's language: the detail of a failure that gave none.
std::string unknown_error_text();

enum class AlertCause : std::uint8_t { no_credit, key_rejected, rate_limited, provider_down, other };
AlertCause alert_cause(ErrorCode code);

struct AlertProblem {
    enum class Kind : std::uint8_t { call_failure, fallback };
    Kind kind = Kind::call_failure;
    bool rescued = false;                        // call_failure: the owner took the call over
    std::string target;                          // fallback: display name of the provider switched to
    std::optional<models::PipelineStage> stage;  // the failed stage, when known
    std::optional<std::string> provider;         // the failed provider id, when known
    AlertCause cause = AlertCause::other;
    std::string detail;
    bool operator==(const AlertProblem&) const = default;
};

struct AlertPlan {
    std::vector<AlertProblem> problems;
    // Set when the call worked (an agent reply was stored): "calls are fine", with whether the
    // call needed no provider switch.
    std::optional<bool> calls_ok_without_switch;
    bool operator==(const AlertPlan&) const = default;
};

// The fatal stage failure of the call, when one ended it.
struct FatalStage {
    AppError error;
    std::optional<std::string> provider;
    models::PipelineStage stage = models::PipelineStage::llm;
};

// Three exclusive cases: a fatal stage failure; else an error status; else the all-clear (when
// the agent replied) and one fallback alert per stage and provider that failed over.
AlertPlan plan_alerts(const std::optional<FatalStage>& fatal, bool failed, const std::optional<std::string>& error,
                      bool rescued, const std::vector<providers::Switch>& switches, std::uint32_t agent_turns);

}  // namespace vortell::engine
