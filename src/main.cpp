// Process entry.
#include <cstdio>
#include <string_view>

#include "app/run.h"
#include "app/state.h"
#include "app/stop.h"
#include "app/version.h"
#include "commands/alerts.h"
#include "commands/chatgpt.h"
#include "commands/commands.h"
#include "commands/invoke.h"
#include "commands/knowledge.h"
#include "commands/local_models.h"
#include "commands/local_server.h"
#include "commands/mcp.h"
#include "commands/settings.h"
#include "commands/sip.h"
#include "commands/system.h"
#include "commands/tunnel.h"
#include "commands/updates.h"
#include "engine/audio/resources.h"
#include "knowledge/extract.h"
#include "platform/shell/shell.h"

int main(int argc, char** argv) {
    // The environment the window's page processes inherit, while no other thread can read it.
    vortell::platform::shell::choose_page_drawing();
    // Before anything else, before any thread: no moment of the application's start ends it by
    // SIGINT or SIGTERM (app/stop.h).
    vortell::app::catch_stop_signals();
    // Whatever this run is (the window, `vortell invoke`, a helper process), the speech model and
    // the voices' library come from the program's own resource folder, wherever it was copied.
    if (auto dir = vortell::engine::audio::program_dir()) vortell::engine::audio::set_resource_dir(*dir);
    // `vortell html-reader`: the knowledge base's page reader, one web page per process.
    if (argc >= 2 && std::string_view(argv[1]) == vortell::knowledge::kHtmlReaderCommand) {
        vortell::app::release_stop_signals();
        return vortell::knowledge::html_reader_main(argc, argv);
    }
    // `vortell --version`: the version, as the install and the release package name it.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        vortell::app::release_stop_signals();
        std::printf("%.*s\n", static_cast<int>(vortell::app::program_version().size()),
                    vortell::app::program_version().data());
        return 0;
    }
    // `vortell invoke <command> [<args>]`: one command without the window.
    if (argc >= 2 && std::string_view(argv[1]) == "invoke") {
        vortell::app::release_stop_signals();
        return vortell::commands::invoke_main(argc, argv);
    }
    vortell::app::RunHooks hooks;
    hooks.register_commands = vortell::commands::register_all;
    hooks.sync_login_item = [](vortell::app::AppState& s) {
        vortell::commands::settings::sync_autostart(s.options.autostart, s.settings().autostart);
    };
    hooks.warm_up_system = vortell::commands::system::warm_up;
    hooks.install_telephony = vortell::commands::sip::install_user_agents;
    hooks.start_telephony = vortell::commands::tunnel::on_startup;
    hooks.refuse_calls = vortell::commands::sip::refuse_calls;
    hooks.stop_telephony = vortell::commands::tunnel::on_shutdown;
    hooks.start_local_server = vortell::commands::local_server::on_startup;
    hooks.stop_local_server = vortell::commands::local_server::on_shutdown;
    hooks.start_knowledge = vortell::commands::knowledge_startup;
    hooks.start_chatgpt_notifier = vortell::commands::chatgpt::install_notifier;
    hooks.start_local_models = vortell::commands::local_models::on_startup;
    hooks.stop_local_models = vortell::commands::local_models::on_shutdown;
    hooks.start_tool_servers = vortell::commands::mcp_servers::on_startup;
    hooks.stop_tool_servers = vortell::commands::mcp_servers::on_shutdown;
    hooks.start_health = vortell::commands::alerts::start_health;
    hooks.start_updates = vortell::commands::updates::on_startup;
    return vortell::app::run(argc, argv, hooks);
}
