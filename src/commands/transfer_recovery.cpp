// What an import cut short after its commit could not bring (transfer/interrupted.h), for the
// window to show when it opens: "transfer_interrupted" answers the to-dos (or null), and
// "transfer_interrupted_seen" forgets them once the user has seen them. Apart from the
// transfer commands: these run beside a running import without its permit.
#include "app/args.h"
#include "commands/commands.h"
#include "transfer/interrupted.h"

namespace vortell::commands {

namespace tr = transfer;
using app::CommandContext;
using app::typed;

Result<void> register_transfer_recovery(app::Dispatcher& d) {
    app::Registrar reg(d);
    reg("transfer_interrupted", typed([](CommandContext& ctx) -> Result<std::optional<tr::InterruptedImport>> {
            return tr::interrupted_import(*ctx.state.db, ctx.state.paths.data_dir);
        }));
    reg("transfer_interrupted_seen",
        typed([](CommandContext& ctx) -> Result<void> { return tr::dismiss_interrupted(*ctx.state.db); }));
    return std::move(reg).result();
}

}  // namespace vortell::commands
