// One text through a two-voice chain: which voice the caller hears when the first one fails,
// stalls or breaks down mid-sentence, with and without earlier audio still playing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/speech/voice.h"
#include "providers/stream.h"

namespace vortell::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A voice that sends `chunks` chunks of 20 ms marked with its own sample value, then ends, fails
// (`fails`) or goes quiet for good (`stalls`).
class PlannedVoice final : public providers::TtsProvider {
public:
    PlannedVoice(std::int16_t mark, std::size_t chunks, bool fails, bool stalls)
        : mark_(mark), chunks_(chunks), fails_(fails), stalls_(stalls) {}
    std::string_view id() const override { return "voce"; }
    providers::Task<providers::AudioStream> synthesize(std::string_view, const providers::TtsOptions&) override {
        ++attempts;
        auto ex = co_await asio::this_coro::executor;
        // Room for every chunk plus the failure. The items are sent before the receiving end is
        // handed out, so with less room a send would wait for a reader that doesn't exist yet.
        auto ends = providers::bounded_stream<providers::AudioItem>(ex, chunks_ + 1);
        for (std::size_t i = 0; i < chunks_; ++i) {
            providers::AudioPcm16 chunk;
            // 320 samples at 16000 Hz are 20 ms. Each sample holds the mark, so the test can tell
            // the voice from the first one.
            chunk.samples.assign(320, mark_);
            chunk.sample_rate = 16000;
            providers::AudioItem item(std::move(chunk));
            auto sent = co_await ends.first.send(std::move(item));
            (void)sent;
        }
        // The failure is the last item of a stream that opened normally, so it's met after the
        // chunks and not when the voice is started.
        if (fails_) {
            providers::AudioItem item(fail(AppError::make(ErrorCode::provider, "vocea a căzut")));
            auto sent = co_await ends.first.send(std::move(item));
            (void)sent;
        }
        // Keeping the sender as a member leaves the stream open with nothing more to come.
        // Otherwise the local below takes it and closes the stream when the coroutine ends, with
        // the chunks already queued still there to be read.
        if (stalls_) kept_ = std::move(ends.first);  // never closes
        providers::StreamSender<providers::AudioItem> closing = std::move(ends.first);
        co_return std::move(ends.second);
    }
    providers::Task<std::vector<providers::VoiceOption>> list_voices(std::optional<std::string>) override {
        co_return std::vector<providers::VoiceOption>{};
    }
    providers::Task<std::vector<providers::ModelOption>> list_models() override {
        co_return std::vector<providers::ModelOption>{};
    }
    int attempts = 0;

private:
    std::int16_t mark_;
    std::size_t chunks_;
    bool fails_, stalls_;
    providers::StreamSender<providers::AudioItem> kept_;
};

// The order of the fields is what the short forms in the cases rely on: {2, true} is two chunks
// and then a failure, {1, false, true} one chunk and then silence.
struct Plan {
    std::size_t chunks = 3;
    bool fails = false, stalls = false;
};

TEST(VoiceChain, AFailingVoiceIsReplacedAndHeldBackWhileEarlierAudioPlays) {
    struct Case {
        const char* name;
        Plan first, second;
        bool playing;  // earlier audio still plays well past the attempt
        std::vector<std::int16_t> heard;  // the mark of each chunk handed on, in order
        int restarts;
        bool ok;
    };
    // Whether earlier audio plays makes the difference between the second and third case. With it,
    // the first voice's two chunks are held back and dropped at the failure, so 2, 2, 2 is heard.
    // Without it they have gone out already, so the sink is told of one restart and 1, 1, 2, 2, 2
    // is heard.
    const std::vector<Case> cases = {
        {"a sound first voice", {3}, {3}, false, {1, 1, 1}, 0, true},
        {"broken mid-sentence while audio plays: never heard", {2, true}, {3}, true, {2, 2, 2}, 0, true},
        {"broken mid-sentence in silence: heard, then the sentence again", {2, true}, {3}, false, {1, 1, 2, 2, 2}, 1, true},
        {"quiet for 4 s: the next voice", {1, false, true}, {2}, true, {2, 2}, 0, true},
        {"the last voice is never held back and its failure stands", {1, true}, {2, true}, true, {2, 2}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        runtime::ManualClock clock(&io);
        clock.advance(1h);
        auto first = std::make_shared<PlannedVoice>(1, c.first.chunks, c.first.fails, c.first.stalls);
        auto second = std::make_shared<PlannedVoice>(2, c.second.chunks, c.second.fails, c.second.stalls);
        TtsChain::Options options;
        options.stage = models::PipelineStage::tts;
        options.primary = models::StageConfig{models::StageKind::cloud, "unu", "m", std::nullopt};
        options.fallbacks.tts = models::StageConfig{models::StageKind::cloud, "doi", "m", std::nullopt};
        options.clock = &clock;
        // The provider's name tells the two voices apart. The lambda refers to `first` and
        // `second`, which are declared before the chain and so outlive it.
        options.build = [&](const models::StageConfig& cfg) {
            return Result<std::shared_ptr<providers::TtsProvider>>(cfg.provider == "unu" ? first : second);
        };
        auto chain = TtsChain::create(std::move(options));
        ASSERT_TRUE(chain.has_value());

        std::vector<std::int16_t> heard;
        int restarts = 0;
        VoiceSink sink;
        // One sample is enough to know which voice a chunk came from.
        sink.chunk = [&](const providers::AudioPcm16& a) { heard.push_back(a.samples.front()); };
        sink.restarted = [&] { ++restarts; };
        std::optional<Result<models::StageConfig>> result;
        std::optional<runtime::Clock::time_point> busy;
        // Ten seconds are longer than the 4 s after which a quiet voice is given up, so the
        // earlier audio doesn't run out during the attempt.
        if (c.playing) busy = clock.now() + 10s;
        // Named arguments only: g++ 12 mishandles temporaries passed to a coroutine by value.
        const std::string text = "Bună ziua.";
        const providers::TtsOptions tts_options;
        auto task = [&]() -> asio::awaitable<void> {
            auto r = co_await speak_on_chain(**chain, text, tts_options, busy, clock, sink);
            result = std::move(r);
        };
        const auto t0 = clock.now();
        asio::co_spawn(io, task(), asio::detached);
        // Runs the coroutine as far as it gets without time passing; from there on the loop moves
        // the clock.
        io.poll();
        // Up to 100 steps of 100 ms give 10 s on the manual clock, well over the 4 s stall,
        // without real waiting. The restart is needed in each step because `poll` does nothing on
        // a context that has stopped for lack of work.
        for (int i = 0; i < 100 && !result; ++i) {
            clock.advance(100ms);
            io.restart();
            io.poll();
        }
        ASSERT_TRUE(result.has_value());
        // A quiet voice is given up after 4 s; everything else is decided within the first step.
        const auto waited = clock.now() - t0;
        if (c.first.stalls) {
            // Time moves in steps of 100 ms, so the end is seen a little late; the margin allows
            // two steps.
            EXPECT_TRUE(waited >= kVoiceStall && waited <= kVoiceStall + 200ms);
        } else {
            EXPECT_LE(waited, runtime::Clock::duration(100ms));
        }
        EXPECT_EQ(result->has_value(), c.ok);
        if (*result) {
            // On success the result is the configuration of the voice that spoke last, which is
            // the one to have finished the sentence.
            EXPECT_EQ((**result).provider, c.heard.back() == 1 ? "unu" : "doi");
        }
        EXPECT_EQ(heard, c.heard);
        EXPECT_EQ(restarts, c.restarts);
        // No switch is expected when the first voice is heard and nothing restarts. The third case
        // also starts with mark 1, but its restart shows that the chain moved on, so it counts
        // one.
        EXPECT_EQ((*chain)->switches().size(), c.heard.front() == 1 && c.restarts == 0 ? 0u : 1u);
    }
}

}  // namespace
}  // namespace vortell::engine::test
