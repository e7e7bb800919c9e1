/*
 * Turns an agent's recognition vocabulary into the prompt and the weighted keywords a speech
 * recogniser gets. normalize cleans and checks the vocabulary in place; build does not rely on it
 * having run, since user_terms trims and skips blanks again. build sorts the terms by weight,
 * fills the prompt from the heaviest down until its character count is used up, and passes the
 * whole sorted list on as keywords. Locality names then take the room left in the prompt and,
 * under a budget of their own, join the keywords.
 */
#include "engine/prompt/hints.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/utf8.h"
#include "core/util.h"
#include "engine/tools/places_link.h"
#include "engine/common/text_chars.h"

namespace vortell::engine::stt_hints {
namespace {

constexpr i18n::Text kTooMany{"Poți avea cel mult {} de cuvinte de recunoscut.",
                              "You can have at most {} words to recognise.",
                              "Puoi avere al massimo {} parole da riconoscere.",
                              "Puedes tener como máximo {} palabras que reconocer."};
constexpr i18n::Text kTooLong{"„{}…”: un cuvânt de recunoscut poate avea cel mult {} de caractere.",
                              "“{}…”: a word to recognise can have at most {} characters.",
                              "«{}…»: una parola da riconoscere può avere al massimo {} caratteri.",
                              "«{}…»: una palabra que reconocer puede tener como máximo {} caracteres."};
constexpr i18n::Text kBadBoost{"Importanța lui „{}” trebuie să fie între 0,1 și 10.",
                               "The importance of “{}” must be between 0.1 and 10.",
                               "L'importanza di «{}» deve essere tra 0,1 e 10.",
                               "La importancia de «{}» debe estar entre 0,1 y 10."};

constexpr std::size_t kNameMaxChars = 60;
constexpr std::size_t kQuotedChars = 20;      // of a term too long, in its message
constexpr std::size_t kPromptStop = 347;      // a term that brings the count here is not taken
constexpr std::size_t kPlacesBudget = 346;    // of the prompt, for locality names
constexpr std::size_t kPlacesMinBudget = 60;  // below it the prompt gets no locality names
constexpr std::size_t kPlaceKeywordBudget = 400;
constexpr float kPlaceWeight = 0.5f;

// The words of a text (split at runs of Unicode white space) joined by one blank.
std::string fold_white_space(std::string_view s) {
    std::string out;
    for (const auto word : text::split_white(s)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// The total order of 32-bit floats (negative NaN < -inf < ... < -0 < +0 < ... < +inf < NaN).
std::int64_t total_order_key(float f) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    const auto magnitude = static_cast<std::int64_t>(bits & 0x7FFF'FFFFu);
    // Negative floats fall as their magnitude grows, so the magnitude is negated; the extra -1
    // keeps the zeros apart, -0 giving -1 and +0 giving 0.
    return (bits & 0x8000'0000u) ? -magnitude - 1 : magnitude;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

Result<void> normalize(std::vector<models::SttTerm>& vocabulary) {
    std::vector<models::SttTerm> kept;
    std::vector<std::string> folds;
    for (const auto& term : vocabulary) {
        std::string words = fold_white_space(term.text);
        if (words.empty()) continue;
        std::string folded = util::ro_fold(words);
        // Skipped before the checks below, so a repeated term with a boost out of range raises no
        // error.
        if (std::find(folds.begin(), folds.end(), folded) != folds.end()) continue;
        if (utf8::scalar_count(words) > kMaxTermChars) {
            return fail(AppError::invalid(i18n::format(kTooLong, text::first_chars(words, kQuotedChars), kMaxTermChars)));
        }
        std::optional<float> boost = term.boost;
        if (boost) {
            // Written as a negated range so that NaN, which fails both comparisons, is rejected
            // too.
            if (!(*boost >= 0.1f && *boost <= 10.0f)) return fail(AppError::invalid(i18n::format(kBadBoost, words)));
            // user_terms reads an absent boost as 1, so dropping one within 2^-23 of 1 keeps its
            // meaning.
            if (std::fabs(*boost - 1.0f) <= 0x1p-23f) boost.reset();
        }
        folds.push_back(std::move(folded));
        kept.push_back({std::move(words), boost});
    }
    // Counts what is kept: 120 entries of which 30 are blank or repeated pass as 90.
    if (kept.size() > kMaxTerms) return fail(AppError::invalid(i18n::format(kTooMany, kMaxTerms)));
    vocabulary = std::move(kept);
    return {};
}

std::vector<providers::SttKeyword> user_terms(const models::AgentInput& agent) {
    std::vector<providers::SttKeyword> out;
    for (const auto& term : agent.advanced.stt_tuning.vocabulary) {
        const auto text = util::trim(term.text);
        if (text.empty()) continue;
        out.push_back({std::string(text), term.boost.value_or(1.0f)});
    }
    return out;
}

SttHints build(const models::AgentInput& agent, bool place_lookup) {
    return build(agent, place_lookup, places_link::hints);
}

SttHints build(const models::AgentInput& agent, bool place_lookup, const PlaceNames& place_names) {
    using L = models::AgentLanguage;
    const bool places = place_lookup && (agent.language == L::ro_ro || agent.language == L::auto_);
    const std::string name(text::first_chars(util::trim(agent.name), kNameMaxChars));
    const std::string name_fold = util::ro_fold(name);

    auto terms = user_terms(agent);
    // Comparing the floats directly would give the sort an inconsistent order if a weight were
    // NaN. Equal weights keep their vocabulary order.
    std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) {
        return total_order_key(a.weight) > total_order_key(b.weight);
    });

    std::size_t running = utf8::scalar_count(name);
    std::vector<std::string> taken;
    for (const auto& t : terms) {
        // The name already opens the prompt; the term still stays in the keywords.
        if (util::ro_fold(t.text) == name_fold) continue;
        const std::size_t len = utf8::scalar_count(t.text);
        // Stops at the first term that does not fit, even if a lighter, shorter one would. At a
        // count of 300, a term of 46 characters is taken and one of 47 ends the loop.
        if (running + len >= kPromptStop) break;
        taken.push_back(t.text);
        running += len + 2;
    }

    SttHints out;
    if (taken.empty()) out.prompt = name;
    else if (name.empty()) out.prompt = join(taken) + ".";
    else out.prompt = fmt::format("{}. {}.", name, join(taken));
    out.keywords = std::move(terms);

    if (places) {
        // The count can reach 348 (300 + 46 + 2 for the separator), and 346 - 348 would wrap round
        // to a huge unsigned budget.
        const std::size_t budget = running > kPlacesBudget ? 0 : kPlacesBudget - running;
        if (budget >= kPlacesMinBudget) {
            const auto names = place_names(agent.prompt, budget);
            if (!names.empty()) {
                while (!out.prompt.empty() && out.prompt.back() == '.') out.prompt.pop_back();
                // With the closing full stop removed above, “Ana. Brașov.” becomes “Ana. Brașov.
                // Cluj, Iași.”; an empty prompt becomes just the list.
                out.prompt = out.prompt.empty() ? join(names) + "." : fmt::format("{}. {}.", out.prompt, join(names));
            }
        }
        // Asked again with the larger budget, and also when the prompt had no room, since the
        // keywords are limited separately.
        for (auto& n : place_names(agent.prompt, kPlaceKeywordBudget)) {
            out.keywords.push_back({std::move(n), kPlaceWeight});
        }
    }
    return out;
}

}  // namespace vortell::engine::stt_hints
