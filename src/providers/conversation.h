// Small helpers the chat clients share when they turn a conversation into a request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/utf8.h"
#include "core/util.h"
#include "providers/types.h"

namespace vortell::providers {

// The short note that opens a conversation which must begin with a user turn, in the
// conversation's language as its system messages reveal it (Romanian by default).
std::string call_started_note(const std::vector<ChatMessage>& messages);

// White space at both ends removed (ASCII and Unicode white space).
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// One home each, in core: A-Z lower-cased for tokens and codes; characters of UTF-8 text.
using util::lower_ascii;
using utf8::scalar_count;
// The words of a text (split at ASCII white space) joined by single spaces.
std::string collapse_blanks(std::string_view text);
// Base address without trailing "/".
std::string strip_slashes(std::string_view base);

// Speaking speed, as every speech client sends it: only when it differs from 1.0 by more than
// 0.001 (a value that is not a number never does), and then rounded to two decimals (value × 100
// in double precision, halves away from zero, / 100).
bool speed_differs(float speed);
double two_decimals(double value);

// A JSON object parsed from tool-call arguments, or an empty object.
json::Value arguments_object(std::string_view arguments);

// A non-negative integer member as 32 bits (its low 32 bits), or none.
std::optional<std::uint32_t> u32_of(const json::Value& v);

// `v[key]` when `v` is an object holding it, else null.
const json::Value& member(const json::Value& v, std::string_view key);
// `&v[key]` when `v` is an object holding it (a null member included), else none.
const json::Value* find_member(const json::Value& v, std::string_view key);
// The value at a JSON pointer, or null when it does not resolve.
const json::Value& at_pointer(const json::Value& v, const char* pointer);
// The member as text when it is a string, else none.
std::optional<std::string> string_at(const json::Value& v, const char* pointer);

}  // namespace vortell::providers
