/*
 * Decides which speech stages a call uses after a language switch. for_call condenses the agent
 * into a LangKit once; plan then answers for one language, either with the stages to run or with
 * the reason for refusing. An absent tts or stt in the kit means that the call does not speak or
 * listen, and plan skips the checks of that side. The methods after for_call are const and only
 * read the kit.
 */
#include "languages/switch_plan.h"

#include "languages/profiles.h"
#include "languages/voices.h"

namespace vortell::languages {

using models::AgentLanguage;
using models::PipelineStage;

LangKit LangKit::for_call(const models::AgentInput& agent, VoiceShelf shelf, bool speaks, bool listens) {
    const auto base = CallLang::of_agent(agent.language);
    std::vector<models::LanguageProfile> profiles;
    for (const auto& p : agent.languages) {
        // auto is tested separately because of_agent would read it as Romanian. Dropping the base
        // language leaves it to the agent's own stages.
        if (p.language == AgentLanguage::auto_ || CallLang::of_agent(p.language) == base) continue;
        profiles.push_back(p);
    }
    const auto index = models::core_language_index(agent.language);
    LangKit kit{
        .base = base,
        .profiles = std::move(profiles),
        .shelf = std::move(shelf),
        .tts = speaks ? std::optional(agent.tts) : std::nullopt,
        .tts_fallback = speaks ? agent.fallbacks.tts : std::nullopt,
        .stt = listens ? std::optional(agent.stt) : std::nullopt,
        .stt_fallback = listens ? agent.fallbacks.stt : std::nullopt,
        .fallback_local = agent.fallback_local,
        .rule_lang = static_cast<std::uint8_t>(index > 3 ? 0 : index),
    };
    return kit;
}

// Returns a pointer into `profiles`, valid only while that vector is unchanged. If a language
// occurs twice, the first entry wins.
const models::LanguageProfile* LangKit::profile(std::string_view code) const {
    // of_agent gives two-letter codes only, so "fil" can match nothing.
    if (code.size() != 2) return nullptr;
    for (const auto& p : profiles) {
        if (CallLang::of_agent(p.language).code() == code) return &p;
    }
    return nullptr;
}

std::vector<AgentLanguage> LangKit::languages() const {
    std::vector<AgentLanguage> out;
    // The base goes first because multilingual_rule takes the first entry as the base language.
    // The cast needs AgentLanguage to number ro, en, it, es as 0 to 3, like core().
    if (const auto core = base.core()) out.push_back(static_cast<AgentLanguage>(*core));
    for (const auto& p : profiles) out.push_back(p.language);
    return out;
}

std::expected<Plan, PlanRefusal> LangKit::plan(const CallLang& lang) const {
    // Returning to the base language is never refused: no check runs.
    if (lang == base) return Plan{tts, tts_fallback, stt, stt_fallback, fallback_local};
    const auto* p = profile(lang.code());
    if (!p) return std::unexpected(PlanRefusal{PlanRefusal::Kind::no_profile});
    const auto& code = lang.code();
    if (stt) {
        // Hearing is tested before installation, so a recogniser failing both is reported as
        // stt_cannot_hear.
        if (!stt_hears(p->stt, code)) return std::unexpected(PlanRefusal{PlanRefusal::Kind::stt_cannot_hear});
        if (!shelf.has_local(p->stt)) {
            return std::unexpected(PlanRefusal{PlanRefusal::Kind::not_installed, PipelineStage::stt});
        }
    }
    if (tts && !shelf.has_local(p->tts)) {
        return std::unexpected(PlanRefusal{PlanRefusal::Kind::not_installed, PipelineStage::tts});
    }
    Plan out;
    if (tts) {
        out.tts = p->tts;
        if (tts_fallback) {
            auto adapted = voice_for(*tts_fallback, code, shelf);
            // An unsuitable fallback is dropped and does not refuse the plan. One equal to the
            // main voice is dropped too, as it would only repeat the same stage.
            if (adapted && *adapted != p->tts && shelf.has_local(*adapted)) out.tts_fallback = std::move(adapted);
        }
    }
    if (stt) {
        out.stt = p->stt;
        if (stt_fallback && *stt_fallback != p->stt && stt_hears(*stt_fallback, code) && shelf.has_local(*stt_fallback)) {
            out.stt_fallback = stt_fallback;
        }
    }
    // The kit's setting applies to the base plan alone.
    out.fallback_local = false;
    return out;
}

}  // namespace vortell::languages
