#include "app/state.h"

// Compiled on its own, with the version as its only definition: a new version rebuilds this file
// alone.
std::string_view vortell::app::program_version() { return VORTELL_VERSION; }
