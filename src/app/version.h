// This program's version: the project version of the top-level CMakeLists.txt, the one place a
// release changes it (the install folder, the release package and the updater all read it).
#pragma once

#include <string_view>

namespace vortell::app {

std::string_view program_version();

}  // namespace vortell::app
