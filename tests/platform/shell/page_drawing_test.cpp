// How the window's pages are drawn on a machine by what its render nodes and environment say.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/shell/shell.h"
#include "temp_dir.h"

namespace vortell::platform::shell {
namespace {

TEST(PageDrawing, ByTheMachinesRenderNodesUnlessTheEnvironmentSaysHow) {
    test::TempDir dir("page-drawing");
    const auto dri = dir / "dri";
    struct Case {
        const char* what;
        std::vector<const char*> nodes;  // the files under dri/ (none: no dri folder at all)
        const char* cpu_rendering;  // the environment's WEBKIT_SKIA_ENABLE_CPU_RENDERING
        PageDrawing want;
    };
    const std::vector<Case> cases = {
        {"no /dev/dri", {}, nullptr, PageDrawing::processor},
        {"a card without a render node", {"card0"}, nullptr, PageDrawing::processor},
        {"a render node", {"card0", "renderD128"}, nullptr, PageDrawing::graphics_processor},
        {"painting on the processor asked for by the user", {"renderD128"}, "1", PageDrawing::as_user_set},
        {"painting through OpenGL asked for by the user", {}, "0", PageDrawing::as_user_set},
        {"an empty value is no choice", {}, "", PageDrawing::processor},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dri);
        if (!c.nodes.empty()) std::filesystem::create_directories(dri);
        for (const char* node : c.nodes) std::ofstream(dri / node).put('\0');
        EXPECT_EQ(page_drawing_for(dri, c.cpu_rendering), c.want) << c.what;
    }
}

}  // namespace
}  // namespace vortell::platform::shell
