// The three text passes every kind shares: `reflow`, `strip_markdown`, `ro_normalize`. Each is
// one linear pass over UTF-8 text.
#include <unicode/uchar.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "knowledge/extract.h"

namespace vortell::knowledge {

namespace {

// The lines of a text split at "\n", one "\r" before it removed. "" has no lines; a final line
// without "\n" counts.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    // A text ending in "\n" gives no extra empty line after it: "a\n" yields only "a", while
    // "a\n\n" yields "a" and "".
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        const bool last = nl == std::string_view::npos;
        if (last) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        start = nl + 1;
    }
}

// The words of a line (runs without Unicode white space) joined with single spaces.
std::string normal_form(std::string_view line) {
    std::string out;
    std::size_t i = 0;
    bool in_word = false;
    std::size_t word_start = 0;
    // The extra turn at i == line.size() counts as white space and closes a word that runs to the
    // end of the line; without it the last word would be lost.
    while (i <= line.size()) {
        bool space = true;
        std::size_t size = 1;
        if (i < line.size()) {
            const auto s = utf8::decode(line, i);
            space = utf8::is_white_space(s.value);
            size = s.size;
        }
        if (!space && !in_word) {
            in_word = true;
            word_start = i;
        } else if (space && in_word) {
            in_word = false;
            // The space goes before every word but the first, so the result has none at either
            // end, and a blank line gives "", which `reflow` reads as a paragraph break.
            if (!out.empty()) out += ' ';
            out.append(line.substr(word_start, i - word_start));
        }
        i += size;
    }
    return out;
}

bool starts_lower_case(std::string_view text) {
    return !text.empty() && u_isULowercase(static_cast<UChar32>(utf8::decode(text, 0).value));
}

std::string_view trim_start_ws(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = utf8::decode(s, i);
        if (!utf8::is_white_space(c.value)) break;
        i += c.size;
    }
    return s.substr(i);
}

// Matches are taken from left to right without overlap, so removing "**" from "***" leaves "*".
// `what` must not be empty, since an empty match would never move `at` forward.
void remove_all(std::string& s, std::string_view what) {
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (;;) {
        const std::size_t hit = s.find(what, at);
        if (hit == std::string::npos) break;
        out.append(s, at, hit - at);
        at = hit + what.size();
    }
    if (at == 0) return;
    out.append(s, at, std::string::npos);
    s = std::move(out);
}

// Links and images reduced to their text: "[text](target)" -> "text", and every run of "!"
// directly before a "[" dropped.
std::string strip_links(std::string_view rest) {
    std::string out;
    out.reserve(rest.size());
    for (;;) {
        const std::size_t open = rest.find('[');
        if (open == std::string_view::npos) break;
        std::string_view before = rest.substr(0, open);
        while (before.ends_with('!')) before.remove_suffix(1);
        out.append(before);
        const std::string_view after = rest.substr(open);
        // Both positions count from the "[". In "see ![pic](p.png) now" mid is 4 and close is 11,
        // so "pic" is copied and the scan goes on at " now". A ")" that comes before the "]("
        // makes the bracket plain text.
        const std::size_t mid = after.find("](");
        const std::size_t close = after.find(')');
        if (mid != std::string_view::npos && close != std::string_view::npos && close > mid) {
            out.append(after.substr(1, mid - 1));
            rest = after.substr(close + 1);
        } else {
            // Only the bracket itself is consumed, so a link later in the line is still found and
            // every turn shortens `rest`.
            out += '[';
            rest = after.substr(1);
        }
    }
    out.append(rest);
    return out;
}

}  // namespace

std::string reflow(std::string_view text) {
    std::vector<std::string> paragraphs;
    std::string current;
    for_each_line(text, [&](std::string_view line) {
        std::string normal = normal_form(line);
        if (normal.empty()) {
            if (!current.empty()) paragraphs.push_back(std::move(current));
            // An empty `current` means that no paragraph is open, so the moved-from string is
            // reset explicitly. Further blank lines then add nothing.
            current.clear();
            return;
        }
        if (current.empty()) {
            current = std::move(normal);
        } else if (current.back() == '-' && starts_lower_case(normal)) {
            // A word broken at the line end: "infor-" + "mation".
            current.pop_back();
            current += normal;
        } else {
            current += ' ';
            current += normal;
        }
    });
    // A text that does not end in a blank line still has its last paragraph open here.
    if (!current.empty()) paragraphs.push_back(std::move(current));

    std::string out;
    std::size_t total = 0;
    for (const auto& p : paragraphs) total += p.size() + 2;
    out.reserve(total);
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += paragraphs[i];
    }
    return out;
}

// Every input line gives exactly one output line, blank if need be, so paragraph breaks survive.
// The lines between two fences are treated like all others.
std::string strip_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    for_each_line(text, [&](std::string_view line) {
        const std::string_view t = trim_start_ws(line);
        if (t.starts_with("```") || t.starts_with("~~~")) {
            out += '\n';  // a fence line
            return;
        }
        // This must run before the list marker is removed, or "- - -" would come out as "- -".
        if (!t.empty() && t.find_first_not_of(" *-:=_|") == std::string_view::npos) {
            out += '\n';  // rules, setext underlines, table separator rows
            return;
        }
        std::string_view rest = t;
        while (rest.starts_with('#')) rest.remove_prefix(1);
        while (rest.starts_with('>')) rest.remove_prefix(1);
        // The space after "##" or ">" would hide a list marker: "> - item" is " - item" at this
        // point.
        rest = trim_start_ws(rest);
        // The marker counts only with its space, so "-5" keeps its sign and "**bold**" is left for
        // the removal below.
        if (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ")) rest.remove_prefix(2);

        std::string s = strip_links(rest);
        // Only doubled markers go; a single "*" or "_" stays, so "snake_case" is unchanged.
        remove_all(s, "**");
        remove_all(s, "__");
        remove_all(s, "`");
        for (char& c : s) {
            // A space instead of nothing keeps table cells apart: "|a|b|" becomes " a b ".
            if (c == '|') c = ' ';
        }
        out += s;
        out += '\n';
    });
    return out;
}

std::string ro_normalize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Plain char may be signed, and then a byte such as 0xC5 would be negative and never equal
        // the constants below.
        const auto c = static_cast<unsigned char>(text[i]);
        // Every character mapped here is two bytes long, and so is its replacement.
        if ((c == 0xC5 || c == 0xC2) && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            const char* with = nullptr;
            if (c == 0xC5) {
                switch (d) {
                    // The cedilla and comma-below letters look alike but are different code
                    // points, so text compared byte by byte would not match across the two forms.
                    case 0x9E: with = "\xC8\x98"; break;  // Ş -> Ș
                    case 0x9F: with = "\xC8\x99"; break;  // ş -> ș
                    case 0xA2: with = "\xC8\x9A"; break;  // Ţ -> Ț
                    case 0xA3: with = "\xC8\x9B"; break;  // ţ -> ț
                    default: break;
                }
            } else if (d == 0xA0) {
                // Two bytes become one here, so the result can be shorter than the input and byte
                // offsets do not carry over.
                with = " ";  // no-break space
            }
            if (with) {
                out += with;
                i += 2;
                continue;
            }
        }
        // Other characters pass through byte by byte, as does a lead byte cut off at the end of
        // the text.
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

}  // namespace vortell::knowledge
