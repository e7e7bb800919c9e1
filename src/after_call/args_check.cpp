/*
 * Turns the raw argument text of a tool call into a JSON object and walks it side by side with the
 * tool's schema, stopping at the first mismatch. validate_args parses the text and hands the
 * object to check_args, which calls itself for alternatives, members and array elements and
 * lengthens the path on the way down. No phrase means a pass at every level; a phrase travels up
 * the recursion unchanged, except under "anyOf", where the alternatives' own messages are dropped
 * for one general message.
 */
#include "after_call/args_check.h"

#include <cmath>

#include "after_call/texts.h"
#include "core/i18n.h"

namespace vortell::after_call {

namespace {

using i18n::Text;

constexpr Text kNotJson{"Argumentele nu sunt JSON valid.", "The arguments aren't valid JSON.",
                        "Gli argomenti non sono JSON valido.", "Los argumentos no son JSON válido."};
constexpr Text kNotObject{"Argumentele trebuie să fie un obiect JSON.", "The arguments must be a JSON object.",
                          "Gli argomenti devono essere un oggetto JSON.", "Los argumentos deben ser un objeto JSON."};
constexpr Text kWhole{"argumentele", "the arguments", "gli argomenti", "los argumentos"};
constexpr Text kAnyOf{"{} nu se potrivesc cu niciuna dintre formele permise.", "No allowed form matches {}.",
                      "Nessuna delle forme consentite corrisponde a {}.",
                      "Ninguna de las formas permitidas coincide con {}."};
// The three holes are filled by position: the label, the expected type, the type found. Each
// translation has to keep that order.
constexpr Text kType{"{} trebuie să fie {}, nu {}.", "{} must be {}, not {}.", "{} deve essere {}, non {}.",
                     "{} debe ser {}, no {}."};
constexpr Text kEnum{"{} are o valoare care nu e permisă.", "{}: this value isn't allowed.",
                     "{}: questo valore non è consentito.", "{}: este valor no está permitido."};
constexpr Text kRequired{"Lipsește argumentul obligatoriu {}.", "The required argument {} is missing.",
                         "Manca l'argomento obbligatorio {}.", "Falta el argumento obligatorio {}."};
constexpr Text kUnknown{"Instrumentul nu are argumentul {}.", "The tool has no {} argument.",
                        "Lo strumento non ha l'argomento {}.", "La herramienta no tiene el argumento {}."};

// The top-level value has an empty path, so it is named by a translated noun instead of by empty
// quotes.
i18n::Phrase label(const std::string& path) { return path.empty() ? i18n::Phrase(kWhole) : after_call::quoted(path); }

std::string member_path(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

// Looks at how the number is stored, not at its value: 5 is an integer here, 5.0 is not.
bool is_integer(const json::Value& v) {
    if (v.is_number_integer()) return true;
    return false;
}

std::string type_name(const json::Value& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    if (is_integer(v)) return "integer";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    return "object";
}

// Numbers match across the two names: 5 passes as "number", and 5.0, which type_name calls
// "number", passes as "integer" because truncating it changes nothing; 5.5 does not.
bool type_matches(const std::string& expected, const json::Value& v) {
    const std::string actual = type_name(v);
    if (expected == actual) return true;
    if (expected == "integer" && v.is_number_float()) {
        const double d = v.get<double>();
        // The finiteness test is needed because truncating an infinity gives the same infinity,
        // which would then pass as a whole number.
        return std::isfinite(d) && std::trunc(d) == d;
    }
    return expected == "number" && actual == "integer";
}

}  // namespace

std::optional<i18n::Phrase> check_args(const json::Value& schema, const json::Value& value, const std::string& path,
                                       std::size_t depth) {
    // Depth 12 is still checked, 13 is not. A step into an "anyOf" alternative counts as a level
    // too, although the value itself gets no deeper.
    if (depth > kMaxArgsDepth || !schema.is_object()) return std::nullopt;
    // Passing "anyOf" doesn't end the check: the keywords beside it must hold as well. An empty
    // list is skipped, since no value could match it.
    if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array() && !any->empty()) {
        bool one = false;
        for (const auto& alternative : *any) {
            if (!check_args(alternative, value, path, depth + 1)) {
                one = true;
                break;
            }
        }
        if (!one) return i18n::Phrase(kAnyOf, label(path));
    }
    // A "type" written as a list, such as ["string", "null"], is not a string and is skipped, so
    // it restricts nothing.
    if (auto type = schema.find("type"); type != schema.end() && type->is_string()) {
        const auto expected = type->get<std::string>();
        if (!type_matches(expected, value)) return i18n::Phrase(kType, label(path), expected, type_name(value));
    }
    if (auto allowed = schema.find("enum"); allowed != schema.end() && allowed->is_array() && !allowed->empty()) {
        bool found = false;
        for (const auto& candidate : *allowed) {
            if (candidate == value) {
                found = true;
                break;
            }
        }
        if (!found) return i18n::Phrase(kEnum, label(path));
    }
    // Missing members are looked for before unknown ones, so a call with both faults is told about
    // the missing argument first.
    if (value.is_object()) {
        const auto props = schema.find("properties");
        const bool use_props = props != schema.end() && props->is_object();
        if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
            for (const auto& name : *required) {
                if (!name.is_string()) continue;
                const auto key = name.get<std::string>();
                // Presence is enough here: a required member that holds null passes, and is left
                // to the "type" of its own schema.
                if (!value.contains(key)) return i18n::Phrase(kRequired, after_call::quoted(member_path(path, key)));
            }
        }
        if (use_props) {
            // json::Value keeps object members sorted by key (byte order).
            for (const auto& [key, member] : value.items()) {
                const std::string at = member_path(path, key);
                if (auto sub = props->find(key); sub != props->end()) {
                    if (auto problem = check_args(*sub, member, at, depth + 1)) return problem;
                } else if (!props->empty()) {
                    // Refused only when the schema names at least one property; with an empty
                    // "properties" object every member passes.
                    return i18n::Phrase(kUnknown, after_call::quoted(at));
                }
            }
        }
    }
    if (value.is_array()) {
        if (auto items = schema.find("items"); items != schema.end()) {
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (auto problem = check_args(*items, value[i], path + "[" + std::to_string(i) + "]", depth + 1)) return problem;
            }
        }
    }
    return std::nullopt;
}

std::variant<json::Value, i18n::Phrase> validate_args(const json::Value& schema, std::string_view arguments) {
    // Blank text keeps this empty object and still goes through check_args, so a required argument
    // is reported as missing rather than as bad JSON.
    json::Value parsed = json::Value::object();
    if (arguments.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) {
        auto read = json::parse(arguments);
        if (!read) return i18n::Phrase(kNotJson);
        parsed = std::move(*read);
        if (!parsed.is_object()) return i18n::Phrase(kNotObject);
    }
    if (auto problem = check_args(schema, parsed, "", 0)) return std::move(*problem);
    return parsed;
}

}  // namespace vortell::after_call
