#include "app/version.h"

// Compiled on its own, with the version as its only definition: a new version rebuilds this small
// file alone.
std::string_view vortell::app::program_version() { return VORTELL_VERSION; }
