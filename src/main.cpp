// Process entry.
#include "app/run.h"

int main(int argc, char** argv) { return vortell::app::run(argc, argv); }
