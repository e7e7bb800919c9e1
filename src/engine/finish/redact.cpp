/*
 * Replaces address-like words and long digit runs with masks, and builds the short note of a
 * call's last lines. redact_in is the core: it runs the e-mail pass, then the number pass on its
 * result. redact applies it for the current language, while redacted applies it once per language
 * to build a phrase. last_lines masks nothing itself; it only trims and shortens the lines it is
 * given.
 */
#include "engine/finish/redact.h"

#include "core/i18n.h"
#include "core/utf8.h"
#include "engine/common/text_chars.h"

namespace vortell::engine {

namespace {

using i18n::Text;

constexpr Text kEmailMask{"[email ascuns]", "[hidden email]", "[email nascosta]", "[correo oculto]"};
constexpr Text kNumberMask{"[număr ascuns]", "[hidden number]", "[numero nascosto]", "[número oculto]"};

constexpr Text kBothLines{"după replica „{}” (clientul spusese: „{}”)",
                          "after the line “{}” (the caller had said: “{}”)",
                          "dopo la battuta «{}» (il chiamante aveva detto: «{}»)",
                          "después de la frase «{}» (quien llama había dicho: «{}»)"};
constexpr Text kAgentLine{"după replica „{}”", "after the line “{}”", "dopo la battuta «{}»", "después de la frase «{}»"};
constexpr Text kCallerLine{"clientul spusese: „{}”", "the caller had said: “{}”", "il chiamante aveva detto: «{}»",
                           "quien llama había dicho: «{}»"};

constexpr std::size_t kMinEmailBytes = 6;
constexpr std::size_t kMinDigits = 13;
constexpr std::size_t kLineChars = 160;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Works piece by piece between space characters and puts each space back, so repeated spaces
// survive as empty pieces. A piece is masked when its core holds both "@" and "." and is long
// enough.
std::string mask_emails(std::string_view t, std::string_view mask) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t blank = t.find(' ', start);
        std::string piece(t.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        // The core: without the surrounding characters that cannot belong to an address.
        const auto cs = text::chars(piece);
        auto keep = [](char32_t c) { return text::is_alnum(c) || c == '@' || c == '.'; };
        std::size_t a = 0, b = cs.size();
        while (a < b && !keep(cs[a].c)) ++a;
        while (b > a && !keep(cs[b - 1].c)) --b;
        if (a < b) {
            // a and b index characters, while substr needs bytes, hence the offsets and the length
            // of the last character.
            const std::string core = piece.substr(cs[a].at, cs[b - 1].at + cs[b - 1].len - cs[a].at);
            if (core.find('@') != std::string::npos && core.find('.') != std::string::npos &&
                core.size() >= kMinEmailBytes) {
                std::string replaced;
                std::size_t at = 0, hit;
                while ((hit = piece.find(core, at)) != std::string::npos) {
                    replaced.append(piece, at, hit - at);
                    replaced += mask;
                    at = hit + core.size();
                }
                replaced.append(piece, at);
                piece = std::move(replaced);
            }
        }
        out += piece;
        if (blank == std::string_view::npos) break;
        out += ' ';
        // After a trailing space start equals t.size(), where substr still yields an empty piece
        // and the loop then ends.
        start = blank + 1;
    }
    return out;
}

// Copies the text while measuring each digit run. "4000 1234 5678 9010" has 16 digits and becomes
// one mask; "0722 123 456" has 10 and is copied with its spaces.
std::string mask_numbers(std::string_view t, std::string_view mask) {
    std::string out;
    std::size_t i = 0;
    while (i < t.size()) {
        if (!digit(t[i])) {
            out += t[i++];
            continue;
        }
        std::size_t j = i, digits = 0;
        while (j < t.size()) {
            if (digit(t[j])) {
                ++digits;
                ++j;
            } else if ((t[j] == '-' || t[j] == ' ') && j + 1 < t.size() && digit(t[j + 1])) {
                // A separator joins the run only when a digit follows directly, so a space after
                // the last digit stays outside the mask and two separators in a row end the run.
                ++j;
            } else {
                break;
            }
        }
        if (digits >= kMinDigits) {
            out += mask;
        } else {
            out.append(t, i, j - i);
        }
        // The run is consumed whole, masked or not, so its tail is never measured again as a
        // shorter run. It holds at least one digit, so the scan always advances.
        i = j;
    }
    return out;
}

std::string line_of(const std::string& s) {
    const std::string_view t = text::trim(s);
    // Counts Unicode scalars, not bytes, so accented letters do not shorten the limit. A line of
    // exactly 160 stays whole; a longer one gets an ellipsis after the cut.
    if (utf8::scalar_count(t) <= kLineChars) return std::string(t);
    return text::first_chars(t, kLineChars) + "…";
}

}  // namespace

std::string redact_in(std::string_view t, i18n::UiLanguage lang) {
    return mask_numbers(mask_emails(t, kEmailMask.in(lang)), kNumberMask.in(lang));
}

std::string redact(std::string_view t) { return redact_in(t, i18n::current_language()); }

i18n::Phrase redacted(const i18n::Phrase& text) {
    // Each language's own sentence is masked, since the phrase may already differ between
    // languages.
    return i18n::Phrase::each([&](i18n::UiLanguage lang) { return redact_in(text.in(lang), lang); });
}

i18n::Phrase redacted(std::string_view text) { return redacted(i18n::Phrase::verbatim(std::string(text))); }

std::optional<i18n::Phrase> last_lines(bool no_personal_data, const std::optional<i18n::Phrase>& agent_line,
                                       const std::optional<i18n::Phrase>& caller_line) {
    if (no_personal_data) return std::nullopt;
    // Cut language by language: a mask is longer in some languages than in others.
    auto line = [](const i18n::Phrase& said) { return said.changed([](const std::string& s) { return line_of(s); }); };
    // The argument order must follow the placeholders: agent line first, caller line second.
    if (agent_line && caller_line) return i18n::Phrase(kBothLines, line(*agent_line), line(*caller_line));
    if (agent_line) return i18n::Phrase(kAgentLine, line(*agent_line));
    if (caller_line) return i18n::Phrase(kCallerLine, line(*caller_line));
    return std::nullopt;
}

}  // namespace vortell::engine
