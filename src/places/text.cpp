/*
 * Reduces place names to comparable ASCII strings in two ways: a strict fold for equality and a
 * sound-based key for approximate matching. Both decode UTF-8 through the `unicode` helpers first,
 * so the later steps can work byte by byte. A key goes through letters, ending, consonant groups
 * and run collapsing in that order, each stage relying on the bytes the one before it left.
 * `distance` then prices the differences between two keys from one shared table.
 */
#include "places/text.h"

#include <algorithm>

#include "core/util.h"
#include "places/unicode.h"

namespace vortell::places {
namespace {

// Works on key bytes, so `y` here is the sound of â/î; a written y has already become `i`.
bool is_vowel(char b) {
    return b == 'a' || b == 'e' || b == 'i' || b == 'o' || b == 'u' || b == 'y';
}

bool is_ascii_alnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Pass 1 of a key: one byte (or two, for "x") per letter, the Romanian letters given their
// sound, any other letter its base letter, marks and punctuation nothing.
void append_letter(std::string& out, char32_t c) {
    switch (c) {
        case U'q':
            out.push_back('k');
            return;
        case U'w':
            out.push_back('v');
            return;
        case U'x':
            out.append("ks");
            return;
        case U'y':
            out.push_back('i');
            return;
        case U'â':
        case U'î':
            out.push_back('y');
            return;
        case U'ă':
            out.push_back('a');
            return;
        case U'ș':
            out.push_back('s');
            return;
        case U'ț':
            out.push_back('t');
            return;
        default:
            break;
    }
    if (is_ascii_alnum(c)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    std::string one;
    unicode::append_utf8(one, c);
    // Only the first ASCII letter or digit of the fold is kept; a character whose fold has none
    // adds nothing to the key.
    for (char ch : util::ro_fold(one)) {
        if (is_ascii_alnum(static_cast<unsigned char>(ch))) {
            out.push_back(ch);
            return;
        }
    }
}

Costs build_costs() {
    Costs c{};
    for (int x = 0; x < 128; ++x) {
        c.indel[x] = 1.0f;
        for (int y = 0; y < 128; ++y) c.sub[x][y] = x == y ? 0.0f : 1.0f;
    }
    constexpr std::string_view kVowels = "aeiouy";
    // The general vowel costs go in first because the closer pairs below overwrite some: a/e stays
    // at 0.6 while a/y drops to 0.25.
    for (char v : kVowels) {
        c.indel[static_cast<unsigned char>(v)] = 0.6f;
        for (char w : kVowels) {
            if (v != w) c.sub[static_cast<unsigned char>(v)][static_cast<unsigned char>(w)] = 0.6f;
        }
    }
    // The lowest indel in the table. The length test in `distance` relies on 0.5 as the minimum,
    // so a lower cost here would make it refuse keys within the limit.
    c.indel['h'] = 0.5f;
    auto pair = [&](char x, char y, float cost) {
        c.sub[static_cast<unsigned char>(x)][static_cast<unsigned char>(y)] = cost;
        c.sub[static_cast<unsigned char>(y)][static_cast<unsigned char>(x)] = cost;
    };
    pair('a', 'y', 0.25f);
    pair('i', 'y', 0.25f);
    pair('e', 'i', 0.35f);
    pair('o', 'u', 0.35f);
    // The consonants a recogniser confuses: voiced and voiceless pairs, nasals, sibilants, the
    // soft and hard c and g, and u/v.
    constexpr std::pair<char, char> kNear[] = {
        {'b', 'p'}, {'b', 'v'}, {'f', 'p'}, {'f', 'v'}, {'d', 't'},
        {'m', 'n'}, {'s', 'z'}, {'j', 's'}, {'c', 's'}, {'c', 'k'},
        {'g', 'k'}, {'c', 'G'}, {'g', 'G'}, {'j', 'G'}, {'u', 'v'},
    };
    for (auto [x, y] : kNear) pair(x, y, 0.6f);
    return c;
}

}  // namespace

std::string fold_name(std::string_view text) {
    std::string modern;
    modern.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = unicode::next(text, pos);
        // The swap has to precede the fold: once the accents are gone, nothing tells this vowel
        // from a plain i.
        unicode::append_utf8(modern, c == U'î' || c == U'Î' ? U'â' : c);
    }
    std::string folded = util::ro_fold(modern);
    std::erase_if(folded, [](char ch) { return !is_ascii_alnum(static_cast<unsigned char>(ch)); });
    return folded;
}

std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    std::string lowered;
    for (std::size_t pos = 0; pos < text.size();) {
        lowered.clear();
        unicode::append_lower(lowered, unicode::next(text, pos));
        for (std::size_t i = 0; i < lowered.size();) {
            char32_t c = unicode::next(lowered, i);
            if (c == U'ş') c = U'ș';
            if (c == U'ţ') c = U'ț';
            if (unicode::is_alnum(c)) {
                unicode::append_utf8(word, c);
            } else if (!word.empty()) {
                out.push_back(std::move(word));
                word.clear();
            }
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

std::string phon_word(std::string_view word) {
    // 1. Letters.
    std::string letters;
    letters.reserve(word.size());
    std::string lowered;
    for (std::size_t pos = 0; pos < word.size();) {
        lowered.clear();
        unicode::append_lower(lowered, unicode::next(word, pos));
        for (std::size_t i = 0; i < lowered.size();)
            append_letter(letters, unicode::next(lowered, i));
    }
    // 2. The endings -au and -ov sound alike (Brașov, Chișinău).
    if (letters.size() >= 2 && (letters.ends_with("au") || letters.ends_with("ov"))) {
        // Pass 1 has turned ă into `a`, so -ău is caught as well: "chisinau" becomes "chisinou",
        // and "brasov" becomes "brasou".
        letters.replace(letters.size() - 2, 2, "ou");
    }
    // 3. Consonant groups: c and g before e/i are soft, before h hard; dj is the soft g.
    std::string key;
    key.reserve(letters.size());
    const std::size_t n = letters.size();
    for (std::size_t i = 0; i < n;) {
        const char b = letters[i];
        const char next = i + 1 < n ? letters[i + 1] : '\0';
        const char after = i + 2 < n ? letters[i + 2] : '\0';
        // `y` is left out, so c and g stay hard before â/î: "Gârbova" gives "gyrbova".
        const bool soft = next == 'e' || next == 'i';
        if (b == 'c' || b == 'g') {
            const char soft_byte = b == 'c' ? 'c' : 'G';
            const char hard_byte = b == 'c' ? 'k' : 'g';
            if (next == 'h') {
                key.push_back(hard_byte);
                i += 2;
            } else if (soft) {
                // In "George" the first e is dropped before the o, but the last one stays because
                // no vowel follows: "Gorge".
                key.push_back(soft_byte);
                // "cea", "gio": the e/i only softens the consonant before another vowel.
                i += is_vowel(after) ? 2 : 1;
            } else {
                key.push_back(hard_byte);
                i += 1;
            }
        } else if (b == 'd' && next == 'j') {
            key.push_back('G');
            i += 2;
        } else {
            key.push_back(b);
            i += 1;
        }
    }
    // 4. No byte twice in a row.
    return collapse_runs(key);
}

std::string phon_words(std::span<const std::string> words) {
    std::string out;
    // Each word is keyed alone, so no rule looks across a blank: the c ending "lac" stays hard
    // whatever word follows.
    for (const auto& w : words) out += phon_word(w);
    return out;
}

std::string collapse_runs(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char b : key) {
        // This also removes doubles made by the consonant step: "cca" arrives as "kka" and leaves
        // as "ka".
        if (out.empty() || out.back() != b) out.push_back(b);
    }
    return out;
}

std::uint64_t consonant_mask(std::string_view key) {
    std::uint64_t mask = 0;
    for (char b : key) {
        // The `& 63` keeps the shift below 64 but makes some bytes collide: '0' (48) and 'p' (112)
        // both set bit 48.
        if (!is_vowel(b)) mask |= std::uint64_t{1} << (static_cast<unsigned char>(b) & 63u);
    }
    return mask;
}

const Costs& costs() {
    static const Costs table = build_costs();
    return table;
}

std::optional<float> distance(std::string_view a, std::string_view b, bool free_start,
                              float limit) {
    if (!free_start) {
        const std::size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
        // Each byte of length difference needs an indel of at least 0.5. With a limit of 1.0, keys
        // 3 bytes apart cost at least 1.5 and are refused. A free start breaks this bound, as
        // skipped bytes cost nothing.
        if (static_cast<float>(diff) * 0.5f > limit) return std::nullopt;
    }
    a = a.substr(0, std::min(a.size(), MAX_KEY_BYTES));
    b = b.substr(0, std::min(b.size(), MAX_KEY_BYTES));
    const Costs& c = costs();
    const std::size_t n = b.size();
    float rows[2][MAX_KEY_BYTES + 1];
    float* prev = rows[0];
    float* cur = rows[1];
    prev[0] = 0.0f;
    // Row zero stands for an empty `a`: zeros when the start of `b` is free, otherwise the running
    // cost of inserting its bytes.
    for (std::size_t j = 0; j < n; ++j) {
        prev[j + 1] =
            free_start ? 0.0f : prev[j] + c.indel[static_cast<unsigned char>(b[j]) & 127u];
    }
    for (char xc : a) {
        const auto x = static_cast<unsigned char>(xc) & 127u;
        const float del_x = c.indel[x];
        const auto& sub_x = c.sub[x];
        cur[0] = prev[0] + del_x;
        bool over = cur[0] > limit;
        for (std::size_t j = 0; j < n; ++j) {
            const auto y = static_cast<unsigned char>(b[j]) & 127u;
            // The cheapest of replacing x by y, dropping x and inserting y; "deva" against "teva"
            // pays only the d/t cost, 0.6.
            float v = prev[j] + sub_x[y];
            v = std::min(v, prev[j + 1] + del_x);
            v = std::min(v, cur[j] + c.indel[y]);
            cur[j + 1] = v;
            over = over && v > limit;
        }
        // Costs are never negative, so once every cell is above the limit no later row can come
        // back under it.
        if (over) return std::nullopt;
        std::swap(prev, cur);
    }
    const float result = prev[n];
    if (result > limit) return std::nullopt;
    return result;
}

}  // namespace vortell::places
