#include "core/json.h"

#include <istream>
#include <optional>
#include <set>
#include <vector>

#include "core/utf8.h"
#include "core/util.h"

namespace vortell::json {
namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the tag says nothing to a
// user.
std::string without_tag(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
        const auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// nlohmann's own tree builder behind a gate: the nesting is counted on the way in and reading
// stops at the first container past the limit, so no value deeper than that is ever built.
// Strict reading also keeps the keys of every open object to refuse a repeated one. Nothing
// here throws: every failure stops the parser through a `false`.
template <class Json>
class Gate {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    Gate(Json& out, bool strict) : tree_(out, false), strict_(strict) {}

    bool null() { return tree_.null(); }
    bool boolean(bool v) { return tree_.boolean(v); }
    bool number_integer(number_integer_t v) { return tree_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return tree_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& text) { return tree_.number_float(v, text); }
    bool string(string_t& v) { return tree_.string(v); }
    bool binary(binary_t& v) { return tree_.binary(v); }
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        if (strict_) keys_.emplace_back();
        return tree_.start_object(n);
    }
    bool key(string_t& k) {
        if (strict_ && !keys_.empty() && !keys_.back().insert(k).second) {
            error_ = Error{fmt::format("duplicate field `{}`", k)};
            return false;
        }
        return tree_.key(k);
    }
    bool end_object() {
        --depth_;
        if (strict_ && !keys_.empty()) keys_.pop_back();
        return tree_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && tree_.start_array(n); }
    bool end_array() {
        --depth_;
        return tree_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = Error{without_tag(e.what())};
        return false;
    }

    // Why reading stopped; set whenever the parser returned false.
    Error error() const { return error_ ? *error_ : Error{"invalid JSON"}; }

private:
    bool enter() {
        if (++depth_ <= kMaxDepth) return true;
        error_ = Error{fmt::format("nested more than {} levels deep", kMaxDepth), true};
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> tree_;
    bool strict_;
    std::size_t depth_ = 0;
    std::vector<std::set<string_t>> keys_;
    std::optional<Error> error_;
};

// The four hexadecimal digits at `at` as a number; none when they are not four such digits.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        unsigned d = 0;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

// Where the next escape of a lone surrogate starts (its backslash), looking from `from`, which is
// not inside an escape; npos when there is none. A high surrogate (D800-DBFF) escaped right before
// a low one (DC00-DFFF) is a pair and stays. Every backslash starts an escape: in a string that is
// what it does, and outside one the text does not parse whatever follows.
std::size_t lone_surrogate(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find('\\', from); at != std::string_view::npos; at = text.find('\\', at)) {
        const auto unit = at + 1 < text.size() && text[at + 1] == 'u' ? hex4(text, at + 2) : std::nullopt;
        if (!unit) {
            at += 2;  // any other escape, "\\" among them, is two characters
            continue;
        }
        if (*unit < 0xD800 || *unit > 0xDFFF) {
            at += 6;
            continue;
        }
        if (*unit <= 0xDBFF && text.substr(at + 6, 2) == "\\u") {
            if (const auto low = hex4(text, at + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                at += 12;
                continue;
            }
        }
        return at;
    }
    return std::string_view::npos;
}

template <class Json, class Input>
Expected<Json> read_text(Input&& input, bool strict) {
    Json out;
    Gate<Json> gate(out, strict);
    try {
        // Only white space may follow the value (`strict` of the parser); comments are not JSON.
        if (Json::sax_parse(std::forward<Input>(input), &gate, nlohmann::json::input_format_t::json, true, false)) {
            return out;
        }
    } catch (const nlohmann::json::exception& e) {
        return error(without_tag(e.what()));
    }
    return std::unexpected(gate.error());
}

}  // namespace

AppError to_app_error(const Error& e) { return AppError::json(e.message); }

std::string dump(const Value& v, int indent) { return v.dump(indent, ' ', false, Value::error_handler_t::replace); }
std::string dump(const Ordered& v, int indent) { return v.dump(indent, ' ', false, Ordered::error_handler_t::replace); }

Expected<Value> parse_strict(std::string_view text) { return read_text<Value>(text, true); }
Expected<Value> parse(std::string_view text) { return read_text<Value>(text, false); }
Expected<Value> parse(std::istream& in) { return read_text<Value>(in, false); }
Expected<Ordered> parse_ordered(std::string_view text) { return read_text<Ordered>(text, false); }

Expected<Value> parse_lenient(std::string_view text) {
    std::optional<std::string> mended;
    if (!utf8::well_formed(text)) mended = util::utf8_lossy(text);
    std::size_t at = lone_surrogate(mended ? std::string_view(*mended) : text, 0);
    if (at != std::string_view::npos && !mended) mended.emplace(text);
    for (; at != std::string_view::npos; at = lone_surrogate(*mended, at + 6)) {
        mended->replace(at + 2, 4, "FFFD");  // six characters for six: nothing after it moves
    }
    return parse(mended ? std::string_view(*mended) : text);
}

Value parse_or_discarded(std::string_view text) {
    auto v = parse(text);
    return v ? std::move(*v) : Value(Value::value_t::discarded);
}

bool nests_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::string: return fmt::format("string {}", dump(v));
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", dump(v));
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "a value";
    }
}

std::string shortest_f32(float f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
}

std::string detail::list_names(const std::string_view* names, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

}  // namespace vortell::json

namespace vortell::i18n {

json::Expected<Phrase> json_read(const json::Value& v, const Phrase*) {
    if (!v.is_string()) return json::invalid_type(v, "a string");
    return Phrase::verbatim(v.get<std::string>());
}

void json_write(const Phrase& phrase, json::Ordered& out, json::WriteMode) { out = phrase.str(); }

}  // namespace vortell::i18n
