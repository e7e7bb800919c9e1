/*
 * Turns each section's text into chunks in two passes. The first cuts the text into units, keeping
 * a short paragraph whole and breaking a long one into sentences, or into word runs where a
 * sentence is itself too long. The second walks the units in order and gathers them in a buffer,
 * which becomes a chunk when the next unit does not fit or opens a new paragraph after enough
 * text. Units are only views, so the section and the strings cut from it must stay in place until
 * packing has copied their text into the chunks.
 */
#include "knowledge/chunk.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <deque>

#include "core/utf8.h"
#include "core/util.h"

namespace vortell::knowledge {

namespace {

// A piece of text never split while packing; `para_start` marks the first piece of a paragraph.
struct Unit {
    // Not owned: points into the section's text or into a string held by `owned` in chunk_one.
    std::string_view text;
    std::size_t chars;
    bool para_start;
};

// Entries must be lower case and without the full stop, because `sentences` lowers the word and
// cuts it before the stop.
constexpr std::array kAbbreviations = std::to_array<std::string_view>(
    {"nr", "dl", "sf", "bd", "ex", "str", "tel", "art", "pag", "pct", "dna"});

bool opens_sentence(char32_t c) {
    return u_isUUppercase(static_cast<UChar32>(c)) || (c >= U'0' && c <= U'9') || c == U'"' || c == U'(' ||
           c == U'-' || c == U'\u2013' || c == U'\u201E';
}

// `text` split at white space, words packed greedily into runs of at most kChunkLimit
// characters; a word longer than that is a run of its own.
void word_runs(std::string_view text, std::vector<std::string>& out) {
    std::string piece;
    std::size_t piece_chars = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Skip white space, then take one word.
        auto s = utf8::decode(text, i);
        if (utf8::is_white_space(s.value)) {
            i += s.size;
            continue;
        }
        const std::size_t start = i;
        std::size_t chars = 0;
        while (i < text.size()) {
            s = utf8::decode(text, i);
            if (utf8::is_white_space(s.value)) break;
            i += s.size;
            ++chars;
        }
        const std::string_view word = text.substr(start, i - start);
        // No length check here, which is how an overlong word gets through whole. Otherwise the
        // joining space counts too: a run of 795 characters takes a word of 4 (800), while one of
        // 5 starts a new run.
        if (piece.empty()) {
            piece = word;
            piece_chars = chars;
        } else if (piece_chars + 1 + chars <= kChunkLimit) {
            piece += ' ';
            piece += word;
            piece_chars += 1 + chars;
        } else {
            out.push_back(std::move(piece));
            piece = word;
            piece_chars = chars;
        }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
}

void chunk_one(const Section& section, std::vector<ChunkText>& chunks) {
    // Sentences and word runs cut from long paragraphs; a deque never moves what it holds, so
    // units can point into it as into the section.
    std::deque<std::string> owned;
    std::vector<Unit> units;
    std::vector<std::string> pieces;

    const std::string_view text = section.text;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find("\n\n", at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view para = util::trim(text.substr(at, end - at));
        // Advanced before any `continue`, so a skipped paragraph cannot stall the loop. After the
        // last paragraph this is size + 2, which ends it.
        at = end + 2;
        if (para.empty()) continue;
        const std::size_t chars = utf8::scalar_count(para);
        if (chars <= kChunkLimit) {
            units.push_back({para, chars, true});
            continue;
        }
        pieces.clear();
        for (auto& sentence : sentences(para)) {
            if (utf8::scalar_count(sentence) <= kChunkLimit) pieces.push_back(std::move(sentence));
            else word_runs(sentence, pieces);
        }
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const std::string& kept = owned.emplace_back(std::move(pieces[k]));
            units.push_back({kept, utf8::scalar_count(kept), k == 0});
        }
    }

    // Packing. `size` counts each buffered unit's characters plus one for its separator.
    std::vector<const Unit*> buffer;
    std::size_t size = 0;
    // Units added since the last emit. Carried-over units are not counted, so overlap alone never
    // makes a chunk.
    std::size_t appended = 0;
    auto emit = [&] {
        std::string joined;
        for (std::size_t k = 0; k < buffer.size(); ++k) {
            if (k > 0) joined += '\n';
            joined += buffer[k]->text;
        }
        chunks.push_back({std::move(joined), std::nullopt, section.page});
    };
    for (const Unit& u : units) {
        const std::size_t c = u.chars;
        if (appended > 0) {
            // `size` already includes the separator before `u`, so size + c is the exact joined
            // length. After one unit of 499 characters size is 500: a unit of 299 fits (799), one
            // of 300 does not.
            const bool full = size + c >= kChunkLimit;
            if (u.para_start ? (size >= kParagraphMerge || full) : full) {
                emit();
                if (u.para_start) {
                    buffer.clear();
                    size = 0;
                } else {
                    // Carry the last units (at most kOverlapLimit characters) into the next chunk.
                    std::size_t keep_from = buffer.size();
                    std::size_t total = 0;
                    // Walks back from the end, separators included: after a last unit of 60
                    // characters total is 61, so a unit of 89 before it is still kept (150) and
                    // one of 90 is not.
                    while (keep_from > 0 && total + buffer[keep_from - 1]->chars <= kOverlapLimit) {
                        total += buffer[keep_from - 1]->chars + 1;
                        --keep_from;
                    }
                    if (keep_from == 0 && !buffer.empty()) keep_from = 1;  // never the whole chunk again
                    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(keep_from));
                    size = 0;
                    for (const Unit* b : buffer) size += b->chars + 1;
                    // The overlap gives way to the new unit, oldest first. A carried unit of 120
                    // characters (size 121) stays before a unit of 670 (791) but is dropped before
                    // one of 700 (821).
                    while (!buffer.empty() && size + c >= kChunkLimit) {
                        size -= buffer.front()->chars + 1;
                        buffer.erase(buffer.begin());
                    }
                }
                appended = 0;
            }
        }
        // `units` no longer grows at this point, so pointers to its elements stay valid.
        buffer.push_back(&u);
        size += c + 1;
        ++appended;
    }
    // False only when the section had no units; such a section yields no chunk.
    if (appended > 0) emit();
}

}  // namespace

std::vector<std::string> sentences(std::string_view paragraph) {
    // Characters and where each starts, so the rules can look one and two characters ahead.
    std::vector<char32_t> cps;
    std::vector<std::size_t> offsets;
    cps.reserve(paragraph.size());
    offsets.reserve(paragraph.size() + 1);
    for (std::size_t i = 0; i < paragraph.size();) {
        const auto s = utf8::decode(paragraph, i);
        cps.push_back(s.value);
        offsets.push_back(i);
        i += s.size;
    }
    // One extra offset for the end of the text, so that `take` can be given n as its end.
    offsets.push_back(paragraph.size());
    const std::size_t n = cps.size();

    std::vector<std::string> out;
    auto take = [&](std::size_t from, std::size_t to) {  // characters [from, to)
        const auto piece = util::trim(paragraph.substr(offsets[from], offsets[to] - offsets[from]));
        if (!piece.empty()) out.emplace_back(piece);
    };
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = cps[i];
        const bool terminator = c == U'.' || c == U'!' || c == U'?' || c == U'\u2026';
        // Two characters must follow, the space and the opener. In "..." only the last stop can
        // pass, as the others are not followed by a space.
        if (!terminator || i + 2 >= n || cps[i + 1] != U' ') {
            ++i;
            continue;
        }
        std::size_t word_start = i;
        while (word_start > start && !utf8::is_white_space(cps[word_start - 1])) --word_start;
        bool abbreviation = false;
        if (c == U'.') {
            // Counted in characters, not bytes, so an initial such as "Ș" is one. A single digit
            // counts as well: "5. Total" is not split.
            const std::size_t word_chars = i - word_start;
            const std::string word = util::lower_ascii(
                paragraph.substr(offsets[word_start], offsets[i] - offsets[word_start]));
            abbreviation = word_chars == 1 ||
                           std::find(kAbbreviations.begin(), kAbbreviations.end(), word) != kAbbreviations.end();
        }
        // "str. 5" stays together although a digit could open a sentence, because the abbreviation
        // check comes first.
        if (!abbreviation && opens_sentence(cps[i + 2])) {
            take(start, i + 1);
            start = i + 2;
            i += 2;
            continue;
        }
        ++i;
    }
    // The remainder, whether or not it ends in a terminator; an empty paragraph adds nothing.
    take(start, n);
    return out;
}

std::vector<ChunkText> chunk_sections(const std::vector<Section>& sections) {
    std::vector<ChunkText> chunks;
    // Each call starts with its own empty buffer, which keeps text of two sections out of one
    // chunk.
    for (const auto& s : sections) chunk_one(s, chunks);
    return chunks;
}

}  // namespace vortell::knowledge
