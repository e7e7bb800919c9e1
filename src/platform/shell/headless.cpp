#include "platform/shell/shell.h"

namespace vortell::platform::shell {
namespace {

class HeadlessRouter final : public app::CommandBridge {
public:
    explicit HeadlessRouter(app::CommandBridge& bridge) : bridge_(bridge) {}

    void invoke(std::string cmd, json::Value args, app::ReplyFn reply) override {
        static constexpr std::string_view kNoWindow[] = {
            "shell_open_url",    "shell_reveal",     "shell_open_dialog",           "shell_save_dialog",
            "shell_set_theme",   "shell_window_drag", "shell_window_toggle_maximize",
        };
        for (auto name : kNoWindow) {
            if (cmd == name) {
                reply(app::CommandReply::ok(nullptr));
                return;
            }
        }
        bridge_.invoke(std::move(cmd), std::move(args), std::move(reply));
    }

private:
    app::CommandBridge& bridge_;
};

}  // namespace

std::unique_ptr<app::CommandBridge> make_headless_router(app::CommandBridge& bridge) {
    return std::make_unique<HeadlessRouter>(bridge);
}

}  // namespace vortell::platform::shell
