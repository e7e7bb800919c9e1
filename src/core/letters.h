// What a person sees as letters in a UTF-8 text: its extended grapheme clusters (Unicode
// UAX #29) as ICU finds them. "e" followed by a combining acute (U+0065 U+0301) is one letter, as
// "é" is; so is a flag (two regional indicators) or a family emoji of seven characters.
//
// The owner's texts bounded in letters (an agent's name, db/text_bounds.h) are counted the same
// way by the page (ui/src/bridge/bounds.ts, `Intl.Segmenter`), which in the window's WebKit runs
// on the very ICU linked here: a text the page lets through is one the core accepts.
//
// Characters are read as core/utf8.h reads them (each ill-formed byte one U+FFFD, a letter of its
// own). Safe from any thread; each call allocates a copy of the text in UTF-16 for ICU.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

namespace vortell::letters {

// The number of letters.
std::size_t count(std::string_view text);

// The longest prefix made of whole letters with at most `n` letters and at most `max_scalars`
// characters (Unicode scalar values) in all.
std::string_view first(std::string_view text, std::size_t n,
                       std::size_t max_scalars = std::numeric_limits<std::size_t>::max());

// Whether the text shows nothing at all: every character white space (what `util::trim` drops), a
// default-ignorable one (Unicode's Default_Ignorable_Code_Point: zero-width spaces and joiners,
// direction marks, variation selectors, fillers) or the blank Braille cell U+2800. True for the
// empty text. A name made of such characters is no name: the agent would look unnamed. The page
// tells such a name the same way (ui/src/bridge/bounds.ts `invisibleText`).
bool invisible(std::string_view text);

}  // namespace vortell::letters
