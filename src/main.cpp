// Process entry.
#include <string_view>

#include "app/run.h"
#include "commands/invoke.h"

int main(int argc, char** argv) {
    // `vortell invoke <command> [<args>]`: one command without the window.
    if (argc >= 2 && std::string_view(argv[1]) == "invoke") return vortell::commands::invoke_main(argc, argv);
    return vortell::app::run(argc, argv);
}
