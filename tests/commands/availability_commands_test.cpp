// Availability and the number commands through the dispatcher: their JSON forms, events and
// errors with the whole core (no carrier connected).
#include "commands/commands_support.h"
#include "db/numbers.h"

namespace vortell::commands::test {
namespace {

class AvailabilityCommands : public CoreFixture {};

TEST_F(AvailabilityCommands, AComputerWithoutNumbersIsUnconfiguredAndSaysSo) {
    EXPECT_EQ(ok("number_list"), json::Value::array());
    const auto a = ok("availability_status");
    EXPECT_EQ(a["level"], "unconfigured");
    EXPECT_EQ(a["reason"], "You don't have any numbers in the app: import one in Numbers & SIP.");
    EXPECT_EQ(a["action"], "open_numbers");
    EXPECT_EQ(a["numbers"], json::Value::array());
    EXPECT_EQ(a["takes_calls"], true);
    // The retry has nothing to retry and answers the same record.
    const auto retried = ok("availability_retry");
    EXPECT_EQ(retried["level"], "unconfigured");
}

TEST_F(AvailabilityCommands, NumbersAreListedEditedAndRemovedWithOneEventEach) {
    const auto n =
        state_->db->with([](db::Conn& c) { return db::numbers::insert(c, "PN1", "+40700000101", "Main"); }).value();
    const auto listed = ok("number_list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], n.id);

    sink_->clear();
    const auto edited = ok("number_update", {{"id", n.id}, {"patch", {{"label", "Front desk"}}}});
    EXPECT_EQ(edited["label"], "Front desk");
    ASSERT_EQ(sink_->named("data:changed").size(), 1u);
    EXPECT_EQ(sink_->named("data:changed")[0].payload["id"], n.id);

    // The number now has no agent: availability says so for the number.
    const auto a = ok("availability_status");
    EXPECT_EQ(a["level"], "unconfigured");
    EXPECT_EQ(a["numbers"][0]["state"], "no_agent");

    sink_->clear();
    EXPECT_TRUE(ok("number_remove", {{"id", n.id}}).is_null());
    EXPECT_EQ(sink_->named("data:changed").size(), 1u);
    EXPECT_EQ(ok("number_list"), json::Value::array());

    sink_->clear();
    EXPECT_EQ(err("number_remove", {{"id", n.id}}).code, ErrorCode::not_found);
    EXPECT_EQ(err("number_update", {{"id", n.id}, {"patch", json::Value::object()}}).code, ErrorCode::not_found);
    EXPECT_TRUE(sink_->named("data:changed").empty());
}

}  // namespace
}  // namespace vortell::commands::test
