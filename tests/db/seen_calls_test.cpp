// The carriers' seen call ids: a call id is admitted once within the keeping time, by any
// connection to the file (a restart in between changes nothing), and forgotten after it.
#include "db/seen_calls.h"

#include "knowledge_fixture.h"

namespace vortell::db {
namespace {

constexpr std::int64_t kHourMs = 3'600'000;

TEST(SeenCalls, AdmittedOnceForADayAlsoAfterARestart) {
    TempDir dir;
    const std::int64_t t0 = 1'700'000'000'000;
    {
        auto db = test::open_fresh(dir);
        auto admit = [&](std::string_view carrier, std::string_view id, std::int64_t at) {
            return db->with([&](Conn& c) { return seen_calls::admit(c, carrier, id, at); }).value();
        };
        EXPECT_TRUE(admit("twilio", "CA1", t0));
        EXPECT_FALSE(admit("twilio", "CA1", t0 + 1));
        EXPECT_TRUE(admit("telnyx", "CA1", t0)) << "each carrier has its own ids";
        EXPECT_TRUE(admit("twilio", "CA2", t0 + kHourMs));
    }
    // Another run of the application over the same file.
    auto db = test::open_fresh(dir);
    auto admit = [&](std::string_view id, std::int64_t at) {
        return db->with([&](Conn& c) { return seen_calls::admit(c, "twilio", id, at); }).value();
    };
    EXPECT_FALSE(admit("CA1", t0 + 23 * kHourMs));
    // A day later the id is forgotten, and with it every older row.
    EXPECT_TRUE(admit("CA1", t0 + 24 * kHourMs + 1));
    EXPECT_EQ(db->with([](Conn& c) { return c.query_i64("SELECT count(*) FROM seen_call_ids"); }).value(), 2);
}

}  // namespace
}  // namespace vortell::db
