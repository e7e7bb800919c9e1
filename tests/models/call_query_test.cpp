/*
 * Checks the types that ask for calls and the ones that carry the answer. Filters, sort orders and
 * selections are read from JSON and written back, and the outcome is compared as one string that
 * starts with "ok:" or "err:". Reading keeps the values of a filter as they were sent, and its
 * methods later turn them into a usable page, size and offset. Selections hold one of three
 * variants, and one of these carries a filter beside a list of call ids. The last tests build
 * pages and call details in memory and check the written text.
 */
#include "models/call_query.h"

#include <gtest/gtest.h>

#include "models/call.h"
#include "models/call_detail.h"
#include "models/call_test_support.h"
#include "models/page.h"

namespace vortell::models {
namespace {

using testing::from_argument;
using testing::from_text;
using testing::ReadCase;

// A filter with nothing set still writes all twelve keys, each as null. Their order is also the
// order of the array form: in ["ana",null,"live",null,null,"twilio"] the third place is the status
// and the sixth is the source.
constexpr const char* kEmptyFilter =
    R"({"query":null,"agent_id":null,"status":null,"outcome":null,"mode":null,"source":null,"from_ms":null,"to_ms":null,"tests":null,"finished":null,"page":null,"page_size":null})";

using testing::ok;

class CallFilterReads : public ::testing::TestWithParam<ReadCase> {};
// Reading changes no value: a page of 0, a page size of 500 and a query of two blanks come back as
// they were given. Limits belong to the paging methods, which have their own suite below.
TEST_P(CallFilterReads, Outcome) {
    EXPECT_EQ(GetParam().reread(GetParam().input), GetParam().expected);
}

// The "to_ms" value 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back
// intact only if the number never passes through floating point. The refused 9223372036854775808
// is one above the largest i64, while -5 is fine because the time bounds are signed. Variant names
// are matched by case, so "Only" fails where "only" is read. The array form may stop early, even
// at zero elements, but a thirteenth element is refused although it is null.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallFilterReads,
    ::testing::Values(
        ReadCase{"CallFilter", from_argument<CallFilter>(), "{}", ok(kEmptyFilter)},
        ReadCase{"CallFilter", from_argument<CallFilter>(), "[]", ok(kEmptyFilter)},
        ReadCase{"CallFilter", from_argument<CallFilter>(), R"({"query":null,"finished":null})",
                 ok(kEmptyFilter)},
        ReadCase{
            "CallFilter", from_argument<CallFilter>(),
            R"({"query":"  ","agent_id":"a1","status":"hangup","outcome":"partial","mode":"local","source":"test_chat","from_ms":-5,"to_ms":9007199254740993,"tests":"only","finished":false,"page":0,"page_size":500})",
            ok(R"({"query":"  ","agent_id":"a1","status":"hangup","outcome":"partial","mode":"local","source":"test_chat","from_ms":-5,"to_ms":9007199254740993,"tests":"only","finished":false,"page":0,"page_size":500})")},
        ReadCase{
            "CallFilter", from_argument<CallFilter>(), R"(["ana",null,"live",null,null,"twilio"])",
            ok(R"({"query":"ana","agent_id":null,"status":"live","outcome":null,"mode":null,"source":"twilio","from_ms":null,"to_ms":null,"tests":null,"finished":null,"page":null,"page_size":null})")},
        ReadCase{"CallFilter", from_argument<CallFilter>(),
                 "[null,null,null,null,null,null,null,null,null,null,null,null,null]",
                 "err:invalid length 13, expected struct CallFilter with at most 12 elements"},
        ReadCase{"CallFilter", from_argument<CallFilter>(), R"({"page":-1})",
                 "err:invalid value: integer `-1`, expected u32"},
        ReadCase{"CallFilter", from_argument<CallFilter>(), R"({"page":1.5})",
                 "err:invalid type: floating point `1.5`, expected u32"},
        ReadCase{"CallFilter", from_argument<CallFilter>(), R"({"page_size":4294967296})",
                 "err:invalid value: integer `4294967296`, expected u32"},
        ReadCase{"CallFilter", from_argument<CallFilter>(), R"({"from_ms":"1767225600000"})",
                 "err:invalid type: string \"1767225600000\", expected i64"},
        ReadCase{"CallFilter", from_argument<CallFilter>(), R"({"to_ms":9223372036854775808})",
                 "err:invalid value: integer `9223372036854775808`, expected i64"},
        ReadCase{"CallFilter", from_argument<CallFilter>(), R"({"finished":"yes"})",
                 "err:invalid type: string \"yes\", expected a boolean"},
        ReadCase{"CallFilter", from_argument<CallFilter>(), R"({"tests":"Only"})",
                 "err:unknown variant `Only`, expected one of `exclude`, `only`"},
        ReadCase{"CallFilter", from_argument<CallFilter>(), R"({"tests":"all"})",
                 "err:unknown variant `all`, expected one of `exclude`, `only`"},
        ReadCase{"CallFilter", from_argument<CallFilter>(), R"({"mode":"Hybrid"})",
                 "err:unknown variant `Hybrid`, expected one of `hybrid`, `local`, `cloud`"},
        ReadCase{"CallFilter", from_argument<CallFilter>(), R"({"status":"Live"})",
                 "err:unknown variant `Live`, expected one of `live`, `resolved`, `transferred`, "
                 "`error`, `hangup`"},
        ReadCase{"CallFilter", from_argument<CallFilter>(), "null",
                 "err:invalid type: null, expected struct CallFilter"},
        // Arguments keep the last of repeated keys; stored or exported text would refuse them.
        ReadCase{
            "CallFilter", from_argument<CallFilter>(), R"({"agent_id":"a","agent_id":"b"})",
            ok(R"({"query":null,"agent_id":"b","status":null,"outcome":null,"mode":null,"source":null,"from_ms":null,"to_ms":null,"tests":null,"finished":null,"page":null,"page_size":null})")},
        ReadCase{"CallFilter", from_text<CallFilter>(), R"({"agent_id":"a","agent_id":"b"})",
                 "err:duplicate field `agent_id`"},
        ReadCase{"CallerSort", from_argument<CallerSort>(), R"("calls")", R"(ok:"calls")"},
        ReadCase{"CallerSort", from_argument<CallerSort>(), R"("recent")", R"(ok:"recent")"},
        ReadCase{"CallerSort", from_argument<CallerSort>(), R"("newest")",
                 "err:unknown variant `newest`, expected one of `recent`, `calls`"}));

// The first two values are what the caller sends, and the last three are what the filter must make
// of them.
struct PagingCase {
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> page_size;
    std::uint32_t used_page;
    std::uint32_t used_size;
    // Wider than the page and the size, because the product of two 32-bit values may need up to 64
    // bits.
    std::uint64_t offset;
};
class CallFilterPaging : public ::testing::TestWithParam<PagingCase> {};
// The offset is the used page minus one, times the used size. It has to be built from the limited
// values: page 3 with size 500 gives (3 - 1) * 200 = 400, not 1000.
TEST_P(CallFilterPaging, AppliesTheListRules) {
    CallFilter f;
    f.page = GetParam().page;
    f.page_size = GetParam().page_size;
    EXPECT_EQ(f.effective_page(), GetParam().used_page);
    EXPECT_EQ(f.effective_page_size(), GetParam().used_size);
    EXPECT_EQ(f.offset(), GetParam().offset);
}
// Absent and zero sizes differ: no size means 25, while 0 is raised to 1. A page of 0 or none
// counts as page 1, which keeps the subtraction from going below zero. In the last case 4294967294
// * 200 is 858993458800, and a 32-bit product would have wrapped to 4294966896.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallFilterPaging,
    ::testing::Values(PagingCase{std::nullopt, std::nullopt, 1, 25, 0}, PagingCase{0, 0, 1, 1, 0},
                      PagingCase{3, 500, 3, 200, 400}, PagingCase{2, 200, 2, 200, 200},
                      PagingCase{4, 10, 4, 10, 30},
                      // The offset does not wrap at 32 bits.
                      PagingCase{4294967295u, 200, 4294967295u, 200, 858993458800ull}));

TEST(CallFilter, BlankQuerySearchesNothingButIsKept) {
    auto f = json::from_text<CallFilter>(R"({"query":" \t"})");
    ASSERT_TRUE(f) << f.error().message;
    // The blanks are still in the field after the read. Code that wants to know whether to search
    // has to ask has_query(), because testing whether the optional holds a value would say yes
    // here.
    EXPECT_EQ(f->query, " \t");
    EXPECT_FALSE(f->has_query());
    f->query = "Ana";
    EXPECT_TRUE(f->has_query());
}

// A selection can be written as an object with a "kind" tag or as an array that starts with the
// variant name. Both forms must end in the same object text.
class CallSelectionReads : public ::testing::TestWithParam<ReadCase> {};
TEST_P(CallSelectionReads, Outcome) {
    EXPECT_EQ(GetParam().reread(GetParam().input), GetParam().expected);
}

// The input gives the filter as {}, but the written selection spells out its twelve nulls, so the
// expected text is built from the empty filter.
const std::string kCallers =
    std::string(R"(ok:{"kind":"callers","call_ids":["c1"],"filter":)") + kEmptyFilter + "}";

// The lengths in the array errors do not count the variant name: ["ids"] is reported as length 0,
// and ["callers",["c1"]] as length 1 where two are needed. The object form requires the keys of
// the chosen variant, so "callers" fails without "call_ids" and also without "filter", although an
// empty filter would do. An error inside the nested filter, such as a page of -1, comes out with
// its own message and fails the whole selection.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallSelectionReads,
    ::testing::Values(
        ReadCase{"CallSelection", from_argument<CallSelection>(),
                 R"({"kind":"ids","ids":["a","b"]})", R"(ok:{"kind":"ids","ids":["a","b"]})"},
        // The tag may stand anywhere; undeclared keys are skipped.
        ReadCase{"CallSelection", from_argument<CallSelection>(),
                 R"({"ids":[],"note":1,"kind":"ids"})", R"(ok:{"kind":"ids","ids":[]})"},
        ReadCase{"CallSelection", from_argument<CallSelection>(),
                 R"({"kind":"callers","call_ids":["c1"],"filter":{}})", kCallers},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"(["callers",["c1"],{}])",
                 kCallers},
        ReadCase{
            "CallSelection", from_argument<CallSelection>(),
            R"({"kind":"filter","filter":{"tests":"only"}})",
            ok(R"({"kind":"filter","filter":{"query":null,"agent_id":null,"status":null,"outcome":null,"mode":null,"source":null,"from_ms":null,"to_ms":null,"tests":"only","finished":null,"page":null,"page_size":null}})")},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"(["ids",["x"]])",
                 R"(ok:{"kind":"ids","ids":["x"]})"},
        // Failures.
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"({"ids":["a"]})",
                 "err:missing field `kind`"},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"({"kind":"ids"})",
                 "err:missing field `ids`"},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"({"kind":"filter"})",
                 "err:missing field `filter`"},
        ReadCase{"CallSelection", from_argument<CallSelection>(),
                 R"({"kind":"callers","call_ids":["c1"]})", "err:missing field `filter`"},
        ReadCase{"CallSelection", from_argument<CallSelection>(),
                 R"({"kind":"callers","filter":{}})", "err:missing field `call_ids`"},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"({"kind":"all"})",
                 "err:unknown variant `all`, expected one of `ids`, `filter`, `callers`"},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"({"kind":"Ids","ids":[]})",
                 "err:unknown variant `Ids`, expected one of `ids`, `filter`, `callers`"},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"({"kind":1,"ids":[]})",
                 "err:invalid type: integer `1`, expected a variant name"},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"({"kind":"ids","ids":[1]})",
                 "err:invalid type: integer `1`, expected a string"},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"({"kind":"ids","ids":"a"})",
                 "err:invalid type: string \"a\", expected a sequence"},
        ReadCase{"CallSelection", from_argument<CallSelection>(),
                 R"({"kind":"filter","filter":{"page":-1}})",
                 "err:invalid value: integer `-1`, expected u32"},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"(["ids"])",
                 "err:invalid length 0, expected tuple variant CallSelection::ids with 1 element"},
        ReadCase{
            "CallSelection", from_argument<CallSelection>(), R"(["filter",{},{}])",
            "err:invalid length 2, expected tuple variant CallSelection::filter with 1 element"},
        ReadCase{
            "CallSelection", from_argument<CallSelection>(), R"(["callers",["c1"]])",
            "err:invalid length 1, expected tuple variant CallSelection::callers with 2 elements"},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"([])",
                 "err:invalid length 0, expected an array that starts with the variant name"},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"([2,["c1"]])",
                 "err:invalid type: integer `2`, expected a variant name"},
        ReadCase{"CallSelection", from_argument<CallSelection>(), R"("ids")",
                 "err:invalid type: string \"ids\", expected enum CallSelection"},
        // From text a repeated tag fails; as an argument the last tag decides.
        ReadCase{"CallSelection", from_text<CallSelection>(),
                 R"({"kind":"filter","ids":["a"],"kind":"ids"})", "err:duplicate field `kind`"},
        ReadCase{"CallSelection", from_argument<CallSelection>(),
                 R"({"kind":"filter","ids":["a"],"kind":"ids"})",
                 R"(ok:{"kind":"ids","ids":["a"]})"}));

TEST(CallSelection, HoldsTheVariantItNames) {
    // The tag comes last here, so the reader meets the filter and the ids before it knows which
    // variant they belong to. They must not be lost by then.
    auto s = json::from_text<CallSelection>(
        R"({"filter":{"agent_id":"a1"},"call_ids":["c1","c2"],"kind":"callers"})");
    ASSERT_TRUE(s) << s.error().message;
    // std::get_if gives null when another variant is held, so the check below has to stop the test
    // before the pointer is used. The pointer refers into s and is valid while s lives and keeps
    // this variant.
    const auto* callers = std::get_if<CallSelection::Callers>(&s->selected);
    ASSERT_NE(callers, nullptr);
    // The extra parentheses keep the comma inside the braces from being taken as a separator
    // between macro arguments.
    EXPECT_EQ(callers->call_ids, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(callers->filter.agent_id, "a1");
}

TEST(CallPage, EmptyPageWritesItsPaging) {
    // The total is left unset and is expected as 0, so an empty page needs no further setup to be
    // written correctly.
    Page<Call> page;
    page.page = 1;
    page.page_size = 200;
    EXPECT_EQ(json::to_text(page), R"({"items":[],"total":0,"page":1,"page_size":200})");
}

TEST(CallPage, ItemsUseTheirOwnWriter) {
    Page<Call> page;
    // The total is 31 while the page holds one item. It counts all matches and is written as
    // given, not derived from the items.
    page.total = 31;
    page.page = 2;
    page.items.emplace_back();
    page.items.back().id = "Ab12Cd34";
    const auto v = json::to_ordered(page);
    // Stops the test if the list is empty, because the lines below index its first element.
    ASSERT_EQ(v["items"].size(), 1u);
    EXPECT_EQ(v["items"][0]["id"], "Ab12Cd34");
    // An item carries all 27 keys of a call, although nothing but its id was set. A shortened form
    // for lists would fail here.
    EXPECT_EQ(v["items"][0].size(), 27u);
    // The page size was never set, so the 25 is the default of the page, the same size a filter
    // uses when none is sent.
    EXPECT_TRUE(v.dump().ends_with(R"(}],"total":31,"page":2,"page_size":25})")) << v.dump();
}

TEST(CallDetail, WritesAnAbsentRunAsNull) {
    // The template argument is the type that holds the after-call run, so a run can be supplied
    // here as plain JSON.
    CallDetail<json::Ordered> d;
    d.call.id = "Ab12Cd34";
    // The empty braces leave the turn's meta at its defaults; one value is then set by name, which
    // is less fragile than listing eight by position.
    d.turns = {CallTurn{"Ab12Cd34", 0, TurnRole::caller, "Alo", 900, {}}};
    d.turns[0].meta.stt_ms = 250;
    d.after_call_runnable = true;
    const auto text = json::to_text(d);
    // The start and the end are compared but not the middle, so the long call object need not be
    // repeated here. The check on the start also fixes the call as the first key.
    EXPECT_TRUE(text.starts_with(R"({"call":{"id":"Ab12Cd34",)")) << text;
    // The tail shows two kinds of default in the meta: optional values are written as null, while
    // "interrupted" is a plain flag and is written as false.
    EXPECT_TRUE(text.ends_with(
        R"("turns":[{"call_id":"Ab12Cd34","idx":0,"role":"caller","text":"Alo","at_ms":900,)"
        R"("meta":{"tool_name":null,"tool_args":null,"tool_result":null,"tool_ok":null,)"
        R"("interrupted":false,"stt_ms":250,"llm_ms":null,"tts_ms":null}}],)"
        R"("after_call":null,"after_call_runnable":true})"))
        << text;
}

TEST(CallDetail, WritesTheRunWithItsOwnWriter) {
    CallDetail<json::Ordered> d;
    d.after_call = json::Ordered::parse(R"({"call_id":"Ab12Cd34","run":2,"status":"ok"})");
    // The run appears with its keys in the order they were parsed. The runnable flag stays false
    // although a run is present, so the writer does not derive one from the other.
    EXPECT_TRUE(json::to_text(d).ends_with(
        R"("after_call":{"call_id":"Ab12Cd34","run":2,"status":"ok"},"after_call_runnable":false})"));
}

}  // namespace
}  // namespace vortell::models
