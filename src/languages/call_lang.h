// Call languages: the value that names the language a call is held in, the fixed table of the
// hundred languages the system knows, the four core languages (Romanian, English, Italian,
// Spanish) in which every prompt and user-facing text exists, and the sentences that tell the
// language model which language to speak and how to switch.
//
// Inside a call a language is a lower-case ISO 639-1 code ("ro", "de"; three letters for "fil"
// and "yue"); BCP 47 tags ("ro-RO") are produced only at the edge, for the speech providers.
//
// The rule language: an index 0 Romanian, 1 English, 2 Italian, 3 Spanish that chooses the
// language of the texts produced here. The engine passes the index of the agent's base language
// ("auto" counts as 0), the status check of the agent editor the UI language. Callers map any
// other value to 0; should one slip through, names read it as Romanian and templates as Spanish.
//
// Everything is pure computation on small values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/language_profile.h"

namespace vortell::languages {

// One row of the language table: the code and the English name of the language.
struct LanguageRow {
    std::string_view code;
    std::string_view name;
};

// The hundred rows, alphabetical by code. "jw" (not "jv") names Javanese.
std::span<const LanguageRow> language_table();
// The English name of a code of the table; none for any other text (exact comparison).
std::optional<std::string_view> table_name(std::string_view code);

// A call language. Made only by `parse` and `of_agent`, so it always holds a code of the table
// or "or" (Odia, which the table lacks but some speech services know).
class CallLang {
public:
    // Trims, lower-cases ASCII, keeps the primary subtag ("pt_BR" gives "pt"), maps the aliases
    // nb, iw, in, od to no, he, id, or; then a code of the table or "or", else none.
    static std::optional<CallLang> parse(std::string_view text);
    // ro-RO ro, en-US en, it-IT it, es-ES es, auto ro. Never fails.
    static CallLang of_agent(models::AgentLanguage language);

    const std::string& code() const { return code_; }
    // 0..3 for ro, en, it, es; none for every other language.
    std::optional<std::uint8_t> core() const;
    // "ro-RO", "en-US", "it-IT", "es-ES" for the core languages; the code itself otherwise.
    std::string bcp47() const;
    // A core language: its name in the rule language alone ("engleză", "Italian"). Any other: the
    // English name of the table and the code in parentheses ("German (de)"), whatever the rule
    // language; "or" is named "or (or)".
    std::string name(std::uint8_t rule_lang) const;

    bool operator==(const CallLang&) const = default;

private:
    explicit CallLang(std::string code) : code_(std::move(code)) {}
    std::string code_;
};

// For each language in order: its call language's name, a blank and the code in parentheses,
// joined with ", " ("Romanian (ro), English (en)" with rule language 1). Empty for none.
std::string list_names(std::uint8_t rule_lang, std::span<const models::AgentLanguage> languages);

// The one-line instruction to speak `lang`, ending with a line break.
std::string language_rule(std::uint8_t rule_lang, const CallLang& lang);

// The paragraph that lists the languages the model may switch to (the first is the base
// language) and tells it how; empty for an empty sequence. Ends with a line break.
std::string multilingual_rule(std::uint8_t rule_lang, std::span<const models::AgentLanguage> languages);

// Replaces the last occurrence of the speaking instruction of `from` in `prompt` by the one of
// `to`; a prompt without it is left unchanged. Nothing else changes.
void swap_rule(std::string& prompt, std::uint8_t rule_lang, const CallLang& from, const CallLang& to);

}  // namespace vortell::languages
