/*
 * Turns run states, limits and recorded texts into short display text. Each label comes from a
 * table holding the Romanian, English, Italian and Spanish wording, picked by the numeric value of
 * an enumeration. Cutting counts Unicode scalar values rather than bytes, so a multi-byte
 * character is not split. Two helpers come in pairs over one shared template: the string form is
 * settled at the call, the phrase form can be stored and read later in another language.
 */
#include "after_call/texts.h"

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/utf8.h"

namespace vortell::after_call {

namespace {

using i18n::Text;

// The placeholders are filled in the order kept text, total, maximum, so each translation must
// keep that order.
constexpr Text kTruncated{"{}… (trunchiat: {} caractere în total, păstrate {})",
                          "{}… (truncated: {} characters in total, {} kept)",
                          "{}… (troncato: {} caratteri in totale, {} conservati)",
                          "{}… (truncado: {} caracteres en total, {} conservados)"};

// Indexed by the value of RunStatus: entries must follow the enumeration's order, and a new status
// needs its entry here.
constexpr Text kStatus[] = {
    {"în lucru", "in progress", "in corso", "en curso"},
    {"în lucru", "in progress", "in corso", "en curso"},
    {"gata", "done", "completato", "completado"},
    {"eșuat", "failed", "fallito", "fallido"},
    {"întrerupt", "interrupted", "interrotto", "interrumpido"},
    {"nerulat", "not run", "non eseguito", "no ejecutado"},
};

constexpr Text kLimit[] = {
    {"numărul maxim de pași ({})", "the maximum number of steps ({})", "il numero massimo di passaggi ({})",
     "el número máximo de pasos ({})"},
    {"numărul maxim de instrumente ({})", "the maximum number of tools ({})", "il numero massimo di strumenti ({})",
     "el número máximo de herramientas ({})"},
    {"timpul maxim ({} minute)", "the maximum time ({} minutes)", "il tempo massimo ({} minuti)",
     "el tiempo máximo ({} minutos)"},
};

constexpr Text kStepState[] = {
    {"în curs", "in progress", "in corso", "en curso"},
    {"reușit", "succeeded", "riuscito", "correcto"},
    {"eșuat", "failed", "fallito", "fallido"},
    {"refuzat", "refused", "rifiutato", "rechazado"},
    {"rezultat necunoscut", "unknown result", "risultato sconosciuto", "resultado desconocido"},
    {"neapelat (probă)", "not called (dry run)", "non chiamato (prova)", "no llamado (prueba)"},
};

// The text without its trailing white space.
std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that decode sees a
        // whole character and not its tail.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!utf8::is_white_space(utf8::decode(text, start).value)) break;
        end = start;
    }
    return text.substr(0, end);
}

}  // namespace

// The notice comes on top of the limit: in English, "abcdef" with a maximum of 4 gives "abcd…
// (truncated: 6 characters in total, 4 kept)".
std::string clip(std::string_view text, std::size_t max_chars) {
    const std::size_t total = utf8::scalar_count(text);
    if (total <= max_chars) return std::string(text);
    return i18n::format(kTruncated, utf8::first_scalars(text, max_chars), total, max_chars);
}

i18n::Phrase clipped(std::string_view text, std::size_t max_chars) {
    if (utf8::scalar_count(text) <= max_chars) return i18n::Phrase::verbatim(std::string(text));
    return i18n::Phrase(kTruncated, utf8::first_scalars(text, max_chars), utf8::scalar_count(text), max_chars);
}

std::string gist(std::string_view text, std::size_t max_chars) {
    std::string joined;
    joined.reserve(text.size());
    bool pending_blank = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto c = utf8::decode(text, at);
        if (utf8::is_white_space(c.value)) {
            // The blank is only remembered here and written before the next visible character, so
            // leading and trailing white space vanish: "  a \n b " becomes "a b".
            pending_blank = !joined.empty();
        } else {
            if (pending_blank) joined.push_back(' ');
            pending_blank = false;
            // An ill-formed byte is written as the U+FFFD it reads as, so the line stays UTF-8.
            if (c.value == 0xFFFD && c.size == 1) {
                // The size separates a bad byte from a genuine U+FFFD, which takes three bytes and
                // is copied below.
                joined += "\uFFFD";
            } else {
                joined.append(text.substr(at, c.size));
            }
        }
        at += c.size;
    }
    if (utf8::scalar_count(joined) <= max_chars) return joined;
    // The cut may fall right after a blank: "ab cd" at 3 leaves "ab ", shown as "ab…". The
    // ellipsis is not counted in max_chars.
    std::string out(trim_end(utf8::first_scalars(joined, max_chars)));
    out += "…";
    return out;
}

std::string status_label(RunStatus status) { return kStatus[static_cast<std::size_t>(status)].str(); }

std::string limit_label(RunLimit limit) {
    // The number is the current constant, not a value kept with the run.
    std::uint32_t value = kMaxRounds;
    if (limit == RunLimit::tools) value = kMaxToolCalls;
    if (limit == RunLimit::time) value = kMaxRunMinutes;
    return i18n::format(kLimit[static_cast<std::size_t>(limit)], value);
}

std::string step_state(StepStatus status) { return kStepState[static_cast<std::size_t>(status)].str(); }

std::string trim_text(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    // Empty or all-blank text ends here; substr would throw on npos.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

namespace {
constexpr Text kQuoted{"„{}”", "“{}”", "«{}»", "«{}»"};
}  // namespace

std::string in_quotes(std::string_view name) { return i18n::format(kQuoted, name); }

i18n::Phrase quoted(std::string_view name) { return i18n::Phrase(kQuoted, name); }

}  // namespace vortell::after_call
