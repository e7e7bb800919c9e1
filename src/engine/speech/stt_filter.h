// The verdict on a transcript before it becomes a caller turn: empty or symbol-only text, the
// phrases speech recognisers invent on noise (subtitle credits, thanks for watching), text in a
// foreign script, repetitive output and low-confidence output.
//
// Pure functions of their arguments; they never fail. Language indexes are those of the call
// languages: 0 Romanian, 1 English, 2 Italian, 3 Spanish (4: no script check).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vortell::engine {

enum class UnclearReason : std::uint8_t { low_confidence = 0, foreign_script = 1, repetitive = 2 };

// Unclear with its reason (0 to 2), clear (3) or discarded (5).
enum class TranscriptVerdict : std::uint8_t {
    unclear_low_confidence = 0,
    unclear_foreign_script = 1,
    unclear_repetitive = 2,
    clear = 3,
    discard = 5,
};

std::optional<UnclearReason> unclear_reason(TranscriptVerdict v);

// The transcript trimmed is judged in this order: no letter or digit, or a known hallucination:
// discard; foreign script (more than one foreign letter, or above 15% of the letters);
// compression ratio above 2.4; a log-probability below −1.5 (fewer than 4 tokens) or −0.9.
TranscriptVerdict assess(std::string_view text, bool has_logprob, std::uint64_t tokens, std::uint8_t script_lang,
                         float logprob);

// The folded text as words of letters and digits joined by single blanks.
std::string normalize(std::string_view text);
// A known phrase of recognisers hallucinating on silence or noise, alone or with at most 12
// bytes around it.
bool is_hallucination(std::string_view text);
// Bytes ÷ gzip payload bytes (level 6, without the 18 bytes of header and trailer); 1 below 24
// bytes.
float compression_ratio(std::string_view text);
// (foreign letters, foreign ÷ all letters) for the language's alphabet.
std::pair<std::size_t, float> foreign_letters(std::string_view text, std::uint8_t lang);
// The transcript marked as probably wrong, for the language model, in the call's language.
std::string unclear_for_llm(std::string_view text, std::uint8_t lang);

}  // namespace vortell::engine
