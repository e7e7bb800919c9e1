// Tool naming: from a server's "tools/list" entries to the tool records the system keeps, with a
// name every language model accepts.
//
// Language models take tool names of at most 64 characters from [A-Za-z0-9_-], unique within
// one request. A server's tool names are free text and two servers may both have "search", so a
// model-facing name is "{prefix}__{name}" with every other character made "_", where the prefix
// is a short slug of the server's display name chosen once, when the server is first stored, and
// unique among servers (so it survives renaming the server). A name that comes out too long, or
// that two tools of one list map to, is cut to 55 characters plus "_" and 8 hex digits of the
// SHA-256 of the original name.
//
// The description the model sees says plainly that the text comes from an outside server; it
// is written in Romanian whatever the UI language is (texts for the model are Romanian only).
//
// Plain functions over JSON values and text: no state, no locks, nothing fails.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "mcp/types.h"

namespace vortell::mcp::schema {

// Longest model-facing tool name [bytes = characters: the names are ASCII].
inline constexpr std::size_t kMaxToolName = 64;
// A cut name keeps this many characters, then "_" and the 8-digit hash.
inline constexpr std::size_t kCutToolName = 55;
// Characters of the slug of a server's name kept in its prefix (before an optional "m_").
inline constexpr std::size_t kMaxPrefix = 20;

// The records of one "tools/list" array, in order. Entries without a usable name (missing, not
// a string, blank) are left out; every other shape is taken as far as it goes (an input schema
// nested more than 64 levels deep counts as {"type": "object"}). `prefix` is the server's stored
// prefix.
std::vector<McpToolInfo> tool_infos(std::string_view prefix, const json::Value& tools);

// The top-level properties of an input schema, in key order, for display.
std::vector<McpToolParam> top_params(const json::Value& input_schema);

// The model-facing name of one tool; adds it to `used` (the names given out so far within this
// one tool list).
std::string llm_name(std::string_view prefix, std::string_view tool_name, std::set<std::string>& used);

// The prefix a server's display name gives: folded (no diacritics, lower case), runs of other
// characters as one "_", at most 20 characters, "m_" in front of a leading digit, "mcp" when
// nothing is left.
std::string slug_prefix(std::string_view server_name);
// `slug_prefix`, or the first of "{slug}_2", "{slug}_3", ... that no existing prefix equals.
std::string unique_prefix(std::string_view server_name, const std::vector<std::string>& existing);

// The description offered to the model: the tool's description (else its title, else its name),
// at most 900 characters, and a note naming the server (at most 60 characters of its name).
std::string llm_description(std::string_view server_name, const McpToolInfo& tool);

// The first 4 bytes of the SHA-256 of the text as 8 lower-case hex digits.
std::string short_hash(std::string_view text);

// A text of more than `n` characters (Unicode scalar values) becomes its first `n` followed by
// "…"; a shorter one is returned as it is.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace vortell::mcp::schema
