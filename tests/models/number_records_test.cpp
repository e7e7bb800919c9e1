// Phone number records: the written number, schedules, forwarding rules and the number patch.
// Every number here is fictitious (+40 700 000 xxx).
#include "models/phone_number.h"

#include <gtest/gtest.h>

namespace vortell::models {
namespace {

TEST(PhoneNumberRecord, WritesEveryMemberInOrderWithNulls) {
    PhoneNumber n;
    n.id = "0b8f3c1e-5a2d-4c6b-9e7f-1a2b3c4d5e6f";
    n.provider = NumberProvider::sip;
    // The sid is stored as given. It mentions acc1 while sip_account_id stays null below, so
    // neither is worked out from the other when writing.
    n.sid = "sip:acc1:+40700000123";
    n.e164 = "+40700000123";
    n.status = NumberStatus::unassigned;
    n.created_at = 1700000000000;
    n.updated_at = 1700000000001;
    n.route = NumberRoute::sip;
    EXPECT_EQ(json::to_text(n),
              R"({"id":"0b8f3c1e-5a2d-4c6b-9e7f-1a2b3c4d5e6f","provider":"sip",)"
              R"("sid":"sip:acc1:+40700000123","e164":"+40700000123","label":"","agent_id":null,)"
              R"("schedule":{"always_on":true,"name":"","intervals":[]},"fallback_number":null,)"
              R"("status":"unassigned","created_at":1700000000000,"updated_at":1700000000001,)"
              R"("route":"sip","sip_account_id":null,)"
              R"("forward_rules":{"rules":[],"unknown_agent_id":null},)"
              R"("last_forwarded_from":null,"last_forwarded_at":null})");

    n.agent_id = "a1";
    n.status = NumberStatus::active;
    n.sip_account_id = "acc1";
    n.fallback_number = "+40700000999";
    // Intervals are day, start and end in minutes from midnight: 540 is 09:00, 1020 is 17:00, and
    // 1440 is the end of the day.
    n.schedule = {false, "Program", {{0, 540, 1020}, {6, 1200, 1440}}};
    // The outer braces hold the list of rules, each a calling number with its agent, followed by
    // the agent for unknown numbers.
    n.forward_rules = {{{"+40700000555", "a2"}}, "a3"};
    n.last_forwarded_from = "+40700000555";
    // A negative time must come back unchanged, so the member has to stay signed.
    n.last_forwarded_at = -5;
    auto back = json::from_text<PhoneNumber>(json::to_text(n));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, n);
    auto list = json::from_text<std::vector<PhoneNumber>>(json::to_text(std::vector{n, n}));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
}

TEST(NumberEnums, OnlyExactLowerCaseNames) {
    EXPECT_EQ(json::from_text<NumberRoute>(R"("sip")"), NumberRoute::sip);
    // A variant may also come as an object with its name as the only key and null as the value.
    // Any other value, such as the 1 in the last check of this test, is refused.
    EXPECT_EQ(json::from_text<NumberRoute>(R"({"stream":null})"), NumberRoute::stream);
    EXPECT_EQ(json::from_text<NumberProvider>(R"("zadarma")"), NumberProvider::zadarma);
    EXPECT_EQ(json::from_text<NumberStatus>(R"("error")"), NumberStatus::error);
    auto twilio = json::from_text<NumberProvider>(R"("Twilio")");
    ASSERT_FALSE(twilio);
    EXPECT_EQ(twilio.error().message,
              "unknown variant `Twilio`, expected one of `twilio`, `sip`, `telnyx`, `zadarma`");
    EXPECT_FALSE(json::from_text<NumberRoute>(R"("SIP")"));
    // A number is not taken as the index of an enumerator.
    EXPECT_FALSE(json::from_text<NumberRoute>("1"));
    EXPECT_FALSE(json::from_text<NumberRoute>(R"({"sip":1})"));
}

TEST(ScheduleRecord, DefaultsAndWrittenForms) {
    // No key is required: an empty object gives a schedule that is always open.
    auto s = json::from_text<Schedule>("{}");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, Schedule{});
    EXPECT_EQ(json::to_text(*s), R"({"always_on":true,"name":"","intervals":[]})");
    auto r = json::from_text<ForwardRules>("{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::to_text(*r), R"({"rules":[],"unknown_agent_id":null})");

    // The key older versions wrote is skipped, and not written back.
    auto old = json::from_text<Schedule>(
        R"({"timezone":"Europe/Bucharest","always_on":false,"intervals":[[0,540,1020]]})");
    ASSERT_TRUE(old) << old.error().message;
    // Intervals are accepted as arrays of three but written as objects with named keys, so text
    // that was read and written again need not look the same.
    EXPECT_EQ(json::to_text(*old),
              R"({"always_on":false,"name":"","intervals":[{"day":0,"start_min":540,"end_min":1020}]})");
    // Reads fine here; the store refuses a closed schedule without intervals.
    auto closed = json::from_text<Schedule>(R"({"always_on":false})");
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->always_on);
    EXPECT_TRUE(closed->intervals.empty());
    auto positional = json::from_text<Schedule>(R"([false,"Noapte"])");
    ASSERT_TRUE(positional);
    // An array fills the members in the order they are written. It may stop early, as here, where
    // the intervals are left out.
    EXPECT_EQ(positional->name, "Noapte");
}

TEST(ScheduleRecord, IntervalReaderBounds) {
    // Store limits (day <= 6, end <= 1440) are not the reader's.
    EXPECT_TRUE(json::from_text<ScheduleInterval>(R"({"day":7,"start_min":0,"end_min":60})"));
    EXPECT_TRUE(json::from_text<ScheduleInterval>(R"({"day":1,"start_min":1200,"end_min":1500})"));
    // Values must fit the members: the day takes 0 to 255 and the minutes 0 to 65535, whole
    // numbers only. All three parts are required, so an array must have exactly three elements. A
    // repeated key in text is an error.
    const char* bad[] = {
        R"({"day":-1,"start_min":0,"end_min":60})",
        R"({"day":256,"start_min":0,"end_min":60})",
        R"({"day":1,"start_min":0,"end_min":65536})",
        R"({"day":1,"start_min":0.5,"end_min":60})",
        R"({"day":1,"start_min":0})",
        R"([1,0])",
        R"([1,0,60,1])",
        R"({"day":1,"day":2,"start_min":0,"end_min":60})",
    };
    for (const char* text : bad) EXPECT_FALSE(json::from_text<ScheduleInterval>(text)) << text;
    auto missing = json::from_text<ScheduleInterval>(R"({"day":1,"start_min":0})");
    EXPECT_EQ(missing.error().message, "missing field `end_min`");
    // One bad interval fails the whole schedule.
    EXPECT_FALSE(json::from_text<Schedule>(
        R"({"always_on":false,"intervals":[[0,540,1020],{"day":1}]})"));
}

TEST(ScheduleRecord, OpenAtStartClosedAtEnd) {
    // A stretch across midnight is stored as two intervals: day 4 from 1200 to 1440, then day 5
    // from 0 to 480.
    const Schedule weekdays{false, "", {{0, 540, 1020}, {4, 1200, 1440}, {5, 0, 480}}};
    struct Case {
        std::uint8_t day;
        std::uint16_t minute;
        bool open;
    };
    // The start minute is inside and the end minute is outside: 540 is open and 1020 is closed. An
    // end of 1440 therefore covers minute 1439, the last of the day, with no gap before minute 0
    // of the next.
    const Case cases[] = {
        {0, 540, true},  {0, 539, false}, {0, 1019, true}, {0, 1020, false}, {1, 600, false},
        {4, 1439, true}, {5, 0, true},    {5, 480, false},
    };
    for (const auto& c : cases) {
        // The day is cast to int because a uint8_t would be printed as a character.
        EXPECT_EQ(schedule_open(weekdays, c.day, c.minute), c.open) << int(c.day) << " " << c.minute;
    }
    EXPECT_TRUE(schedule_open(Schedule{}, 3, 0));
    // Without intervals the result depends on always_on alone: the default schedule is open, this
    // one never.
    EXPECT_FALSE(schedule_open(Schedule{false, "", {}}, 3, 0));
}

TEST(ForwardRulesRecord, ReadingAndPickingTheAgent) {
    auto one = json::from_text<ForwardRules>(R"({"rules":[{"from":"+40700000555"}]})");
    ASSERT_TRUE(one);
    ASSERT_EQ(one->rules.size(), 1u);
    // A rule without an agent reads as an empty string, not as an error, so code that picks an
    // agent has to expect it.
    EXPECT_EQ(one->rules[0].agent_id, "");
    auto none = json::from_text<ForwardRules>(R"({"unknown_agent_id":null})");
    ASSERT_TRUE(none);
    EXPECT_EQ(json::to_text(*none), R"({"rules":[],"unknown_agent_id":null})");
    EXPECT_FALSE(json::from_text<ForwardRules>(R"({"rules":[{"from":5}]})"));
    EXPECT_FALSE(json::from_text<ForwardRules>(R"({"unknown_agent_id":3})"));
    EXPECT_FALSE(json::from_text<ForwardRules>(R"({"rules":null})"));

    // The first two rules have the same number and only the second names an agent, so the search
    // must go on past the first match.
    const ForwardRules rules{{{"+40700000555", ""}, {"+40700000555", "a1"}, {"+40700000666", "a2"}},
                             "a9"};
    EXPECT_EQ(forward_agent(rules, "+40700000555"), "a1");  // a rule without agent is skipped
    EXPECT_EQ(forward_agent(rules, "+40700000666"), "a2");
    EXPECT_EQ(forward_agent(rules, "+40700000777"), "a9");
    // An empty fallback counts as no agent at all, the same as a missing one.
    EXPECT_EQ(forward_agent({rules.rules, ""}, "+40700000777"), std::nullopt);
    EXPECT_EQ(forward_agent({}, "+40700000777"), std::nullopt);
}

TEST(NumberPatchReader, TriStateMembers) {
    auto empty = json::from_text<NumberPatch>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, NumberPatch{});

    auto unassign = json::from_text<NumberPatch>(R"({"agent_id":null,"fallback_number":null})");
    ASSERT_TRUE(unassign);
    // For agent_id and fallback_number, null is a state of its own, different from a key that is
    // left out.
    EXPECT_TRUE(unassign->agent_id.is_null());
    EXPECT_TRUE(unassign->fallback_number.is_null());

    auto assign = json::from_text<NumberPatch>(R"({"agent_id":"x","fallback_number":""})");
    ASSERT_TRUE(assign);
    ASSERT_TRUE(assign->agent_id.has_value());
    EXPECT_EQ(assign->agent_id.value(), "x");
    ASSERT_TRUE(assign->fallback_number.has_value());
    // An empty string is a value and must not be turned into null or into an absent key.
    EXPECT_EQ(assign->fallback_number.value(), "");

    auto nulls = json::from_text<NumberPatch>(
        R"({"label":null,"schedule":null,"forward_rules":null,"timezone":"Europe/Bucharest"})");
    ASSERT_TRUE(nulls);
    // For these three members null means the same as leaving the key out; only agent_id and
    // fallback_number can be cleared. The unknown timezone key is skipped.
    EXPECT_EQ(*nulls, NumberPatch{});

    auto positional = json::from_text<NumberPatch>("[null, null]");
    ASSERT_TRUE(positional);
    NumberPatch only_unassign;
    only_unassign.agent_id = json::Patch<std::string>::clear();
    // The first null is the label, where it means absent, and the second is agent_id, where it
    // clears. Reordering the members would change what such an array does.
    EXPECT_EQ(*positional, only_unassign);

    auto full = json::from_text<NumberPatch>(
        R"({"label":"","schedule":[false,"",[[0,0,60]]],"forward_rules":{"rules":[["+40700000555","a"]]}})");
    ASSERT_TRUE(full) << full.error().message;
    // An empty label is kept as a given value, unlike the null label above.
    EXPECT_EQ(full->label, "");
    ASSERT_TRUE(full->schedule);
    EXPECT_EQ(full->schedule->intervals.size(), 1u);
    ASSERT_TRUE(full->forward_rules);
    EXPECT_EQ(full->forward_rules->rules[0].agent_id, "a");
}

TEST(NumberPatchReader, BadMembersFailTheWholePatch) {
    // One bad member rejects the patch as a whole, so a caller never gets a half-read one. The six
    // nulls are refused because the array is longer than the patch has members.
    const char* bad[] = {
        R"({"label":5})",
        R"({"agent_id":true})",
        R"({"schedule":"always"})",
        R"({"label":"a","label":"b"})",
        R"({"agent_id":null,"agent_id":"x"})",
        R"({"forward_rules":{"rules":[{"from":1}]}})",
        R"([null,null,null,null,null,null])",
        R"("x")",
    };
    for (const char* text : bad) EXPECT_FALSE(json::from_text<NumberPatch>(text)) << text;
}

TEST(NumberPatchReader, CommandArgumentKeepsTheLastOfRepeatedMembers) {
    // Text fails on the repeat (above); a parsed argument has kept the last value.
    auto args = json::parse(R"({"id":"n1","patch":{"agent_id":null,"agent_id":"x"}})");
    ASSERT_TRUE(args);
    auto p = json::read<NumberPatch>(args->at("patch"));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->agent_id.has_value());
    EXPECT_EQ(p->agent_id.value(), "x");
    // The enum reader also works on a parsed string value, without JSON text around it.
    auto route = json::read<NumberRoute>(json::Value("stream"));
    EXPECT_EQ(route, NumberRoute::stream);
}

}  // namespace
}  // namespace vortell::models
