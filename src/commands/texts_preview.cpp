// The agent editor's preview of an agent's texts. It renders the draft it is given and needs
// nothing of the application's state beyond the time-zone setting.
#include <cstdint>
#include <optional>
#include <string>

#include "app/args.h"
#include "commands/commands.h"
#include "engine/prompt/texts_preview.h"

namespace vortell::commands {

Result<void> register_texts_preview(app::Dispatcher& d) {
    return d.register_command(
        "agent_preview_texts",
        app::typed(
            [](app::CommandContext&, models::AgentInput agent, std::optional<std::int64_t> at_ms,
               std::optional<std::string> caller_number) -> Result<engine::prompt_vars::TextsPreview> {
                return engine::prompt_vars::preview_texts_now(agent, at_ms, std::move(caller_number));
            },
            app::arg<models::AgentInput>("agent"), app::arg<std::optional<std::int64_t>>("at_ms"),
            app::arg<std::optional<std::string>>("caller_number")));
}

}  // namespace vortell::commands
