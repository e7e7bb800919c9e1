// How the window's pages are drawn (shell.h `choose_page_drawing`).
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/shell/shell.h"

namespace vortell::platform::shell {
namespace fs = std::filesystem;

namespace {

// Set once, before any other thread, and only read after.
PageDrawing chosen = PageDrawing::graphics_processor;

bool set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

PageDrawing page_drawing_for(const fs::path& dri_dir, const char* cpu_rendering) {
    if (set(cpu_rendering)) return PageDrawing::as_user_set;
    std::error_code ec;
    // A folder of a few device nodes: the iteration is bounded by what the kernel lists.
    for (fs::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("renderD", 0) != 0) continue;
        if (::access(it->path().c_str(), R_OK | W_OK) == 0) return PageDrawing::graphics_processor;
    }
    return PageDrawing::processor;
}

PageDrawing choose_page_drawing() {
    chosen = page_drawing_for("/dev/dri", std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"));
    if (chosen == PageDrawing::processor) ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
    return chosen;
}

PageDrawing page_drawing() { return chosen; }

}  // namespace vortell::platform::shell
