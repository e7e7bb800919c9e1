// The export and import commands through the dispatcher: export with progress events, peek,
// inspection with its token, import once per token, cancel, and the safety-copy commands.
#include <gtest/gtest.h>

#include "commands/commands_support.h"

namespace vortell::commands::test {
namespace transfer_commands {

class TransferCommands : public CoreFixture {};

TEST_F(TransferCommands, ExportInspectImportOncePerToken) {
    (void)ok("agent_create_from_template", {{"template", "support"}});
    const auto target = (root_ / "move").string();
    auto exported = ok("transfer_export", {{"path", target},
                                           {"options", {{"with_secrets", false}, {"with_calls", true}, {"with_recordings", false}}}});
    EXPECT_EQ(exported["path"], target + ".vortell");
    EXPECT_FALSE(exported["encrypted"].get<bool>());
    EXPECT_FALSE(sink_->named("transfer:progress").empty());

    auto info = ok("transfer_peek", {{"path", target + ".vortell"}});
    EXPECT_EQ(info["file_name"], "move.vortell");

    auto preview = ok("transfer_inspect", {{"path", target + ".vortell"}, {"password", nullptr}});
    const std::string token = preview["token"];
    EXPECT_EQ(token.size(), 32u);
    EXPECT_TRUE(std::filesystem::exists(root_ / "data" / "import-staging" / token) ||
                std::filesystem::exists(state_->paths.data_dir / "import-staging" / token));

    const json::Value options = {{"mode", "merge"}, {"take_calls", false}};
    EXPECT_EQ(err("transfer_import", {{"token", "other"}, {"options", options}}).code, ErrorCode::invalid_input);
    EXPECT_TRUE(call("transfer_cancel", {{"token", "other"}}).result.is_null());
    auto imported = ok("transfer_import", {{"token", token}, {"options", options}});
    EXPECT_FALSE(imported["took_calls"].get<bool>());
    EXPECT_FALSE(std::filesystem::exists(state_->paths.data_dir / "import-staging" / token));
    EXPECT_EQ(err("transfer_import", {{"token", token}, {"options", options}}).code, ErrorCode::invalid_input);

    EXPECT_EQ(ok("backups_info")["count"], 1);
    EXPECT_EQ(ok("backups_delete"), 1);
    EXPECT_EQ(ok("backups_info")["count"], 0);

    // A mode in the wrong case is refused before the command runs.
    EXPECT_FALSE(call("transfer_import", {{"token", token}, {"options", {{"mode", "Replace"}, {"take_calls", false}}}})
                     .rejection.empty());
}

}  // namespace transfer_commands
}  // namespace vortell::commands::test
