#include "core/phrase.h"

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>

#include "core/json.h"
#include "core/utf8.h"

namespace vortell::i18n {
namespace {

// The record separator, which no sentence of ours (nor a database's, a library's or a server's
// message) begins with, then the version of what follows.
constexpr char kSeparator = '\x1e';
constexpr std::string_view kMark = "\x1ev1";
constexpr std::array<UiLanguage, 4> kLanguages{UiLanguage::ro, UiLanguage::en, UiLanguage::it, UiLanguage::es};

// A form this program writes is at most four sentences of kMaxStoredChars characters of at most
// four bytes each, six where JSON escapes a control character: no more of one is ever read.
constexpr std::size_t kMaxFormBytes = 6 * kLanguages.size() * kMaxStoredChars + 256;
// A form inside a form is read through this many times; deeper, it holds nothing readable.
constexpr int kMaxNesting = 8;

std::string_view without_separators(std::string_view text) {
    while (!text.empty() && text.front() == kSeparator) text.remove_prefix(1);
    return text;
}

// ---- the lenient reader of a form ---------------------------------------------------------------
//
// A form is read by hand rather than by the JSON parser: a damaged one (cut short, values of
// another type, nested past any limit) still gives the sentences it holds. One pass, no
// recursion: a value of another kind is skipped with a depth count.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Drops the bytes of a character cut off at the end of a text.
void drop_cut_character(std::string& s) {
    std::size_t lead = s.size();
    for (int back = 0; back < 4 && lead > 0; ++back) {
        --lead;
        const auto b = static_cast<unsigned char>(s[lead]);
        if ((b & 0xC0) != 0x80) {
            const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            if (s.size() - lead < need) s.resize(lead);
            return;
        }
    }
}

struct Literal {
    std::string text;
    bool closed = false;  // its closing quote was there
};

// The string literal that starts at s[i] == '"'; `i` moves past it (to the end when it is cut).
Literal read_literal(std::string_view s, std::size_t& i) {
    Literal out;
    std::size_t j = i + 1;
    auto four_hex = [&](std::size_t at) -> int {
        if (at + 4 > s.size()) return -2;  // cut short
        int v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const int d = hex_digit(s[k]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    };
    while (j < s.size()) {
        const char c = s[j];
        if (c == '"') {
            out.closed = true;
            ++j;
            break;
        }
        if (c != '\\') {
            // A run of plain bytes at once.
            const std::size_t end = std::min(s.find_first_of("\"\\", j), s.size());
            out.text.append(s.substr(j, end - j));
            j = end;
            continue;
        }
        if (j + 1 >= s.size()) {
            j = s.size();
            break;
        }
        const char e = s[j + 1];
        j += 2;
        switch (e) {
            case 'b': out.text += '\b'; break;
            case 'f': out.text += '\f'; break;
            case 'n': out.text += '\n'; break;
            case 'r': out.text += '\r'; break;
            case 't': out.text += '\t'; break;
            case 'u': {
                const int hi = four_hex(j);
                if (hi == -2) {
                    j = s.size();
                    break;
                }
                if (hi < 0) {
                    out.text += "\xef\xbf\xbd";
                    break;
                }
                j += 4;
                char32_t cp = static_cast<char32_t>(hi);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const int lo = j + 1 < s.size() && s[j] == '\\' && s[j + 1] == 'u' ? four_hex(j + 2) : -1;
                    if (lo == -2) {
                        j = s.size();
                        break;
                    }
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                        j += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                utf8::append(out.text, cp);
                break;
            }
            default: out.text += e; break;  // '"', '\\', '/' and anything a writer got wrong
        }
    }
    if (!out.closed) drop_cut_character(out.text);
    i = j;
    return out;
}

void skip_spaces(std::string_view s, std::size_t& i) {
    while (i < s.size() && is_space(s[i])) ++i;
}

// Skips one value that is not a string (an object, an array, a number, a word) and gives the
// first string in it that is not a member name; `i` moves past it.
std::optional<std::string> skip_value(std::string_view s, std::size_t& i) {
    std::optional<std::string> first;
    std::size_t depth = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            Literal l = read_literal(s, i);
            std::size_t k = i;
            skip_spaces(s, k);
            const bool name = k < s.size() && s[k] == ':';
            if (!name && !first && (l.closed || !l.text.empty())) first = std::move(l.text);
            if (depth == 0) return first;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return first;  // the end of the object this value is in
            if (--depth == 0) {
                ++i;
                return first;
            }
        } else if (c == ',' && depth == 0) {
            return first;
        }
        ++i;
    }
    return first;
}

struct Member {
    std::string key;
    std::string text;
    bool string = false;  // the value is a string (else `text` is the first string inside it)
    bool closed = false;  // ... read whole
};

// The members of the object at s[i] == '{', as far as they can be read.
std::vector<Member> read_members(std::string_view s, std::size_t i) {
    std::vector<Member> out;
    ++i;
    while (true) {
        skip_spaces(s, i);
        if (i >= s.size() || s[i] == '}') break;
        if (s[i] == ',') {
            ++i;
            continue;
        }
        if (s[i] != '"') break;
        Literal key = read_literal(s, i);
        if (!key.closed) break;
        skip_spaces(s, i);
        if (i >= s.size() || s[i] != ':') break;
        ++i;
        skip_spaces(s, i);
        if (i >= s.size()) break;
        Member m;
        m.key = std::move(key.text);
        if (s[i] == '"') {
            Literal value = read_literal(s, i);
            m.string = true;
            m.closed = value.closed;
            m.text = std::move(value.text);
            out.push_back(std::move(m));
            if (!value.closed) break;
        } else {
            auto inner = skip_value(s, i);
            if (inner) {
                m.text = std::move(*inner);
                out.push_back(std::move(m));
            }
        }
    }
    return out;
}

// One level of a form, from its first `max_bytes` bytes: the words it holds outside any object,
// or the members of its object.
struct Level {
    std::optional<std::string> words;
    std::vector<Member> members;
};

Level read_level(std::string_view stored, std::size_t max_bytes) {
    std::string_view s = without_separators(stored);
    // The version: "v" and digits ("v1" is this one's).
    if (!s.empty() && s.front() == 'v') {
        std::size_t n = 1;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
        if (n > 1) s.remove_prefix(n);
    }
    if (s.size() > max_bytes) s = s.substr(0, max_bytes);
    std::size_t i = 0;
    skip_spaces(s, i);
    if (i >= s.size()) return {std::string(), {}};
    if (s[i] == '"') return {read_literal(s, i).text, {}};
    if (s[i] == '[') return {skip_value(s, i).value_or(std::string()), {}};
    if (s[i] != '{') return {std::string(s), {}};  // its own words
    return {std::nullopt, read_members(s, i)};
}

// The sentence a level gives in `lang` (it may be a form again).
std::string pick(const Level& level, UiLanguage lang) {
    if (level.words) return *level.words;
    const std::string_view codes[] = {language_code(lang), language_code(UiLanguage::en)};
    auto first = [&](auto&& wanted) -> const Member* {
        for (auto code : codes) {
            for (const auto& m : level.members) {
                if (m.key == code && wanted(m)) return &m;
            }
        }
        for (const auto& m : level.members) {
            if (wanted(m)) return &m;
        }
        return nullptr;
    };
    const Member* m = first([](const Member& x) { return x.string && x.closed; });
    if (!m) m = first([](const Member& x) { return !x.string; });
    if (!m) m = first([](const Member& x) { return x.string; });
    return m ? m->text : std::string();
}

// A form read through in `lang`, from the sentence its first level gave, every level from its
// first `max_bytes` bytes.
std::string read_through(std::string text, UiLanguage lang, std::size_t max_bytes) {
    for (int level = 1; is_stored_phrase(text); ++level) {
        if (level == kMaxNesting) return {};
        text = pick(read_level(text, max_bytes), lang);
    }
    return text;
}

}  // namespace

std::string Phrase::stored() const {
    std::array<std::string, kLanguages.size()> written;
    for (std::size_t i = 0; i < kLanguages.size(); ++i) {
        // A sentence that began with the mark would read as a form inside the form.
        written[i] = std::string(without_separators(in(kLanguages[i])));
    }
    // The same in every language: the text itself.
    const bool one_text = std::all_of(written.begin(), written.end(), [&](const auto& w) { return w == written[0]; });
    if (one_text) return std::move(written[0]);
    nlohmann::ordered_json forms = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < kLanguages.size(); ++i) forms[std::string(language_code(kLanguages[i]))] = std::move(written[i]);
    // Sentences hold what the phrase was made with (a server's message, a file name): bytes that
    // are not UTF-8 are replaced rather than refused.
    return std::string(kMark) + json::dump(forms);
}

std::ostream& operator<<(std::ostream& os, const Phrase& phrase) { return os << phrase.str(); }

bool is_stored_phrase(std::string_view stored) { return !stored.empty() && stored.front() == kSeparator; }

std::string shown_in(std::string_view stored, UiLanguage lang) {
    if (!is_stored_phrase(stored)) return std::string(stored);
    return read_through(pick(read_level(stored, kMaxFormBytes), lang), lang, kMaxFormBytes);
}

std::string kept_as_written(std::string_view words) { return std::string(without_separators(words)); }

std::string bounded_stored(std::string_view stored, std::size_t max_chars) {
    if (!is_stored_phrase(stored)) return std::string(utf8::first_scalars(stored, max_chars));
    // Read whole, once: each language keeps its own sentence, however long the form was.
    const Level level = read_level(stored, stored.size());
    return Phrase::each([&](UiLanguage lang) {
               std::string text = read_through(pick(level, lang), lang, stored.size());
               text.resize(utf8::first_scalars(text, max_chars).size());
               return text;
           })
        .stored();
}

}  // namespace vortell::i18n
