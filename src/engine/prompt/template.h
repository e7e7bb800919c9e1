// The template language of the agent's texts (instructions, first and goodbye messages, closing
// phrases, and the same texts of each language profile).
//
//   {{salut}}, {{ Greeting }}, {{numar_apelant}}        a variable (names are case-insensitive;
//                                                        English, Italian, Spanish aliases)
//   {{#interval 09:00-18:00 lu-vi}} ... {{/interval}}   kept while the local time is inside
//   {{#redirectionat}} ... {{#altfel}} ... {{/redirectionat}}
//                                                        kept when the call was forwarded, with
//                                                        an optional "otherwise" part
//
// Rendering never fails: a problem leaves the offending tag in the text exactly as written (an
// unknown variable, a stray closing tag, an unknown block, a misplaced {{#altfel}}), an
// unterminated "{{" stays as text, a block left open ends with the template, and an interval
// that does not read shows its content unconditionally and loses its else-part. The same parser
// reports each problem for the agent editor, localized in the UI language, at the position of
// the tag's opening "{{" counted in characters (Unicode scalar values).
//
// A text without "{{" is never touched: `render` gives it back byte for byte. Other texts lose
// runs of blank lines (one blank line stays) and, unless the template ends with a line break,
// their trailing line breaks.
//
// Pure functions; any thread. Only the language of the problem messages is read from the UI
// language (the calling thread's override first).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/prompt/prompt_vars.h"

namespace vortell::engine::prompt_vars {

// A time span on some weekdays. The days are those on which the span starts: 22:00-06:00 on
// Friday holds on Friday from 22:00 and on Saturday until 05:59.
struct Interval {
    std::vector<std::uint32_t> days;  // 0 Monday .. 6 Sunday, ascending, unique; empty: every day
    std::uint32_t start_min = 0;      // [min after midnight] 0..1439
    std::uint32_t end_min = 0;        // [min after midnight] 0..1439; equal to start: all day

    bool matches(std::uint32_t weekday, std::uint32_t minute) const;
    bool operator==(const Interval&) const = default;
};

// The condition of {{#redirectionat}}: a forwarded-from number that is not blank.
struct Forwarded {
    bool operator==(const Forwarded&) const = default;
};

struct Node;
using Nodes = std::vector<Node>;

struct TextNode {
    std::string text;
    bool operator==(const TextNode&) const = default;
};
struct VarNode {
    std::string name;  // the text between the braces, trimmed and lower-cased
    std::string raw;   // the whole tag as written, braces included; what an unknown name renders
    bool operator==(const VarNode&) const = default;
};
struct BlockNode {
    std::variant<Forwarded, Interval> cond;
    Nodes then_nodes;
    Nodes else_nodes;
    bool operator==(const BlockNode&) const;
};
struct Node {
    std::variant<TextNode, VarNode, BlockNode> v;
    bool operator==(const Node&) const = default;
};

struct TemplateIssue {
    std::string message;  // in the UI language
    std::uint32_t pos = 0;  // characters before the tag's opening "{{"
    bool operator==(const TemplateIssue&) const = default;
};

struct Parsed {
    Nodes nodes;
    std::vector<TemplateIssue> issues;  // in the order found
};

Parsed parse(std::string_view text);
// No issues for a text without "{{"; otherwise the issues of `parse`.
std::vector<TemplateIssue> check(std::string_view text);
// The text with its variables and blocks filled in for the call.
std::string render(std::string_view text, const CallVars& vars);
// Appends the rendering of `nodes` (no tidying).
void render_nodes(const Nodes& nodes, const CallVars& vars, std::string& out);

// The argument of an interval tag: "09:00-18:00 lu-vi", "20:00-08:00", "09:00-13:00 sa,du".
// Times as `parse_hm` reads them (24:00 becomes 0); days as words, ranges wrapping from Sunday
// to Monday. The error is the localized message.
std::expected<Interval, std::string> parse_interval(std::string_view spec);
// A day word in Romanian, English, Italian or Spanish by its first two folded letters ("Luni",
// "mo", "sâmbătă", "sábado"); none for anything else.
std::optional<std::uint32_t> day_index(std::string_view word);

}  // namespace vortell::engine::prompt_vars
