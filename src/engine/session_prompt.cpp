// The session's side of the system prompt: the call's tool set, its prompt variables and the
// system message of the conversation.
#include "core/timezone.h"
#include "core/util.h"
#include "engine/session.h"
#include "engine/system_prompt.h"

namespace vortell::engine {

// Builds the tools and the system message from the agent's settings and the state of the call.
// system_text falls back to toolset_for while tools_ has no specs, and to call_vars_in when no
// clock line is stored. Transfer is offered only with its setting on, a non-blank number and an
// attached transport that can transfer, so a set built before the transport attaches lacks it.
tools::ToolSet Session::toolset_for(const models::AgentInput& agent) const {
    tools::BuiltinToolOptions options;
    options.hang_up = agent.advanced.agent_can_hangup;
    options.transfer = agent.advanced.transfer_enabled && agent.advanced.transfer_number &&
                       !util::trim(*agent.advanced.transfer_number).empty() && transport_ &&
                       transport_->can_transfer();
    options.documents = !agent.knowledge_doc_ids.empty() && ctx_->knowledge() != nullptr;
    options.place_lookup = agent.advanced.place_lookup;
    tools::ToolSet set = tools::build_toolset(agent, options);
    tools::apply_preambles(set, agent);
    return set;
}

prompt_vars::CallVars Session::call_vars_in(models::AgentLanguage lang) const {
    prompt_vars::CallVars vars;
    vars.agent_name = agent_.name;
    vars.caller_number = caller_;
    vars.called_number = to_number_;
    vars.forwarded_number = forwarded_from_;
    vars.call_id = call_id_;
    vars.lang = lang;
    vars.set_now(util::now_ms(), timezone::effective());
    vars.set_thresholds(agent_.advanced.greeting_morning_until, agent_.advanced.greeting_day_until);
    return vars;
}

std::string Session::system_text(const std::optional<std::string>& context,
                                 const std::optional<std::string>& opening) const {
    // The hook's text replaces the built prompt entirely; the context is still appended, but the
    // opening line and the memory are not handed over.
    if (ctx_->hooks.system_prompt) {
        std::string system = ctx_->hooks.system_prompt(*this);
        if (context) system += "\n\n" + *context;
        return system;
    }
    PromptExtras extras;
    extras.clock_line = clock_line_ ? *clock_line_ : call_vars_in(agent_.language).prompt_line();
    extras.opening_line = opening;
    extras.memory = memory_;
    // Both branches yield a temporary, a copy in the case of tools_, which the const reference
    // keeps alive until the return.
    const tools::ToolSet& set = tools_.specs.empty() ? toolset_for(agent_) : tools_;
    return system_prompt(agent_, context, set, extras);
}

}  // namespace vortell::engine
