#include "platform/shell/shell.h"

namespace vortell::platform::shell {
namespace {

class HeadlessRouter final : public bridge::CommandBridge {
public:
    explicit HeadlessRouter(bridge::CommandBridge& bridge) : bridge_(bridge) {}

    void invoke(std::string cmd, json::Value args, bridge::ReplyFn reply) override {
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
    bridge::CommandBridge& bridge_;
};

}  // namespace

std::unique_ptr<bridge::CommandBridge> make_headless_router(bridge::CommandBridge& bridge) {
    return std::make_unique<HeadlessRouter>(bridge);
}

}  // namespace vortell::platform::shell
