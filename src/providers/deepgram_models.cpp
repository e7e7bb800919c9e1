/*
 * Compares the trimmed model id with a few literal names and returns a ready sentence on a
 * mismatch. An id that matches none of them passes, so another restricted model has to be added
 * here.
 */
#include "providers/deepgram_models.h"

#include <array>

#include "core/i18n.h"
#include "core/util.h"

namespace vortell::providers {
namespace {

constexpr i18n::Text kModelLanguage{
    "Modelul Deepgram „{}” nu recunoaște limba agentului ({}). Alege nova-3.",
    "The Deepgram model “{}” doesn't recognise the agent's language ({}). Choose nova-3.",
    "Il modello Deepgram «{}» non riconosce la lingua dell'agente ({}). Scegli nova-3.",
    "El modelo Deepgram «{}» no reconoce el idioma del agente ({}). Elige nova-3."};

constexpr std::array<std::string_view, 3> kEnglishOnly = {"flux-general-en", "nova-2-phonecall",
                                                          "nova-2-conversationalai"};

}  // namespace

std::optional<std::string> deepgram_model_problem(std::string_view model,
                                                  models::AgentLanguage language) {
    using models::AgentLanguage;
    // Automatic leaves before the comparisons, since `!= en_us` below would otherwise refuse it
    // for the English-only models.
    if (language == AgentLanguage::auto_) return std::nullopt;
    const std::string_view id = util::trim(model);
    bool refused = false;
    // This model refuses one language, the listed ones accept one: ro_ro fails for both groups,
    // en_us for neither.
    if (id == "flux-general-multi") {
        refused = language == AgentLanguage::ro_ro;
    } else {
        for (std::string_view en : kEnglishOnly) {
            if (id == en) refused = language != AgentLanguage::en_us;
        }
    }
    if (!refused) return std::nullopt;
    return i18n::format(kModelLanguage, id, models::language_name(language));
}

}  // namespace vortell::providers
