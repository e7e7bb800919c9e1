// The provider commands: the voice preview over a scripted voice on a manual clock (rates, speed,
// phrase, waits and caps), and the list commands' refusals.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/i18n.h"
#include "providers/commands.h"
#include "secrets/memory_backend.h"

namespace vortell::providers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::ManualClock;

// One step of a script: the wait is counted from the previous step, not from the start. The item
// may be audio or an error, which lets a script break off midway.
struct Piece {
    runtime::Clock::duration after{};  // wait before sending it
    AudioItem item;
};
// Constant samples are enough because the tests look at lengths, rates and times. With n equal to
// 0 this gives a piece that has a rate but no sound.
AudioItem pcm(std::size_t n, std::uint32_t rate) {
    return AudioPcm16{std::vector<std::int16_t>(n, 1000), rate};
}

// Kept outside the voice because the factory builds a new voice for each request, and what it was
// asked must outlast it. The factory fills in the speeds, synthesize the texts and options.
struct Seen {
    std::vector<std::string> texts;
    std::vector<float> speeds;
    std::vector<TtsOptions> options;
};

class ScriptedVoice final : public TtsProvider {
public:
    // The clock and the record are held by reference, so both must outlive the voice; the fixture
    // owns them.
    ScriptedVoice(std::vector<Piece> script, ManualClock& clock, Seen& seen)
        : script_(std::move(script)), clock_(clock), seen_(seen) {}
    std::string_view id() const override { return "local_piper"; }
    // Returns the receiving end at once and leaves the pieces to a detached producer on the same
    // executor. The scripted waits therefore fall while the caller reads the stream, which is
    // where the time limits are measured. The text is copied into the record because a string_view
    // doesn't own its characters.
    Task<AudioStream> synthesize(std::string_view text, const TtsOptions& options) override {
        seen_.texts.emplace_back(text);
        seen_.options.push_back(options);
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = bounded_stream<AudioItem>(ex, 8);
        asio::co_spawn(ex, produce(std::move(tx), script_, clock_), asio::detached);
        co_return std::move(rx);
    }
    Task<std::vector<VoiceOption>> list_voices(std::optional<std::string>) override {
        co_return std::vector<VoiceOption>{};
    }
    Task<std::vector<ModelOption>> list_models() override { co_return std::vector<ModelOption>{}; }

private:
    // Owns its copy of the script: the client may be gone before the producer ends.
    static asio::awaitable<void> produce(StreamSender<AudioItem> tx, std::vector<Piece> script,
                                         ManualClock& clock_) {
        for (const Piece& p : script) {
            if (p.after == runtime::Clock::duration::max()) {
                co_await clock_.sleep_until(runtime::Clock::time_point::max());
            } else if (p.after > runtime::Clock::duration::zero()) {
                // A zero wait never touches the clock, so such pieces are sent without the test
                // having to advance time.
                co_await clock_.sleep_for(p.after);
            }
            // A refused send ends the producer early, so the rest of the script isn't played out.
            if (!co_await tx.send(p.item)) co_return;
        }
    }
    std::vector<Piece> script_;
    ManualClock& clock_;
    Seen& seen_;
};

class VoicePreviewTest : public ::testing::Test {
protected:
    VoicePreviewTest() {
        vault.emplace(std::make_shared<secrets::MemoryBackend>());
        // The factory captures the fixture and reads the script when it is called, so a test can
        // replace the script after construction and before preview().
        registry->register_tts("local_piper", [this](const ProviderEnv& e, const StageConfig&)
                                                  -> Result<std::shared_ptr<TtsProvider>> {
            // Speed reaches the voice through the provider environment and not through TtsOptions,
            // so it has to be recorded here.
            seen.speeds.push_back(e.speed);
            return std::make_shared<ScriptedVoice>(script, clock, seen);
        });
    }

    // Runs the command to its end on the test's own thread, with simulated time. Returns the
    // command's result, or an internal error if it never finishes.
    Result<VoicePreview> preview(std::optional<std::string> language, std::optional<std::string> text,
                                 std::optional<double> speed, PreviewLimits limits = {}) {
        std::optional<Result<VoicePreview>> out;
        const StageConfig stage{models::StageKind::local, "local_piper", "piper-ro_RO-mihai-medium", std::nullopt};
        auto task = [&]() -> asio::awaitable<void> {
            out = co_await provider_voice_preview(registry, registry->env(*vault, ""), stage, language, text,
                                                  speed, limits, clock);
        };
        asio::co_spawn(io, task(), asio::detached);
        // Ready work runs first, and time moves only while there is still no result. The 2000
        // steps of 500 ms allow 1000 simulated seconds, far beyond the two-minute cap, so a
        // command that hangs fails the test and doesn't block it. Whole and half seconds are hit
        // exactly, which the timing checks rely on.
        for (int i = 0; i < 2000 && !out; ++i) {
            // An io_context that has run out of work is stopped, and poll() would then do nothing
            // until it is restarted.
            io.restart();
            io.poll();
            if (!out) clock.advance(500ms);
        }
        EXPECT_TRUE(out);
        return out ? std::move(*out) : fail(ErrorCode::internal, "did not end");
    }

    // The context comes first because the clock and the registry are built from it; members are
    // destroyed in reverse order, so it also goes last.
    asio::io_context io;
    ManualClock clock{&io};
    std::shared_ptr<ProviderRegistry> registry = std::make_shared<ProviderRegistry>(io.get_executor());
    std::optional<secrets::Secrets> vault;
    // The default script is 100 ms of sound at once: 2400 samples at 24 kHz.
    std::vector<Piece> script{{0s, pcm(2400, 24000)}};
    Seen seen;
    i18n::ScopedLanguage english{i18n::UiLanguage::en};
};

TEST_F(VoicePreviewTest, LaterPiecesAreConvertedToTheFirstRate) {
    // The empty piece doesn't count as first audio, so that time is 1000 ms and not 0. The last
    // piece is 1600 samples at 16 kHz, or 100 ms, which becomes 2400 samples at 24 kHz; 4800
    // samples in all give the 200 ms below.
    script = {{0s, pcm(0, 24000)}, {1s, pcm(2400, 24000)}, {1s, pcm(1600, 16000)}};
    auto got = preview("ro-RO", std::nullopt, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->sample_rate, 24000u);
    EXPECT_EQ(got->duration_ms, 200u);  // 2400 + 2400 samples at 24 kHz
    EXPECT_EQ(got->first_audio_ms, 1000u);
    EXPECT_EQ(got->total_ms, 2000u);
    EXPECT_TRUE(got->wav_b64.starts_with("UklGR"));  // "RIFF"
    EXPECT_EQ(seen.options.at(0).sample_rate, 24000u);
    EXPECT_EQ(seen.options.at(0).language, "ro-RO");
    EXPECT_EQ(seen.options.at(0).model, "piper-ro_RO-mihai-medium");
}

TEST_F(VoicePreviewTest, SpeedAndPhrase) {
    // Speeds are clamped to 0.8 through 1.6, so 2.0 becomes 1.6 and 0.5 becomes 0.8. Zero,
    // negative and absent values mean normal speed and are not raised to the lower bound.
    for (auto [given, expected] : std::vector<std::pair<std::optional<double>, float>>{
             {2.0, 1.6f}, {0.5, 0.8f}, {0.0, 1.0f}, {std::nullopt, 1.0f}, {-1.0, 1.0f}, {1.25, 1.25f}}) {
        // Cleared each round, since at(0) would otherwise keep reading the first round's speed.
        seen = {};
        ASSERT_TRUE(preview(std::nullopt, std::nullopt, given));
        EXPECT_FLOAT_EQ(seen.speeds.at(0), expected);
    }
    seen = {};
    // Blank text counts as no text, so the Italian sample is spoken. French has no sample of its
    // own here and gets the Romanian one, as does a missing language. Text that is given wins over
    // the language and is trimmed.
    ASSERT_TRUE(preview("it-IT", "   ", std::nullopt));
    ASSERT_TRUE(preview("fr-FR", std::nullopt, std::nullopt));
    ASSERT_TRUE(preview(std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(preview("en-US", "  Salut!  ", std::nullopt));
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"Buongiorno! Come posso aiutarti?",
                                                    "Bună ziua! Cu ce vă pot ajuta?",
                                                    "Bună ziua! Cu ce vă pot ajuta?", "Salut!"}));
}

TEST_F(VoicePreviewTest, PhraseLengthIsCountedInCharacters) {
    std::string ok;
    // "ă" is two bytes in UTF-8, so this phrase is 800 bytes long yet exactly at the limit of 400
    // characters.
    for (int i = 0; i < 400; ++i) ok += "ă";
    EXPECT_TRUE(preview(std::nullopt, ok, std::nullopt));
    auto too_long = preview(std::nullopt, std::string(401, 'a'), std::nullopt);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(too_long.error().message, "The test phrase is too long (maximum 400 characters).");
    EXPECT_EQ(seen.texts.size(), 1u);  // no request for the long one
}

TEST_F(VoicePreviewTest, NoSoundAndErrors) {
    // A stream that ends normally but carried no samples is still an error, not an empty WAV.
    script = {{0s, pcm(0, 24000)}};
    auto silent = preview(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().code, ErrorCode::provider);
    EXPECT_EQ(silent.error().message, "The voice returned no sound for the test phrase.");

    // An error after some audio fails the whole preview: the 100 samples already received are not
    // returned, and the voice's own message is passed through.
    script = {{0s, pcm(100, 24000)}, {0s, fail(ErrorCode::network, "cut")}};
    auto broken = preview(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "cut");
}

TEST_F(VoicePreviewTest, WaitsAndCaps) {
    // The second piece comes 61 s after the first, just over the 60 s allowed for a single wait.
    script = {{0s, pcm(100, 24000)}, {61s, pcm(100, 24000)}};
    auto paused = preview(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().code, ErrorCode::timeout);
    EXPECT_EQ(paused.error().message, "The voice didn't finish the sample within 60 seconds.");

    // A voice that trickles a piece every 50 s never trips the per-piece wait; the total does.
    script.clear();
    // Two pieces have arrived by 100 s and the third is due at 150 s, so the 120 s total runs out
    // during the third wait although each wait stays under 60 s.
    for (int i = 0; i < 10; ++i) script.push_back({50s, pcm(100, 24000)});
    auto trickle = preview(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(trickle);
    EXPECT_EQ(trickle.error().code, ErrorCode::timeout);
    EXPECT_EQ(trickle.error().message, "The voice sample took longer than 2 minutes.");

    // Either piece would fit under 1000 samples, but together they make 1200. The cap applies to
    // the running total, and going over it is an error, not a shortened sample.
    script = {{0s, pcm(600, 24000)}, {0s, pcm(600, 24000)}};
    PreviewLimits small;
    small.max_samples = 1000;
    auto flood = preview(std::nullopt, std::nullopt, std::nullopt, small);
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error().code, ErrorCode::provider);
}

// Tells apart an id the registry doesn't know, which is an error, and a known provider that
// doesn't serve the stage, which is a success with an empty list.
TEST(ProviderCommands, ListsRefuseUnknownAndUnservedStages) {
    asio::io_context io;
    auto registry = std::make_shared<ProviderRegistry>(io.get_executor());
    secrets::Secrets vault(std::make_shared<secrets::MemoryBackend>());
    // The outer optional shows that the coroutine got as far as the call; the Result inside holds
    // the call's outcome. The assertions below check them in that order.
    std::optional<Result<std::vector<ModelOption>>> unknown, unserved;
    std::optional<Result<std::vector<ModelOption>>> no_key, local;
    std::optional<Result<std::vector<VoiceOption>>> voices, aura;
    auto task = [&]() -> asio::awaitable<void> {
        unknown = co_await provider_models(registry, registry->env(vault, ""), "nope", PipelineStage::llm);
        unserved = co_await provider_models(registry, registry->env(vault, ""), "deepgram", PipelineStage::llm);
        no_key = co_await provider_models(registry, registry->env(vault, ""), "openai", PipelineStage::llm);
        local = co_await provider_models(registry, registry->env(vault, ""), "local_whisper", PipelineStage::stt);
        voices = co_await provider_voices(registry, registry->env(vault, ""), "openai", std::nullopt);
        aura = co_await provider_voices(registry, registry->env(vault, ""), "deepgram", std::nullopt);
    };
    asio::co_spawn(io, task(), asio::detached);
    // Returns once no work is left, so the optionals can be read afterwards without further
    // waiting.
    io.run();
    ASSERT_TRUE(unknown && unserved && voices);
    ASSERT_FALSE(*unknown);
    EXPECT_EQ(unknown->error().code, ErrorCode::not_found);
    ASSERT_TRUE(*unserved);
    EXPECT_TRUE((*unserved)->empty());
    ASSERT_TRUE(*voices);
    EXPECT_EQ((*voices)->size(), 13u);
    // Without a key the built-in list stands in; a local engine with no list keeps the error.
    ASSERT_TRUE(no_key && *no_key);
    EXPECT_EQ((*no_key)->size(), 3u);
    ASSERT_TRUE(local && !*local);
    EXPECT_EQ(local->error().code, ErrorCode::provider);
    // Every failure of Deepgram's voice list falls back to the five Aura voices.
    ASSERT_TRUE(aura && *aura);
    EXPECT_EQ((*aura)->size(), 5u);
}

// The length scales with the ratio of the rates: 160 samples at 16 kHz are 10 ms, which is 240
// samples at 24 kHz and 80 at 8 kHz. Interpolating between equal samples must keep their value. A
// source rate of 0 gives no ratio, and the length stays at 160.
TEST(ResampleLinear, Lengths) {
    const std::vector<std::int16_t> in(160, 500);
    EXPECT_EQ(resample_linear(in, 16000, 24000).size(), 240u);
    EXPECT_EQ(resample_linear(in, 16000, 8000).size(), 80u);
    EXPECT_EQ(resample_linear(in, 16000, 24000)[100], 500);
    EXPECT_EQ(resample_linear(in, 0, 24000).size(), 160u);
}

}  // namespace
}  // namespace vortell::providers
