// Cutting a streamed reply into sentences that can be synthesised one at a time, so the agent
// starts speaking before the model has finished, and cleaning each sentence of mark-up before it
// is spoken.
//
// Cuts: at ".", "!", "?", ";" and "…" once the sentence has 8 characters (not after an
// abbreviation or an initial, and never inside "3.5" or "10:30": a mark only ends a sentence
// when white space follows it); at "," and ":" once it has 60 characters for the first sentence,
// 140 for later ones; at a line feed after at least 2 characters. A mark at the very end of what
// has arrived waits for the next piece.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vortell::engine {

class SentenceSplitter {
public:
    // Appends `text` and returns the cleaned sentences that became complete, in order.
    std::vector<std::string> push(std::string_view text);
    // Everything still pending, cleaned (once, at the end of the text).
    std::optional<std::string> flush();

    std::uint32_t emitted() const { return emitted_; }
    const std::string& pending() const { return pending_; }

private:
    std::string pending_;
    std::uint32_t emitted_ = 0;  // sentences released that survived cleaning
};

// Mark-up and list decoration removed ("#", "*", ">", "_", "`", "|", leading "-" and "•"), lines
// joined and white space collapsed; nothing when no letter or digit is left.
std::optional<std::string> clean_for_speech(std::string_view text);

// Whether the word that ends `before` (the text in front of a full stop) is an abbreviation of
// the four languages ("dr", "str", "nr", "etc"...) or a single upper-case initial.
bool is_abbreviation(std::string_view before);

}  // namespace vortell::engine
