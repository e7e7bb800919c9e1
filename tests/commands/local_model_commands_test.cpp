// The local models' commands through the dispatcher: the catalogue (only the announced entries are
// coming soon), the refusals of a download,
// cancelling nothing, and the local server's address (trimmed, checked, stored) and status.
#include "commands/commands_support.h"

namespace vortell::commands::test {
namespace {

class LocalModelCommands : public CoreFixture {};

TEST_F(LocalModelCommands, CatalogueDownloadsAndTheServerAddress) {
    auto catalog = ok("local_catalog");
    ASSERT_EQ(catalog["models"].size(), 22u);
    EXPECT_EQ(catalog["models"][4]["id"], "whisper-base");
    EXPECT_EQ(catalog["models"][4]["status"], "remote");
    EXPECT_EQ(catalog["models"][4]["size_bytes"], 147951465u);
    EXPECT_EQ(catalog["models_dir"], state_->paths.models_dir.string());
    // Every entry can be installed but the three the catalogue only announces.
    std::vector<std::string> soon;
    for (const auto& m : catalog["models"]) {
        if (m["coming_soon"] == true) soon.push_back(m["id"].get<std::string>());
    }
    EXPECT_EQ(soon, (std::vector<std::string>{"orpheus-3b", "sesame-csm-1b", "xtts-v2"}));
    EXPECT_EQ(err("local_download", {{"id", "nope"}}).code, ErrorCode::not_found);
    EXPECT_EQ(err("local_download", {{"id", "xtts-v2"}}).code, ErrorCode::coming_soon);
    EXPECT_TRUE(ok("local_cancel", {{"id", "whisper-base"}}).is_null());
    EXPECT_EQ(err("local_unload", {{"id", "whisper-base"}}).message, "The model doesn't exist.");
    EXPECT_EQ(err("local_delete", {{"id", "../x"}}).code, ErrorCode::not_found);

    // The address: trimmed, trailing "/" removed, checked by the settings, then probed.
    EXPECT_EQ(err("local_llm_set_endpoint", {{"url", " /// "}}).message,
              "Scrie adresa serverului (ex. http://127.0.0.1:11434/v1).");
    EXPECT_EQ(err("local_llm_set_endpoint", {{"url", "127.0.0.1:1234"}}).code, ErrorCode::invalid_input);
    auto st = ok("local_llm_set_endpoint", {{"url", " http://127.0.0.1:9/v1/ "}});
    EXPECT_EQ(st["endpoint"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(st["reachable"], false);
    EXPECT_EQ(state_->settings().local_llm_endpoint, "http://127.0.0.1:9/v1");
    EXPECT_EQ(ok("local_llm_status")["endpoint"], "http://127.0.0.1:9/v1");

    // The local speech engines are registered: their providers are offered.
    std::size_t local_speech = 0;
    for (const auto& p : ok("provider_list")) {
        if (p["id"] == "local_whisper" || p["id"] == "local_piper" || p["id"] == "local_kokoro" ||
            p["id"] == "local_supertonic") {
            EXPECT_EQ(p["coming_soon"], false) << p["id"];
            ++local_speech;
        }
        if (p["id"] == "local_openai") {
            EXPECT_EQ(p["coming_soon"], false);
        }
    }
    EXPECT_EQ(local_speech, 4u);
}

}  // namespace
}  // namespace vortell::commands::test
