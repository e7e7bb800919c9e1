// The argument check of after-call tool calls: what passes, and the message each failure gives
// the model (English UI), including the paths of nested members.
#include <gtest/gtest.h>

#include "after_call/args_check.h"
#include "core/i18n.h"

namespace vortell::after_call {
namespace {

// An empty enum ("any") and empty properties ("free") restrict nothing, while the top level, with
// named properties, refuses unknown members. "either" carries both anyOf and enum, and a value has
// to pass both.
const json::Value kSchema = json::Value::parse(R"({
  "type": "object",
  "required": ["name"],
  "properties": {
    "name": {"type": "string"},
    "n": {"type": "integer"},
    "x": {"type": "number"},
    "color": {"enum": ["a", "b"]},
    "any": {"enum": []},
    "address": {"type": "object", "properties": {"city": {"type": "string"}}},
    "tags": {"type": "array", "items": {"type": "string"}},
    "free": {"type": "object", "properties": {}},
    "either": {"anyOf": [{"type": "string"}, {"type": "integer"}], "enum": ["s", 1]}
  }
})");

// The failure text in the current UI language, or "" when validate_args returns another
// alternative than a Phrase; the tests therefore set the language first.
std::string message(const json::Value& schema, std::string_view args) {
    auto r = validate_args(schema, args);
    if (auto* m = std::get_if<i18n::Phrase>(&r)) return m->str();
    return "";
}

TEST(ArgsCheck, FailuresNameTheMemberAndTheRule) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    struct Case {
        std::string_view args;
        std::string_view expected;  // "" passes
    };
    // Blank arguments count as an empty object, so they fail on the missing "name" and not as bad
    // JSON. 2.0 passes as an integer because it has no fraction. For "either", true fits no anyOf
    // form, "t" fits the string form but is not in the enum, and 1 passes both.
    const Case cases[] = {
        {R"({"name":"Ion"})", ""},
        {"", "The required argument “name” is missing."},
        {"  \n", "The required argument “name” is missing."},
        {"{", "The arguments aren't valid JSON."},
        {"[1]", "The arguments must be a JSON object."},
        {"null", "The arguments must be a JSON object."},
        {R"({"name":"a","n":2.0})", ""},
        {R"({"name":"a","n":2.5})", "“n” must be integer, not number."},
        {R"({"name":"a","n":"3"})", "“n” must be integer, not string."},
        {R"({"name":"a","x":3})", ""},
        {R"({"name":"a","color":"c"})", "“color”: this value isn't allowed."},
        {R"({"name":"a","any":{"k":1}})", ""},
        {R"({"name":"a","b":1,"a":2})", "The tool has no “a” argument."},
        {R"({"name":"a","address":{"city":5}})", "“address.city” must be string, not integer."},
        {R"({"name":"a","tags":["x",2]})", "“tags[1]” must be string, not integer."},
        {R"({"name":"a","free":{"whatever":[1]}})", ""},
        {R"({"name":"a","either":true})", "No allowed form matches “either”."},
        {R"({"name":"a","either":"t"})", "“either”: this value isn't allowed."},
        {R"({"name":"a","either":1})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(message(kSchema, c.args), c.expected) << c.args;
}

TEST(ArgsCheck, TopLevelLabelMalformedSchemaAndDepthBound) {
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    // The failing value is the whole argument object, so the message has no member path. {"a":1}
    // satisfies the first form; no properties are listed, so "a" is not refused as unknown.
    const auto any = json::Value::parse(R"({"anyOf":[{"required":["a"]},{"required":["b"]}]})");
    EXPECT_EQ(message(any, "{}"), "argumentele nu se potrivesc cu niciuna dintre formele permise.");
    EXPECT_EQ(message(any, R"({"a":1})"), "");
    // Keywords of the wrong JSON type are ignored.
    const auto odd = json::Value::parse(R"({"type":["string"],"required":"a","properties":[1],"enum":{}})");
    EXPECT_EQ(message(odd, R"({"z":1})"), "");
    // Thirteen levels down nothing is checked any more.
    json::Value schema = {{"type", "string"}};
    // The number at the bottom breaks the string schema, so an empty message shows that the check
    // stopped before reaching it.
    std::string args = "1";
    for (int i = 0; i < 13; ++i) {
        schema = {{"type", "object"}, {"properties", {{"k", schema}}}};
        args = R"({"k":)" + args + "}";
    }
    EXPECT_EQ(message(schema, args), "");
    // Twelve levels still are (the value at the bottom is checked at depth 12).
    json::Value shallow = {{"type", "string"}};
    // The same mismatch one level higher, where it must be reported.
    std::string shallow_args = "1";
    for (int i = 0; i < 12; ++i) {
        shallow = {{"type", "object"}, {"properties", {{"k", shallow}}}};
        shallow_args = R"({"k":)" + shallow_args + "}";
    }
    EXPECT_NE(message(shallow, shallow_args), "");
}

}  // namespace
}  // namespace vortell::after_call
