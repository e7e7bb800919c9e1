/*
 * Checks each command name in turn: a dialog takes a queued answer when a queue was given, a name
 * in the fixed list gets null at once, and whatever is left goes on to the wrapped bridge.
 */
#include "platform/shell/shell.h"

namespace vortell::platform::shell {
namespace {

class HeadlessRouter final : public bridge::CommandBridge {
public:
    HeadlessRouter(bridge::CommandBridge& bridge, std::shared_ptr<DialogAnswers> answers)
        : bridge_(bridge), answers_(std::move(answers)) {}

    void invoke(std::string cmd, json::Value args, bridge::ReplyFn reply) override {
        // Has to come before the list below, which holds both dialog names too: without a queue
        // they fall through to it and get null.
        if (answers_ && (cmd == "shell_open_dialog" || cmd == "shell_save_dialog")) {
            reply(bridge::CommandReply::ok(answers_->take(cmd == "shell_save_dialog")));
            return;
        }
        static constexpr std::string_view kNoWindow[] = {
            "shell_open_url",    "shell_reveal",     "shell_open_dialog",           "shell_save_dialog",
            "shell_set_theme",   "shell_window_drag", "shell_window_toggle_maximize",
        };
        for (auto name : kNoWindow) {
            if (cmd == name) {
                reply(bridge::CommandReply::ok(nullptr));
                return;
            }
        }
        bridge_.invoke(std::move(cmd), std::move(args), std::move(reply));
    }

private:
    // Held by reference, so the wrapped bridge must outlive the router.
    bridge::CommandBridge& bridge_;
    std::shared_ptr<DialogAnswers> answers_;
};

}  // namespace

std::unique_ptr<bridge::CommandBridge> make_headless_router(bridge::CommandBridge& bridge,
                                                            std::shared_ptr<DialogAnswers> test_dialog_answers) {
    return std::make_unique<HeadlessRouter>(bridge, std::move(test_dialog_answers));
}

}  // namespace vortell::platform::shell
