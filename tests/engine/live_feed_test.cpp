// The live recogniser's feed: the session's calls never reach the stream on the session's own
// thread; the drainer hands them over in order (audio, then each finish or discard exactly where
// it fell), sleeps between turns, and a turn whose audio overflowed the ring is thrown away.
#include "engine/live/live_feed.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/i18n.h"
#include "engine/session_support.h"

namespace vortell::engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using test::RecordingLive;

struct Feed : ::testing::Test {
    asio::io_context io;
    runtime::ManualClock clock{&io};
    std::shared_ptr<RecordingLive> stream = std::make_shared<RecordingLive>();
    std::optional<LiveFeed> feed{std::in_place, stream, io.get_executor(), clock};

    void poll() {
        io.restart();
        io.poll();
    }
    // The result of `feed->finish()`, once the runtime has run.
    std::shared_ptr<std::optional<Result<providers::Transcript>>> finish() {
        auto out = std::make_shared<std::optional<Result<providers::Transcript>>>();
        asio::co_spawn(io, feed->finish(), [out](std::exception_ptr, Result<providers::Transcript> r) { *out = std::move(r); });
        return out;
    }
    static std::vector<std::int16_t> slice(std::size_t n, std::int16_t v = 1) { return std::vector<std::int16_t>(n, v); }
};

TEST_F(Feed, TheStreamHearsEverythingInOrderButNeverOnTheCallersThread) {
    feed->audio(slice(320, 1));
    feed->audio(slice(320, 2));
    auto first = finish();
    feed->audio(slice(100, 3));
    feed->discard();
    feed->audio(slice(50, 4));
    auto second = finish();
    EXPECT_TRUE(stream->log.empty());  // nothing yet: the drainer has not run
    poll();
    EXPECT_EQ(stream->log, (std::vector<std::string>{"a640", "f", "a100", "d", "a50", "f"}));
    ASSERT_TRUE(*first && **first);
    EXPECT_EQ((**first)->text, "n=640");
    ASSERT_TRUE(*second && **second);
    EXPECT_EQ((**second)->text, "n=50");
    EXPECT_EQ(stream->heard.front(), 1);
    EXPECT_EQ(stream->heard[320], 2);
}

TEST_F(Feed, WhileATurnGoesOnItDrainsEvery20MsAndSleepsBetweenTurns) {
    feed->audio(slice(320));
    poll();
    EXPECT_EQ(stream->log.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        feed->audio(slice(320));  // no wake-up: the drainer is awake
        clock.advance(20ms);
    }
    EXPECT_EQ(stream->log, (std::vector<std::string>{"a320", "a320", "a320", "a320"}));
    // 100 ms without audio: the drainer sleeps, no timer left behind.
    clock.advance(200ms);
    EXPECT_EQ(clock.pending(), 0u);
    // The next turn wakes it at once.
    feed->audio(slice(10));
    poll();
    EXPECT_EQ(stream->log.back(), "a10");
}

TEST_F(Feed, ATurnThatOverflowedTheRingIsThrownAwayAndTheNextOneStreams) {
    i18n::set_app_lang(i18n::UiLanguage::en);
    for (std::size_t sent = 0; sent < LiveFeed::kRingSamples + 3200; sent += 1600) feed->audio(slice(1600));
    auto lost = finish();
    poll();
    ASSERT_TRUE(*lost);
    ASSERT_FALSE(**lost);
    EXPECT_EQ((**lost).error().code, ErrorCode::network);
    EXPECT_EQ((**lost).error().message, "The live transcription didn't receive the whole turn.");
    EXPECT_EQ(stream->log.back(), "d");  // what the stream heard of it goes nowhere
    feed->audio(slice(320));
    auto next = finish();
    poll();
    ASSERT_TRUE(*next && **next);
    EXPECT_EQ((**next)->text, "n=320");
    i18n::set_app_lang(i18n::UiLanguage::ro);
}

TEST_F(Feed, DroppingTheFeedPassesOnWhatIsQueuedThenLetsTheStreamGo) {
    std::weak_ptr<RecordingLive> weak = stream;
    feed->audio(slice(320));
    auto pending = finish();
    feed.reset();
    stream.reset();
    poll();
    ASSERT_TRUE(*pending && **pending);
    EXPECT_EQ((**pending)->text, "n=320");
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vortell::engine
