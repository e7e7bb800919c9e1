/*
 * Keeps the built-in phrases in constant tables whose rows follow the core language index, and
 * picks rows from them. Lookups pass through `core_index`, so an unknown language gets the
 * Romanian row instead of reading past a table. `localize_fillers` works the other way round: it
 * searches the rows for the caller's list and, on a match, fetches the same kind of list for the
 * target language.
 */
#include "models/agent_fillers.h"

#include <algorithm>
#include <array>

#include "core/util.h"

namespace vortell::models {
namespace {

constexpr std::array<std::string_view, 4> kGreetings = {
    "Bună ziua! Cu ce vă pot ajuta?",
    "Hello! How can I help you?",
    "Buongiorno! Come posso aiutarla?",
    "¡Buenos días! ¿En qué puedo ayudarle?",
};

constexpr std::string_view kReplyRo[] = {"Un moment…", "Imediat…", "Da, o clipă…"};
constexpr std::string_view kReplyEn[] = {"One moment…", "Just a second…"};
constexpr std::string_view kReplyIt[] = {"Un momento…", "Subito…", "Sì, un attimo…"};
constexpr std::string_view kReplyEs[] = {"Un momento…", "Enseguida…", "Sí, un segundo…"};

constexpr std::string_view kToolRo[] = {"Verific acum…", "Mă uit imediat…", "O secundă, verific…"};
constexpr std::string_view kToolEn[] = {"Let me check…", "Checking now…"};
constexpr std::string_view kToolIt[] = {"Controllo subito…", "Verifico un attimo…",
                                        "Un secondo, controllo…"};
constexpr std::string_view kToolEs[] = {"Lo compruebo ahora…", "Lo miro enseguida…",
                                        "Un segundo, lo compruebo…"};

// Spans let rows differ in length. They view the static arrays above, so the spans handed out by
// `builtin_fillers` stay valid for the whole run.
constexpr std::array<std::span<const std::string_view>, 4> kReply = {kReplyRo, kReplyEn, kReplyIt,
                                                                      kReplyEs};
constexpr std::array<std::span<const std::string_view>, 4> kTool = {kToolRo, kToolEn, kToolIt,
                                                                     kToolEs};

// Bounds every table access: 3 stays 3, while 4 or 200 becomes 0.
std::uint8_t core_index(std::uint8_t lang) { return lang > 3 ? 0 : lang; }

}  // namespace

std::string_view builtin_greeting(std::uint8_t lang) { return kGreetings[core_index(lang)]; }

std::span<const std::string_view> builtin_fillers(bool tool_kind, std::uint8_t lang) {
    return (tool_kind ? kTool : kReply)[core_index(lang)];
}

std::vector<std::string> builtin_filler_list(bool tool_kind, std::uint8_t lang) {
    const auto list = builtin_fillers(tool_kind, lang);
    return {list.begin(), list.end()};
}

bool is_default_first_message(std::string_view text) {
    const auto trimmed = util::trim(text);
    // No greeting is empty, so a text trimmed to nothing matches none.
    return std::find(kGreetings.begin(), kGreetings.end(), trimmed) != kGreetings.end();
}

std::vector<std::string> localize_fillers(std::span<const std::string> phrases, bool tool_kind,
                                          std::uint8_t target) {
    for (const auto& list : tool_kind ? kTool : kReply) {
        // The four-iterator form also compares lengths, so an empty, shortened or extended list is
        // no match. For replies, the two English phrases with target 2 return the three Italian
        // ones.
        if (std::equal(phrases.begin(), phrases.end(), list.begin(), list.end())) {
            return builtin_filler_list(tool_kind, target);
        }
    }
    // An edited list is the owner's own wording and is returned unchanged, whatever the target.
    return {phrases.begin(), phrases.end()};
}

}  // namespace vortell::models
