// The provider catalogue entry and the system information records, as their commands answer.
#include <gtest/gtest.h>

#include "models/provider_info.h"
#include "models/system_info.h"

namespace vortell::models {
namespace {

// Fills the records by hand and compares the JSON text written from them with exact literals, so
// member order, the spelling of numbers and the use of null are all fixed here. The catalogue test
// works the other way round: it walks the live entries and rebuilds the expected stage list from
// the two flags of each. No state is shared, as each test builds its own records.
TEST(ProviderInfoRecord, WritesNullsAndStageLists) {
    ProviderInfo p;
    p.id = "deepgram";
    p.name = "Deepgram";
    p.description = "d";
    p.group = catalog::ProviderGroup::voice;
    p.capabilities = {false, true, true};
    p.requires_key = true;
    p.auth = catalog::ProviderAuth::api_key;
    p.key_url = "https://example.invalid/keys";
    p.without_romanian = {PipelineStage::tts};
    // The members not set above, such as region and used_by_agents, appear with their defaults, so
    // a changed default fails here too.
    EXPECT_EQ(json::to_text(p),
              R"({"id":"deepgram","name":"Deepgram","description":"d","group":"voice",)"
              R"("capabilities":{"llm":false,"stt":true,"tts":true},"coming_soon":false,)"
              R"("requires_key":true,"auth":"api_key","configured":false,"masked_key":null,)"
              R"("used_by_agents":0,"key_url":"https://example.invalid/keys","region":null,)"
              R"("without_romanian":["tts"]})");
}

TEST(ProviderInfoRecord, WithoutRomanianFollowsTheCatalogue) {
    for (const auto& spec : catalog::all()) {
        const auto stages = without_romanian(spec);
        // The comparison depends on order: an entry with both flags set must give stt before tts.
        std::vector<PipelineStage> expected;
        if (spec.stt_without_romanian) expected.push_back(PipelineStage::stt);
        if (spec.tts_without_romanian) expected.push_back(PipelineStage::tts);
        EXPECT_EQ(stages, expected) << spec.id;
        for (auto s : stages) EXPECT_NE(s, PipelineStage::llm);
    }
}

TEST(SystemInfoRecords, WriteNestedObjectsAndNulls) {
    SystemStats s;
    s.os = "Debian GNU/Linux 12";
    s.arch = "x86_64";
    s.cpu = {"Example CPU", std::nullopt, 8, 12.5f};
    // Both values are above 4294967295, so a 32-bit member would not hold them.
    s.memory = {16000000000ull, 4000000000ull};
    s.disk = {"/data/models", 1, 2, 3};
    EXPECT_EQ(json::to_text(s),
              R"({"os":"Debian GNU/Linux 12","arch":"x86_64","chip":null,)"
              R"("cpu":{"brand":"Example CPU","physical_cores":null,"threads":8,"usage_pct":12.5},)"
              R"("memory":{"total_bytes":16000000000,"used_bytes":4000000000},)"
              R"("disk":{"models_dir":"/data/models","models_bytes":1,"total_bytes":2,"available_bytes":3},)"
              R"("gpu":null})");
    // Widened to double, 0.1f would print as 0.10000000149011612. The closing brace in the text
    // searched for below rules out such extra digits.
    s.cpu.usage_pct = 0.1f;
    s.gpu = GpuInfo{"GPU", std::nullopt, true, 10};
    const auto text = json::to_text(s);
    EXPECT_NE(text.find(R"("usage_pct":0.1})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("gpu":{"name":"GPU","memory_bytes":null,"unified_memory":true,"cores":10})"),
              std::string::npos)
        << text;

    EXPECT_EQ(json::to_text(AppInfo{"0.1.0", "/d", "/d/models", "/d/recordings", "Linux", "x86_64"}),
              R"({"version":"0.1.0","data_dir":"/d","models_dir":"/d/models",)"
              R"("recordings_dir":"/d/recordings","os":"Linux","arch":"x86_64"})");
    EXPECT_EQ(json::to_text(BackupsInfo{}), R"({"count":0,"bytes":0})");
}

}  // namespace
}  // namespace vortell::models
