// The session's side of the system prompt: the call's tool set, its prompt variables and the
// system message of the conversation.
#include "core/i18n.h"
#include "core/log.h"
#include "core/timezone.h"
#include "engine/common/log_impl.h"
#include "languages/call_lang.h"
#include "core/util.h"
#include "engine/session/session.h"
#include "engine/prompt/system_prompt.h"

namespace vortell::engine {

namespace {

// The four texts run Romanian, English, Italian, Spanish; apply_lang_switch fills {} with the
// language's name.
constexpr i18n::Text kCallLanguage{
    "Limba apelului: {}",
    "Call language: {}",
    "Lingua della chiamata: {}",
    "Idioma de la llamada: {}",
};

}  // namespace

// The order matters: the hook extends the built-in set, and the preambles come last so that they
// also cover what the hook added. language_prompts passes a modified copy of the agent to get the
// set for another language.
tools::ToolSet Session::toolset_for(const models::AgentInput& agent) const {
    tools::BuiltinToolOptions options;
    options.hang_up = agent.advanced.agent_can_hangup;
    // Transfer needs the setting, a number that is not blank and a transport able to do it. A
    // number of two spaces trims to nothing and leaves the option off, as does a null transport.
    options.transfer = agent.advanced.transfer_enabled && agent.advanced.transfer_number &&
                       !util::trim(*agent.advanced.transfer_number).empty() && transport_ &&
                       transport_->can_transfer();
    options.documents = !agent.knowledge_doc_ids.empty() && ctx_->knowledge() != nullptr;
    options.place_lookup = agent.advanced.place_lookup;
    if (lang_kit_) options.languages = lang_kit_->languages();
    tools::ToolSet set = tools::build_toolset(agent, options);
    if (ctx_->hooks.extend_toolset) ctx_->hooks.extend_toolset(agent.mcp_servers, set);
    tools::apply_preambles(set, agent);
    return set;
}

prompt_vars::CallVars Session::call_vars_in(models::AgentLanguage lang) const {
    return call_vars_at(lang, timezone::effective(), util::now_ms());
}

// Takes the zone and the moment as arguments so that both can be fixed; call_vars_in passes the
// current ones.
prompt_vars::CallVars Session::call_vars_at(models::AgentLanguage lang, const timezone::Effective& zone,
                                            std::int64_t now_ms) const {
    prompt_vars::CallVars vars;
    vars.agent_name = agent_.name;
    vars.caller_number = caller_;
    vars.called_number = to_number_;
    vars.forwarded_number = forwarded_from_;
    vars.call_id = call_id_;
    vars.lang = lang;
    vars.set_now(now_ms, zone);
    vars.set_thresholds(agent_.advanced.greeting_morning_until, agent_.advanced.greeting_day_until);
    return vars;
}

std::string Session::system_text(const std::optional<std::string>& context,
                                 const std::optional<std::string>& opening) const {
    // The hook's text replaces the built prompt entirely: only the context is appended, and the
    // opening, memory and clock line are not added here.
    if (ctx_->hooks.system_prompt) {
        std::string system = ctx_->hooks.system_prompt(*this);
        if (context) system += "\n\n" + *context;
        return system;
    }
    PromptExtras extras;
    extras.clock_line = clock_line_ ? *clock_line_ : call_vars_in(agent_.language).prompt_line();
    extras.opening_line = opening;
    extras.memory = memory_;
    if (lang_kit_) extras.languages = lang_kit_->languages();
    // An empty tools_ means no set is stored yet, so one is built on the spot. The conditional
    // yields a temporary in both cases, and the const reference keeps it alive until the return.
    const tools::ToolSet& set = tools_.specs.empty() ? toolset_for(agent_) : tools_;
    return system_prompt(agent_, context, set, extras);
}

// Requires lang_kit_, which is dereferenced unchecked, and a tools_ already built, since it goes
// in as the base language's set.
tools::LangPrompts Session::language_prompts(const std::string& base_prompt, const std::optional<std::string>& context,
                                             const std::optional<std::string>& opening) const {
    tools::LangPrompts out{lang_kit_->base, base_prompt, tools_, {}, lang_kit_->rule_lang};
    for (const auto& profile : agent_.languages) {
        // A blank prompt gets no entry in by_lang.
        if (util::trim(profile.prompt).empty()) continue;
        models::AgentInput a = agent_;
        a.language = profile.language;
        a.prompt = profile.prompt;
        // Cleared on the copy only; agent_ keeps its phrases.
        a.advanced.closing_phrases.clear();
        tools::ToolSet set = toolset_for(a);
        PromptExtras extras;
        extras.clock_line = call_vars_in(profile.language).prompt_line();
        extras.languages = lang_kit_->languages();
        extras.opening_line = opening;
        extras.memory = memory_;
        // Memory is rendered again in the profile's language when memory_in_ can do it; otherwise
        // the text in memory_ is used.
        if (memory_ && memory_in_) extras.memory = memory_in_(profile.language);
        std::string prompt = system_prompt(a, context, set, extras);
        const std::string code = models::agent_language_code(profile.language).value_or("ro");
        // Two profiles with the same code leave one entry, the later one.
        out.by_lang.insert_or_assign(code, std::make_pair(std::move(prompt), std::move(set)));
    }
    return out;
}

// Applied from apply_step once a step is released. Without a language kit it changes nothing.
void Session::apply_lang_switch(LangSwitch& sw) {
    if (!lang_kit_) return;
    const std::string old = lang_;
    lang_ = sw.code;
    const auto target = languages::CallLang::parse(sw.code);
    // A language with no core index leaves lang_idx_ at its previous value, while lang_ already
    // holds the new code.
    if (target && target->core()) lang_idx_ = *target->core();
    if (sw.tts) {
        // The outgoing chain is kept in a list, not dropped, so it stays reachable after the
        // switch.
        if (chains_.tts) replaced_tts_.push_back(chains_.tts);
        chains_.tts = sw.tts;
    }
    if (sw.stt) {
        if (chains_.stt) replaced_stt_.push_back(chains_.stt);
        chains_.stt = sw.stt;
    }
    // A switch to the language already in use may still replace the chains above, but prompt,
    // tools, fillers and phase stay as they are.
    if (old == lang_) return;
    // The prompt and its tool set change together, so the next reply is not given tools that
    // differ from its instructions. Only a leading system message is rewritten; the rest of the
    // history stays.
    if (const tools::LangPrompts* prompts = lang_prompts_ ? lang_prompts_->get() : nullptr; prompts && target) {
        auto [prompt, set] = prompts->for_lang(*target);
        tools_ = std::move(set);
        if (!history_.empty() && history_.front().role == providers::ChatRole::system) {
            history_.front().content = std::move(prompt);
        }
    }
    if (chains_.stt && (sw.stt || live_stt_)) {
        // Reopening in the middle of an utterance would cut it, so while the caller speaks only
        // the flag is set. Otherwise the old stream is dropped and the fed count returns to zero
        // before the new one opens.
        if (vad_.speaking()) {
            reopen_live_stt_ = true;
        } else {
            reopen_live_stt_ = false;
            live_stt_.reset();
            live_fed_ = 0;
            open_live_stt();
        }
    }
    clear_fillers();
    if (ctx_->hooks.prepare_fillers) ctx_->hooks.prepare_fillers(*this);
    std::string voice = chains_.tts ? chains_.tts->position().config.provider : std::string("-");
    if (chains_.tts) {
        if (const auto& v = chains_.tts->position().config.voice) voice += "/" + *v;
    }
    session_logger().info("apel {}: limba apelului {} → {} (voce {})", call_id_, old, lang_, voice);
    // The name is shown in the interface language, or as the raw code when it does not parse. The
    // phase itself stays the same below; only its detail changes.
    const std::string name = target ? target->name(static_cast<std::uint8_t>(i18n::current_language())) : lang_;
    set_phase(phase_, i18n::format(kCallLanguage, name));
}

}  // namespace vortell::engine
