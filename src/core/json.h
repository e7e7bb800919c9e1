// JSON forms of records, driven by one field table per record.
//
// A record declares its fields once, next to its struct, through an ADL hook in its own
// namespace:
//
//   struct Sample { std::string name; Kind kind = Kind::a; std::optional<int32_t> age; };
//   constexpr auto json_record(const Sample*) {
//       return json::record<Sample>("Sample", json::req("name", &Sample::name),
//                                   json::def("kind", &Sample::kind),
//                                   json::opt("age", &Sample::age));
//   }
//   VORTELL_JSON_ENUM(Kind, "a", "b")   // enumerators 0..N-1 in declaration order
//
// That one table drives the reader, the writer and the tests. The rules it implements:
// - Writing: every declared key, always, in declaration order; absent optionals as null; text is
//   compact; an f32 as the shortest decimal that reads back to it; a non-finite float as null.
//   `to_value` gives the in-memory form instead: keys in ascending byte order and an f32 widened
//   to the f64 of the same value (0.6f then prints as 0.6000000238418579).
// - Reading an object: keys matched exactly, undeclared keys skipped, a missing required key
//   fails naming the first in declaration order, a missing defaulted key keeps the member's
//   initialiser, null only for std::optional members; wrong types, integers with a fraction or
//   outside the member's width and sign fail.
// - Reading an array: the values in declaration order; longer than the field count fails; a
//   shorter array is fine when every omitted field is defaulted (`def`). `opt` fields (optional
//   without a default) must be present in the array, possibly as null.
// - Enumerations: the exact string, or an object whose only key is the string with a null value;
//   anything else fails naming the value and listing the accepted strings.
// - From text, a key repeated within one object fails (`from_text`); an already parsed value
//   (command arguments) has kept the last of repeated keys.
// - `Patch<T>` members give tri-state patches: absent (leave), null (clear), a value (set).
//
// Records with a shape the table cannot express provide `json_read(const Value&, const T*)` and
// `json_write(const T&, Ordered&, WriteMode)` in their namespace instead (a record that is only
// ever written may provide the writer alone).
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace vortell::json {

using Value = nlohmann::json;            // parsed input; in-memory values with sorted keys
using Ordered = nlohmann::ordered_json;  // written records, keys in declaration order

struct Error {
    std::string message;
    // The text nested arrays and objects deeper than `kMaxDepth`: the one fault a caller may
    // want to name to the user ("too deeply nested" rather than "damaged").
    bool too_deep = false;
    bool operator==(const Error&) const = default;
};
template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> error(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

// A reader or writer error as the system reports it: code "internal", "Invalid JSON data: {}".
AppError to_app_error(const Error& e);
template <class T>
Result<T> to_result(Expected<T> r) {
    if (!r) return fail(to_app_error(r.error()));
    return std::move(*r);
}

// The reader of every JSON text the application takes in (command messages, files, databases,
// providers, carriers, tool servers, webhooks). Arrays and objects may nest at most `kMaxDepth`
// levels (`[]` is one level, `[[]]` two); a deeper text is refused while it is read, before any
// value of it exists, with `too_deep` set. So every value in the process is at most that deep
// (plus the few levels our own records wrap around one), and nothing that walks a value
// recursively — nlohmann's copy, comparison and `dump` included — can run out of stack.
// Reading itself keeps one frame per level on the heap, never on the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON text; only white space may follow the value. A key repeated within one object
// fails ("duplicate field `k`").
Expected<Value> parse_strict(std::string_view text);
// Parses one JSON text; of repeated keys the last counts (as command arguments arrive).
Expected<Value> parse(std::string_view text);
// The same, reading the text from a stream to its end (a bundle too large to hold as text).
Expected<Value> parse(std::istream& in);
// `parse` for readers that only look at what they find: a text that does not parse (or nests
// too deep) gives a discarded value (`is_discarded()`), which every member test answers as absent.
Value parse_or_discarded(std::string_view text);
// `parse` for messages of peers that other JSON writers made (tool servers). Two things no UTF-8
// text can hold read as U+FFFD instead of refusing the whole message: an escaped UTF-16 surrogate
// that is not half of a pair ("\udcff", what Python's `json` writes for a file name it could not
// decode), and a byte that is not part of well-formed UTF-8. The text is copied only when it holds
// one of them.
Expected<Value> parse_lenient(std::string_view text);
// `parse` into an ordered value (member order kept), for files whose order matters.
Expected<Ordered> parse_ordered(std::string_view text);
// Whether a text, were it read as JSON, would nest arrays and objects (outside strings) deeper
// than `kMaxDepth`: one pass, no allocation. For texts that are kept to be read later (a
// column that holds JSON, a setting), refused on the way in rather than when they are read.
bool nests_too_deep(std::string_view text);

// The one writer of JSON text: every value the application writes (answers, events, stored
// columns, requests to peers, files) goes through here. Text is written as UTF-8, not escaped to
// ASCII; a byte of a string or a key that is not part of well-formed UTF-8 (a damaged row, a
// peer's output, a file name) is written as U+FFFD, so writing never fails on what a value holds.
// `indent` < 0: compact; otherwise that many spaces per level.
std::string dump(const Value& v, int indent = -1);
std::string dump(const Ordered& v, int indent = -1);

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence",
// "map": how error messages name what they found.
std::string describe(const Value& v);

// The shortest decimal text that reads back to the same f32 value.
std::string shortest_f32(float f);

enum class WriteMode {
    text,   // declaration order, f32 as its shortest decimal
    value,  // in-memory value: f32 widened to the f64 of the same value
};

// ---- tri-state patch member -------------------------------------------------------------------

template <class T>
class Patch {
public:
    Patch() = default;
    static Patch clear() { Patch p; p.state_ = State::null; return p; }
    static Patch set(T v) { Patch p; p.state_ = State::value; p.value_ = std::move(v); return p; }

    bool absent() const { return state_ == State::absent; }
    bool is_null() const { return state_ == State::null; }
    bool has_value() const { return state_ == State::value; }
    const T& value() const { return *value_; }
    T& value() { return *value_; }
    // Applies the patch to an optional target: absent leaves it, null clears it, a value sets it.
    void apply_to(std::optional<T>& target) const {
        if (state_ == State::null) target.reset();
        if (state_ == State::value) target = *value_;
    }
    bool operator==(const Patch&) const = default;

private:
    enum class State { absent, null, value };
    State state_ = State::absent;
    std::optional<T> value_;
};

// ---- field tables -----------------------------------------------------------------------------

enum class Presence {
    required,   // must be present (null only when the member is std::optional)
    defaulted,  // may be absent: the member keeps its initialiser
    optional,   // std::optional member: absent in an object means nullopt; present in an array
};

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    Presence presence;
};

template <class T, class M>
constexpr Field<T, M> req(std::string_view key, M T::*member) {
    return {key, member, Presence::required};
}
template <class T, class M>
constexpr Field<T, M> def(std::string_view key, M T::*member) {
    return {key, member, Presence::defaulted};
}
template <class T, class M>
constexpr Field<T, M> opt(std::string_view key, M T::*member) {
    return {key, member, Presence::optional};
}

template <class T, class... Fs>
struct RecordDesc {
    std::string_view name;
    std::tuple<Fs...> fields;
    static constexpr std::size_t size = sizeof...(Fs);
};

template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
    return {name, std::tuple<Fs...>(fields...)};
}

template <std::size_t N>
struct EnumDesc {
    std::array<std::string_view, N> names;
};
template <class... S>
constexpr EnumDesc<sizeof...(S)> enum_names(S... names) {
    return {{std::string_view(names)...}};
}

// ---- hooks ------------------------------------------------------------------------------------

template <class T>
concept HasRecord = requires { json_record(static_cast<const T*>(nullptr)); };
template <class T>
concept HasEnum = std::is_enum_v<T> && requires { json_enum(static_cast<const T*>(nullptr)); };
// A type may provide only a writer (records that are shown but never read back).
template <class T>
concept HasCustomRead = requires(const Value& v) {
    { json_read(v, static_cast<const T*>(nullptr)) } -> std::same_as<Expected<T>>;
};
template <class T>
concept HasCustomWrite = requires(const T& t, Ordered& o) { json_write(t, o, WriteMode::text); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct is_patch : std::false_type {};
template <class T>
struct is_patch<Patch<T>> : std::true_type {};

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_signed_v<T>) return "a signed integer";
    else return "an unsigned integer";
}

}  // namespace detail

template <class T>
Expected<T> read(const Value& v);
template <class T>
void write_into(const T& value, Ordered& out, WriteMode mode);

// The error of a value of the wrong type, for readers written by hand: "invalid type: {found},
// expected {expected}".
inline std::unexpected<Error> invalid_type(const Value& v, std::string_view expected) {
    return error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// ---- enums ------------------------------------------------------------------------------------

// The JSON spellings of an enumeration, in enumerator order.
template <HasEnum E>
const auto& enum_table() {
    static constexpr auto desc = json_enum(static_cast<const E*>(nullptr));
    return desc.names;
}

template <HasEnum E>
std::string_view enum_to_str(E e) {
    const auto& names = enum_table<E>();
    const auto i = static_cast<std::size_t>(e);
    return i < names.size() ? names[i] : std::string_view{};
}

namespace detail {
// The accepted strings, as error messages list them: "`a`, `b`".
std::string list_names(const std::string_view* names, std::size_t n);
}  // namespace detail

template <HasEnum E>
Expected<E> enum_from_str(std::string_view s) {
    const auto& names = enum_table<E>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == s) return static_cast<E>(i);
    }
    return error(fmt::format("unknown variant `{}`, expected one of {}", s,
                             detail::list_names(names.data(), names.size())));
}

namespace detail {

template <HasEnum E>
Expected<E> read_enum(const Value& v) {
    if (v.is_string()) return enum_from_str<E>(v.get_ref<const std::string&>());
    if (v.is_object()) {
        if (v.size() != 1) return error("invalid value: map, expected map with a single key");
        auto it = v.begin();
        if (!it.value().is_null()) return invalid_type(it.value(), "unit variant");
        return enum_from_str<E>(it.key());
    }
    return invalid_type(v, "a variant name");
}

// ---- records ----------------------------------------------------------------------------------


template <class T, class M>
Expected<bool> read_field_value(const Value& v, T& out, const Field<T, M>& f) {
    auto r = read<M>(v);
    if (!r) return std::unexpected(std::move(r).error());
    out.*(f.member) = std::move(*r);
    return true;
}

template <HasRecord T>
Expected<T> read_record(const Value& v) {
    static constexpr auto desc = json_record(static_cast<const T*>(nullptr));
    T out{};
    std::optional<Error> err;
    if (v.is_object()) {
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& field) {
                    if (err) return;
                    auto it = v.find(std::string(field.key));
                    if (it == v.end()) {
                        if (field.presence == Presence::required) {
                            err = Error{fmt::format("missing field `{}`", field.key)};
                        }
                        return;
                    }
                    auto r = read_field_value(*it, out, field);
                    if (!r) err = std::move(r).error();
                };
                (one(f), ...);
            },
            desc.fields);
    } else if (v.is_array()) {
        const std::size_t n = v.size();
        if (n > desc.size) {
            return error(fmt::format("invalid length {}, expected struct {} with at most {} elements",
                                     n, desc.name, desc.size));
        }
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& field) {
                    const std::size_t i = index++;
                    if (err) return;
                    if (i >= n) {
                        if (field.presence != Presence::defaulted) {
                            err = Error{fmt::format("invalid length {}, expected struct {} with {} elements",
                                                    n, desc.name, desc.size)};
                        }
                        return;
                    }
                    auto r = read_field_value(v[i], out, field);
                    if (!r) err = std::move(r).error();
                };
                (one(f), ...);
            },
            desc.fields);
    } else {
        return invalid_type(v, fmt::format("struct {}", desc.name));
    }
    if (err) return std::unexpected(std::move(*err));
    return out;
}

template <HasRecord T>
void write_record(const T& value, Ordered& out, WriteMode mode) {
    static constexpr auto desc = json_record(static_cast<const T*>(nullptr));
    out = Ordered::object();
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& field) {
                const auto& member = value.*(field.member);
                using M = std::remove_cvref_t<decltype(member)>;
                if constexpr (is_patch<M>::value) {
                    if (member.absent()) return;  // a patch writes only what it changes
                }
                write_into(member, out[std::string(field.key)], mode);
            };
            (one(f), ...);
        },
        desc.fields);
}

}  // namespace detail

// ---- the generic reader and writer ------------------------------------------------------------

template <class T>
Expected<T> read(const Value& v) {
    if constexpr (HasCustomRead<T>) {
        return json_read(v, static_cast<const T*>(nullptr));
    } else if constexpr (HasRecord<T>) {
        return detail::read_record<T>(v);
    } else if constexpr (HasEnum<T>) {
        return detail::read_enum<T>(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return invalid_type(v, "a boolean");
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (!std::in_range<T>(u)) {
                return error(fmt::format("invalid value: integer `{}`, expected {}", u, detail::int_name<T>()));
            }
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            const auto i = v.get<std::int64_t>();
            if (!std::in_range<T>(i)) {
                return error(fmt::format("invalid value: integer `{}`, expected {}", i, detail::int_name<T>()));
            }
            return static_cast<T>(i);
        }
        return invalid_type(v, detail::int_name<T>());
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) return invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64");
        const double d = v.get<double>();
        if constexpr (std::is_same_v<T, float>) {
            // A value beyond f32 would become infinity, which is written as null and could
            // never be read back.
            if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
                return error(fmt::format("invalid value: floating point `{}`, expected f32", dump(v)));
            }
        }
        return static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return invalid_type(v, "a string");
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else if constexpr (std::is_same_v<T, Ordered>) {
        return Ordered(v);
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) return T{};
        auto r = read<typename T::value_type>(v);
        if (!r) return std::unexpected(std::move(r).error());
        return T{std::move(*r)};
    } else if constexpr (detail::is_patch<T>::value) {
        if (v.is_null()) return T::clear();
        using U = std::remove_cvref_t<decltype(std::declval<T&>().value())>;
        auto r = read<U>(v);
        if (!r) return std::unexpected(std::move(r).error());
        return T::set(std::move(*r));
    } else if constexpr (detail::is_vector<T>::value) {
        if (!v.is_array()) return invalid_type(v, "a sequence");
        T out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto r = read<typename T::value_type>(item);
            if (!r) return std::unexpected(std::move(r).error());
            out.push_back(std::move(*r));
        }
        return out;
    } else if constexpr (detail::is_string_map<T>::value) {
        if (!v.is_object()) return invalid_type(v, "a map");
        T out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto r = read<typename T::mapped_type>(it.value());
            if (!r) return std::unexpected(std::move(r).error());
            out.emplace(it.key(), std::move(*r));
        }
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no JSON form declared for this type");
    }
}

template <class T>
void write_into(const T& value, Ordered& out, WriteMode mode) {
    if constexpr (HasCustomWrite<T>) {
        json_write(value, out, mode);
    } else if constexpr (HasRecord<T>) {
        detail::write_record(value, out, mode);
    } else if constexpr (HasEnum<T>) {
        out = std::string(enum_to_str(value));
    } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
        out = value;
    } else if constexpr (std::is_same_v<T, float>) {
        if (!std::isfinite(value)) {
            out = nullptr;
        } else if (mode == WriteMode::value) {
            out = static_cast<double>(value);
        } else {
            // The f64 nearest the f32's shortest decimal prints as that decimal.
            out = std::strtod(shortest_f32(value).c_str(), nullptr);
        }
    } else if constexpr (std::is_same_v<T, double>) {
        if (!std::isfinite(value)) out = nullptr;
        else out = value;
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = value;
    } else if constexpr (std::is_same_v<T, Value>) {
        out = Ordered(value);
    } else if constexpr (std::is_same_v<T, Ordered>) {
        out = value;
    } else if constexpr (is_optional<T>::value) {
        if (value) write_into(*value, out, mode);
        else out = nullptr;
    } else if constexpr (detail::is_patch<T>::value) {
        if (value.has_value()) write_into(value.value(), out, mode);
        else out = nullptr;
    } else if constexpr (detail::is_vector<T>::value) {
        out = Ordered::array();
        for (const auto& item : value) {
            Ordered element;
            write_into(item, element, mode);
            out.push_back(std::move(element));
        }
    } else if constexpr (detail::is_string_map<T>::value) {
        out = Ordered::object();
        for (const auto& [k, item] : value) write_into(item, out[k], mode);
    } else {
        static_assert(sizeof(T) == 0, "no JSON form declared for this type");
    }
}

// ---- the entry points -------------------------------------------------------------------------

// Reads a whole text as one record: strict (a repeated key fails).
template <class T>
Expected<T> from_text(std::string_view text) {
    auto v = parse_strict(text);
    if (!v) return std::unexpected(std::move(v).error());
    return read<T>(*v);
}

// The written form, keys in declaration order.
template <class T>
Ordered to_ordered(const T& value) {
    Ordered out;
    write_into(value, out, WriteMode::text);
    return out;
}

// The compact text form.
template <class T>
std::string to_text(const T& value) {
    return dump(to_ordered(value));
}

// The in-memory value: keys in ascending byte order, f32 widened.
template <class T>
Value to_value(const T& value) {
    Ordered out;
    write_into(value, out, WriteMode::value);
    return Value(out);
}

}  // namespace vortell::json

namespace vortell::i18n {
// A phrase travels in JSON as its text in the current UI language, so a record that keeps a
// phrase (a status read again after a language switch) is written in the language of the moment
// it is read. Read back, a text is a phrase that says just that.
json::Expected<Phrase> json_read(const json::Value& v, const Phrase*);
void json_write(const Phrase& phrase, json::Ordered& out, json::WriteMode mode);
}  // namespace vortell::i18n

// Declares the JSON spellings of an enumeration whose enumerators run 0..N-1 in declaration
// order. Use in the enumeration's own namespace.
#define VORTELL_JSON_ENUM(E, ...)                                                  \
    constexpr auto json_enum(const E*) { return ::vortell::json::enum_names(__VA_ARGS__); }
