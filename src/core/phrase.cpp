#include "core/phrase.h"

#include <algorithm>
#include <array>
#include <ostream>

#include "core/json.h"

namespace vortell::i18n {
namespace {

// The record separator, which no sentence of ours (nor a database's, a library's or a server's
// message) begins with, then the version of what follows.
constexpr std::string_view kMark = "\x1ev1";
constexpr std::array<UiLanguage, 4> kLanguages{UiLanguage::ro, UiLanguage::en, UiLanguage::it, UiLanguage::es};

}  // namespace

std::string Phrase::stored() const {
    std::array<std::string, kLanguages.size()> written;
    for (std::size_t i = 0; i < kLanguages.size(); ++i) written[i] = in(kLanguages[i]);
    // The same in every language: the text itself, unless it would read as a stored phrase.
    const bool one_text = std::all_of(written.begin(), written.end(), [&](const auto& w) { return w == written[0]; });
    if (one_text && !is_stored_phrase(written[0])) return std::move(written[0]);
    nlohmann::ordered_json forms = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < kLanguages.size(); ++i) forms[std::string(language_code(kLanguages[i]))] = std::move(written[i]);
    // Sentences hold what the phrase was made with (a server's message, a file name): bytes that
    // are not UTF-8 are replaced rather than refused.
    return std::string(kMark) + forms.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::ostream& operator<<(std::ostream& os, const Phrase& phrase) { return os << phrase.str(); }

bool is_stored_phrase(std::string_view stored) { return stored.starts_with(kMark); }

std::string shown_in(std::string_view stored, UiLanguage lang) {
    if (!is_stored_phrase(stored)) return std::string(stored);
    // The application's reader: a value nested past its limit is refused while it is read.
    const json::Value forms = json::parse_or_discarded(stored.substr(kMark.size()));
    if (!forms.is_object()) return std::string(stored);
    auto form = [&](UiLanguage l) -> const std::string* {
        const auto it = forms.find(language_code(l));
        return it != forms.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    if (const auto* s = form(lang)) return *s;
    if (const auto* s = form(UiLanguage::en)) return *s;
    for (const auto& [key, value] : forms.items()) {
        if (value.is_string()) return value.get<std::string>();
    }
    return std::string(stored);
}

}  // namespace vortell::i18n
