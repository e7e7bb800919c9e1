/*
 * Formats one recorded step as text, with arguments and result clipped separately to one shared
 * limit.
 */
#include "after_call/records.h"

#include <fmt/format.h>

#include "after_call/texts.h"

namespace vortell::after_call {

namespace {
constexpr std::size_t kEffectClip = 400;  // [characters] of arguments and of result
}  // namespace

std::string previous_effect_line(const AfterCallStep& step) {
    // Every status but succeeded, running included, reads as unknown; a missing result leaves
    // nothing after the colon.
    return fmt::format("- {} · {} cu {} → {}: {}", step.server_name, step.tool, clip(step.args, kEffectClip),
                       step.status == StepStatus::succeeded ? "reușit" : "rezultat necunoscut",
                       clip(step.result.value_or(""), kEffectClip));
}

}  // namespace vortell::after_call
