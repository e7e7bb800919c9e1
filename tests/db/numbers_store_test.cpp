/*
 * Checks the phone number store: how a schedule is validated, and how number rows are inserted,
 * updated, routed, looked up and deleted. Apart from the schedule table, the tests run on the
 * NumbersStore fixture, where a write goes through w() as a lambda on a Conn and comes back as a
 * Result. Many tests then read the raw column with q() or the row again with get(), so that what
 * was stored is checked as well as what was returned. Error messages are compared word for word,
 * so a changed wording in the store breaks these tests.
 */
#include "db/numbers.h"

#include "knowledge_fixture.h"

namespace vortell::db {
namespace {

using models::ForwardRule;
using models::ForwardRules;
using models::NumberPatch;
using models::NumberStatus;
using models::Schedule;
using models::ScheduleInterval;

// One row of the table below: the schedule's two deciding inputs and the exact message expected.
// The schedule's name is passed empty, since no case depends on it.
struct ScheduleCase {
    bool always_on;
    std::vector<ScheduleInterval> intervals;
    const char* error;  // nullptr: valid
};

// Intervals are checked before the question whether one is needed, so a bad interval is refused
// even when always_on is true, while an empty list is refused only when it is false.
TEST(NumbersSchedule, ValidatesIntervalsThenNeedOfOne) {
    // The expected texts are the English ones, so the language is held at English for this scope.
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    // An interval reads as day, start, end. Day 0 passes and day 9 does not; an end of 1440
    // passes, but 1500 gets the start-before-end message although 1200 is less than 1500. Equal
    // ends such as 600 to 600 are refused too.
    const ScheduleCase cases[] = {
        {true, {{9, 0, 60}}, "The schedule day must be between Monday and Sunday."},
        {true, {{0, 1200, 1440}}, nullptr},
        {true, {{0, 1200, 1500}}, "Each schedule interval must start before it ends."},
        {false, {{2, 600, 600}}, "Each schedule interval must start before it ends."},
        {false, {}, "Add at least one interval or choose “24/7”."},
        {true, {}, nullptr},
        // The first bad interval decides, in list order.
        {false, {{0, 600, 500}, {8, 0, 1}}, "Each schedule interval must start before it ends."},
    };
    for (const auto& c : cases) {
        auto r = numbers::validate_schedule(Schedule{c.always_on, "", c.intervals});
        if (c.error == nullptr) {
            // The streamed text is evaluated only on failure, so error() is not called on a result
            // that holds a value.
            EXPECT_TRUE(r.has_value()) << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

// Fixture for the tests that need stored rows. Its helpers differ in what they return: twilio()
// unwraps the row because its insert is expected to succeed, while set_rules() hands back the
// Result so that refusals can be examined.
class NumbersStore : public test::StoreTest {
  protected:
    models::PhoneNumber twilio(const std::string& sid = "PN1",
                               const std::string& e164 = "+40213001122") {
        // The label carries blanks on both sides on purpose: NewNumberDefaults expects it back as
        // "Office".
        return VT_OK(w([&](Conn& c) { return numbers::insert(c, sid, e164, "  Office "); }));
    }
    Result<models::PhoneNumber> set_rules(const std::string& id, ForwardRules rules) {
        NumberPatch p;
        p.forward_rules = std::move(rules);
        return w([&](Conn& c) { return numbers::update(c, id, p); });
    }
};

TEST_F(NumbersStore, NewNumberDefaults) {
    const auto n = twilio();
    EXPECT_EQ(n.label, "Office");
    EXPECT_EQ(n.status, NumberStatus::unassigned);
    EXPECT_EQ(n.schedule, Schedule{});
    EXPECT_EQ(n.forward_rules, ForwardRules{});
    EXPECT_EQ(n.created_at, n.updated_at);
    EXPECT_EQ(n.route, models::NumberRoute::stream);
    // A new row holds its default schedule written out in full but its rules as a bare {};
    // UpdateFields shows the rules written out after the first update.
    EXPECT_EQ(q("SELECT schedule FROM numbers"), R"({"always_on":true,"name":"","intervals":[]})");
    EXPECT_EQ(q("SELECT forward_rules FROM numbers"), "{}");
}

TEST_F(NumbersStore, InsertChecks) {
    twilio();
    // The second insert has another phone number but the same sid, so it is the sid that makes the
    // conflict.
    auto again = w([&](Conn& c) { return numbers::insert(c, "PN1", "+40213001123", ""); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::conflict);
    EXPECT_EQ(again.error().message, "The number is already imported.");
    // A number is not tidied on import: blanks inside it are an error here, whereas forwarding
    // rules and the fallback number accept them.
    auto blanks = w([&](Conn& c) { return numbers::insert(c, "PN2", "+40 21 300 11 22", ""); });
    ASSERT_FALSE(blanks);
    EXPECT_EQ(blanks.error().message,
              "“+40 21 300 11 22” isn't a number in international format (+40…).");

    sip_account("a1");
    sip_account("a2");
    // The same SIP number may exist once per account: "100" is accepted on a1 and on a2, and the
    // second one on a1 is refused, even written as " 100 ", because blanks are trimmed before the
    // comparison.
    EXPECT_TRUE(w([&](Conn& c) { return numbers::insert_sip(c, "a1", "100", ""); }));
    EXPECT_TRUE(w([&](Conn& c) { return numbers::insert_sip(c, "a2", "100", ""); }));
    auto twice = w([&](Conn& c) { return numbers::insert_sip(c, "a1", " 100 ", ""); });
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "The number already exists on this connection.");
    // An account that is not a row fails on the foreign key.
    auto orphan = w([&](Conn& c) { return numbers::insert_sip(c, "nope", "100", ""); });
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().code, ErrorCode::db);
}

TEST_F(NumbersStore, ForwardingRulesAreNormalised) {
    const auto a = agent("A");
    const auto n = twilio();
    // Either form alone is accepted (it names the number itself), both together are duplicates.
    auto one = VT_OK(set_rules(n.id, {{{" 021 300 11 22 ", " " + a + " "}}, std::nullopt}));
    EXPECT_EQ(one.forward_rules.rules, (std::vector<ForwardRule>{{"+40213001122", a}}));
    auto dup = set_rules(n.id, {{{"021 300 11 22", a}, {"+40213001122", a}}, std::nullopt});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "+40213001122 appears in two rules. Keep only one.");

    struct Case {
        ForwardRules rules;
        ErrorCode code;
        const char* message;
    };
    // The third case shows the order of the checks: 0722000111 already appears as +40722000111 in
    // the message about the blank agent, so the number is normalised before the agent is examined.
    const Case bad[] = {
        {{{{"   ", a}}, std::nullopt},
         ErrorCode::invalid_input,
         "Enter the number the forwarded calls come from (or delete the rule)."},
        {{{{"abc", a}}, std::nullopt},
         ErrorCode::invalid_input,
         "“abc” isn't a valid phone number. Write it in international (+…) or national (0…) "
         "format."},
        {{{{"0722000111", " "}}, std::nullopt},
         ErrorCode::invalid_input,
         "Choose the agent for calls forwarded from +40722000111."},
        {{{{"0722000111", "ghost"}}, std::nullopt},
         ErrorCode::not_found,
         "The agent in the rule doesn't exist."},
        {{{}, std::string("ghost")},
         ErrorCode::not_found,
         "The agent for unknown numbers doesn't exist."},
    };
    for (const auto& c : bad) {
        auto r = set_rules(n.id, c.rules);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    // A failed save stored nothing.
    EXPECT_EQ(VT_OK(w([&](Conn& c) { return numbers::get(c, n.id); })).forward_rules,
              one.forward_rules);

    // A blank agent for unknown numbers means none, unlike a blank agent inside a rule, which is
    // an error.
    auto blank_unknown = VT_OK(set_rules(n.id, {{}, std::string("   ")}));
    EXPECT_FALSE(blank_unknown.forward_rules.unknown_agent_id);
}

TEST_F(NumbersStore, AgentsAlreadyUsedPassWithoutLookup) {
    const auto gone = agent("Gone");
    const auto n = twilio();
    // The rules must be saved while the agent still exists, since an agent new to the number is
    // looked up and a missing one gives not_found.
    VT_OK(set_rules(n.id, {{{"0722000111", gone}}, gone}));
    VT_OK(w([&](Conn& c) { return agents::delete_agent(c, gone); }));
    // What counts is the agent, not the rule: 0722000112 is a new rule, yet it passes because its
    // agent was already used by this number.
    auto again = VT_OK(set_rules(n.id, {{{"+40722000111", gone}, {"0722000112", gone}}, gone}));
    EXPECT_EQ(again.forward_rules.rules.size(), 2u);
    EXPECT_EQ(again.forward_rules.unknown_agent_id, gone);
}

TEST_F(NumbersStore, SipNumberWithoutCountryCode) {
    const auto a = agent("A");
    sip_account("acc");
    const auto n = VT_OK(w([&](Conn& c) { return numbers::insert_sip(c, "acc", "100", ""); }));
    EXPECT_EQ(n.sid, "sip:acc:100");
    // The national form needs a country code taken from the number itself. "100" has none, so
    // 0213001122 can't be completed, while the international form below is accepted.
    auto national = set_rules(n.id, {{{"0213001122", a}}, std::nullopt});
    ASSERT_FALSE(national);
    EXPECT_EQ(national.error().code, ErrorCode::invalid_input);
    EXPECT_TRUE(set_rules(n.id, {{{"+40213001122", a}}, std::nullopt}));
}

TEST_F(NumbersStore, UpdateFields) {
    const auto n = twilio();
    // Sets the time far back, so the later comparison holds even if the insert and the update fall
    // in the same clock tick.
    exec("UPDATE numbers SET updated_at = 5");
    // An empty patch is still a write: it renews updated_at and rewrites the rules column.
    auto same = VT_OK(w([&](Conn& c) { return numbers::update(c, n.id, NumberPatch{}); }));
    EXPECT_GT(same.updated_at, 5);
    EXPECT_EQ(q("SELECT forward_rules FROM numbers"), R"({"rules":[],"unknown_agent_id":null})");

    NumberPatch ghost;
    ghost.agent_id = json::Patch<std::string>::set("ghost");
    // Sent along with the bad agent to show that an update is all or nothing: the label must stay
    // "Office".
    ghost.label = "changed";
    auto r = w([&](Conn& c) { return numbers::update(c, n.id, ghost); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::not_found);
    EXPECT_EQ(q("SELECT label FROM numbers"), "Office");

    const auto a = agent("A");
    NumberPatch assign;
    // The patch never sets a status; it follows the agent, becoming active when one is assigned
    // and unassigned when it is cleared.
    assign.agent_id = json::Patch<std::string>::set(a);
    assign.fallback_number = json::Patch<std::string>::set("+40 (722) 000-111");
    auto assigned = VT_OK(w([&](Conn& c) { return numbers::update(c, n.id, assign); }));
    EXPECT_EQ(assigned.status, NumberStatus::active);
    EXPECT_EQ(assigned.fallback_number, "+40722000111");

    NumberPatch blank;
    blank.fallback_number = json::Patch<std::string>::set("   ");
    EXPECT_FALSE(
        VT_OK(w([&](Conn& c) { return numbers::update(c, n.id, blank); })).fallback_number);
    NumberPatch national;
    // Unlike in a forwarding rule, the national form is refused here even though this number has
    // the country code +40.
    national.fallback_number = json::Patch<std::string>::set("0213001122");
    auto nat = w([&](Conn& c) { return numbers::update(c, n.id, national); });
    ASSERT_FALSE(nat);
    EXPECT_EQ(nat.error().message, "The forwarding number must be in international format (+40…).");

    NumberPatch unassign;
    unassign.agent_id = json::Patch<std::string>::clear();
    EXPECT_EQ(VT_OK(w([&](Conn& c) { return numbers::update(c, n.id, unassign); })).status,
              NumberStatus::unassigned);
}

TEST_F(NumbersStore, RowOperations) {
    auto del = w([&](Conn& c) { return numbers::delete_number(c, "nope"); });
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message, "The number doesn't exist.");
    // Setting the status of a missing row succeeds, whereas deleting one is an error.
    EXPECT_TRUE(w([&](Conn& c) { return numbers::set_status(c, "nope", NumberStatus::error); }));

    sip_account("acc");
    // Not called n, which would hide the n() that counts rows at the end of this test.
    const auto num = twilio();
    auto streamed = VT_OK(w([&](Conn& c) {
        // The account is passed with the stream route too, and is dropped: it is kept only when
        // the route is sip.
        return numbers::set_route(c, num.id, models::NumberRoute::stream, std::string("acc"));
    }));
    EXPECT_FALSE(streamed.sip_account_id);
    auto sip = VT_OK(w([&](Conn& c) {
        return numbers::set_route(c, num.id, models::NumberRoute::sip, std::string("acc"));
    }));
    EXPECT_EQ(sip.sip_account_id, "acc");
    // Deleting the account deletes its numbers.
    exec("DELETE FROM sip_accounts WHERE id = 'acc'");
    EXPECT_EQ(n("SELECT count(*) FROM numbers"), 0);
}

TEST_F(NumbersStore, SameNumberAlwaysFindsTheOldestRow) {
    sip_account("tel", "telnyx");
    const auto first = twilio("PN1", "+40213001122");
    const auto second = VT_OK(w([&](Conn& c) {
        return numbers::insert_imported(c, models::NumberProvider::telnyx, "T1", "+40213001122", "",
                                        "tel");
    }));
    // The later row is made the older one: the lookup follows created_at, not insertion order.
    exec("UPDATE numbers SET created_at = 1 WHERE id = '" + second.id + "'");
    for (int i = 0; i < 3; ++i) {
        auto found = VT_OK(w([&](Conn& c) { return numbers::get_by_e164(c, "+40213001122"); }));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->id, second.id);
    }
    // No match is a success holding an empty optional, not an error. The lookup does not convert
    // the national form.
    EXPECT_FALSE(VT_OK(w([&](Conn& c) { return numbers::get_by_e164(c, "0213001122"); })));
    auto telnyx = VT_OK(
        w([&](Conn& c) { return numbers::list_by_provider(c, models::NumberProvider::telnyx); }));
    ASSERT_EQ(telnyx.size(), 1u);
    EXPECT_EQ(VT_OK(numbers::list_numbers(*db)).front().id, second.id);
    (void)first;
}

TEST_F(NumbersStore, AnUnreadableScheduleReadsAsTheDefault) {
    twilio();
    // Written with plain SQL, since the store's own functions take a Schedule and not its text.
    exec("UPDATE numbers SET schedule = 'not json'");
    auto r = w([&](Conn& c) { return numbers::list(c); });
    ASSERT_TRUE(r) << r.error();
    // An empty list must stop the test here, before front() is called on it.
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->front().schedule, models::Schedule{});
}

}  // namespace
}  // namespace vortell::db
