/*
 * Exercises the JSON layer from typed records down to raw text: writing and reading structs and
 * enums, the exact error messages, the nesting limit, and the handling of bytes that are not
 * UTF-8. Two sample structs describe their fields through json_record, and the same description
 * drives both directions. Reading goes either straight from text to a record, which is strict
 * about repeated keys, or through a parsed value first, which is not. The later tests leave the
 * records behind and compare the parsers and the writer with each other.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace vortell::sample {

enum class Kind { first, second_one };
// The names are matched to the enumerators by position, so both lists must keep the same order.
VORTELL_JSON_ENUM(Kind, "first", "second_one")

struct Inner {
    std::string label;
    float gain = 1.0f;
    bool operator==(const Inner&) const = default;
};
// The pointer is unnamed and never read; its type alone selects the description that belongs to
// the struct. A "req" field must be present in the text, while a "def" field keeps its member
// initializer when the key is absent.
constexpr auto json_record(const Inner*) {
    return json::record<Inner>("Inner", json::req("label", &Inner::label),
                               json::def("gain", &Inner::gain));
}

struct Sample {
    std::string name;
    Kind kind = Kind::first;
    std::optional<std::int32_t> age;
    std::uint8_t level = 3;
    std::vector<Inner> items;
    // Holds one of three states: key absent, explicit null, or a value. A plain optional could not
    // tell the first two apart.
    json::Patch<std::string> note;
    bool operator==(const Sample&) const = default;
};
// The order of the fields matters twice: it is the order of the keys in written text and the
// position of each element in the array form. Moving a field changes both.
constexpr auto json_record(const Sample*) {
    return json::record<Sample>(
        "Sample", json::req("name", &Sample::name), json::def("kind", &Sample::kind),
        json::opt("age", &Sample::age), json::def("level", &Sample::level),
        json::def("items", &Sample::items), json::def("note", &Sample::note));
}

}  // namespace vortell::sample

namespace vortell::json {
namespace {

using sample::Kind;
using sample::Sample;

// An empty optional is written as null, but an absent patch is left out altogether, which is why
// "age" appears here and "note" does not. The float is written in its short form, 0.6.
TEST(JsonRecord, WritesEveryKeyInDeclarationOrder) {
    Sample s;
    s.name = "Ana";
    s.items = {{"x", 0.6f}};
    EXPECT_EQ(to_text(s),
              R"({"name":"Ana","kind":"first","age":null,"level":3,"items":[{"label":"x","gain":0.6}]})");
}

// The in-memory value holds doubles, so 0.6f shows the digits it gains when widened, and its keys
// come out in alphabetical order. Writing a record directly to text avoids both effects.
TEST(JsonRecord, InMemoryValueSortsKeysAndWidensFloats) {
    Sample s;
    s.name = "Ana";
    s.items = {{"x", 0.6f}};
    EXPECT_EQ(to_value(s).dump(),
              R"({"age":null,"items":[{"gain":0.6000000238418579,"label":"x"}],"kind":"first","level":3,"name":"Ana"})");
    EXPECT_EQ(to_text(sample::Inner{"y", 1.0f}), R"({"label":"y","gain":1.0})");
}

TEST(JsonRecord, RoundTripsThroughText) {
    Sample s;
    s.name = "Ion";
    s.kind = Kind::second_one;
    s.age = -4;
    s.level = 255;
    // Values that are not exact in binary, one of them very small: the short written form must
    // still read back to the very same float, as the records are compared with ==.
    s.items = {{"a", 0.1f}, {"b", 1e-7f}};
    auto back = from_text<Sample>(to_text(s));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
}

TEST(JsonRecord, DefaultsFillAbsentKeys) {
    // An unknown key is skipped together with everything nested in it.
    auto s = from_text<Sample>(R"({"name":"A","unknown":{"deep":[1,2]}})");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->kind, Kind::first);
    EXPECT_EQ(s->level, 3);
    EXPECT_FALSE(s->age);
    EXPECT_TRUE(s->note.absent());
}

TEST(JsonRecord, PatchDistinguishesAbsentNullAndValue) {
    auto cleared = from_text<Sample>(R"({"name":"A","note":null})");
    auto set = from_text<Sample>(R"({"name":"A","note":"hi"})");
    ASSERT_TRUE(cleared && set);
    EXPECT_TRUE(cleared->note.is_null());
    ASSERT_TRUE(set->note.has_value());
    EXPECT_EQ(set->note.value(), "hi");
    std::optional<std::string> target = "old";
    // Its patch was never set, so applying it leaves the target alone; the null patch below
    // empties the target.
    Sample untouched{};
    untouched.note.apply_to(target);
    EXPECT_EQ(target, "old");
    cleared->note.apply_to(target);
    EXPECT_FALSE(target);
}

struct BadCase {
    const char* text;
    const char* message;
    friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.text; }
};

class JsonRecordErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(JsonRecordErrors, FailWithTheirMessage) {
    auto r = from_text<Sample>(GetParam().text);
    ASSERT_FALSE(r) << GetParam().text;
    EXPECT_EQ(r.error().message, GetParam().message);
}

// The messages are compared word for word. Integers are checked against the width of the field, so
// 256 and -1 are both refused for a u8, and 1.5 is a wrong type, not a value to round. Null suits
// the optional "age" but neither a string nor an enum.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRecordErrors,
    ::testing::Values(
        BadCase{R"({"kind":"first"})", "missing field `name`"},
        BadCase{R"({"name":"a","name":"b"})", "duplicate field `name`"},
        BadCase{R"({"name":"a","items":[{"label":"x","label":"y"}]})", "duplicate field `label`"},
        BadCase{R"({"name":"a","kind":"Second_one"})",
                "unknown variant `Second_one`, expected one of `first`, `second_one`"},
        BadCase{R"({"name":"a","level":256})", "invalid value: integer `256`, expected u8"},
        BadCase{R"({"name":"a","level":-1})", "invalid value: integer `-1`, expected u8"},
        BadCase{R"({"name":"a","level":1.5})", "invalid type: floating point `1.5`, expected u8"},
        BadCase{R"({"name":"a","age":"5"})", "invalid type: string \"5\", expected i32"},
        BadCase{R"({"name":null})", "invalid type: null, expected a string"},
        BadCase{R"({"name":"a","items":[{"label":"x","gain":1e300}]})",
                "invalid value: floating point `1e+300`, expected f32"},
        BadCase{R"({"name":"a","kind":null})", "invalid type: null, expected a variant name"},
        BadCase{R"(["a","first",null,1,[],null,7])",
                "invalid length 7, expected struct Sample with at most 6 elements"},
        BadCase{R"(["a","first"])", "invalid length 2, expected struct Sample with 6 elements"},
        BadCase{R"("text")", "invalid type: string \"text\", expected struct Sample"}));

// Three elements are enough because the fields after "age" have defaults. The two-element array
// among the error cases stops before "age" and is refused, so an optional field may be missing
// from an object but not from the array form.
TEST(JsonRecord, ArrayFormFollowsDeclarationOrder) {
    auto r = from_text<Sample>(R"(["a","second_one",7])");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->kind, Kind::second_one);
    EXPECT_EQ(r->age, 7);
    EXPECT_EQ(r->level, 3);
}

// Parsing to a value first merges repeated keys before the record sees them, so the last one wins.
// Reading the same text with from_text gives the duplicate field error.
TEST(JsonRecord, ParsedArgumentsKeepTheLastOfRepeatedKeys) {
    auto v = parse(R"({"name":"a","name":"b"})");
    ASSERT_TRUE(v);
    auto r = read<Sample>(*v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "b");
}

// A variant may also be written as an object whose one key is its name. With two keys the choice
// is not clear, so the read fails.
TEST(JsonEnum, AcceptsTheSingleKeyObjectForm) {
    auto v = parse(R"({"second_one":null})");
    ASSERT_TRUE(v);
    EXPECT_EQ(read<Kind>(*v), Kind::second_one);
    auto two = parse(R"({"first":null,"second_one":null})");
    EXPECT_FALSE(read<Kind>(*two));
}

TEST(JsonText, OnlyWhiteSpaceMayFollowTheValue) {
    EXPECT_TRUE(from_text<Sample>(" {\"name\":\"a\"} \n"));
    EXPECT_FALSE(from_text<Sample>(R"({"name":"a"} x)"));
}

// JSON has no number for infinity, so null takes its place.
TEST(JsonFloat, NonFiniteWritesNull) {
    EXPECT_EQ(to_text(sample::Inner{"n", std::numeric_limits<float>::infinity()}),
              R"({"label":"n","gain":null})");
}

}  // namespace
}  // namespace vortell::json

namespace vortell::json {
namespace {

// For 3 levels this gives "[[[]]]": the innermost array is empty and counts as a level.
std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
// For 2 levels this gives {"a":{"a":1}}. The number in the middle adds no level, so the count
// equals the number of braces.
std::string objects(std::size_t levels) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += R"({"a":)";
    s += "1";
    return s + std::string(levels, '}');
}

// Every reader of outside text shares one nesting limit: the deepest accepted text is read, one
// level more is refused as too deep (not as a syntax error), and a text far past the limit is
// refused while it is read, before any value of it exists (its tail is never looked at).
TEST(JsonDepth, OneLimitForEveryReader) {
    std::istringstream deep_stream(arrays(kMaxDepth + 1)), ok_stream(arrays(kMaxDepth));
    // Wraps each reader in one signature so that a single loop can feed them all the same texts.
    // The ordered parser returns another value type, so its result is converted and its error
    // passed on.
    const std::vector<std::pair<std::string, std::function<Expected<Value>(const std::string&)>>> readers = {
        {"parse", [](const std::string& t) { return parse(t); }},
        {"parse_strict", [](const std::string& t) { return parse_strict(t); }},
        {"parse_ordered", [](const std::string& t) -> Expected<Value> {
             auto o = parse_ordered(t);
             if (!o) return std::unexpected(o.error());
             return Value(*o);
         }},
        {"from_text", [](const std::string& t) { return from_text<Value>(t); }},
        {"parse_lenient", [](const std::string& t) { return parse_lenient(t); }},
    };
    for (const auto& [name, read_text] : readers) {
        // In the third text two siblings, each one level below the limit, sit in one outer array.
        // It is accepted because depth falls again when a bracket closes; siblings do not add up.
        for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
                 {arrays(kMaxDepth), true},
                 {objects(kMaxDepth), true},
                 {"[" + arrays(kMaxDepth - 1) + "," + objects(kMaxDepth - 1) + "]", true},
                 {arrays(kMaxDepth + 1), false},
                 {objects(kMaxDepth + 1), false},
                 {std::string(150000, '['), false},
                 {objects(100000), false}}) {
            auto r = read_text(text);
            EXPECT_EQ(r.has_value(), ok) << name << " " << text.size();
            // The error is read only when there is one: if a reader wrongly accepts the text, the
            // check above reports it and this block is skipped.
            if (!ok && !r) {
                EXPECT_TRUE(r.error().too_deep) << name << ": " << r.error().message;
                // Spells out the number, so a change of kMaxDepth shows up here even though the
                // texts above adapt to it.
                EXPECT_EQ(r.error().message, "nested more than 128 levels deep");
            }
        }
    }
    EXPECT_TRUE(parse(ok_stream));
    auto deep = parse(deep_stream);
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().too_deep);
    // This variant reports failure through a discarded value instead of an error.
    EXPECT_TRUE(parse_or_discarded(arrays(kMaxDepth + 1)).is_discarded());
    EXPECT_EQ(parse_or_discarded("[1]"), Value::array({1}));
    // Other faults are not depth faults.
    EXPECT_FALSE(parse("[1,").error().too_deep);
    // The strict parser looks for repeated keys in nested objects too, not just at the top.
    EXPECT_EQ(parse_strict(R"({"a":{"b":1,"b":2}})").error().message, "duplicate field `b`");
}

}  // namespace
}  // namespace vortell::json

namespace vortell::json {
namespace {

// The three bytes of U+FFFD in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// The one writer takes whatever bytes a value holds, in strings and in keys, in both kinds of
// value and at any indent: what is not well-formed UTF-8 (a lone byte, a truncated or overlong
// sequence, a surrogate in UTF-8 form) is written as U+FFFD, and the rest as it stands.
TEST(JsonDump, WritesBytesThatAreNotUtf8AsReplacementCharacters) {
    // The number of replacements depends on the bytes: C0 AF gives two and ED A0 80 gives three,
    // as no byte there can begin or continue a valid sequence, while the cut-off E2 82 is a valid
    // beginning and gives one. The literal after FF is split because "b" is a hex digit and would
    // otherwise join the escape.
    const struct {
        std::string bytes, written;
    } cases[] = {
        {"plain ăîșț €", "plain ăîșț €"},
        {"\xC0\xAF", kFffd + kFffd},
        {"a\xFF" "b", "a" + kFffd + "b"},
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"cut \xE2\x82", "cut " + kFffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string quoted = "\"" + c.written + "\"";
        EXPECT_EQ(dump(Value(c.bytes)), quoted);
        // Using the same bytes as key and value sends them through both paths of the writer.
        Ordered keyed;
        keyed[c.bytes] = c.bytes;
        EXPECT_EQ(dump(keyed), "{" + quoted + ":" + quoted + "}");
        EXPECT_EQ(dump(Value::array({c.bytes}), 2), "[\n  " + quoted + "\n]");
        // What it writes reads back.
        EXPECT_TRUE(parse(dump(keyed)));
    }
    // Records are written through it as well.
    EXPECT_EQ(to_text(sample::Inner{"\xC0\xAF", 1.0f}), "{\"label\":\"" + kFffd + kFffd + "\",\"gain\":1.0}");
}

// Peers' messages read what no UTF-8 text can hold as U+FFFD, in values and in keys: an escaped
// surrogate that is not half of a pair, and a byte that is not UTF-8. A pair, other escapes and
// what only looks like an escape stay; what does not parse still fails.
TEST(JsonLenient, ReadsLoneSurrogatesAndStrayBytesAsReplacementCharacters) {
    const struct {
        std::string text, value;
    } cases[] = {
        {R"("r\udcffport")", "r" + kFffd + "port"},
        {R"("\uDCFF")", kFffd},
        {R"("\ud800")", kFffd},
        {R"("\ud800x")", kFffd + "x"},
        {R"("\ud800\n")", kFffd + "\n"},
        {R"("\ud800\ud800\udc00")", kFffd + "\xF0\x90\x80\x80"},
        {R"("\udc00\ud800")", kFffd + kFffd},
        {R"("\ud83d\ude00 pair")", "\xF0\x9F\x98\x80 pair"},
        {R"("\\udcff")", "\\udcff"},
        {R"("\\\udcff")", "\\" + kFffd},
        {R"("\u00e9\/\"")", "é/\""},
        {"\"a\xFF" "b\"", "a" + kFffd + "b"},
        {"\"\xFF\\udcff\"", kFffd + kFffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_lenient(c.text);
        ASSERT_TRUE(v) << v.error().message;
        EXPECT_EQ(*v, Value(c.value));
        // `parse` refuses exactly the texts that are mended.
        EXPECT_EQ(parse(c.text).has_value(), c.value.find(kFffd) == std::string::npos);
    }
    auto keyed = parse_lenient(R"({"f\udcffle":{"description":"\udcff"}})");
    ASSERT_TRUE(keyed);
    EXPECT_EQ(*keyed, (Value{{"f" + kFffd + "le", {{"description", kFffd}}}}));
    // Mending covers the contents of strings, not the syntax around them: a short escape, an
    // unclosed string or object, a stray byte outside quotes and a trailing comma all still fail.
    for (const std::string bad : {R"("\u12")", R"("\ud800)", R"({"a":)", "\xFF", R"(["\udcff",])"}) {
        EXPECT_FALSE(parse_lenient(bad)) << bad;
    }
}

}  // namespace
}  // namespace vortell::json
