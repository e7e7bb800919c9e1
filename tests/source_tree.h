#pragma once
// Where a test finds the files of the source tree (its fixtures, peers and scripts) and of the build
// tree (what the build made for it). The trees' absolute places are named once, at configuration,
// in source_tree.cpp, which is compiled on its own: no other file of a test program carries them,
// so each program's batch compiles to the same object in every clone and the compiler cache serves
// a fresh clone at another path. The macros the test programs use (VORTELL_TEST_FIXTURES and the
// like, each a std::string) are calls of these, defined by vortell_test_path (cmake/vortell.cmake).
#include <string>
#include <string_view>

namespace vortell::test {

// "<the source tree>/<relative>", e.g. source_path("tests/fixtures"). Any thread; never fails.
std::string source_path(std::string_view relative);

// "<the build tree>/<relative>", e.g. build_path("test-models").
std::string build_path(std::string_view relative);

}  // namespace vortell::test
