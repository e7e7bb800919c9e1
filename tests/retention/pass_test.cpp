// The retention pass against a real database: which calls each rule deletes, at the exact
// boundaries, and what goes with them.
#include "retention/pass.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "retention/retention_support.h"

namespace vortell::retention {
namespace {

namespace fs = std::filesystem;
using test::Row;
using test::Store;

constexpr std::int64_t kNow = 20'000 * kDayMs + 12 * kHourMs;

// The calls a pass deleted; it must not have stopped.
std::uint64_t passed(const PassMade& made) {
    EXPECT_FALSE(made.error) << made.error->message;
    return made.deleted;
}

models::Settings settings(std::uint32_t days, models::TestRetention tests = models::TestRetention::keep) {
    models::Settings s;
    s.retention_days = days;
    s.test_retention = tests;
    return s;
}

// Every rule at its boundary: a call goes when it started strictly more than its period of whole
// 86,400,000 ms blocks ago, under its agent's own period when the agent has one.
TEST(RetentionPass, DeletesExactlyWhatIsOlderThanItsPeriod) {
    Store s;
    s.agent("own7", 7);
    s.agent("keeps", 0);
    s.agent("plain", std::nullopt);
    struct Case {
        const char* id;
        std::optional<std::string> agent;
        std::int64_t age_ms;
        bool goes;
        std::string status = "resolved";
    };
    const std::int64_t d30 = 30 * kDayMs;
    const std::int64_t d7 = 7 * kDayMs;
    const Case cases[] = {
        {"plain001", "plain", d30 + 1, true},
        {"plain002", "plain", d30, false},
        {"plain003", "plain", d30 - 1, false},
        {"noagnt01", std::nullopt, d30 + 1, true},   // an agent deleted since: the application's period
        {"noagnt02", std::nullopt, d30 - kHourMs, false},
        {"own7a001", "own7", d7 + 1, true},           // its own 7 days, although 30 apply elsewhere
        {"own7a002", "own7", d7, false},
        {"keeps001", "keeps", 400 * kDayMs, false},   // its own 0: kept for ever
        {"live0001", "plain", 400 * kDayMs, false, "live"},
        {"live0002", "own7", 400 * kDayMs, false, "live"},
    };
    for (const auto& k : cases) {
        s.call(Row{.id = k.id, .started_at = kNow - k.age_ms, .agent_id = k.agent, .status = k.status});
        s.recording(std::string(k.id) + ".wav");
    }
    EXPECT_EQ(passed(run(*s.db, settings(30), s.folders, kNow)), 3u);
    for (const auto& k : cases) {
        EXPECT_EQ(s.exists(k.id), !k.goes) << k.id;
        EXPECT_EQ(fs::exists(s.folders.recordings_dir / (std::string(k.id) + ".wav")), !k.goes) << k.id;
    }
    // Nothing more is old enough for a second pass.
    EXPECT_EQ(passed(run(*s.db, settings(30), s.folders, kNow)), 0u);
}

TEST(RetentionPass, ZeroDaysKeepsEveryCallButAgentsMayStillHaveTheirOwn) {
    Store s;
    s.agent("own1", 1);
    s.call(Row{.id = "old00001", .started_at = 0});
    s.call(Row{.id = "own10001", .started_at = kNow - 2 * kDayMs, .agent_id = "own1"});
    EXPECT_EQ(passed(run(*s.db, settings(0), s.folders, kNow)), 1u);
    EXPECT_TRUE(s.exists("old00001"));
    EXPECT_FALSE(s.exists("own10001"));
}

// The test-call rule counts from "retention.tests_since": during the first day "day" deletes
// nothing and "discard" only the test calls made since then, an hour after they ended.
TEST(RetentionPass, TestCallsFollowTheirSettingFromWhenItChanged) {
    using TR = models::TestRetention;
    struct Case {
        const char* what;
        TR retention;
        std::int64_t since_age;  // how long ago the setting changed
        std::int64_t started_age;
        std::int64_t ended_age;
        bool goes;
    };
    const Case cases[] = {
        {"discard, after a day, ended over an hour ago", TR::discard, 2 * kDayMs, 3 * kDayMs, kHourMs + 1, true},
        {"discard, after a day, ended within the hour", TR::discard, 2 * kDayMs, 3 * kDayMs, kHourMs - 1, false},
        {"discard, first day, made before the change", TR::discard, 2 * kHourMs, 3 * kHourMs, 3 * kHourMs, false},
        {"discard, first day, made since, ended over an hour ago", TR::discard, 2 * kHourMs, 90 * 60'000, 61 * 60'000, true},
        {"discard, first day, made since, ended within the hour", TR::discard, 2 * kHourMs, 90 * 60'000, 30 * 60'000, false},
        {"day, after a day, older than a day", TR::day, kDayMs, kDayMs + 1, kDayMs, true},
        {"day, after a day, younger than a day", TR::day, kDayMs, kDayMs - 1, kDayMs - 2, false},
        {"day, first day, older than a day", TR::day, kDayMs - 1, 3 * kDayMs, 3 * kDayMs, false},
        {"keep", TR::keep, 10 * kDayMs, 9 * kDayMs, 9 * kDayMs, false},
    };
    for (const auto& k : cases) {
        Store s;
        ASSERT_TRUE(restart_tests_since(*s.db, kNow - k.since_age));
        s.call(Row{.id = "test0001", .started_at = kNow - k.started_age, .source = "test_voice",
                   .ended_at = kNow - k.ended_age});
        s.call(Row{.id = "real0001", .started_at = kNow - 9 * kDayMs});  // a real call: not this rule's
        EXPECT_EQ(passed(run(*s.db, settings(0, k.retention), s.folders, kNow)), k.goes ? 1u : 0u) << k.what;
        EXPECT_EQ(s.exists("test0001"), !k.goes) << k.what;
        EXPECT_TRUE(s.exists("real0001")) << k.what;
    }
}

TEST(RetentionPass, TheTestCountStartsAtTheFirstPass) {
    Store s;
    s.call(Row{.id = "test0001", .started_at = kNow - 5 * kDayMs, .source = "test_chat"});
    EXPECT_EQ(passed(run(*s.db, settings(0, models::TestRetention::day), s.folders, kNow)), 0u);
    EXPECT_EQ(tests_since(*s.db, 0).value(), kNow);  // stored by that pass
    EXPECT_EQ(passed(run(*s.db, settings(0, models::TestRetention::day), s.folders, kNow + kDayMs)), 1u);
}

TEST(RetentionPass, DiscardingTestsTakesOnlyListedTestCallsAndOnlyWhenAsked) {
    Store s;
    s.call(Row{.id = "test0001", .started_at = kNow, .source = "test_voice"});
    s.call(Row{.id = "test0002", .started_at = kNow, .source = "test_chat"});
    s.call(Row{.id = "real0001", .started_at = kNow});
    s.recording("test0001.wav");
    const std::vector<std::string> ids = {"test0001", "real0001"};
    for (auto kept : {models::TestRetention::day, models::TestRetention::keep}) {
        EXPECT_EQ(discard_tests(*s.db, settings(30, kept), s.folders, ids).value(), 0u);
    }
    EXPECT_EQ(discard_tests(*s.db, settings(30, models::TestRetention::discard), s.folders, {}).value(), 0u);
    EXPECT_EQ(discard_tests(*s.db, settings(30, models::TestRetention::discard), s.folders, ids).value(), 1u);
    EXPECT_FALSE(s.exists("test0001"));
    EXPECT_FALSE(fs::exists(s.folders.recordings_dir / "test0001.wav"));
    EXPECT_TRUE(s.exists("test0002"));
    EXPECT_TRUE(s.exists("real0001"));
}

}  // namespace
}  // namespace vortell::retention
