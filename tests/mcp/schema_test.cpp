// Schema cleaning: a table of schemas and what the model is given for each, then the bounds on
// reference expansion (chains, cycles, fan-out) and on nesting.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "thread_times.h"
#include "mcp/schema.h"

namespace vortell::mcp::schema {
namespace {

using Value = json::Value;

Value parsed(const char* text) {
    auto v = json::parse(text);
    // A typing error in a test's JSON ends that test with the parser's message instead of
    // comparing against a wrong value.
    if (!v) throw std::runtime_error(v.error().message);
    return *v;
}

// The cleaned form of one property `x` of an object schema.
Value property(const Value& schema) {
    // The schema is placed under a root object because the root is treated differently: it comes
    // out as an object whatever it was, so a string or a number schema could not be tested there.
    const Value cleaned = sanitize_schema(Value{{"type", "object"}, {"properties", {{"x", schema}}}});
    return cleaned["properties"]["x"];
}

// What the model is given in place of a part that is not expanded: a string in which it writes the
// value as JSON. The tests below compare with it whole, so a placeholder that carries a
// description of its own does not match.
const Value kPlaceholder = {{"description", "Valoare JSON scrisă ca text."}, {"type", "string"}};

// Counts JSON objects, not schemas: the map under "properties" counts too. An object schema with
// one string property gives 3: the schema, its map and the property.
std::size_t count_objects(const Value& v) {
    std::size_t n = v.is_object() ? 1 : 0;
    if (v.is_structured()) {
        for (const auto& item : v) n += count_objects(item);
    }
    return n;
}

// Looks for the plain placeholder anywhere in the value and stops at the first one found.
bool contains_placeholder(const Value& v) {
    if (v == kPlaceholder) return true;
    if (!v.is_structured()) return false;
    for (const auto& item : v) {
        if (contains_placeholder(item)) return true;
    }
    return false;
}

// The root always comes out with `type`, `properties` and `required`, even when the input is a
// string schema or an array. Both sides are parsed before the comparison, so spacing does not
// matter, but the order inside `required` does.
TEST(SchemaCleaning, WholeSchemas) {
    struct Case {
        const char* name;
        const char* input;
        const char* output;
    };
    // In the `allOf` row the schema's own required names come first and those of the members
    // follow in their order, hence c, a, b. In the last row the description beside the `$ref`
    // replaces the one in the definition.
    const Case cases[] = {
        {"nullable type list, title and default dropped", R"({"type":"object","properties":{"a":{"type":["string","null"],"title":"A","default":"x"}}})",
         R"({"properties":{"a":{"type":"string"}},"required":[],"type":"object"})"},
        {"top-level anyOf without type", R"({"anyOf":[{"type":"object"},{"type":"string"}]})",
         R"({"properties":{},"required":[],"type":"object"})"},
        {"not an object schema", R"({"type":"string"})", R"({"properties":{},"required":[],"type":"object"})"},
        {"not even an object", R"([1,2])", R"({"properties":{},"required":[],"type":"object"})"},
        {"required names that are not properties go",
         R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a","b",3]})",
         R"({"properties":{"a":{"type":"string"}},"required":["a"],"type":"object"})"},
        {"properties without a type make an object",
         R"({"properties":{"a":{"type":"integer","minimum":1,"maximum":9,"pattern":"x"}}})",
         R"({"properties":{"a":{"maximum":9,"minimum":1,"type":"integer"}},"required":[],"type":"object"})"},
        {"allOf members merge into the object",
         R"({"type":"object","allOf":[{"properties":{"a":{"type":"string"}},"required":["a"]},)"
         R"({"properties":{"b":{"type":"integer"}},"required":["b"]}],"required":["c"],"properties":{"c":{"type":"boolean"}}})",
         R"({"properties":{"a":{"type":"string"},"b":{"type":"integer"},"c":{"type":"boolean"}},"required":["c","a","b"],"type":"object"})"},
        {"$defs and definitions are expanded, the referring description wins",
         R"({"$defs":{"when":{"type":"string","format":"date-time","description":"Moment."}},)"
         R"("definitions":{"n":{"type":"integer"}},"type":"object",)"
         R"("properties":{"a":{"$ref":"#/$defs/when","description":"Start."},"b":{"$ref":"#/definitions/n","title":"T"}}})",
         R"({"properties":{"a":{"description":"Start.","format":"date-time","type":"string"},"b":{"type":"integer"}},"required":[],"type":"object"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_schema(parsed(c.input)), parsed(c.output)) << c.name;
    }
}

// A property always ends up with a type or an `anyOf`; with nothing to go by it becomes a string.
// An `enum` survives only if its values are all strings and the type allows strings; otherwise the
// values move into the description.
TEST(SchemaCleaning, OneProperty) {
    struct Case {
        const char* name;
        const char* input;
        const char* output;
    };
    // The mixed enum shows how the note is built: "Mod." is kept, a space follows, then the values
    // as JSON, so "a" keeps its quotes and 1 has none. An unknown reference keeps its description
    // and gains the remark in brackets, which tells the model to send JSON text.
    const Case cases[] = {
        {"nullable anyOf keeps its one variant", R"({"anyOf":[{"type":"integer"},{"type":"null"}],"description":"D"})",
         R"({"description":"D","type":"integer"})"},
        {"anyOf of two real variants stays", R"({"anyOf":[{"type":"integer"},{"type":"string","title":"t"}]})",
         R"({"anyOf":[{"type":"integer"},{"type":"string"}]})"},
        {"oneOf becomes anyOf", R"({"oneOf":[{"type":"string"},{"type":"number"}]})",
         R"({"anyOf":[{"type":"string"},{"type":"number"}]})"},
        {"const becomes a one-item enum", R"({"const":"x"})", R"({"enum":["x"],"type":"string"})"},
        {"number enum becomes a note", R"({"type":"integer","enum":[1,2,3]})",
         R"({"description":"Valori permise: 1, 2, 3.","type":"integer"})"},
        {"mixed enum goes to the description", R"({"enum":["a",1],"description":"Mod."})",
         R"({"description":"Mod. Valori permise: \"a\", 1.","type":"string"})"},
        {"string enum without type", R"({"enum":["a","b"]})", R"({"enum":["a","b"],"type":"string"})"},
        {"string enum on a number type goes", R"({"type":"number","enum":["1"]})",
         R"({"description":"Valori permise: \"1\".","type":"number"})"},
        {"email format dropped", R"({"type":"string","format":"email"})", R"({"type":"string"})"},
        {"date-time format kept", R"({"type":"string","format":"date-time"})", R"({"format":"date-time","type":"string"})"},
        {"format only on strings", R"({"type":"integer","format":"date-time"})", R"({"type":"integer"})"},
        {"array gains string items", R"({"type":"array"})", R"({"items":{"type":"string"},"type":"array"})"},
        {"items of another kind", R"({"type":"array","items":true,"minItems":1})",
         R"({"items":{"type":"string"},"minItems":1,"type":"array"})"},
        {"no type at all", R"({"description":"Any."})", R"({"description":"Any.","type":"string"})"},
        {"type list of nulls only", R"({"type":["null"]})", R"({"type":"string"})"},
        {"a $ref that is not text is dropped", R"({"$ref":5,"type":"boolean"})", R"({"type":"boolean"})"},
        {"unknown reference", R"({"$ref":"#/components/x","description":"Obiect."})",
         R"J({"description":"Obiect. (valoare JSON scrisă ca text)","type":"string"})J"},
        {"not an object", R"(17)", R"({"type":"string"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(property(parsed(c.input)), parsed(c.output)) << c.name;
    }
    // Descriptions keep 400 characters.
    const Value long_text = property(Value{{"type", "string"}, {"description", std::string(500, 'a')}});
    // The ellipsis comes on top of the 400 characters, so the cut description has 401.
    EXPECT_EQ(long_text["description"], std::string(400, 'a') + "…");
}

TEST(SchemaCleaning, ObjectsDeeperThanSixLevelsBecomeThePlaceholder) {
    // Seven objects below the root: the seventh is at depth 7.
    Value v = {{"type", "string"}};
    // Each pass wraps the previous value, so the string schema from the start ends up innermost,
    // seven steps below the root.
    for (int i = 0; i < 7; ++i) v = Value{{"type", "object"}, {"properties", {{"n", v}}}};
    const Value cleaned = sanitize_schema(v);
    Value at = cleaned;
    // Six steps lead to the last object that is kept. What lies under it is only a string schema,
    // yet it is replaced as well: the limit looks at depth, not at the kind of schema.
    for (int i = 0; i < 6; ++i) at = at["properties"]["n"];
    EXPECT_EQ(at["properties"]["n"], kPlaceholder);
}

// The first visit to `node` expands it; its `next` names `node` again while that expansion is
// still open, and this is where it stops. With the depth limit alone the same object would be
// repeated several levels down.
TEST(SchemaCleaning, AReferenceToItselfEndsInThePlaceholderAtTheSecondVisit) {
    const Value cleaned = sanitize_schema(parsed(
        R"({"$defs":{"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node","description":"Urm."}}}},)"
        R"("type":"object","properties":{"root":{"$ref":"#/$defs/node"}}})"));
    // The placeholder keeps the description given beside the reference. The inner object has no
    // `required`: an empty list is added at the root only.
    EXPECT_EQ(cleaned["properties"]["root"],
              parsed(R"J({"properties":{"next":{"description":"Urm. (valoare JSON scrisă ca text)","type":"string"}},"type":"object"})J"));
}

// d0 -> d1 -> ... -> d{n-1} -> an integer schema: `n` references expanded inside one another.
Value reference_chain(int n) {
    Value defs = Value::object();
    // Each definition is nothing but a reference to the next, so whatever the end of the chain
    // yields is handed up unchanged to `x`.
    for (int i = 0; i < n; ++i) defs[fmt::format("d{}", i)] = Value{{"$ref", fmt::format("#/$defs/d{}", i + 1)}};
    defs[fmt::format("d{}", n)] = Value{{"type", "integer"}};
    // The reference in `x` comes on top of the n between the definitions, so n + 1 have to be
    // followed to reach the integer.
    return Value{{"$defs", defs}, {"type", "object"}, {"properties", {{"x", {{"$ref", "#/$defs/d0"}}}}}};
}

TEST(SchemaCleaning, ReferencesExpandThirtyTwoLevelsDeepAndNoMore) {
    // A chain of 31 needs 32 references, the most that are followed. One link more needs 33, and
    // the whole property becomes the placeholder.
    EXPECT_EQ(sanitize_schema(reference_chain(31))["properties"]["x"], Value({{"type", "integer"}}));
    EXPECT_EQ(sanitize_schema(reference_chain(32))["properties"]["x"], kPlaceholder);
    EXPECT_EQ(sanitize_schema(reference_chain(500))["properties"]["x"], kPlaceholder);
}

// No definition refers back to itself and the references go 31 deep, within the bound of 32, so
// neither the cycle check nor the chain limit helps here. Only a budget on the total work can end
// it.
TEST(SchemaCleaning, FanOutStopsAtTenThousandObjects) {
    // Every definition merges ten copies of the next one at the same depth: 10^30 expansions
    // without a bound.
    Value defs = Value::object();
    for (int i = 0; i < 30; ++i) {
        Value all = Value::array();
        for (int k = 0; k < 10; ++k) all.push_back(Value{{"$ref", fmt::format("#/$defs/d{}", i + 1)}});
        // A property of its own gives each definition something to merge besides the ten
        // references.
        defs[fmt::format("d{}", i)] = Value{{"allOf", all}, {"properties", {{fmt::format("p{}", i), {{"type", "string"}}}}}};
    }
    defs["d30"] = Value{{"type", "object"}};
    // The cleaning runs on this thread: what it could run is bounded, not the wall time.
    const auto span = vortell::test::RunWindow::of_threads({vortell::test::this_thread_tid()});
    const Value merged = sanitize_schema(Value{{"$defs", defs}, {"$ref", "#/$defs/d0"}});
    EXPECT_LT(span.runnable(), std::chrono::seconds(30));
    // Running out of budget still leaves a usable root, not an error or an empty value.
    EXPECT_EQ(merged["type"], "object");

    // Wide properties: 100 of them, each naming a definition with 100 more, three levels down.
    Value wide_defs = Value::object();
    // Full expansion would give 100, then 10,000, then 1,000,000 properties on the three levels.
    // At depth 3 and with four references inside one another, the depth and chain limits are far
    // off, so again the budget has to stop it.
    for (int level = 0; level < 3; ++level) {
        Value props = Value::object();
        for (int k = 0; k < 100; ++k) props[fmt::format("p{}", k)] = Value{{"$ref", fmt::format("#/$defs/w{}", level + 1)}};
        wide_defs[fmt::format("w{}", level)] = Value{{"type", "object"}, {"properties", props}};
    }
    wide_defs["w3"] = Value{{"type", "string"}};
    const Value wide = sanitize_schema(Value{{"$defs", wide_defs}, {"$ref", "#/$defs/w0"}});
    EXPECT_TRUE(contains_placeholder(wide));
    // 10,000 cleaned objects, their "properties" maps and one placeholder for each property still
    // pending when the budget ran out: far from the million a full expansion would give.
    EXPECT_LE(count_objects(wide), 11'000u);
    // The first properties are whole before the budget runs out.
    EXPECT_EQ(wide["properties"]["p0"]["properties"]["p0"]["properties"]["p0"], Value({{"type", "string"}}));
}

// `{"allOf": [ ... ]}` wrapped around `inner` `levels` times.
Value wrapped_in_all_of(Value inner, int levels) {
    for (int i = 0; i < levels; ++i) {
        Value members = Value::array();
        // Moving hands over the whole nest without copying it, which matters with thousands of
        // levels. `inner` has to be given a new object afterwards before it is used again.
        members.push_back(std::move(inner));
        inner = Value::object();
        inner["allOf"] = std::move(members);
    }
    return inner;
}

TEST(SchemaCleaning, NestingIsCutInsteadOfExhaustingTheStack) {
    // Eight definitions, each twenty merges deep around a reference to the next: 168 cleaning
    // calls inside one another, within the reference bound and the input's nesting.
    Value defs = Value::object();
    for (int i = 0; i < 8; ++i) {
        // Merging does not add to the property depth, and only nine references are followed, so
        // this input passes both of those limits. What it exceeds is a separate bound on cleaning
        // calls running inside one another.
        defs[fmt::format("d{}", i)] = wrapped_in_all_of(Value{{"$ref", fmt::format("#/$defs/d{}", i + 1)}}, 20);
    }
    defs["d8"] = Value{{"type", "integer"}};
    EXPECT_EQ(sanitize_schema(Value{{"$defs", defs}, {"type", "object"}, {"properties", {{"x", {{"$ref", "#/$defs/d0"}}}}}})
                  ["properties"]["x"],
              kPlaceholder);
    // With half the merges the chain resolves.
    Value shallow = Value::object();
    for (int i = 0; i < 8; ++i) {
        // Ten merges and one reference for each of the eight definitions make 88 nested calls by
        // the same count, against 168 above; the bound lies between the two.
        shallow[fmt::format("d{}", i)] = wrapped_in_all_of(Value{{"$ref", fmt::format("#/$defs/d{}", i + 1)}}, 10);
    }
    shallow["d8"] = Value{{"type", "integer"}};
    EXPECT_EQ(sanitize_schema(Value{{"$defs", shallow}, {"type", "object"}, {"properties", {{"x", {{"$ref", "#/$defs/d0"}}}}}})
                  ["properties"]["x"],
              Value({{"type", "integer"}}));

    // An input nested thousands deep is never copied or walked recursively.
    Value root = Value::object();
    root["type"] = "object";
    root["properties"] = Value::object();
    // Each wrap adds an object and an array, so this is about ten thousand levels of JSON.
    root["properties"]["x"] = wrapped_in_all_of(Value{{"type", "integer"}}, 5000);
    // Input this deep is given up as a whole: `x` does not become a placeholder, it is gone, and
    // the tool is offered as one without parameters.
    EXPECT_EQ(sanitize_schema(root), parsed(R"({"properties":{},"required":[],"type":"object"})"));
    EXPECT_TRUE(nested_deeper_than(root, kMaxJsonNesting));
    // Only containers count as levels: object, array, object make three, and the number inside
    // adds none, so the value is not deeper than 3.
    EXPECT_FALSE(nested_deeper_than(parsed(R"({"a":[{"b":1}]})"), 3));
    // An empty array is a fourth level although it holds nothing.
    EXPECT_TRUE(nested_deeper_than(parsed(R"({"a":[{"b":[]}]})"), 3));
}

// Without a description the placeholder has a fixed sentence. With one, the text is kept and the
// remark follows in brackets, the form seen above for unknown and circular references.
TEST(SchemaCleaning, Placeholder) {
    EXPECT_EQ(json_text_placeholder(std::nullopt), kPlaceholder);
    EXPECT_EQ(json_text_placeholder("Listă"), Value({{"description", "Listă (valoare JSON scrisă ca text)"}, {"type", "string"}}));
}

}  // namespace
}  // namespace vortell::mcp::schema
