/*
 * Fixes the stored strings of the call enumerations and their order, the JSON forms of
 * CallEndReason, and the Romanian sentences it produces. Read cases are table driven: each has a
 * reader, an input and an outcome written as one string, `ok:` with the rewritten JSON or `err:`
 * with the message. The later tests keep two ways of making an end reason apart, since
 * CallEndReason::with drops a blank detail while reading JSON keeps it. Several loops cast an
 * index to an enumeration, so they rely on enumerators counting up from 0 in step with
 * json::enum_table.
 */
#include "models/call_enums.h"

#include <gtest/gtest.h>

#include "models/call_test_support.h"

namespace vortell::models {
namespace {

using testing::from_argument;
using testing::from_text;
using testing::ReadCase;

// The stored strings of every enumeration, in declaration order: the call store's columns and
// the front end depend on them, and a failed read lists them in this order.
template <class E>
std::vector<std::string> names_of() {
    std::vector<std::string> out;
    // Copies each entry into an owned string, so the result compares directly with a vector made
    // from literals.
    for (auto n : json::enum_table<E>()) out.emplace_back(n);
    return out;
}

// Comparing whole lists catches an entry that was added, dropped or moved, which looking up single
// names would miss.
TEST(CallEnums, StoredStringsInDeclarationOrder) {
    using V = std::vector<std::string>;
    EXPECT_EQ(names_of<CallSource>(), (V{"twilio", "sip", "test_voice", "test_chat"}));
    EXPECT_EQ(names_of<CallDirection>(), (V{"inbound", "outbound"}));
    EXPECT_EQ(names_of<CallStatus>(), (V{"live", "resolved", "transferred", "error", "hangup"}));
    EXPECT_EQ(names_of<CallOutcome>(),
              (V{"achieved", "partial", "not_achieved", "no_conversation"}));
    // `transferred` and `error` are also CallStatus strings, but `hangup` is not in this list, so
    // a status string cannot stand in for an end reason.
    EXPECT_EQ(
        names_of<EndReasonKind>(),
        (V{"caller_hangup", "agent_hangup", "transferred", "closing_silence", "silence_timeout",
           "inactivity_prompts", "max_duration", "operator_hangup", "test_stopped", "app_stopped",
           "calls_off", "connection_lost", "error", "rescued"}));
}

TEST(CallEnums, EveryValueReadsBackFromItsString) {
    // The argument's value is ignored; it only carries the enumeration's type into the generic
    // lambda, where decltype recovers it.
    auto check = [](auto tag) {
        using E = decltype(tag);
        // Bounded by the table, so an enumerator added there is covered without touching this
        // test.
        for (std::size_t i = 0; i < json::enum_table<E>().size(); ++i) {
            const auto e = static_cast<E>(i);
            auto back = json::from_text<E>(json::to_text(e));
            // On failure ASSERT returns from the lambda only, so the remaining enumerations are
            // still checked. It needs a function returning void, which this lambda is.
            ASSERT_TRUE(back) << json::to_text(e);
            EXPECT_EQ(*back, e);
        }
    };
    check(CallSource{});
    check(CallDirection{});
    check(CallStatus{});
    check(CallOutcome{});
    check(EndReasonKind{});
}

// The four sources split two and two between the predicates. Nothing loops over the table here, so
// a new source needs its own line.
TEST(CallEnums, RealAndTestSources) {
    EXPECT_TRUE(is_real_call(CallSource::twilio));
    EXPECT_TRUE(is_real_call(CallSource::sip));
    EXPECT_TRUE(is_test_call(CallSource::test_voice));
    EXPECT_TRUE(is_test_call(CallSource::test_chat));
}

TEST(CallEnums, DisplayNameLowerCasedIsTheJsonString) {
    // Five is the number of CallStatus strings listed above; the bound has to grow when a status
    // is added.
    for (std::size_t i = 0; i < 5; ++i) {
        const auto s = static_cast<CallStatus>(i);
        std::string lower(display_name(s));
        // std::tolower is undefined for negative arguments other than EOF, and plain char may be
        // signed, hence the cast to unsigned char before the call.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower, json::enum_to_str(s));
    }
    // The loop would also pass if the display names were already lower case; these two lines pin
    // the capital letter.
    EXPECT_EQ(display_name(CallStatus::hangup), "Hangup");
    EXPECT_EQ(display_name(CallStatus::live), "Live");
}

class CallEnumReads : public ::testing::TestWithParam<ReadCase> {};
TEST_P(CallEnumReads, Outcome) {
    // Success and failure both come back as text, so a single comparison covers the result and the
    // exact message.
    EXPECT_EQ(GetParam().reread(GetParam().input), GetParam().expected);
}

// An object may omit `detail` and may hold unknown keys such as `extra`, but the array form is
// stricter: `["error"]` fails and the null has to be written out. Too few and too many elements
// give differently worded messages. In the last case `{"kind":"error"}` takes columns 1 to 16 and
// a space column 17, so the second object is reported at column 18: a complete value followed by
// more text is an error, not a partial success.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallEnumReads,
    ::testing::Values(
        // The display name is not a JSON form; case matters everywhere.
        ReadCase{"CallStatus", from_text<CallStatus>(), R"("Live")",
                 "err:unknown variant `Live`, expected one of `live`, `resolved`, `transferred`, "
                 "`error`, `hangup`"},
        ReadCase{"CallSource", from_text<CallSource>(), R"("SIP")",
                 "err:unknown variant `SIP`, expected one of `twilio`, `sip`, `test_voice`, "
                 "`test_chat`"},
        ReadCase{"CallDirection", from_text<CallDirection>(), R"("Inbound")",
                 "err:unknown variant `Inbound`, expected one of `inbound`, `outbound`"},
        ReadCase{"CallOutcome", from_text<CallOutcome>(), R"("not-achieved")",
                 "err:unknown variant `not-achieved`, expected one of `achieved`, `partial`, "
                 "`not_achieved`, `no_conversation`"},
        ReadCase{"EndReasonKind", from_text<EndReasonKind>(), R"("Rescued")",
                 "err:unknown variant `Rescued`, expected one of `caller_hangup`, `agent_hangup`, "
                 "`transferred`, `closing_silence`, `silence_timeout`, `inactivity_prompts`, "
                 "`max_duration`, `operator_hangup`, `test_stopped`, `app_stopped`, `calls_off`, "
                 "`connection_lost`, `error`, `rescued`"},
        ReadCase{"CallStatus", from_text<CallStatus>(), R"({"hangup":null})", R"(ok:"hangup")"},
        ReadCase{"CallStatus", from_text<CallStatus>(), "3",
                 "err:invalid type: integer `3`, expected a variant name"},
        // The same string in two enumerations reads by the enumeration the field declares.
        ReadCase{"CallStatus", from_text<CallStatus>(), R"("transferred")", R"(ok:"transferred")"},
        ReadCase{"EndReasonKind", from_text<EndReasonKind>(), R"("transferred")",
                 R"(ok:"transferred")"},
        ReadCase{"EndReasonKind", from_text<EndReasonKind>(), R"("hangup")",
                 "err:unknown variant `hangup`, expected one of `caller_hangup`, `agent_hangup`, "
                 "`transferred`, `closing_silence`, `silence_timeout`, `inactivity_prompts`, "
                 "`max_duration`, `operator_hangup`, `test_stopped`, `app_stopped`, `calls_off`, "
                 "`connection_lost`, `error`, `rescued`"},

        // CallEndReason: kind required, detail optional (absent or null give no detail).
        ReadCase{"CallEndReason", from_text<CallEndReason>(), R"({"kind":"rescued"})",
                 R"(ok:{"kind":"rescued","detail":null})"},
        ReadCase{"CallEndReason", from_text<CallEndReason>(), R"({"detail":null,"kind":"rescued"})",
                 R"(ok:{"kind":"rescued","detail":null})"},
        ReadCase{"CallEndReason", from_text<CallEndReason>(),
                 R"({"kind":"agent_hangup","detail":"La revedere","extra":[1]})",
                 R"(ok:{"kind":"agent_hangup","detail":"La revedere"})"},
        ReadCase{"CallEndReason", from_text<CallEndReason>(), R"({"detail":"x"})",
                 "err:missing field `kind`"},
        ReadCase{"CallEndReason", from_text<CallEndReason>(), R"({"kind":null})",
                 "err:invalid type: null, expected a variant name"},
        ReadCase{"CallEndReason", from_text<CallEndReason>(), R"({"kind":"error","detail":5})",
                 "err:invalid type: integer `5`, expected a string"},
        ReadCase{"CallEndReason", from_text<CallEndReason>(), R"({"kind":"error","detail":{}})",
                 "err:invalid type: map, expected a string"},
        ReadCase{"CallEndReason", from_text<CallEndReason>(), R"({"kind":"Error"})",
                 "err:unknown variant `Error`, expected one of `caller_hangup`, `agent_hangup`, "
                 "`transferred`, `closing_silence`, `silence_timeout`, `inactivity_prompts`, "
                 "`max_duration`, `operator_hangup`, `test_stopped`, `app_stopped`, `calls_off`, "
                 "`connection_lost`, `error`, `rescued`"},
        // The array form holds exactly the kind and the detail.
        ReadCase{"CallEndReason", from_text<CallEndReason>(), R"(["error",null])",
                 R"(ok:{"kind":"error","detail":null})"},
        ReadCase{"CallEndReason", from_text<CallEndReason>(), R"(["error","timeout"])",
                 R"(ok:{"kind":"error","detail":"timeout"})"},
        ReadCase{"CallEndReason", from_text<CallEndReason>(), R"(["error"])",
                 "err:invalid length 1, expected struct CallEndReason with 2 elements"},
        ReadCase{"CallEndReason", from_text<CallEndReason>(), R"(["error",null,null])",
                 "err:invalid length 3, expected struct CallEndReason with at most 2 elements"},
        // A repeated key fails from stored text; a parsed command argument keeps the last value.
        ReadCase{"CallEndReason", from_text<CallEndReason>(),
                 R"({"kind":"error","kind":"rescued"})", "err:duplicate field `kind`"},
        ReadCase{"CallEndReason", from_argument<CallEndReason>(),
                 R"({"kind":"error","kind":"rescued"})", R"(ok:{"kind":"rescued","detail":null})"},
        ReadCase{"CallEndReason", from_text<CallEndReason>(), R"({"kind":"error"} {})",
                 "err:parse error at line 1, column 18: syntax error while parsing value - "
                 "unexpected '{'; expected end of input"}));

// A missing detail is written as an explicit null, with `kind` first. Code that compares or stores
// this text byte for byte depends on both.
TEST(CallEndReason, RepairOfLeftLiveCallsIsTheWrittenForm) {
    EXPECT_EQ(json::to_text(CallEndReason::with(EndReasonKind::app_stopped, std::nullopt)),
              R"({"kind":"app_stopped","detail":null})");
}

// The in-memory value orders keys by bytes, so `detail` precedes `kind`, the opposite of
// json::to_text. The two texts describe the same record but do not compare equal.
TEST(CallEndReason, InMemoryValuePutsDetailFirst) {
    EXPECT_EQ(json::to_value(CallEndReason::with(EndReasonKind::error, "boom")).dump(),
              R"({"detail":"boom","kind":"error"})");
}

struct WithCase {
    EndReasonKind kind;
    std::optional<std::string> detail;
    // What the record should hold afterwards: the detail unchanged, or nullopt if it was absent or
    // blank.
    std::optional<std::string> kept;
    const char* described;
};

class EndReasonWith : public ::testing::TestWithParam<WithCase> {};

// Builds the same reason from an optional, a string_view and a string, and expects equal records,
// so the blank rule cannot differ between the ways of calling CallEndReason::with.
TEST_P(EndReasonWith, DropsOnlyBlankDetailsAndDescribes) {
    const auto& c = GetParam();
    // The owned and the borrowed form behave alike.
    const auto owned = CallEndReason::with(c.kind, c.detail);
    EXPECT_EQ(owned.detail, c.kept);
    EXPECT_EQ(owned.describe(), c.described);
    // The other two forms take a string, so a case without a detail has nothing to pass them.
    if (c.detail) {
        const std::string_view borrowed = *c.detail;
        EXPECT_EQ(CallEndReason::with(c.kind, borrowed), owned);
        EXPECT_EQ(CallEndReason::with(c.kind, *c.detail), owned);
    }
}

// Only a wholly blank detail is dropped; others are not trimmed. `"  Bye  "` is kept with its
// spaces, and as describe() joins label and detail with a colon and a space, three spaces follow
// the colon. Without a kept detail the label stands alone, with no colon.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndReasonWith,
    ::testing::Values(
        WithCase{EndReasonKind::error, "   \n", std::nullopt, "eroare"},
        // Unicode white space (no-break space, ideographic space, line separator) is blank too.
        WithCase{EndReasonKind::error, "\u00a0\u3000\u2028\t", std::nullopt, "eroare"},
        WithCase{EndReasonKind::agent_hangup, "  Bye  ", "  Bye  ",
                 "agentul a închis (inchide_apelul):   Bye  "},
        WithCase{EndReasonKind::transferred, std::nullopt, std::nullopt,
                 "agentul a transferat apelul"},
        WithCase{EndReasonKind::inactivity_prompts, "3", "3",
                 "clientul n-a r\u0103spuns la \u201eMai sunte\u021bi la telefon?\u201d: 3"},
        WithCase{EndReasonKind::rescued, "", std::nullopt,
                 "robotul nu a putut r\u0103spunde; apel redirec\u021bionat la proprietar"}));

// Reading does not apply the blank rule of CallEndReason::with, so an empty string stays a present
// detail. describe() then still adds the separator, and the sentence ends in a colon and a space.
TEST(CallEndReason, EmptyDetailReadFromJsonIsKept) {
    auto r = json::from_text<CallEndReason>(R"({"kind":"calls_off","detail":""})");
    ASSERT_TRUE(r) << r.error().message;
    // Tests that a detail is present, not that it has text; an empty string passes.
    ASSERT_TRUE(r->detail);
    EXPECT_EQ(r->describe(), "\u201ePreia apeluri\u201d a fost oprit: ");
}

TEST(CallEndReason, EveryKindHasItsLabel) {
    EXPECT_EQ(label(EndReasonKind::caller_hangup), "clientul a închis");
    EXPECT_EQ(label(EndReasonKind::closing_silence),
              "plasa de siguran\u021b\u0103: t\u0103cere dup\u0103 ultima instruc\u021biune a "
              "agentului");
    EXPECT_EQ(label(EndReasonKind::operator_hangup), "închis din aplicație (Panou live)");
    EXPECT_EQ(label(EndReasonKind::connection_lost), "legătura cu linia s-a întrerupt");
    // Four labels are pinned word for word above; this loop only asks that no kind in the table
    // has an empty one, which catches a kind added without wording.
    for (std::size_t i = 0; i < json::enum_table<EndReasonKind>().size(); ++i) {
        EXPECT_FALSE(label(static_cast<EndReasonKind>(i)).empty());
    }
}

}  // namespace
}  // namespace vortell::models
