/*
 * Collects streamed text in `pending_` and cuts it into sentences ready for speech. `push` appends
 * a piece and scans for marks or line feeds where a cut is allowed, asking `is_abbreviation` about
 * full stops, and each stretch cut off goes through `clean_for_speech` before it is released. Text
 * with no accepted cut stays pending for later pieces, so `flush` must be called once the text
 * ends.
 */
#include "engine/speech/splitter.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "core/util.h"
#include "engine/common/text_chars.h"

namespace vortell::engine {

namespace {

// Compared with the output of `util::ro_fold`, so entries must be in that form, without the full
// stop. Ordinary words such as "ora" are held too: a sentence ending in one runs on into the next.
constexpr std::array<std::string_view, 35> kAbbreviations = {
    "dl", "dna", "dra", "dlui", "dnei", "dr", "prof", "ing", "str",  "nr",   "bl",   "sc",
    "ap", "et",  "jud", "sect", "tel",  "ex", "etc",  "vs",  "mr",   "mrs",  "ms",   "st",
    "nr", "art", "alin", "lit", "pct",  "cca", "aprox", "max", "min", "ora", "fig"};

constexpr std::size_t kStrongMin = 8;
constexpr std::size_t kSoftMinFirst = 60;
constexpr std::size_t kSoftMinLater = 140;

bool strong_end(char32_t c) { return c == '.' || c == '!' || c == '?' || c == ';' || c == U'\u2026'; }
bool soft_end(char32_t c) { return c == ',' || c == ':'; }

}  // namespace

bool is_abbreviation(std::string_view before) {
    const auto cs = text::chars(before);
    std::size_t start = before.size(), count = 0;
    // Walks back over letters and digits, so "str. nr" yields "nr"; `start` is a byte offset,
    // while `count` counts characters.
    for (auto it = cs.rbegin(); it != cs.rend() && text::is_alnum(it->c); ++it, ++count) start = it->at;
    if (count == 0) return false;
    const std::string_view word = before.substr(start);
    if (count == 1) {
        if (text::is_upper(cs.back().c)) return true;
    }
    const std::string folded = util::ro_fold(word);
    return std::ranges::find(kAbbreviations, folded) != kAbbreviations.end();
}

// Example: "**Da**", a line feed and "- unu" become "Da unu".
std::optional<std::string> clean_for_speech(std::string_view in) {
    std::string s;
    s.reserve(in.size());
    // Dropping single bytes keeps the text valid, because ASCII values do not occur inside a
    // multi-byte UTF-8 character.
    for (char c : in)
        if (c != '#' && c != '*' && c != '>' && c != '_' && c != '`' && c != '|') s += c;

    std::string joined;
    std::size_t at = 0;
    while (at <= s.size()) {
        std::size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        std::string_view line(s.data() + at, nl - at);
        if (line.ends_with('\r') && nl < s.size()) line.remove_suffix(1);
        line = text::trim(line);
        // Leading list bullets: "-" and "•" (U+2022, E2 80 A2).
        while (true) {
            if (line.starts_with('-')) {
                line.remove_prefix(1);
            } else if (line.starts_with("\u2022")) {
                line.remove_prefix(3);
            } else {
                break;
            }
        }
        line = text::trim(line);
        if (!line.empty()) {
            if (!joined.empty()) joined += ' ';
            joined += line;
        }
        at = nl + 1;
    }

    std::string out;
    for (std::string_view piece : text::split_white(joined)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    const auto cs = text::chars(out);
    if (std::ranges::none_of(cs, [](const text::Char& c) { return text::is_alnum(c.c); })) return std::nullopt;
    return out;
}

std::vector<std::string> SentenceSplitter::push(std::string_view piece) {
    pending_ += piece;
    std::vector<std::string> released;
    bool cut = true;
    while (cut) {
        cut = false;
        // Rebuilt after each cut, since the erase shifts the byte offsets. A cut removes at least
        // one character, so the loop ends.
        const auto cs = text::chars(pending_);
        for (std::size_t i = 0; i < cs.size(); ++i) {
            const char32_t c = cs[i].c;
            const std::size_t through = cs[i].at + cs[i].len;
            bool cut_here = false;
            if (c == '\n') {
                cut_here = utf8::scalar_count(text::trim(std::string_view(pending_).substr(0, cs[i].at))) >= 2;
            } else if (strong_end(c) || soft_end(c)) {
                // "3." may still grow into "3.5"; the mark is looked at again when the next piece
                // arrives.
                if (i + 1 == cs.size()) break;  // what follows is not known yet
                if (!text::is_white(cs[i + 1].c)) continue;
                // Counts from the start of the pending text, mark included: "Da." has 3 and stays,
                // so "Da. Sigur. " is cut as one sentence of 10.
                const std::size_t len = utf8::scalar_count(text::trim(std::string_view(pending_).substr(0, through)));
                if (soft_end(c)) {
                    // An 80-character clause is cut at its comma while nothing has been released
                    // yet, and stays together afterwards.
                    cut_here = len >= (emitted_ == 0 ? kSoftMinFirst : kSoftMinLater);
                } else if (c != '.') {
                    cut_here = len >= kStrongMin;
                } else {
                    cut_here = len >= kStrongMin && !is_abbreviation(std::string_view(pending_).substr(0, cs[i].at));
                }
            }
            if (!cut_here) continue;
            const std::string sentence = pending_.substr(0, through);
            std::size_t rest = through;
            while (rest < pending_.size()) {
                const text::Char w = text::char_at(pending_, rest);
                if (!text::is_white(w.c)) break;
                rest += w.len;
            }
            pending_.erase(0, rest);
            // A stretch that cleans to nothing is not counted, so the lower first limit still
            // applies after it.
            if (auto clean = clean_for_speech(sentence)) {
                released.push_back(std::move(*clean));
                ++emitted_;
            }
            cut = true;
            break;
        }
    }
    return released;
}

std::optional<std::string> SentenceSplitter::flush() {
    std::string all = std::move(pending_);
    // A moved-from string has no specified content, so it is emptied explicitly.
    pending_.clear();
    auto clean = clean_for_speech(all);
    if (clean) ++emitted_;
    return clean;
}

}  // namespace vortell::engine
