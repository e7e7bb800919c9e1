// The update commands of an application built without an update feed and key (a build from
// source): every command answers, none pretends to update.
#include "app/events.h"
#include "commands/commands_support.h"

namespace vortell::commands::test {
namespace {

class UpdateCommands : public CoreFixture {};

TEST_F(UpdateCommands, ABuildWithoutAFeedSaysItHasNoUpdates) {
    const auto status = ok("update_status");
    EXPECT_EQ(status["phase"], "disabled");
    EXPECT_EQ(status["current_version"], "1.0.0");
    // This test program does not run from an install folder: it never installs by itself.
    EXPECT_EQ(status["self_install"], false);
    EXPECT_EQ(ok("update_check")["phase"], "disabled");
    EXPECT_TRUE(sink_->named(app::event_names::kUpdateStatus).empty());  // no check ran
    EXPECT_EQ(ok("update_later")["phase"], "disabled");
    const auto refused = err("update_install");
    EXPECT_EQ(refused.code, ErrorCode::invalid_input);
    EXPECT_EQ(refused.message, "This build has no updates configured.");
}

}  // namespace
}  // namespace vortell::commands::test
