/*
 * Loads a tokenizer.json into plain fields and a tree of Normalizer objects, then uses them to
 * turn text into token ids. Tokenizer::parse does all the reading and checking, and the encoding
 * methods are const and rely on what it guaranteed. encode passes each stretch of text through
 * normalize and the space replacement to unigram, which appends to the one id vector that began as
 * a copy of prefix_ and is closed with suffix_. encode_batch runs encode per text and copies the
 * rows into one padded rectangle. Problems in the file come back as error strings, including
 * exceptions from the JSON library.
 */
#include "local_models/engines/tokenizer.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/json.h"
#include "core/util.h"

namespace vortell::local_models::e5 {

using nlohmann::json;

// ---- the precompiled character map ---------------------------------------------------------
//
// Blob: [u32 LE: size of the trie in bytes] [trie: u32 LE units] [pool: NUL-terminated strings].
// A unit of the double array: bits 0-7 its label, bit 8 "a key ends here", bits 10-31 the offset
// to its children (shifted 8 more bits when bit 9 is set); a value unit has bit 31 set and the
// value in bits 0-30. From node position p, the child for byte b sits at p ^ offset(p) ^ b, and a
// key ending at p has its value at p ^ offset(p).

std::expected<CharsMap, std::string> CharsMap::parse(std::string_view blob) {
    if (blob.size() < 4) return std::unexpected("precompiled charsmap too short");
    std::uint32_t trie_bytes = 0;
    std::memcpy(&trie_bytes, blob.data(), 4);
    // The check above keeps the subtraction from wrapping. A blob of 20 bytes allows a trie of at
    // most 16 bytes, that is four units.
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) return std::unexpected("precompiled charsmap damaged");
    CharsMap m;
    m.units_.resize(trie_bytes / 4);
    std::memcpy(m.units_.data(), blob.data() + 4, trie_bytes);
    m.pool_ = std::string(blob.substr(4 + trie_bytes));
    // transform reads units_[0] without a test, so a map with no units must not leave this
    // function.
    if (m.units_.empty()) return std::unexpected("precompiled charsmap damaged");
    return m;
}

// Walks the trie byte by byte and stops at the first key end. The result does not tell how many
// bytes matched, so a caller replaces the whole chunk. The view points into pool_ and is valid
// only while this map lives unchanged.
std::optional<std::string_view> CharsMap::transform(std::string_view chunk) const {
    // Bit 9 shifted right by 6 is 8, so the shift is either 0 or 8: an offset field of 5 gives 5
    // without the bit and 1280 with it.
    auto offset = [](std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
    std::size_t pos = 0;
    pos ^= offset(units_[0]);
    // The unsigned type matters: a signed char of 0x80 or more would be sign-extended and spoil
    // both the position and the label test.
    for (unsigned char c : chunk) {
        pos ^= c;
        if (pos >= units_.size()) return std::nullopt;
        const std::uint32_t u = units_[pos];
        // Bit 31 stays in the mask so that a value unit can't pass for a label: with that bit set,
        // the result is larger than any byte.
        if ((u & ((1u << 31) | 0xFFu)) != c) return std::nullopt;
        pos ^= offset(u);
        if (pos >= units_.size()) return std::nullopt;
        if ((u >> 8) & 1u) {
            const std::uint32_t value = units_[pos] & 0x7FFFFFFFu;
            if (value >= pool_.size()) return std::nullopt;
            // A last string without its NUL runs to the end of the pool.
            const std::size_t end = pool_.find('\0', value);
            return std::string_view(pool_).substr(value, (end == std::string::npos ? pool_.size() : end) - value);
        }
    }
    // Reached when the chunk ends inside a key, as with chunk "a" and only the key "ab", and for
    // an empty chunk.
    return std::nullopt;
}

// ---- normalizers ---------------------------------------------------------------------------

struct Tokenizer::Normalizer {
    // Decides which of the fields below apply uses. read_normalizer sets it in each branch that
    // returns an object.
    enum class Kind { precompiled, replace, sequence, lowercase, strip } kind;
    // Filled whenever kind is precompiled; apply dereferences it without a test.
    std::optional<CharsMap> map;
    // `from` counts only when `pattern` is empty, while `to` serves both forms of replacement.
    std::string from, to;
    std::optional<std::regex> pattern;
    bool strip_left = false, strip_right = false;
    // Run in order, each on the output of the one before. Holds no null pointers, since
    // read_normalizer drops steps that do nothing.
    std::vector<std::shared_ptr<const Normalizer>> steps;

    std::string apply(std::string_view text) const;
};

namespace {

// Graphemes of a UTF-8 text (ICU's character boundaries).
std::vector<std::string_view> graphemes(std::string_view text) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    UErrorCode st = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &st);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
    // Without a break iterator each byte becomes its own entry, so no input is lost. The UText is
    // a C handle that the unique_ptr doesn't cover, hence the explicit close on this path too.
    if (U_FAILURE(st) || !it) {
        if (ut) utext_close(ut);
        for (std::size_t i = 0; i < text.size(); ++i) out.push_back(text.substr(i, 1));
        return out;
    }
    it->setText(ut, st);
    std::int32_t start = it->first();
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        // For a UText opened on UTF-8 the boundaries are byte offsets, so they cut the view
        // directly.
        out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    utext_close(ut);
    return out;
}

// Judges by the lead byte alone: 0xE2 gives 3. The result is at least 1, so loops stepping by it
// advance; callers clip it to the bytes left, as malformed or truncated text may promise more than
// there is.
std::size_t utf8_len(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

}  // namespace

std::string Tokenizer::Normalizer::apply(std::string_view text) const {
    switch (kind) {
        case Kind::precompiled: {
            std::string out;
            for (std::string_view g : graphemes(text)) {
                // A short grapheme is looked up whole first, so "e" with a combining acute accent
                // (3 bytes) can map as one unit. Longer ones, and those without an entry, go
                // character by character below.
                if (g.size() < 6) {
                    if (auto n = map->transform(g)) {
                        // An empty replacement is still a match and deletes the grapheme, unlike
                        // nullopt, which means no entry.
                        out.append(*n);
                        continue;
                    }
                }
                for (std::size_t i = 0; i < g.size();) {
                    const std::size_t n = std::min(utf8_len(static_cast<unsigned char>(g[i])), g.size() - i);
                    const std::string_view part = g.substr(i, n);
                    if (auto t = map->transform(part)) out.append(*t);
                    else out.append(part);
                    i += n;
                }
            }
            return out;
        }
        case Kind::replace: {
            // With a regex, `to` is a format string: sequences such as $1 or $& are expanded
            // rather than copied.
            if (pattern) return std::regex_replace(std::string(text), *pattern, to);
            // An empty search string would be found at every position without moving i, and the
            // loop below would not end.
            if (from.empty()) return std::string(text);
            std::string out;
            std::size_t i = 0;
            // Searching resumes behind the match, and inserted text is not searched again:
            // replacing "aa" by "a" in "aaaa" gives "aa".
            for (std::size_t j; (j = text.find(from, i)) != std::string_view::npos; i = j + from.size()) {
                out.append(text.substr(i, j - i));
                out.append(to);
            }
            out.append(text.substr(i));
            return out;
        }
        case Kind::lowercase: return util::lower_ascii(text);
        case Kind::strip: {
            std::string_view t = text;
            // Just these four ASCII characters count as space; a no-break space, for example,
            // stays.
            auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
            while (strip_left && !t.empty() && space(t.front())) t.remove_prefix(1);
            while (strip_right && !t.empty() && space(t.back())) t.remove_suffix(1);
            return std::string(t);
        }
        case Kind::sequence: {
            std::string t(text);
            // apply returns a new string before the assignment, so the view it was given of t
            // isn't overwritten while in use.
            for (const auto& s : steps) t = s->apply(t);
            return t;
        }
    }
    return std::string(text);
}

namespace {

using NormPtr = std::shared_ptr<const Tokenizer::Normalizer>;

// A null pointer as a result means "nothing to normalize" and is not an error. Missing or mistyped
// JSON fields throw out of this function, so it has to be called inside the try block of
// Tokenizer::parse. Sequences recurse.
std::expected<NormPtr, std::string> read_normalizer(const json& j) {
    if (j.is_null()) return NormPtr{};
    const std::string type = j.value("type", "");
    auto n = std::make_shared<Tokenizer::Normalizer>();
    if (type == "Precompiled") {
        n->kind = Tokenizer::Normalizer::Kind::precompiled;
        const auto& charsmap = j.at("precompiled_charsmap");
        if (charsmap.is_null()) return NormPtr{};
        auto blob = base64::decode(charsmap.get<std::string>());
        if (!blob) return std::unexpected("precompiled_charsmap is not base64");
        auto map = CharsMap::parse(*blob);
        if (!map) return std::unexpected(map.error());
        n->map = std::move(*map);
    } else if (type == "Replace") {
        n->kind = Tokenizer::Normalizer::Kind::replace;
        const auto& pattern = j.at("pattern");
        n->to = j.at("content").get<std::string>();
        if (pattern.contains("String")) {
            n->from = pattern["String"].get<std::string>();
        } else if (pattern.contains("Regex")) {
            // Caught here so that the caller gets a message about the Replace pattern instead of
            // the regex library's own text.
            try {
                n->pattern.emplace(pattern["Regex"].get<std::string>());
            } catch (const std::regex_error&) {
                return std::unexpected("unsupported Replace pattern");
            }
        } else {
            return std::unexpected("unsupported Replace pattern");
        }
    } else if (type == "Lowercase") {
        n->kind = Tokenizer::Normalizer::Kind::lowercase;
    } else if (type == "Strip") {
        n->kind = Tokenizer::Normalizer::Kind::strip;
        n->strip_left = j.value("strip_left", true);
        n->strip_right = j.value("strip_right", true);
    } else if (type == "Sequence") {
        n->kind = Tokenizer::Normalizer::Kind::sequence;
        for (const auto& s : j.at("normalizers")) {
            auto step = read_normalizer(s);
            if (!step) return std::unexpected(step.error());
            // apply calls through each step pointer, so a null step, such as one whose character
            // map is null, must be left out.
            if (*step) n->steps.push_back(*step);
        }
    } else {
        return std::unexpected(fmt::format("unsupported normalizer {}", type));
    }
    return NormPtr(std::move(n));
}

}  // namespace

// ---- parsing -------------------------------------------------------------------------------

std::expected<Tokenizer, std::string> Tokenizer::parse(std::string_view text) {
    Tokenizer t;
    // at, get and value throw on missing or mistyped fields; the handler at the end turns that
    // into the error result. Since t is returned only after the last check, a half-filled
    // tokenizer can't escape.
    try {
        auto parsed = ::vortell::json::parse(text);
        if (!parsed) return std::unexpected(parsed.error().message);
        const json& j = *parsed;
        const auto& model = j.at("model");
        if (model.value("type", "") != "Unigram") {
            return std::unexpected(fmt::format("unsupported tokenizer model {}", model.value("type", "?")));
        }
        // unigram has just one answer for a character outside the vocabulary, the unknown id, so a
        // model that wants its bytes instead is refused.
        if (model.value("byte_fallback", false)) return std::unexpected("byte fallback is not supported");
        const auto& vocab = model.at("vocab");
        if (!vocab.is_array() || vocab.empty()) return std::unexpected("empty vocabulary");
        float min_score = std::numeric_limits<float>::max();
        t.scores_.reserve(vocab.size());
        // An entry is a [piece, score] pair, and its index is its id.
        for (std::size_t i = 0; i < vocab.size(); ++i) {
            const std::string piece = vocab[i].at(0).get<std::string>();
            const float score = vocab[i].at(1).get<float>();
            // emplace keeps the first id of a duplicate piece. The score is pushed regardless, so
            // scores_ stays aligned with the ids.
            t.piece_ids_.emplace(piece, static_cast<std::uint32_t>(i));
            t.scores_.push_back(score);
            min_score = std::min(min_score, score);
            // Bounds the substring lookups in unigram.
            t.max_piece_bytes_ = std::max(t.max_piece_bytes_, piece.size());
        }
        const auto& unk = model.at("unk_id");
        if (!unk.is_number_unsigned() || unk.get<std::size_t>() >= vocab.size()) {
            return std::unexpected("the unknown token is missing");
        }
        t.unk_id_ = unk.get<std::uint32_t>();
        // An unknown character costs 10 more than the worst piece: with a lowest score of -14 it
        // scores -24. This steers the search towards known pieces.
        t.unk_score_ = min_score - 10.0f;

        // A missing key reads as null, which gives a null normalizer_, and normalize then returns
        // the text as it is.
        auto norm = read_normalizer(j.value("normalizer", json()));
        if (!norm) return std::unexpected(norm.error());
        t.normalizer_ = *norm;

        const json pre = j.value("pre_tokenizer", json());
        auto read_metaspace = [&](const json& m) {
            t.replacement_ = m.value("replacement", std::string("\xE2\x96\x81"));
            // prepend_scheme takes precedence over add_prefix_space when both are there.
            if (m.contains("prepend_scheme")) t.prepend_ = m["prepend_scheme"].get<std::string>() != "never";
            else t.prepend_ = m.value("add_prefix_space", true);
            t.split_ = m.value("split", true);
        };
        if (pre.is_null()) {
            return std::unexpected("a pre-tokenizer is required");
        } else if (pre.value("type", "") == "Metaspace") {
            read_metaspace(pre);
        } else if (pre.value("type", "") == "Sequence") {
            bool seen = false;
            for (const auto& p : pre.at("pretokenizers")) {
                const std::string type = p.value("type", "");
                if (type == "WhitespaceSplit") t.whitespace_split_first_ = true;
                else if (type == "Metaspace") {
                    read_metaspace(p);
                    seen = true;
                } else {
                    return std::unexpected(fmt::format("unsupported pre-tokenizer {}", type));
                }
            }
            if (!seen) return std::unexpected("a Metaspace pre-tokenizer is required");
        } else {
            return std::unexpected(fmt::format("unsupported pre-tokenizer {}", pre.value("type", "?")));
        }

        if (j.contains("added_tokens")) {
            for (const auto& a : j["added_tokens"]) {
                t.added_.emplace_back(a.at("content").get<std::string>(), a.at("id").get<std::uint32_t>());
            }
            // encode takes the first added token that matches, so order decides: with "ab" and
            // "abc" in the list, "abcd" must meet "abc" first. The stable sort keeps file order
            // among equal lengths.
            std::stable_sort(t.added_.begin(), t.added_.end(),
                             [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        }

        const json post = j.value("post_processor", json());
        if (!post.is_null()) {
            if (post.value("type", "") != "TemplateProcessing") {
                return std::unexpected(fmt::format("unsupported post-processor {}", post.value("type", "?")));
            }
            const auto& specials = post.at("special_tokens");
            // Splits the template at the text's place: special token 0, Sequence, special token 2
            // gives prefix_ {0} and suffix_ {2}.
            bool after = false;
            for (const auto& item : post.at("single")) {
                if (item.contains("Sequence")) {
                    after = true;
                    continue;
                }
                const std::string name = item.at("SpecialToken").at("id").get<std::string>();
                for (const auto& id : specials.at(name).at("ids")) (after ? t.suffix_ : t.prefix_).push_back(id.get<std::uint32_t>());
            }
        }
    } catch (const std::exception& e) {
        return std::unexpected(e.what());
    }
    return t;
}

// Added tokens are asked first, so their id wins when the same string is also in the vocabulary.
std::optional<std::uint32_t> Tokenizer::token_id(std::string_view token) const {
    for (const auto& [content, id] : added_) {
        if (content == token) return id;
    }
    if (auto it = piece_ids_.find(std::string(token)); it != piece_ids_.end()) return it->second;
    return std::nullopt;
}

std::string Tokenizer::normalize(std::string_view text) const {
    return normalizer_ ? normalizer_->apply(text) : std::string(text);
}

// ---- encoding ------------------------------------------------------------------------------

void Tokenizer::unigram(std::string_view piece, std::vector<std::uint32_t>& out) const {
    // Viterbi over byte positions that start a character: best[i] is the best score of a
    // segmentation of piece[0, i).
    const std::size_t n = piece.size();
    // Minus infinity marks a position that no segmentation has reached yet.
    std::vector<double> best(n + 1, -std::numeric_limits<double>::infinity());
    std::vector<std::size_t> from(n + 1, 0);
    std::vector<std::int64_t> token(n + 1, -1);
    best[0] = 0.0;
    for (std::size_t i = 0; i < n;) {
        const std::size_t char_len = std::min(utf8_len(static_cast<unsigned char>(piece[i])), n - i);
        if (best[i] == -std::numeric_limits<double>::infinity()) {
            i += char_len;
            continue;
        }
        // Tells whether the vocabulary has this character as a piece of its own. If not, the
        // unknown token is offered for it below, so the next character start can always be reached
        // and the walk back from n finds a token at each stop.
        bool single = false;
        for (std::size_t len = 1; len <= std::min(max_piece_bytes_, n - i); ++len) {
            auto it = piece_ids_.find(std::string(piece.substr(i, len)));
            if (it == piece_ids_.end()) continue;
            if (len == char_len) single = true;
            const double s = best[i] + scores_[it->second];
            // On a tie the earlier find stays; its last piece starts further left and is therefore
            // the longer one.
            if (s > best[i + len]) {
                best[i + len] = s;
                from[i + len] = i;
                token[i + len] = it->second;
            }
        }
        if (!single) {
            // Example with "a" at -3, "ab" at -2 and unk_score_ -13: for "ab", position 2 already
            // holds -2 when "b" is tried as unknown at -3 - 13 = -16, so the single piece "ab"
            // wins.
            const double s = best[i] + unk_score_;
            if (s > best[i + char_len]) {
                best[i + char_len] = s;
                from[i + char_len] = i;
                token[i + char_len] = unk_id_;
            }
        }
        i += char_len;
    }
    std::vector<std::uint32_t> rev;
    // Follows the links from the end, which yields the tokens in reverse. from[i] is smaller than
    // i, so the walk ends; an empty piece adds nothing.
    for (std::size_t i = n; i > 0; i = from[i]) rev.push_back(static_cast<std::uint32_t>(token[i]));
    // Local to this call: unknown characters merge within one piece, not across two.
    bool last_unk = false;
    for (auto it = rev.rbegin(); it != rev.rend(); ++it) {
        const bool unk = *it == unk_id_;
        if (unk && last_unk) continue;  // consecutive unknown characters make one <unk>
        out.push_back(*it);
        last_unk = unk;
    }
}

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text) const {
    // Added tokens are cut out first, then each stretch between them is tokenized.
    std::vector<std::pair<std::string_view, std::optional<std::uint32_t>>> parts;
    // `start` marks the first byte not yet put into parts. With "<s>" as an added token, "x<s>y"
    // becomes "x", the id, "y". Matching is on the raw text, before normalization.
    std::size_t i = 0, start = 0;
    while (i < text.size()) {
        bool matched = false;
        for (const auto& [content, id] : added_) {
            // An empty token would match without advancing i and loop for ever.
            if (!content.empty() && text.substr(i, content.size()) == content) {
                if (i > start) parts.emplace_back(text.substr(start, i - start), std::nullopt);
                parts.emplace_back(content, id);
                i += content.size();
                start = i;
                matched = true;
                break;
            }
        }
        if (!matched) ++i;
    }
    if (start < text.size()) parts.emplace_back(text.substr(start), std::nullopt);

    // Empty text therefore still yields the template's ids.
    std::vector<std::uint32_t> ids = prefix_;
    for (const auto& [part, id] : parts) {
        if (id) {
            ids.push_back(*id);
            continue;
        }
        std::string norm = normalize(part);
        std::vector<std::string> words;
        // Here whitespace runs vanish and each word is marked on its own: "a  b" becomes "▁a" and
        // "▁b". Otherwise the stretch stays whole and each space counts: with prepend_ and split_
        // on, "▁a▁▁b" is cut into "▁a", "▁" and "▁b".
        if (whitespace_split_first_) {
            std::size_t k = 0;
            while (k < norm.size()) {
                while (k < norm.size() && (norm[k] == ' ' || norm[k] == '\t' || norm[k] == '\n' || norm[k] == '\r')) ++k;
                const std::size_t b = k;
                while (k < norm.size() && !(norm[k] == ' ' || norm[k] == '\t' || norm[k] == '\n' || norm[k] == '\r')) ++k;
                if (k > b) words.push_back(norm.substr(b, k - b));
            }
        } else {
            words.push_back(std::move(norm));
        }
        for (auto& w : words) {
            std::string m;
            for (char c : w) {
                if (c == ' ') m += replacement_;
                else m.push_back(c);
            }
            // Must come before the prefix, or a stretch normalized to nothing would produce a lone
            // marker.
            if (m.empty()) continue;
            // A leading space has already become the marker, so " a" gives "▁a", not two markers.
            if (prepend_ && !m.starts_with(replacement_)) m = replacement_ + m;
            // Unsplit, a vocabulary piece may reach across a word boundary.
            if (!split_) {
                unigram(m, ids);
                continue;
            }
            // Pieces start at every replacement character.
            std::size_t b = 0;
            for (std::size_t k = replacement_.size(); k <= m.size(); ++k) {
                if (k == m.size() || m.compare(k, replacement_.size(), replacement_) == 0) {
                    if (k > b) unigram(std::string_view(m).substr(b, k - b), ids);
                    b = k;
                    if (k == m.size()) break;
                    // Together with the loop's ++k this lands just behind the marker found.
                    k += replacement_.size() - 1;
                }
            }
        }
    }
    ids.insert(ids.end(), suffix_.begin(), suffix_.end());
    return ids;
}

Encoding Tokenizer::encode_batch(const std::vector<std::string>& texts, std::size_t max_tokens, std::uint32_t pad_id,
                                 std::size_t& length) const {
    std::vector<std::vector<std::uint32_t>> rows;
    length = 0;
    const std::size_t specials = prefix_.size() + suffix_.size();
    for (const auto& t : texts) {
        std::vector<std::uint32_t> ids = encode(t);
        // Requiring more room than the template takes keeps the subtraction from wrapping and
        // leaves at least one token of the text. With a limit of 6, one id before and one after, a
        // row of 9 keeps its first 5 ids and then gets the suffix. A row is cut only under this
        // condition.
        if (ids.size() > max_tokens && max_tokens > specials) {
            // Cut the text's own tokens at the end, keep the template around them.
            std::vector<std::uint32_t> cut(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(max_tokens - suffix_.size()));
            cut.insert(cut.end(), suffix_.begin(), suffix_.end());
            ids = std::move(cut);
        }
        // Measured after the cut, so an overlong text doesn't widen the padding, and before the
        // row is moved away.
        length = std::max(length, ids.size());
        rows.push_back(std::move(ids));
    }
    Encoding e;
    // Needs the final length, hence the second pass. Rows of 3 and 5 ids give length 5 and 10
    // entries, the second row starting at 5 and the first masked 1 1 1 0 0. An empty batch gives
    // length 0 and empty vectors.
    e.ids.assign(rows.size() * length, pad_id);
    e.mask.assign(rows.size() * length, 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t k = 0; k < rows[r].size(); ++k) {
            e.ids[r * length + k] = rows[r][k];
            e.mask[r * length + k] = 1;
        }
    }
    return e;
}

}  // namespace vortell::local_models::e5
