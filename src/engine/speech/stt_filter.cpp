/*
 * Judges a speech-to-text result before it is taken as what was said. `assess` discards text that
 * has no letters or digits or matches a stock phrase, then marks as unclear what has too many
 * foreign letters, compresses too well or has a low log probability; the first check that applies
 * decides. `unclear_for_llm` wraps a transcript in a warning in the language chosen by index.
 */
#include "engine/speech/stt_filter.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <zlib.h>

#include "core/util.h"
#include "engine/common/text_chars.h"

namespace vortell::engine {

namespace {

// Entries must already be in the form `normalize` returns, with punctuation turned into single
// spaces ("l attenzione"); written otherwise, one would not match.
constexpr std::array<std::string_view, 30> kHallucinations = {
    "multumim pentru vizionare",
    "va multumim pentru vizionare",
    "sa va multumim pentru vizionare",
    "multumesc pentru vizionare",
    "va multumesc pentru vizionare",
    "nu uitati sa va abonati",
    "abonati va",
    "abonati va la canal",
    "va rog sa va abonati",
    "subtitrare",
    "subtitrarea",
    "subtitrari",
    "subtitrat de",
    "traducerea si adaptarea",
    "ne vedem la urmatoarea mea reteta",
    "ne vedem in urmatorul video",
    "thank you for watching",
    "thanks for watching",
    "please subscribe",
    "subtitles by the amara org community",
    "amara org",
    "grazie per la visione",
    "grazie per l attenzione",
    "sottotitoli creati dalla comunita amara org",
    "sottotitoli a cura di qtss",
    "iscriviti al canale",
    "gracias por ver el video",
    "subtitulos realizados por la comunidad de amara org",
    "subtitulado por la comunidad de amara org",
    "suscribete al canal",
};

// Each language's own non-ASCII letters, lower and upper case.
constexpr std::u32string_view kOwnLetters[4] = {
    U"ăâîșşțţĂÂÎȘŞȚŢ",
    U"",
    U"àèéìíòóùúÀÈÉÌÍÒÓÙÚ",
    U"áéíóúüñÁÉÍÓÚÜÑ",
};

// Same index as `kOwnLetters`: Romanian, English, Italian, Spanish. The format is parsed at run
// time, so a malformed placeholder would throw there and not fail the build.
constexpr std::string_view kUnclearMark[4] = {
    "[Replică neclară — transcrierea e probabil greșită: „{}”]",
    "[Unclear audio — the transcription is probably wrong: \"{}\"]",
    "[Audio poco chiaro — la trascrizione è probabilmente sbagliata: «{}»]",
    "[Audio poco claro — la transcripción probablemente es errónea: «{}»]",
};

}  // namespace

std::optional<UnclearReason> unclear_reason(TranscriptVerdict v) {
    const auto n = static_cast<std::uint8_t>(v);
    // Converted by number, so the values 0 to 2 of both enums must stay in step.
    if (n <= 2) return static_cast<UnclearReason>(n);
    return std::nullopt;
}

std::string normalize(std::string_view text) {
    const std::string folded = util::ro_fold(text);
    std::string out;
    bool in_word = false;
    for (const auto& c : text::chars(folded)) {
        if (text::is_alnum(c.c)) {
            if (!in_word && !out.empty()) out += ' ';
            // The offsets belong to `folded`, not to `text`. "amara.org" comes out as "amara org".
            out.append(folded, c.at, c.len);
            in_word = true;
        } else {
            in_word = false;
        }
    }
    return out;
}

bool is_hallucination(std::string_view text) {
    const std::string n = normalize(text);
    if (n.empty()) return true;
    return std::ranges::any_of(kHallucinations, [&](std::string_view p) {
        // The 12 extra bytes allow a little around a phrase: for "subtitrare" (10 bytes) up to 22
        // bytes match, while a longer sentence that mentions it is not caught by that entry.
        return n == p || (n.find(p) != std::string::npos && n.size() <= p.size() + 12);
    });
}

float compression_ratio(std::string_view text) {
    // Short text says little about repetition; 1.0 stays below the limit in `assess`, as do the
    // failure returns below.
    if (text.size() < 24) return 1.0f;
    z_stream z{};
    // 15 + 16 asks zlib for a gzip wrapper, whose 10-byte header and 8-byte trailer are taken off
    // again below: 200 bytes packed into 58 give 200 ÷ 40 = 5.0.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1.0f;
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // One call can finish the stream because the output buffer is larger than `deflateBound`.
    const int rc = deflate(&z, Z_FINISH);
    const std::size_t total = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return 1.0f;
    const std::size_t payload = total > 18 ? total - 18 : 1;
    return static_cast<float>(text.size()) / static_cast<float>(payload);
}

std::pair<std::size_t, float> foreign_letters(std::string_view t, std::uint8_t lang) {
    if (lang > 3) return {0, 0.0f};
    std::size_t letters = 0, foreign = 0;
    for (const auto& c : text::chars(t)) {
        const bool ascii_letter = (c.c >= 'a' && c.c <= 'z') || (c.c >= 'A' && c.c <= 'Z');
        const bool letter = ascii_letter || (c.c >= 0xAA && text::is_alpha(c.c));
        if (!letter) continue;
        ++letters;
        if (!ascii_letter && kOwnLetters[lang].find(c.c) == std::u32string_view::npos) ++foreign;
    }
    if (letters == 0) return {0, 0.0f};
    return {foreign, static_cast<float>(foreign) / static_cast<float>(letters)};
}

// An index above 3 falls back to the Romanian text, whereas `foreign_letters` skips its check for
// it.
std::string unclear_for_llm(std::string_view t, std::uint8_t lang) {
    return fmt::format(fmt::runtime(kUnclearMark[lang > 3 ? 0 : lang]), text::trim(t));
}

TranscriptVerdict assess(std::string_view raw, bool has_logprob, std::uint64_t tokens, std::uint8_t script_lang,
                         float logprob) {
    const std::string_view t = text::trim(raw);
    const auto cs = text::chars(t);
    if (std::ranges::none_of(cs, [](const text::Char& c) { return text::is_alnum(c.c); }))
        return TranscriptVerdict::discard;
    if (is_hallucination(t)) return TranscriptVerdict::discard;
    const auto [foreign, fraction] = foreign_letters(t, script_lang);
    // One foreign letter among 7 passes (0.143), among 6 it does not (0.167); two are too many at
    // any length.
    if (foreign > 1 || fraction > 0.15f) return TranscriptVerdict::unclear_foreign_script;
    if (compression_ratio(t) > 2.4f) return TranscriptVerdict::unclear_repetitive;
    // Short results get more room: -1.2 passes with 3 tokens and is unclear with 4.
    if (has_logprob && logprob < (tokens < 4 ? -1.5f : -0.9f)) return TranscriptVerdict::unclear_low_confidence;
    return TranscriptVerdict::clear;
}

}  // namespace vortell::engine
