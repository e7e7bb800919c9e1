// The built-in agent templates (receptionist, appointments, customer support, orders) and the
// blank agent every new agent starts from. Pure functions of the UI language and their
// arguments; they cannot fail.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "models/agent.h"

namespace vortell::db::templates {

// The three stage choices of a new agent, in the order stt, llm, tts.
struct Stages {
    models::StageConfig stt;
    models::StageConfig llm;
    models::StageConfig tts;
};

// The four templates in catalogue order, titled and described in the current UI language.
std::vector<models::AgentTemplate> list();
// (title, description) of a template in the current UI language.
std::pair<std::string, std::string> meta(models::AgentTemplateId id);

// The blank agent: localized greeting, goodbye and fillers of `language` ("auto" reads as
// Romanian) over the record defaults.
models::AgentInput blank_with(std::string name, const Stages& stages, models::AgentLanguage language);
// A template agent: the blank agent named and described in the UI language, with the template's
// colour, first message and prompt in the agent's language.
models::AgentInput build_with(models::AgentTemplateId id, const Stages& stages,
                              models::AgentLanguage language);
// `blank_with` over the unconfigured stage choices, in Romanian.
models::AgentInput blank_input(std::string name);

// The template's first message and prompt in a text language (0 ro, 1 en, 2 it, 3 es).
std::string_view first_message(models::AgentTemplateId id, int text_language);
std::string_view prompt(models::AgentTemplateId id, int text_language);

}  // namespace vortell::db::templates
