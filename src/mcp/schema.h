// Tool schema cleaning: a server's input schema (any JSON Schema) reduced to the small,
// self-contained subset every language model accepts as a tool's parameters.
//
// What comes out: an object schema of "type" "object" with "properties" and "required", built
// only from "type", "enum", "format" ("enum" and "date-time" on strings), "minimum", "maximum",
// "minItems", "maxItems", "description" (at most 400 characters), "required", "items",
// "anyOf" and "properties". On the way:
//   - "$ref" to "#/$defs/x" or "#/definitions/x" of the top level is expanded in place;
//   - "allOf" members are merged into their object, "oneOf" becomes "anyOf", "const" a one-item
//     "enum", a "type" list its first non-null type, a nullable "anyOf" its one real variant;
//   - an enumeration that is not all strings becomes a "Valori permise: ..." note in the
//     description; a "type" missing on an object with properties becomes "object".
// Anything the model cannot be given in structured form becomes the placeholder, a string that
// asks for the value written as JSON text: an object deeper than 6 levels, a reference that is
// unknown or refers back to itself, and whatever lies past the bounds below.
//
// Bounds. A reference is expanded where it stands, so references alone could nest without end
// (a chain of definitions, each naming the next) or fan out exponentially (a definition whose
// every property names the next definition, whose every property ...). Expansion therefore stops,
// with the placeholder, once 32 references are being expanded inside one another, once 10,000
// schema objects have been cleaned for one schema, or once cleaning is nested 128 calls deep
// ("allOf" inside "allOf" does not deepen the object depth either).
//
// A schema nested more than 64 arrays and objects deep is no schema a model could use, and
// copying or writing it would recurse that deep: it is taken as an object schema without
// properties (here) or as {"type": "object"} (the tool list, naming.h).
//
// Texts written into schemas are for the model and are Romanian whatever the UI language is.
// Objects keep their keys in ascending byte order (json::Value).
//
// Plain functions: no state, no locks, nothing fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace vortell::mcp::schema {

inline constexpr int kMaxObjectDepth = 6;             // deeper objects become the placeholder
inline constexpr std::size_t kMaxRefLevels = 32;      // references expanded inside one another
inline constexpr std::size_t kMaxCleanedNodes = 10'000;  // schema objects cleaned per schema
inline constexpr std::size_t kMaxNesting = 128;       // nested cleaning calls
inline constexpr std::size_t kMaxSchemaDescription = 400;  // [characters]
inline constexpr std::size_t kMaxJsonNesting = 64;    // arrays and objects inside one another

// Whether arrays and objects nest more than `max_levels` deep in `v` (a scalar is level 0, `{}`
// level 1). Walks without recursion, so any value may be asked.
bool nested_deeper_than(const json::Value& v, std::size_t max_levels);

// The cleaned parameter schema: always {"properties": ..., "required": ..., "type": "object"}
// with possibly more keys; a schema that does not clean to an object schema gives the empty one.
json::Value sanitize_schema(const json::Value& input_schema);

// The stand-in for a value the model cannot be given in structured form: a string schema whose
// description asks for JSON text ("{description} (valoare JSON scrisă ca text)", or
// "Valoare JSON scrisă ca text." without one).
json::Value json_text_placeholder(std::optional<std::string_view> description);

}  // namespace vortell::mcp::schema
