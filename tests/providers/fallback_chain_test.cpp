// Fallback chains over a fake client type: link planning, building, fail-over and its records.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "providers/fallback.h"
#include "stage_config.h"

namespace vortell::providers {
namespace {

using models::StageKind;

struct FakeClient {
    std::string id;
};
using FakeChain = Chain<FakeClient>;

using test::cfg;

// Builds every provider except those listed as broken; counts the builds per provider.
struct Builds {
    // Read at each build, so a test can change it between two calls on the same chain and make a
    // provider fail or recover.
    std::set<std::string> broken;
    std::map<std::string, int> count;
    // Guards both members above during a build, since fail-overs may come from several threads.
    std::mutex mu;

    // The returned function captures this, so the Builds object must outlive every chain made with
    // it.
    FakeChain::Builder builder() {
        return [this](const StageConfig& c) -> Result<std::shared_ptr<FakeClient>> {
            std::lock_guard lock(mu);
            // Counted before the check for broken providers, so failed attempts are included.
            ++count[c.provider];
            if (broken.contains(c.provider)) {
                return fail(ErrorCode::missing_key, "The key for " + c.provider + " is missing.");
            }
            return std::make_shared<FakeClient>(FakeClient{c.provider});
        };
    }
};

// Fills the chain options for one stage. The defaults give a Romanian agent with no configured
// fallback and no local link, so a test spells out just what it is about.
FakeChain::Options options(PipelineStage stage, StageConfig primary, Builds& builds,
                           StageFallbacks fallbacks = {}, bool fallback_local = false,
                           AgentLanguage language = AgentLanguage::ro_ro) {
    FakeChain::Options o;
    o.stage = stage;
    o.primary = std::move(primary);
    o.fallbacks = std::move(fallbacks);
    o.fallback_local = fallback_local;
    o.language = language;
    o.build = builds.builder();
    return o;
}

// Keeps the order of the links, so one comparison checks both which links were chosen and in what
// sequence.
std::vector<std::string> providers_of(const std::vector<StageConfig>& v) {
    std::vector<std::string> out;
    for (const auto& c : v) out.push_back(c.provider);
    return out;
}

// The returned list includes the primary, so a size of 1 means that the fallback was dropped.
// Provider and model together decide whether two links are the same: openai with another model is
// a link of its own.
TEST(ChainChoices, FallbackEqualToPrimaryIsDroppedButAnotherModelIsKept) {
    StageFallbacks same;
    same.llm = cfg("openai", "gpt-6-luna");
    EXPECT_EQ(chain_choices(PipelineStage::llm, cfg("openai", "gpt-6-luna"), same, false,
                            AgentLanguage::ro_ro)
                  .size(),
              1u);
    StageFallbacks other;
    other.llm = cfg("openai", "gpt-6.1-terra");
    EXPECT_EQ(chain_choices(PipelineStage::llm, cfg("openai", "gpt-6-luna"), other, false,
                            AgentLanguage::ro_ro)
                  .size(),
              2u);
    StageFallbacks blank;
    // A provider name made of blanks counts as no fallback at all.
    blank.llm = cfg("  ");
    EXPECT_EQ(chain_choices(PipelineStage::llm, cfg("openai"), blank, false, AgentLanguage::ro_ro)
                  .size(),
              1u);
}

TEST(ChainChoices, LanguageAndLocalRules) {
    StageFallbacks rime;
    // The same fallback is planned twice below with the local link switched on; just the agent's
    // language differs between the two calls.
    rime.tts = cfg("rime", "mistv3");
    // Romanian agent: Rime has no Romanian voices, so only the local link follows.
    EXPECT_EQ(providers_of(chain_choices(PipelineStage::tts, cfg("elevenlabs"), rime, true,
                                         AgentLanguage::ro_ro)),
              (std::vector<std::string>{"elevenlabs", "local_piper"}));
    // English agent keeps Rime.
    EXPECT_EQ(providers_of(chain_choices(PipelineStage::tts, cfg("elevenlabs"), rime, true,
                                         AgentLanguage::en_us)),
              (std::vector<std::string>{"elevenlabs", "rime", "local_piper"}));
    // A local primary adds no local link.
    EXPECT_EQ(chain_choices(PipelineStage::stt, cfg("local_whisper"), {}, true,
                            AgentLanguage::ro_ro)
                  .size(),
              1u);
    // The local fallback is not duplicated, whatever its model.
    StageFallbacks local;
    // The configured fallback already is the local provider, so switching the local link on as
    // well still gives two links, and the configured model survives at index 1.
    local.llm = cfg("local_openai", "qwen3:8b");
    const auto choices =
        chain_choices(PipelineStage::llm, cfg("openai"), local, true, AgentLanguage::ro_ro);
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[1].model, "qwen3:8b");
    // A Deepgram English-only transcription fallback is refused for Romanian, kept for English.
    StageFallbacks dg;
    dg.stt = cfg("deepgram", "nova-2-phonecall");
    EXPECT_EQ(chain_choices(PipelineStage::stt, cfg("openai"), dg, false, AgentLanguage::ro_ro).size(), 1u);
    EXPECT_EQ(chain_choices(PipelineStage::stt, cfg("openai"), dg, false, AgentLanguage::en_us).size(), 2u);
    // Language models are never refused for the language.
    StageFallbacks llm;
    llm.llm = cfg("sarvam");
    EXPECT_EQ(chain_choices(PipelineStage::llm, cfg("openai"), llm, false, AgentLanguage::ro_ro).size(), 2u);
}

// Creating a chain succeeds as long as one link can be built. The skipped primary is recorded as
// an ordinary switch, and primary() goes on naming the configured choice rather than the active
// one.
TEST(Chain, StartsOnFallbackWhenThePrimaryCannotBeBuilt) {
    Builds builds;
    builds.broken = {"openai"};
    StageFallbacks fb;
    fb.llm = cfg("anthropic");
    auto chain = FakeChain::create(options(PipelineStage::llm, cfg("openai"), builds, fb));
    ASSERT_TRUE(chain);
    const auto active = (*chain)->position();
    EXPECT_EQ(active.index, 1u);
    EXPECT_EQ(active.client->id, "anthropic");
    EXPECT_EQ((*chain)->primary().provider, "openai");
    const auto switches = (*chain)->switches();
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].from.provider, "openai");
    EXPECT_EQ(switches[0].to.provider, "anthropic");
    // The builder's message ends in a full stop; the recorded cause does not, as it has gone
    // through the shortening that the CauseText cases pin down.
    EXPECT_EQ(switches[0].cause, "The key for openai is missing");
    EXPECT_EQ(switches[0].code, ErrorCode::missing_key);

    // Now all three planned links fail, the local one included, and the error handed back is that
    // of the first link, not of the last one tried.
    builds.broken = {"openai", "anthropic", "local_openai"};
    auto none = FakeChain::create(options(PipelineStage::llm, cfg("openai"), builds, fb, true));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "The key for openai is missing.");
}

// The chain here is openai, elevenlabs, local_piper. The first argument of fail_over names the
// link the caller saw failing, which lets the chain tell a new failure from a late report about a
// link it has already left.
TEST(Chain, FailOverMovesOnceAndNeverBack) {
    Builds builds;
    StageFallbacks fb;
    fb.tts = cfg("elevenlabs");
    auto made = FakeChain::create(options(PipelineStage::tts, cfg("openai"), builds, fb, true));
    ASSERT_TRUE(made);
    auto chain = *made;
    EXPECT_EQ(chain->size(), 3u);
    EXPECT_EQ(builds.count["elevenlabs"], 0);  // later links are built on demand

    std::vector<Switch> seen;
    chain->set_on_switch([&](const Switch& sw) {
        seen.push_back(sw);
        (void)chain->position();  // the callback may call back into the chain
    });
    const AppError err = AppError::make(ErrorCode::network, "Nu se poate conecta. Verifică rețeaua.");
    auto next = chain->fail_over(0, err);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->index, 1u);
    // A second task failing on the same link gets the new link and records nothing.
    auto again = chain->fail_over(0, err);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->index, 1u);
    EXPECT_EQ(chain->switches().size(), 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cause, "Nu se poate conecta");
    EXPECT_EQ(seen[0].stage, PipelineStage::tts);

    // Reporting link 1, the current one, is a new failure and moves the chain to its last link.
    ASSERT_TRUE(chain->fail_over(1, err));
    EXPECT_EQ(chain->position().client->id, "local_piper");
    // From the last link there is nowhere to go.
    EXPECT_FALSE(chain->fail_over(2, err));
    // Two moves, two records: neither the repeated report nor the refused move from the last link
    // added one.
    EXPECT_EQ(chain->switches().size(), 2u);
    EXPECT_EQ(chain->position().index, 2u);
}

// A fallback that cannot be built leaves the chain where it was, with no switch recorded. The
// failure is not remembered either: the next report from link 0 builds the same link again, hence
// the count of 2, one failed and one successful attempt.
TEST(Chain, LinkThatFailedToBuildIsTriedAgainLater) {
    Builds builds;
    builds.broken = {"elevenlabs"};
    StageFallbacks fb;
    fb.tts = cfg("elevenlabs");
    auto chain = *FakeChain::create(options(PipelineStage::tts, cfg("openai"), builds, fb));
    const AppError err = AppError::make(ErrorCode::provider, "down");
    EXPECT_FALSE(chain->fail_over(0, err));
    EXPECT_EQ(chain->position().index, 0u);
    EXPECT_TRUE(chain->switches().empty());
    builds.broken.clear();
    auto next = chain->fail_over(0, err);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->client->id, "elevenlabs");
    EXPECT_EQ(builds.count["elevenlabs"], 2);
}

// The local link gives the chain a third place to go. If a late report from link 0 were taken as a
// failure of the current link, the eight threads would push the position past 1.
TEST(Chain, ConcurrentFailOversFromOnePositionMakeOneSwitch) {
    Builds builds;
    StageFallbacks fb;
    fb.llm = cfg("anthropic");
    auto chain = *FakeChain::create(options(PipelineStage::llm, cfg("openai"), builds, fb, true));
    // Atomic because the callback may run on whichever thread makes the switch.
    std::atomic<int> callbacks{0};
    chain->set_on_switch([&](const Switch&) { ++callbacks; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { chain->fail_over(0, AppError::make(ErrorCode::timeout, "t")); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(chain->position().index, 1u);
    EXPECT_EQ(chain->switches().size(), 1u);
    EXPECT_EQ(callbacks.load(), 1);
}

// The cause is the first sentence without its closing marks or outer blanks, limited to 120
// characters. When nothing is left of the message, the name of the error code stands in.
TEST(CauseText, Cases) {
    auto cause = [](std::string message, ErrorCode code = ErrorCode::provider) {
        return cause_text(AppError::make(code, std::move(message)));
    };
    EXPECT_EQ(cause("Cheia a fost refuzată. Verific-o în Furnizori."), "Cheia a fost refuzată");
    EXPECT_EQ(cause("  Serviciul nu răspunde...  "), "Serviciul nu răspunde");
    EXPECT_EQ(cause(std::string(200, 'a')), std::string(120, 'a') + "…");
    // 120 two-byte letters are kept whole; one more is cut.
    std::string ro;
    for (int i = 0; i < 121; ++i) ro += "ș";
    const std::string cut = cause(ro);
    // The limit counts characters, not bytes: 121 letters take 242 bytes, and the result is 240
    // bytes of letters plus the 3 bytes of the ellipsis.
    EXPECT_EQ(cut.size(), 120u * 2 + std::string("…").size());
    // The first sentence is empty here, and the text after it is not used in its place.
    EXPECT_EQ(cause(". Restul"), "provider");
    EXPECT_EQ(cause("   ", ErrorCode::timeout), "timeout");
    // The dot in 1.5 has no blank after it, so it does not end the sentence.
    EXPECT_EQ(cause("1.5 secunde. Apoi"), "1.5 secunde");
}

TEST(TimeoutError, NamesTheCatalogueDisplayName) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    const AppError known = timeout_error(cfg("gladia"));
    EXPECT_EQ(known.code, ErrorCode::timeout);
    EXPECT_EQ(known.message, "Gladia didn't respond in time.");
    // An id that the catalogue does not know is shown as it is.
    EXPECT_EQ(timeout_error(cfg("mystery")).message, "mystery didn't respond in time.");
    // Nested inside the English scope, so from here on the messages come out in Romanian.
    i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
    EXPECT_EQ(timeout_error(cfg("local_openai")).message, "LLM local nu a răspuns la timp.");
}

TEST(Norm, KeepsLettersAndDigitsInLowerCase) {
    EXPECT_EQ(norm("Bună ziua, Ion!"), "bunăziuaion");
    // Lower-casing reaches beyond ASCII, while blanks, the dash and the question mark disappear.
    EXPECT_EQ(norm("ȘTIINȚĂ 2026 – ok?"), "știință2026ok");
    EXPECT_EQ(norm("... !!"), "");
    // Lower-casing is not case folding: the ß stays and does not become "ss".
    EXPECT_EQ(norm("Straße"), "straße");
    EXPECT_EQ(norm("İ"), "i\xcc\x87");  // full mapping: i with combining dot above
}

}  // namespace
}  // namespace vortell::providers
