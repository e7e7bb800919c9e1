/*
 * Pins the JSON text that tool records are read from and written to, the messages of refused
 * reads, and the argument schema a ToolDef builds from its params. The golden cases name a record
 * type, an input and an expected text, and one parameterised body lets each case run its own
 * check. The schema cases take another path: the params text is parsed, put into an otherwise
 * default ToolDef, and the dump of json_schema() is compared as a string. Key order and spacing in
 * those expected strings are therefore part of the contract.
 */
#include "models/tool.h"

#include <gtest/gtest.h>

#include "models/agent_json_support.h"

namespace vortell::models {
namespace {

using testing::bad;
using testing::ok;

// The record type is a template argument of ok and bad, not of the fixture, so one suite can hold
// ToolPreamble, ToolHeader, ToolParam and ToolDef cases side by side.
class ToolJson : public testing::Golden {};
// The case is passed to its own check, which is why GetParam() appears twice. The body never needs
// to know which record type it is testing.
TEST_P(ToolJson, ReadsAndWritesBack) { GetParam().check(GetParam()); }

// An absent key and a null key are different things here: `{}` gives mode `flexible` and no
// phrases, while `"mode":null` or `"phrases":null` is refused. Phrases are neither trimmed,
// filtered nor deduplicated, so `""`, `" Un moment "` and the repeated `x` come back in their
// order. Output puts mode first even when the input had phrases first.
INSTANTIATE_TEST_SUITE_P(
    Preambles, ToolJson,
    ::testing::Values(
        ok<ToolPreamble>("{}", R"({"mode":"flexible","phrases":[]})"),
        ok<ToolPreamble>("[]", R"({"mode":"flexible","phrases":[]})"),
        ok<ToolPreamble>(R"({"mode":"exact"})", R"({"mode":"exact","phrases":[]})"),
        ok<ToolPreamble>(R"({"phrases":["Verific…"]})", R"({"mode":"flexible","phrases":["Verific…"]})"),
        ok<ToolPreamble>(R"({"phrases":[""," Un moment ","x","x"],"mode":"silent"})",
                         R"({"mode":"silent","phrases":[""," Un moment ","x","x"]})"),
        bad<ToolPreamble>(R"({"mode":null})", "invalid type: null, expected a variant name"),
        bad<ToolPreamble>(R"({"phrases":null})", "invalid type: null, expected a sequence"),
        bad<ToolPreamble>(R"({"mode":1})", "invalid type: integer `1`, expected a variant name"),
        bad<ToolPreamble>(R"({"mode":"Exact"})",
                          "unknown variant `Exact`, expected one of `silent`, `flexible`, `exact`"),
        bad<ToolPreamble>(R"("flexible")",
                          "invalid type: string \"flexible\", expected struct ToolPreamble"),
        bad<ToolPreamble>("true", "invalid type: boolean `true`, expected struct ToolPreamble"),
        bad<ToolPreamble>(R"({"mode":"exact","mode":"silent"})", "duplicate field `mode`")));

// `secret`, `required` and `enum_values` may be left out and are then written with their defaults,
// but `value` and `description` must be present. An empty description is enough: the `float` case
// has one and fails on its type instead. The array form fills name, value and secret by position.
// A masked value such as `••••abcd` is ordinary text to the reader and comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    HeadersAndParams, ToolJson,
    ::testing::Values(
        ok<ToolHeader>(R"({"name":"X-Key","value":"••••abcd"})",
                       R"({"name":"X-Key","value":"••••abcd","secret":false})"),
        ok<ToolHeader>(R"(["Accept","application/json",true])",
                       R"({"name":"Accept","value":"application/json","secret":true})"),
        bad<ToolHeader>(R"({"name":"X","value":"v","secret":null})",
                        "invalid type: null, expected a boolean"),
        bad<ToolHeader>(R"({"name":"X"})", "missing field `value`"),
        ok<ToolParam>(R"({"name":"city","type":"string","description":"Oraș"})",
                      R"({"name":"city","type":"string","description":"Oraș","required":false,"enum_values":[]})"),
        bad<ToolParam>(R"({"name":"city","type":"string"})", "missing field `description`"),
        bad<ToolParam>(R"({"name":"n","type":"float","description":""})",
                       "unknown variant `float`, expected one of `string`, `number`, `integer`, `boolean`")));

// The seven required keys of a tool, completed by each case.
#define TOOL7 R"("id":"t1","kind":"http","name":"lookup","description":"Find","enabled":true,"method":"GET","url":"https://example.test/x")"
// Unlike TOOL7, this one already holds the opening brace and the comma after `url`, so an expected
// text goes straight on with `"headers"` and supplies the closing brace itself. The two must carry
// the same seven values, because one is the input and the other its expected echo.
#define TOOL7_OUT R"({"id":"t1","kind":"http","name":"lookup","description":"Find","enabled":true,"method":"GET","url":"https://example.test/x",)"

// The timeout cases walk the edges of u32: 0 is kept and not replaced by 10000, 4294967295 (2^32 -
// 1) is accepted, and 4294967296 is an invalid value, while 1.5 and `"5000"` are invalid types. In
// array form seven elements suffice, since the last four of the 11 fields have defaults; six leave
// `url` unfilled and fail. With both `id` and `url` missing, the message names `id`. The duplicate
// case works because TOOL7 already contains a `url`.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolJson,
    ::testing::Values(
        ok<ToolDef>("{" TOOL7 "}",
                    TOOL7_OUT R"("headers":[],"params":[],"timeout_ms":10000,"preamble":{"mode":"flexible","phrases":[]}})"),
        ok<ToolDef>("{" TOOL7 R"(,"timeout_ms":0,"preamble":{"mode":"exact","phrases":["Caut…"]}})",
                    TOOL7_OUT R"("headers":[],"params":[],"timeout_ms":0,"preamble":{"mode":"exact","phrases":["Caut…"]}})"),
        ok<ToolDef>("{" TOOL7 R"(,"timeout_ms":4294967295})",
                    TOOL7_OUT R"("headers":[],"params":[],"timeout_ms":4294967295,"preamble":{"mode":"flexible","phrases":[]}})"),
        ok<ToolDef>(R"({"id":"","kind":"mcp","name":"n","description":"","enabled":false,"method":"DELETE","url":""})",
                    R"({"id":"","kind":"mcp","name":"n","description":"","enabled":false,"method":"DELETE","url":"","headers":[],"params":[],"timeout_ms":10000,"preamble":{"mode":"flexible","phrases":[]}})"),
        ok<ToolDef>(R"(["t","app","n","d",true,"PATCH","u"])",
                    R"({"id":"t","kind":"app","name":"n","description":"d","enabled":true,"method":"PATCH","url":"u","headers":[],"params":[],"timeout_ms":10000,"preamble":{"mode":"flexible","phrases":[]}})"),
        bad<ToolDef>(R"({"id":"t1","kind":"http","name":"n","description":"d","method":"GET","url":"u"})",
                     "missing field `enabled`"),
        bad<ToolDef>(R"({"kind":"http","name":"n","description":"d","enabled":true,"method":"GET"})",
                     "missing field `id`"),
        bad<ToolDef>(R"({"id":"t","kind":"http","name":"n","description":"d","enabled":true,"method":"get","url":"u"})",
                     "unknown variant `get`, expected one of `GET`, `POST`, `PUT`, `PATCH`, `DELETE`"),
        bad<ToolDef>(R"({"id":"t","kind":"HTTP","name":"n","description":"d","enabled":true,"method":"GET","url":"u"})",
                     "unknown variant `HTTP`, expected one of `http`, `app`, `mcp`"),
        bad<ToolDef>("{" TOOL7 R"(,"timeout_ms":-1})", "invalid value: integer `-1`, expected u32"),
        bad<ToolDef>("{" TOOL7 R"(,"timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u32"),
        bad<ToolDef>("{" TOOL7 R"(,"timeout_ms":4294967296})",
                     "invalid value: integer `4294967296`, expected u32"),
        bad<ToolDef>("{" TOOL7 R"(,"timeout_ms":"5000"})", "invalid type: string \"5000\", expected u32"),
        bad<ToolDef>("{" TOOL7 R"(,"preamble":null})", "invalid type: null, expected struct ToolPreamble"),
        bad<ToolDef>("{" TOOL7 R"(,"headers":null})", "invalid type: null, expected a sequence"),
        bad<ToolDef>("{" TOOL7 R"(,"params":[{"name":"a","type":"string","description":"","required":null}]})",
                     "invalid type: null, expected a boolean"),
        bad<ToolDef>("{" TOOL7 R"(,"url":"v"})", "duplicate field `url`"),
        bad<ToolDef>(R"(["t","app","n","d",true,"PATCH"])",
                     "invalid length 6, expected struct ToolDef with 11 elements")));

struct SchemaCase {
    const char* params;  // the tool's `params` as JSON
    const char* schema;  // the schema's text (keys in byte order)
    // GoogleTest finds this by argument-dependent lookup and prints the params text for a case,
    // instead of the raw bytes of two pointers.
    friend void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.params; }
};

// Instantiated below under the prefix `Cases`, so these tests run as `Cases/ToolSchema` and stay
// apart from the plain `ToolSchema` test further down.
class ToolSchema : public ::testing::TestWithParam<SchemaCase> {};

// Reading the params from JSON, not building them in C++, means the defaults of ToolParam take
// part: a parameter without a `required` key reaches json_schema() as optional.
TEST_P(ToolSchema, BuildsTheArgumentSchema) {
    auto params = json::from_text<std::vector<ToolParam>>(GetParam().params);
    // Must stop the test here, because the next steps dereference the result; the reader's message
    // shows which case text was malformed.
    ASSERT_TRUE(params) << params.error().message;
    ToolDef tool;
    tool.params = *params;
    EXPECT_EQ(tool.json_schema().dump(), GetParam().schema);
}

// In the second case `city` and `notes` are required and `count` is not, so `required` is
// `["city","notes"]`; the values `["1","2"]` of `count` vanish because it is an integer. An empty
// `enum_values` yields no `enum` key, but a filled one is copied as it is, giving `["x","","x"]`.
// When a name repeats, the later parameter replaces the whole property, so the first one's `enum`
// does not survive. Without parameters, `properties` and `required` are still written, both empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolSchema,
    ::testing::Values(
        SchemaCase{"[]", R"({"properties":{},"required":[],"type":"object"})"},
        // A string with allowed values, an integer whose values are ignored, a plain string.
        SchemaCase{R"([{"name":"city","type":"string","description":"Caller's city","required":true,"enum_values":["Cluj","Iasi"]},
                      {"name":"count","type":"integer","description":"","enum_values":["1","2"]},
                      {"name":"notes","type":"string","description":"Extra notes","required":true}])",
                   R"({"properties":{"city":{"description":"Caller's city","enum":["Cluj","Iasi"],"type":"string"},"count":{"description":"","type":"integer"},"notes":{"description":"Extra notes","type":"string"}},"required":["city","notes"],"type":"object"})"},
        SchemaCase{R"([{"name":"s","type":"string","description":"d","enum_values":[]},
                      {"name":"f","type":"number","description":"d"},{"name":"ok","type":"boolean","description":"d"}])",
                   R"({"properties":{"f":{"description":"d","type":"number"},"ok":{"description":"d","type":"boolean"},"s":{"description":"d","type":"string"}},"required":[],"type":"object"})"},
        SchemaCase{R"([{"name":"e","type":"string","description":"","enum_values":["x","","x"]}])",
                   R"({"properties":{"e":{"description":"","enum":["x","","x"],"type":"string"}},"required":[],"type":"object"})"},
        // Properties follow byte order, "required" keeps list order.
        SchemaCase{R"([{"name":"b","type":"string","description":"","required":true},
                      {"name":"a","type":"string","description":"","required":true}])",
                   R"({"properties":{"a":{"description":"","type":"string"},"b":{"description":"","type":"string"}},"required":["b","a"],"type":"object"})"},
        // Byte order, not letter order: "é" (C3 A9) sorts after "z".
        SchemaCase{R"([{"name":"é","type":"string","description":""},{"name":"z","type":"string","description":""}])",
                   R"({"properties":{"z":{"description":"","type":"string"},"é":{"description":"","type":"string"}},"required":[],"type":"object"})"},
        // Names and descriptions are used exactly as stored.
        SchemaCase{R"([{"name":"ID","type":"string","description":" upper "},{"name":" City ","type":"string","description":""}])",
                   R"({"properties":{" City ":{"description":"","type":"string"},"ID":{"description":" upper ","type":"string"}},"required":[],"type":"object"})"},
        // A repeated name: one property, the later one's; "required" names it once.
        SchemaCase{R"([{"name":"a","type":"string","description":"first","required":true,"enum_values":["x"]},
                      {"name":"a","type":"integer","description":"second","required":true},
                      {"name":"z","type":"string","description":"","required":true}])",
                   R"({"properties":{"a":{"description":"second","type":"integer"},"z":{"description":"","type":"string"}},"required":["a","z"],"type":"object"})"},
        SchemaCase{R"([{"name":"a","type":"string","description":"first"},
                      {"name":"a","type":"string","description":"second","required":true,"enum_values":["y"]}])",
                   R"({"properties":{"a":{"description":"second","enum":["y"],"type":"string"}},"required":["a"],"type":"object"})"}));

// Two tools with equal params but another name, kind, enabled flag and url must give the same
// schema. The `{q}` placed in the url checks that a placeholder there adds nothing.
TEST(ToolSchema, ReadsOnlyTheParameters) {
    ToolDef a;
    // Positional initialisation: name, type, description, required, enum_values. Reordering the
    // fields of ToolParam changes what this line means.
    a.params = {ToolParam{"q", ToolParamType::string, "query", true, {}}};
    ToolDef b = a;
    b.name = "other";
    b.kind = ToolKind::mcp;
    b.enabled = false;
    b.url = "https://example.test/{q}";
    EXPECT_EQ(a.json_schema(), b.json_schema());
}

// HTTP header names ignore case, so folding the name lets `X-Api-KEY` and `x-api-key` lead to one
// account string. The exact layout matters as well, since a changed separator or word would give a
// different account.
TEST(ToolHeaderAccount, LowerCasesTheHeaderName) {
    EXPECT_EQ(tool_header_account("a1", "t9", "X-Api-KEY"), "agent:a1:tool:t9:header:x-api-key");
}

}  // namespace
}  // namespace vortell::models
