// The one file of the test programs that names where the trees are (see source_tree.h).
#include "source_tree.h"

namespace vortell::test {

namespace {

std::string under(std::string_view root, std::string_view relative) {
    std::string path(root);
    if (!relative.empty()) path.append("/").append(relative);
    return path;
}

}  // namespace

std::string source_path(std::string_view relative) { return under(VORTELL_SOURCE_TREE, relative); }

std::string build_path(std::string_view relative) { return under(VORTELL_BUILD_TREE, relative); }

}  // namespace vortell::test
