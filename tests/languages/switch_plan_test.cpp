// The language kit of a call and its switch plan: the agent's stages for the base language, the
// profile's for another, the refusals in their fixed order, and which fallbacks survive.
#include "languages/switch_plan.h"
#include "stage_builders.h"

#include <gtest/gtest.h>

namespace vortell::languages {
namespace {

using models::AgentInput;
using models::AgentLanguage;
using models::LanguageProfile;
using models::PipelineStage;
using models::StageConfig;
using models::StageKind;
using Kind = PlanRefusal::Kind;

using test::cloud;
using test::local;

// Both stages are of the same type and the order is tts before stt, so swapping them at a call
// compiles and only shows up as a wrong plan.
LanguageProfile profile(AgentLanguage lang, StageConfig tts, StageConfig stt) {
    LanguageProfile p;
    p.language = lang;
    p.tts = std::move(tts);
    p.stt = std::move(stt);
    return p;
}

// A Romanian agent with a full set of fallbacks and four profiles. It returns a fresh value on
// each call, so a test may change its copy without touching the others.
AgentInput romanian_agent() {
    AgentInput a;
    a.name = "Desk";
    a.language = AgentLanguage::ro_ro;
    a.stt = cloud("deepgram", "nova-3");
    a.tts = cloud("azure_speech", "neural", "ro-RO-EmilNeural");
    a.fallbacks.tts = cloud("azure_speech", "neural", "ro-RO-AlinaNeural");
    a.fallbacks.stt = cloud("openai", "gpt-4o-transcribe");
    a.fallback_local = true;
    // Two of these profiles never reach the kit: auto_ names no concrete language, and ro_ro is
    // the agent's own. The ro_ro profile has other stages than the agent, so it would be noticed
    // if it ever replaced them.
    a.languages = {profile(AgentLanguage::en_us, cloud("openai", "gpt-4o-mini-tts", "alloy"), cloud("deepgram", "nova-3")),
                   profile(AgentLanguage::auto_, cloud("openai", "tts-1", "x"), cloud("openai", "whisper-1")),
                   profile(AgentLanguage::ro_ro, cloud("openai", "tts-1", "x"), cloud("openai", "whisper-1")),
                   profile(AgentLanguage::it_it, cloud("azure_speech", "neural", "it-IT-ElsaNeural"),
                           cloud("deepgram", "nova-2-phonecall"))};
    return a;
}

TEST(LangKit, ForCallKeepsTheProfilesOfOtherLanguages) {
    // The two flags say whether the call speaks and whether it listens. The default VoiceShelf is
    // empty, so no local model counts as installed here; the fixture's stages are all cloud and
    // don't depend on it.
    const auto kit = LangKit::for_call(romanian_agent(), VoiceShelf(), true, true);
    EXPECT_EQ(kit.base.code(), "ro");
    // The base language comes first, then the surviving profiles in the agent's own order. The
    // comparison is on a vector, so a change of order fails as well as a missing entry.
    EXPECT_EQ(kit.languages(),
              (std::vector<AgentLanguage>{AgentLanguage::ro_ro, AgentLanguage::en_us, AgentLanguage::it_it}));
    ASSERT_NE(kit.profile("it"), nullptr);
    EXPECT_EQ(kit.profile("it")->language, AgentLanguage::it_it);
    // Null although the agent lists a ro_ro profile: the base language is planned from the agent's
    // stages, so a caller must not read null as "this language is not offered".
    EXPECT_EQ(kit.profile("ro"), nullptr);
    EXPECT_EQ(kit.profile("fil"), nullptr);
    EXPECT_EQ(kit.rule_lang, 0);

    auto automatic = romanian_agent();
    // An agent set to auto_ still gets a concrete base, ro, because later plans compare the
    // language asked for with it.
    automatic.language = AgentLanguage::auto_;
    const auto auto_kit = LangKit::for_call(automatic, VoiceShelf(), false, false);
    EXPECT_EQ(auto_kit.base.code(), "ro");
    EXPECT_EQ(auto_kit.rule_lang, 0);
    // With both flags off the kit holds none of the four stages, even though the agent defines
    // them all.
    EXPECT_FALSE(auto_kit.tts || auto_kit.tts_fallback || auto_kit.stt || auto_kit.stt_fallback);
}

TEST(LangKit, BaseLanguageRestoresTheAgentStages) {
    const auto agent = romanian_agent();
    const auto kit = LangKit::for_call(agent, VoiceShelf(), true, true);
    // The region makes no difference: "ro-RO" reaches the same base that for_call reports as "ro".
    // The parse result is dereferenced unchecked, so codes in these tests must be ones that parse.
    const auto plan = kit.plan(*CallLang::parse("ro-RO"));
    ASSERT_TRUE(plan.has_value());
    // The values run tts, tts fallback, stt, stt fallback, and a last flag. The flag is true here,
    // where the agent sets fallback_local, and false in the English plan below, although the agent
    // is the same.
    EXPECT_EQ(*plan, (Plan{agent.tts, agent.fallbacks.tts, agent.stt, agent.fallbacks.stt, true}));

    auto bare = agent;
    // The base language needs no profile, so an agent without any can still return to it.
    bare.languages.clear();
    EXPECT_TRUE(LangKit::for_call(bare, VoiceShelf(), true, true).plan(*CallLang::parse("ro")).has_value());
}

TEST(LangKit, ProfileLanguagePlanAndItsFallbacks) {
    const auto kit = LangKit::for_call(romanian_agent(), VoiceShelf(), true, true);
    // English is not the base, so the speaking and listening stages come from its profile, while
    // the fallbacks still start from the agent's own and are then fitted to English.
    const auto plan = kit.plan(*CallLang::parse("en"));
    ASSERT_TRUE(plan.has_value());
    // The Azure fallback adapts to the English default voice (female, like Alina); the OpenAI
    // recogniser fallback hears English.
    EXPECT_EQ(*plan, (Plan{cloud("openai", "gpt-4o-mini-tts", "alloy"), cloud("azure_speech", "neural", "en-US-AvaNeural"),
                           cloud("deepgram", "nova-3"), cloud("openai", "gpt-4o-transcribe"), false}));
}

TEST(LangKit, FallbacksEqualToTheProfileStagesAreDropped) {
    auto agent = romanian_agent();
    // The agent's fallback is ro-RO-AlinaNeural, which becomes en-US-AvaNeural for English and
    // then equals this profile's voice. The comparison must therefore come after adapting;
    // comparing the unadapted fallback would keep a fallback identical to the main stage.
    agent.languages = {profile(AgentLanguage::en_us, cloud("azure_speech", "neural", "en-US-AvaNeural"),
                               cloud("openai", "gpt-4o-transcribe"))};
    const auto plan = LangKit::for_call(agent, VoiceShelf(), true, true).plan(*CallLang::parse("en"));
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->tts_fallback, std::nullopt);
    EXPECT_EQ(plan->stt_fallback, std::nullopt);

    // A fallback recogniser that cannot hear the language, or is not installed, is dropped too.
    agent.fallbacks.stt = local("local_whisper", "whisper-base");
    // The profile's recogniser now differs from the fallback, so equality can't be why the
    // fallback goes. The empty shelf is the reason, and adding whisper-base to the shelf below
    // brings the fallback back.
    agent.languages[0].stt = cloud("deepgram", "nova-3");
    EXPECT_EQ(LangKit::for_call(agent, VoiceShelf(), true, true).plan(*CallLang::parse("en"))->stt_fallback, std::nullopt);
    VoiceShelf shelf;
    shelf.whisper = {"whisper-base"};
    EXPECT_EQ(LangKit::for_call(agent, shelf, true, true).plan(*CallLang::parse("en"))->stt_fallback,
              local("local_whisper", "whisper-base"));
}

TEST(LangKit, RefusalsInTheirFixedOrder) {
    // One row is one call: speaks and listens go to for_call, code is the language asked for, and
    // an empty refusal means that a plan is expected.
    struct Case {
        const char* what;
        LanguageProfile profile;
        bool speaks, listens;
        const char* code;
        std::optional<PlanRefusal> refusal;
    };
    const auto kokoro = local("local_kokoro", "kokoro-82m-v1", "if_sara");
    const auto whisper = local("local_whisper", "whisper-small");
    const auto deepgram_en_only = cloud("deepgram", "nova-2-phonecall");
    // The order is profile, then what the recogniser hears, then whether it is installed, then the
    // voice. Several rows have more than one reason to fail and expect the earliest: in
    // "recogniser missing" neither whisper nor kokoro is on the empty shelf, yet the refusal names
    // stt.
    const Case cases[] = {
        {"no profile", profile(AgentLanguage::en_us, kokoro, whisper), true, true, "de", PlanRefusal{Kind::no_profile}},
        {"three letters", profile(AgentLanguage::en_us, kokoro, whisper), true, true, "fil",
         PlanRefusal{Kind::no_profile}},
        // The recogniser's capability comes before any installation check.
        {"cannot hear", profile(AgentLanguage::it_it, kokoro, deepgram_en_only), true, true, "it",
         PlanRefusal{Kind::stt_cannot_hear}},
        {"recogniser missing", profile(AgentLanguage::it_it, kokoro, whisper), true, true, "it",
         PlanRefusal{Kind::not_installed, PipelineStage::stt}},
        {"voice missing", profile(AgentLanguage::it_it, kokoro, cloud("openai", "whisper-1")), true, true, "it",
         PlanRefusal{Kind::not_installed, PipelineStage::tts}},
        // Without a speaking stage the voice is never a reason; without listening, the recogniser.
        {"silent call", profile(AgentLanguage::it_it, kokoro, cloud("openai", "whisper-1")), false, true, "it",
         std::nullopt},
        {"deaf call", profile(AgentLanguage::it_it, cloud("openai", "tts-1", "x"), deepgram_en_only), true, false,
         "it", std::nullopt},
    };
    for (const auto& c : cases) {
        auto agent = romanian_agent();
        // Replaces the whole list, so the row's profile is the agent's sole one and "de" or "fil"
        // finds nothing.
        agent.languages = {c.profile};
        const auto plan = LangKit::for_call(agent, VoiceShelf(), c.speaks, c.listens).plan(*CallLang::parse(c.code));
        if (c.refusal) {
            ASSERT_FALSE(plan.has_value()) << c.what;
            // The error is read after the ASSERT because it exists only when there is no plan. A
            // failed ASSERT also ends the test, so the remaining rows don't run.
            EXPECT_EQ(plan.error(), *c.refusal) << c.what;
        } else {
            ASSERT_TRUE(plan.has_value()) << c.what;
            // A stage the call doesn't use must be absent from the plan, not merely unchecked.
            EXPECT_EQ(plan->tts.has_value(), c.speaks) << c.what;
            EXPECT_EQ(plan->stt.has_value(), c.listens) << c.what;
            // The agent does define a tts fallback, so a call that doesn't speak has to drop it
            // along with the voice.
            if (!c.speaks) {
                EXPECT_EQ(plan->tts_fallback, std::nullopt) << c.what;
            }
        }
    }
}

}  // namespace
}  // namespace vortell::languages
