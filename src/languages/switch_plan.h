// The language state of one call (`LangKit`) and the switch plan: what the speech stages of the
// call become when the language model switches the conversation to another language, or why the
// switch cannot happen.
//
// A plan for the base language restores the agent's own stages. A plan for a profile language
// takes the profile's voice and recogniser, after three checks in this fixed order: the
// recogniser can transcribe the language, its local model is installed, the voice's local model is
// installed. It never checks that the profile's voice speaks the language (the editor's status
// does) and never fails for a missing fallback: a fallback that adapts to the language, differs
// from the profile's stage and is installed is kept, any other is dropped.
//
// A kit is built once per call and then shared read-only by the call's tasks. The call's
// per-language prompts live beside it (engine/tools.h, `LangPromptsCell`). Pure computation; any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "languages/call_lang.h"
#include "languages/voice_shelf.h"
#include "models/agent.h"

namespace vortell::languages {

// The speech stages of the call in one language. An absent stage: the call has no such stage (or
// no such fallback) in that language.
struct Plan {
    std::optional<models::StageConfig> tts;
    std::optional<models::StageConfig> tts_fallback;
    std::optional<models::StageConfig> stt;
    std::optional<models::StageConfig> stt_fallback;
    bool fallback_local = false;  // the agent's setting for the base language; false otherwise
    bool operator==(const Plan&) const = default;
};

struct PlanRefusal {
    enum class Kind : std::uint8_t {
        no_profile,       // the agent has no profile for the language
        stt_cannot_hear,  // the profile's recogniser cannot transcribe it
        not_installed,    // the profile needs a local engine or model that is not installed
    };
    Kind kind = Kind::no_profile;
    models::PipelineStage stage = models::PipelineStage::stt;  // for not_installed: stt or tts
    bool operator==(const PlanRefusal&) const = default;
};

struct LangKit {
    CallLang base;                                  // the agent's language ("auto" is ro)
    std::vector<models::LanguageProfile> profiles;  // without "auto" and base-language profiles
    VoiceShelf shelf;                               // installed voices at call start
    std::optional<models::StageConfig> tts;         // only when the call speaks
    std::optional<models::StageConfig> tts_fallback;
    std::optional<models::StageConfig> stt;         // only when the call listens
    std::optional<models::StageConfig> stt_fallback;
    bool fallback_local = false;
    std::uint8_t rule_lang = 0;  // the agent's language index ("auto" is 0)

    // The kit of a call of `agent`: `speaks` when the call has speech synthesis, `listens` when it
    // has speech recognition. Profiles of "auto" or of the base language are dropped.
    static LangKit for_call(const models::AgentInput& agent, VoiceShelf shelf, bool speaks, bool listens);

    // The first profile whose language has this two-letter code; none for any other code.
    const models::LanguageProfile* profile(std::string_view code) const;
    // The base language followed by the language of every profile, in order.
    std::vector<models::AgentLanguage> languages() const;
    // The stages of the call in `lang`, or why it cannot switch there.
    std::expected<Plan, PlanRefusal> plan(const CallLang& lang) const;
};

}  // namespace vortell::languages
