/*
 * Renders an agent's three texts as one call would get them at one instant, and collects the
 * problems found on the way. A single CallVars is filled first and then feeds the renderings and
 * the time line, so they agree on moment, zone, caller and thresholds. The checks read the raw
 * texts and never stop the rendering, so one result carries both.
 */
#include "engine/prompt/texts_preview.h"

#include "core/i18n.h"
#include "core/util.h"
#include "engine/prompt/prompt_vars.h"
#include "engine/prompt/template.h"

namespace vortell::engine::prompt_vars {
namespace {

// Instants the preview accepts: the years 1 to 9999 in UTC, where every date reads with a
// four-digit year. Anything else previews the current time.
constexpr std::int64_t kFirstInstantMs = -62'135'596'800'000;  // 0001-01-01T00:00:00Z
// Inclusive: one millisecond more is 10000-01-01T00:00:00Z, a five-digit year.
constexpr std::int64_t kLastInstantMs = 253'402'300'799'999;   // 9999-12-31T23:59:59.999Z

constexpr i18n::Text kBadMorning{"Pragul salutului de dimineață („{}”) nu e o oră validă (HH:MM).",
                                 "The morning greeting threshold (“{}”) isn't a valid time (HH:MM).",
                                 "La soglia del saluto del mattino («{}») non è un orario valido (HH:MM).",
                                 "El umbral del saludo de la mañana («{}») no es una hora válida (HH:MM)."};
constexpr i18n::Text kBadDay{"Pragul salutului de zi („{}”) nu e o oră validă (HH:MM).",
                             "The daytime greeting threshold (“{}”) isn't a valid time (HH:MM).",
                             "La soglia del saluto del giorno («{}») non è un orario valido (HH:MM).",
                             "El umbral del saludo del día («{}») no es una hora válida (HH:MM)."};

// Appends, so the order of the calls is the order of the issues in the preview.
void add_issues(std::vector<TextIssue>& out, const char* field, std::string_view text) {
    for (auto& issue : check(text)) out.push_back({field, issue.pos, std::move(issue.message)});
}

}  // namespace

TextsPreview preview_texts(const models::AgentInput& agent, std::optional<std::int64_t> at_ms,
                           std::optional<std::string> caller_number, const timezone::Effective& zone,
                           std::int64_t now_ms) {
    const auto& adv = agent.advanced;
    // Out-of-range input is replaced, not rejected: 253'402'300'800'000 is one past the last
    // instant and gives now_ms.
    const std::int64_t instant = (at_ms && *at_ms >= kFirstInstantMs && *at_ms <= kLastInstantMs) ? *at_ms : now_ms;

    CallVars vars;
    vars.agent_name = agent.name;
    // From here on an absent number and an empty one are the same.
    vars.caller_number = caller_number.value_or(std::string());
    vars.lang = agent.language;
    vars.set_now(instant, zone);
    vars.set_thresholds(adv.greeting_morning_until, adv.greeting_day_until);

    TextsPreview out;
    add_issues(out.issues, "prompt", agent.prompt);
    add_issues(out.issues, "first_message", agent.first_message);
    add_issues(out.issues, "goodbye_message", adv.goodbye_message);
    // The thresholds went into vars as typed, valid or not; a bad one just adds an issue here.
    // Both use the field "greeting", so the message, which quotes the value, tells them apart.
    if (!parse_hm(adv.greeting_morning_until)) {
        out.issues.push_back({"greeting", 0, i18n::format(kBadMorning, adv.greeting_morning_until)});
    }
    if (!parse_hm(adv.greeting_day_until)) {
        out.issues.push_back({"greeting", 0, i18n::format(kBadDay, adv.greeting_day_until)});
    }
    out.prompt = render(agent.prompt, vars);
    out.first_message = render(agent.first_message, vars);
    out.goodbye_message = render(adv.goodbye_message, vars);
    out.time_line = vars.prompt_line();
    return out;
}

TextsPreview preview_texts_now(const models::AgentInput& agent, std::optional<std::int64_t> at_ms,
                               std::optional<std::string> caller_number) {
    return preview_texts(agent, at_ms, std::move(caller_number), timezone::effective(), util::now_ms());
}

}  // namespace vortell::engine::prompt_vars
